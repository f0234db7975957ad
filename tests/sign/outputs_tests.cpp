// What sign writes and reads: the three forms of a signature, the output files that appear
// whole or not at all, the command line, and the pen samples of every kind of pen report.

#include "InkMeasure.h"
#include "utilities/sign/CommandLine.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/PadSession.h"
#include "utilities/sign/Signature.h"
#include "utilities/sign/SignatureJson.h"

#include <QByteArray>
#include <QDomDocument>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace Tabrix::Kivutilities::Sign {
namespace {

namespace fs = std::filesystem;
using Testing::inkAlongRays;
using Testing::knotsOf;
using Testing::readSvg;
using Testing::SvgPicture;

// Builds one touching pen sample at tablet coordinates with rdy and sw both 1. The time is given
// in milliseconds and kept in microseconds, so timeMs 5 becomes timeUs 5000, which the JSON shows
// again as "t": 5.
Sample sampleAt(std::uint16_t x, std::uint16_t y, std::uint16_t pressure, std::int64_t timeMs) {
    Sample sample;
    sample.x = x;
    sample.y = y;
    sample.pressure = pressure;
    sample.rdy = 1;
    sample.sw = 1;
    sample.timeUs = timeMs * 1000;
    return sample;
}

// Most tests start from this signature. The tablet maxima are 9999 and 6399, so the tablet is
// 10000 by 6400 units over a 320 by 200 screen: one pixel is 31.25 units across and 32 down. The
// model name holds <, &, " and >, so both SVG and JSON must escape it. The first stroke has three
// samples with falling pressure. The second has a single sample and is drawn as a dot.
Signature twoStrokes() {
    Signature signature;
    signature.pad.path = "kivsim/mono/hid";
    signature.pad.model = "KIV-<M&\"320>";
    signature.pad.firmware = "1.10";
    signature.pad.uid = 0x4B495601;
    signature.pad.capability.tabletMaxX = 9999;
    signature.pad.capability.tabletMaxY = 6399;
    signature.pad.capability.tabletMaxPressure = 1023;
    signature.pad.capability.screenWidth = 320;
    signature.pad.capability.screenHeight = 200;
    signature.startTime = "2026-12-15T21:00:00.000Z";
    Stroke first{sampleAt(1000, 1600, 1023, 0), sampleAt(2000, 3200, 512, 5),
                 sampleAt(3000, 3200, 100, 10)};
    // Only the middle sample gets timeCount and sequence. The JSON test expects them there and a
    // null sequence on the first sample.
    first[1].timeCount = 77;
    first[1].sequence = 9;
    signature.strokes = {first, Stroke{sampleAt(5000, 5000, 300, 20)}};
    return signature;
}

// Copies the SecretText's bytes into a std::string through data() and size(), so the tests can
// search and parse it.
std::string plain(const SecretText& text) {
    return {text.data(), text.size()};
}

// Reads the whole file in binary mode, byte for byte, so a staged file's content can be compared
// exactly.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SignatureSvg, SmoothPathsInScreenUnitsWithPressureAsWidth) {
    const Signature signature = twoStrokes();
    const std::string svg = plain(svgText(signature));
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray::fromStdString(svg))) << svg;
    const QDomElement root = document.documentElement();
    // The SVG's size and viewBox are the screen's pixels, not tablet units.
    EXPECT_EQ(root.attribute("width"), "320");
    EXPECT_EQ(root.attribute("height"), "200");
    EXPECT_EQ(root.attribute("viewBox"), "0 0 320 200");
    // There is one group per stroke, so two here.
    EXPECT_EQ(root.elementsByTagName("g").count(), 2);

    // readSvg parses each path into its points and stroke width, so the width runs can be checked
    // one by one.
    const SvgPicture picture = readSvg(svg);
    ASSERT_TRUE(picture.valid) << picture.error.toStdString();
    ASSERT_GE(picture.paths.size(), 2U) << "the width falls from 1023 to 100: more than one run";
    // 1000 of 10000 tablet units on 320 pixels is 32; 1600 of 6400 on 200 is 50.
    EXPECT_EQ(picture.paths.front().points.front(), QPointF(32, 50));
    // This is the last point of the first stroke: 3000 / 31.25 = 96 and 3200 / 32 = 100.
    EXPECT_EQ(picture.paths.back().points.back(), QPointF(96, 100));
    // Heavy at the start, light at the end: each about its point's width (a fall this steep
    // over one curve is cut into its most pieces, each a little over a step apart).
    EXPECT_NEAR(picture.paths.front().strokeWidth, inkWidth(1023, 1023), 0.05);
    EXPECT_NEAR(picture.paths.back().strokeWidth, inkWidth(100, 1023), 0.05);
    // Pressure only falls along the stroke, so each run must be thinner than the one before and
    // begin at its end point.
    for (std::size_t i = 1; i < picture.paths.size(); ++i) {
        EXPECT_LT(picture.paths[i].strokeWidth, picture.paths[i - 1].strokeWidth);
        EXPECT_EQ(picture.paths[i].points.front(), picture.paths[i - 1].points.back())
            << "each run starts where the one before ends";
    }

    // The one-sample stroke becomes a circle at 5000 / 31.25 = 160 and 5000 / 32 = 156.25.
    const QDomNodeList dots = root.elementsByTagName("circle");
    ASSERT_EQ(dots.count(), 1);
    EXPECT_EQ(dots.at(0).toElement().attribute("cx"), "160");
    EXPECT_EQ(dots.at(0).toElement().attribute("cy"), "156.25");
    // The model name must appear in the SVG with each of its four special characters written as an
    // entity.
    EXPECT_NE(svg.find("KIV-&lt;M&amp;&quot;320&gt;"), std::string::npos);
}

// A pad that reports points beyond the tablet it declares: the pictures draw them at the
// tablet's edge, never outside the screen; the JSON keeps what the pad sent.
TEST(SignatureSvg, PointsBeyondTheTabletAreDrawnAtItsEdge) {
    Signature signature = twoStrokes();
    // Maxima of 99 make a 100-unit tablet: 3.2 pixels per unit across and 2 down. The first sample
    // (50, 50) therefore lands at (160, 100).
    signature.pad.capability.tabletMaxX = 99;
    signature.pad.capability.tabletMaxY = 99;
    // 8000 and 65535 lie past the maximum. The second stroke's lone sample is far past it in x,
    // and its y of 100 is one past 99.
    signature.strokes = {Stroke{sampleAt(50, 50, 1023, 0), sampleAt(8000, 65535, 1023, 5)},
                         Stroke{sampleAt(65535, 100, 1023, 9)}};
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray::fromStdString(plain(svgText(signature)))));
    const QDomElement root = document.documentElement();
    // 99 of 100 tablet units: 316.8 of 320 pixels, 198 of 200.
    const SvgPicture svg = readSvg(plain(svgText(signature)));
    // Only the two-sample stroke becomes a path; the lone sample is a circle.
    ASSERT_EQ(svg.paths.size(), 1U);
    EXPECT_EQ(svg.paths[0].points.front(), QPointF(160, 100));
    EXPECT_EQ(svg.paths[0].points.back(), QPointF(316.8, 198));
    const QDomElement dot = root.elementsByTagName("circle").at(0).toElement();
    // The dot is held to the edge in both axes: x 65535 and y 100 each count as 99.
    EXPECT_EQ(dot.attribute("cx") + "," + dot.attribute("cy"), "316.8,198");

    // At 320 pixels wide the PNG is at screen scale, so the clamped point sits at pixel (316,
    // 198).
    const QImage picture =
        QImage::fromData(QByteArray::fromStdString(plain(pngBytes(signature, 320))), "PNG");
    ASSERT_FALSE(picture.isNull());
    EXPECT_GT(qAlpha(picture.pixel(316, 198)), 0) << "the clamped point is drawn";

    const std::string json = plain(jsonText(signature));
    // The JSON keeps the raw values the pad sent, unclamped.
    EXPECT_NE(json.find("\"x\":8000,\"y\":65535"), std::string::npos);
    EXPECT_NE(json.find("\"x\":65535,\"y\":100"), std::string::npos);
}

TEST(SignatureSvg, InkWidthGrowsWithPressureAndStaysBounded) {
    // Width rises strictly even from pressure 0 to 1. A pressure above the declared maximum draws
    // as the maximum. A declared maximum of 0 still gives a positive width.
    EXPECT_LT(inkWidth(0, 1023), inkWidth(1, 1023));
    EXPECT_LT(inkWidth(100, 1023), inkWidth(1000, 1023));
    EXPECT_DOUBLE_EQ(inkWidth(1023, 1023), inkWidth(4095, 1023));
    EXPECT_GT(inkWidth(0, 0), 0);
}

// 40 % of the full width at the lightest touch; a middling pressure 2 to 3 pixels; the pen
// width a factor on all of it.
TEST(SignatureSvg, InkWidthHasAVisibleMinimumAndFollowsThePenWidth) {
    // Each case bounds inkWidth in screen pixels. At pen width 1, full pressure gives about 3.2
    // and pressure 0 about 1.28, which is 40 % of it. Pen width 8 scales 3.2 to 25.6, and pen
    // width 0.25 takes 1.28 to 0.32.
    const struct {
        std::uint16_t pressure;
        double penWidth;
        double low, high; // screen pixels
    } cases[] = {
        {0, 1, 1.27, 1.29}, {1, 1, 1.29, 1.4},     {300, 1, 2.0, 3.0},
        {512, 1, 2.3, 3.0}, {1023, 1, 3.19, 3.21}, {4095, 1, 3.19, 3.21},
        {512, 2, 4.6, 6.0}, {0, 0.25, 0.31, 0.33}, {1023, 8, 25.5, 25.7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pressure) + " at pen width " + std::to_string(c.penWidth));
        const double width = inkWidth(c.pressure, 1023, c.penWidth);
        EXPECT_GE(width, c.low);
        EXPECT_LE(width, c.high);
        // The SVG of a stroke at that pressure: one run that wide, to its step.
        Signature signature = twoStrokes();
        signature.strokes = {Stroke{sampleAt(1000, 1000, c.pressure, 0),
                                    sampleAt(3000, 1000, c.pressure, 5),
                                    sampleAt(5000, 2000, c.pressure, 9)}};
        // The braced argument is the Drawing: the pen width first, then no crop margin.
        const SvgPicture picture = readSvg(plain(svgText(signature, {c.penWidth, std::nullopt})));
        ASSERT_EQ(picture.paths.size(), 1U);
        EXPECT_NEAR(picture.paths[0].strokeWidth, width, 0.026);
    }
}

// Twelve samples round a circle, and a wave: the SVG's lines are curves through every sample,
// and where one curve meets the next they go on in the same direction (no corner).
TEST(SignatureSvg, CurvesGoThroughEverySampleWithoutACorner) {
    // The circle has 13 samples, and the one at angle 2π lands back on the first. The wave has 15
    // samples 19.2 pixels apart. Their heights alternate in sign and are 1, 2 or 3 times 15 as i %
    // 3 goes round.
    const double pi = std::numbers::pi;
    std::vector<std::vector<QPointF>> shapes(2);
    for (int i = 0; i <= 12; ++i) {
        shapes[0].emplace_back(160 + 60 * std::cos(i * pi / 6), 100 + 60 * std::sin(i * pi / 6));
    }
    for (int i = 0; i < 15; ++i) {
        shapes[1].emplace_back(20 + i * 19.2, 100 + (i % 2 == 0 ? -15 : 15) * (1 + i % 3));
    }
    for (const auto& shape : shapes) {
        Signature signature = twoStrokes();
        Stroke stroke;
        std::vector<QPointF> expected;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            // Tablet units of 1/31.25 and 1/32 of a pixel.
            const auto x = static_cast<std::uint16_t>(std::lround(shape[i].x() * 31.25));
            const auto y = static_cast<std::uint16_t>(std::lround(shape[i].y() * 32));
            // Pressure rises by 60 at each sample, so the width keeps changing and the line is cut
            // into several paths.
            stroke.push_back(sampleAt(x, y, static_cast<std::uint16_t>(200 + 60 * i), 5 * i));
            expected.emplace_back(x / 31.25, y / 32.0);
        }
        signature.strokes = {stroke};
        const SvgPicture picture = readSvg(plain(svgText(signature)));
        ASSERT_TRUE(picture.valid);
        std::vector<QPointF> knots;
        std::vector<QPointF> controls; // before and after each knot
        for (const auto& path : picture.paths) {
            ASSERT_TRUE(path.commands.startsWith('M'));
            // A path must be one M followed only by C commands: "MCCC" has size 4 and three C.
            EXPECT_EQ(path.commands.count('C'), path.commands.size() - 1)
                << "only curves: " << path.commands.toStdString();
            const auto ends = knotsOf(path);
            // Each later path starts where the one before ended, so its first knot is dropped and
            // every knot appears once.
            knots.insert(knots.end(), ends.begin() + (knots.empty() ? 0 : 1), ends.end());
            // Dropping each path's M point leaves three points per curve: first control, second
            // control, end knot. Knot k (k ≥ 1) is then controls[3k - 1], with its incoming
            // control at controls[3k - 2] and its outgoing control at controls[3k], as indexed
            // below.
            controls.insert(controls.end(), path.points.begin() + 1, path.points.end());
        }
        // Every sample is a knot, in order (a cut where the width steps adds knots between).
        std::size_t found = 0;
        for (const QPointF& knot : knots) {
            if (found < expected.size() && std::abs(knot.x() - expected[found].x()) < 0.006 &&
                std::abs(knot.y() - expected[found].y()) < 0.006) {
                ++found;
            }
        }
        EXPECT_EQ(found, expected.size());
        // At each knot inside the line, the control points on either side and the knot lie on
        // one line, on opposite sides (where both are far enough from the knot for two decimals
        // to show their direction).
        for (std::size_t k = 1; k + 1 < knots.size(); ++k) {
            const QPointF before = controls[3 * k - 2] - knots[k];
            const QPointF after = controls[3 * k] - knots[k];
            const double beforeLength = std::hypot(before.x(), before.y());
            const double afterLength = std::hypot(after.x(), after.y());
            // Control arms shorter than a pixel are skipped, since rounding to two decimals could
            // swing their direction.
            if (beforeLength < 1 || afterLength < 1) {
                continue;
            }
            // sine is the normalised cross product of the two arms and cosine their normalised dot
            // product. An |sine| below 0.015 means almost parallel, and a cosine below -0.99 means
            // pointing opposite ways.
            const double sine =
                (before.x() * after.y() - before.y() * after.x()) / (beforeLength * afterLength);
            const double cosine =
                (before.x() * after.x() + before.y() * after.y()) / (beforeLength * afterLength);
            EXPECT_LT(std::abs(sine), 0.015) << "a corner at knot " << k;
            EXPECT_LT(cosine, -0.99) << "a corner at knot " << k;
        }
    }
}

TEST(SignatureJson, EverySampleInTabletUnitsUnderTheHeader) {
    const std::string text = plain(jsonText(twoStrokes()));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << text;
    const QJsonObject root = document.object();
    const QJsonObject pad = root["pad"].toObject();
    EXPECT_EQ(pad["model"].toString(), "KIV-<M&\"320>");
    EXPECT_EQ(pad["firmware"].toString(), "1.10");
    // The uid is written as lowercase hex text: 0x4B495601 becomes "4b495601".
    EXPECT_EQ(pad["uid"].toString(), "4b495601");
    EXPECT_EQ(pad["path"].toString(), "kivsim/mono/hid");
    EXPECT_EQ(pad["capability"].toObject()["tabletMaxX"].toInt(), 9999);
    EXPECT_EQ(pad["capability"].toObject()["screenHeight"].toInt(), 200);
    EXPECT_EQ(root["startTime"].toString(), "2026-12-15T21:00:00.000Z");

    const QJsonArray strokes = root["strokes"].toArray();
    ASSERT_EQ(strokes.size(), 2);
    ASSERT_EQ(strokes[0].toArray().size(), 3);
    ASSERT_EQ(strokes[1].toArray().size(), 1);
    const QJsonObject second = strokes[0].toArray()[1].toObject();
    EXPECT_EQ(second["x"].toInt(), 2000);
    EXPECT_EQ(second["y"].toInt(), 3200);
    EXPECT_EQ(second["pressure"].toInt(), 512);
    // "t" is the sample's time in milliseconds: timeUs 5000 gives 5.
    EXPECT_EQ(second["t"].toInt(), 5);
    EXPECT_EQ(second["sw"].toInt(), 1);
    EXPECT_EQ(second["timeCount"].toInt(), 77);
    EXPECT_EQ(second["sequence"].toInt(), 9);
    // A sample without a sequence carries null for it in the JSON.
    EXPECT_TRUE(strokes[0].toArray()[0].toObject()["sequence"].isNull());
}

TEST(SignatureJson, AControlCharacterInAModelNameStaysValid) {
    Signature signature = twoStrokes();
    // The explicit length of 5 gives the bytes A, 0x01, backslash, B and newline. The JSON must
    // escape the control character, the backslash and the newline, and parse back to the same
    // string.
    signature.pad.model = std::string("A\x01\\B\n", 5);
    QJsonParseError error{};
    const auto document =
        QJsonDocument::fromJson(QByteArray::fromStdString(plain(jsonText(signature))), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(document.object()["pad"].toObject()["model"].toString(), QString("A\x01\\B\n"));
}

TEST(PadText, ThePadsBytesBecomePrintableTextThatTheOutputsCanHold) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {std::string("KIV-M320\0", 9), "KIV-M320"},
        {std::string("KIV\0garbage", 11), "KIV"},
        {std::string("A\x01\xC3\xA9\x7Fx", 6), "A????x"},
        {"NINECHARS", "NINECHARS"}, // no NUL at all
    };
    // Each result of padText is also put into a signature, and both the SVG and the JSON made from
    // it must still parse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(padText(c.bytes), c.text);
        Signature signature = twoStrokes();
        signature.pad.model = padText(c.bytes);
        QDomDocument svg;
        EXPECT_TRUE(svg.setContent(QByteArray::fromStdString(plain(svgText(signature)))));
        QJsonParseError error{};
        QJsonDocument::fromJson(QByteArray::fromStdString(plain(jsonText(signature))), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError);
    }
}

TEST(SignaturePng, TransparentWithInkWhereTheStrokesGo) {
    const Signature signature = twoStrokes();
    for (const int width : {320, 640, 100}) {
        SCOPED_TRACE(width);
        const std::string bytes = plain(pngBytes(signature, width));
        const QImage picture = QImage::fromData(QByteArray::fromStdString(bytes), "PNG");
        ASSERT_FALSE(picture.isNull());
        // For widths 320, 640 and 100 the scale is 1, 2 and 0.3125. At 0.3125 the height of 200
        // pixels becomes 62.5, which std::lround takes to 63.
        const double scale = width / 320.0;
        EXPECT_EQ(picture.width(), width);
        EXPECT_EQ(picture.height(), static_cast<int>(std::lround(200 * scale)));
        EXPECT_TRUE(picture.hasAlphaChannel());
        // The top-left and bottom-right corners hold no ink and must stay fully transparent.
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(picture.pixel(picture.width() - 1, picture.height() - 1)), 0);
        // Where the first stroke turns, at (64, 100), and at the dot.
        const auto inkNear = [&picture, scale](double x, double y) {
            int most = 0;
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    most = std::max(most, qAlpha(picture.pixel(static_cast<int>(x * scale) + dx,
                                                               static_cast<int>(y * scale) + dy)));
                }
            }
            return most;
        };
        // (64, 100) is 2000 / 31.25 and 3200 / 32, the first stroke's turn. (160, 156.25) is the
        // dot, and (160, 75) lies away from both strokes.
        EXPECT_GT(inkNear(64, 100), 100);
        EXPECT_GT(inkNear(160, 156.25), 100);
        EXPECT_EQ(inkNear(160, 75), 0);
    }
}

// Thirteen samples every 30 degrees on a circle of radius 60 pixels round (160, 100), the last
// back on the first. All are at pressure 400 and converted to tablet units.
Signature circleOfTwelve() {
    Signature signature = twoStrokes();
    Stroke stroke;
    for (int i = 0; i <= 12; ++i) {
        const double angle = i * std::numbers::pi / 6;
        stroke.push_back(
            sampleAt(static_cast<std::uint16_t>(std::lround((160 + 60 * std::cos(angle)) * 31.25)),
                     static_cast<std::uint16_t>(std::lround((100 + 60 * std::sin(angle)) * 32)),
                     400, 5 * i));
    }
    signature.strokes = {stroke};
    return signature;
}

// Traced with twelve samples, a circle is drawn round: every ray from its centre meets the
// ink at its radius (straight lines between the samples would pass 2 pixels of the screen
// inside it half way), and as thick as the pressure says all round. The stroke's first and
// last curves, which have no sample beyond them to bend to, are left out.
TEST(SignaturePng, ACircleOfTwelveSamplesIsRound) {
    const Signature signature = circleOfTwelve();
    const QImage picture = QImage::fromData(
        QByteArray::fromStdString(plain(pngBytes(signature, std::nullopt))), "PNG");
    // With no width given, a 320-pixel screen gives a 1000-pixel PNG. The scale is 3.125, so the
    // radius is 187.5 pixels.
    ASSERT_EQ(picture.width(), 1000);
    const double scale = 1000 / 320.0;
    const double width = inkWidth(400, 1023) * scale;
    // inkAlongRays looks out from the centre as far as 90 screen pixels, and its result is indexed
    // by degree.
    const auto rays = inkAlongRays(picture, QPointF(160, 100) * scale, 90 * scale);
    // Samples sit every 30 degrees, so degrees 30 to 329 skip the first curve (0 to 30) and the
    // last (330 to 360).
    for (std::size_t degree = 30; degree < 330; ++degree) {
        SCOPED_TRACE(degree);
        EXPECT_NEAR(rays[degree].radius, 60 * scale, 0.75);
        EXPECT_NEAR(rays[degree].thickness, width, 0.75);
    }
}

// A line whose pressure rises from the lightest touch to the heaviest over eight samples
// grows evenly: no column of the picture is more than a step thicker than the one before.
TEST(SignaturePng, WidthChangesWithoutSteps) {
    Signature signature = twoStrokes();
    Stroke stroke;
    // Eight samples 40 pixels apart, from x 20 to 300 at y 100. Integer division makes the
    // pressures 1, 147, …, 877, 1023.
    for (int i = 0; i < 8; ++i) {
        stroke.push_back(sampleAt(static_cast<std::uint16_t>((20 + 40 * i) * 31.25), 100 * 32,
                                  static_cast<std::uint16_t>(1 + 1022 * i / 7), 5 * i));
    }
    signature.strokes = {stroke};
    // 1280 pixels over 320 screen pixels.
    const double scale = 4;
    const QImage picture =
        QImage::fromData(QByteArray::fromStdString(plain(pngBytes(signature, 1280))), "PNG");
    ASSERT_FALSE(picture.isNull());
    std::vector<double> thickness;
    // Columns run from screen x 30 to 290, away from the rounded ends at 20 and 300.
    for (int x = static_cast<int>(30 * scale); x < static_cast<int>(290 * scale); ++x) {
        double column = 0;
        for (int y = 0; y < picture.height(); ++y) {
            // Summing alpha as fractions gives each column's ink thickness in pixels, soft edges
            // included.
            column += qAlpha(picture.pixel(x, y)) / 255.0;
        }
        thickness.push_back(column);
    }
    for (std::size_t i = 1; i < thickness.size(); ++i) {
        // No two neighbouring columns may differ by 0.45 pixel or more.
        ASSERT_LT(std::abs(thickness[i] - thickness[i - 1]), 0.45) << "a step at column " << i;
    }
    // A quarter into the first curve, three quarters into the last.
    EXPECT_NEAR(thickness.front(), (0.75 * inkWidth(1, 1023) + 0.25 * inkWidth(147, 1023)) * scale,
                0.6);
    EXPECT_NEAR(thickness.back(),
                (0.25 * inkWidth(877, 1023) + 0.75 * inkWidth(1023, 1023)) * scale, 0.6);
}

// Without --png-width the PNG is at least 1000 pixels wide, the screen's width when wider;
// narrower only where it would be too high. Its corners stay transparent.
TEST(SignaturePng, DefaultWidthIsAThousandPixelsOrTheScreens) {
    // Mono 320 by 200 gives 1000 by 625, and 800 by 480 gives 1000 by 600. A 1920-pixel screen
    // keeps its own width. The dot at (96, 31.25) is 3.2 wide, and its box of 94.4 to 97.6 rounds
    // out to 94 to 98. With a margin of 2 on each side it is 8 square, so the PNG is 1000 by 1000.
    const struct {
        const char* name;
        int screenWidth, screenHeight;
        bool cropped;
        int width, height;
    } cases[] = {
        {"mono", 320, 200, false, 1000, 625},
        {"colour", 800, 480, false, 1000, 600},
        {"wide", 1920, 1080, false, 1920, 1080},
        {"cropped to a dot", 320, 200, true, 1000, 1000},
        {"cropped to an upright line", 320, 200, true, 397, 8188},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Signature signature = twoStrokes();
        signature.pad.capability.screenWidth = static_cast<std::uint16_t>(c.screenWidth);
        signature.pad.capability.screenHeight = static_cast<std::uint16_t>(c.screenHeight);
        signature.strokes = {Stroke{sampleAt(3000, 1000, 1023, 0)}};
        // The upright line runs from y 31.25 to 187.5. Its box is 8 wide, and 29 to 190 plus
        // margins makes it 165 high. At 1000 wide that would be 20625 pixels high, so the width
        // drops to 397 and the height to 397 × 165 / 8 ≈ 8188.
        if (std::string(c.name) == "cropped to an upright line") {
            signature.strokes[0].push_back(sampleAt(3000, 6000, 1023, 5));
        }
        // Drawing holds the pen width, then the optional crop margin; a margin of 2 turns cropping
        // on.
        const Drawing drawing{1, c.cropped ? std::optional(2) : std::nullopt};
        const QImage picture = QImage::fromData(
            QByteArray::fromStdString(plain(pngBytes(signature, std::nullopt, drawing))), "PNG");
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.width(), c.width);
        // The height is allowed to be 3 pixels off, for rounding of the scale.
        EXPECT_NEAR(picture.height(), c.height, 3);
        EXPECT_LE(picture.height(), maxPngWidth);
        for (const QPoint corner :
             {QPoint(0, 0), QPoint(picture.width() - 1, 0), QPoint(0, picture.height() - 1),
              QPoint(picture.width() - 1, picture.height() - 1)}) {
            EXPECT_EQ(qAlpha(picture.pixel(corner)), 0) << corner.x() << "," << corner.y();
        }
    }
}

// --crop: the pictures show the ink's box (its width included) grown by the margin and
// rounded out to whole pixels; the SVG keeps the screen's coordinates in its viewBox, the PNG's
// width is the cropped picture's. Without ink the whole screen stays.
TEST(SignatureCrop, TheInkBoxAndItsMargin) {
    Signature signature = twoStrokes();
    // From (40, 50) to (200, 50) and a dot at (100, 150), 3.2 pixels wide.
    signature.strokes = {Stroke{sampleAt(1250, 1600, 1023, 0), sampleAt(6250, 1600, 1023, 5)},
                         Stroke{sampleAt(3125, 4800, 1023, 9)}};
    for (const int margin : {0, 10, 25}) {
        SCOPED_TRACE(margin);
        const Drawing drawing{1, margin};
        // canvasOf gives the canvas both pictures share. With margin 10 it is x 28, y 38, 184 by
        // 124.
        const Canvas canvas = canvasOf(signature, drawing);
        // 38.4 to 201.6 across, 48.4 to 151.6 down.
        EXPECT_EQ(canvas.x, 38 - margin);
        EXPECT_EQ(canvas.y, 48 - margin);
        EXPECT_EQ(canvas.width, 164 + 2 * margin);
        EXPECT_EQ(canvas.height, 104 + 2 * margin);

        const SvgPicture svg = readSvg(plain(svgText(signature, drawing)));
        EXPECT_EQ(svg.width, canvas.width);
        EXPECT_EQ(svg.height, canvas.height);
        // The viewBox is the cropped canvas in screen coordinates, so the path points keep their
        // screen values and are not shifted.
        EXPECT_EQ(svg.viewBox, QRectF(canvas.x, canvas.y, canvas.width, canvas.height));
        ASSERT_FALSE(svg.paths.empty());
        EXPECT_EQ(svg.paths[0].points.front(), QPointF(40, 50)) << "the screen's coordinates";

        const QImage picture = QImage::fromData(
            QByteArray::fromStdString(plain(pngBytes(signature, 400, drawing))), "PNG");
        ASSERT_EQ(picture.width(), 400);
        // The PNG's scale follows the canvas width: with margin 10, 400 / 184 ≈ 2.17.
        const double scale = 400.0 / canvas.width;
        EXPECT_EQ(picture.height(), std::lround(canvas.height * scale));
        // Maps a screen point to its pixel in the cropped PNG by subtracting the canvas origin and
        // then scaling.
        const auto alphaAt = [&](double x, double y) {
            return qAlpha(picture.pixel(static_cast<int>((x - canvas.x) * scale),
                                        static_cast<int>((y - canvas.y) * scale)));
        };
        EXPECT_GT(alphaAt(120, 50), 200);
        EXPECT_GT(alphaAt(100, 150), 200);
        // The ink's left edge is the margin (and the rounding) in.
        int firstInked = picture.width();
        // Scans the row through y 50 for the first pixel with any ink. The loop ends as soon as
        // firstInked changes.
        for (int x = 0; x < picture.width() && firstInked == picture.width(); ++x) {
            if (qAlpha(picture.pixel(x, static_cast<int>((50 - canvas.y) * scale))) > 0) {
                firstInked = x;
            }
        }
        // With margin 10 the expected column is (38.4 - 28) × 400 / 184 ≈ 22.6.
        EXPECT_NEAR(firstInked, (38.4 - canvas.x) * scale, 1.0);
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);
    }
    signature.strokes.clear();
    // Without any strokes the canvas is the whole screen, whatever margin is asked for.
    const Canvas whole = canvasOf(signature, {1, 10});
    EXPECT_EQ(whole.x, 0);
    EXPECT_EQ(whole.y, 0);
    EXPECT_EQ(whole.width, 320);
    EXPECT_EQ(whole.height, 200);
    EXPECT_EQ(readSvg(plain(svgText(signature, {1, 10}))).viewBox, QRectF(0, 0, 320, 200));
}

TEST(SignaturePng, RefusesSizesItCannotMake) {
    Signature signature = twoStrokes();
    // Each call must throw: width 0, a width past maxPngWidth, and a 320 by 60000 screen, which at
    // 1000 wide would be 187500 high. A screen of width 0 also throws, since there is nothing to
    // scale by.
    EXPECT_THROW(pngBytes(signature, 0), std::invalid_argument);
    EXPECT_THROW(pngBytes(signature, maxPngWidth + 1), std::invalid_argument);
    signature.pad.capability.screenHeight = 60000; // far taller than wide
    EXPECT_THROW(pngBytes(signature, 1000), std::invalid_argument);
    signature.pad.capability.screenWidth = 0;
    EXPECT_THROW(pngBytes(signature, 100), std::invalid_argument);
}

class OutputFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name holds the process id and the test name, so separate tests and runs never
        // share a folder. Any folder left from an earlier run is removed first.
        directory_ = fs::temp_directory_path() /
                     ("sign_outputs_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    // Lists the folder's file names, sorted so they can be compared as a whole.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path directory_;
};

TEST_F(OutputFilesTest, FilesAppearOnlyAtCommitWithTheirWholeContent) {
    std::ostringstream standardOutput;
    {
        OutputFiles files;
        // stage writes its content at once into a dot file beside the target. Before the commit
        // the folder therefore holds only dot files.
        files.stage((directory_ / "a.svg").string(), "svg bytes");
        files.stage((directory_ / "b.json").string(), std::string(100000, 'j'));
        // "-" stages content for standard output, and nothing reaches the stream until the commit.
        files.stage("-", "to standard output");
        EXPECT_EQ(entries().size(), 2U);
        for (const auto& name : entries()) {
            EXPECT_EQ(name.front(), '.') << name << " is there before the commit";
        }
        EXPECT_TRUE(standardOutput.str().empty());
        // commit gives each dot file its final name and writes the "-" content to the stream
        // passed in.
        files.commit(standardOutput);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.svg", "b.json"}));
    EXPECT_EQ(readFile(directory_ / "a.svg"), "svg bytes");
    // 100000 bytes show that the whole content is kept, not just a first part of it.
    EXPECT_EQ(readFile(directory_ / "b.json"), std::string(100000, 'j'));
    EXPECT_EQ(standardOutput.str(), "to standard output");
}

TEST_F(OutputFilesTest, NothingStaysWithoutACommit) {
    // An older file already holds one of the target names.
    std::ofstream(directory_ / "a.svg") << "an older signature";
    {
        OutputFiles files;
        files.stage((directory_ / "a.svg").string(), "new");
        files.stage((directory_ / "b.png").string(), "new");
    }
    // Destroying files without a commit removes its dot files and leaves the older a.svg as it
    // was.
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.svg"}));
    EXPECT_EQ(readFile(directory_ / "a.svg"), "an older signature");
}

TEST_F(OutputFilesTest, AFailureNamesTheCallAndTheFileAndLeavesNoTemporaryFile) {
    OutputFiles files;
    try {
        // The target's folder does not exist, so creating the temporary file fails during stage.
        // The system_error message names mkstemp and that folder.
        files.stage((directory_ / "missing" / "a.svg").string(), "x");
        FAIL() << "staged into a missing folder";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("mkstemp(" + (directory_ / "missing").string()),
                  std::string::npos)
            << error.what();
    }
    // A folder in the way of the rename.
    fs::create_directories(directory_ / "taken.svg" / "inside");
    {
        OutputFiles blocked;
        blocked.stage((directory_ / "taken.svg").string(), "x");
        std::ostringstream standardOutput;
        try {
            blocked.commit(standardOutput);
            FAIL() << "renamed over a folder";
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("rename("), std::string::npos) << error.what();
        }
    }
    // After blocked is destroyed, only the blocking folder is left; no dot file remains.
    EXPECT_EQ(entries(), (std::vector<std::string>{"taken.svg"}));
}

// A signature is personal data: its files are their owner's alone, whatever the umask says.
TEST_F(OutputFilesTest, FilesAreTheOwnersAloneWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        // umask is process-wide, so it is set for each case and restored right after the commit,
        // before the check. Every file must end up readable and writable by its owner only.
        const mode_t before = ::umask(mask);
        {
            OutputFiles files;
            files.stage((directory_ / "a.svg").string(), "svg");
            std::ostringstream standardOutput;
            files.commit(standardOutput);
        }
        ::umask(before);
        EXPECT_EQ(fs::status(directory_ / "a.svg").permissions(),
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// What would make an output fail after the person signed is found before: a name that is
// not a regular file, a folder that is missing or takes no file; and two names of one file.
TEST_F(OutputFilesTest, OutputsThatCannotBeKeptAreFoundBeforehand) {
    // The setup makes a FIFO, a folder, a regular file old.svg with a hard link link.json, and a
    // symbolic link to /dev/null.
    const std::string fifo = (directory_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(directory_ / "folder");
    std::ofstream(directory_ / "old.svg") << "older";
    fs::create_hard_link(directory_ / "old.svg", directory_ / "link.json");
    fs::create_symlink("/dev/null", directory_ / "null.svg");
    const std::string missing = (directory_ / "missing" / "a.svg").string();
    const struct {
        std::string path;
        std::string problem; // its start; empty: none
    } cases[] = {
        {"-", ""},
        {(directory_ / "new.svg").string(), ""},
        {(directory_ / "old.svg").string(), ""},
        {"/dev/null", "/dev/null is not a regular file"},
        {fifo, fifo + " is not a regular file"},
        {(directory_ / "null.svg").string(), (directory_ / "null.svg").string() + " is not"},
        {(directory_ / "folder").string(), (directory_ / "folder").string() + " is not"},
        {missing, "mkstemp(" + (directory_ / "missing" / ".a.svg.XXXXXX").string() +
                      "): No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // outputProblem returns an empty optional when the name can be written, and otherwise a
        // message that must start as the case says.
        const auto problem = outputProblem(c.path);
        if (c.problem.empty()) {
            EXPECT_FALSE(problem) << *problem;
        } else {
            ASSERT_TRUE(problem);
            EXPECT_TRUE(problem->starts_with(c.problem)) << *problem;
        }
    }
    // The trial files are gone, the older file untouched.
    EXPECT_EQ(entries(),
              (std::vector<std::string>{"fifo", "folder", "link.json", "null.svg", "old.svg"}));
    EXPECT_EQ(readFile(directory_ / "old.svg"), "older");

    const std::string a = (directory_ / "a.svg").string();
    // a.svg does not exist yet. This second spelling of its path goes into folder and back up.
    const std::string sameA = (directory_ / "folder" / ".." / "a.svg").string();
    const std::string old = (directory_ / "old.svg").string();
    const std::string link = (directory_ / "link.json").string();
    // "-" is left out. The message names the two clashing paths in the order they were given.
    EXPECT_EQ(sameFileProblem({a, "-", sameA}), a + " and " + sameA + " are the same file");
    // old.svg and link.json are two names of one existing file, so they clash too.
    EXPECT_EQ(sameFileProblem({old, link}), old + " and " + link + " are the same file");
    // Distinct names, "-" and a name in a missing folder give no problem.
    EXPECT_EQ(sameFileProblem({a, old, "-", missing}), std::nullopt);
}

// A name that turned into a device while the person signed is not replaced either.
TEST_F(OutputFilesTest, ACommitReplacesOnlyARegularFile) {
    OutputFiles files;
    files.stage((directory_ / "a.svg").string(), "svg");
    // A symbolic link to /dev/null is put at the target name between stage and commit. The commit
    // must refuse it rather than replace it.
    fs::create_symlink("/dev/null", directory_ / "a.svg");
    std::ostringstream standardOutput;
    try {
        files.commit(standardOutput);
        FAIL() << "replaced a link to a device";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("is not a regular file"), std::string::npos)
            << error.what();
    }
    // Both the link and the device are left as they were.
    EXPECT_TRUE(fs::is_symlink(directory_ / "a.svg"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(SignCommandLine, ReadsEveryOption) {
    // Options take either a separate value or an = value, and both forms are mixed here.
    const auto parsed = parseCommandLine({"--pad",
                                          "kivsim/mono/hid",
                                          "--prompt=Sign here",
                                          "--ok-label",
                                          "Ja",
                                          "--clear-label=Neu",
                                          "--cancel-label",
                                          "Nein",
                                          "--timeout",
                                          "2.5",
                                          "--svg",
                                          "a.svg",
                                          "--png",
                                          "b.png",
                                          "--width",
                                          "640",
                                          "--json",
                                          "-",
                                          "--headless",
                                          "--pen-width",
                                          "1.5",
                                          "--crop",
                                          "--crop-margin=0"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.pad, "kivsim/mono/hid");
    EXPECT_EQ(options.prompt, "Sign here");
    EXPECT_EQ(options.okLabel, "Ja");
    EXPECT_EQ(options.clearLabel, "Neu");
    EXPECT_EQ(options.cancelLabel, "Nein");
    EXPECT_EQ(options.timeoutSeconds, 2.5);
    EXPECT_EQ(options.svg, "a.svg");
    EXPECT_EQ(options.png, "b.png");
    // --width fills pngWidth.
    EXPECT_EQ(options.pngWidth, 640);
    EXPECT_EQ(options.json, "-");
    EXPECT_TRUE(options.headless);
    EXPECT_EQ(options.penWidth, 1.5);
    EXPECT_TRUE(options.crop);
    EXPECT_EQ(options.cropMargin, 0);
    // --png-width fills the same field. Without --pen-width the pen width is 1. --crop without
    // --crop-margin leaves the margin unset, which differs from the explicit 0 above.
    const auto newer = parseCommandLine({"--png", "b.png", "--png-width", "1200", "--crop"});
    ASSERT_TRUE(std::holds_alternative<Options>(newer));
    EXPECT_EQ(std::get<Options>(newer).pngWidth, 1200);
    EXPECT_EQ(std::get<Options>(newer).penWidth, 1);
    EXPECT_FALSE(std::get<Options>(newer).cropMargin);
}

TEST(SignCommandLine, WithoutAnOutputTheSvgGoesToStandardOutput) {
    // With no arguments the SVG goes to "-", the other outputs, the timeout and headless stay off,
    // and the prompt takes its default text.
    const auto parsed = parseCommandLine({});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.svg, "-");
    EXPECT_FALSE(options.png || options.json || options.timeoutSeconds || options.headless);
    EXPECT_EQ(options.prompt, "Please sign below");
    // --help yields Help instead of Options, even alongside other valid options.
    EXPECT_TRUE(std::holds_alternative<Help>(parseCommandLine({"--svg", "a", "--help"})));
}

TEST(SignCommandLine, RefusesWhatItCannotDo) {
    struct Case {
        std::vector<std::string> arguments;
        const char* complaint;
    };
    // Each case must return a UsageError whose message contains the complaint. A timeout must be a
    // plain positive number of seconds: 1e3, nan and 86401 are refused. Widths must be plain pixel
    // counts in range. --width and --png-width need --png, and --crop-margin needs --crop. Flags
    // such as --crop and --headless take no value, and bare words are unknown.
    const Case cases[] = {
        {{"--timeout", "0"}, "--timeout takes seconds"},
        {{"--timeout", "-3"}, "--timeout takes seconds"},
        {{"--timeout", "1e3"}, "--timeout takes seconds"},
        {{"--timeout", "86401"}, "--timeout takes seconds"},
        {{"--timeout=nan"}, "--timeout takes seconds"},
        {{"--png", "a.png", "--width", "0"}, "--width takes pixels"},
        {{"--png", "a.png", "--width", "99999"}, "--width takes pixels"},
        {{"--png", "a.png", "--width", "12px"}, "--width takes pixels"},
        {{"--width", "100"}, "--width is for --png"},
        {{"--png-width", "100"}, "--png-width is for --png"},
        {{"--png", "a.png", "--png-width", "8193"}, "--png-width takes pixels from 1 to 8192"},
        {{"--pen-width", "0.2"}, "--pen-width takes a factor from 0.25 to 8, not \"0.2\""},
        {{"--pen-width", "9"}, "--pen-width takes a factor"},
        {{"--pen-width", "-1"}, "--pen-width takes a factor"},
        {{"--pen-width", "1x"}, "--pen-width takes a factor"},
        {{"--crop-margin", "5"}, "--crop-margin is for --crop"},
        {{"--crop", "--crop-margin", "1001"}, "--crop-margin takes pixels from 0 to 1000"},
        {{"--crop", "--crop-margin", "-1"}, "--crop-margin takes pixels"},
        {{"--crop=5"}, "unknown argument \"--crop=5\""},
        {{"--svg", "-", "--json", "-"}, "only one output can go to standard output"},
        {{"--svg", "a", "--png", "a"}, "two outputs name the same file a"},
        {{"--svg="}, "an output file name is empty"},
        {{"--svg"}, "--svg needs a value"},
        {{"--verbose"}, "unknown argument \"--verbose\""},
        {{"sign.svg"}, "unknown argument \"sign.svg\""},
        {{"--headless=yes"}, "unknown argument \"--headless=yes\""},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCommandLine(c.arguments);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << c.complaint;
        EXPECT_NE(std::get<UsageError>(parsed).message.find(c.complaint), std::string::npos)
            << std::get<UsageError>(parsed).message;
    }
}

// A pen sample as its six report bytes.
std::vector<std::uint8_t> penBytes(std::uint16_t x, std::uint16_t y, std::uint16_t pressure,
                                   std::uint8_t rdy = 1, std::uint8_t sw = 1) {
    // Packs a sample into six bytes. The first holds rdy in bit 7, sw in bit 4 and pressure's high
    // bits below. Then come pressure's low byte and x and y, high byte first. Pressure 300
    // (0x012C) with rdy and sw 1 gives 0x91, then 0x2C.
    return {static_cast<std::uint8_t>(rdy << 7 | sw << 4 | pressure >> 8),
            static_cast<std::uint8_t>(pressure & 0xFF),
            static_cast<std::uint8_t>(x >> 8),
            static_cast<std::uint8_t>(x & 0xFF),
            static_cast<std::uint8_t>(y >> 8),
            static_cast<std::uint8_t>(y & 0xFF)};
}

// Joins byte vectors in order into one report buffer.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A 16-bit value, high byte first: 4000 gives 0x0F, 0xA0.
std::vector<std::uint8_t> word(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

TEST(SampleReader, EveryPenReportGivesItsSamples) {
    struct Expected {
        std::uint16_t x, y, pressure;
        std::optional<std::uint16_t> timeCount, sequence;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> report;
        bool secure;
        std::vector<Expected> samples;
    };
    // Each report is an id byte and its pen bytes. 0x01 has nothing more, 0x30 adds a timeCount
    // word, and 0x34 adds a timeCount and a sequence word. Two 0x01 reports in one buffer give two
    // samples. The TLS frame case passes secure as true with six bytes ahead of the pen bytes. A
    // 0x99 report gives no sample.
    const Case cases[] = {
        {"0x01", concat({{0x01}, penBytes(100, 200, 300)}), false, {{100, 200, 300, {}, {}}}},
        {"0x30", concat({{0x30}, penBytes(1, 2, 3), word(4000)}), false, {{1, 2, 3, 4000, {}}}},
        {"0x34", concat({{0x34}, penBytes(5, 6, 7), word(8), word(9)}), false, {{5, 6, 7, 8, 9}}},
        {"a report padded to the longest, then another",
         concat({{0x01}, penBytes(40, 41, 42), {0x01}, penBytes(43, 44, 45)}),
         false,
         {{40, 41, 42, {}, {}}, {43, 44, 45, {}, {}}}},
        {"a TLS pen frame",
         concat({{0, 0, 0, 16, 0x01, 0x04}, penBytes(50, 51, 52), word(53), word(54)}),
         true,
         {{50, 51, 52, 53, 54}}},
        {"an event is no sample", concat({{0x99}, std::vector<std::uint8_t>(9, 1)}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sample> taken;
        SampleReader reader([&taken](const Sample& sample) { taken.push_back(sample); });
        // handleReport walks the byte range and calls the callback once for each sample it finds.
        reader.handleReport(c.report.cbegin(), c.report.cend(), c.secure);
        ASSERT_EQ(taken.size(), c.samples.size());
        for (std::size_t i = 0; i < taken.size(); ++i) {
            EXPECT_EQ(taken[i].x, c.samples[i].x);
            EXPECT_EQ(taken[i].y, c.samples[i].y);
            EXPECT_EQ(taken[i].pressure, c.samples[i].pressure);
            EXPECT_EQ(taken[i].timeCount, c.samples[i].timeCount);
            EXPECT_EQ(taken[i].sequence, c.samples[i].sequence);
            // Every sample taken must count as touching and have a non-negative time.
            EXPECT_TRUE(taken[i].touching());
            EXPECT_GE(taken[i].timeUs, 0);
        }
    }
}

// A sealed report's bytes are cipher text: whatever they would decode to is no pen sample.
// The walk stops at the report with an error naming it, and takes nothing, also from a plain
// report after it; only before pen data was turned on is it skipped.
TEST(SampleReader, SealedPenReportsAreRefusedNotTakenAsInk) {
    // Bytes put into each sealed report alongside its pen bytes.
    const std::vector<std::uint8_t> value{0xDE, 0xAD, 0xBE, 0xEF};
    // A plain 0x01 report added after each sealed one. Inside this test the name hides the plain()
    // helper.
    const std::vector<std::uint8_t> plain = concat({{0x01}, penBytes(1, 2, 3)});
    struct Case {
        const char* id;
        std::vector<std::uint8_t> report;
    };
    const Case cases[] = {
        {"0x10", concat({{0x10}, value, penBytes(10, 11, 12), penBytes(13, 14, 15)})},
        {"0x31",
         concat({{0x31}, value, penBytes(20, 21, 22), penBytes(23, 24, 25), word(26), word(27)})},
        {"0x33", concat({{0x33}, penBytes(30, 31, 32), word(33), word(34), {0, 0}, value})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<Sample> taken;
        SampleReader reader([&taken](const Sample& sample) { taken.push_back(sample); });
        // The sealed report comes first and the plain one after it, in one buffer.
        const auto report = concat({c.report, plain});
        try {
            reader.handleReport(report.cbegin(), report.cend(), false);
            ADD_FAILURE() << "a sealed report passed";
        } catch (const SealedPenData& error) {
            EXPECT_EQ(std::string(error.what()), "the pad sends its pen data sealed (report " +
                                                     std::string(c.id) +
                                                     ") and it cannot be decrypted here");
        }
        // The throw ends the walk, so even the plain report after the sealed one gives no sample.
        EXPECT_TRUE(taken.empty());

        // What came before plain pen data was asked for: the sealed report is skipped, the
        // plain one after it taken.
        reader.skipSealed(true);
        reader.handleReport(report.cbegin(), report.cend(), false);
        ASSERT_EQ(taken.size(), 1U);
        EXPECT_EQ(taken[0].x, 1);
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
