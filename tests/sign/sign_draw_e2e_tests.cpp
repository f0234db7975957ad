// sign's pictures as a person looks at them, against kivsim pads that a scripted signer writes
// on: a circle traced with twelve samples comes out round, at a width one can see, on a PNG
// large enough to print; --crop, --pen-width and --png-width change what they say.

#include "InkMeasure.h"
#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/sign/InkPath.h"
#include "utilities/sign/PromptLayout.h"

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace fs = std::filesystem;
using Sign::Button;
using Sign::PromptLayout;
using Tabrix::Testing::SimProcess;

struct Pad {
    std::string name; // kivsim --pad
    int screenWidth;
    int screenHeight;
    int maxX, maxY, maxPressure; // as the preset's Capability says
};

// Names the case in ctest's list rather than its bytes.
void PrintTo(const Pad& pad, std::ostream* out) {
    *out << pad.name;
}

const Pad mono{"mono", 320, 200, 9600, 6000, 1023};
const Pad colour{"colour", 800, 480, 25400, 15240, 4095};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A pen report 0x01 as a hid-recorder line.
std::string traceLine(double seconds, int x, int y, int pressure) {
    const int rdy = 1;
    const int sw = pressure > 0 ? 1 : 0;
    char line[96];
    std::snprintf(line, sizeof line, "E: %.6f 7 01 %02x %02x %02x %02x %02x %02x\n", seconds,
                  rdy << 7 | sw << 4 | pressure >> 8, pressure & 0xFF, x >> 8, x & 0xFF, y >> 8,
                  y & 0xFF);
    return line;
}

class SignDraw : public ::testing::Test {
protected:
    void start(const Pad& pad) {
        pad_ = pad;
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{pad.name});
        sim_->control("sign " + pad.name + " pause 1");
        output_ = fs::path(sim_->directory()).parent_path() / "outputs";
        fs::create_directories(output_);
    }

    // Twelve samples round a circle of `radius` screen pixels about `centre`, at 40 % of the
    // pad's pressure, closed, then the pen lifts: a trace file for kivsim's signer.
    fs::path circleTrace(QPointF centre, double radius) const {
        std::string text = "N: circle\nI: 3 2b7a 00a1\n";
        const int pressure = pad_.maxPressure * 2 / 5;
        for (int i = 0; i <= 12; ++i) {
            const double angle = i * std::numbers::pi / 6;
            const double x = centre.x() + radius * std::cos(angle);
            const double y = centre.y() + radius * std::sin(angle);
            text += traceLine(
                i * 0.01, static_cast<int>(std::lround(x * (pad_.maxX + 1) / pad_.screenWidth)),
                static_cast<int>(std::lround(y * (pad_.maxY + 1) / pad_.screenHeight)), pressure);
        }
        text += traceLine(0.13, 0, 0, 0);
        const fs::path path = output_.parent_path() / "circle.hid.txt";
        std::ofstream(path) << text;
        return path;
    }

    ProgramResult sign(const fs::path& trace, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--headless", "--timeout", "60"});
        EnvironmentChanges environment = consoleEnvironment(sim_->directory());
        environment["DISPLAY"] = std::nullopt;
        environment["WAYLAND_DISPLAY"] = std::nullopt;
        environment["QT_QPA_PLATFORM"] = std::nullopt;
        ProgramRun run("sign", arguments, environment);
        EXPECT_TRUE(sim_->waitFor("log " + pad_.name + ": image shown", std::chrono::seconds(30)))
            << sim_->log();
        const auto ok = PromptLayout::forScreen(pad_.screenWidth, pad_.screenHeight)
                            .button(Button::ok)
                            .centre();
        sim_->control("sign " + pad_.name + " " + trace.string() + " then tap " +
                      std::to_string(ok.x) + "," + std::to_string(ok.y));
        return run.wait();
    }

    // The signature's samples on the screen, from its JSON, and their widths.
    std::vector<Sign::InkPoint> samplesOnScreen(double penWidth = 1) const {
        QJsonParseError error{};
        const QJsonObject root =
            QJsonDocument::fromJson(QByteArray::fromStdString(readFile(out("s.json"))), &error)
                .object();
        EXPECT_EQ(error.error, QJsonParseError::NoError);
        const QJsonObject capability = root["pad"].toObject()["capability"].toObject();
        const double maxX = capability["tabletMaxX"].toInt();
        const double maxY = capability["tabletMaxY"].toInt();
        const auto maxPressure =
            static_cast<std::uint16_t>(capability["tabletMaxPressure"].toInt());
        std::vector<Sign::InkPoint> points;
        for (const auto& stroke : root["strokes"].toArray()) {
            for (const auto& value : stroke.toArray()) {
                const QJsonObject sample = value.toObject();
                points.push_back(
                    {sample["x"].toInt() * pad_.screenWidth / (maxX + 1),
                     sample["y"].toInt() * pad_.screenHeight / (maxY + 1),
                     Sign::inkWidth(static_cast<std::uint16_t>(sample["pressure"].toInt()),
                                    maxPressure, penWidth)});
            }
        }
        return points;
    }

    fs::path out(const std::string& name) const { return output_ / name; }

    Pad pad_;
    std::unique_ptr<SimProcess> sim_;
    fs::path output_;
};

class SignDrawOnPad : public SignDraw, public ::testing::WithParamInterface<Pad> {};

// Without drawing options: a PNG 1000 pixels wide (both screens are narrower), transparent
// round the ink; the circle round in it and as wide as a middling pressure draws (2 to 3
// pixels of the screen); the SVG's lines curves through every sample.
TEST_P(SignDrawOnPad, ACircleOfTwelveSamplesIsRoundOnAPictureLargeEnoughToPrint) {
    start(GetParam());
    const QPointF centre(pad_.screenWidth / 2.0, pad_.screenHeight * 0.4);
    const double radius = pad_.screenHeight * 0.25;
    const ProgramResult result = sign(circleTrace(centre, radius),
                                      {"--svg", out("s.svg").string(), "--png",
                                       out("s.png").string(), "--json", out("s.json").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    const auto samples = samplesOnScreen();
    ASSERT_EQ(samples.size(), 13U);

    const QImage png(QString::fromStdString(out("s.png").string()));
    EXPECT_EQ(png.width(), 1000);
    const double scale = static_cast<double>(png.width()) / pad_.screenWidth;
    EXPECT_EQ(png.height(), std::lround(pad_.screenHeight * scale));
    for (const QPoint corner : {QPoint(0, 0), QPoint(png.width() - 1, png.height() - 1)}) {
        EXPECT_EQ(qAlpha(png.pixel(corner)), 0) << "a corner is not transparent";
    }
    const auto rays = inkAlongRays(png, centre * scale, radius * 1.5 * scale);
    // The stroke's first and last curves (from 330 degrees to 30) have no sample beyond them to
    // bend to.
    for (std::size_t degree = 30; degree < 330; ++degree) {
        SCOPED_TRACE(degree);
        // The samples lie on the circle to a tablet unit, far under a pixel.
        EXPECT_NEAR(rays[degree].radius, radius * scale, 1.0);
        EXPECT_GE(rays[degree].thickness, 2.0 * scale);
        EXPECT_LE(rays[degree].thickness, 3.0 * scale);
    }

    const SvgPicture svg = readSvg(readFile(out("s.svg")));
    ASSERT_TRUE(svg.valid);
    std::vector<QPointF> knots;
    for (const auto& path : svg.paths) {
        EXPECT_EQ(path.commands.count('C'), path.commands.size() - 1) << "a straight line";
        for (const QPointF& knot : knotsOf(path)) {
            knots.push_back(knot);
        }
    }
    for (const auto& sample : samples) {
        EXPECT_TRUE(std::any_of(knots.begin(), knots.end(),
                                [&](QPointF knot) {
                                    return std::abs(knot.x() - sample.x) < 0.006 &&
                                           std::abs(knot.y() - sample.y) < 0.006;
                                }))
            << "no curve goes through " << sample.x << "," << sample.y;
    }
}

INSTANTIATE_TEST_SUITE_P(Pads, SignDrawOnPad, ::testing::Values(mono, colour),
                         [](const ::testing::TestParamInfo<Pad>& pad) { return pad.param.name; });

// --crop with its margin, --pen-width 2 and --png-width 400: the SVG's viewBox is the ink's
// box and the margin in the screen's coordinates, its lines twice as wide; the PNG is that
// box 400 pixels wide, the ink the margin in from its edge.
TEST_F(SignDraw, CropPenWidthAndPngWidthShapeThePictures) {
    start(mono);
    const QPointF centre(150, 80);
    const double radius = 40;
    const ProgramResult result =
        sign(circleTrace(centre, radius),
             {"--svg", out("s.svg").string(), "--png", out("s.png").string(), "--json",
              out("s.json").string(), "--crop", "--crop-margin", "20", "--pen-width", "2",
              "--png-width", "400"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    const auto samples = samplesOnScreen(2);
    ASSERT_EQ(samples.size(), 13U);
    const double half = samples[0].width / 2;

    const SvgPicture svg = readSvg(readFile(out("s.svg")));
    ASSERT_TRUE(svg.valid);
    // The circle's box, its half width and the margin, rounded out (a curve may pass its
    // samples' box by a fraction of a pixel).
    const QRectF box = svg.viewBox;
    EXPECT_NEAR(box.left(), std::floor(centre.x() - radius - half) - 20, 1.0);
    EXPECT_NEAR(box.top(), std::floor(centre.y() - radius - half) - 20, 1.0);
    EXPECT_NEAR(box.right(), std::ceil(centre.x() + radius + half) + 20, 1.0);
    EXPECT_NEAR(box.bottom(), std::ceil(centre.y() + radius + half) + 20, 1.0);
    EXPECT_EQ(svg.width, box.width());
    EXPECT_EQ(svg.height, box.height());
    ASSERT_FALSE(svg.paths.empty());
    for (const auto& path : svg.paths) {
        EXPECT_NEAR(path.strokeWidth, samples[0].width, 0.026);
    }

    const QImage png(QString::fromStdString(out("s.png").string()));
    ASSERT_EQ(png.width(), 400);
    const double scale = 400 / box.width();
    EXPECT_EQ(png.height(), std::lround(box.height() * scale));
    int firstInked = png.width();
    const int row = static_cast<int>((centre.y() - box.top()) * scale);
    for (int x = 0; x < png.width() && firstInked == png.width(); ++x) {
        if (qAlpha(png.pixel(x, row)) > 0) {
            firstInked = x;
        }
    }
    EXPECT_NEAR(firstInked, (centre.x() - radius - half - box.left()) * scale, 2.0);
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
