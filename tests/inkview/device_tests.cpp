// The viewer's worker on a scripted pad: the pen phase, what it writes into its row and when,
// and the Status texts of every way a run ends.

#include "support/fakepad/FakePad.h"
#include "tests/support/fakeplatform/FakePlatform.h"
#include "utilities/inkview/Device.h"
#include "utilities/inkview/ViewerDialog.h"
#include "utility/cpp/Win32Error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Inkview {
namespace {

using Kiv::Interface;
using Kiv::Report;
using Kiv::Testing::FakePad;

struct Write {
    int column;
    std::wstring text;
    friend bool operator==(const Write&, const Write&) = default;
};

std::ostream& operator<<(std::ostream& out, const Write& write) {
    return out << write.column << ":" << std::string(write.text.begin(), write.text.end());
}

class RecordedCells : public RowCells {
public:
    void setCells(int row, std::span<const CellText> cells) override {
        std::unique_lock lock(mutex_);
        EXPECT_EQ(row, 4);
        for (const auto& cell : cells) {
            writes_.push_back({cell.column, cell.text});
        }
        changed_.notify_all();
        if (held_) {
            // A UI thread that has fallen behind: the writer waits here.
            writerHeld_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
        }
    }
    void setExtent(int row, const TabletExtent& extent) override {
        const std::lock_guard lock(mutex_);
        EXPECT_EQ(row, 4);
        extents_.push_back(extent.maxX);
    }
    std::vector<std::uint16_t> extents() {
        const std::lock_guard lock(mutex_);
        return extents_;
    }
    // The next write waits until release(); true once a writer waits.
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
        writerHeld_ = false;
    }
    bool waitWriterHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return writerHeld_; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    bool waitFor(const Write& write,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find(writes_.begin(), writes_.end(), write) != writes_.end();
        });
    }
    std::vector<Write> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(writes_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Write> writes_;
    std::vector<std::uint16_t> extents_;
    bool held_ = false;
    bool writerHeld_ = false;
};

class ScriptedDevice : public Device {
public:
    ScriptedDevice(RowCells& cells, FakePad& pad) : Device(cells, 4), pad_(pad) {}
    ~ScriptedDevice() override {
        interrupt(); // a test that failed half-way may leave it running
        join();
    }
    ConnectResult connect() override {
        if (!pad_.isConnected()) {
            pad_.connect(); // as the real ones open their pad again on a restart
        }
        return {{}, L"connected", false, &pad_};
    }
    void interrupt() override {
        pad_.queueInterrupt();
        pad_.queueNotifyAll();
    }
    void release() override { pad_.disconnect(); }
    std::wstring identifier() const override { return L"scripted"; }

private:
    FakePad& pad_;
};

// rdy 1, sw 0, pressure 0, x 1, y 0.
const Report probe{0x01, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00};
const std::vector<Write> probeWrites{{2, L"1"}, {3, L"0"}, {4, L"1"}, {5, L"0"}, {6, L"0"}};
const std::vector<Write> endWrites{
    {1, L"disconnected"}, {2, L""}, {3, L""}, {4, L""}, {5, L""}, {6, L""}, {7, L""}, {8, L""}};

class Worker : public testing::Test {
protected:
    FakePad pad;
    RecordedCells cells;
    ScriptedDevice device{cells, pad};

    void SetUp() override { pad.setInformation("KIV-T1", 1, 0); }

    // Starts the worker and returns its writes once its queue takes reports (the probe's last
    // cell, pressure, shows).
    std::vector<Write> startAndProbe() {
        device.start();
        do {
            pad.queueReport(probe);
        } while (!cells.waitFor({6, L"0"}, std::chrono::milliseconds(5)));
        return cells.take();
    }
    std::vector<Write> stop() {
        device.interrupt();
        device.join();
        EXPECT_TRUE(device.done());
        return cells.take();
    }
    std::vector<std::uint8_t> penModesSet() const {
        std::vector<std::uint8_t> modes;
        for (const auto& set : pad.sets()) {
            if (set.reportId() == Kiv::ReportId::PenReportMode) {
                modes.push_back(set.report.at(1));
            }
        }
        return modes;
    }
};

TEST_F(Worker, ShowsModelThenEveryFieldOfTheFirstSample) {
    std::vector<Write> expected{{1, L"connecting"}, {1, L"connected"}, {0, L"KIV-T1"}};
    expected.insert(expected.end(), probeWrites.begin(), probeWrites.end());
    EXPECT_EQ(startAndProbe(), expected);
    EXPECT_EQ(stop(), endWrites);
    EXPECT_EQ(penModesSet(), std::vector<std::uint8_t>{3});
}

// Only changed sample fields are written, in the order rdy, sw, x, y, pressure; the time count
// and sequence always; other reports and a report cut short write nothing.
TEST_F(Worker, WritesChangedFieldsAndCountsOnly) {
    startAndProbe();
    pad.queueReport({0x34, 0xA1, 0x23, 0x04, 0x56, 0x07, 0x89, 0, 5, 0, 6});
    pad.queueReport({0x34, 0xA1, 0x23, 0x04, 0x56, 0x07, 0x89, 0, 7, 0, 8});
    pad.queueReport({0x14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    pad.queueReport({0x30, 0xA1, 0x23, 0x05, 0x00, 0x07, 0x89, 0, 9});
    pad.queueReport({0x34, 0xA1, 0x23, 0x05, 0x00, 0x07, 0x89, 0, 9, 0});
    pad.queueReport({0x01, 0xA1, 0x23, 0x03, 0xE7, 0x07, 0x89});
    ASSERT_TRUE(cells.waitFor({4, L"999"}));
    std::vector<Write> expected{{3, L"2"},    {4, L"1110"}, {5, L"1929"}, {6, L"291"},
                                {7, L"5"},    {8, L"6"},    {7, L"7"},    {8, L"8"},
                                {4, L"1280"}, {7, L"9"},    {4, L"999"}};
    expected.insert(expected.end(), endWrites.begin(), endWrites.end());
    EXPECT_EQ(stop(), expected);
}

// Sealed pen reports (pairs, pairs with counts, singles with counts) hold cipher text: the
// row says "sealed" once, not numbers, and a plain sample after them fills every cell again.
TEST_F(Worker, SealedPenReportsShowAsSealedNotAsCoordinates) {
    startAndProbe();
    const Report pair{0x10, 0xDE, 0xAD, 0xBE, 0xEF, 0xA1, 0x23, 0x04, 0x56,
                      0x07, 0x89, 0x81, 0x00, 0x01, 0x02, 0x03, 0x04};
    Report pairCounts = pair;
    pairCounts[0] = 0x31;
    pairCounts.insert(pairCounts.end(), {0, 7, 0, 8});
    Report single = pair;
    single[0] = 0x33;
    for (const Report& report : {pair, pairCounts, single}) {
        pad.queueReport(report);
    }
    pad.queueReport(probe);
    ASSERT_TRUE(cells.waitFor({6, L"0"}));
    std::vector<Write> expected{{2, L"sealed"}, {3, L"sealed"}, {4, L"sealed"}, {5, L"sealed"},
                                {6, L"sealed"}, {7, L""},       {8, L""}};
    expected.insert(expected.end(), probeWrites.begin(), probeWrites.end());
    expected.insert(expected.end(), endWrites.begin(), endWrites.end());
    EXPECT_EQ(stop(), expected);
}

// A pad replugged with its pen resting where it rested: the restarted worker shows the same
// sample again rather than leaving the cells empty.
TEST_F(Worker, ARestartShowsTheSampleTheLastRunEndedWith) {
    startAndProbe();
    stop();
    device.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        pad.queueReport(probe);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the pen cells stay empty: " << testing::PrintToString(cells.take());
    } while (!cells.waitFor({6, L"0"}, std::chrono::milliseconds(5)));
    auto writes = cells.take();
    writes.erase(writes.begin(), writes.end() - static_cast<std::ptrdiff_t>(probeWrites.size()));
    EXPECT_EQ(writes, probeWrites);
    stop();
}

// Closing while the UI is behind and reports pile up: the worker ends after the report in
// hand, whatever is still queued.
TEST_F(Worker, StopLeavesTheBacklogUnread) {
    startAndProbe();
    cells.hold();
    for (std::uint8_t count = 0; count < 200; ++count) {
        pad.queueReport({0x30, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0, count});
    }
    ASSERT_TRUE(cells.waitWriterHeld());
    device.stop();
    cells.release();
    device.join();
    const auto writes = cells.take();
    const auto timeCounts = std::count_if(writes.begin(), writes.end(),
                                          [](const Write& write) { return write.column == 7; });
    EXPECT_EQ(timeCounts, 1 + 1) << "the report in hand, and the emptied cell at the end";
}

// The tablet's extent is read only for an ink window: a pad whose Capability is slow holds up
// nothing until one is opened.
TEST_F(Worker, ReadsTheExtentOnlyOnceAnInkWindowShowsTheRow) {
    Kiv::Protocol::Capability capability{};
    capability.tabletMaxX = 9000;
    pad.setCapability(capability);
    startAndProbe();
    EXPECT_EQ(pad.getCount(Kiv::ReportId::Capability), 0U);
    device.setInkOpen(true);
    pad.queueReport(probe);
    pad.queueReport({0x01, 0x80, 0x00, 0x00, 0x02, 0x00, 0x00});
    ASSERT_TRUE(cells.waitFor({4, L"2"}));
    EXPECT_EQ(cells.extents(), std::vector<std::uint16_t>{9000});
    EXPECT_EQ(pad.getCount(Kiv::ReportId::Capability), 1U);
    stop();
}

TEST_F(Worker, FallsBackToPenModeOneAndGoesOnWithout) {
    const auto refused = std::make_exception_ptr(Interface::io_error());
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        FakePad fresh;
        fresh.setInformation("KIV-T2", 1, 0);
        for (int nth = 1; nth <= failures; ++nth) {
            fresh.failSet(refused, 1, Kiv::ReportId::PenReportMode);
        }
        RecordedCells freshCells;
        ScriptedDevice worker(freshCells, fresh);
        worker.start();
        // The phase still takes reports after the fallback, whatever its outcome.
        do {
            fresh.queueReport(probe);
        } while (!freshCells.waitFor({6, L"0"}, std::chrono::milliseconds(5)));
        worker.interrupt();
        worker.join();
        std::vector<std::uint8_t> modes;
        for (const auto& set : fresh.sets()) {
            if (set.reportId() == Kiv::ReportId::PenReportMode) {
                modes.push_back(set.report.at(1));
            }
        }
        // Refused Sets are not recorded: the pad saw mode 3, then mode 1.
        EXPECT_EQ(fresh.setCount(Kiv::ReportId::PenReportMode), 2U);
        EXPECT_EQ(modes,
                  failures == 1 ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{});
    }
}

TEST_F(Worker, UnplugShowsRemovedAndEmptiesTheCells) {
    startAndProbe();
    pad.unplug();
    ASSERT_TRUE(cells.waitFor({1, L"removed"}));
    device.join();
    std::vector<Write> expected{{1, L"removed"}};
    expected.insert(expected.end(), endWrites.begin() + 1, endWrites.end());
    EXPECT_EQ(cells.take(), expected);
    EXPECT_TRUE(device.done());
}

// ---- a HID row on the platform fake: what it holds when its run ends ----------------------

const std::wstring padPath = L"/dev/hidraw-pad";

std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// How the fake pad answers a feature get: the Status report says ready unless scripted.
using GetAnswer = std::function<std::error_code(std::uint8_t* buffer, std::size_t length)>;

GetAnswer readyAnd(std::function<std::error_code(std::uint8_t*, std::size_t)> information) {
    return [information](std::uint8_t* buffer, std::size_t length) {
        if (buffer[0] == Kiv::ReportId::Information) {
            return information(buffer, length);
        }
        std::fill(buffer + 1, buffer + length, 0); // Status: ready
        return std::error_code{};
    };
}

class UsbRow : public testing::Test {
protected:
    UsbRow() { hid->setValueCaps(Platform::HidReportKind::input, {{0x01, 6}}); }
    ~UsbRow() override {
        device.stop(); // a test that failed half-way may leave it running
        device.join();
    }

    Testing::FakePlatform platform;
    std::shared_ptr<Testing::FakeHidDevice> hid =
        platform.addHidDevice(padPath, {Kiv::KivVendorId, 0x00A3, 0x0100});
    RecordedCells cells;
    Device_USB device{
        cells, 4, Kiv::UsbPadDevice(Kiv::KivVendorId, 0x00A3, 0x0100, padPath, L"", 100), platform};
};

struct RunFailure {
    const char* name;
    GetAnswer answer;
    std::wstring status;
};

// However a run fails, the pad is no longer held once the row says so: another program can
// use it while the window stays open.
TEST_F(UsbRow, ARunThatFailsLetsThePadGoBeforeTheRowSaysWhy) {
    const std::wstring notFunctioning = L"A device attached to the system is not functioning.";
    const std::vector<RunFailure> failures{
        {"GarbledInformation", readyAnd([](std::uint8_t* buffer, std::size_t length) {
             std::fill(buffer, buffer + length, 0x5A);
             return std::error_code{};
         }),
         L"runtime error: report id doesn't match the id asked for"},
        {"RefusedInformation",
         readyAnd([](std::uint8_t*, std::size_t) { return win32(Win32::ERROR_GEN_FAILURE_CODE); }),
         L"system error: HidD_GetFeature: " + notFunctioning + L" win32api:31 " + notFunctioning},
        {"StatusNeverReadable",
         [](std::uint8_t*, std::size_t) { return win32(Win32::ERROR_GEN_FAILURE_CODE); },
         L"connect failed: " + notFunctioning},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        hid->onGetFeature(failure.answer);
        device.start();
        ASSERT_TRUE(cells.waitFor({Column::status, failure.status}))
            << testing::PrintToString(cells.take());
        EXPECT_EQ(hid->openHandles(), 0U) << "the failed row still holds the pad";
        device.join();
        EXPECT_EQ(hid->openHandles(), 0U);
        cells.take();
    }
}

// Closing the window while the pad does not answer its connect: the worker gives up at once
// instead of waiting out five status reads of 5 s each, and lets the pad go.
TEST_F(UsbRow, StoppingDuringAnUnansweredConnectEndsAtOnceAndReleasesThePad) {
    hid->silence();
    device.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its first status read waits
    const auto stopping = std::chrono::steady_clock::now();
    device.stop();
    device.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
    EXPECT_EQ(hid->openHandles(), 0U);
    const auto writes = cells.take();
    const std::vector<Write> expected{{Column::status, L"connecting"},
                                      {Column::status, L"disconnected"}};
    ASSERT_GE(writes.size(), expected.size());
    EXPECT_EQ(std::vector<Write>(writes.begin(), writes.begin() + 2), expected)
        << "no retry shown for a connect given up on: " << testing::PrintToString(writes);
}

TEST(InkviewTexts, FailuresBecomeStatusTexts) {
    const std::vector<std::pair<std::exception_ptr, std::wstring>> cases{
        {std::make_exception_ptr(Interface::device_removed_error()), L"removed"},
        {std::make_exception_ptr(
             std::system_error(std::error_code(5, std::generic_category()), "ReadFile")),
         L"system error: ReadFile: Input/output error generic:5 Input/output error"},
        {std::make_exception_ptr(Interface::timeout_error()), L"runtime error: timeout_error"},
        {std::make_exception_ptr(std::runtime_error("")), L"runtime error: Unknown exception"},
        {std::make_exception_ptr(std::logic_error("Invalid Protocol::Status value")), L"err"},
        {std::make_exception_ptr(42), L"err"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(failureText(failure), text);
    }
}

TEST(InkviewTexts, ConnectFailureNamesTheCodeWhenItHasNoMessage) {
    class Silent : public std::error_category {
        const char* name() const noexcept override { return "win32api"; }
        std::string message(int) const override { return {}; }
    };
    static const Silent silent;
    EXPECT_EQ(connectFailedText(std::error_code(32, silent)), L"connect failed: win32api:32");
    EXPECT_EQ(connectFailedText(std::error_code(2, std::generic_category())),
              L"connect failed: No such file or directory");
}

TEST(InkviewTexts, RowStartsWithTheIdsInHex) {
    EXPECT_EQ(idText(Kiv::UsbPadDevice(0xAB, 3, 0x100, L"p", L"", 0)), L"00ab:0003:0100");
    EXPECT_EQ(idText(Kiv::UsbPadDevice(0x2B7A, 0xA5, 0xFFFF, L"p", L"", 0)), L"2b7a:00a5:ffff");
}

TEST(InkviewColumns, WidthsFollowTheScreensDotsPerInchRoundedUp) {
    EXPECT_EQ(columnWidths(96, 96), (std::vector<int>{120, 120, 50, 50, 50, 50, 50, 50, 50}));
    EXPECT_EQ(columnWidths(144, 144), (std::vector<int>{180, 180, 75, 75, 75, 75, 75, 75, 75}));
    EXPECT_EQ(columnWidths(120, 96), (std::vector<int>{135, 135, 57, 57, 57, 57, 57, 57, 57}));
}

} // namespace
} // namespace Tabrix::Kivutilities::Inkview
