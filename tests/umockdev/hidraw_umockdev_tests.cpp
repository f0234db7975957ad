// The programs on the Linux backend, against kivsim's HID pads shown by kiv_umockdev_bridge as
// sysfs devices and hidraw nodes: discovery from sysfs, the hidraw ioctls, input reports by
// poll and read, flock sharing, an unplug while a program waits, and inkview's rescan from the
// udev monitor. Every check compares the whole output, or the screens with the ones the same
// program leaves through the simulator backend.

#include "e2e/InkviewTable.h"
#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"
#include "umockdev/UmockdevBridgeProcess.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <set>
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
    return sim.waitEveryPadClosed();
}

class UmockdevConsoleProgram : public testing::TestWithParam<Tool> {};

TEST_P(UmockdevConsoleProgram, ReachesEveryPadThroughSysfsAndHidraw) {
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

TEST_P(UmockdevConsoleProgram, PadHeldByAnotherProgram) {
    const Tool& tool = GetParam();
    for (const bool heldExclusively : {false, true}) {
        SCOPED_TRACE(heldExclusively ? "held exclusively" : "held shared");
        SimProcess sim({"mono"});
        const UmockdevBridgeProcess bridge(sim.directory());
        const NodeHolder holder(bridge, "/dev/hidraw0", heldExclusively);

        const ProgramResult result = runProgram(tool.program, bridge.environment());

        const bool reached = tool.opensShared && !heldExclusively;
        EXPECT_EQ(result.exitCode, reached ? 0 : 1);
        EXPECT_EQ(result.out,
                  consoleOutput(tool.caption, {monoIdentity + (reached ? tool.monoDone
                                                                       : "connect failed "
                                                                         "win32api:32")}));
    }
}

INSTANTIATE_TEST_SUITE_P(Hidraw, UmockdevConsoleProgram, testing::ValuesIn(tools),
                         [](const testing::TestParamInfo<Tool>& param) {
                             return std::string(param.param.program);
                         });

// The identification screen is the same picture whichever backend sent it.
TEST(UmockdevRollcall, ScreenAsThroughTheSimulatorBackend) {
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

// A pad whose report descriptor does not parse: the Linux backend, which reads it from the
// hidraw node, refuses the pad as the simulator backend does, which is handed the same bytes.
TEST(UmockdevRollcall, AMalformedReportDescriptorIsRefusedAsThroughTheSimulatorBackend) {
    const std::vector<std::string> pads{"mono", "a2,descriptor=750895"};
    SimProcess viaHidraw(pads);
    SimProcess viaSimulator(pads);
    ProgramResult throughHidraw;
    {
        const UmockdevBridgeProcess bridge(viaHidraw.directory());
        throughHidraw = runProgram("rollcall", bridge.environment());
    }
    const ProgramResult throughSimulator =
        runProgram("rollcall", consoleEnvironment(viaSimulator.directory()));

    EXPECT_EQ(throughSimulator.exitCode, 1);
    EXPECT_EQ(throughSimulator.out,
              consoleOutput("Orvane Kiv Series - Identify Tablets",
                            {monoIdentity + "KIV-M320   fw: 1.0a - ok",
                             a2Identity + "connect failed NTSTATUS:-1072627711"}));
    EXPECT_EQ(throughHidraw.exitCode, throughSimulator.exitCode);
    EXPECT_EQ(throughHidraw.out, throughSimulator.out);
    EXPECT_EQ(throughHidraw.err, throughSimulator.err);
}

// The unplug reaches the program as the node's hang-up and ENODEV from its ioctls.
TEST(UmockdevRefreshcon, PadUnpluggedDuringTheReadyWait) {
    SimProcess sim({"mono,busyreads=1000,busyms=60000"});
    const UmockdevBridgeProcess bridge(sim.directory());
    ProgramRun run("refreshcon", {}, bridge.environment());

    ASSERT_TRUE(sim.waitFor("log mono: soft reset", 60s)) << sim.log();
    sim.control("unplug mono");
    const ProgramResult result = run.wait();

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              consoleOutput("Orvane Kiv Series - Soft Reset",
                            {monoIdentity + "  - failed (exception) device_removed_error"}));
}

QImage screenOf(const SimProcess& sim, const std::string& pad) {
    return QImage(QString::fromStdString(sim.screen(pad).string()))
        .convertToFormat(QImage::Format_RGB32);
}

// kivsim's description of what a pad's screen shows, from its list.
std::string pictureLine(const std::string& list, const std::string& pad) {
    const std::string start = pad + "/screen.png (";
    const auto at = list.find(start);
    if (at == std::string::npos) {
        return "(no screen line)";
    }
    const auto from = at + start.size();
    const auto end = list.find(")\n", from);
    return list.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

TEST(UmockdevPadcast, PicturesAsThroughTheSimulatorBackend) {
    const std::vector<std::string> pads{"mono", "a2"};
    SimProcess viaHidraw(pads);
    SimProcess viaSimulator(pads);
    const std::vector<std::string> arguments{"-scale:clip", KIV_DEMO_PICTURE};
    {
        const UmockdevBridgeProcess bridge(viaHidraw.directory());
        const ProgramResult result = runProgram("padcast", bridge.environment(), arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    ASSERT_EQ(
        runProgram("padcast", consoleEnvironment(viaSimulator.directory()), arguments).exitCode, 0);

    const std::string list = viaHidraw.control("list");
    for (const auto& pad : pads) {
        SCOPED_TRACE(pad);
        EXPECT_EQ(pictureLine(list, pad), "picture in monochrome zlib");
        const QImage want = screenOf(viaSimulator, pad);
        ASSERT_FALSE(want.isNull());
        EXPECT_EQ(screenOf(viaHidraw, pad), want);
    }
}

TEST(UmockdevPadcast, PadHeldByAnotherProgramIsSkipped) {
    SimProcess sim({"mono", "a2"});
    const UmockdevBridgeProcess bridge(sim.directory());
    const NodeHolder holder(bridge, "/dev/hidraw0", false);

    const ProgramResult result = runProgram("padcast", bridge.environment(), {KIV_DEMO_PICTURE});

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    const std::string list = sim.control("list");
    EXPECT_EQ(pictureLine(list, "mono"), "white");
    EXPECT_EQ(pictureLine(list, "a2"), "picture in monochrome zlib");
}

using Row = InkviewRow;
using Table = InkviewTable;

class Inkview {
public:
    explicit Inkview(const UmockdevBridgeProcess& bridge)
        : report_("table.jsonl"), run_("inkview", {}, environment(bridge, report_)) {}

    [[nodiscard]] std::vector<Table> tables() const { return readInkviewTables(report_.path()); }
    bool waitFor(const std::function<bool(const Table&)>& wanted) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto all = tables();
            if (!all.empty() && wanted(all.back())) {
                return true;
            }
            std::this_thread::sleep_for(20ms); // inkview rewrites its table file, polled
        }
        return false;
    }
    [[nodiscard]] std::string latest() const {
        const auto all = tables();
        return all.empty() ? "(no table)" : describe(all.back());
    }
    ProgramResult close() {
        ::kill(run_.pid(), SIGTERM);
        return run_.wait(30s);
    }

private:
    static EnvironmentChanges environment(const UmockdevBridgeProcess& bridge,
                                          const ScratchFile& report) {
        auto environment = bridge.environment();
        environment.insert({{"QT_QPA_PLATFORM", "offscreen"},
                            {"KIV_INKVIEW_REPORT", report.path().string()},
                            {"KIV_INKVIEW_CLOSE_MS", std::nullopt},
                            {"KIV_MESSAGEBOX_REPORT", std::nullopt}});
        return environment;
    }

    ScratchFile report_;
    ProgramRun run_;
};

bool penCellsEmpty(const Row& row) {
    for (int cell = rdy; cell <= sequence; ++cell) {
        if (!row.cells[cell].empty()) {
            return false;
        }
    }
    return true;
}

// Pen values arrive as input reports read from the node; an unplug is the node's hang-up and a
// plug is found by the rescan the udev monitor's uevent starts.
TEST(UmockdevInkview, LiveValuesUnplugReplugAndANewPadFromTheUdevMonitor) {
    SimProcess sim({"mono,name=p0", "a2,name=p1", "mono,name=p2"});
    sim.control("unplug p2");
    const UmockdevBridgeProcess bridge(sim.directory());
    Inkview viewer(bridge);

    std::set<std::string> seenX;
    ASSERT_TRUE(viewer.waitFor([&](const Table& t) {
        if (t.size() == 2 && !t[0].cells[x].empty()) {
            seenX.insert(t[0].cells[x]);
        }
        return seenX.size() >= 5 && t.size() == 2 && t[1].status() == "connected" &&
               !t[1].cells[x].empty();
    })) << viewer.latest();
    const auto first = viewer.tables().front();
    ASSERT_EQ(first.size(), 2U) << describe(first);
    EXPECT_EQ(first[0].cells[device], "2b7a:00a1:0100");
    EXPECT_EQ(first[1].cells[device], "2b7a:00a2:0105");
    EXPECT_EQ(first[0].tip, "/dev/hidraw0");
    EXPECT_EQ(first[1].tip, "/dev/hidraw1");
    EXPECT_EQ(viewer.tables().back()[0].cells[device], "KIV-M320");

    sim.control("plug p2");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 3 && t[2].status() == "connected" && !t[2].cells[x].empty();
    })) << viewer.latest();
    EXPECT_EQ(viewer.tables().back()[2].tip, "/dev/hidraw2");

    sim.control("unplug p0");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 3 && t[0].status() == "removed" && penCellsEmpty(t[0]);
    })) << viewer.latest();
    EXPECT_EQ(viewer.tables().back()[1].status(), "connected");

    // Plugged back in, the kernel names the pad's HID device anew; the row must follow it.
    sim.control("plug p0");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 3 && t[0].status() == "connected" && !t[0].cells[x].empty();
    })) << viewer.latest();
    EXPECT_EQ(viewer.tables().back()[0].tip, "/dev/hidraw0");

    const ProgramResult result = viewer.close();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const Table last = viewer.tables().back();
    ASSERT_EQ(last.size(), 3U) << describe(last);
    for (std::size_t row = 0; row < last.size(); ++row) {
        EXPECT_EQ(last[row].status(), "disconnected") << describe(last);
        EXPECT_TRUE(penCellsEmpty(last[row])) << describe(last);
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
