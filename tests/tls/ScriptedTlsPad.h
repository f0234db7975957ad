#pragma once

// A TLS pad's side of the pipes, in process, on a FakeBulkDevice, whose answers a test writes:
// the out-of-band items (1 information, 2 status, 3 command) on the control pipe, and kivsim's
// TLS session and packet framing on the bulk pipes, with the test's answers to the requests
// and records of its choosing. Linked with OpenSSL directly, as only tests and kivsim may be.

#include "sdk/usb/Interface.h"
#include "sim/model/TlsPackets.h"
#include "sim/server/ClientCertificateCheck.h"
#include "sim/server/TlsIdentity.h"
#include "sim/server/TlsSession.h"
#include "tests/support/fakeplatform/FakePlatform.h"
#include "utility/cpp/OpenSSL.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Testing {

using Tabrix::Kiv::Report;

// One key for every test that does not need its own (2048-bit keys take a while).
Tabrix::OpenSSL::Key sharedClientKey();

class ScriptedTlsPad {
public:
    // Plaintext records the pad sends for one request, each sent on its own.
    using Records = std::vector<Bytes>;
    using Responder = std::function<Records(const Report& request)>;

    static constexpr std::uint16_t DefaultProductId = 0x00A9;

    ScriptedTlsPad(FakePlatform& platform, const std::wstring& path);
    ~ScriptedTlsPad();
    ScriptedTlsPad(const ScriptedTlsPad&) = delete;
    ScriptedTlsPad& operator=(const ScriptedTlsPad&) = delete;

    FakeBulkDevice& device() { return *device_; }

    // Out-of-band behaviour. The status follows the pad's start: 1 before the start command, 0
    // after it, 3 once the handshake is done, unless fixed here.
    void setProductId(std::uint16_t productId);
    void fixStatus(std::optional<std::uint16_t> status);
    // After the start command the status stays 1 for this many reads, as a pad starting up.
    void setStartReads(std::size_t reads);
    // Control-in answers one byte short.
    void shortenControlAnswers();
    [[nodiscard]] std::vector<Platform::SetupPacket> controlSetups() const;
    [[nodiscard]] std::vector<Bytes> controlOutData() const;
    [[nodiscard]] std::size_t statusReads() const;

    // TLS behaviour.
    void refuseHandshake(); // the pad speaks only TLS 1.3: the client's hello fails
    void stallHandshake();  // the client's hello is taken and never answered
    void setResponder(Responder responder);
    void setFeature(std::uint8_t reportId, Bytes report); // what a get of the id answers
    void setSilent(bool silent);                          // requests get no answer
    // Records sent ahead of every answer, read where the caller keeps them: the pad makes no
    // copy of them (a test that watches freed memory for them sees only the host's).
    void leadAnswersWith(const Records* records);

    // Sends plaintext records now (input frames, rubbish).
    void sendRecords(const Records& records);
    // Ends the session with a close_notify alert.
    void closeSession();
    // Asks the host for a new handshake inside the session (a HelloRequest).
    void renegotiate();
    // Whether a renegotiation asked for has not completed.
    [[nodiscard]] bool renegotiationPending() const;

    [[nodiscard]] std::vector<Report> requests() const;
    [[nodiscard]] bool handshakeDone() const;
    // The client's certificate as the pad checked it (its key's fingerprint tells two
    // connections' keys apart); not present before a handshake.
    [[nodiscard]] Kivsim::ClientCertificateReport clientCertificate() const;
    // The pad's own certificate, DER-encoded.
    [[nodiscard]] Bytes serverCertificate();

private:
    Platform::TransferResult control(const Platform::SetupPacket& setup, std::uint8_t* data);
    void received(const Bytes& records);
    Records defaultAnswer(const Report& request);
    void send(const Records& records); // under mutex_
    void pump();                       // the session's outgoing records to the pipe; under mutex_

    const std::shared_ptr<FakeBulkDevice> device_;
    mutable std::mutex mutex_;
    Kivsim::TlsIdentity identity_{"scripted"};
    std::unique_ptr<Kivsim::TlsSession> session_;
    Kivsim::TlsPacketCutter cutter_;
    std::uint16_t productId_ = DefaultProductId;
    std::optional<std::uint16_t> fixedStatus_;
    bool started_ = false;
    bool shortControl_ = false;
    bool stall_ = false;
    bool silent_ = false;
    std::size_t statusReads_ = 0;
    std::size_t startReads_ = 0;
    std::size_t startReadsLeft_ = 0;
    std::vector<Platform::SetupPacket> setups_;
    std::vector<Bytes> controlOut_;
    Responder responder_;
    const Records* lead_ = nullptr;
    std::map<std::uint8_t, Bytes> features_;
    std::vector<Report> requests_;
};

} // namespace Tabrix::Testing
