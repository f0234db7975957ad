// Fitting a picture to a screen: the arithmetic of the three modes, the border and its
// placement pixel by pixel, palettes and alpha, and loading files (including the ones that
// must be refused, and the scaled decoding of large ones).

#include "padcast/PictureFiles.h"
#include "utilities/padcast/Fitting.h"
#include "utilities/padcast/PictureSource.h"

#include <QColor>
#include <QPainter>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace Tabrix::Kivutilities {
namespace {

using Testing::encoded;
using Testing::expectHresultFailure;
using Testing::Files;
using Testing::zeroPng;

// Most tests fit onto this 800 x 480 screen, so every expected border width and position below is
// worked out against it.
const QSize screen800(800, 480);
const QRgb white = qRgb(255, 255, 255);
const QRgb black = qRgb(0, 0, 0);

// Each pixel tells its own coordinates: x and y in red and green, their high bits in blue.
QRgb coded(int x, int y) {
    // Example: (600, 400) gives red 600 & 0xFF = 88, green 400 & 0xFF = 144 and blue (2 << 4) | 1
    // = 33. Each pixel stays distinct while both coordinates are below 4096, because only four
    // high bits of each fit into blue.
    return qRgb(x & 0xFF, y & 0xFF, ((x >> 8) << 4) | (y >> 8));
}

// Every pixel of the result names the picture pixel it came from, so a clipped or moved copy can
// be checked exactly against coded().
QImage codedPicture(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            picture.setPixel(x, y, coded(x, y));
        }
    }
    return picture;
}

QImage solid(int width, int height, QRgb colour, QImage::Format format = QImage::Format_RGB32) {
    QImage picture(width, height, format);
    picture.fill(colour);
    return picture;
}

// The default anchor 0x11 centres the picture. The tables below show the low nibble picking the
// column (0 left, 1 centre, 2 right) and the high nibble the row (0 top, 1 centre, 2 bottom).
QImage fit(const QImage& picture, ScaleMode mode, BorderColour border = BorderColour::white,
           std::uint8_t anchor = 0x11, QSize screen = screen800) {
    return fitPicture(PictureSource(picture), screen, mode, border, anchor);
}

// Every pixel of `area` in `image` is `colour`.
bool filledWith(const QImage& image, const QRect& area, QRgb colour) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixel(x, y) != colour) {
                return false;
            }
        }
    }
    return true;
}

// The area is the part of the picture that is taken, the size and position place it on the screen,
// and the border flag says whether any screen pixel is left uncovered. Example: 1000 x 500 in fit
// mode scales by 0.8 to 800 x 400, leaving 80 rows that split into 40 above and 40 below. Fit mode
// centres the picture even with anchor 0x00. In clip mode, 1000 x 600 at 0x22 starts its window at
// (1000 - 800, 600 - 480) = (200, 120).
TEST(PadcastFitPlan, TheCasesOfEachMode) {
    const struct {
        const char* what;
        QSize picture;
        ScaleMode mode;
        std::uint8_t anchor;
        FitPlan plan;
    } cases[] = {
        {"fit, wider",
         {1000, 500},
         ScaleMode::fit,
         0x00,
         {{0, 0, 1000, 500}, {800, 400}, {0, 40}, true}},
        {"fit, enlarged",
         {100, 100},
         ScaleMode::fit,
         0x00,
         {{0, 0, 100, 100}, {480, 480}, {160, 0}, true}},
        {"fit, same aspect",
         {1600, 960},
         ScaleMode::fit,
         0x22,
         {{0, 0, 1600, 960}, {800, 480}, {0, 0}, false}},
        {"fit, same aspect in single precision",
         {1000, 600},
         ScaleMode::fit,
         0x00,
         {{0, 0, 1000, 600}, {800, 480}, {0, 0}, false}},
        // 480 x 99/64 = 742.5 exactly: a half rounds up, not to even.
        {"fit, half rounds up",
         {990, 640},
         ScaleMode::fit,
         0x00,
         {{0, 0, 990, 640}, {743, 480}, {28, 0}, true}},
        {"fit, a side below one pixel keeps one",
         {10000, 2},
         ScaleMode::fit,
         0x00,
         {{0, 0, 10000, 2}, {800, 1}, {0, 239}, true}},
        {"fit, the screen's size",
         {800, 480},
         ScaleMode::fit,
         0x00,
         {{0, 0, 800, 480}, {800, 480}, {0, 0}, false}},
        {"stretch",
         {100, 100},
         ScaleMode::stretch,
         0x00,
         {{0, 0, 100, 100}, {800, 480}, {0, 0}, false}},
        {"clip, bottom right",
         {1000, 600},
         ScaleMode::clip,
         0x22,
         {{200, 120, 800, 480}, {800, 480}, {0, 0}, false}},
        {"clip, centre, half of one rounds down",
         {801, 480},
         ScaleMode::clip,
         0x11,
         {{0, 0, 800, 480}, {800, 480}, {0, 0}, false}},
        {"clip, small at top left",
         {200, 100},
         ScaleMode::clip,
         0x00,
         {{0, 0, 200, 100}, {200, 100}, {0, 0}, true}},
        {"clip, small at bottom right",
         {200, 100},
         ScaleMode::clip,
         0x22,
         {{0, 0, 200, 100}, {200, 100}, {600, 380}, true}},
        {"clip, wide and low",
         {1000, 100},
         ScaleMode::clip,
         0x11,
         {{100, 0, 800, 100}, {800, 100}, {0, 190}, true}},
        {"clip, top",
         {1000, 600},
         ScaleMode::clip,
         0x01,
         {{100, 0, 800, 480}, {800, 480}, {0, 0}, false}},
        {"clip, right",
         {1000, 600},
         ScaleMode::clip,
         0x12,
         {{200, 60, 800, 480}, {800, 480}, {0, 0}, false}},
        {"clip, bottom left",
         {1000, 600},
         ScaleMode::clip,
         0x20,
         {{0, 120, 800, 480}, {800, 480}, {0, 0}, false}},
        {"clip, tall and narrow at the left",
         {300, 1000},
         ScaleMode::clip,
         0x10,
         {{0, 260, 300, 480}, {300, 480}, {0, 0}, true}},
        {"clip, tall and narrow at the bottom right",
         {300, 1000},
         ScaleMode::clip,
         0x22,
         {{0, 520, 300, 480}, {300, 480}, {500, 0}, true}},
    };
    // Each field is compared on its own, so a failure names the field, and SCOPED_TRACE names the
    // case.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const FitPlan plan = planFit(entry.picture, screen800, entry.mode, entry.anchor);
        EXPECT_EQ(plan.area, entry.plan.area);
        EXPECT_EQ(plan.size, entry.plan.size);
        EXPECT_EQ(plan.position, entry.plan.position);
        EXPECT_EQ(plan.border, entry.plan.border);
    }
}

TEST(PadcastFitPicture, FitScalesAndBordersWithEitherColour) {
    // 1000 x 500 becomes 800 x 400 at row 40, so rows 0 to 39 and 440 to 479 must be border in
    // either colour.
    const QImage red = solid(1000, 500, qRgb(200, 0, 0));
    for (const auto& [border, colour] :
         {std::pair{BorderColour::white, white}, std::pair{BorderColour::black, black}}) {
        const QImage screen = fit(red, ScaleMode::fit, border);
        ASSERT_EQ(screen.size(), screen800);
        EXPECT_TRUE(filledWith(screen, QRect(0, 0, 800, 40), colour));
        EXPECT_TRUE(filledWith(screen, QRect(0, 40, 800, 400), qRgb(200, 0, 0)));
        EXPECT_TRUE(filledWith(screen, QRect(0, 440, 800, 40), colour));
    }
    // Enlarged: the picture touches the top and the bottom, centred.
    const QImage screen = fit(solid(100, 100, qRgb(0, 0, 200)), ScaleMode::fit);
    // 100 x 100 is enlarged to 480 x 480 and centred at x = (800 - 480) / 2 = 160, leaving 160
    // columns on each side.
    EXPECT_TRUE(filledWith(screen, QRect(0, 0, 160, 480), white));
    EXPECT_TRUE(filledWith(screen, QRect(160, 0, 480, 480), qRgb(0, 0, 200)));
    EXPECT_TRUE(filledWith(screen, QRect(640, 0, 160, 480), white));
}

TEST(PadcastFitPicture, StretchAndSameAspectFillTheScreen) {
    const QImage stretched = fit(solid(100, 100, qRgb(0, 150, 0)), ScaleMode::stretch);
    ASSERT_EQ(stretched.size(), screen800);
    EXPECT_TRUE(filledWith(stretched, stretched.rect(), qRgb(0, 150, 0)));

    // A black border is asked for, but 1600 x 960 has the screen's aspect ratio, so no border
    // pixel may appear.
    const QImage halved = fit(codedPicture(1600, 960), ScaleMode::fit, BorderColour::black);
    ASSERT_EQ(halved.size(), screen800);
    // Each screen pixel averages a 2 x 2 block of the picture: about its coordinates doubled.
    const QColor middle(halved.pixel(300, 200));
    // Screen pixel (300, 200) covers picture columns 600 and 601, whose reds are 88 and 89, so the
    // mean is 88.5. The tolerance of 1.5 allows for the scaling filter.
    EXPECT_NEAR(middle.red(), (600 & 0xFF) + 0.5, 1.5);
    EXPECT_NEAR(middle.green(), (400 & 0xFF) + 0.5, 1.5);
}

// windowStart is the picture pixel shown at placed's top-left corner, and everything outside
// placed must be the white border. Example: 200 x 100 at 0x21 sits at x = (800 - 200) / 2 = 300
// and y = 480 - 100 = 380.
TEST(PadcastFitPicture, ClipCutsTheWindowAndPlacesItAtTheAnchor) {
    const struct {
        QSize picture;
        std::uint8_t anchor;
        QPoint windowStart;
        QRect placed;
    } cases[] = {
        {{1000, 600}, 0x22, {200, 120}, {0, 0, 800, 480}},
        {{1000, 600}, 0x00, {0, 0}, {0, 0, 800, 480}},
        {{1000, 600}, 0x11, {100, 60}, {0, 0, 800, 480}},
        {{801, 481}, 0x11, {0, 0}, {0, 0, 800, 480}},
        {{200, 100}, 0x00, {0, 0}, {0, 0, 200, 100}},
        {{200, 100}, 0x22, {0, 0}, {600, 380, 200, 100}},
        {{200, 100}, 0x21, {0, 0}, {300, 380, 200, 100}},
        {{200, 100}, 0x12, {0, 0}, {600, 190, 200, 100}},
        {{1000, 100}, 0x11, {100, 0}, {0, 190, 800, 100}},
        {{1000, 100}, 0x02, {200, 0}, {0, 0, 800, 100}},
        {{300, 1000}, 0x20, {0, 520}, {0, 0, 300, 480}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::Message() << entry.picture.width() << "x" << entry.picture.height()
                                          << " anchor " << std::hex << int(entry.anchor));
        const QImage screen = fit(codedPicture(entry.picture.width(), entry.picture.height()),
                                  ScaleMode::clip, BorderColour::white, entry.anchor);
        ASSERT_EQ(screen.size(), screen800);
        // The mismatches are counted and checked once, so a wrong placement gives one failure and
        // not hundreds of thousands.
        int wrong = 0;
        for (int y = 0; y < 480; ++y) {
            for (int x = 0; x < 800; ++x) {
                const QRgb want = entry.placed.contains(x, y)
                                      ? coded(entry.windowStart.x() + x - entry.placed.x(),
                                              entry.windowStart.y() + y - entry.placed.y())
                                      : white;
                // Only the low 24 bits are compared, so the alpha byte of the result's format does
                // not count.
                wrong += (screen.pixel(x, y) & 0xFFFFFF) != (want & 0xFFFFFF) ? 1 : 0;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Clip mode centres 200 x 100 at (300, 190), so (499, 289) is the last picture pixel and (500,
// 289) is the first border pixel to its right.
TEST(PadcastFitPicture, BorderIsWhiteOrBlackAndThePaletteKeptWhereItCanShowIt) {
    // A full palette whose first and last entries are neither black nor white: the border
    // cannot be a palette entry, so the picture is widened and keeps its colours.
    QImage indexed(200, 100, QImage::Format_Indexed8);
    QList<QRgb> palette(256);
    for (int i = 0; i < 256; ++i) {
        palette[i] = qRgb(i, 255 - i, 128);
    }
    indexed.setColorTable(palette);
    // Fills every pixel with palette index 7.
    indexed.fill(7);

    const QImage whiteBorder = fit(indexed, ScaleMode::clip, BorderColour::white, 0x11);
    EXPECT_EQ(whiteBorder.pixel(0, 0), white);
    EXPECT_EQ(whiteBorder.pixel(799, 479), white);
    EXPECT_EQ(whiteBorder.pixel(300, 190), palette[7]);
    EXPECT_EQ(whiteBorder.pixel(499, 289), palette[7]);
    EXPECT_EQ(whiteBorder.pixel(500, 289), white);

    const QImage blackBorder = fit(indexed, ScaleMode::clip, BorderColour::black, 0x11);
    EXPECT_EQ(blackBorder.pixel(0, 0), black);
    EXPECT_EQ(blackBorder.pixel(300, 190), palette[7]);

    // An entry of the border's colour is used, and the palette kept.
    palette[9] = white;
    indexed.setColorTable(palette);
    const QImage entryNine = fit(indexed, ScaleMode::clip, BorderColour::white, 0x11);
    ASSERT_EQ(entryNine.format(), QImage::Format_Indexed8);
    EXPECT_EQ(entryNine.colorTable(), palette);
    EXPECT_EQ(entryNine.pixelIndex(0, 0), 9);
    EXPECT_EQ(entryNine.pixelIndex(300, 190), 7);

    // A short palette is completed with white, so that the white border shows white.
    QImage fewColours(200, 100, QImage::Format_Indexed8);
    fewColours.setColorTable({qRgb(10, 20, 30), qRgb(40, 50, 60)});
    fewColours.fill(1);
    const QImage completed = fit(fewColours, ScaleMode::clip, BorderColour::white, 0x00);
    EXPECT_EQ(completed.pixelIndex(799, 479), 255);
    EXPECT_EQ(completed.pixel(799, 479), white);
    EXPECT_EQ(completed.pixel(0, 0), qRgb(40, 50, 60));
    EXPECT_EQ(completed.colorTable().mid(0, 2), fewColours.colorTable());
}

TEST(PadcastFitPicture, BordersOfOtherPixelFormats) {
    // With alpha, a black border is transparent black.
    const QImage alpha = fit(solid(200, 100, qRgba(0, 0, 255, 255), QImage::Format_ARGB32),
                             ScaleMode::clip, BorderColour::black, 0x00);
    // With alpha, the black border has alpha 0 as well, while the opaque picture pixels keep an
    // alpha of 255.
    EXPECT_EQ(alpha.pixel(799, 479), qRgba(0, 0, 0, 0));
    EXPECT_EQ(alpha.pixel(0, 0), qRgba(0, 0, 255, 255));

    // One bit a pixel, placed at a column that does not start a byte.
    QImage mono(201, 3, QImage::Format_Mono);
    mono.setColorTable({black, white});
    mono.fill(0);
    mono.setPixel(0, 0, 1);
    mono.setPixel(200, 2, 1);
    const QImage placed = fit(mono, ScaleMode::clip, BorderColour::black, 0x11);
    ASSERT_EQ(placed.format(), QImage::Format_Mono);
    const QPoint at(299, 238);
    EXPECT_EQ(placed.pixelIndex(at.x(), at.y()), 1);
    EXPECT_EQ(placed.pixelIndex(at.x() + 1, at.y()), 0);
    EXPECT_EQ(placed.pixelIndex(at.x() + 200, at.y() + 2), 1);
    EXPECT_EQ(placed.pixelIndex(at.x() - 1, at.y()), 0);
    // With a white border the surrounding pixels take index 1. That includes the column just right
    // of the picture's last column on its third row, which sits beside the set pixel at (200, 2).
    const QImage whiteAround = fit(mono, ScaleMode::clip, BorderColour::white, 0x11);
    EXPECT_EQ(whiteAround.pixelIndex(at.x() - 1, at.y()), 1);
    EXPECT_EQ(whiteAround.pixelIndex(at.x() + 201, at.y() + 2), 1);
    EXPECT_EQ(whiteAround.pixelIndex(at.x() + 1, at.y()), 0);
}

// An 800-pixel row packs into 100 bytes at one bit a pixel. The black picture covers rows 40 to
// 439, and the white border rows encode as 0xFF, so a set bit is light. Rows 39/40 and 439/440 are
// the two edges.
TEST(PadcastFitPicture, FittedAndEncodedInMonochrome) {
    const auto stream = fitAndEncodePicture(PictureSource(solid(1000, 500, black)), screen800,
                                            Kiv::EncodingMode::monochrome, ScaleMode::fit,
                                            BorderColour::white, 0x11);
    ASSERT_EQ(stream.size(), 100u * 480);
    const auto row = [&stream](int y) {
        return std::vector<std::uint8_t>(stream.begin() + y * 100, stream.begin() + y * 100 + 100);
    };
    EXPECT_EQ(row(39), std::vector<std::uint8_t>(100, 0xFF));
    EXPECT_EQ(row(40), std::vector<std::uint8_t>(100, 0x00));
    EXPECT_EQ(row(439), std::vector<std::uint8_t>(100, 0x00));
    EXPECT_EQ(row(440), std::vector<std::uint8_t>(100, 0xFF));
}

// Only std::system_error is caught. The test checks both the code's value and that its category is
// named "HRESULT".
TEST(PadcastFitPicture, EmptyPictureOrScreenIsAnHresultError) {
    const auto expectHresult = [](std::uint32_t value, const QImage& picture, QSize screen) {
        try {
            fitPicture(PictureSource(picture), screen, ScaleMode::fit, BorderColour::white, 0x11);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), static_cast<int>(value));
            EXPECT_STREQ(error.code().category().name(), "HRESULT");
        }
    };
    // An empty picture and a screen with zero width or height each fail with their own code.
    expectHresult(0x80004003, QImage(), screen800);
    expectHresult(0x80070057, solid(10, 10, white), QSize(0, 480));
    expectHresult(0x80070057, solid(10, 10, white), QSize(800, 0));
}

// Writes `size` bytes, most significant first, over bytes that already exist at `at`; the array
// does not grow. Example: 0x0102 with size 2 writes 0x01 then 0x02.
void putBigEndian(QByteArray& bytes, qsizetype at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xFF);
    }
}

// A real PNG whose header claims another size (with a valid checksum): a few hundred bytes.
QByteArray pngClaiming(std::uint32_t width, std::uint32_t height) {
    // After the 8-byte signature, the IHDR chunk has its length at 8 and its type at 12, then the
    // width at 16 and the height at 20. Its CRC covers the 4 type bytes and 13 data bytes (17 from
    // offset 12) and sits at 29.
    QByteArray png = encoded(solid(4, 4, white), "PNG");
    putBigEndian(png, 16, width, 4); // IHDR data starts after signature, length and type
    putBigEndian(png, 20, height, 4);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.constData() + 12), 17);
    putBigEndian(png, 29, static_cast<std::uint32_t>(crc), 4);
    return png;
}

// From the SOF0 marker, 2 bytes of marker and 2 of length and 1 of precision come before the
// height at +5 and the width at +7.
QByteArray jpegClaiming(std::uint16_t width, std::uint16_t height) {
    QByteArray jpeg = encoded(solid(8, 8, white), "JPEG");
    const qsizetype frame = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    // If the marker were missing, indexOf would give -1 and the writes below would land outside
    // the frame header.
    EXPECT_GT(frame, 0);
    putBigEndian(jpeg, frame + 5, height, 2);
    putBigEndian(jpeg, frame + 7, width, 2);
    return jpeg;
}

// The text file and the empty file are refused as unreadable pictures. The missing file, the path
// under a regular file and the directory path each fail with their own HRESULT code.
TEST(PadcastPictureSource, FilesThatCannotBeRead) {
    const Files files;
    const std::string text = files.write("notes.png", "not a picture at all\n");
    EXPECT_THROW(PictureSource::open(text), unreadable_image_error);
    EXPECT_THROW(PictureSource::open(files.write("empty.jpg", "")), unreadable_image_error);

    expectHresultFailure([&] { PictureSource::open(files.path("missing.png")); }, 0x80070002,
                         "CreateDecoderFromFilename");
    expectHresultFailure([&] { PictureSource::open(text + "/inside.png"); }, 0x80070003,
                         "CreateDecoderFromFilename");
    expectHresultFailure([&] { PictureSource::open(files.path("")); }, 0x80070005,
                         "CreateDecoderFromFilename");

    // A PNG cut after its header: the plugin takes it but cannot decode it.
    const QByteArray png = encoded(solid(64, 64, white), "PNG");
    expectHresultFailure([&] { PictureSource::open(files.write("cut.png", png.left(33))); },
                         badImage, "");
}

// Each file is under 1000 bytes. The refusal must therefore come from the header's claimed size
// and not from the file's length.
TEST(PadcastPictureSource, HeadersClaimingTooManyPixelsAreRefused) {
    const Files files;
    for (const auto& entry : {std::pair{"bomb.png", pngClaiming(100000, 100000)},
                              std::pair{"bomb.jpg", jpegClaiming(60000, 60000)},
                              std::pair{"just.png", pngClaiming(20001, 10000)}}) {
        SCOPED_TRACE(entry.first);
        ASSERT_LT(entry.second.size(), 1000);
        expectHresultFailure([&] { PictureSource::open(files.write(entry.first, entry.second)); },
                             imageSizeOutOfRange, "");
    }
}

// Large PNGs of a few hundred KB that Qt's PNG plugin decodes whole, at its own width: what
// the decode takes (picture and scaling copy) decides. The text names the size and the cost.
struct CostlyPng {
    // depth is the PNG bit depth and colourType the PNG colour type (0 grey, 2 RGB, 3 palette, 6
    // RGBA).
    const char* what;
    std::uint32_t width, height;
    int depth, colourType;
    // The refusal text, with its sizes, must appear in the error.
    const char* refusal; // empty: decoded
};
// Example: 14000 x 14000 at 8 bytes a pixel is 1,568,000,000 bytes, about 1495.4 MiB, given as
// 1496. Grey copied to 32 bits takes 1 + 4 bytes a pixel: 980,000,000 bytes, about 934.6 MiB,
// given as 935. 4000 x 3000 RGBA is 48,000,000 bytes, about 45.8 MiB, which is under 64.
const CostlyPng costlyPngs[] = {
    {"16-bit grey, 8 bytes a pixel", 14000, 14000, 16, 0,
     "14000 x 14000 pixels take 1496 MiB to decode, more than 64 MiB"},
    {"8-bit grey copied to 32 bits to scale", 14000, 14000, 8, 0,
     "14000 x 14000 pixels take 935 MiB to decode, more than 64 MiB"},
    {"8-bit RGBA", 5000, 5000, 8, 6, "5000 x 5000 pixels take 96 MiB to decode, more than 64 MiB"},
    {"8-bit RGBA within the bound", 4000, 3000, 8, 6, ""},
    {"16-bit RGB", 3000, 3000, 16, 2, "3000 x 3000 pixels take 69 MiB to decode, more than 64 MiB"},
    {"8-bit grey within the bound", 4000, 3000, 8, 0, ""},
    {"a palette within the bound", 4000, 3000, 8, 3, ""},
    {"1-bit grey copied to 32 bits to scale", 5000, 5000, 1, 0,
     "5000 x 5000 pixels take 99 MiB to decode, more than 64 MiB"},
};

TEST(PadcastPictureSource, LargeFilesThatDecodeWholeAreBoundedByTheirBytes) {
    const Files files;
    for (const CostlyPng& entry : costlyPngs) {
        SCOPED_TRACE(entry.what);
        const QByteArray png = zeroPng(entry.width, entry.height, entry.depth, entry.colourType);
        // Each file stays below 1 MiB, so its cost lies in decoding and not in its bytes. Opening
        // succeeds; only asking for pixels is refused.
        ASSERT_LT(png.size(), 1 << 20);
        const auto source = PictureSource::open(files.write("costly.png", png));
        const QRect all(0, 0, static_cast<int>(entry.width), static_cast<int>(entry.height));
        // An empty refusal marks an entry that must decode and scale to the screen.
        if (std::string(entry.refusal).empty()) {
            EXPECT_EQ(source->pixels(all, screen800).size(), screen800);
            continue;
        }
        expectHresultFailure([&] { source->pixels(all, screen800); }, imageSizeOutOfRange,
                             entry.refusal);
        // Clip mode's window of the screen's size is refused as well.
        expectHresultFailure([&] { source->pixels(QRect(QPoint(0, 0), screen800), screen800); },
                             imageSizeOutOfRange, entry.refusal);
    }
}

// Refused before the plugin allocates the picture: with no room for it, the refusal still
// names the size rather than running out of memory. AddressSanitizer's reservations take the
// address-space limit out of play.
TEST(PadcastPictureSourceDeathTest, TheRefusalComesBeforeTheDecode) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address space is AddressSanitizer's";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address space is AddressSanitizer's";
#endif
#endif
    // The threadsafe style re-executes the test binary for the child, so the address-space limit
    // stays inside that process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Files files;
    const std::string path = files.write("grey16.png", zeroPng(14000, 14000, 16, 0));
    const auto run = [&path] {
        const auto source = PictureSource::open(path);
        std::ifstream statm("/proc/self/statm");
        long pages = 0;
        statm >> pages;
        // The first field of statm is the process's size in pages. The limit allows the current
        // size plus 256 MiB, far below the roughly 1496 MiB the decode would need, so an
        // allocation attempt would fail rather than succeed.
        const auto bytes = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + (256 << 20));
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            source->pixels(QRect(0, 0, 14000, 14000), screen800);
        } catch (const std::system_error& error) {
            // std::_Exit ends the child without running destructors. It exits 0 only for the size
            // refusal, 2 for any other system_error and 3 when nothing is thrown. Any other
            // exception ends the child abnormally, which also fails the expectation.
            std::_Exit(static_cast<std::uint32_t>(error.code().value()) == imageSizeOutOfRange ? 0
                                                                                               : 2);
        }
        std::_Exit(3);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// A photo-like picture: smooth gradients with a few hard edges.
QImage photo(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor(20, 60, 160));
    gradient.setColorAt(1, QColor(240, 200, 120));
    painter.fillRect(picture.rect(), gradient);
    painter.fillRect(width / 4, height / 4, width / 2, height / 2, QColor(30, 140, 40));
    painter.setBrush(QColor(250, 240, 200));
    painter.drawEllipse(QPoint(width * 3 / 4, height / 3), width / 10, width / 10);
    return picture;
}

// The mean absolute difference per RGB channel, from 0 to 255. It walks a's size, so b must be at
// least as large.
double meanDifference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p(a.pixel(x, y));
            const QColor q(b.pixel(x, y));
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                   std::abs(p.blue() - q.blue());
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

// Both sources must report the full 3400 x 2550, whichever way they decode.
TEST(PadcastPictureSource, LargeFilesDecodeScaledOrClippedAsTheWholeWould) {
    const Files files;
    const QSize size(3400, 2550); // above largePicturePixels
    const std::string path =
        files.write("photo.jpg", encoded(photo(size.width(), size.height()), "JPEG", 90));
    const auto scaled = PictureSource::open(path);
    const auto whole = PictureSource::open(path, PictureSource::Decoding::whole);
    ASSERT_EQ(scaled->size(), size);
    ASSERT_EQ(whole->size(), size);

    const QRect all(QPoint(0, 0), size);
    const QImage small = scaled->pixels(all, QSize(640, 480));
    ASSERT_EQ(small.size(), QSize(640, 480));
    // A scaled decode may differ slightly from scaling the whole, so 1.5 a channel is allowed. The
    // unscaled window below gets a tighter 0.5.
    EXPECT_LT(meanDifference(small, whole->pixels(all, QSize(640, 480))), 1.5);

    // This is the centred window: ((3400 - 800) / 2, (2550 - 480) / 2) = (1300, 1035).
    const QRect window(1300, 1035, 800, 480);
    const QImage clipped = scaled->pixels(window, window.size());
    ASSERT_EQ(clipped.size(), window.size());
    EXPECT_LT(meanDifference(clipped, whole->pixels(window, window.size())), 0.5);

    // Fitting works on the true size: the plan of a 4:3 photo on 800 x 480.
    const QImage screen = fitPicture(*scaled, screen800, ScaleMode::fit, BorderColour::black, 0x00);
    EXPECT_TRUE(filledWith(screen, QRect(0, 0, 80, 480), black));
    EXPECT_TRUE(filledWith(screen, QRect(720, 0, 80, 480), black));
    EXPECT_NE(screen.pixel(80, 0), black);
}

TEST(PadcastPictureSource, SmallFilesAreDecodedOnceWhole) {
    const Files files;
    const QImage picture = codedPicture(300, 200);
    const std::string path = files.write("coded.png", encoded(picture, "PNG"));
    const auto source = PictureSource::open(path);
    // The pixels must already be held in memory after open(), because the file is gone when they
    // are asked for.
    std::filesystem::remove(path); // nothing is read from the file after opening
    const QImage window = source->pixels(QRect(10, 20, 30, 40), QSize(30, 40));
    // The result's format may differ, so it is converted to RGB32 before comparing with the same
    // region of the picture.
    EXPECT_EQ(window.convertToFormat(QImage::Format_RGB32), picture.copy(10, 20, 30, 40));
}

} // namespace
} // namespace Tabrix::Kivutilities
