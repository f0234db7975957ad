// The TLS transport against kivsim's TLS pads through the simulator backend: every operation,
// the pad's faults, unplug and disconnect, and the certificates kivsim saw.

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "tests/support/queuewaiters/QueueWaiters.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>

namespace Tabrix::Kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tabrix::Testing::SimProcess;

std::uint16_t packetType(const Report& packet) {
    return packet.size() < 6 ? 0 : static_cast<std::uint16_t>((packet[4] << 8) | packet[5]);
}

// A pad whose pen writes at its report rate, and one without a pen, beside a HID pad.
class TlsOverKivsim : public testing::Test {
protected:
    TlsOverKivsim()
        : sim_({"tls,name=t0", "tls-a8,name=quiet,rate=0", "mono,rate=0,block=2560"}),
          platform_(Platform::makeSimPlatform(sim_.directory())) {}

    std::unique_ptr<TlsInterface> connected(const wchar_t* path,
                                            ConnectMode mode = ConnectMode::Tls) {
        auto tls = std::make_unique<TlsInterface>(*platform_);
        const std::error_code error = tls->connect(path, mode);
        EXPECT_FALSE(error) << error.message();
        return tls;
    }

    SimProcess sim_;
    std::unique_ptr<Platform::Platform> platform_;
};

TEST_F(TlsOverKivsim, EveryOperationOverTheSession) {
    const auto tls = connected(L"kivsim/quiet/tls");
    EXPECT_TRUE(tls->isOpen());
    EXPECT_TRUE(tls->isConnected());
    const OpeningAnswer opening = tls->openingRequest();
    EXPECT_EQ(opening.value, 1);
    ASSERT_FALSE(opening.values.empty());
    EXPECT_EQ(opening.values[0], 0xA8) << "the pad's product id first";
    EXPECT_FALSE(tls->getPeerCertificate().empty());

    Protocol protocol(*tls);
    const auto information = protocol.getInformation();
    EXPECT_STREQ(information.modelName.data(), "KIV-T640");
    EXPECT_EQ(protocol.getCapability().screenWidth, 640);
    ProtocolHelper::eraseScreen(protocol, 5ms);
    EXPECT_NE(sim_.log().find("quiet: screen erased"), std::string::npos) << sim_.log();
    EXPECT_EQ(tls->getProductId(), 0xA8);

    // The report-length table is the catalogue's, the same a HID pad with the same image
    // block gives.
    ReportLengths overTls{};
    ASSERT_TRUE(tls->getReportCountLengths(overTls));
    UsbInterface hid(*platform_);
    ASSERT_FALSE(hid.connect(getUsbPadDevices(platform_->deviceTree()).at(0), true));
    ReportLengths overHid{};
    ASSERT_TRUE(hid.getReportCountLengths(overHid));
    EXPECT_EQ(overTls, overHid);
    EXPECT_EQ(overTls[ReportId::Information], 17);
    EXPECT_EQ(overTls[0], 0);

    // A write with nothing to write is refused before the pad sees it.
    const std::uint8_t data[1] = {0};
    EXPECT_THROW(tls->write(nullptr, 0), Interface::not_connected_error);
    EXPECT_THROW(tls->write(data, 0), Interface::not_connected_error);
}

TEST_F(TlsOverKivsim, OutOfBandOnlyOpensWithoutASession) {
    const auto tls = connected(L"kivsim/quiet/tls", ConnectMode::OutOfBandOnly);
    EXPECT_TRUE(tls->isOpen());
    EXPECT_FALSE(tls->isConnected());
    EXPECT_EQ(tls->getProductId(), 0xA8);
    std::uint8_t information[17] = {ReportId::Information};
    EXPECT_THROW(tls->get(information, sizeof information), Interface::not_connected_error);
    EXPECT_EQ(sim_.log().find("quiet: TLS session"), std::string::npos) << sim_.log();
}

TEST_F(TlsOverKivsim, PenFramesArriveDuringARequestAndItsAnswerIsStillTaken) {
    const auto tls = connected(L"kivsim/t0/tls");
    Protocol protocol(*tls);
    protocol.setPenReportMode(1);
    InterfaceQueue queue = tls->interfaceQueue();
    std::this_thread::sleep_for(50ms); // pen frames gather in the queue meanwhile

    EXPECT_STREQ(protocol.getInformation().modelName.data(), "KIV-T800");

    std::set<std::uint16_t> types;
    Report packet;
    const auto deadline = Clock::now() + 2s;
    while (types.count(0x0104) == 0 &&
           queue.wait_pop_until(packet, deadline) == std::cv_status::no_timeout) {
        types.insert(packetType(packet));
    }
    EXPECT_TRUE(types.count(0x0104)) << "pen frames reach the report queue";
}

TEST_F(TlsOverKivsim, ASilentPadTimesOutAfterASecondAndTheNextRequestWorks) {
    const auto tls = connected(L"kivsim/quiet/tls");
    Protocol protocol(*tls);
    sim_.control("silent quiet");

    const auto start = Clock::now();
    EXPECT_THROW(protocol.getInformation(), Interface::timeout_error);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 950ms);
    EXPECT_LT(waited, 5s);

    sim_.control("silent quiet off");
    EXPECT_STREQ(protocol.getInformation().modelName.data(), "KIV-T640");
}

// A pad that stops taking records mid-session: the request is given up within its second,
// the session with it; a disconnect meanwhile does not wait; healed, the pad opens again.
TEST_F(TlsOverKivsim, APadThatStopsTakingRecordsCostsARequestItsSecond) {
    auto tls = connected(L"kivsim/quiet/tls");
    Protocol protocol(*tls);
    sim_.control("stall quiet out");

    const auto start = Clock::now();
    EXPECT_THROW(protocol.getInformation(), Interface::timeout_error);
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_FALSE(tls->isConnected());
    const auto again = Clock::now();
    EXPECT_THROW(protocol.getInformation(), Interface::timeout_error);
    EXPECT_LT(Clock::now() - again, 200ms) << "the session's failure, at once";
    EXPECT_FALSE(sim_.waitFor("writing quiet", 0ms)) << "the held write was cancelled";

    tls = std::make_unique<TlsInterface>(*platform_);
    EXPECT_THROW(static_cast<void>(tls->connect(L"kivsim/quiet/tls")), Interface::timeout_error)
        << "the handshake's records are not taken either";
    EXPECT_FALSE(tls->isOpen());
    sim_.control("heal quiet");
    tls = connected(L"kivsim/quiet/tls");
    EXPECT_STREQ(Protocol(*tls).getInformation().modelName.data(), "KIV-T640");
}

TEST_F(TlsOverKivsim, DisconnectDoesNotWaitForARecordThePadDoesNotTake) {
    const auto tls = connected(L"kivsim/quiet/tls");
    sim_.control("stall quiet out");
    auto request = std::async(std::launch::async, [&tls] { Protocol(*tls).getInformation(); });
    ASSERT_TRUE(sim_.waitFor("writing quiet"));
    const auto start = Clock::now();
    tls->disconnect();
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_ANY_THROW(request.get());
    EXPECT_TRUE(sim_.waitFor("closed quiet"));
}

// The reader cannot frame past a bad length field; the failure it ends with is every later
// request's, at once.
TEST_F(TlsOverKivsim, AfterABadLengthFieldRequestsFailAtOnceWithTheReadersFailure) {
    const auto tls = connected(L"kivsim/quiet/tls");
    Protocol protocol(*tls);
    sim_.control("badlength quiet");
    std::string first;
    try {
        protocol.getInformation();
    } catch (const std::runtime_error& failure) {
        first = failure.what();
    }
    EXPECT_NE(first.find("length field of 1048576"), std::string::npos) << first;
    EXPECT_FALSE(tls->isConnected());
    const auto start = Clock::now();
    try {
        protocol.getInformation();
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(failure.what(), first);
    }
    EXPECT_LT(Clock::now() - start, 100ms);
}

TEST_F(TlsOverKivsim, ARefusedReportIsASendErrorWithItsStatusTypeAndId) {
    const auto tls = connected(L"kivsim/quiet/tls");
    sim_.control("refuse quiet 0x08");
    std::uint8_t information[17] = {ReportId::Information};
    try {
        tls->get(information, sizeof information);
        FAIL() << "a refused get must fail";
    } catch (const Interface::send_error& refused) {
        EXPECT_EQ(refused.status(), -1);
        EXPECT_EQ(refused.type(), 0x0102);
        EXPECT_EQ(refused.reportId(), ReportId::Information);
    }
}

TEST_F(TlsOverKivsim, AnAnswerOfTheWrongSizeIsNamed) {
    const auto tls = connected(L"kivsim/quiet/tls");
    sim_.control("short quiet 0x08 4");
    std::uint8_t information[17] = {ReportId::Information};
    try {
        tls->get(information, sizeof information);
        FAIL() << "a short answer must fail";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "report size doesn't match expected get size");
    }
}

TEST_F(TlsOverKivsim, UnplugReachesAWaitingConsumerAsRemoval) {
    const auto tls = connected(L"kivsim/t0/tls");
    InterfaceQueue queue = tls->interfaceQueue();
    auto consumer = std::async(std::launch::async, [&queue] {
        Report packet;
        try {
            while (queue.wait_pop(packet)) {
            }
            return std::string("interrupted");
        } catch (const Interface::device_removed_error&) {
            return std::string("removed");
        } catch (const std::exception& other) {
            return std::string("other: ") + other.what();
        }
    });
    // Lets the consumer block first; a removal stored before its wait reaches it the same way.
    std::this_thread::sleep_for(100ms);
    sim_.control("unplug t0");
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(consumer.get(), "removed");
    EXPECT_FALSE(tls->isConnected()) << "the reader saw the pad leave";
}

TEST_F(TlsOverKivsim, DisconnectEndsTheReaderWithoutAFailureAndEmptiesTheQueues) {
    const auto tls = connected(L"kivsim/t0/tls");
    InterfaceQueue queue = tls->interfaceQueue();
    std::this_thread::sleep_for(100ms); // frames pile up

    tls->disconnect();

    EXPECT_FALSE(tls->isOpen());
    EXPECT_FALSE(tls->isConnected());
    Report packet;
    EXPECT_EQ(queue.wait_pop_until(packet, Clock::now() + 300ms), pop_status::closed)
        << "no packet and no failure after a disconnect";
}

// Every consumer wakes when the connection ends, though pen frames flow until then.
TEST_F(TlsOverKivsim, DisconnectWakesEveryConsumerAsClosed) {
    const auto tls = connected(L"kivsim/t0/tls");
    Tabrix::Testing::QueueWaiters waiters(*tls);
    waiters.markEvent();
    tls->disconnect();
    EXPECT_THAT(waiters.outcomes(), testing::Each(std::string("closed")));
}

// A TLS pad is known by its path alone: one gone since discovery is a path no longer there,
// returned as the code, as for any path that is not there.
TEST_F(TlsOverKivsim, APadUnpluggedAfterDiscoveryFailsItsConnectAsNotFound) {
    ASSERT_FALSE(getTlsDevicePaths(platform_->deviceTree()).empty());
    sim_.control("unplug t0");
    TlsInterface tls(*platform_);
    std::error_code error;
    EXPECT_NO_THROW(error = tls.connect(L"kivsim/t0/tls"));
    EXPECT_EQ(error, Win32::make_win32api_error(Win32::ERROR_FILE_NOT_FOUND_CODE));
    EXPECT_FALSE(tls.isOpen());
    EXPECT_FALSE(tls.isConnected());
}

// A session the pad ends, by asking for a new handshake in it (which would let a second
// certificate past a caller who checked the first) or by a close_notify, ends the reader
// with an I/O failure; kivsim logs the end and its out-of-band status is idle again.
TEST_F(TlsOverKivsim, APadThatRenegotiatesOrClosesEndsTheSession) {
    const struct {
        const char* command;
        const char* log;
    } cases[] = {
        {"renegotiate quiet", "quiet: TLS session failed"},
        {"endsession quiet", "quiet: TLS session closed by the pad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto tls = connected(L"kivsim/quiet/tls");
        InterfaceQueue queue = tls->interfaceQueue();
        sim_.control(c.command);
        Report packet;
        EXPECT_THROW(
            {
                while (queue.wait_pop_until(packet, Clock::now() + 10s) ==
                       std::cv_status::no_timeout) {
                }
                throw std::logic_error("the session went on");
            },
            Interface::io_error);
        EXPECT_FALSE(tls->isConnected());
        EXPECT_TRUE(sim_.waitFor(std::string("log ") + c.log));
        const auto list = sim_.control("list");
        const auto quiet = list.find("quiet: ");
        ASSERT_NE(list.find("out-of-band status", quiet), std::string::npos) << list;
        EXPECT_EQ(list.find("out-of-band status", quiet),
                  list.find("out-of-band status 1 (idle)", quiet))
            << list;
    }
    try {
        sim_.control("renegotiate quiet");
        ADD_FAILURE() << "no session to renegotiate";
    } catch (const std::runtime_error& refused) {
        EXPECT_STREQ(refused.what(), "pad \"quiet\" has no TLS session");
    }
}

TEST_F(TlsOverKivsim, TwoConnectsShowKivsimTwoKeysInCertificatesItAccepts) {
    for (int connect = 0; connect < 2; ++connect) {
        const auto tls = connected(L"kivsim/quiet/tls");
        static_cast<void>(tls->openingRequest());
    }
    const std::string list = sim_.control("list");
    const std::regex certificate(
        "client certificate \\d: /C=[A-Z]{2}/O=Orvane Co.,Ltd./CN=Orvane Kiv SDK, serial 1, "
        "valid 30 days, sha256WithRSAEncryption, RSA 2048 bits, key sha256 ([0-9a-f]{64}): ok");
    std::set<std::string> keys;
    for (auto match = std::sregex_iterator(list.begin(), list.end(), certificate);
         match != std::sregex_iterator(); ++match) {
        keys.insert((*match)[1]);
    }
    EXPECT_EQ(keys.size(), 2U) << list;
}

} // namespace
} // namespace Tabrix::Kiv
