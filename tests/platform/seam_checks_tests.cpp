// The checks every backend shares, made once above them: a backend below sees only the
// requests that pass, and its answers are judged by the same rules whichever it is.

#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/Platform.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace {

using namespace Tabrix::Platform;
using Tabrix::Win32::make_win32api_error;

// A backend that answers as scripted and counts the calls that reach it.
class ScriptedHid final : public HidDevice {
public:
    // Returned by every overridden call. An empty code means success.
    std::error_code answer;        // what every call returns
    // Reported as received or sent by the feature calls, so a case can script a short transfer
    // such as 7 of 8 bytes.
    std::size_t answeredBytes = 0; // how many bytes a feature call moves
    // Counts the requests that got past the shared checks to this backend. The tests expect 0 or
    // 1.
    int calls = 0;

private:
    std::error_code platformAttributes(HidAttributes&) override {
        ++calls;
        return answer;
    }
    std::error_code platformValueCaps(HidReportKind, std::vector<HidValueCap>& out) override {
        ++calls;
        out = {{0x01, 4}}; // filled even when failing: the caller must not see it
        return answer;
    }
    std::error_code platformGetFeature(std::uint8_t*, std::size_t, std::size_t& received,
                                       const StopEvent*) override {
        ++calls;
        received = answeredBytes;
        return answer;
    }
    std::error_code platformSetFeature(const std::uint8_t*, std::size_t, std::size_t& sent,
                                       const StopEvent*) override {
        ++calls;
        sent = answeredBytes;
        return answer;
    }
    HidReadResult platformRead(std::uint8_t*, std::size_t capacity, const StopEvent&) override {
        ++calls;
        // A successful read fills the whole capacity. A failed read reports 0 bytes. Both report
        // the completion stage and never stopped.
        return {answer, answer ? 0 : capacity, false, IoStage::completion};
    }
};

// Builds the full error_code, category included, so that expectations compare category as well as
// value.
std::error_code win32(std::uint32_t code) {
    return make_win32api_error(code);
}

// One row per feature-call scenario. reachesBackend gives the expected call count (1 or 0), and
// expected is the Win32 code the public call must return.
struct FeatureCase {
    const char* name;
    bool set; // setFeature, else getFeature
    bool withBuffer;
    std::size_t length;
    std::uint32_t backendError; // 0: the backend succeeds
    std::size_t moved;          // bytes the backend moved
    bool reachesBackend;
    std::uint32_t expected; // 0: success
    // The caller's stop event: none, one not set, one set.
    enum class Stop { none, clear, raised } stop = Stop::none;
};

class FeatureChecks : public ::testing::TestWithParam<FeatureCase> {};

// Traces one row, GetShortAnswer: the length is 8 and the backend succeeds but moves 7. The call
// reaches the backend (calls 1), and the shared layer turns the short count into 31. A set that is
// taken in part (5 of 8) ends the same way.
TEST_P(FeatureChecks, AreTheSameForEveryBackend) {
    const auto& c = GetParam();
    ScriptedHid hid;
    // A backendError of 0 becomes an empty error_code, not win32(0), so a success compares against
    // {}.
    hid.answer = c.backendError != 0 ? win32(c.backendError) : std::error_code{};
    hid.answeredBytes = c.moved;
    std::array<std::uint8_t, 8> report{0x03};
    std::uint8_t* const buffer = c.withBuffer ? report.data() : nullptr;
    StopEvent stopEvent;
    if (c.stop == FeatureCase::Stop::raised) {
        stopEvent.set();
    }
    // Stop::none passes a null pointer. clear and raised both pass the event.
    const StopEvent* const stop = c.stop == FeatureCase::Stop::none ? nullptr : &stopEvent;
    const auto error =
        c.set ? hid.setFeature(buffer, c.length, stop) : hid.getFeature(buffer, c.length, stop);
    EXPECT_EQ(error, c.expected != 0 ? win32(c.expected) : std::error_code{});
    EXPECT_EQ(hid.calls, c.reachesBackend ? 1 : 0);
}

// The rows with a backend failure and 0 bytes moved expect the backend's code, so a failure wins
// over the count check. A raised stop with valid arguments gives 995 without reaching the backend.
// The last row pairs a null buffer with a raised stop and gets 87, so argument checks run before
// the stop check.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeatureChecks,
    ::testing::Values(
        FeatureCase{"GetWithoutBuffer", false, false, 8, 0, 8, false, 87},
        FeatureCase{"GetOfNothing", false, true, 0, 0, 0, false, 87},
        FeatureCase{"GetShortAnswer", false, true, 8, 0, 7, true, 31},
        FeatureCase{"GetEmptyAnswer", false, true, 8, 0, 0, true, 31},
        FeatureCase{"GetWholeAnswer", false, true, 8, 0, 8, true, 0},
        FeatureCase{"GetBackendFailureWinsOverCount", false, true, 8, 1167, 0, true, 1167},
        FeatureCase{"SetWithoutBuffer", true, false, 8, 0, 8, false, 87},
        FeatureCase{"SetOfNothing", true, true, 0, 0, 0, false, 87},
        FeatureCase{"SetTakenInPart", true, true, 8, 0, 5, true, 31},
        FeatureCase{"SetTakenWhole", true, true, 8, 0, 8, true, 0},
        FeatureCase{"SetBackendFailureWinsOverCount", true, true, 8, 121, 0, true, 121},
        FeatureCase{"GetGivenUpOnNeverStarts", false, true, 8, 0, 8, false, 995,
                    FeatureCase::Stop::raised},
        FeatureCase{"GetWithAStopNotSet", false, true, 8, 0, 8, true, 0, FeatureCase::Stop::clear},
        FeatureCase{"SetGivenUpOnNeverStarts", true, true, 8, 0, 8, false, 995,
                    FeatureCase::Stop::raised},
        FeatureCase{"SetWithAStopNotSet", true, true, 8, 0, 8, true, 0, FeatureCase::Stop::clear},
        FeatureCase{"ArgumentsAreCheckedFirst", false, false, 8, 0, 8, false, 87,
                    FeatureCase::Stop::raised}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A null buffer and a zero capacity are both refused with 1784 at the submit stage, with calls
// still 0. A valid read then reaches the backend, which fills all 8 bytes.
TEST(HidReadChecks, NoBufferOrNoRoomFailsBeforeTheBackendIsAsked) {
    ScriptedHid hid;
    StopEvent stop;
    std::array<std::uint8_t, 8> buffer{};
    for (const auto& [data, capacity] :
         {std::pair<std::uint8_t*, std::size_t>{nullptr, 8}, {buffer.data(), 0}}) {
        const auto refused = hid.read(data, capacity, stop);
        EXPECT_EQ(refused.error, win32(1784));
        EXPECT_EQ(refused.stage, IoStage::submit);
        EXPECT_EQ(refused.count, 0u);
        EXPECT_FALSE(refused.stopped);
    }
    EXPECT_EQ(hid.calls, 0);
    const auto read = hid.read(buffer.data(), buffer.size(), stop);
    EXPECT_EQ(hid.calls, 1);
    EXPECT_EQ(read.count, buffer.size());
}

// The backend writes {0x01, 4} into out even when it fails. The public valueCaps must leave the
// caller's 0x7F entry in place on failure and replace the list on success.
TEST(HidValueCapsChecks, AFailureLeavesTheCallersListAsItWas) {
    ScriptedHid hid;
    hid.answer = Tabrix::Win32::make_NTSTATUS_error(0xC0110001);
    std::vector<HidValueCap> caps{{0x7F, 1}};
    EXPECT_EQ(hid.valueCaps(HidReportKind::input, caps), hid.answer);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].reportId, 0x7F);

    // With an empty answer, the backend's single entry replaces the caller's list.
    hid.answer = {};
    EXPECT_EQ(hid.valueCaps(HidReportKind::input, caps), std::error_code{});
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].reportId, 0x01);
}

// Settings 0 and 2 (1 is missing, as a backend numbering settings its own way may leave it);
// the second endpoint of setting 2 cannot be read.
class ScriptedPipes final : public UsbPipeInterface {
public:
    // Counts the write, read and control transfers that reach the backend.
    int transfers = 0;
    // Each write's timeout as the backend received it, so the test can check that it passes
    // through unchanged.
    std::vector<std::chrono::milliseconds> timeouts;
    std::vector<std::uint8_t> requests; // pipes that reached a reset, abort or flush

private:
    // Only settings 0 and 2 answer, each claiming two endpoints. Any other setting returns false.
    bool platformQueryInterfaceSettings(std::uint8_t alternate,
                                        UsbInterfaceDescriptor& out) override {
        if (alternate != 0 && alternate != 2) {
            return false;
        }
        out = {};
        out.bAlternateSetting = alternate;
        out.bNumEndpoints = 2;
        return true;
    }
    // Pipe ids come out as follows. Setting 0 index 0 gives 0x01, and index 1 gives 0x01 + 0x81 =
    // 0x82. Setting 2 index 0 gives 0x03, and its index 1 cannot be read. The known ids are
    // therefore 0x01, 0x82 and 0x03.
    bool platformQueryPipe(std::uint8_t alternate, std::uint8_t index,
                           PipeInformation& out) override {
        if (alternate == 2 && index == 1) {
            return false;
        }
        out = {UsbdPipeType::Bulk,
               static_cast<std::uint8_t>(alternate == 0 ? 0x01 + index * 0x81 : 0x03), 64, 0};
        return true;
    }
    TransferResult platformWritePipe(std::uint8_t, const std::uint8_t*, std::size_t length,
                                     std::chrono::milliseconds timeout) override {
        ++transfers;
        timeouts.push_back(timeout);
        // A write reports its whole length as moved. A control transfer below reports
        // setup.Length.
        return {TransferStatus::completed, {}, length, IoStage::completion};
    }
    TransferResult platformReadPipe(std::uint8_t, std::uint8_t*, std::size_t capacity,
                                    const StopEvent*) override {
        ++transfers;
        return {TransferStatus::completed, {}, capacity, IoStage::completion};
    }
    TransferResult platformControlTransfer(const SetupPacket& setup, std::uint8_t*) override {
        ++transfers;
        return {TransferStatus::completed, {}, setup.Length, IoStage::completion};
    }
    // Reset, abort and flush all record into one list, so the test checks their order across all
    // three.
    std::error_code platformResetPipe(std::uint8_t pipeId) override {
        requests.push_back(pipeId);
        return {};
    }
    std::error_code platformAbortPipe(std::uint8_t pipeId) override {
        requests.push_back(pipeId);
        return {};
    }
    std::error_code platformFlushPipe(std::uint8_t pipeId) override {
        requests.push_back(pipeId);
        return {};
    }
};

TEST(PipeChecks, ATransferWithoutItsBufferNeverStarts) {
    ScriptedPipes pipes;
    const auto expectRefused = [](const TransferResult& result) {
        EXPECT_EQ(result.status, TransferStatus::failed);
        EXPECT_EQ(result.error, win32(1784));
        EXPECT_EQ(result.stage, IoStage::submit);
        EXPECT_EQ(result.transferred, 0u);
    };
    expectRefused(pipes.writePipe(0x01, nullptr, 4, std::chrono::seconds(1)));
    expectRefused(pipes.readPipe(0x82, nullptr, 4, nullptr));
    // Both request-type bytes, 0xC1 (device to host) and 0x41 (host to device), are refused when
    // their length of 4 has no buffer.
    expectRefused(pipes.controlTransfer({0xC1, 0x05, 0, 0, 4}, nullptr));
    expectRefused(pipes.controlTransfer({0x41, 0x06, 0, 0, 4}, nullptr));
    EXPECT_EQ(pipes.transfers, 0);

    // Nothing to move needs no buffer: a zero-length packet, a control request without data.
    EXPECT_FALSE(pipes.writePipe(0x01, nullptr, 0, std::chrono::seconds(1)).error);
    EXPECT_FALSE(pipes.readPipe(0x82, nullptr, 0, nullptr).error);
    EXPECT_FALSE(pipes.controlTransfer({0x41, 0x06, 0, 0, 0}, nullptr).error);
    // The three zero-length calls each reach the backend, so transfers is 3.
    EXPECT_EQ(pipes.transfers, 3);
}

// WinUSB reads a pipe time-out of 0 as "no limit": a write must always have one.
TEST(PipeChecks, AWriteWithoutATimeLimitNeverStarts) {
    ScriptedPipes pipes;
    const std::uint8_t data[4]{};
    // 0 ms and -1 ms are both refused with 87 at submit. The 1 ms write that follows is accepted
    // and reaches the backend unchanged.
    for (const auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(-1)}) {
        const auto result = pipes.writePipe(0x01, data, sizeof data, timeout);
        EXPECT_EQ(result.status, TransferStatus::failed);
        EXPECT_EQ(result.error, win32(87));
        EXPECT_EQ(result.stage, IoStage::submit);
    }
    EXPECT_EQ(pipes.transfers, 0);
    EXPECT_FALSE(pipes.writePipe(0x01, data, sizeof data, std::chrono::milliseconds(1)).error);
    EXPECT_EQ(pipes.timeouts, std::vector{std::chrono::milliseconds(1)});
}

TEST(PipeChecks, PipeRequestsReachTheBackendOnlyForPipesOfSomeSetting) {
    ScriptedPipes pipes;
    using Request = std::error_code (UsbPipeInterface::*)(std::uint8_t);
    for (const Request request : {&UsbPipeInterface::resetPipe, &UsbPipeInterface::abortPipe,
                                  &UsbPipeInterface::flushPipe}) {
        // Ids outside {0x01, 0x82, 0x03} get 87 and never reach the backend. 0x03 comes from
        // setting 2, so the lookup does not stop at the missing setting 1.
        for (const std::uint8_t foreign : {0x00, 0x02, 0x81, 0x83, 0x04}) {
            EXPECT_EQ((pipes.*request)(foreign), win32(87)) << int(foreign);
        }
        for (const std::uint8_t known : {0x01, 0x82, 0x03}) {
            EXPECT_EQ((pipes.*request)(known), std::error_code{}) << int(known);
        }
    }
    // Nine entries: each of the three requests passes the three known ids, in order.
    EXPECT_EQ(pipes.requests,
              (std::vector<std::uint8_t>{0x01, 0x82, 0x03, 0x01, 0x82, 0x03, 0x01, 0x82, 0x03}));
}

} // namespace
