// Pictures as a person expects them: transparency, palettes, photo orientation, damaged files
// and the paths a shell hands over (a FIFO, a pipe, a name that is not UTF-8).

#include "padcast/PictureFiles.h"
#include "utilities/padcast/Fitting.h"
#include "utilities/padcast/PictureSource.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::EncodingMode;
using Testing::encoded;
using Testing::Files;

const QRgb white = qRgb(255, 255, 255);
const QRgb black = qRgb(0, 0, 0);

// The colour a pad shows at (x, y) of a stream of `mode` for a `width` wide screen, as
// 0xRRGGBB with the stream's own precision (monochrome: 0 or 0xFFFFFF).
QRgb shownAt(const std::vector<std::uint8_t>& stream, EncodingMode mode, int width, int x, int y) {
    switch (mode) {
    case EncodingMode::monochrome: {
        const auto row = static_cast<std::size_t>((width + 7) / 8 * y);
        const bool light = (stream.at(row + static_cast<std::size_t>(x / 8)) & (0x80 >> (x % 8)));
        return light ? 0xFFFFFF : 0x000000;
    }
    case EncodingMode::colour16: {
        const auto at = static_cast<std::size_t>((y * width + x) * 2);
        const unsigned word = (stream.at(at) << 8) | stream.at(at + 1);
        return ((word >> 11) << 19) | (((word >> 5) & 0x3F) << 10) | ((word & 0x1F) << 3);
    }
    default: {
        const auto at = static_cast<std::size_t>((y * width + x) * 3);
        return (stream.at(at + 2) << 16) | (stream.at(at + 1) << 8) | stream.at(at);
    }
    }
}

QRgb brightest(EncodingMode mode) {
    return mode == EncodingMode::colour16 ? 0xF8FCF8 : 0xFFFFFF;
}

// A black circle on white that is fully transparent: what a drawing program saves.
QImage circleOnTransparentWhite(int width, int height) {
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(qRgba(255, 255, 255, 0));
    QPainter painter(&picture);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPoint(width / 2, height / 2), height / 4, height / 4);
    return picture;
}

// Alpha is ignored and the straight colour counts, whatever scales, converts or cuts.
TEST(PadcastTransparency, TransparentWhiteStaysWhiteInEveryModeOnEveryPad) {
    const PictureSource drawing(circleOnTransparentWhite(800, 480));
    const QSize screen(400, 240);
    for (const EncodingMode mode :
         {EncodingMode::monochrome, EncodingMode::colour16, EncodingMode::colour24}) {
        for (const ScaleMode scale : {ScaleMode::fit, ScaleMode::stretch, ScaleMode::clip}) {
            SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << ", scale " << int(scale));
            const auto stream = fitAndEncodePicture(drawing, screen, mode, scale,
                                                    BorderColour::black, defaultClipAnchor);
            // Away from the circle, then at its middle (clip cuts the middle unscaled).
            EXPECT_EQ(shownAt(stream, mode, 400, 10, 10), brightest(mode));
            EXPECT_EQ(shownAt(stream, mode, 400, 390, 230), brightest(mode));
            EXPECT_EQ(shownAt(stream, mode, 400, 200, 120), 0u);
        }
    }
}

// A large file is decoded for its use, not whole: the same rule holds on that path.
TEST(PadcastTransparency, ALargeTransparentFileScaledOnDecode) {
    const Files files;
    const QSize size(4000, 2400); // above largePicturePixels
    const std::string path = files.write(
        "drawing.png", encoded(circleOnTransparentWhite(size.width(), size.height()), "PNG"));
    const auto source = PictureSource::open(path);
    const auto stream = fitAndEncodePicture(*source, QSize(400, 240), EncodingMode::colour24,
                                            ScaleMode::fit, BorderColour::black, 0x11);
    EXPECT_EQ(shownAt(stream, EncodingMode::colour24, 400, 10, 10), 0xFFFFFFu);
    EXPECT_EQ(shownAt(stream, EncodingMode::colour24, 400, 200, 120), 0u);
}

QImage indexed(int width, int height, const QList<QRgb>& palette, int fill) {
    QImage picture(width, height, QImage::Format_Indexed8);
    picture.setColorTable(palette);
    picture.fill(fill);
    return picture;
}

QList<QRgb> fullPaletteWithoutBlackOrWhite() {
    QList<QRgb> palette(256);
    for (int i = 0; i < 256; ++i) {
        palette[i] = qRgb(i, 255 - i, 128);
    }
    return palette;
}

// A white border is white and a black one black, whatever the palette's first and last
// entries hold, in the file's palette format and once encoded for each kind of pad.
TEST(PadcastPalettes, BordersAreWhiteOrBlackWhateverThePaletteHolds) {
    const QRgb yellow = qRgb(255, 255, 0);
    const QRgb blue = qRgb(0, 0, 200);
    QList<QRgb> redLast = fullPaletteWithoutBlackOrWhite();
    redLast[255] = qRgb(255, 0, 0);
    redLast[0] = qRgb(255, 255, 0);
    const struct {
        const char* what;
        QImage picture;
    } pictures[] = {
        {"three colours, yellow first", indexed(200, 100, {yellow, blue, qRgb(0, 150, 0)}, 1)},
        {"256 colours, red last, yellow first", indexed(200, 100, redLast, 7)},
        {"256 colours, none black or white",
         indexed(200, 100, fullPaletteWithoutBlackOrWhite(), 7)},
    };
    const Files files;
    for (const auto& entry : pictures) {
        // As the image plugin gives it back from a palette PNG, too.
        const auto fromFile =
            PictureSource::open(files.write("palette.png", encoded(entry.picture, "PNG")));
        const QRgb inside = entry.picture.pixel(0, 0);
        for (const auto& [border, colour] :
             {std::pair{BorderColour::white, white}, std::pair{BorderColour::black, black}}) {
            SCOPED_TRACE(::testing::Message()
                         << entry.what << ", border " << (colour == white ? "white" : "black"));
            const QImage screen =
                fitPicture(*fromFile, QSize(800, 480), ScaleMode::clip, border, 0x11);
            EXPECT_EQ(screen.pixel(0, 0), colour);
            EXPECT_EQ(screen.pixel(799, 479), colour);
            EXPECT_EQ(screen.pixel(400, 240), inside) << "the picture keeps its colours";
            for (const EncodingMode mode :
                 {EncodingMode::monochrome, EncodingMode::colour16, EncodingMode::colour24}) {
                const auto stream = fitAndEncodePicture(*fromFile, QSize(800, 480), mode,
                                                        ScaleMode::fit, border, 0x11);
                const QRgb want = colour == white ? brightest(mode) : 0u;
                EXPECT_EQ(shownAt(stream, mode, 800, 0, 0), want) << "mode " << int(mode);
                EXPECT_EQ(shownAt(stream, mode, 800, 100, 470), want) << "mode " << int(mode);
            }
            const QImage inMemory = fitPicture(PictureSource(entry.picture), QSize(800, 480),
                                               ScaleMode::clip, border, 0x00);
            EXPECT_EQ(inMemory.pixel(799, 479), colour);
            EXPECT_EQ(inMemory.pixel(0, 0), inside);
        }
    }
}

// Four quadrants of their own colour, so that a turn shows where each corner went.
const QRgb topLeft = qRgb(220, 0, 0);
const QRgb topRight = qRgb(0, 200, 0);
const QRgb bottomLeft = qRgb(0, 0, 220);
const QRgb bottomRight = qRgb(230, 230, 0);

QImage quadrants(int width, int height) {
    QImage picture(width, height, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.fillRect(0, 0, width / 2, height / 2, QColor(topLeft));
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, QColor(topRight));
    painter.fillRect(0, height / 2, width / 2, height - height / 2, QColor(bottomLeft));
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2,
                     QColor(bottomRight));
    return picture;
}

// An EXIF APP1 segment holding only an orientation, put right after the JPEG's SOI.
QByteArray withOrientation(const QByteArray& jpeg, int orientation) {
    const char tiff[] = {'M',  'M',
                         0,    42,
                         0,    0,
                         0,    8, // big-endian, first IFD at 8
                         0,    1, // one entry
                         0x01, 0x12,
                         0,    3,
                         0,    0,
                         0,    1, // Orientation, SHORT, one value
                         0,    static_cast<char>(orientation),
                         0,    0, // the value
                         0,    0,
                         0,    0}; // no next IFD
    QByteArray exif("Exif\0\0", 6);
    exif.append(tiff, sizeof tiff);
    QByteArray segment("\xFF\xE1", 2);
    const auto length = static_cast<int>(exif.size() + 2);
    segment.append(static_cast<char>(length >> 8));
    segment.append(static_cast<char>(length & 0xFF));
    segment.append(exif);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

bool near(QRgb got, QRgb want) {
    return std::abs(qRed(got) - qRed(want)) < 24 && std::abs(qGreen(got) - qGreen(want)) < 24 &&
           std::abs(qBlue(got) - qBlue(want)) < 24;
}

TEST(PadcastOrientation, PhotosAreTurnedAsTheirFileSaysOnBothDecodePaths) {
    const struct {
        int orientation;
        bool sidesSwap;
        QRgb corners[4]; // top left, top right, bottom left, bottom right as shown
    } cases[] = {
        {1, false, {topLeft, topRight, bottomLeft, bottomRight}},
        {3, false, {bottomRight, bottomLeft, topRight, topLeft}},
        {6, true, {bottomLeft, topLeft, bottomRight, topRight}},
        {8, true, {topRight, bottomRight, topLeft, bottomLeft}},
    };
    const Files files;
    for (const QSize stored : {QSize(400, 240), QSize(4000, 2400)}) { // whole, scaled decode
        const QByteArray jpeg = encoded(quadrants(stored.width(), stored.height()), "JPEG", 90);
        for (const auto& entry : cases) {
            for (const auto decoding :
                 {PictureSource::Decoding::scaled, PictureSource::Decoding::whole}) {
                SCOPED_TRACE(::testing::Message()
                             << stored.width() << " wide, orientation " << entry.orientation
                             << (decoding == PictureSource::Decoding::whole ? ", whole" : ""));
                const auto source = PictureSource::open(
                    files.write("photo.jpg", withOrientation(jpeg, entry.orientation)), decoding);
                const QSize shown = entry.sidesSwap ? stored.transposed() : stored;
                ASSERT_EQ(source->size(), shown);
                const QSize small = shown / 10;
                const QImage picture = source->pixels(QRect(QPoint(0, 0), shown), small);
                const int w = small.width();
                const int h = small.height();
                EXPECT_TRUE(near(picture.pixel(w / 4, h / 4), entry.corners[0]));
                EXPECT_TRUE(near(picture.pixel(w * 3 / 4, h / 4), entry.corners[1]));
                EXPECT_TRUE(near(picture.pixel(w / 4, h * 3 / 4), entry.corners[2]));
                EXPECT_TRUE(near(picture.pixel(w * 3 / 4, h * 3 / 4), entry.corners[3]));

                // A part of the turned picture (clip mode's window) is that part of the photo.
                const QSize quarter = shown / 2;
                const QImage topLeftPart = source->pixels(QRect(QPoint(0, 0), quarter), quarter);
                const QImage bottomRightPart = source->pixels(
                    QRect(QPoint(quarter.width(), quarter.height()), quarter), quarter / 4);
                EXPECT_TRUE(near(topLeftPart.pixel(quarter.width() / 2, quarter.height() / 2),
                                 entry.corners[0]));
                EXPECT_TRUE(near(bottomRightPart.pixel(2, 2), entry.corners[3]));
                EXPECT_TRUE(near(bottomRightPart.pixel(bottomRightPart.width() - 3,
                                                       bottomRightPart.height() - 3),
                                 entry.corners[3]));

                // Fitting uses the turned size: upright, it leaves borders left and right.
                const QImage screen =
                    fitPicture(*source, QSize(800, 480), ScaleMode::fit, BorderColour::black, 0x11);
                if (entry.sidesSwap) {
                    EXPECT_EQ(screen.pixel(0, 240), black);
                    EXPECT_EQ(screen.pixel(799, 240), black);
                    EXPECT_TRUE(near(screen.pixel(256 + 72, 120), entry.corners[0]));
                } else {
                    EXPECT_TRUE(near(screen.pixel(0, 0), entry.corners[0]));
                    EXPECT_TRUE(near(screen.pixel(200, 120), entry.corners[0]));
                }
            }
        }
    }
}

QImage photoLike(int width, int height) {
    QImage picture = quadrants(width, height);
    QPainter painter(&picture);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor(20, 60, 160, 128));
    gradient.setColorAt(1, QColor(240, 200, 120, 128));
    painter.fillRect(picture.rect(), gradient);
    return picture;
}

// Cut after its first few blocks, or with bytes overwritten in the middle: refused in every
// format, on the path that decodes whole and on the one that decodes for the use.
TEST(PadcastDamagedFiles, FilesThatEndEarlyOrAreDamagedAreRefused) {
    const Files files;
    for (const QSize size : {QSize(600, 400), QSize(4000, 2400)}) {
        const QImage picture = photoLike(size.width(), size.height());
        const QByteArray jpeg = encoded(picture, "JPEG", 90);
        QByteArray damagedJpeg = jpeg;
        for (qsizetype i = jpeg.size() / 2; i < jpeg.size() / 2 + 64; ++i) {
            damagedJpeg[i] = static_cast<char>(i * 37);
        }
        const QByteArray png = encoded(picture, "PNG");
        const QByteArray gif = Testing::gifOf(picture.convertToFormat(
            QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither));
        const struct {
            const char* what;
            QByteArray bytes;
        } cases[] = {
            {"JPEG, its first third", jpeg.left(jpeg.size() / 3)},
            {"JPEG, all but its last bytes", jpeg.left(jpeg.size() - 2)},
            {"JPEG, damaged in the middle", damagedJpeg},
            {"PNG, its first two thirds", png.left(png.size() * 2 / 3)},
            {"PNG, all but its end chunk", png.left(png.size() - 12)},
            {"GIF, its first half", gif.left(gif.size() / 2)},
            {"GIF, all but its trailer", gif.left(gif.size() - 1)},
        };
        for (const auto& entry : cases) {
            SCOPED_TRACE(::testing::Message() << entry.what << ", " << size.width() << " wide");
            const std::string path = files.write("cut", entry.bytes);
            Testing::expectHresultFailure(
                [&] {
                    const auto source = PictureSource::open(path);
                    static_cast<void>(source->pixels(QRect(QPoint(0, 0), size), size / 8));
                },
                badImage, "");
        }
        SCOPED_TRACE("whole files are taken");
        for (const QByteArray& whole : {jpeg, png, gif}) {
            EXPECT_EQ(PictureSource::open(files.write("whole", whole))->size(), size);
        }
    }
}

QByteArray smallPng() {
    return encoded(quadrants(40, 20), "PNG");
}

// The name's bytes are the file's name, whether or not they are UTF-8.
TEST(PadcastPaths, ANameThatIsNotUtf8) {
    const Files files;
    const std::string path = files.write("caf\xE9-\xFF.png", smallPng());
    ASSERT_EQ(::access(path.c_str(), R_OK), 0);
    EXPECT_EQ(PictureSource::open(path)->size(), QSize(40, 20));
}

// What a shell's process substitution hands over: a pipe that can be read once.
TEST(PadcastPaths, APipeIsReadOnce) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const QByteArray png = smallPng();
    ASSERT_EQ(::write(ends[1], png.constData(), static_cast<std::size_t>(png.size())), png.size());
    ::close(ends[1]);
    const auto source = PictureSource::open("/dev/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
    ASSERT_EQ(source->size(), QSize(40, 20));
    EXPECT_TRUE(
        near(source->pixels(QRect(0, 0, 40, 20), QSize(40, 20)).pixel(30, 15), bottomRight));
}

// A FIFO nobody writes to: refused at once, as a file no plugin reads, rather than waited for.
TEST(PadcastPaths, AFifoWithoutWriterIsRefusedAtOnce) {
    const Files files;
    const std::string fifo = files.path("fifo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opening = std::async(std::launch::async, [&fifo] {
        try {
            PictureSource::open(fifo);
            return std::string("opened");
        } catch (const unreadable_image_error&) {
            return std::string("unreadable");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    });
    const bool ended = opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        // Frees the blocked opening, so that the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ::close(writer);
    }
    EXPECT_TRUE(ended) << "the opening waited for a writer";
    EXPECT_EQ(opening.get(), "unreadable");
}

} // namespace
} // namespace Tabrix::Kivutilities
