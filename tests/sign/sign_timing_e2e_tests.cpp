// sign's sample times against kivsim's signer: every sample of a trace comes back in the JSON
// with its flags, the pen hovering between strokes included, and a time within a millisecond
// of the trace's own, at 200 and 1000 reports a second, from the pad's clock (reports 0x30,
// 0x34, TLS frames) or from the report rate (0x01), and across the pad's time count wrapping.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "sign/JsonFile.h"
#include "sim/model/PadDescription.h"
#include "sim/model/PenScript.h"
#include "sim/model/PenTrace.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/sign/PromptLayout.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace fs = std::filesystem;
using Sign::Button;
using Sign::PromptLayout;
using Tabrix::Testing::SimProcess;

struct TimingCase {
    const char* name;
    std::string preset; // kivsim's preset the pad starts from
    std::string changes;
    unsigned rate;          // reports a second
    int penMode;            // the mode sign ends up in; -1: a TLS pad, frames carry the clock
    const char* timeSource; // what the JSON must say
    bool crossWrap = false; // the pad's time count wraps in mid-signature
};

void PrintTo(const TimingCase& timing, std::ostream* out) {
    *out << timing.name;
}

// A signature at `rate` reports a second, about 1.2 s long: the pen hovers in, writes a
// stroke, hovers across to a second stroke, writes it and hovers away, never out of range.
Kivsim::PenTrace hoveringSignature(const Kivsim::PadDescription& pad, unsigned rate) {
    const PromptLayout layout = PromptLayout::forScreen(pad.screenWidth, pad.screenHeight);
    const int baseline = layout.signingLine.top - 8;
    const auto period = std::chrono::microseconds(1'000'000 / rate);
    const int count = static_cast<int>(rate * 6 / 5);
    Kivsim::PenTrace trace;
    trace.name = "hovering";
    for (int i = 0; i < count; ++i) {
        const double along = static_cast<double>(i) / count;
        // Hovering: the first and last tenth and a fifth in the middle.
        const bool touching = (along >= 0.1 && along < 0.4) || (along >= 0.6 && along < 0.9);
        const auto screenX = static_cast<std::uint16_t>(pad.screenWidth * (0.15 + 0.7 * along));
        const auto screenY = static_cast<std::uint16_t>(baseline - 6 + 6 * std::sin(along * 40));
        Kivsim::PenSample sample;
        sample.rdy = 1;
        sample.sw = touching ? 1 : 0;
        sample.pressure = touching ? static_cast<std::uint16_t>(200 + i % 300) : 0;
        sample.x = Kivsim::tabletCoordinate(screenX, pad.screenWidth, pad.tabletMaxX);
        sample.y = Kivsim::tabletCoordinate(screenY, pad.screenHeight, pad.tabletMaxY);
        trace.samples.push_back({period * i, sample});
    }
    return trace;
}

void writeHidRecording(const Kivsim::PenTrace& trace, const fs::path& path) {
    std::ofstream out(path);
    out << "N: " << trace.name << "\n";
    for (const auto& timed : trace.samples) {
        const auto& s = timed.sample;
        const auto us = timed.at.count();
        char line[96];
        std::snprintf(line, sizeof line, "E: %lld.%06lld 7 01 %02x %02x %02x %02x %02x %02x\n",
                      static_cast<long long>(us / 1'000'000),
                      static_cast<long long>(us % 1'000'000),
                      (s.rdy << 7) | (s.sw << 4) | (s.pressure >> 8), s.pressure & 0xFF, s.x >> 8,
                      s.x & 0xFF, s.y >> 8, s.y & 0xFF);
        out << line;
    }
}

class SignTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(SignTiming, EverySampleComesBackWithItsFlagsAtItsOwnTime) {
    const TimingCase& c = GetParam();
    const std::string name = "pad";
    const std::string spec = c.preset + ",name=" + name + c.changes;
    const Kivsim::PadDescription pad = Kivsim::parsePadDescription(spec);
    SimProcess sim({spec});
    // Without a signer the pad's looping trace would write on the prompt at once.
    sim.control("sign " + name + " pause 1");
    const fs::path output = sim.directory().parent_path() / "outputs";
    fs::create_directories(output);
    const Kivsim::PenTrace trace = hoveringSignature(pad, c.rate);
    writeHidRecording(trace, output / "trace.hid.txt");

    EnvironmentChanges environment = consoleEnvironment(sim.directory());
    environment["DISPLAY"] = std::nullopt;
    environment["WAYLAND_DISPLAY"] = std::nullopt;
    ProgramRun run("sign",
                   {"--headless", "--timeout", "120", "--json", (output / "s.json").string()},
                   environment);
    ASSERT_TRUE(sim.waitFor("log " + name + ": image shown", std::chrono::seconds(60)))
        << sim.log();
    if (c.penMode >= 0) {
        ASSERT_TRUE(sim.waitFor("penmode " + name + " " + std::to_string(c.penMode),
                                std::chrono::seconds(30)))
            << sim.log();
    }
    std::string steps;
    if (c.crossWrap) {
        // The count wraps about 600 ms into the trace: the pen stays away until then.
        const std::string list = sim.control("list");
        std::smatch clock;
        ASSERT_TRUE(std::regex_search(list, clock, std::regex("pen clock: (\\d+)"))) << list;
        const long untilWrap = 65536 - std::stol(clock[1]);
        ASSERT_GT(untilWrap, 700) << "the pad's clock passed its wrap before the prompt: " << list;
        steps = "pause " + std::to_string(untilWrap - 600) + " then ";
    }
    const auto okCentre =
        PromptLayout::forScreen(pad.screenWidth, pad.screenHeight).button(Button::ok).centre();
    sim.control("sign " + name + " " + steps + (output / "trace.hid.txt").string() + " then tap " +
                std::to_string(okCentre.x) + "," + std::to_string(okCentre.y));
    const ProgramResult result = run.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");

    const QJsonObject json = readJson(output / "s.json");
    EXPECT_EQ(json["capture"].toObject()["timeSource"].toString().toStdString(), c.timeSource);
    const QJsonArray samples = json["samples"].toArray();
    ASSERT_GT(samples.size(), static_cast<qsizetype>(trace.samples.size()))
        << "the trace, then the tap on OK";
    // The trace's samples first, each as it was made, with its stroke or none.
    int stroke = -1;
    bool wasTouching = false;
    bool wrapped = false;
    for (std::size_t i = 0; i < trace.samples.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        const auto& made = trace.samples[i].sample;
        const QJsonObject got = samples[static_cast<qsizetype>(i)].toObject();
        ASSERT_EQ(got["x"].toInt(), made.x);
        ASSERT_EQ(got["y"].toInt(), made.y);
        ASSERT_EQ(got["pressure"].toInt(), made.pressure);
        ASSERT_EQ(got["rdy"].toInt(), made.rdy);
        ASSERT_EQ(got["sw"].toInt(), made.sw);
        const bool touching = made.pressure != 0;
        if (touching && !wasTouching) {
            ++stroke;
        }
        wasTouching = touching;
        if (touching) {
            ASSERT_EQ(got["stroke"].toInt(-1), stroke);
        } else {
            ASSERT_TRUE(got["stroke"].isNull()) << "a hovering sample is no ink";
        }
        const double expectedMs =
            std::chrono::duration<double, std::milli>(trace.samples[i].at - trace.samples[0].at)
                .count();
        ASSERT_NEAR(got["t"].toDouble(), expectedMs, 1.0 + 1e-9);
        if (i > 0) {
            const QJsonObject before = samples[static_cast<qsizetype>(i - 1)].toObject();
            ASSERT_GT(got["t"].toDouble(), before["t"].toDouble());
            ASSERT_GE(got["host"].toDouble(), before["host"].toDouble());
            wrapped = wrapped || got["timeCount"].toInt() < before["timeCount"].toInt();
        }
    }
    EXPECT_EQ(stroke, 1) << "two strokes";
    EXPECT_EQ(json["strokes"].toArray().size(), 2);
    EXPECT_EQ(wrapped, c.crossWrap) << "the pad's time count wrapping in the trace";
    // The tap on OK: a press, no ink, after the trace.
    const QJsonObject last = samples.last().toObject();
    EXPECT_TRUE(last["stroke"].isNull());
    EXPECT_GT(last["t"].toDouble(),
              samples[static_cast<qsizetype>(trace.samples.size() - 1)].toObject()["t"].toDouble());
    EXPECT_TRUE(sim.waitFor("closed " + name)) << sim.log();
}

INSTANTIATE_TEST_SUITE_P(
    ClocksAndRates, SignTiming,
    ::testing::Values(
        TimingCase{"PadClock200", "mono", ",rate=200", 200, 1, "pad", false},
        TimingCase{"PadClock1000", "mono", ",penrate=1000", 1000, 1, "pad", false},
        TimingCase{"PadClockAndSequence1000", "mono", ",penmodes=1+3,penrate=1000", 1000, 3, "pad",
                   false},
        TimingCase{"TlsFrames200", "tls", "", 200, -1, "pad", false},
        TimingCase{"NoClock200", "mono", ",penmodes=0,rate=200", 200, 0, "rate", false},
        TimingCase{"NoClock1000", "mono", ",penmodes=0,penrate=1000", 1000, 0, "rate", false},
        TimingCase{"PadClockWrapping", "mono", ",penrate=1000,clock=53536", 1000, 1, "pad", true}),
    [](const ::testing::TestParamInfo<TimingCase>& timing) {
        return std::string(timing.param.name);
    });

} // namespace
} // namespace Tabrix::Kivutilities::Testing
