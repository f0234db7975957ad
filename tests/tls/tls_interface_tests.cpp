/*
 * Tests TlsInterface against a ScriptedTlsPad on a FakePlatform: the out-of-band control
 * transfers, the start command and status polling that connect performs, the TLS handshake,
 * request and answer packets over the bulk pipes, and the reader thread that decrypts input into
 * the interface queues. The fixture makes one pad at a fixed path and an interface whose key maker
 * returns the shared key and whose status pauses are recorded rather than slept, so pause and read
 * counts can be checked exactly. Tests switch on the pad's failures, such as silence, stalled
 * writes, a halted pipe, unplugging or a closed session, and check that requests, queue consumers
 * and later requests all see the same ending. Cases needing a fresh connection make their own pad
 * at their own path and a new interface.
 */
#include "sdk/tls/TlsCredentials.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/tls/TlsPadConnect.h"
#include "tests/support/queuewaiters/QueueWaiters.h"
#include "tests/tls/ScriptedTlsPad.h"
#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/Win32Error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Tabrix::Kiv::ConnectMode;
using Tabrix::Kiv::Interface;
using Tabrix::Kiv::InterfaceQueue;
using Tabrix::Kiv::pop_status;
using Tabrix::Kiv::Report;
using Tabrix::Kiv::ReportLengths;
using Tabrix::Kiv::TlsInterface;
using Tabrix::Kivsim::encodeTlsPacket;
using Tabrix::Kivsim::tlsAnswer;
using Tabrix::Testing::Bytes;
using Tabrix::Testing::FakePlatform;
using Tabrix::Testing::ScriptedTlsPad;
using Tabrix::Testing::sharedClientKey;

// A packet of type 0x0104 with ten bytes, sent by the pad unasked as an input frame; queue items
// are compared with it byte for byte.
const Bytes PenFrame = encodeTlsPacket(0x0104, Bytes(10, 0x33));

Bytes featureReport(std::uint8_t reportId, std::size_t length) {
    Bytes report(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Byte i is reportId + i, wrapping at 256, so a wrong offset or a truncated answer shows
        // in the compared bytes; byte 0 is the id, as a report's first byte.
        report[i] = static_cast<std::uint8_t>(reportId + i);
    }
    return report;
}

// Returns what the call's exception said, or the text nothing thrown, so one EXPECT_EQ checks both
// that it threw and its message.
template <typename Call> std::string failureText(Call&& call) {
    try {
        call();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "nothing thrown";
}

// A pad at `path` and a TLS interface for it that shares one key and records its status pauses.
class TlsConnection : public ::testing::Test {
protected:
    std::unique_ptr<TlsInterface> makeInterface() {
        auto made = std::make_unique<TlsInterface>(platform);
        made->setKeyMaker(sharedClientKey);
        // The hook only records each delay, so status polling runs without waiting and pauses
        // shows how many pauses connect took and how long each was.
        made->setStatusSleep([this](std::chrono::milliseconds delay) { pauses.push_back(delay); });
        return made;
    }
    void connect(ConnectMode mode = ConnectMode::Tls) {
        const auto error = tls->connect(path, mode);
        // The message prints category name and value, since an error_code alone says little in a
        // failed assertion.
        ASSERT_FALSE(error) << error.category().name() << ":" << error.value();
    }
    // The interface connects to another pad and reads a report from it: whatever ended the
    // last connection left nothing behind.
    void expectAnotherPadServed() {
        const std::wstring otherPath = L"/sys/devices/fake/other:1.0";
        ScriptedTlsPad other(platform, otherPath);
        ASSERT_FALSE(tls->connect(otherPath));
        other.setFeature(0x20, featureReport(0x20, 4));
        // The buffer starts with the id 0x20; get fills the remaining three bytes from the other
        // pad's feature answer.
        std::array<std::uint8_t, 4> report{0x20};
        tls->get(report.data(), 4);
        EXPECT_EQ(Bytes(report.begin(), report.end()), featureReport(0x20, 4));
    }
    // The next packet on `queue`, failing the test after a generous wait.
    Report next(InterfaceQueue& queue) {
        Report item;
        // Ten seconds is far longer than any delivery takes, so a timeout means the item never
        // came; the empty item then returned fails the caller's comparison as well.
        EXPECT_EQ(queue.wait_pop_until(item, std::chrono::steady_clock::now() + 10s),
                  std::cv_status::no_timeout);
        return item;
    }

    FakePlatform platform;
    const std::wstring path = L"/sys/devices/fake/tls-pad:1.0";
    // Members are built in declaration order, so the pad exists before makeInterface runs for tls,
    // and tls is destroyed first.
    ScriptedTlsPad pad{platform, path};
    std::vector<std::chrono::milliseconds> pauses;
    std::unique_ptr<TlsInterface> tls = makeInterface();
};

// --- Opening ---------------------------------------------------------------------------------

TEST_F(TlsConnection, ANullPathIsAProgrammingError) {
    try {
        // The cast picks the wchar_t pointer overload; a null path throws logic_error instead of
        // returning an error code.
        tls->connect(static_cast<const wchar_t*>(nullptr));
        FAIL() << "nothing thrown";
    } catch (const std::logic_error& failure) {
        EXPECT_STREQ(failure.what(), "nullptr passed to TlsInterface::connect");
    }
    EXPECT_FALSE(tls->isOpen());
}

TEST_F(TlsConnection, AMissingDeviceIsTheSystemsCodeAndLeavesTheInterfaceClosed) {
    const auto error = tls->connect(L"/sys/devices/fake/none:1.0");
    // A missing path comes back as a win32 error code rather than an exception, and nothing is
    // left open.
    EXPECT_EQ(error, Tabrix::Win32::make_win32api_error(2));
    EXPECT_FALSE(tls->isOpen());
    EXPECT_FALSE(tls->isConnected());
    EXPECT_THROW(tls->getProductId(), Interface::not_connected_error);
}

TEST_F(TlsConnection, WithoutThePipeLibraryConnectRefusesAndClosesTheDevice) {
    platform.setBindingLoadable(false);
    // A new interface is made after the pipe library is switched off; connect then throws, and the
    // device it opened is closed again.
    tls = makeInterface();
    EXPECT_EQ(failureText([&] { tls->connect(path); }), "winusb not loaded");
    EXPECT_FALSE(tls->isOpen());
    EXPECT_EQ(pad.device().openInterfaces(), 0u);
}

TEST_F(TlsConnection, OutOfBandOnlyOpensTheDeviceWithoutTls) {
    pad.setProductId(0x00A9);
    // Out-of-band mode opens the device but sends no start command and no handshake, so every TLS
    // request throws not_connected_error while control transfers still work.
    connect(ConnectMode::OutOfBandOnly);
    EXPECT_TRUE(tls->isOpen());
    EXPECT_FALSE(tls->isConnected());
    EXPECT_EQ(tls->getProductId(), 0x00A9);
    pad.setProductId(0x1234);
    EXPECT_EQ(tls->getProductId(), 0x1234); // asked of the pad each time

    std::array<std::uint8_t, 4> report{0x20, 0, 0, 0};
    ReportLengths lengths{};
    EXPECT_THROW(tls->get(report.data(), 4), Interface::not_connected_error);
    EXPECT_THROW(tls->set(report.data(), 4), Interface::not_connected_error);
    EXPECT_THROW(tls->write(report.data(), 4), Interface::not_connected_error);
    EXPECT_THROW(tls->getReportCountLengths(lengths), Interface::not_connected_error);
    // With no session there is no peer certificate; the call returns an empty one rather than
    // throwing.
    EXPECT_TRUE(tls->getPeerCertificate().empty());
    EXPECT_TRUE(pad.controlOutData().empty()); // no start command
    EXPECT_TRUE(pad.device().writes().empty());

    tls->disconnect();
    EXPECT_FALSE(tls->isOpen());
    EXPECT_THROW(tls->getProductId(), Interface::not_connected_error);
}

TEST_F(TlsConnection, ConnectStartsThePadShakesHandsAndWaitsForItsStatus) {
    // The pad now reports status 1 for three reads after the start command.
    pad.setStartReads(3);
    connect();
    // Three reads of a starting pad, each but the first after a pause; status 3 at once.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 50ms));
    // Worked count: three reads see status 1, each followed by a 50 ms pause, a fourth sees the
    // pad started, and after the handshake a fifth sees 3 with no pause, giving 5 reads and 3
    // pauses.
    EXPECT_EQ(pad.statusReads(), 5u);
    EXPECT_TRUE(tls->isOpen());
    EXPECT_TRUE(tls->isConnected());
    EXPECT_TRUE(pad.handshakeDone());

    const auto setups = pad.controlSetups();
    ASSERT_GE(setups.size(), 3u);
    // The first transfer is the start command, a vendor out request to the interface (0x41)
    // carrying 03 00; every later one is a vendor in request (0xC1) reading seven bytes of status.
    EXPECT_EQ(setups[0].RequestType, 0x41);
    EXPECT_EQ(setups[0].Request, 0xF0);
    EXPECT_EQ(setups[0].Value, 3);
    EXPECT_EQ(setups[0].Index, 5);
    EXPECT_EQ(setups[0].Length, 2);
    EXPECT_EQ(pad.controlOutData(), (std::vector<Bytes>{{0x03, 0x00}}));
    for (std::size_t i = 1; i < setups.size(); ++i) {
        EXPECT_EQ(setups[i].RequestType, 0xC1) << i;
        EXPECT_EQ(setups[i].Request, 0xF0) << i;
        EXPECT_EQ(setups[i].Value, 2) << i;
        EXPECT_EQ(setups[i].Index, 5) << i;
        EXPECT_EQ(setups[i].Length, 7) << i;
    }
    // The pad's certificate as it was presented; ours as the pad received it.
    EXPECT_EQ(tls->getPeerCertificate(), pad.serverCertificate());
    EXPECT_TRUE(pad.clientCertificate().present);
}

TEST_F(TlsConnection, TheReaderThreadIsNamed) {
    connect();
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Each thread's name is in /proc/self/task/<tid>/comm, limited to 15 characters;
        // TlsInterface::r is exactly 15, so it is stored whole.
        found = found || name == "TlsInterface::r";
    }
    EXPECT_TRUE(found);
}

TEST_F(TlsConnection, TwoConnectionsUseTwoKeys) {
    // The default key maker, once on a worker and once on the connecting thread.
    tls = std::make_unique<TlsInterface>(platform);
    tls->setStatusSleep([](std::chrono::milliseconds) {});
    connect();
    const auto first = pad.clientCertificate().keyFingerprint;
    // The same interface connects again; different fingerprints show no key is carried from one
    // connection to the next.
    tls->setOverlappedKeyGeneration(false);
    connect();
    const auto second = pad.clientCertificate().keyFingerprint;
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second);
}

TEST_F(TlsConnection, AStatusThatNeverComesEndsConnectClosed) {
    pad.fixStatus(1);
    // With status fixed at 1 the pad never reports having started, so the wait throws
    // timeout_error and connect closes what it opened.
    EXPECT_THROW(tls->connect(path), Interface::timeout_error);
    EXPECT_FALSE(tls->isOpen());
    EXPECT_FALSE(tls->isConnected());
    EXPECT_EQ(pad.device().openInterfaces(), 0u);
}

TEST_F(TlsConnection, AHandshakeThePadRefusesIsAnOpenSSLFailure) {
    pad.refuseHandshake();
    // A refused handshake comes back as an error code in the OpenSSL category, not as an
    // exception.
    const auto error = tls->connect(path);
    EXPECT_EQ(error.category(), Tabrix::OpenSSL::openssl_category());
    EXPECT_NE(error.value(), 0);
    EXPECT_FALSE(tls->isOpen());

    // The same handshake by hand, for the exception's text.
    connect(ConnectMode::OutOfBandOnly);
    // The same two bytes connect sends as its start command, putting the pad in the state the
    // handshake needs.
    const std::array<std::uint8_t, 2> start{0x03, 0x00};
    tls->controlOut(start.data(), 2);
    const auto key = sharedClientKey();
    const auto certificate = Tabrix::Kiv::makeCertificate(key);
    const std::string text = failureText([&] { tls->startTls(key, certificate); });
    // rfind at 0 is a prefix test: the failing call's name comes first in the text.
    EXPECT_EQ(text.rfind("SSL_connect: ", 0), 0u) << text;
}

TEST_F(TlsConnection, AHandshakeThatStallsTimesOut) {
    pad.stallHandshake();
    // 200 ms keeps the test short; once it passes with no answer, connect throws timeout_error and
    // leaves the interface closed.
    tls->setHandshakeTimeLimit(200ms);
    EXPECT_THROW(tls->connect(path), Interface::timeout_error);
    EXPECT_FALSE(tls->isOpen());
    // The stop that ended it does not end the next connection's reader.
    expectAnotherPadServed();
}

std::error_code abortedCode() {
    // Abort is reported with the system's operation-aborted code, which later assertions compare
    // against.
    return Tabrix::Win32::make_win32api_error(Tabrix::Win32::ERROR_OPERATION_ABORTED_CODE);
}

// Giving up from another thread ends a handshake the pad does not answer at once, where it
// used to wait out its time limit, and the interface is closed; the next connect is not
// given up on.
TEST_F(TlsConnection, AbortEndsAStalledHandshakeAndTheNextConnectWorks) {
    pad.stallHandshake();
    // The limit is far above the 10 s bound checked below, so only the abort can end the handshake
    // in time.
    tls->setHandshakeTimeLimit(20s);
    std::thread giveUp([this] {
        std::this_thread::sleep_for(300ms); // the handshake waits for the pad by then
        tls->abort();
    });
    const auto start = std::chrono::steady_clock::now();
    std::error_code result;
    // An aborted connect returns its error code rather than throwing.
    ASSERT_NO_THROW(result = tls->connect(path));
    giveUp.join();
    EXPECT_EQ(result, abortedCode());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(tls->isOpen());

    expectAnotherPadServed();
}

// A request waiting for an answer that does not come ends on abort, and later ones fail at
// once, instead of each taking its second.
TEST_F(TlsConnection, AbortEndsARequestWaitingForItsAnswerAndFailsLaterOnesAtOnce) {
    connect();
    pad.setSilent(true);
    std::thread giveUp([this] {
        std::this_thread::sleep_for(100ms);
        tls->abort();
    });
    std::array<std::uint8_t, 3> report{0x40};
    const auto start = std::chrono::steady_clock::now();
    const auto code = [&] {
        try {
            tls->get(report.data(), 3);
        } catch (const std::system_error& failure) {
            return failure.code();
        }
        return std::error_code{};
    };
    // The first get is waiting on a silent pad when the abort arrives; the second starts after it
    // and must fail with the same code without sending or waiting.
    EXPECT_EQ(code(), abortedCode());
    giveUp.join();
    EXPECT_EQ(code(), abortedCode());
    // 900 ms stays under the one-second wait a silent pad costs, as the silent-pad test below
    // shows, so neither call waited it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "a request waited its second";
}

// --- Out of band -----------------------------------------------------------------------------

TEST_F(TlsConnection, AShortControlAnswerIsATransmissionLoss) {
    connect(ConnectMode::OutOfBandOnly);
    pad.shortenControlAnswers();
    // Every control-in answer is now one byte short; a short read is an error, not a partial
    // result.
    EXPECT_EQ(failureText([&] { tls->getProductId(); }),
              "Winusb_ControlTransfer - unexpected transmission loss");
    // In the opening sequence it ends connect, closed.
    EXPECT_EQ(failureText([&] { tls->connect(path); }),
              "Winusb_ControlTransfer - unexpected transmission loss");
    EXPECT_FALSE(tls->isOpen());
}

TEST_F(TlsConnection, StatusWaitsReadUntilTheStatusComesAndPauseBetweenReads) {
    connect(ConnectMode::OutOfBandOnly);
    pad.fixStatus(0x0003);
    // Status 0x0003 equals the wanted 3 on the first read, so the wait returns with no pause.
    EXPECT_EQ(tls->waitForOobStatus(3, 50ms), 3);
    EXPECT_TRUE(pauses.empty()); // already there: no pause at all
    EXPECT_EQ(pad.statusReads(), 1u);

    pad.fixStatus(0x0100); // the high byte counts
    EXPECT_THROW(tls->waitForOobStatus(0, 50ms), Interface::timeout_error);
    // statusReads counts every read: one from the first wait plus 26 here, one before each of the
    // 25 pauses and one after the last.
    EXPECT_EQ(pad.statusReads(), 27u);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(25, 50ms));
}

TEST_F(TlsConnection, ControlTransfersFailWithTheirNameOrAsRemoval) {
    connect(ConnectMode::OutOfBandOnly);
    // Every control transfer now stalls with system code 23; the exception keeps that code and
    // names the call, and after unplugging the same call reports removal instead.
    pad.device().onControlTransfer([](const Tabrix::Platform::SetupPacket&, std::uint8_t*) {
        return Tabrix::Platform::TransferResult{Tabrix::Platform::TransferStatus::stalled,
                                                Tabrix::Win32::make_win32api_error(23), 0,
                                                Tabrix::Platform::IoStage::completion};
    });
    try {
        tls->getProductId();
        FAIL() << "nothing thrown";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), Tabrix::Win32::make_win32api_error(23));
        EXPECT_EQ(std::string(failure.what()).rfind("Winusb_ControlTransfer: ", 0), 0u);
    }
    pad.device().unplug();
    EXPECT_THROW(tls->getProductId(), Interface::device_removed_error);
}

// --- Requests --------------------------------------------------------------------------------

TEST_F(TlsConnection, AFeatureGetSendsItsIdAndTakesOnlyAnAnswerOfTheReportsLength) {
    connect();
    pad.setFeature(0x11, featureReport(0x11, 17));
    std::array<std::uint8_t, 17> report{0x11};
    tls->get(report.data(), 17);
    EXPECT_EQ(Bytes(report.begin(), report.end()), featureReport(0x11, 17));
    // A get request: 00 00 00 07 is the whole packet's length of 7, four length bytes plus two
    // type bytes 01 02 plus the id 0x11.
    EXPECT_EQ(pad.requests().back(), (Bytes{0x00, 0x00, 0x00, 0x07, 0x01, 0x02, 0x11}));

    std::array<std::uint8_t, 16> shorter{0x11};
    // The pad's 17-byte answer meets a 16-byte buffer: the mismatch throws, and the buffer past
    // the id stays as it was.
    EXPECT_EQ(failureText([&] { tls->get(shorter.data(), 16); }),
              "report size doesn't match expected get size");
    EXPECT_EQ(shorter[1], 0); // untouched

    // Nothing at all is sent for no bytes.
    const auto sent = pad.requests().size();
    // A null buffer or zero length makes get and set send nothing and throw nothing.
    tls->get(nullptr, 17);
    tls->get(report.data(), 0);
    tls->set(nullptr, 4);
    tls->set(report.data(), 0);
    EXPECT_EQ(pad.requests().size(), sent);
}

TEST_F(TlsConnection, SetAndWriteCarryTheirBytes) {
    connect();
    const Bytes report{0x20, 0x01, 0x02};
    tls->set(report.data(), 3);
    // A set request: length 9 from four length bytes, type 0x0103 and the three report bytes.
    EXPECT_EQ(pad.requests().back(), (Bytes{0, 0, 0, 9, 0x01, 0x03, 0x20, 0x01, 0x02}));
    const Bytes image(3000, 0x5A);
    tls->write(image.data(), static_cast<std::uint32_t>(image.size()));
    // A 3000-byte write goes as one packet of type 0x0106 with the image as payload, as
    // encodeTlsPacket builds it.
    Bytes expected = encodeTlsPacket(0x0106, image);
    EXPECT_EQ(pad.requests().back(), expected);
    EXPECT_TRUE(tls->supportsWrite());
    // Unlike get and set, write with no bytes or a null buffer throws not_connected_error even
    // while connected.
    EXPECT_THROW(tls->write(image.data(), 0), Interface::not_connected_error);
    EXPECT_THROW(tls->write(nullptr, 4), Interface::not_connected_error);
}

TEST_F(TlsConnection, RefusalsAreSendErrorsWithWhatWasAsked) {
    connect();
    struct Case {
        std::int16_t status;
        std::uint8_t reportId;
        bool set;
        std::int16_t wantedStatus;
        std::uint16_t wantedType;
        std::uint8_t wantedId;
    };
    // A negative status keeps the request's type and report id in the error; a positive one leaves
    // type and id zero and carries the status alone.
    const Case cases[] = {
        {-5, 0x21, false, -5, 0x0102, 0x21}, // refused get: the request's type and id
        {-7, 0x22, true, -7, 0x0103, 0x22},  // refused set
        {4, 0x23, false, 4, 0, 0},           // a positive status: the status alone
        {9, 0x24, true, 9, 0, 0},
    };
    for (const auto& c : cases) {
        pad.setResponder(
            [&c](const Report&) { return ScriptedTlsPad::Records{tlsAnswer(c.status)}; });
        std::array<std::uint8_t, 4> report{c.reportId};
        try {
            if (c.set) {
                tls->set(report.data(), 4);
            } else {
                tls->get(report.data(), 4);
            }
            ADD_FAILURE() << "nothing thrown for status " << c.status;
        } catch (const Interface::send_error& failure) {
            EXPECT_STREQ(failure.what(), "send_error");
            EXPECT_EQ(failure.status(), c.wantedStatus);
            EXPECT_EQ(failure.type(), c.wantedType);
            EXPECT_EQ(failure.reportId(), c.wantedId);
        }
    }
}

TEST_F(TlsConnection, TheReportLengthTableIsReadOverTls) {
    connect();
    // The table holds big-endian 16-bit lengths indexed by report id: entry 0x11 is 00 11, giving
    // 17, and entry 0xFF is 02 00, giving 512. Byte 0 holds the id 0xFF, yet lengths[0] must be 0,
    // so the first entry is not read as a length.
    Bytes table(512, 0);
    table[0] = 0xFF;
    table[2 * 0x11] = 0x00;
    table[2 * 0x11 + 1] = 17;
    table[2 * 0xFF] = 0x02;
    table[2 * 0xFF + 1] = 0x00;
    pad.setFeature(0xFF, table);
    ReportLengths lengths;
    // Filled with 0xEEEE so entries left unset, such as 0x12, would show; they must come out 0.
    lengths.fill(0xEEEE);
    EXPECT_TRUE(tls->getReportCountLengths(lengths));
    EXPECT_EQ(lengths[0], 0);
    EXPECT_EQ(lengths[0x11], 17);
    EXPECT_EQ(lengths[0xFF], 512);
    EXPECT_EQ(lengths[0x12], 0);
}

TEST_F(TlsConnection, TheOpeningExchangeAnswersItsValues) {
    connect();
    const auto answer = tls->openingRequest();
    // The opening request is length 8, type 0x0001 and payload 00 01; the pad's answer gives value
    // 5 and the single value 0x1234.
    EXPECT_EQ(pad.requests().back(), (Bytes{0, 0, 0, 8, 0x00, 0x01, 0x00, 0x01}));
    EXPECT_EQ(answer.value, 5);
    EXPECT_EQ(answer.values, (std::vector<std::uint16_t>{0x1234}));
}

// The programs' way in: a session is followed by the opening exchange and nothing else; out of
// band, or when connect fails, the pad gets no request at all.
TEST_F(TlsConnection, ConnectingAPadSendsTheOpeningExchangeOnlyAfterASession) {
    struct Case {
        const char* name;
        std::wstring path;
        ConnectMode mode;
        bool connects;
        std::vector<Report> requests;
    };
    // Out of band and a failed connect send nothing; only a TLS session is followed by exactly one
    // opening request, the same 8 bytes as above.
    const std::vector<Case> cases{
        {"out of band", path, ConnectMode::OutOfBandOnly, true, {}},
        {"no such pad", L"/sys/devices/fake/none:1.0", ConnectMode::Tls, false, {}},
        {"session", path, ConnectMode::Tls, true, {{0, 0, 0, 8, 0x00, 0x01, 0x00, 0x01}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls = makeInterface();
        // The same pad serves the first and third cases, so requests are counted from before each
        // case.
        const std::size_t before = pad.requests().size();
        const auto error = Tabrix::Kiv::connectTlsPad(*tls, c.path, c.mode);
        EXPECT_EQ(!error, c.connects) << error.message();
        EXPECT_EQ(tls->isConnected(), c.connects && c.mode == ConnectMode::Tls);
        const auto requests = pad.requests();
        EXPECT_EQ(std::vector<Report>(requests.begin() + static_cast<std::ptrdiff_t>(before),
                                      requests.end()),
                  c.requests);
        tls->disconnect();
    }
}

TEST_F(TlsConnection, InputFramesDuringARequestGoToTheQueuesAndTheWaitGoesOn) {
    connect();
    auto queue = tls->interfaceQueue();
    const Bytes report = featureReport(0x30, 5);
    // A frame and the answer in one record; then the answer split over two records.
    pad.setResponder([&](const Report&) {
        Bytes both = PenFrame;
        const auto answer = tlsAnswer(0, report);
        both.insert(both.end(), answer.begin(), answer.end());
        return ScriptedTlsPad::Records{both};
    });
    std::array<std::uint8_t, 5> got{0x30};
    tls->get(got.data(), 5);
    EXPECT_EQ(Bytes(got.begin(), got.end()), report);
    // The queue gets every packet in arrival order, the answer included, so the frame comes first
    // here and the answer first in the second case.
    EXPECT_EQ(next(queue), PenFrame);
    EXPECT_EQ(next(queue), tlsAnswer(0, report)); // consumers see answers and skip them

    pad.setResponder([&](const Report&) {
        const auto answer = tlsAnswer(0, report);
        // The first record ends after three of the answer's four length bytes, so the reader must
        // hold them until the rest arrives.
        return ScriptedTlsPad::Records{Bytes(answer.begin(), answer.begin() + 3),
                                       Bytes(answer.begin() + 3, answer.end()), PenFrame};
    });
    got.fill(0);
    got[0] = 0x30;
    tls->get(got.data(), 5);
    EXPECT_EQ(Bytes(got.begin(), got.end()), report);
    EXPECT_EQ(next(queue), tlsAnswer(0, report));
    EXPECT_EQ(next(queue), PenFrame);
}

TEST_F(TlsConnection, ASilentPadTimesOutAndTheNextRequestWorks) {
    connect();
    pad.setFeature(0x40, featureReport(0x40, 3));
    pad.setSilent(true);
    std::array<std::uint8_t, 3> report{0x40};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(tls->get(report.data(), 3), Interface::timeout_error);
    // A silent pad costs the full one-second wait before timeout_error; the next request still
    // works, so the timeout ended only that request.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    pad.setSilent(false);
    tls->get(report.data(), 3);
    EXPECT_EQ(Bytes(report.begin(), report.end()), featureReport(0x40, 3));
}

TEST_F(TlsConnection, AFailedPipeWriteFailsTheRequestWithTheCallsName) {
    connect();
    // Pipe writes now fail at submission with system code 1117; the exception carries that code
    // and names the write call.
    pad.device().failWrites(Tabrix::Platform::TransferStatus::failed, 1117,
                            Tabrix::Platform::IoStage::submit);
    std::array<std::uint8_t, 3> report{0x40};
    try {
        tls->get(report.data(), 3);
        FAIL() << "nothing thrown";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), Tabrix::Win32::make_win32api_error(1117));
        EXPECT_EQ(std::string(failure.what()).rfind("WinUsb_WritePipe: ", 0), 0u);
    }
}

// --- A pad that stops taking data ---------------------------------------------------------

// The request's second runs from the call, its write included: a pad that takes nothing
// costs a request that second, as one that never answers does, and no more.
TEST_F(TlsConnection, AWriteThePadDoesNotTakeIsATimeoutWithinTheRequestsSecond) {
    connect();
    // The pad stops taking writes; the write's own time limit must be at most requestTimeout, so
    // the whole get ends in under 1.5 s.
    pad.device().stallWrites(true);
    std::array<std::uint8_t, 3> report{0x40};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(tls->get(report.data(), 3), Interface::timeout_error);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1500ms);
    ASSERT_FALSE(pad.device().writeTimeouts().empty());
    EXPECT_LE(pad.device().writeTimeouts().back(), Tabrix::Kiv::TlsInterface::requestTimeout);

    // A record that never left breaks the stream: the session is over, and says why at once.
    EXPECT_FALSE(tls->isConnected());
    const auto again = std::chrono::steady_clock::now();
    EXPECT_THROW(tls->get(report.data(), 3), Interface::timeout_error);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 200ms);
}

TEST_F(TlsConnection, DisconnectEndsAWriteThePadDoesNotTake) {
    connect();
    pad.device().stallWrites(true);
    // The get runs on another thread and blocks in the stalled write; waitForStalledWrite makes
    // sure it is blocked before disconnect runs.
    auto request = std::async(std::launch::async, [this] {
        std::array<std::uint8_t, 3> report{0x40};
        tls->get(report.data(), 3);
    });
    ASSERT_TRUE(pad.device().waitForStalledWrite(10s));
    const auto start = std::chrono::steady_clock::now();
    tls->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_ANY_THROW(request.get());
    const auto aborted = pad.device().abortedPipes();
    // Disconnect aborts both pipes, out 0x01 and in 0x82, which releases the blocked write within
    // the 500 ms bound.
    EXPECT_NE(std::find(aborted.begin(), aborted.end(), 0x01), aborted.end());
    EXPECT_NE(std::find(aborted.begin(), aborted.end(), 0x82), aborted.end());
    EXPECT_FALSE(tls->isConnected());
}

// The reader decrypts while a request's write waits for the pad: the session is not held
// across the pipe.
TEST_F(TlsConnection, InputGoesOnWhileARequestsWriteIsHeld) {
    connect();
    auto queue = tls->interfaceQueue();
    pad.device().stallWrites(true);
    auto request = std::async(std::launch::async, [this] {
        std::array<std::uint8_t, 3> report{0x40};
        tls->get(report.data(), 3);
    });
    ASSERT_TRUE(pad.device().waitForStalledWrite(10s));
    pad.sendRecords({PenFrame});
    Report item;
    // A frame sent while the write is blocked must reach the queue within 500 ms, so decrypting
    // cannot be waiting for the blocked writer.
    EXPECT_EQ(queue.wait_pop_until(item, std::chrono::steady_clock::now() + 500ms),
              std::cv_status::no_timeout);
    EXPECT_EQ(item, PenFrame);
    pad.device().stallWrites(false);
    // Releasing the stall lets the pending get finish before the future goes out of scope.
    request.wait();
}

// The pad's certificate is taken once, at the handshake; a new handshake inside the session
// could bring another one past a caller who pinned the first. The host refuses it, and a pad
// that insists ends its session, which the host reports.
TEST_F(TlsConnection, ThePadCannotRenegotiate) {
    connect();
    auto queue = tls->interfaceQueue();
    pad.renegotiate();
    Report item;
    // Items are drained until a pop throws; if ten seconds pass with nothing, the logic_error is
    // not an io_error and fails the expectation.
    EXPECT_THROW(
        {
            while (queue.wait_pop_until(item, std::chrono::steady_clock::now() + 10s) ==
                   std::cv_status::no_timeout) {
            }
            throw std::logic_error("the session went on");
        },
        Interface::io_error);
    // The pad's HelloRequest is left unanswered while the host ends the session.
    EXPECT_TRUE(pad.renegotiationPending());
    EXPECT_FALSE(tls->isConnected());
}

// --- The reader ------------------------------------------------------------------------------

// A reader that has ended for good leaves its cause behind: every later request reports it at
// once, instead of waiting a second for an answer that cannot come and calling it a timeout.
TEST_F(TlsConnection, AfterTheReaderFailsRequestsFailAtOnceWithItsFailure) {
    struct Case {
        const char* name;
        std::function<void(ScriptedTlsPad&)> fail;
        std::function<bool(const std::exception&)> expected;
    };
    const std::vector<Case> cases{
        {"a length field out of range",
         [](ScriptedTlsPad& p) {
             // A packet whose length field 00 10 00 00 reads as 1048576, which the reader refuses;
             // the failure text must name that length.
             p.sendRecords({{0x00, 0x10, 0x00, 0x00, 0x00, 0x80}});
         },
         [](const std::exception& e) {
             return std::string(e.what()).find("length field of 1048576") != std::string::npos;
         }},
        {"a session the pad closed", [](ScriptedTlsPad& p) { p.closeSession(); },
         [](const std::exception& e) {
             return dynamic_cast<const Interface::io_error*>(&e) != nullptr;
         }},
        {"a stalled read pipe",
         [](ScriptedTlsPad& p) {
             // The in pipe is halted, then a frame is sent so the pending read completes with the
             // halt's error, code 23.
             p.device().haltPipe(0x82);
             p.sendRecords({PenFrame});
         },
         [](const std::exception& e) {
             const auto* failure = dynamic_cast<const std::system_error*>(&e);
             return failure != nullptr && failure->code() == Tabrix::Win32::make_win32api_error(23);
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case has its own pad path, so no device from an earlier case is reused.
        const std::wstring casePath = L"/sys/devices/fake/tls-case" + std::to_wstring(i) + L":1.0";
        ScriptedTlsPad casePad{platform, casePath};
        tls = makeInterface();
        const auto error = tls->connect(casePath);
        ASSERT_FALSE(error);
        auto queue = tls->interfaceQueue();
        c.fail(casePad);
        Report item;
        std::string consumerSaw;
        try {
            // wait_pop hands out items until the reader's failure is rethrown; its text is kept to
            // compare with the later get.
            while (queue.wait_pop(item)) {
            }
        } catch (const std::exception& failure) {
            consumerSaw = failure.what();
            EXPECT_TRUE(c.expected(failure)) << failure.what();
        }
        EXPECT_FALSE(tls->isConnected());
        std::array<std::uint8_t, 3> report{0x40};
        const auto start = std::chrono::steady_clock::now();
        try {
            tls->get(report.data(), 3);
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& failure) {
            EXPECT_TRUE(c.expected(failure)) << failure.what();
            // The later request must throw the same text the consumer saw, the reader's stored
            // failure, within 200 ms.
            EXPECT_EQ(failure.what(), consumerSaw);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
        // The interface is destroyed before casePad leaves scope at the end of this iteration.
        tls.reset();
    }
}

TEST_F(TlsConnection, UnpluggingThePadFailsAWaitingConsumerAsRemoved) {
    connect();
    auto queue = tls->interfaceQueue();
    auto waiting = std::async(std::launch::async, [&queue] {
        Report item;
        queue.wait_pop(item);
    });
    pad.device().unplug();
    // Unplugging makes the waiting consumer throw device_removed_error, and later requests report
    // removal too.
    EXPECT_THROW(waiting.get(), Interface::device_removed_error);
    std::array<std::uint8_t, 3> report{0x40};
    EXPECT_THROW(tls->get(report.data(), 3), Interface::device_removed_error);
}

TEST_F(TlsConnection, DisconnectEndsTheReaderAndEmptiesTheQueuesWithoutAFailure) {
    connect();
    auto queue = tls->interfaceQueue();
    // Each interfaceQueue call gives a separate queue, and each is fed every packet.
    auto witness = tls->interfaceQueue();
    pad.sendRecords({PenFrame});
    EXPECT_EQ(next(witness), PenFrame); // so `queue` holds it, unread
    tls->disconnect();
    EXPECT_FALSE(tls->isConnected());
    EXPECT_FALSE(tls->isOpen());
    Report item;
    // After disconnect the queue reports closed at once despite its unread frame, and hands
    // nothing out.
    EXPECT_EQ(queue.wait_pop_until(item, std::chrono::steady_clock::now()), pop_status::closed);
    EXPECT_TRUE(item.empty());
    EXPECT_TRUE(tls->getPeerCertificate().empty());
    std::array<std::uint8_t, 3> report{0x40};
    EXPECT_THROW(tls->get(report.data(), 3), Interface::not_connected_error);
}

// Whatever ends the connection, no consumer is left waiting: a removal is handed out first.
TEST_F(TlsConnection, EveryWaiterWakesWhenTheConnectionEnds) {
    const struct {
        const char* name;
        std::function<void(std::unique_ptr<TlsInterface>&, ScriptedTlsPad&)> end;
        // What every waiter must report; a removal gives each waiter device_removed_error and then
        // closed.
        const char* outcome;
    } cases[] = {
        {"disconnect", [](auto& made, ScriptedTlsPad&) { made->disconnect(); }, "closed"},
        {"destruction", [](auto& made, ScriptedTlsPad&) { made.reset(); }, "closed"},
        {"removal", [](auto&, ScriptedTlsPad& p) { p.device().unplug(); },
         "device_removed_error, closed"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::wstring casePath = L"/sys/devices/fake/tls-wait" + std::to_wstring(i) + L":1.0";
        ScriptedTlsPad casePad{platform, casePath};
        tls = makeInterface();
        ASSERT_FALSE(tls->connect(casePath));
        Tabrix::Testing::QueueWaiters waiters(*tls);
        // The waiters are marked before the connection is ended; every outcome must then equal the
        // case's string.
        waiters.markEvent();
        c.end(tls, casePad);
        EXPECT_THAT(waiters.outcomes(), testing::Each(std::string(c.outcome)));
        // Resets tls before casePad goes out of scope; in the destruction case this is already
        // done and resetting again does nothing.
        tls.reset();
    }
}

TEST_F(TlsConnection, ASessionThePadClosesEndsTheReaderWithAnIoError) {
    connect();
    auto queue = tls->interfaceQueue();
    pad.sendRecords({PenFrame});
    // A frame first shows the session works; closing it then makes the next pop throw io_error.
    EXPECT_EQ(next(queue), PenFrame);
    pad.closeSession();
    Report item;
    EXPECT_THROW(queue.wait_pop(item), Interface::io_error);
}

// Why the reader ended is a debug line for the process's diagnostics sink, not a write of the
// library's own.
TEST_F(TlsConnection, AClosedSessionIsADebugLineForTheSinkAlone) {
    connect();
    auto queue = tls->interfaceQueue();
    std::mutex mutex;
    std::vector<std::string> lines;
    // Standard error is captured to show the library writes nothing there itself.
    testing::internal::CaptureStderr();
    {
        const Tabrix::Diagnostics::ScopedSink sink(
            [&](Tabrix::Diagnostics::Kind kind, const std::string& line) {
                const std::lock_guard lock(mutex);
                // Lines of any other kind get a hint prefix, so a non-debug line fails the prefix
                // check below.
                lines.push_back(kind == Tabrix::Diagnostics::Kind::debug ? line : "hint " + line);
            });
        pad.closeSession();
        Report item;
        EXPECT_THROW(queue.wait_pop(item), Interface::io_error);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    // Exactly one line, a debug line naming SSL_read returning 0, which is how the closed session
    // shows up.
    EXPECT_EQ(lines[0].rfind("TlsInterface: SSL_read ret == 0", 0), 0u) << lines[0];
}

TEST_F(TlsConnection, APacketThatCannotBeFramedEndsTheReaderWithAFailure) {
    connect();
    auto queue = tls->interfaceQueue();
    // A good packet first, in the same record: it still arrives, before or after the failure.
    Bytes record = PenFrame;
    // Six bytes whose length field reads 2, less than the four length bytes and two type bytes of
    // any packet, so they cannot be framed.
    record.insert(record.end(), {0x00, 0x00, 0x00, 0x02, 0x00, 0x80});
    pad.sendRecords({record});
    std::vector<Report> packets;
    std::string failure;
    // At most three pops: the frame and the failure may arrive in either order, and the loop stops
    // at the failure.
    for (int pops = 0; pops < 3 && failure.empty(); ++pops) {
        try {
            packets.push_back(next(queue));
        } catch (const std::runtime_error& thrown) {
            failure = thrown.what();
        }
    }
    Report item;
    // Whatever is still queued is collected without waiting; in all, only the good frame may have
    // come out.
    while (queue.wait_pop_until(item, std::chrono::steady_clock::now()) ==
           std::cv_status::no_timeout) {
        packets.push_back(item);
    }
    EXPECT_EQ(packets, std::vector<Report>{PenFrame});
    EXPECT_NE(failure.find("length field of 2"), std::string::npos) << failure;
}

TEST_F(TlsConnection, AStalledReadPipeEndsTheReaderWithTheCallsName) {
    connect();
    auto queue = tls->interfaceQueue();
    pad.device().haltPipe(0x82);
    pad.sendRecords({PenFrame}); // wakes the pending read
    Report item;
    try {
        queue.wait_pop(item);
        FAIL() << "nothing thrown";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), Tabrix::Win32::make_win32api_error(23));
        // The failure names the overlapped-result call, where the read's error surfaced, and keeps
        // code 23.
        EXPECT_EQ(std::string(failure.what()).rfind("WinUsb_GetOverlappedResult: ", 0), 0u);
    }
}

TEST_F(TlsConnection, DestroyingAConnectedInterfaceStopsItsReader) {
    connect();
    auto queue = tls->interfaceQueue();
    tls.reset();
    Report item;
    // Destroying the interface stops its reader and closes the queue it handed out, which outlives
    // the interface.
    EXPECT_EQ(queue.wait_pop_until(item, std::chrono::steady_clock::now() + 50ms),
              pop_status::closed);
}

} // namespace
