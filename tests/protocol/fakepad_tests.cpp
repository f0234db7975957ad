// The scripted pad is the ground truth of many later tests: it must answer as a pad does.
#include "support/fakepad/FakePad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Tabrix::Kiv;
using namespace std::chrono_literals;
using Tabrix::Kiv::Testing::FakePad;

namespace {

// Reads one Status report through the same get call a transport would serve and returns byte 1,
// the status code; byte 0 carries the id the pad answers for.
std::uint8_t readStatus(FakePad& pad) {
    Report report(ReportLength::Status, 0);
    report[0] = ReportId::Status;
    pad.get(report.data(), static_cast<std::uint32_t>(report.size()));
    return report[1];
}

// Sends the whole report as one Set, its length being the report's size.
void send(FakePad& pad, Report report) {
    pad.set(report.data(), static_cast<std::uint32_t>(report.size()));
}

// The buffer is exactly length bytes, so a length the pad does not expect for the id is caught by
// the pad rather than padded here.
Report read(FakePad& pad, std::uint8_t reportId, std::uint32_t length) {
    Report report(length, 0);
    report[0] = reportId;
    pad.get(report.data(), length);
    return report;
}

} // namespace

TEST(FakePad, StatusScriptIsConsumedAndItsLastCodeRepeats) {
    FakePad pad;
    EXPECT_EQ(readStatus(pad), 0x00) << "a new pad is ready";
    // Each read consumes one scripted code. Once only the last code remains it is repeated, so the
    // fourth read after scripting still gives 0x00.
    pad.scriptStatus({0xFF, 0x02, 0x00});
    EXPECT_EQ(readStatus(pad), 0xFF);
    EXPECT_EQ(readStatus(pad), 0x02);
    EXPECT_EQ(readStatus(pad), 0x00);
    EXPECT_EQ(readStatus(pad), 0x00);
    // Five reads in all, because the first, unscripted read counts too.
    EXPECT_EQ(pad.getCount(ReportId::Status), 5u);
    // An empty script is refused, since it would leave no code to repeat.
    EXPECT_THROW(pad.scriptStatus({}), std::invalid_argument);
}

TEST(FakePad, ImageCommandsMoveTheStatus) {
    FakePad pad;
    // Sends 0x25, then an empty 0x26 block, then 0x27. The status is 0x01 between the first and
    // the last, and 0x00 after the last.
    send(pad, {0x25, 0x04});
    EXPECT_EQ(readStatus(pad), 0x01);
    // A 256-byte block whose length bytes are zero carries no data but is still accepted.
    Report emptyBlock(256, 0);
    emptyBlock[0] = 0x26;
    send(pad, emptyBlock);
    EXPECT_EQ(readStatus(pad), 0x01);
    send(pad, {0x27, 0x00});
    EXPECT_EQ(readStatus(pad), 0x00);

    // A script tied to a Set replaces the status from that Set on: 0x02 for one read, then 0x00
    // repeated.
    pad.scriptStatusAfterSet(ReportId::EraseScreen, {0x02, 0x00});
    send(pad, {0x20, 0x00});
    EXPECT_EQ(readStatus(pad), 0x02);
    EXPECT_EQ(readStatus(pad), 0x00);
}

TEST(FakePad, RecordsSetsInOrderWithTheStatusLastRead) {
    FakePad pad;
    send(pad, {0x32, 0x03});
    // A status read between Sets becomes the lastStatusRead of the next recorded Set.
    readStatus(pad);
    send(pad, {0x25, 0x00});
    readStatus(pad);
    Report block(256, 0);
    block[0] = 0x26;
    // Bytes 1 and 2 hold the data length, low byte first, and the data starts at byte 3, so this
    // block carries 0xA, 0xB and 0xC.
    block[1] = 0x03;
    block[3] = 0xA;
    block[4] = 0xB;
    block[5] = 0xC;
    send(pad, block);
    // The buffer is reused with a length of 1, so only 0xD at byte 3 is taken; the stale 0xB and
    // 0xC after it are not data.
    block[1] = 0x01;
    block[3] = 0xD;
    send(pad, block);

    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0].report, (Report{0x32, 0x03}));
    // The first Set came before any status read, so it has no status.
    EXPECT_FALSE(sets[0].lastStatusRead.has_value());
    EXPECT_EQ(sets[1].lastStatusRead, 0x00);
    EXPECT_EQ(sets[2].reportId(), 0x26);
    EXPECT_EQ(sets[2].lastStatusRead, 0x01);
    EXPECT_EQ(pad.setCount(0x26), 2u);
    // imageBlockData joins the data bytes of every block in order, not the whole reports.
    EXPECT_EQ(pad.imageBlockData(), (std::vector<std::uint8_t>{0xA, 0xB, 0xC, 0xD}));

    // Drops both the recorded Sets and the per-id Set counts.
    pad.clearRecords();
    EXPECT_TRUE(pad.sets().empty());
    EXPECT_EQ(pad.setCount(0x26), 0u);
}

TEST(FakePad, AnswersEveryNamedReportWithItsLengthAndId) {
    FakePad pad;
    const std::pair<std::uint8_t, std::uint32_t> reports[] = {{ReportId::Status, 5},
                                                              {ReportId::Information, 17},
                                                              {ReportId::Capability, 17},
                                                              {ReportId::Uid, 5},
                                                              {ReportId::Uid2, 11},
                                                              {ReportId::Eserial, 14},
                                                              {ReportId::EncryptionV1Data, 17},
                                                              {ReportId::EncryptionV2Data, 17},
                                                              {ReportId::ReportLengthTable, 512}};
    for (const auto& [reportId, length] : reports) {
        // The pad is told only length, so byte [length] must still be 0xEE afterwards.
        Report report(length + 4, 0xEE); // guard bytes after the report must stay untouched
        report[0] = reportId;
        pad.get(report.data(), length);
        EXPECT_EQ(report[0], reportId);
        EXPECT_EQ(report[length], 0xEE) << "report " << int(reportId) << " wrote past its end";
    }
}

TEST(FakePad, TypedContentsAreLaidOutAsThePadSendsThem) {
    FakePad pad;
    pad.setInformation("ABC", 2, 5, 1, {3, 0, 0, 0});
    pad.setUid(0x0A1B2C3D);
    pad.setUid2("0123456789");
    // Information is laid out as the name padded with zeros to nine bytes (bytes 1 to 9), then 2,
    // 5, 1, then the four bytes 3, 0, 0, 0.
    EXPECT_EQ(read(pad, 0x08, 17),
              (Report{0x08, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 2, 5, 1, 3, 0, 0, 0}));
    // The Uid is laid out most significant byte first.
    EXPECT_EQ(read(pad, 0x0A, 5), (Report{0x0A, 0x0A, 0x1B, 0x2C, 0x3D}));
    EXPECT_EQ(read(pad, 0x0B, 11),
              (Report{0x0B, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    // Ten characters do not fit the nine-byte name field.
    EXPECT_THROW(pad.setInformation("0123456789", 1, 0), std::length_error);

    // Each id has a two-byte entry at 2 * id, high byte first. 0x08 reads 0x00, 17, and 0xFF reads
    // 0x02, 0x00, which is 512, the table's own length.
    const auto table = read(pad, 0xFF, 512);
    EXPECT_EQ(table[2 * 0x08], 0x00);
    EXPECT_EQ(table[2 * 0x08 + 1], 17);
    EXPECT_EQ(table[2 * 0xFF], 0x02);
    EXPECT_EQ(table[2 * 0xFF + 1], 0x00);
}

TEST(FakePad, RefusesUnknownReportsAndWrongLengths) {
    FakePad pad;
    // 0x06 has no length by default, so it is unknown and refused with invalid_argument. Known ids
    // with a wrong length give length_error instead.
    EXPECT_THROW(read(pad, 0x06, 17), std::invalid_argument);
    EXPECT_THROW(read(pad, 0x08, 16), std::length_error);
    EXPECT_THROW(send(pad, {0x20, 0x00, 0x00}), std::length_error);
    // 300 bytes exceed the 256 the pad lists for 0x26.
    EXPECT_THROW(send(pad, Report(300, 0x26)), std::length_error);
    Report block(256, 0);
    block[0] = 0x26;
    block[1] = 0xFE; // 254 data bytes cannot fit a short report
    EXPECT_THROW(send(pad, block), std::length_error);
    // Refused Sets are not recorded.
    EXPECT_TRUE(pad.sets().empty());

    // Giving 0x06 a length makes it answerable at exactly that length.
    pad.setReportLength(0x06, 9);
    EXPECT_EQ(read(pad, 0x06, 9).size(), 9u);
}

TEST(FakePad, ReportLengthTableCanBeHidden) {
    FakePad pad;
    ReportLengths lengths{};
    // While the table is exposed, the call fills lengths and returns true.
    ASSERT_TRUE(pad.getReportCountLengths(lengths));
    EXPECT_EQ(lengths[ReportId::ImageDataBlock], 256);
    pad.setReportLength(ReportId::ImageDataBlock, 2560);
    pad.exposeReportLengthTable(false);
    lengths.fill(7);
    // With the table hidden, the call returns false and leaves every entry as it was, here 7.
    EXPECT_FALSE(pad.getReportCountLengths(lengths));
    EXPECT_EQ(lengths[ReportId::ImageDataBlock], 7);
    // The configured lengths still apply to the pad itself; only the table read is hidden.
    EXPECT_EQ(pad.reportLengths()[ReportId::ImageDataBlock], 2560);
}

TEST(FakePad, InjectedFailureHitsTheNthMatchingRequestOnce) {
    FakePad pad;
    // Fails only the second Status get; gets of other ids do not advance the count.
    pad.failGet(std::make_exception_ptr(Interface::device_removed_error()), 2, ReportId::Status);
    read(pad, ReportId::Uid, 5); // another report: does not count
    readStatus(pad);
    EXPECT_THROW(readStatus(pad), Interface::device_removed_error);
    readStatus(pad);
    // Three Status gets are counted, the failed one included.
    EXPECT_EQ(pad.getCount(ReportId::Status), 3u);

    // With no count or id given, the very next Set of any id fails.
    pad.failSet(std::make_exception_ptr(Interface::io_error()));
    EXPECT_THROW(send(pad, {0x20, 0x00}), Interface::io_error);
    // The failed Set is not recorded, yet setCount below still counts it, giving 2.
    EXPECT_TRUE(pad.sets().empty());
    send(pad, {0x20, 0x00});
    EXPECT_EQ(pad.sets().size(), 1u);
    EXPECT_EQ(pad.setCount(0x20), 2u);
}

TEST(FakePad, BulkWritesFollowSupportsWrite) {
    FakePad pad;
    const std::uint8_t data[] = {1, 2, 3};
    // Writes are refused until setSupportsWrite(true).
    EXPECT_FALSE(pad.supportsWrite());
    EXPECT_THROW(pad.write(data, 3), Interface::write_not_supported_error);
    pad.setSupportsWrite(true);
    pad.write(data, 3);
    // A zero-length write is accepted but not recorded, and a failed write is not recorded either,
    // which leaves one entry.
    pad.write(data, 0);
    pad.failWrite(std::make_exception_ptr(Interface::io_error()));
    EXPECT_THROW(pad.write(data, 2), Interface::io_error);
    ASSERT_EQ(pad.writes().size(), 1u);
    EXPECT_EQ(pad.writes()[0], (Report{1, 2, 3}));
}

TEST(FakePad, EveryOperationNeedsAConnection) {
    FakePad pad;
    pad.setSupportsWrite(true);
    // disconnect counts each call and makes every operation below throw not_connected_error.
    pad.disconnect();
    EXPECT_FALSE(pad.isConnected());
    EXPECT_EQ(pad.disconnectCount(), 1u);
    const std::uint8_t data[] = {1};
    ReportLengths lengths{};
    EXPECT_THROW(readStatus(pad), Interface::not_connected_error);
    EXPECT_THROW(send(pad, {0x20, 0x00}), Interface::not_connected_error);
    EXPECT_THROW(pad.write(data, 1), Interface::not_connected_error);
    EXPECT_THROW(pad.getReportCountLengths(lengths), Interface::not_connected_error);
    EXPECT_THROW(pad.getProductId(), Interface::not_connected_error);

    // Reconnecting restores service, with the status back at 0x00.
    pad.connect();
    pad.setProductId(0xA9);
    EXPECT_EQ(pad.getProductId(), 0xA9);
    EXPECT_EQ(readStatus(pad), 0x00);
}

TEST(FakePad, UnpluggedPadFailsRequestsAndItsListeners) {
    FakePad pad;
    // The queue handle is taken before the report is queued, so this listener receives it.
    auto queue = pad.interfaceQueue();
    pad.queueReport({0x10, 1});
    // Unplugging marks the pad disconnected and makes requests throw device_removed_error rather
    // than not_connected_error.
    pad.unplug();
    EXPECT_FALSE(pad.isConnected()) << "as a transport whose reader saw the pad leave";
    EXPECT_THROW(readStatus(pad), Interface::device_removed_error);
    EXPECT_THROW(send(pad, {0x20, 0x00}), Interface::device_removed_error);
    Report report;
    // The listener first gets one device_removed_error, then the report queued before the unplug,
    // then false once the queue is drained and closed.
    EXPECT_THROW(queue.wait_pop(report), Interface::device_removed_error);
    ASSERT_TRUE(queue.wait_pop(report));
    EXPECT_EQ(report, (Report{0x10, 1}));
    EXPECT_FALSE(queue.wait_pop(report)) << "nothing more can come";
}

TEST(FakePad, DestroyingItLeavesQueueHandlesUsable) {
    auto pad = std::make_unique<FakePad>();
    auto queue = pad->interfaceQueue();
    pad->queueReport({0x10});
    pad.reset(); // disconnects, which drops what the listeners had not taken
    Report report;
    // The handle outlives the pad. With a deadline of now, the pop returns closed at once rather
    // than a timeout.
    EXPECT_EQ(queue.wait_pop_until(report, std::chrono::steady_clock::now()), pop_status::closed);
}

// Runner tests drive pads from worker threads while readers queue input reports.
TEST(FakePad, ServesSeveralThreadsAtOnce) {
    FakePad pad;
    pad.scriptStatusAfterSet(ReportId::PenReportMode, {0x00});
    constexpr int requestsPerThread = 500;
    auto queue = pad.interfaceQueue();

    std::vector<std::thread> threads;
    // Two request threads each make 500 status reads, 500 Sets and 500 connection checks.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&pad] {
            for (int i = 0; i < requestsPerThread; ++i) {
                readStatus(pad);
                send(pad, {0x32, 0x01});
                pad.isConnected();
            }
        });
    }
    // One producer queues 500 input reports while a consumer pops them.
    threads.emplace_back([&pad] {
        for (int i = 0; i < requestsPerThread; ++i) {
            pad.queueReport({0x10, static_cast<std::uint8_t>(i)});
        }
    });
    std::size_t received = 0;
    threads.emplace_back([&queue, &received] {
        Report report;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The 60 s deadline keeps the test from hanging if reports are lost; the loop stops at 500
        // or at the first timeout.
        while (received < requestsPerThread &&
               queue.wait_pop_until(report, deadline) == std::cv_status::no_timeout) {
            ++received;
        }
    });
    // The main thread reads the records at the same time, so the record accessors face concurrent
    // writers.
    for (int i = 0; i < requestsPerThread; ++i) {
        pad.sets();
        pad.getCount(ReportId::Status);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(received, static_cast<std::size_t>(requestsPerThread));
    // 2 × 500 gives 1000 status gets and 1000 Sets, which shows no request was lost under
    // contention.
    EXPECT_EQ(pad.getCount(ReportId::Status), 2u * requestsPerThread);
    EXPECT_EQ(pad.sets().size(), 2u * requestsPerThread);
}
