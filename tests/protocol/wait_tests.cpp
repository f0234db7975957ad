/*
 * Tests ProtocolHelper's polling waits and commands against a FakePad whose status codes are
 * scripted. The fixture hands the helpers a Sleep callback that only records each pause, so tests
 * count status reads and pauses without real delay. A wait reads status, and while the code is not
 * yet acceptable it pauses and reads again, for at most 26 reads. waitForReady accepts only ready,
 * waitForStatusToSend checks the code against what a report id and direction allow, and the
 * commands send one report and then may wait. Other tests cover transport failures, a stop token
 * ending a wait, and the overloads that really sleep.
 */
#include "sdk/protocol/Protocol.h"
#include "support/fakepad/FakePad.h"
#include "utility/cpp/Win32Error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace Tabrix::Kiv;
using namespace std::chrono_literals;
using Tabrix::Kiv::Testing::FakePad;

namespace {

using Codes = std::vector<std::uint8_t>;

// `count` copies of `code`, then `last`.
Codes repeated(std::uint8_t code, std::size_t count, std::optional<std::uint8_t> last = {}) {
    // With count 0 and no last, the result is empty.
    Codes codes(count, code);
    if (last) {
        codes.push_back(*last);
    }
    return codes;
}

const std::type_info& typeOf(const std::exception_ptr& failure) {
    try {
        // Rethrowing lets typeid see the dynamic type. A failure that does not derive from
        // std::exception would escape this function.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return typeid(error);
    }
}

class StatusWaits : public testing::Test {
protected:
    // Stands in for the thread sleep: records each pause instead of taking it.
    ProtocolHelper::Sleep recordPause() {
        // The lambda captures this, so it is usable only while the fixture object lives.
        return [this](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
        };
    }
    std::size_t statusReads() const { return pad.getCount(ReportId::Status); }

    FakePad pad;
    Protocol protocol{pad};
    std::vector<std::chrono::milliseconds> pauses;
};

} // namespace

// The unscripted pad reports ready on its first read, so the wait takes one read and never calls
// the sleep.
TEST_F(StatusWaits, ReadyAtOnceCostsOneReadAndNoPause) {
    ProtocolHelper::waitForReady(protocol, 50ms, recordPause());
    EXPECT_EQ(statusReads(), 1u);
    EXPECT_TRUE(pauses.empty());
}

// A pause falls only between reads: 26 reads need 25 pauses, none after the last. The 0x00
// scripted for read 31 is never reached.
TEST_F(StatusWaits, ReadyWaitGivesUpAfter26ReadsAnd25Pauses) {
    pad.scriptStatus(repeated(0x01, 30, 0x00));
    EXPECT_THROW(ProtocolHelper::waitForReady(protocol, 50ms, recordPause()),
                 Interface::timeout_error);
    EXPECT_EQ(statusReads(), 26u);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(25, 50ms));
}

namespace {

struct ReadyCase {
    std::size_t busyReads;
    bool succeeds;
};

class ReadyAfterBusyReads : public StatusWaits, public testing::WithParamInterface<ReadyCase> {};

} // namespace

// n busy reads followed by ready cost n+1 reads and n pauses, each of the interval passed in.
TEST_P(ReadyAfterBusyReads, SucceedsOnlyWithinTheRetries) {
    const auto& c = GetParam();
    pad.scriptStatus(repeated(0x02, c.busyReads, 0x00));
    if (c.succeeds) {
        ProtocolHelper::waitForReady(protocol, 7ms, recordPause());
        EXPECT_EQ(statusReads(), c.busyReads + 1);
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.busyReads, 7ms));
    } else {
        EXPECT_THROW(ProtocolHelper::waitForReady(protocol, 7ms, recordPause()),
                     Interface::timeout_error);
        EXPECT_EQ(statusReads(), 26u);
    }
}

// 25 and 26 sit on each side of the limit of 26 reads.
INSTANTIATE_TEST_SUITE_P(StatusWaits, ReadyAfterBusyReads,
                         testing::Values(ReadyCase{1, true}, ReadyCase{3, true},
                                         ReadyCase{25, true}, // ready at the 26th, last read
                                         ReadyCase{26, false}));

namespace {

struct SendCase {
    const char* name;
    std::uint8_t reportId;
    opDirection direction;
    Codes statuses;
    std::optional<std::size_t> reads; // none: the wait times out after 26
};

class WaitForStatusToSend : public StatusWaits, public testing::WithParamInterface<SendCase> {};

} // namespace

// A successful wait pauses once less than it reads.
TEST_P(WaitForStatusToSend, PollsUntilTheCatalogueAllows) {
    const auto& c = GetParam();
    pad.scriptStatus(c.statuses);
    const auto wait = [&] {
        ProtocolHelper::waitForStatusToSend(protocol, c.reportId, c.direction, 50ms, recordPause());
    };
    if (c.reads) {
        wait();
        EXPECT_EQ(statusReads(), *c.reads);
        EXPECT_EQ(pauses.size(), *c.reads - 1);
    } else {
        EXPECT_THROW(wait(), Interface::timeout_error);
        EXPECT_EQ(statusReads(), 26u);
        EXPECT_EQ(pauses.size(), 25u);
    }
}

// A one-code script is answered on all 26 reads, so the last code keeps being given. 0x26 Set is
// allowed only in 0x01, while 0x08 Get is allowed in 0x00..0x05 but not in 0xFF. 0x20 Set passes
// only at 0x00, and 0x25 Set never passes in 0x03.
INSTANTIATE_TEST_SUITE_P(
    StatusWaits, WaitForStatusToSend,
    testing::Values(SendCase{"ImageBlockInImage", 0x26, opDirection::Set, {0x01}, 1},
                    SendCase{"ImageBlockInReady", 0x26, opDirection::Set, {0x00}, std::nullopt},
                    SendCase{"ImageBlockOnceImage", 0x26, opDirection::Set, {0x00, 0x00, 0x01}, 3},
                    SendCase{"InformationInReady", 0x08, opDirection::Get, {0x00}, 1},
                    SendCase{"InformationInImage", 0x08, opDirection::Get, {0x01}, 1},
                    SendCase{"InformationInBusy2", 0x08, opDirection::Get, {0x02}, 1},
                    SendCase{"InformationInBusy3", 0x08, opDirection::Get, {0x03}, 1},
                    SendCase{"InformationInBusy4", 0x08, opDirection::Get, {0x04}, 1},
                    SendCase{"InformationInBusy5", 0x08, opDirection::Get, {0x05}, 1},
                    SendCase{"InformationAfterFF", 0x08, opDirection::Get, {0xFF, 0xFF, 0x02}, 3},
                    SendCase{"InformationWhileFF", 0x08, opDirection::Get, {0xFF}, std::nullopt},
                    SendCase{"EraseOnceReady", 0x20, opDirection::Set, {0x02, 0x01, 0x00}, 3},
                    SendCase{"StartImageBusy", 0x25, opDirection::Set, {0x03}, std::nullopt}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// waitForStatusToSend treats an unnamed code as an error at once, with no retry and no pause, even
// though ready was scripted next.
TEST_F(StatusWaits, UnknownStatusCodeFailsTheSendWaitAtTheFirstRead) {
    pad.scriptStatus({0x07, 0x00});
    try {
        ProtocolHelper::waitForStatusToSend(protocol, 0x08, opDirection::Get, 50ms, recordPause());
        FAIL() << "status 7 was accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Invalid Protocol::Status value");
    }
    EXPECT_EQ(statusReads(), 1u);
    EXPECT_TRUE(pauses.empty());
}

// waitForReady instead treats 0x07 as merely not ready. It keeps polling, so 26 reads of 0x07 time
// out.
TEST_F(StatusWaits, UnknownStatusCodeOnlyDelaysTheReadyWait) {
    pad.scriptStatus({0x07});
    EXPECT_THROW(ProtocolHelper::waitForReady(protocol, 50ms, recordPause()),
                 Interface::timeout_error);
    EXPECT_EQ(statusReads(), 26u);

    // Clearing the records restarts the read count, so the second wait counts its 3 reads from
    // zero.
    pad.clearRecords();
    pad.scriptStatus({0x07, 0x07, 0x00});
    ProtocolHelper::waitForReady(protocol, 50ms, recordPause());
    EXPECT_EQ(statusReads(), 3u);
}

// Get of 0x20 has no allowed statuses, so the pair is rejected before the first status read.
TEST_F(StatusWaits, InvalidPairFailsBeforeAnyRead) {
    try {
        ProtocolHelper::waitForStatusToSend(protocol, 0x20, opDirection::Get, 50ms, recordPause());
        FAIL() << "Get 0x20 was accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "combination of reportId and opDirection is invalid");
    }
    EXPECT_EQ(statusReads(), 0u);
}

namespace {

struct FailureCase {
    const char* name;
    std::exception_ptr failure;
    // True selects waitForReady.
    bool readyWait; // else the send wait
};

class WaitTransportFailures : public StatusWaits,
                              public testing::WithParamInterface<FailureCase> {};

} // namespace

TEST_P(WaitTransportFailures, EndTheWaitAtOnce) {
    const auto& c = GetParam();
    pad.scriptStatus({0xFF}); // never allows anything: only the failure can end the wait early
    // The third status read throws. It counts as a read, giving 3 reads and 2 pauses, which shows
    // the wait does not retry after a transport failure.
    pad.failGet(c.failure, 3, ReportId::Status);
    const auto wait = [&] {
        if (c.readyWait) {
            ProtocolHelper::waitForReady(protocol, 50ms, recordPause());
        } else {
            ProtocolHelper::waitForStatusToSend(protocol, 0x08, opDirection::Get, 50ms,
                                                recordPause());
        }
    };
    try {
        wait();
        FAIL() << "the wait ended without the failure";
    } catch (const std::exception& error) {
        // typeid compares dynamic types, so a failure rethrown as a base or a wrapping type would
        // not pass.
        EXPECT_EQ(typeid(error), typeOf(c.failure)) << error.what();
    }
    EXPECT_EQ(statusReads(), 3u);
    EXPECT_EQ(pauses.size(), 2u);
}

// The system_error case carries a Win32 error code, showing that errors outside Interface's own
// types also end the wait unchanged.
INSTANTIATE_TEST_SUITE_P(
    StatusWaits, WaitTransportFailures,
    testing::Values(FailureCase{"RemovedInReadyWait",
                                std::make_exception_ptr(Interface::device_removed_error()), true},
                    FailureCase{"RemovedInSendWait",
                                std::make_exception_ptr(Interface::device_removed_error()), false},
                    FailureCase{"NotConnectedInReadyWait",
                                std::make_exception_ptr(Interface::not_connected_error()), true},
                    FailureCase{"SystemErrorInSendWait",
                                std::make_exception_ptr(std::system_error(
                                    Tabrix::Win32::make_win32api_error(31), "HidD_GetFeature")),
                                false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// A pad that stays busy holds a wait for its 26 reads (1.25 s); a stop ends it at once, in a
// pause or before a read, whichever it meets.
TEST_F(StatusWaits, AStopEndsEitherWaitWithinItsPause) {
    using Wait = std::function<void(std::stop_token)>;
    // An empty Sleep makes the helpers pause the thread for real. With 50 ms pauses, the stop at
    // 120 ms lands during the third pause.
    const std::vector<std::pair<const char*, Wait>> waits{
        {"ready",
         [this](std::stop_token stop) {
             ProtocolHelper::waitForReady(protocol, 50ms, {}, std::move(stop));
         }},
        {"send", [this](std::stop_token stop) {
             ProtocolHelper::waitForStatusToSend(protocol, ReportId::StartImageData,
                                                 opDirection::Set, 50ms, {}, std::move(stop));
         }}};
    for (const auto& [name, wait] : waits) {
        // 40 busy codes are more than the 26 reads, so only the stop or the timeout can end the
        // wait.
        pad.scriptStatus(repeated(0x02, 40));
        std::stop_source stop;
        // The jthread joins at the end of each iteration, so its 120 ms sleep finishes before the
        // next wait starts.
        std::jthread stopper([&stop] {
            std::this_thread::sleep_for(120ms);
            stop.request_stop();
        });
        // Not timeout_error: the stop came long before the 26 reads were done.
        EXPECT_THROW(wait(stop.get_token()), stopped_error) << name;

        // The stop is still requested, so the second wait must throw before it reads status at
        // all.
        const std::size_t reads = statusReads();
        EXPECT_THROW(wait(stop.get_token()), stopped_error) << name;
        EXPECT_EQ(statusReads(), reads) << name << ": read after the stop";
    }
}

// The counts add up across waits because the records are never cleared: 3, then 2 more (0xFF, then
// 0x01 allows 0x26 Set), then 2 more.
TEST_F(StatusWaits, PlainOverloadAndEmptySleepSleepTheThread) {
    pad.scriptStatus({0x02, 0x02, 0x00});
    ProtocolHelper::waitForReady(protocol, 1ms);
    EXPECT_EQ(statusReads(), 3u);
    pad.scriptStatus({0xFF, 0x01});
    ProtocolHelper::waitForStatusToSend(protocol, 0x26, opDirection::Set, 1ms);
    EXPECT_EQ(statusReads(), 5u);
    pad.scriptStatus({0x03, 0x00});
    ProtocolHelper::waitForReady(protocol, 1ms, ProtocolHelper::Sleep{});
    EXPECT_EQ(statusReads(), 7u);
}

using Commands = StatusWaits;

TEST_F(Commands, EraseScreenSendsEraseThenWaitsForReady) {
    // The codes apply only after the erase is set. A total of 3 reads therefore means no status
    // was read before the send.
    pad.scriptStatusAfterSet(ReportId::EraseScreen, {0x02, 0x02, 0x00});
    ProtocolHelper::eraseScreen(protocol, 50ms, recordPause());
    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].report, (Report{0x20, 0x00}));
    EXPECT_EQ(statusReads(), 3u);
    EXPECT_EQ(pauses.size(), 2u);
}

TEST_F(Commands, SoftResetSendsResetZeroThenWaitsForReady) {
    // busy5 counts as not ready, so the wait takes a second read.
    pad.scriptStatusAfterSet(ReportId::Reset, {0x05, 0x00});
    ProtocolHelper::softReset(protocol, 50ms, recordPause());
    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].report, (Report{0x04, 0x00}));
    EXPECT_EQ(statusReads(), 2u);
}

// The reset was sent before the wait began; the timeout is still thrown to the caller.
TEST_F(Commands, SoftResetOfAPadThatStaysBusyTimesOut) {
    pad.scriptStatusAfterSet(ReportId::Reset, {0x02});
    EXPECT_THROW(ProtocolHelper::softReset(protocol, 50ms, recordPause()),
                 Interface::timeout_error);
    EXPECT_EQ(statusReads(), 26u);
}

TEST_F(Commands, SoftResetOfAPadThatLeavesEndsWithTheRemoval) {
    pad.scriptStatusAfterSet(ReportId::Reset, {0x02});
    // The second status read fails, so softReset ends with the removal at read 2 instead of
    // polling on to a timeout.
    pad.failGet(std::make_exception_ptr(Interface::device_removed_error()), 2, ReportId::Status);
    EXPECT_THROW(ProtocolHelper::softReset(protocol, 50ms, recordPause()),
                 Interface::device_removed_error);
    EXPECT_EQ(statusReads(), 2u);
}

TEST_F(Commands, HardwareResetSendsResetOneAndDoesNotWait) {
    // 0xFF would hold any wait, so zero status reads show that no wait happens.
    pad.scriptStatus({0xFF});
    ProtocolHelper::hardwareReset(protocol);
    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].report, (Report{0x04, 0x01}));
    EXPECT_EQ(statusReads(), 0u);
}

// The helper tries mode 3 first and falls back to mode 1 when that set throws. accepted lists only
// the sets the pad took, while tried counts every attempt. When the report's length is 0, both
// attempts are refused and the helper still returns without throwing.
TEST_F(Commands, PenReportsTheRichestModeThePadTakes) {
    enum class Refusal { none, firstSet, unknownReport };
    struct Case {
        const char* name;
        Refusal refusal;
        std::vector<Report> accepted;
        std::size_t tried;
    };
    const Case cases[] = {
        {"mode 3 taken", Refusal::none, {{0x32, 0x03}}, 1},
        {"mode 3 refused, 1 taken", Refusal::firstSet, {{0x32, 0x01}}, 2},
        {"a pad without the report: no failure", Refusal::unknownReport, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pad per case keeps failures and counts from one case out of the next.
        FakePad fresh;
        Protocol onFresh{fresh};
        if (c.refusal == Refusal::firstSet) {
            // Only the first set of this report fails, so the fallback to mode 1 is accepted.
            fresh.failSet(std::make_exception_ptr(Interface::send_error(-1)), 1,
                          ReportId::PenReportMode);
        } else if (c.refusal == Refusal::unknownReport) {
            fresh.setReportLength(ReportId::PenReportMode, 0);
        }
        ProtocolHelper::requestRichestPenReports(onFresh);
        std::vector<Report> accepted;
        for (const auto& set : fresh.sets()) {
            accepted.push_back(set.report);
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(fresh.setCount(ReportId::PenReportMode), c.tried);
    }
}
