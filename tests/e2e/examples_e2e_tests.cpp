// The shipped examples, built as an integrator builds them (C99, <kiv/kiv.h>, libkiv.so), against
// kivsim.

#include "sdk/protocol/Protocol.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "tests/e2e/ProgramRun.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;

// The pen reports a pad sends in each mode it takes: 0 plain (0x01), 1 with a time count
// (0x30), 3 with a time count and a sequence number (0x34).
struct PenMode {
    const char* name;
    std::uint8_t mode;
    std::uint8_t reportId;
};

class PenSamplesExample : public testing::TestWithParam<PenMode> {};

// Another program chose a pen mode and left: the pad keeps it, and the example still prints
// its samples.
TEST_P(PenSamplesExample, PrintsSamplesWhateverPenModeThePadWasLeftIn) {
    SimProcess sim({"colour"}); // a pad that takes every pen mode
    {
        const auto platform = Platform::makeSimPlatform(sim.directory());
        Kiv::UsbInterface other(*platform);
        ASSERT_FALSE(other.connect(Kiv::getUsbPadDevices(platform->deviceTree()).at(0), true));
        auto queue = other.interfaceQueue();
        Kiv::Protocol(other).setPenReportMode(GetParam().mode);
        // The pad sends in that mode now.
        Kiv::Report report;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            ASSERT_EQ(queue.wait_pop_until(report, deadline), Kiv::pop_status::no_timeout);
        } while (report.at(0) != GetParam().reportId);
    }
    ASSERT_TRUE(sim.waitEveryPadClosed());

    ProgramRun run(KIV_PEN_SAMPLES, {"2b7a:00a5", KIV_DEMO_PICTURE, "5"},
                   {{"KIV_SIM_DIR", sim.directory().string()}, {"KIV_DEBUG", std::nullopt}});
    const ProgramResult result = run.wait(60s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line,
              "KIV-C800: " KIV_DEMO_PICTURE " shown on 800x480; tablet 25400x15240, pressure 4095");
    std::getline(lines, line);
    EXPECT_EQ(line, "pen on");
    const std::regex sample("x [0-9]+ y [0-9]+ pressure [0-9]+ (touching|hovering|away)");
    int samples = 0;
    for (; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, sample)) << line;
        ++samples;
    }
    EXPECT_EQ(samples, 5) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, PenSamplesExample,
                         testing::Values(PenMode{"Plain", 0, 0x01}, PenMode{"TimeCount", 1, 0x30},
                                         PenMode{"TimeCountSequence", 3, 0x34}),
                         [](const auto& tested) { return std::string(tested.param.name); });

} // namespace
} // namespace Tabrix::Kivutilities::Testing
