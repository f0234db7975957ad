#pragma once

// The pad's side of a TLS pad's pipes, in process, on a FakeBulkDevice: the out-of-band items
// (1 information, 2 status, 3 command) on the control pipe and a TLS 1.2 server over memory
// records on the bulk pipes, answering request packets. Linked with OpenSSL directly, as only
// a test may be.

#include "sdk/usb/Interface.h"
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

// A packet: length, type, payload.
Report packet(std::uint16_t type, const Bytes& payload);
// An answer packet: status, then data.
Report answerPacket(std::int16_t status, const Bytes& data = {});

// One key for every test that does not need its own (2048-bit keys take a while).
Tabrix::OpenSSL::Key sharedClientKey();

class TlsPad {
public:
    // Plaintext records the pad sends for one request, each SSL_write'd on its own.
    using Records = std::vector<Bytes>;
    using Responder = std::function<Records(const Report& request)>;

    static constexpr std::uint16_t DefaultProductId = 0x00A9;

    TlsPad(FakePlatform& platform, const std::wstring& path);
    ~TlsPad();
    TlsPad(const TlsPad&) = delete;
    TlsPad& operator=(const TlsPad&) = delete;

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
    void refuseHandshake(); // the server speaks only TLS 1.3: the client's hello fails
    void stallHandshake();  // the client's hello is taken and never answered
    void setResponder(Responder responder);
    void setFeature(std::uint8_t reportId, Bytes report); // what a get of the id answers
    void setSilent(bool silent);                          // requests get no answer
    // Records sent ahead of every answer, read where the caller keeps them: the pad makes no
    // copy of them (a test that watches freed memory for them sees only the host's).
    void leadAnswersWith(const Records* records);

    // Sends plaintext records now (input frames, rubbish); closes the session.
    void sendRecords(const Records& records);
    void closeSession();
    // Asks the host for a new handshake inside the session (a HelloRequest).
    void renegotiate();
    // Whether a renegotiation asked for has not completed.
    [[nodiscard]] bool renegotiationPending() const;

    [[nodiscard]] std::vector<Report> requests() const;
    [[nodiscard]] bool handshakeDone() const;
    // The client's certificate and the pad's own, DER-encoded.
    [[nodiscard]] Bytes clientCertificate() const;
    [[nodiscard]] Bytes serverCertificate() const;
    // The client's public key, DER-encoded: tells two connections' keys apart.
    [[nodiscard]] Bytes clientPublicKey() const;

private:
    struct Server;

    Platform::TransferResult control(const Platform::SetupPacket& setup, std::uint8_t* data);
    void received(const Bytes& records);
    Records defaultAnswer(const Report& request);
    void pump(); // the server's outgoing records to the pipe; under mutex_

    const std::shared_ptr<FakeBulkDevice> device_;
    mutable std::mutex mutex_;
    std::unique_ptr<Server> server_;
    std::uint16_t productId_ = DefaultProductId;
    std::optional<std::uint16_t> fixedStatus_;
    bool started_ = false;
    bool shortControl_ = false;
    bool refuse_ = false;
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
    Bytes framing_; // decrypted bytes of an unfinished request
    Bytes clientCertificate_;
    Bytes clientPublicKey_;
};

} // namespace Tabrix::Testing
