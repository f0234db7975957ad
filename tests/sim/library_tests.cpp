// The pad library (discovery, the HID connection, the protocol layer) against kivsim.

#include "sdk/protocol/Protocol.h"
#include "sdk/protocol/ReportHandler.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "tests/support/queuewaiters/QueueWaiters.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <QImage>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace Tabrix;
using namespace Tabrix::Kiv;
using Tabrix::Testing::SimProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Upper bound for waiting on reports from the simulator process. A missing report fails the wait
// with a timeout instead of hanging the test, and thirty seconds leaves room for a slow machine.
constexpr auto generous = std::chrono::seconds(30);

// Turns a raw Win32 code into the library's std::error_code, so it compares equal to what connect
// returns and to the code of a thrown std::system_error.
std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// One kivsim process serves the whole suite. It is started once in SetUpTestSuite and held in the
// static `sim`. Each test then gets freshly healed and plugged pads and its own platform view of
// that process, so faults and unplugs from one test do not reach the next.
class PadLibrary : public ::testing::Test {
protected:
    // The default pads, busy for a number of Status reads only, whatever the machine's pace.
    static void SetUpTestSuite() {
        // 600000 ms is ten minutes, far beyond any test's run. A busy status therefore ends only
        // through the configured number of Status reads, never through elapsed time, whatever the
        // machine's pace.
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            "mono,busyms=600000", "colour,busyms=600000", "a2,busyms=600000"});
    }
    static void TearDownTestSuite() { sim.reset(); }
    // Runs before every test, after SetUpTestSuite. Tests leave pads unplugged, silent, held busy
    // or with an armed unplug, and this loop puts all three default pads back.
    void SetUp() override {
        for (const auto* pad : {"mono", "colour", "a2"}) {
            // Heal comes before plug so that the pad comes back without the faults a previous test
            // armed; the armed-unplug test shows heal disarming one.
            sim->control(std::string("heal ") + pad);
            sim->control(std::string("plug ") + pad);
        }
        // A new platform for every test, built on the simulator's directory, so discovery and
        // connects see the plug state just set up.
        platform = Platform::makeSimPlatform(sim->directory());
    }

    // Discovers afresh on each call, so the result reflects the current plug state. It throws
    // std::runtime_error, failing the test, when no pad with that product is present.
    UsbPadDevice pad(std::uint16_t product) {
        const auto pads = getUsbPadDevices(platform->deviceTree());
        const auto found = std::find_if(
            pads.begin(), pads.end(), [product](const auto& p) { return p.idProduct == product; });
        if (found == pads.end()) {
            throw std::runtime_error("pad not found");
        }
        return *found;
    }
    // Connects exclusively unless told otherwise. A failed connect is reported with EXPECT rather
    // than ASSERT, so the caller still gets the connection object and the test goes on; its later
    // checks then fail.
    std::unique_ptr<UsbInterface> connect(std::uint16_t product, bool exclusive = true) {
        auto connection = std::make_unique<UsbInterface>(*platform);
        const auto error = connection->connect(pad(product), exclusive);
        EXPECT_FALSE(error) << error.message();
        return connection;
    }

    // Shared by every test of the suite; its definition follows the class.
    static std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Platform::Platform> platform;
};
std::unique_ptr<SimProcess> PadLibrary::sim;

// The expected order of the pads is the order in which they were given to SimProcess. Only the
// composite colour pad has a bulk path; mono's is empty.
TEST_F(PadLibrary, DiscoveryListsEveryPadWithTheBulkPathOfTheCompositeOne) {
    const auto pads = getUsbPadDevices(platform->deviceTree());
    ASSERT_EQ(pads.size(), 3u);
    EXPECT_EQ(pads[0].idProduct, 0xA1);
    EXPECT_EQ(pads[0].fileName, L"kivsim/mono/hid");
    EXPECT_EQ(pads[0].bulkFileName, L"");
    EXPECT_EQ(pads[1].idProduct, 0xA5);
    EXPECT_EQ(pads[1].bcdDevice, 0x0203);
    EXPECT_EQ(pads[1].bulkFileName, L"kivsim/colour/bulk");
    EXPECT_EQ(pads[2].idProduct, 0xA2);
    for (const auto& p : pads) {
        EXPECT_EQ(p.idVendor, KivVendorId);
        // Every discovered pad reports power state D0.
        EXPECT_EQ(getDevicePowerState(platform->deviceTree(), p.devInst), Platform::PowerState::D0);
    }
}

// Uses its own SimProcess, not the fixture's. Products a1 and af are kept, a0 just below and b0
// just above are dropped, and so is a pad with another vendor id. This pins both edges of the
// accepted range.
TEST(PadLibraryDiscovery, OtherProductsAreNotPads) {
    SimProcess sim({"mono,name=first,product=a1", "mono,name=below,product=a0",
                    "mono,name=above,product=b0", "mono,name=last,product=af",
                    "mono,name=stranger,vendor=1234"});
    const auto platform = Platform::makeSimPlatform(sim.directory());
    const auto pads = getUsbPadDevices(platform->deviceTree());
    std::vector<std::wstring> paths;
    for (const auto& p : pads) {
        paths.push_back(p.fileName);
    }
    // Only the two pads inside the range remain, in the order they were given.
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"kivsim/first/hid", L"kivsim/last/hid"}));
}

TEST_F(PadLibrary, ConnectionKnowsTheProductTheLengthsAndTheBulkPipe) {
    const auto colour = connect(0xA5);
    EXPECT_TRUE(colour->isConnected());
    EXPECT_TRUE(colour->supportsWrite());
    EXPECT_EQ(colour->getProductId(), 0xA5);
    ReportLengths lengths{};
    ASSERT_TRUE(colour->getReportCountLengths(lengths));
    // The colour pad lists a 2560-byte image data block in its length table, the long form that
    // ImagesTravelInDataBlocksOfThePadsSize relies on.
    EXPECT_EQ(lengths[0x26], 2560);
    EXPECT_EQ(lengths[0x03], 5);
    EXPECT_EQ(lengths[0xFF], 512);

    const auto mono = connect(0xA1);
    // Mono has no bulk pipe, so writing to its connection throws write_not_supported_error rather
    // than returning an error code.
    EXPECT_FALSE(mono->supportsWrite());
    const std::uint8_t byte = 0;
    EXPECT_THROW(mono->write(&byte, 1), Interface::write_not_supported_error);
}

TEST_F(PadLibrary, ProtocolReadsTheIdentityAndWaitsThroughTheBusyStatuses) {
    const auto connection = connect(0xA2);
    Protocol protocol(*connection);
    // The Identify reads below are made only after the status allows a Get of 0x08.
    ProtocolHelper::waitForStatusToSend(protocol, 0x08, opDirection::Get, 50ms);
    EXPECT_STREQ(protocol.getInformation().modelName.data(), "KIV-M640");
    const auto capability = protocol.getCapability();
    EXPECT_EQ(capability.screenWidth, 640);
    EXPECT_EQ(capability.screenHeight, 480);
    EXPECT_EQ(protocol.getUid(), 0x4B495603u);
    EXPECT_STREQ(protocol.getUid2().data(), "KV00000003");
    ReportLengths lengths{};
    connection->getReportCountLengths(lengths);
    EXPECT_EQ(lengths[0x0F], 0); // this pad has no Eserial

    // Erasing makes the pad busy. Because of busyms, waitForReady gets past the busy status only
    // through its repeated Status reads.
    protocol.setEraseScreen();
    EXPECT_NE(protocol.getStatus().statusCode, Protocol::Status::ready);
    ProtocolHelper::waitForReady(protocol, 50ms);
    // A soft reset is busy as well, and the pad is ready again once the wait returns.
    protocol.setReset(0);
    ProtocolHelper::waitForReady(protocol, 50ms);
    EXPECT_EQ(protocol.getStatus().statusCode, Protocol::Status::ready);
}

TEST_F(PadLibrary, APadThatStaysBusyTimesTheWaitOut) {
    const auto connection = connect(0xA1);
    Protocol protocol(*connection);
    // Holds mono at status 3, so no wait for ready can succeed. The 1 ms limit makes the timeout
    // quick.
    sim->control("busy mono 3");
    EXPECT_THROW(ProtocolHelper::waitForReady(protocol, 1ms), Interface::timeout_error);
    EXPECT_THROW(protocol.setEraseScreen(), std::system_error); // status 3 refuses it
}

TEST_F(PadLibrary, InputReportsReachEverySubscribedQueue) {
    const auto connection = connect(0xA5);
    // Each interfaceQueue call gives its own queue, and every report is delivered to each of them.
    // Both queues must see the first input report, which is seven bytes long with id 0x01.
    auto first = connection->interfaceQueue();
    auto second = connection->interfaceQueue();
    for (auto* queue : {&first, &second}) {
        Report report;
        ASSERT_EQ(queue->wait_pop_until(report, Clock::now() + generous),
                  std::cv_status::no_timeout);
        EXPECT_EQ(report.size(), 7u);
        EXPECT_EQ(report[0], 0x01);
    }
    // A temporary Protocol is enough here because the pen mode is kept in the pad. After this Set
    // the pad sends 0x34 reports.
    Protocol(*connection).setPenReportMode(3);
    Report report;
    const auto deadline = Clock::now() + generous;
    // Reports of the old mode can still be queued, so they are skipped until the first 0x34
    // arrives. The ASSERT ends the test if none comes before the deadline.
    do {
        ASSERT_EQ(first.wait_pop_until(report, deadline), std::cv_status::no_timeout);
    } while (report[0] != 0x34);
    EXPECT_EQ(report.size(), 11u);
}

// What the decoder hands on from the reports a pad sends unasked. The sealed payload is
// inverted on the wire, so a record that skipped `decrypt` shows it.
class UnaskedReports : public ProtocolHelper::ReportHandler {
public:
    // Event words, sealed events and pen pairs, kept in the order the decoder handed them on.
    std::vector<std::uint16_t> words;
    std::vector<ProtocolHelper::SealedEventBytes> sealedEvents;
    std::vector<ProtocolHelper::PenSamplePairCounts> pairs;

    void onEventWord(const ProtocolHelper::EventWord& record) override {
        words.push_back(record.value);
    }
    void onSealedEventBytes(const ProtocolHelper::SealedEventBytes& record) override {
        sealedEvents.push_back(record);
    }
    void onPenSamplePairCounts(const ProtocolHelper::PenSamplePairCounts& record) override {
        pairs.push_back(record);
    }
    // Inverts each byte, which undoes the simulator's inversion. The expected values at the end of
    // the next test hold only if the decoder ran this on the payload.
    void decrypt(std::span<std::uint8_t> payload) override {
        for (auto& byte : payload) {
            byte = static_cast<std::uint8_t>(~byte);
        }
    }
    // True once at least one record of each kind has arrived; the reading loop stops there.
    [[nodiscard]] bool complete() const {
        return !words.empty() && !sealedEvents.empty() && !pairs.empty();
    }
};

TEST_F(PadLibrary, EventsAndSealedReportsReachTheDecoderAmongThePenReports) {
    const auto connection = connect(0xA5);
    auto queue = connection->interfaceQueue();
    // An unsealed event; the handler must turn it into the event word 0x1234.
    sim->control("event colour 033412000000000000");
    // Sealed event: value 0x01020304, event type 3 with the bytes 0xAB 0xCD; inverted.
    sim->control("input colour 9afefdfcfbfc5432ffffffffffffffffff");
    // Sealed pen pair with counts: value 0x10203040, two samples, counts 7 and 9; inverted.
    sim->control("input colour 31efdfcfbf7ffffefffdff7fffefdfdffffff8fff6");

    UnaskedReports handler;
    Report report;
    const auto deadline = Clock::now() + generous;
    // Pops reports until all three records have arrived or the deadline passes. Pen reports from
    // the pad are interleaved and are handed to the decoder too, which has to pick the three out
    // among them.
    while (!handler.complete() &&
           queue.wait_pop_until(report, deadline) == std::cv_status::no_timeout) {
        handler.handleReport(report.cbegin(), report.cend(), false);
    }
    // ASSERT, because the indexing below needs each vector to be non-empty.
    ASSERT_TRUE(handler.complete());
    EXPECT_EQ(handler.words, std::vector<std::uint16_t>{0x1234});
    ASSERT_EQ(handler.sealedEvents.size(), 1u);
    EXPECT_EQ(handler.sealedEvents[0].bytes, (std::array<std::uint8_t, 2>{0xAB, 0xCD}));
    EXPECT_EQ(handler.sealedEvents[0].value, 0x01020304u);
    ASSERT_EQ(handler.pairs.size(), 1u);
    const auto& pair = handler.pairs[0];
    EXPECT_EQ(pair.value, 0x10203040u);
    EXPECT_EQ(pair.first, (ProtocolHelper::PenSample{1, 0, 0, 0x0100, 0x0200}));
    EXPECT_EQ(pair.second, (ProtocolHelper::PenSample{1, 0, 0, 0x1020, 0x2000}));
    EXPECT_EQ(pair.count1, 7);
    EXPECT_EQ(pair.count2, 9);
}

// A report is sent only when the pad's descriptor has it at that length.
TEST_F(PadLibrary, TheInputCommandSendsOnlyReportsThePadHas) {
    // Each command together with a fragment of the error text kivsim must answer it with; a
    // rejected control command reaches the test as std::runtime_error.
    const struct {
        const char* command;
        const char* message;
    } cases[] = {
        {"input mono 9a00000000000000000000000000000000", "has no input report 0x9a"},
        {"input colour 990102", "is 10 bytes long, not 3"},
        {"input mono 3400000000000000000000", "has no input report 0x34"},
        {"input colour 01000", "pairs of hexadecimal digits"},
        {"input colour 01zz00000000000", "pairs of hexadecimal digits"},
        {"input colour", "pairs of hexadecimal digits"},
        {"event mono 0102", "the 9 event bytes"},
        {"input nosuch 0100000000000000", "no pad named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        try {
            sim->control(c.command);
            // Reached only when the simulator took a command it should have refused.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // Fourteen digits, seven bytes, with an input report mono has. This shows that the refusals
    // above are not a blanket rejection of input.
    EXPECT_NO_THROW(sim->control("input mono 01800000100020"));
}

TEST_F(PadLibrary, AnotherProgramHoldingThePadBlocksOnlyExclusiveConnects) {
    // Another process opens mono's HID path without exclusive access; a result of 0 means it holds
    // the device now.
    const auto holder = sim->hold("kivsim/mono/hid", false);
    ASSERT_EQ(holder.result(), 0);
    UsbInterface connection(*platform);
    // The exclusive connect fails with the code the platform gives for a held device and leaves
    // the interface unconnected.
    EXPECT_EQ(connection.connect(pad(0xA1), true), win32(32));
    EXPECT_FALSE(connection.isConnected());
    // The same interface object then connects in shared mode; a falsy error_code is success.
    EXPECT_FALSE(connection.connect(pad(0xA1), false));
    EXPECT_TRUE(connection.isConnected());
}

// Covers the whole lifetime of a removed pad: queued consumers, later protocol calls, a reconnect
// with the stale device and a reconnect after replugging.
TEST_F(PadLibrary, UnplugDeliversDeviceRemovedToQueuesAndCalls) {
    const auto connection = connect(0xA1);
    auto queue = connection->interfaceQueue();
    const auto device = pad(0xA1);
    // The device found before the unplug is kept, for the reconnect attempt that must fail.
    sim->control("unplug mono");
    Report report;
    const auto deadline = Clock::now() + generous;
    EXPECT_THROW(
        {
            while (queue.wait_pop_until(report, deadline) == std::cv_status::no_timeout) {
            }
        },
        Interface::device_removed_error);
    // The reports read before the pad left follow its removal, then nothing more can come.
    pop_status popped = pop_status::no_timeout;
    // Drains whatever is left until the queue reports closed, or until the deadline passes, which
    // ends the loop with a timeout and fails the check below.
    while ((popped = queue.wait_pop_until(report, deadline)) == pop_status::no_timeout) {
    }
    EXPECT_EQ(popped, pop_status::closed);
    EXPECT_FALSE(connection->isConnected()) << "the reader saw the pad leave";
    // A Protocol on a connection whose pad is gone fails with the removal, not with a timeout.
    Protocol protocol(*connection);
    EXPECT_THROW(protocol.getStatus(), Interface::device_removed_error);
    connection->disconnect();
    // The device from before the unplug cannot be reconnected, even after disconnect.
    EXPECT_THROW(static_cast<void>(connection->connect(device, true)),
                 Interface::device_removed_error);
    sim->control("plug mono");
    // After plugging in again, a fresh discovery gives a device that connects.
    EXPECT_FALSE(connection->connect(pad(0xA1), true));
    EXPECT_TRUE(connection->isConnected());
}

// A pad pulled between discovery and connect fails as removed, the HID and the composite one.
TEST_F(PadLibrary, APadUnpluggedAfterDiscoveryFailsItsConnectAsRemoved) {
    // Discovery happens before the unplug, so connect gets a device that has already left. SetUp
    // plugs both pads in again for the next test.
    for (const auto& [name, product] : {std::pair{"mono", 0xA1}, std::pair{"colour", 0xA5}}) {
        SCOPED_TRACE(name);
        const auto device = pad(static_cast<std::uint16_t>(product));
        sim->control(std::string("unplug ") + name);
        UsbInterface connection(*platform);
        EXPECT_THROW(static_cast<void>(connection.connect(device, true)),
                     Interface::device_removed_error);
        EXPECT_FALSE(connection.isConnected());
    }
}

// Every consumer of a pad's reports wakes when the connection ends, though pen reports flow.
TEST_F(PadLibrary, DisconnectWakesEveryConsumerAsClosed) {
    const auto connection = connect(0xA5);
    // The waiters are set up on the connection while colour's pen reports keep arriving.
    Tabrix::Testing::QueueWaiters waiters(*connection);
    waiters.markEvent();
    connection->disconnect();
    // After disconnect, every waiter's outcome must be "closed".
    EXPECT_THAT(waiters.outcomes(), testing::Each(std::string("closed")));
}

TEST_F(PadLibrary, ImagesTravelOverTheBulkPipeOfTheConnection) {
    const auto connection = connect(0xA5);
    Protocol protocol(*connection);
    std::vector<std::uint8_t> stream;
    // 800×480 pixels of two bytes each, high byte first: 768000 bytes.
    for (int i = 0; i < 800 * 480; ++i) {
        stream.insert(stream.end(), {0x07, 0xE0}); // pure green in 16-bit
    }
    // Order of the transfer: wait until a start may be sent, start, wait until image data may be
    // sent, write the whole stream on the bulk pipe, end, then wait for the drawing to finish. The
    // model refuses image data before a start.
    ProtocolHelper::waitForStatusToSend(protocol, 0x25, opDirection::Set, 50ms);
    protocol.setStartImageData(0x12);
    ProtocolHelper::waitForStatusToSend(protocol, 0x26, opDirection::Set, 50ms);
    connection->write(stream.data(), static_cast<std::uint32_t>(stream.size()));
    protocol.setEndImageData();
    ProtocolHelper::waitForReady(protocol, 50ms);

    QImage screen;
    // kivsim writes the colour pad's screen as a PNG. The pixel at the centre, (400, 240), shows
    // whether the picture arrived.
    ASSERT_TRUE(screen.load(QString::fromStdString(sim->screen("colour").string()), "PNG"));
    EXPECT_EQ(screen.pixel(400, 240), qRgb(0, 255, 0));
}

// A pad that refuses a picture halts its bulk pipe. The write fails as itself, not as the
// pad's removal, and the library clears the halt, so the next picture goes through.
TEST_F(PadLibrary, ARefusedBulkPictureFailsTheWriteAndTheNextPictureGoesThrough) {
    const auto connection = connect(0xA5);
    Protocol protocol(*connection);
    // The picture is built once and reused for both attempts.
    const std::vector<std::uint8_t> green = [] {
        std::vector<std::uint8_t> stream;
        for (int i = 0; i < 800 * 480; ++i) {
            stream.insert(stream.end(), {0x07, 0xE0});
        }
        return stream;
    }();
    // Everything up to and including the bulk write. The end is left to the caller, so the refused
    // attempt can check that ending fails.
    const auto send = [&] {
        ProtocolHelper::waitForStatusToSend(protocol, 0x25, opDirection::Set, 50ms);
        protocol.setStartImageData(0x12);
        ProtocolHelper::waitForStatusToSend(protocol, 0x26, opDirection::Set, 50ms);
        connection->write(green.data(), static_cast<std::uint32_t>(green.size()));
    };

    // From now on the pad halts its bulk pipe instead of taking the picture.
    sim->control("refuse colour bulk");
    try {
        send();
        FAIL() << "the refused picture was taken";
    } catch (const Interface::device_removed_error&) {
        FAIL() << "a refused picture read as the pad's removal";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), win32(23));
        // Pins both the code and the whole text: the message must be the one std::system_error
        // builds from the GetOverlappedResult context.
        EXPECT_STREQ(failure.what(), std::system_error(win32(23), "GetOverlappedResult").what());
    }
    sim->control("refuse colour bulk off");
    // The refused stream left no picture, so ending the image is refused as well.
    EXPECT_THROW(protocol.setEndImageData(), std::system_error) << "no picture arrived";

    // The same library connection sends the same picture again and it reaches the screen; the halt
    // was cleared.
    send();
    protocol.setEndImageData();
    ProtocolHelper::waitForReady(protocol, 50ms);
    QImage screen;
    ASSERT_TRUE(screen.load(QString::fromStdString(sim->screen("colour").string()), "PNG"));
    EXPECT_EQ(screen.pixel(400, 240), qRgb(0, 255, 0));
}

TEST_F(PadLibrary, APadUnpluggedDuringABulkWriteIsRemoved) {
    const auto connection = connect(0xA5);
    // Slows colour's bulk pipe to 10000 bytes a second.
    sim->control("slow colour 10000");
    const std::vector<std::uint8_t> data(20000, 0x5A); // two seconds at that pace
    // Waits until kivsim reports that colour is being written, then unplugs it. The unplug thus
    // falls inside the write running on the main thread.
    std::thread unplugger([] {
        EXPECT_TRUE(sim->waitFor("writing colour"));
        sim->control("unplug colour");
    });
    EXPECT_THROW(connection->write(data.data(), static_cast<std::uint32_t>(data.size())),
                 Interface::device_removed_error);
    // Joined after the EXPECT_THROW, so the thread always ends before the test does.
    unplugger.join();
}

// An armed unplug fires at its exact moment: after the Nth data block of a picture, or once
// the bulk pipe took so many bytes; the requests before it are answered, none after it.
TEST_F(PadLibrary, AnArmedUnplugFiresAtItsRequestOrBulkByte) {
    {
        SCOPED_TRACE("after the third image data block");
        const auto connection = connect(0xA1);
        Protocol protocol(*connection);
        // Arms an unplug of mono after three image data blocks; "list" must show the fault with no
        // blocks counted yet.
        sim->control("unplug mono after 0x26 3");
        EXPECT_NE(sim->control("list").find("faults: unplug after 0x26 3 (0 seen);"),
                  std::string::npos)
            << sim->control("list");
        ProtocolHelper::waitForStatusToSend(protocol, 0x25, opDirection::Set, 50ms);
        protocol.setStartImageData(0x00);
        ProtocolHelper::waitForStatusToSend(protocol, 0x26, opDirection::Set, 50ms);
        // 253 bytes fit the 256-byte form of the block report.
        const std::vector<std::uint8_t> block(253, 0x00);
        // Counts the blocks that were answered. It stops at 3 when the fourth call throws; any
        // other count means the unplug fired at the wrong moment.
        int sent = 0;
        EXPECT_THROW(
            for (; sent < 10; ++sent) { protocol.setImageDataBlock(block); },
            Interface::device_removed_error);
        EXPECT_EQ(sent, 3) << "the third block is answered, the fourth finds no pad";
        sim->control("plug mono");
        // After plugging mono back in, "list" no longer shows the fault, so it did not stay armed.
        EXPECT_EQ(sim->control("list").find("unplug after"), std::string::npos) << "it fired once";
    }
    {
        SCOPED_TRACE("after 100000 bulk bytes");
        const auto connection = connect(0xA5);
        Protocol protocol(*connection);
        // Arms an unplug of colour once its bulk pipe has taken 100000 bytes.
        sim->control("unplug colour after bulk 100000");
        ProtocolHelper::waitForStatusToSend(protocol, 0x25, opDirection::Set, 50ms);
        protocol.setStartImageData(0x12);
        ProtocolHelper::waitForStatusToSend(protocol, 0x26, opDirection::Set, 50ms);
        // 800×480×2 = 768000 bytes, well past the armed byte count, so the write must fail as
        // removed.
        const std::vector<std::uint8_t> stream(800 * 480 * 2, 0x07);
        EXPECT_THROW(connection->write(stream.data(), static_cast<std::uint32_t>(stream.size())),
                     Interface::device_removed_error);
        // The pad is listed as absent, with its identity unchanged.
        EXPECT_NE(sim->control("list").find("colour: KIV-C800, composite, vid 0x2b7a pid 0x00a5, "
                                            "800x480, absent"),
                  std::string::npos);
    }
    {
        SCOPED_TRACE("heal disarms; a bad moment is refused");
        sim->control("unplug a2 after 0x26 1");
        // Heal removes the armed unplug before it fires.
        sim->control("heal a2");
        EXPECT_EQ(sim->control("list").find("unplug after"), std::string::npos);
        // Each of these must be refused, among them a missing count, a zero count and an unknown
        // moment.
        for (const char* bad :
             {"unplug a2 after", "unplug a2 after bulk 10", "unplug a2 after 0x26",
              "unplug a2 after 0x26 0", "unplug a2 after handshake"}) {
            EXPECT_THROW(sim->control(bad), std::runtime_error) << bad;
        }
    }
}

// Pictures in image data blocks, sized by the pad's table as the library does: 2557 bytes a
// block where ImageDataBlock is 2560 long, 253 elsewhere.
TEST_F(PadLibrary, ImagesTravelInDataBlocksOfThePadsSize) {
    // One pad per case: its product, its simulator name, the start mode, the picture stream and
    // the colour expected on the screen.
    struct Case {
        std::uint16_t product;
        const char* name;
        std::uint8_t mode;
        std::vector<std::uint8_t> stream;
        QRgb expected;
    };
    // Bytes 00 80 FF in stored order are blue 0, green 0x80, red 0xFF, which is the orange
    // qRgb(0xFF, 0x80, 0x00).
    std::vector<std::uint8_t> bgr;
    for (int i = 0; i < 800 * 480; ++i) {
        bgr.insert(bgr.end(), {0x00, 0x80, 0xFF}); // orange, blue byte first
    }
    const std::vector<Case> cases{
        {0xA5, "colour", 0x04, bgr, qRgb(0xFF, 0x80, 0x00)},
        {0xA1, "mono", 0x00, std::vector<std::uint8_t>(40 * 200, 0x00), qRgb(0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto connection = connect(c.product);
        ReportLengths lengths{};
        connection->getReportCountLengths(lengths);
        // Three bytes of a block report go to the id and the two length bytes. Colour's 2560 gives
        // 2557 data bytes a block: 1152000 bytes make 450 full blocks and a last one of 1350. A
        // length of 3 or less falls back to 253.
        const std::size_t blockSize = lengths[0x26] > 3 ? lengths[0x26] - 3u : 253u;
        Protocol protocol(*connection);
        ProtocolHelper::waitForStatusToSend(protocol, 0x25, opDirection::Set, 50ms);
        protocol.setStartImageData(c.mode);
        ProtocolHelper::waitForStatusToSend(protocol, 0x26, opDirection::Set, 50ms);
        // Mono's 8000 bytes in blocks of 253 make 31 full blocks and a last one of 157.
        for (std::size_t at = 0; at < c.stream.size(); at += blockSize) {
            protocol.setImageDataBlock(
                std::span(c.stream).subspan(at, std::min(blockSize, c.stream.size() - at)));
        }
        protocol.setEndImageData();
        ProtocolHelper::waitForReady(protocol, 50ms);
        QImage screen;
        ASSERT_TRUE(screen.load(QString::fromStdString(sim->screen(c.name).string()), "PNG"));
        EXPECT_EQ(screen.pixel(17, 33), c.expected);
    }
}

TEST_F(PadLibrary, AGetThatIsNeverAnsweredFailsAndTheConnectionCanStillClose) {
    const auto connection = connect(0xA1);
    // From now on mono answers no request.
    sim->control("silent mono");
    Protocol protocol(*connection);
    try {
        protocol.getStatus();
        ADD_FAILURE() << "answered";
    } catch (const std::system_error& error) {
        // The unanswered Get fails with this platform error code instead of blocking.
        EXPECT_EQ(error.code(), win32(121));
    }
    // Disconnect must still work on a connection whose pad stopped answering.
    connection->disconnect();
    EXPECT_FALSE(connection->isConnected());
}

} // namespace
