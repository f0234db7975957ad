// The console programs on the Linux backend, against kivsim's HID pads shown by
// kiv_umockdev_bridge as sysfs devices and hidraw nodes: discovery from sysfs, the hidraw
// ioctls, flock sharing and an unplug while a program waits. Every check compares the whole
// output, the same as through the simulator backend.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"
#include "umockdev/UmockdevBridgeProcess.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;

const std::string monoIdentity = "2b7a:00a1:0100  - ";
const std::string a2Identity = "2b7a:00a2:0105  - ";

// A console program and what it does to the "mono" and "a2" pads.
struct Tool {
    const char* program;
    std::string caption;
    std::string monoDone;
    std::string a2Done;
    std::string monoLogged; // kivsim's log line once the command reached the mono pad
    bool opensShared;
};

void PrintTo(const Tool& tool, std::ostream* out) {
    *out << tool.program;
}

const Tool tools[] = {
    {"wipecon", "Orvane Kiv Series - Clear Tablet Screens", "KIV-M320   fw: 1.0a - done",
     "KIV-M640   fw: 2.05.3 - done", "mono: screen erased", false},
    {"refreshcon", "Orvane Kiv Series - Soft Reset", "done", "done", "mono: soft reset", false},
    {"rebootcon", "Orvane Kiv Series - Hardware Reset", "done", "done", "mono: hardware reset",
     true},
    {"rollcall", "Orvane Kiv Series - Identify Tablets", "KIV-M320   fw: 1.0a - ok",
     "KIV-M640   fw: 2.05.3 - ok", "mono: image shown", false},
};

// The bridge closes a pad in kivsim when it learns that the program closed its node, a
// moment after the program has ended.
bool everyPadClosed(const SimProcess& sim) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const std::regex open("HID opens [1-9]");
    while (std::regex_search(sim.control("list"), open)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ConsoleProgram : public testing::TestWithParam<Tool> {};

TEST_P(ConsoleProgram, ReachesEveryPadThroughSysfsAndHidraw) {
    const Tool& tool = GetParam();
    SimProcess sim({"mono", "a2"});
    const UmockdevBridgeProcess bridge(sim.directory());

    const ProgramResult result = runProgram(tool.program, bridge.environment());

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, consoleOutput(tool.caption,
                                        {monoIdentity + tool.monoDone, a2Identity + tool.a2Done}));
    EXPECT_EQ(result.err, "");
    EXPECT_NE(sim.log().find(tool.monoLogged), std::string::npos) << sim.log();
    EXPECT_TRUE(everyPadClosed(sim)) << sim.control("list");
}

TEST_P(ConsoleProgram, PadHeldByAnotherProgram) {
    const Tool& tool = GetParam();
    for (const bool heldExclusively : {false, true}) {
        SCOPED_TRACE(heldExclusively ? "held exclusively" : "held shared");
        SimProcess sim({"mono"});
        const UmockdevBridgeProcess bridge(sim.directory());
        const NodeHolder holder(bridge, "/dev/hidraw0", heldExclusively);

        const ProgramResult result = runProgram(tool.program, bridge.environment());

        const bool reached = tool.opensShared && !heldExclusively;
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out,
                  consoleOutput(tool.caption, {monoIdentity + (reached ? tool.monoDone
                                                                       : "connect failed "
                                                                         "win32api:32")}));
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, ConsoleProgram, testing::ValuesIn(tools),
                         [](const testing::TestParamInfo<Tool>& param) {
                             return std::string(param.param.program);
                         });

// The identification screen is the same picture whichever backend sent it.
TEST(Rollcall, ScreenAsThroughTheSimulatorBackend) {
    SimProcess viaHidraw({"mono"});
    SimProcess viaSimulator({"mono"});
    {
        const UmockdevBridgeProcess bridge(viaHidraw.directory());
        ASSERT_EQ(runProgram("rollcall", bridge.environment()).exitCode, 0);
    }
    ASSERT_EQ(runProgram("rollcall", consoleEnvironment(viaSimulator.directory())).exitCode, 0);

    const std::string list = viaHidraw.control("list");
    EXPECT_NE(list.find("mono/screen.png (picture in monochrome zlib)"), std::string::npos) << list;
    const QImage got(QString::fromStdString(viaHidraw.screen("mono").string()));
    const QImage want(QString::fromStdString(viaSimulator.screen("mono").string()));
    ASSERT_FALSE(want.isNull());
    EXPECT_EQ(got, want);
}

// The unplug reaches the program as the node's hang-up and ENODEV from its ioctls.
TEST(Refreshcon, PadUnpluggedDuringTheReadyWait) {
    SimProcess sim({"mono,busyreads=1000,busyms=60000"});
    const UmockdevBridgeProcess bridge(sim.directory());
    ProgramRun run("refreshcon", {}, bridge.environment());

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sim.log().find("mono: soft reset") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    sim.control("unplug mono");
    const ProgramResult result = run.wait();

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              consoleOutput("Orvane Kiv Series - Soft Reset",
                            {monoIdentity + "  - failed (exception) device_removed_error"}));
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
