// padcast run as a process against kivsim pads: what each pad's screen shows for each scale
// mode, the modes the force options give, clearing, the boxes and exit statuses of every way a
// run can fail, and a pad that another program holds.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>

namespace Tabrix::Kivutilities::Testing {
namespace {

using Tabrix::Testing::SimProcess;

const QRgb white = qRgb(255, 255, 255);
const QRgb black = qRgb(0, 0, 0);
const QRgb frameColour = qRgb(20, 20, 20);

// 480 x 240: smooth gradients in a dark frame four pixels wide. No pixel is pure black or
// white, so that borders are told from the picture exactly.
QImage scene() {
    QImage picture(480, 240, QImage::Format_RGB32);
    QPainter painter(&picture);
    QLinearGradient across(0, 0, 480, 0);
    across.setColorAt(0, QColor(60, 90, 200));
    across.setColorAt(1, QColor(220, 200, 80));
    painter.fillRect(picture.rect(), across);
    QLinearGradient down(0, 0, 0, 240);
    down.setColorAt(0, QColor(230, 230, 230, 0));
    down.setColorAt(1, QColor(30, 120, 40, 200));
    painter.fillRect(picture.rect(), down);
    painter.fillRect(300, 60, 100, 80, QColor(200, 60, 60));
    painter.setPen(QPen(QColor(frameColour), 8));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(picture.rect());
    return picture;
}

// A file in a directory of its own.
class PictureFile {
public:
    PictureFile(const std::string& name, const QByteArray& bytes) : file_(name) {
        std::ofstream(file_.path(), std::ios::binary).write(bytes.constData(), bytes.size());
    }
    std::string path() const { return file_.path().string(); }

private:
    ScratchFile file_;
};

QByteArray png(const QImage& picture) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

// What a screen should show: the border colour, and the picture (already cut and scaled) at
// its place.
struct Expected {
    QRect placed;
    QImage picture;
    QRgb border;
};

Expected fitted(const QImage& source, const QRect& placed, QRgb border) {
    return {placed, source.scaled(placed.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
            border};
}

Expected clipped(const QImage& source, const QRect& window, const QPoint& at, QRgb border) {
    return {QRect(at, window.size()), source.copy(window), border};
}

QImage screenOf(const SimProcess& sim, const std::string& pad) {
    return QImage(QString::fromStdString(sim.screen(pad).string()))
        .convertToFormat(QImage::Format_RGB32);
}

// The number of dark pixels in row `y` of `image` between columns `left` and `right`.
int darkPixels(const QImage& image, int y, int left, int right) {
    int dark = 0;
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
            if (!expected.placed.contains(x, y) && screen.pixel(x, y) != expected.border) {
                ++wrongBorder;
            }
        }
    }
    EXPECT_EQ(wrongBorder, 0) << "border pixels that are not the border colour";
    const int width = expected.placed.width();
    for (const int row : {0, expected.placed.height() - 1}) {
        if (!expected.picture.isNull() &&
            darkPixels(expected.picture, row, 0, width - 1) < width * 9 / 10) {
            continue;
        }
        const int y = expected.placed.top() + row;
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
            const double difference = std::abs(got - want) / (255.0 * block * block);
            worst = std::max(worst, difference);
            total += difference;
            ++blocks;
        }
    }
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
    const auto close = list.rfind(')', list.find('\n', open));
    return list.substr(open + 1, close - open - 1);
}

TEST(Padcast, EachScaleModeOnAMonochromeAndAColourPad) {
    const QImage source = scene();
    const PictureFile file("scene.png", png(source));
    const struct {
        const char* what;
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
    SimProcess sim({"mono", "colour"});
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        auto arguments = entry.options;
        arguments.push_back(file.path());

        const ProgramResult result =
            runProgram("padcast", consoleEnvironment(sim.directory()), arguments);

        EXPECT_EQ(result.exitCode, 0);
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
            EXPECT_EQ(pictureLine(list, pad), "white (erased)") << pad;
        }
    }
}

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
    const std::string missing = notes.path() + ".missing";
    const struct {
        const char* what;
        std::string path;
        std::string text;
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
    };
    SimProcess sim({"mono", "colour"});
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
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
        EXPECT_FALSE(std::filesystem::exists(silentReport.path())) << "no box when silent";

        const std::string list = sim.control("list");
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
        EXPECT_EQ(pictureLine(sim.control("list"), "mono"), "white");
    }
}

TEST(Padcast, PadHeldByAnotherProgramIsSkipped) {
    const PictureFile file("scene.png", png(scene()));
    SimProcess sim({"mono", "colour", "a2"});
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
    EXPECT_EQ(result.err, "padcast\nUnable to read \"" + notes.path() + "\" as an image file.\n");
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
