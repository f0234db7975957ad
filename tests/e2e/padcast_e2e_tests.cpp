// padcast run as a process against kivsim pads: what each pad's screen shows for each scale
// mode, the modes the force options give, clearing, the boxes and exit statuses of every way a
// run can fail, and a pad that another program holds.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "padcast/PictureFiles.h"
#include "support/simprocess/SimProcess.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sys/stat.h>

namespace Tabrix::Kivutilities::Testing {
namespace {

using Tabrix::Testing::SimProcess;

const QRgb white = qRgb(255, 255, 255);
const QRgb black = qRgb(0, 0, 0);
// The frame is a dark grey, below the 128 grey threshold that darkPixels uses, so a picture's edge
// rows count as dark while the picture still never holds pure black, which only the border can
// have.
const QRgb frameColour = qRgb(20, 20, 20);

// 480 x 240: smooth gradients in a dark frame four pixels wide. No pixel is pure black or
// white, so that borders are told from the picture exactly.
QImage scene() {
    // RGB32 has no alpha, so the half-transparent second gradient below is blended into the first
    // one and the file holds only opaque pixels.
    QImage picture(480, 240, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient across(0, 0, 480, 0);
    across.setColorAt(0, QColor(60, 90, 200));
    across.setColorAt(1, QColor(220, 200, 80));
    painter.fillRect(picture.rect(), across);
    // Painted over the horizontal gradient and running from fully transparent to mostly opaque, so
    // the colour changes both across and down and no two regions scale to the same values.
    QLinearGradient down(0, 0, 0, 240);
    down.setColorAt(0, QColor(230, 230, 230, 0));
    down.setColorAt(1, QColor(30, 120, 40, 200));
    painter.fillRect(picture.rect(), down);
    // A solid block with sharp edges, where smoothing or dithering errors would show up first.
    painter.fillRect(300, 60, 100, 80, QColor(200, 60, 60));
    // The pen of width 8 is centred on the picture's outline, so half of it falls outside the
    // image and four pixels remain inside on each side.
    painter.setPen(QPen(QColor(frameColour), 8));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(picture.rect());
    return picture;
}

// A file in a directory of its own.
class PictureFile {
public:
    PictureFile(const std::string& name, const QByteArray& bytes) : file_(name) {
        // The stream is a temporary, so it is flushed and closed before the constructor returns
        // and padcast reads the complete bytes.
        std::ofstream(file_.path(), std::ios::binary).write(bytes.constData(), bytes.size());
    }
    std::string path() const { return file_.path().string(); }

private:
    ScratchFile file_;
};

QByteArray png(const QImage& picture) {
    return encoded(picture, "PNG");
}

// What a screen should show: the border colour, and the picture (already cut and scaled) at
// its place.
struct Expected {
    QRect placed;
    QImage picture;
    QRgb border;
};

// Scales the whole source to the placed rectangle. For fit on the 800 x 480 colour pad, 480 x 240
// scales to 800 x 400 and is centred at top (480 - 400) / 2 = 40.
Expected fitted(const QImage& source, const QRect& placed, QRgb border) {
    return {placed, source.scaled(placed.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
            border};
}

// Shows the source unscaled: `window` is the part of the source that fits the screen, drawn with
// its top left at `at`. Clipped at BR on the 320 x 200 mono pad, the window is the source's bottom
// right 320 x 200, starting at (160, 40).
Expected clipped(const QImage& source, const QRect& window, const QPoint& at, QRgb border) {
    return {QRect(at, window.size()), source.copy(window), border};
}

QImage screenOf(const SimProcess& sim, const std::string& pad) {
    // kivsim writes each pad's screen to a file. Converting to RGB32 makes pixel() return opaque
    // values that compare exactly with qRgb colours.
    return QImage(QString::fromStdString(sim.screen(pad).string()))
        .convertToFormat(QImage::Format_RGB32);
}

// The number of dark pixels in row `y` of `image` between columns `left` and `right`.
int darkPixels(const QImage& image, int y, int left, int right) {
    int dark = 0;
    // Both end columns are counted, to match QRect::right(), which is inclusive.
    for (int x = left; x <= right; ++x) {
        dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
    }
    return dark;
}

// Outside the placed picture, exactly the border. Inside, the first and last rows are the
// picture's own: where they are the dark frame (always, without an expected picture), most of
// the screen's row is dark.
void expectBorderAndPlacement(const QImage& screen, const Expected& expected) {
    int wrongBorder = 0;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); ++x) {
            // Any pixel outside the placed rectangle must match exactly. Scaling or dithering that
            // spills into the border is caught here.
            if (!expected.placed.contains(x, y) && screen.pixel(x, y) != expected.border) {
                ++wrongBorder;
            }
        }
    }
    EXPECT_EQ(wrongBorder, 0) << "border pixels that are not the border colour";
    const int width = expected.placed.width();
    // Only the first and last rows of the placed picture are checked, because they show whether
    // the picture starts and ends where it should.
    for (const int row : {0, expected.placed.height() - 1}) {
        // A row is skipped when the expected picture's own row is less than 90% dark. For example,
        // a clip window that cuts off the frame has no dark edge row to find (at width 320 the cut
        // is 288 pixels).
        if (!expected.picture.isNull() &&
            darkPixels(expected.picture, row, 0, width - 1) < width * 9 / 10) {
            continue;
        }
        const int y = expected.placed.top() + row;
        // More than half rather than all, because smoothing and dithering lighten some frame
        // pixels.
        EXPECT_GT(darkPixels(screen, y, expected.placed.left(), expected.placed.right()), width / 2)
            << "edge row " << y;
    }
}

// 24-bit colour is sent as it was computed: every channel within rounding.
void expectColourPicture(const QImage& screen, const Expected& expected) {
    expectBorderAndPlacement(screen, expected);
    int different = 0;
    for (int y = 0; y < expected.picture.height(); ++y) {
        for (int x = 0; x < expected.picture.width(); ++x) {
            const QColor got(screen.pixel(expected.placed.x() + x, expected.placed.y() + y));
            const QColor want(expected.picture.pixel(x, y));
            // A pixel counts as different when any channel differs by more than 2.
            different += std::abs(got.red() - want.red()) > 2 ||
                                 std::abs(got.green() - want.green()) > 2 ||
                                 std::abs(got.blue() - want.blue()) > 2
                             ? 1
                             : 0;
        }
    }
    EXPECT_EQ(different, 0) << "picture pixels off by more than rounding";
}

// Dithered monochrome keeps the brightness of every small area: compared block by block.
void expectMonochromePicture(const QImage& screen, const Expected& expected) {
    expectBorderAndPlacement(screen, expected);
    constexpr int block = 8;
    double worst = 0;
    double total = 0;
    int blocks = 0;
    // Only whole 8 x 8 blocks are compared. A remainder strip at the right or bottom is left out.
    for (int top = 0; top + block <= expected.picture.height(); top += block) {
        for (int left = 0; left + block <= expected.picture.width(); left += block) {
            double got = 0;
            double want = 0;
            for (int y = top; y < top + block; ++y) {
                for (int x = left; x < left + block; ++x) {
                    got += qGray(screen.pixel(expected.placed.x() + x, expected.placed.y() + y));
                    want += qGray(expected.picture.pixel(x, y));
                }
            }
            // Dividing by 255 times the 64 pixels maps a block's difference to the range 0 to 1.
            // Single dithered pixels are black or white, but their block average stays close to
            // the source.
            const double difference = std::abs(got - want) / (255.0 * block * block);
            worst = std::max(worst, difference);
            total += difference;
            ++blocks;
        }
    }
    // With no whole block, the mean below would divide by zero.
    ASSERT_GT(blocks, 0);
    EXPECT_LT(total / blocks, 0.05) << "mean brightness difference of 8 x 8 blocks";
    EXPECT_LT(worst, 0.3) << "largest brightness difference of an 8 x 8 block";
}

std::string pictureLine(const std::string& list, const std::string& pad) {
    const auto start = list.find(pad + "/screen.png (");
    if (start == std::string::npos) {
        return "no screen line for " + pad;
    }
    // The state runs to the line's last closing parenthesis: "white (erased)".
    const auto open = list.find('(', start);
    // On the last line with no newline, find gives npos, and rfind then searches to the end of the
    // whole list.
    const auto close = list.rfind(')', list.find('\n', open));
    return list.substr(open + 1, close - open - 1);
}

TEST(Padcast, EachScaleModeOnAMonochromeAndAColourPad) {
    const QImage source = scene();
    const PictureFile file("scene.png", png(source));
    // Fit keeps the aspect ratio. The mono pad scales 480 x 240 by 320 / 480 to 320 x 160, centred
    // at top (200 - 160) / 2 = 20. Stretch fills the whole screen on both pads.
    const struct {
        const char* what;
        // Options are written with both "-" and "/" prefixes. Clipping at the default anchor
        // centres the picture: on the colour pad at ((800 - 480) / 2, (480 - 240) / 2) = (160,
        // 120), and on the mono pad the window starts at (80, 20) in the source.
        std::vector<std::string> options;
        Expected colour; // 800 x 480, black border
        Expected mono;   // 320 x 200, white border
    } cases[] = {
        {"fit",
         {},
         fitted(source, {0, 40, 800, 400}, black),
         fitted(source, {0, 20, 320, 160}, white)},
        {"clip at the bottom right",
         {"-scale:clip", "/clip:BR"},
         clipped(source, {0, 0, 480, 240}, {320, 240}, black),
         clipped(source, {160, 40, 320, 200}, {0, 0}, white)},
        {"clip at the default anchor",
         {"-scale:clip"},
         clipped(source, {0, 0, 480, 240}, {160, 120}, black),
         clipped(source, {80, 20, 320, 200}, {0, 0}, white)},
        {"stretch",
         {"-scale:stretch"},
         fitted(source, {0, 0, 800, 480}, black),
         fitted(source, {0, 0, 320, 200}, white)},
    };
    // All cases share one simulator. Each run repaints both screens, so each case sees only its
    // own picture.
    SimProcess sim({"mono", "colour"});
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        auto arguments = entry.options;
        arguments.push_back(file.path());

        const ProgramResult result =
            runProgram("padcast", consoleEnvironment(sim.directory()), arguments);

        EXPECT_EQ(result.exitCode, 0);
        // A successful run writes nothing to either stream.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        const std::string list = sim.control("list");
        EXPECT_EQ(pictureLine(list, "mono"), "picture in monochrome zlib");
        EXPECT_EQ(pictureLine(list, "colour"), "picture in 24-bit colour over bulk");
        {
            SCOPED_TRACE("colour");
            expectColourPicture(screenOf(sim, "colour"), entry.colour);
        }
        {
            SCOPED_TRACE("mono");
            expectMonochromePicture(screenOf(sim, "mono"), entry.mono);
        }
    }
}

// The expected lines show the force options acting only on the colour pad: -forceNB drops "over
// bulk", -force16bit turns 24-bit into 16-bit, and together they do both. The mono pad keeps
// monochrome zlib.
TEST(Padcast, ForceOptionsChooseTheModes) {
    const PictureFile file("scene.png", png(scene()));
    const struct {
        std::vector<std::string> options;
        std::string colour;
    } cases[] = {
        {{"-forceNB"}, "picture in 24-bit colour"},
        {{"-force16bit"}, "picture in 16-bit colour over bulk"},
        {{"-forceNB", "/force16bit"}, "picture in 16-bit colour"},
    };
    SimProcess sim({"mono", "colour"});
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.options));
        auto arguments = entry.options;
        arguments.push_back(file.path());

        const ProgramResult result =
            runProgram("padcast", consoleEnvironment(sim.directory()), arguments);

        EXPECT_EQ(result.exitCode, 0);
        const std::string list = sim.control("list");
        EXPECT_EQ(pictureLine(list, "colour"), entry.colour);
        EXPECT_EQ(pictureLine(list, "mono"), "picture in monochrome zlib");
        // A colour pad keeps its black border in every mode.
        expectBorderAndPlacement(screenOf(sim, "colour").convertToFormat(QImage::Format_RGB32),
                                 {{0, 40, 800, 400}, {}, black});
    }
}

TEST(Padcast, WithoutImagePathClearsEveryPad) {
    const PictureFile file("scene.png", png(scene()));
    SimProcess sim({"mono", "colour", "a2"});
    // A picture is sent first, so that clearing has something to replace.
    ASSERT_EQ(runProgram("padcast", consoleEnvironment(sim.directory()), {file.path()}).exitCode,
              0);

    for (const auto& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"-silent", "", file.path()}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const ProgramResult result =
            runProgram("padcast", consoleEnvironment(sim.directory()), arguments);

        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
        const std::string list = sim.control("list");
        for (const std::string pad : {"mono", "colour", "a2"}) {
            // "(erased)" marks a screen that was actively cleared, unlike the plain "white" of a
            // pad that was never sent anything.
            EXPECT_EQ(pictureLine(list, pad), "white (erased)") << pad;
        }
    }
}

// Rewrites the IHDR chunk of a valid 4 x 4 PNG. Width and height are big-endian at offsets 16 and
// 20, after the 8-byte signature and the chunk's length and type. The CRC covers the 17 bytes of
// type and data from offset 12 and is stored at 29. The header stays valid, so decoders accept the
// claimed size while the pixel data stays tiny.
QByteArray pngClaiming(std::uint32_t width, std::uint32_t height) {
    QImage tiny(4, 4, QImage::Format_RGB32);
    tiny.fill(Qt::white);
    QByteArray bytes = png(tiny);
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.constData() + 12), 17);
    for (int i = 0; i < 4; ++i) {
        bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    }
    return bytes;
}

TEST(Padcast, FilesThatCannotBeSentLeaveThePadsAlone) {
    const PictureFile notes("notes.png", "just words\n");
    const PictureFile bomb("bomb.png", pngClaiming(100000, 100000));
    // 381 KB that Qt's PNG plugin decodes whole: over 2 GB before it is scaled.
    const PictureFile grey16("grey16.png", zeroPng(14000, 14000, 16, 0));
    const std::string missing = notes.path() + ".missing";
    const QByteArray jpeg = encoded(scene(), "JPEG");
    const QByteArray gif = gifOf(scene().convertToFormat(QImage::Format_Indexed8));
    // Each truncated file keeps a valid header, so the format is recognised and decoding fails
    // part way through.
    const PictureFile cutJpeg("cut.jpg", jpeg.left(jpeg.size() / 3));
    const PictureFile cutPng("cut.png", png(scene()).chopped(20));
    const PictureFile cutGif("cut.gif", gif.left(gif.size() / 2));
    const std::string damaged =
        "Error: HRESULT:-2003292320\nThe image is unrecognized or its data is damaged.\n";
    const struct {
        const char* what;
        std::string path;
        std::string text;
        // The exit status expected both with and without -silent.
        int silentStatus;
    } cases[] = {
        {"not an image", notes.path(), "Unable to read \"" + notes.path() + "\" as an image file.",
         0x50},
        {"missing", missing,
         "Error: HRESULT:-2147024894\nThe system cannot find the file specified.\n"
         "CreateDecoderFromFilename",
         2},
        {"claims 100000 x 100000", bomb.path(),
         "Error: HRESULT:-2003292335\nThe image size is out of range.\n", 0x51},
        {"takes gigabytes to decode", grey16.path(),
         "Error: HRESULT:-2003292335\nThe image size is out of range.\n14000 x 14000 pixels "
         "take 1496 MiB to decode, more than 64 MiB",
         0x51},
        {"a JPEG cut short", cutJpeg.path(), damaged, 0x60},
        {"a PNG cut short", cutPng.path(), damaged, 0x60},
        {"a GIF cut short", cutGif.path(), damaged, 0x60},
    };
    SimProcess sim({"mono", "colour"});
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        // A fresh report file per case, so each case's box check reads only its own run's boxes.
        const ScratchFile report("box.json");
        const ProgramResult shown = runProgram(
            "padcast", offscreenEnvironment(sim.directory(), report.path()), {entry.path});
        EXPECT_EQ(shown.exitCode, entry.silentStatus) << "the box and the status both tell";
        const MessageBoxReport box = readMessageBoxReport(report.path());
        EXPECT_EQ(box.boxes, (std::vector<ShownBox>{{"padcast", entry.text, "error"}}));

        const ScratchFile silentReport("box.json");
        const ProgramResult silent =
            runProgram("padcast", offscreenEnvironment(sim.directory(), silentReport.path()),
                       {"-silent", entry.path});
        EXPECT_EQ(silent.exitCode, entry.silentStatus);
        // With -silent no box is reported at all, not even an empty report file.
        EXPECT_FALSE(std::filesystem::exists(silentReport.path())) << "no box when silent";

        const std::string list = sim.control("list");
        // Plain "white" with no "(erased)": the failed runs sent nothing to the pads, not even a
        // clear.
        EXPECT_EQ(pictureLine(list, "mono"), "white");
        EXPECT_EQ(pictureLine(list, "colour"), "white");
    }
}

TEST(Padcast, UnrecognisedOptionEndsTheRunWithStatusOne) {
    const PictureFile file("scene.png", png(scene()));
    SimProcess sim({"mono"});
    const std::string usage = "use: padcast [options] imagefile\noptions:\n  /border:black\n"
                              "  /border:white\n  /border:auto\n  /scale:fit\n  /scale:stretch\n"
                              "  /scale:clip\n  /clip:TL\n  /clip:T\n  /clip:TR\n  /clip:L\n"
                              "  /clip:C\n  /clip:R\n  /clip:BL\n  /clip:B\n  /clip:BR\n"
                              "  /force16bit\n  /forceNB\n  /silent\n  /?\n  /help\n";
    const std::string unrecognised = "Error, unrecognised option. See -help for details.\n";
    const struct {
        std::vector<std::string> arguments;
        std::vector<ShownBox> boxes;
    } cases[] = {
        {{"-silent", "-bogus", file.path()}, {{"padcast", unrecognised + "-bogus", "error"}}},
        {{"-help", "-Silent"},
         {{"padcast", usage, "none"}, {"padcast", unrecognised + "-Silent", "error"}}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.arguments));
        const ScratchFile report("box.json");

        const ProgramResult result = runProgram(
            "padcast", offscreenEnvironment(sim.directory(), report.path()), entry.arguments);

        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(readMessageBoxReport(report.path()).boxes, entry.boxes);
        // An option error ends the run before any pad is touched.
        EXPECT_EQ(pictureLine(sim.control("list"), "mono"), "white");
    }
}

TEST(Padcast, PadHeldByAnotherProgramIsSkipped) {
    const PictureFile file("scene.png", png(scene()));
    SimProcess sim({"mono", "colour", "a2"});
    // Held before padcast starts, so padcast finds p0 already in use by another program.
    const SimProcess::Holder holder = sim.hold("kivsim/mono/hid", false);
    ASSERT_EQ(holder.result(), 0);

    const ProgramResult result =
        runProgram("padcast", consoleEnvironment(sim.directory()), {file.path()});

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    const std::string list = sim.control("list");
    EXPECT_EQ(pictureLine(list, "mono"), "white");
    EXPECT_EQ(pictureLine(list, "colour"), "picture in 24-bit colour over bulk");
    EXPECT_EQ(pictureLine(list, "a2"), "picture in monochrome zlib");
}

TEST(Padcast, WithoutDisplayTheBoxGoesToStandardError) {
    const PictureFile notes("notes.png", "just words\n");
    SimProcess sim({"mono"});

    const ProgramResult result =
        runProgram("padcast", noDisplayEnvironment(sim.directory()), {notes.path()});

    EXPECT_EQ(result.exitCode, 0x50); // WINCODEC_ERR_COMPONENTNOTFOUND's low byte
    EXPECT_EQ(result.out, "");
    // Without a display, the box's title and text are written to standard error as lines instead.
    EXPECT_EQ(result.err, "padcast\nUnable to read \"" + notes.path() + "\" as an image file.\n");
}

// A black circle on white that is fully transparent, as a drawing program saves it.
QImage circleOnTransparentWhite() {
    QImage picture(1600, 960, QImage::Format_ARGB32);
    // Every pixel is white with zero alpha, so a viewer that drops alpha without compositing would
    // show black.
    picture.fill(qRgba(255, 255, 255, 0));
    QPainter painter(&picture);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawEllipse(QPoint(800, 480), 60, 60);
    return picture;
}

// An EXIF APP1 segment holding only an orientation, put right after the JPEG's SOI.
QByteArray withOrientation(const QByteArray& jpeg, char orientation) {
    // The TIFF block is laid out for a single orientation entry, with the orientation byte placed
    // in it.
    const char tiff[] = {'M', 'M', 0, 42, 0, 0, 0,           8, 0, 1, 0x01, 0x12, 0,
                         3,   0,   0, 0,  1, 0, orientation, 0, 0, 0, 0,    0,    0};
    QByteArray segment("\xFF\xE1", 2);
    segment.append(static_cast<char>(0));
    // The JPEG segment length is a big-endian 16-bit value that counts its own 2 bytes, the 6
    // bytes of "Exif\0\0" and the TIFF block. It is under 256, so the high byte is zero.
    segment.append(static_cast<char>(2 + 6 + sizeof tiff));
    // The explicit length is needed because the embedded NULs would otherwise end the append at
    // "Exif".
    segment.append("Exif\0\0", 6);
    segment.append(tiff, sizeof tiff);
    // The segment goes straight after the 2-byte SOI marker, ahead of the encoder's own segments.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// A per-channel tolerance under 24 absorbs JPEG loss and the smoothing of scaled colour.
bool near(QRgb got, QRgb want) {
    return std::abs(qRed(got) - qRed(want)) < 24 && std::abs(qGreen(got) - qGreen(want)) < 24 &&
           std::abs(qBlue(got) - qBlue(want)) < 24;
}

// What a person sees of everyday pictures: a transparent drawing in every scale mode, a
// palette picture whose first entry is yellow, a phone photo taken upright.
TEST(Padcast, PicturesShowAsAViewerShowsThem) {
    SimProcess sim({"mono", "colour"});
    const auto run = [&sim](const std::string& path, std::vector<std::string> options = {}) {
        // The path goes last, after any options.
        options.push_back(path);
        const ProgramResult result =
            runProgram("padcast", consoleEnvironment(sim.directory()), options);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
    };
    const PictureFile drawing("drawing.png", png(circleOnTransparentWhite()));
    for (const char* scale : {"-scale:fit", "-scale:stretch", "-scale:clip"}) {
        SCOPED_TRACE(scale);
        run(drawing.path(), {scale});
        for (const std::string pad : {"mono", "colour"}) {
            const QImage screen = screenOf(sim, pad);
            const QPoint middle(screen.width() / 2, screen.height() / 2);
            // The circle sits at the centre in every mode, so the middle pixel must be black.
            EXPECT_EQ(screen.pixel(middle), black) << pad;
            // A quarter of the way in from each side lies transparent area, which must come out
            // white on both pads. On the colour pad that is columns 100 and 699.
            EXPECT_EQ(screen.pixel(middle.x() / 4, middle.y()), white) << pad;
            EXPECT_EQ(screen.pixel(screen.width() - 1 - middle.x() / 4, middle.y()), white) << pad;
        }
    }

    QImage palette(120, 60, QImage::Format_Indexed8);
    palette.setColorTable({qRgb(255, 255, 0), qRgb(0, 0, 200), qRgb(0, 150, 0)});
    // Index 1 is blue, so the yellow first entry is used by no pixel and must not leak into the
    // border.
    palette.fill(1);
    const PictureFile yellowFirst("palette.png", png(palette));
    const struct {
        const char* option;
        QRgb mono;
        QRgb colour;
    } borders[] = {{"-border:black", black, black},
                   {"-border:white", white, white},
                   {"-border:auto", white, black}};
    for (const auto& border : borders) {
        SCOPED_TRACE(border.option);
        // Clip keeps the 120 x 60 picture small and centred, so both screen corners are border.
        run(yellowFirst.path(), {"-scale:clip", border.option});
        for (const auto& [pad, want] : {std::pair{std::string("mono"), border.mono},
                                        std::pair{std::string("colour"), border.colour}}) {
            const QImage screen = screenOf(sim, pad);
            EXPECT_EQ(screen.pixel(0, 0), want) << pad;
            EXPECT_EQ(screen.pixel(screen.width() - 1, screen.height() - 1), want) << pad;
        }
        // The screen centre falls inside the centred picture, so it must be blue.
        EXPECT_TRUE(near(screenOf(sim, "colour").pixel(400, 240), qRgb(0, 0, 200)));
    }

    // Stored 480 x 240 with its left half red and its right half blue; orientation 6 turns it
    // upright: 240 x 480, red above, fitted between black borders on the colour pad.
    QImage stored(480, 240, QImage::Format_RGB32);
    stored.fill(qRgb(220, 0, 0));
    // The temporary painter finishes at the end of the statement, before the image is encoded.
    QPainter(&stored).fillRect(240, 0, 240, 240, QColor(0, 0, 220));
    const PictureFile upright("upright.jpg", withOrientation(encoded(stored, "JPEG"), 6));
    run(upright.path());
    const QImage screen = screenOf(sim, "colour");
    // Upright, the picture is 240 x 480. Fitted to a 480-high screen, it keeps that size, centred
    // at columns 280 to 519, so columns 200 and 600 are border.
    EXPECT_EQ(screen.pixel(200, 240), black);
    EXPECT_EQ(screen.pixel(600, 240), black);
    EXPECT_TRUE(near(screen.pixel(400, 100), qRgb(220, 0, 0)));
    EXPECT_TRUE(near(screen.pixel(400, 380), qRgb(0, 0, 220)));
}

// Paths a shell hands over: a name that is not UTF-8, a process substitution (a pipe to be read
// once), a FIFO that nobody writes to.
TEST(Padcast, UnusualPathsAreReadOnceOrRefusedAtOnce) {
    SimProcess sim({"colour"});
    const PictureFile latin("sc\xE8ne.png", png(scene()));
    const ProgramResult named =
        runProgram("padcast", consoleEnvironment(sim.directory()), {latin.path()});
    EXPECT_EQ(named.exitCode, 0);
    EXPECT_EQ(named.err, "");
    EXPECT_EQ(pictureLine(sim.control("list"), "colour"), "picture in 24-bit colour over bulk");

    // Plugged in afresh, the pad shows white until a picture comes.
    sim.control("unplug colour");
    // Replugging resets the screen to white, so the next line reflects only the run below.
    sim.control("plug colour");
    // Through exec, bash is replaced by padcast with $0 as its path and the process substitution
    // of $1 as its only argument. That path names a pipe that can be read once.
    const ProgramResult substituted =
        ProgramRun("/bin/bash",
                   {"-c", "exec \"$0\" <(cat \"$1\")", programPath("padcast"), latin.path()},
                   consoleEnvironment(sim.directory()))
            .wait();
    EXPECT_EQ(substituted.exitCode, 0);
    EXPECT_EQ(substituted.err, "");
    EXPECT_EQ(pictureLine(sim.control("list"), "colour"), "picture in 24-bit colour over bulk");
    // A full pixel check shows that the single read gave the whole picture, not just enough to
    // report success.
    expectColourPicture(screenOf(sim, "colour"), fitted(scene(), {0, 40, 800, 400}, black));

    const ScratchFile fifo("fifo.png");
    // No process ever opens this FIFO for writing, so a reader that blocks on it would wait until
    // the 30-second timeout.
    ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
    sim.control("unplug colour");
    sim.control("plug colour");
    const ProgramResult waiting = ProgramRun("padcast", {"-silent", fifo.path().string()},
                                             consoleEnvironment(sim.directory()))
                                      .wait(std::chrono::seconds(30));
    EXPECT_EQ(waiting.exitCode, 0x50) << "refused as no picture, not waited for";
    // Still white after the replug reset: nothing was sent.
    EXPECT_EQ(pictureLine(sim.control("list"), "colour"), "white");
}

// A pad that claims a screen no pad has (kivsim's reportedscreen): the pad beside it gets its
// picture, the box names the claim, and nothing was allocated for the claimed screen.
TEST(Padcast, APadClaimingAnImpossibleScreenIsNamedAndTheOthersServed) {
    const PictureFile file("scene.png", png(scene()));
    // What padcast takes with both pads honest; a picture of a claimed screen would add
    // width x height x 4 bytes (1 GiB for 16384 x 16384).
    const long honestKiB = [&file] {
        const SimProcess honest({"colour", "colour,name=liar"});
        return runProgram("padcast", consoleEnvironment(honest.directory()), {file.path()})
            .peakResidentKiB;
    }();
    for (const auto& [width, height] :
         {std::pair{65535, 65535}, std::pair{16384, 16384}, std::pair{0, 480}}) {
        const std::string claim = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(claim);
        SimProcess sim({"colour", "colour,name=liar,reportedscreen=" + claim});
        const ScratchFile report("box.json");

        const ProgramResult result = runProgram(
            "padcast", offscreenEnvironment(sim.directory(), report.path()), {file.path()});

        EXPECT_EQ(result.exitCode, 255);
        EXPECT_EQ(
            readMessageBoxReport(report.path()).boxes,
            (std::vector<ShownBox>{{"padcast",
                                    "Error: screen size out of range: the pad claims " +
                                        std::to_string(width) + " x " + std::to_string(height) +
                                        " pixels, a pad's screen has 1 to 4096 each way",
                                    "error"}}));
        const std::string list = sim.control("list");
        EXPECT_EQ(pictureLine(list, "colour"), "picture in 24-bit colour over bulk");
        // The lying pad is skipped outright and keeps its plain white screen.
        EXPECT_EQ(pictureLine(list, "liar"), "white");
        // Allowing 128 MiB above the baseline stays far below the 1 GiB a 16384 x 16384 picture
        // would need, and below the roughly 16 GiB of a 65535-square one.
        EXPECT_LT(result.peakResidentKiB, honestKiB + 128 * 1024);
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
