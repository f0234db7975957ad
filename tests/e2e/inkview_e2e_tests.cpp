// inkview run offscreen against kivsim pads, watched through its table test hook: the rows and
// their order, live pen values from the trace kivsim replays, unplug and replug, a new pad, a
// pad another program holds, and closing.

#include "e2e/InkviewTable.h"
#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "sim/model/PenTrace.h"
#include "support/simprocess/SimProcess.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

using Tabrix::Testing::SimProcess;

using Row = InkviewRow;
using Table = InkviewTable;

// One inkview process offscreen on the simulator's pads, with its table hook on.
class Inkview {
public:
    explicit Inkview(const SimProcess& sim, EnvironmentChanges more = {})
        : report_("table.jsonl"), run_("inkview", {}, environment(sim, report_, std::move(more))) {}

    std::vector<Table> tables() const { return readInkviewTables(report_.path()); }

    // Waits until the latest table satisfies `wanted`; false after 20 s.
    bool waitFor(const std::function<bool(const Table&)>& wanted) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto all = tables();
            if (!all.empty() && wanted(all.back())) {
                return true;
            }
            // inkview rewrites its table file at most every 50 ms; polled
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string latest() const {
        const auto all = tables();
        return all.empty() ? "(no table)" : describe(all.back());
    }

    // Closes the window as its close button does and waits for the program.
    ProgramResult close() {
        ::kill(run_.pid(), SIGTERM);
        return run_.wait(std::chrono::seconds(30));
    }

private:
    static EnvironmentChanges environment(const SimProcess& sim, const ScratchFile& report,
                                          EnvironmentChanges more) {
        more.insert({{"KIV_SIM_DIR", sim.directory().string()},
                     {"QT_QPA_PLATFORM", "offscreen"},
                     {"KIV_INKVIEW_REPORT", report.path().string()},
                     {"KIV_INKVIEW_CLOSE_MS", std::nullopt},
                     {"KIV_MESSAGEBOX_REPORT", std::nullopt}});
        return more;
    }

    ScratchFile report_;
    ProgramRun run_;
};

bool allStatus(const Table& table, std::size_t rows, const std::string& status) {
    if (table.size() != rows) {
        return false;
    }
    for (const auto& row : table) {
        if (row.status() != status) {
            return false;
        }
    }
    return true;
}

// Every row ended: "disconnected", pen cells empty.
void expectClosedCleanly(Inkview& viewer, std::size_t rows) {
    const ProgramResult result = viewer.close();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto tables = viewer.tables();
    ASSERT_FALSE(tables.empty());
    const Table& last = tables.back();
    ASSERT_EQ(last.size(), rows) << describe(last);
    for (const auto& row : last) {
        EXPECT_EQ(row.status(), "disconnected") << describe(last);
        for (int cell = rdy; cell <= sequence; ++cell) {
            EXPECT_EQ(row.cells[cell], "") << describe(last);
        }
    }
}

// The x, y and pressure values of the trace's pen samples.
struct TraceValues {
    std::set<std::string> x, y, pressure;
};

TraceValues traceValues() {
    TraceValues values;
    for (const auto& timed : Tabrix::Kivsim::loadHidRecording(KIV_TRACE_FILE).samples) {
        if (timed.report.empty()) {
            values.pressure.insert(std::to_string(timed.sample.pressure));
            values.x.insert(std::to_string(timed.sample.x));
            values.y.insert(std::to_string(timed.sample.y));
        }
    }
    return values;
}

// The statuses a row went through, repeats removed.
std::vector<std::string> statusHistory(const std::vector<Table>& tables, std::size_t row) {
    std::vector<std::string> history;
    for (const auto& table : tables) {
        if (row < table.size() && (history.empty() || history.back() != table[row].status())) {
            history.push_back(table[row].status());
        }
    }
    return history;
}

} // namespace

TEST(InkviewE2e, RowsInOrderWithLiveValuesFromTheTrace) {
    SimProcess sim({"mono,name=p0,penmodes=0+1+3", "colour,name=p1"}, KIV_TRACE_FILE);
    Inkview viewer(sim);
    const auto values = traceValues();
    ASSERT_GT(values.x.size(), 10U);

    // Enough samples to see the pen move in every field.
    std::set<std::string> seenX;
    ASSERT_TRUE(viewer.waitFor([&](const Table& table) {
        if (table.size() == 2 && !table[0].cells[x].empty()) {
            seenX.insert(table[0].cells[x]);
        }
        return seenX.size() >= 5 && table[1].cells[sequence] != "";
    })) << viewer.latest();

    const auto tables = viewer.tables();
    const Table& first = tables.front();
    ASSERT_EQ(first.size(), 2U) << describe(first);
    EXPECT_EQ(first[0].cells[device], "2b7a:00a1:0100");
    EXPECT_EQ(first[1].cells[device], "2b7a:00a5:0203");
    EXPECT_EQ(first[0].tip, "kivsim/p0/hid");
    EXPECT_EQ(first[1].tip, "kivsim/p1/hid");
    for (std::size_t row = 0; row < 2; ++row) {
        const auto history = statusHistory(tables, row);
        EXPECT_EQ(history, (std::vector<std::string>{"connecting", "connected"}));
    }
    const Table& now = tables.back();
    EXPECT_EQ(now[0].cells[device], "KIV-M320");
    EXPECT_EQ(now[1].cells[device], "KIV-C800");

    // Each row shows its own pad: row 0's numbers are all the trace's, and both rows carry
    // a time count and a sequence number (pen report mode 3).
    for (const auto& table : tables) {
        const Row& row = table[0];
        if (!row.cells[x].empty()) {
            EXPECT_TRUE(values.x.count(row.cells[x])) << row.cells[x];
            EXPECT_TRUE(values.y.count(row.cells[y])) << row.cells[y];
            EXPECT_TRUE(values.pressure.count(row.cells[pressure])) << row.cells[pressure];
        }
    }
    for (const auto& row : now) {
        EXPECT_NE(row.cells[timeCount], "") << describe(now);
        EXPECT_NE(row.cells[sequence], "") << describe(now);
        EXPECT_EQ(row.cells[rdy], "1") << describe(now);
    }
    expectClosedCleanly(viewer, 2);
}

TEST(InkviewE2e, UnplugReplugAndANewPad) {
    SimProcess sim({"mono,name=p0", "a2,name=p1", "mono,name=p2"});
    sim.control("unplug p2");
    Inkview viewer(sim);
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return allStatus(t, 2, "connected") && !t[0].cells[x].empty();
    })) << viewer.latest();

    // The end state of a removed pad: its pen cells emptied, the other row untouched.
    sim.control("unplug p0");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        bool empty = true;
        for (int cell = rdy; cell <= sequence; ++cell) {
            empty = empty && t[0].cells[cell].empty();
        }
        return t[0].status() == "removed" && empty;
    })) << viewer.latest();
    EXPECT_EQ(viewer.tables().back()[1].status(), "connected");

    sim.control("plug p0");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t[0].status() == "connected" && !t[0].cells[x].empty();
    })) << viewer.latest();
    const auto afterReplug = viewer.tables();
    EXPECT_EQ(statusHistory(afterReplug, 0),
              (std::vector<std::string>{"connecting", "connected", "removed", "connecting",
                                        "connected"}));
    EXPECT_EQ(afterReplug.back().size(), 2U) << "same row, not a new one";

    sim.control("plug p2");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 3 && t[2].status() == "connected";
    })) << viewer.latest();
    EXPECT_EQ(viewer.tables().back()[2].tip, "kivsim/p2/hid");
    expectClosedCleanly(viewer, 3);
}

TEST(InkviewE2e, TlsPadsFollowTheHidPadsOnSecureRowsWithLiveValues) {
    SimProcess sim({"mono,name=p0", "tls,name=t0"}, KIV_TRACE_FILE);
    Inkview viewer(sim);
    const auto values = traceValues();
    std::set<std::string> seenX;
    ASSERT_TRUE(viewer.waitFor([&](const Table& table) {
        if (table.size() == 2 && !table[1].cells[x].empty()) {
            seenX.insert(table[1].cells[x]);
        }
        return seenX.size() >= 5 && table[0].status() == "connected";
    })) << viewer.latest();

    const auto tables = viewer.tables();
    const Table& first = tables.front();
    ASSERT_EQ(first.size(), 2U) << describe(first);
    EXPECT_EQ(first[1].cells[device], "kivsim/t0/tls");
    EXPECT_EQ(first[1].tip, "kivsim/t0/tls");
    EXPECT_EQ(statusHistory(tables, 1),
              (std::vector<std::string>{"connecting", "connected (secure)"}));
    const Row& now = tables.back()[1];
    EXPECT_EQ(now.cells[device], "KIV-T800");
    EXPECT_EQ(now.cells[rdy], "1");
    EXPECT_NE(now.cells[timeCount], "");
    EXPECT_NE(now.cells[sequence], "");
    for (const auto& table : tables) {
        const Row& row = table[1];
        if (!row.cells[x].empty()) {
            EXPECT_TRUE(values.x.count(row.cells[x])) << row.cells[x];
            EXPECT_TRUE(values.y.count(row.cells[y])) << row.cells[y];
            EXPECT_TRUE(values.pressure.count(row.cells[pressure])) << row.cells[pressure];
        }
    }

    // Unplugged and back: the same row, through "removed", secure again.
    sim.control("unplug t0");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t[1].status() == "removed" && t[1].cells[x].empty();
    })) << viewer.latest();
    sim.control("plug t0");
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t[1].status() == "connected (secure)" && !t[1].cells[x].empty();
    })) << viewer.latest();
    EXPECT_EQ(statusHistory(viewer.tables(), 1),
              (std::vector<std::string>{"connecting", "connected (secure)", "removed", "connecting",
                                        "connected (secure)"}));
    expectClosedCleanly(viewer, 2);
}

TEST(InkviewE2e, WithoutTheTlsLibrariesTheTlsRowSaysSoAndHidPadsWork) {
    SimProcess sim({"mono,name=p0", "tls,name=t0"});
    const ScratchFile noLibraries("no-openssl");
    std::filesystem::create_directory(noLibraries.path());
    Inkview viewer(sim, {{"KIV_OPENSSL_DIR", noLibraries.path().string()}});
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 2 && t[0].status() == "connected" && !t[0].cells[x].empty() &&
               t[1].status() == "No OpenSSL libraries";
    })) << viewer.latest();

    const ProgramResult result = viewer.close();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const Table last = viewer.tables().back();
    EXPECT_EQ(last[0].status(), "disconnected") << describe(last);
    EXPECT_EQ(last[1].status(), "No OpenSSL libraries") << describe(last);
    EXPECT_EQ(last[1].cells[device], "kivsim/t0/tls") << "never connected, so never named";
}

// A pad replugged while its pen rests on one point: the row shows the pen cells again.
TEST(InkviewE2e, ReplugWithThePenAtRestShowsThePenCells) {
    SimProcess sim({"mono,name=p0"}, KIV_STILL_TRACE_FILE);
    Inkview viewer(sim);
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 1 && t[0].status() == "connected" && t[0].cells[x] == "5000";
    })) << viewer.latest();
    sim.control("replug p0");
    ASSERT_TRUE(viewer.waitFor([&viewer](const Table& t) {
        return statusHistory(viewer.tables(), 0).size() == 5 && t[0].status() == "connected" &&
               t[0].cells[timeCount] != "";
    })) << viewer.latest();
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t[0].cells[x] == "5000" && t[0].cells[y] == "2500" && t[0].cells[rdy] == "1" &&
               t[0].cells[pressure] == "1200";
    })) << viewer.latest();
    EXPECT_EQ(statusHistory(viewer.tables(), 0),
              (std::vector<std::string>{"connecting", "connected", "removed", "connecting",
                                        "connected"}));
    expectClosedCleanly(viewer, 1);
}

// The rows take pen values in batches; state changes must still all show, in order: a pad at
// 1000 reports/s replugged again and again goes through every one, beside a pad that keeps
// streaming.
TEST(InkviewE2e, EveryStateChangeShowsWhilePenValuesAreCoalesced) {
    SimProcess sim({"mono,name=p0,penrate=1000", "colour,name=p1,penrate=1000"});
    Inkview viewer(sim);
    const auto streaming = [](const Table& t) {
        return allStatus(t, 2, "connected") && !t[0].cells[x].empty() && !t[1].cells[x].empty();
    };
    ASSERT_TRUE(viewer.waitFor(streaming)) << viewer.latest();
    constexpr int replugs = 8;
    std::vector<std::string> expected{"connecting", "connected"};
    for (int replug = 1; replug <= replugs; ++replug) {
        sim.control("replug p0 50");
        expected.insert(expected.end(), {"removed", "connecting", "connected"});
        ASSERT_TRUE(viewer.waitFor([&](const Table& t) {
            return statusHistory(viewer.tables(), 0).size() == expected.size() && streaming(t);
        })) << "replug "
            << replug << ": " << viewer.latest();
    }
    const auto tables = viewer.tables();
    EXPECT_EQ(statusHistory(tables, 0), expected);
    EXPECT_EQ(statusHistory(tables, 1), (std::vector<std::string>{"connecting", "connected"}));
    expectClosedCleanly(viewer, 2);
}

// Four fast pads, one of them drawn in an ink window, closed: every worker ends at once
// whatever is queued, and every pad is free again.
TEST(InkviewE2e, ClosingWithFastPadsAndAnInkWindowEndsPromptlyAndFreesThePads) {
    SimProcess sim({"mono,name=p0,penrate=1000", "colour,name=p1,penrate=1000",
                    "a2,name=p2,penrate=1000", "tls,name=t0,penrate=1000"});
    Inkview viewer(sim, {{"KIV_INKVIEW_INK", "0"}});
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 4 && t[0].status() == "connected" &&
               t[3].status() == "connected (secure)" && !t[0].cells[x].empty() &&
               !t[3].cells[x].empty();
    })) << viewer.latest();
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the pads stream on for a while
    const auto closing = std::chrono::steady_clock::now();
    const ProgramResult result = viewer.close();
    const auto took = std::chrono::steady_clock::now() - closing;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // A second is the stated bound; five leave room for a loaded machine, and before the
    // mend closing took half a minute.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(sim.waitEveryPadClosed(std::chrono::seconds(5)));
    const Table last = viewer.tables().back();
    for (const auto& row : last) {
        EXPECT_EQ(row.status(), "disconnected") << describe(last);
    }
}

// A row whose run fails lets its pad go at once: with the window still open, wipecon run
// beside it serves the pad, where it used to be refused with win32api:32 until inkview was
// closed.
TEST(InkviewE2e, ARowThatFailedLeavesItsPadToTheNextProgram) {
    const std::string notFunctioning = "A device attached to the system is not functioning.";
    struct Case {
        const char* name;
        std::string pad;
        std::string before; // kivsim ctl, before inkview starts
        std::string during; // once the row shows pen data
        std::string status;
        std::string wipedLine;
    };
    const std::vector<Case> cases{
        {"GarbledInformation", "mono", "garble mono 0x08", "",
         "runtime error: report id doesn't match the id asked for",
         "2b7a:00a1:0100  - KIV-M320   fw: 1.0a - done"},
        {"RefusedInformation", "mono", "refuse mono 0x08", "",
         "system error: HidD_GetFeature: " + notFunctioning + " win32api:31 " + notFunctioning,
         "2b7a:00a1:0100  - KIV-M320   fw: 1.0a - done"},
        // A pen frame of 8 bytes, too short for its sample.
        {"ShortTlsPenFrame", "tls", "", "frame tls 0000000801040000",
         "runtime error: decodeReport(): the ForwardIterator did not have enough elements to "
         "decode the requested InputReport",
         "kivsim/tls/tls - KIV-T800   fw: 3.02.7 - done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim({c.pad});
        if (!c.before.empty()) {
            sim.control(c.before);
        }
        Inkview viewer(sim);
        if (!c.during.empty()) {
            ASSERT_TRUE(viewer.waitFor([](const Table& t) {
                return t.size() == 1 && !t[0].cells[x].empty();
            })) << viewer.latest();
            sim.control(c.during);
        }
        ASSERT_TRUE(viewer.waitFor([&c](const Table& t) {
            return t.size() == 1 && t[0].status() == c.status;
        })) << viewer.latest();
        // The row says so only once the pad is let go; kivsim learns of it a moment later.
        const auto shown = std::chrono::steady_clock::now();
        EXPECT_TRUE(sim.waitFor("closed " + c.pad, std::chrono::seconds(5)))
            << "the failed row still holds the pad";
        std::cout << "[ measured ] " << c.name << ": the pad closed "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - shown)
                         .count()
                  << " ms after its row showed the failure\n";
        sim.control("heal " + c.pad);
        const ProgramResult wiped = ProgramRun("wipecon", {}, consoleEnvironment(sim.directory()))
                                        .wait(std::chrono::seconds(20));
        EXPECT_EQ(wiped.out,
                  consoleOutput("Orvane Kiv Series - Clear Tablet Screens", {c.wipedLine}));
        const auto tables = viewer.tables();
        ASSERT_FALSE(tables.empty());
        EXPECT_EQ(tables.back()[0].status(), c.status) << "the row keeps what it said";
        const ProgramResult closed = viewer.close();
        EXPECT_EQ(closed.exitCode, 0) << closed.err;
    }
}

// Closing the window while a pad does not answer its connect: the connect is given up at
// once, where it used to run its course (five status reads of 5 s each on a HID pad, the
// handshake's 5 s on a TLS pad), and the pad is let go.
TEST(InkviewE2e, ClosingDuringAnUnansweredConnectEndsPromptly) {
    struct Case {
        const char* name;
        std::string pad;
        std::string silence;
        std::string underWay; // kivsim wait condition: the connect waits for the pad
    };
    const std::vector<Case> cases{
        {"HidStatusReads", "mono", "silent mono", "opened mono"},
        {"TlsHandshake", "tls", "silent tls handshake",
         "log tls: ClientHello swallowed (silent handshake)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim({c.pad});
        sim.control(c.silence);
        Inkview viewer(sim);
        ASSERT_TRUE(sim.waitFor(c.underWay));
        // A moment for the first request to be under way; nothing kivsim can wait for shows it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto closing = std::chrono::steady_clock::now();
        const ProgramResult result = viewer.close();
        const auto took = std::chrono::steady_clock::now() - closing;
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // About a second is the aim; three leave room for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(3));
        std::cout << "[ measured ] " << c.name << ": closed in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        EXPECT_TRUE(sim.waitEveryPadClosed(std::chrono::seconds(5)));
        const auto tables = viewer.tables();
        ASSERT_FALSE(tables.empty());
        EXPECT_EQ(tables.back()[0].status(), "disconnected") << describe(tables.back());
    }
}

TEST(InkviewE2e, PadHeldByAnotherProgramIsShared) {
    SimProcess sim({"mono,name=p0", "mono,name=p1"});
    const SimProcess::Holder holder = sim.hold("kivsim/p0/hid", false);
    ASSERT_EQ(holder.result(), 0);
    Inkview viewer(sim);
    ASSERT_TRUE(viewer.waitFor([](const Table& t) {
        return t.size() == 2 && t[0].status() == "connected (shared)" &&
               t[1].status() == "connected" && !t[0].cells[x].empty();
    })) << viewer.latest();
    expectClosedCleanly(viewer, 2);
}

} // namespace Tabrix::Kivutilities::Testing

namespace Tabrix::Kivutilities::Testing {

// A failure while the window is set up (here: the device changes cannot be watched) shows the
// error box and ends the program with 0.
TEST(InkviewE2e, SetupFailureShowsTheErrorBox) {
    const ScratchFile box("box.json");
    const ScratchFile missing("no-simulator-here");
    const ProgramResult result =
        runProgram("inkview", {{"KIV_SIM_DIR", missing.path().string()},
                               {"QT_QPA_PLATFORM", "offscreen"},
                               {"KIV_MESSAGEBOX_REPORT", box.path().string()},
                               {"KIV_INKVIEW_REPORT", std::nullopt}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::ifstream in(box.path());
    const std::string report((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(report.find("\"text\": \"std::exception: inotify_add_watch: The system cannot find "
                          "the file specified.\""),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"icon\": \"error\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"title\": \"\""), std::string::npos) << report;
}

// With no display to open (none named, or one that does not answer) inkview says why on
// standard error and ends without opening a pad: the pad's pen mode stays as it was.
TEST(InkviewE2e, WithoutADisplayItEndsAndLeavesThePadsAlone) {
    SimProcess sim({"mono,name=p0,penmodes=0+1+3"});
    const std::vector<std::pair<std::string, EnvironmentChanges>> displays{
        {"none named", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}},
        {"one that does not answer", {{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}}},
    };
    for (const auto& [name, display] : displays) {
        SCOPED_TRACE(name);
        EnvironmentChanges environment = display;
        environment.insert({{"KIV_SIM_DIR", sim.directory().string()},
                            {"QT_QPA_PLATFORM", std::nullopt},
                            {"KIV_INKVIEW_REPORT", std::nullopt},
                            {"KIV_MESSAGEBOX_REPORT", std::nullopt}});
        ProgramRun run("inkview", {}, environment);
        const ProgramResult result = run.wait(std::chrono::seconds(30));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find("no window can be opened"), std::string::npos) << result.err;
        const std::string pads = sim.control("list --json");
        EXPECT_NE(pads.find("\"penMode\":0"), std::string::npos) << pads;
    }
}

} // namespace Tabrix::Kivutilities::Testing
