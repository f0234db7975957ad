/*
 * Simulates the device side of a TLS pad on a fake bulk device, with kivsim's TLS session doing
 * the cryptography. Control transfers reach control(), which logs them, answers information and
 * status reads, and makes a new session on the start command; writes to pipe 0x01 reach
 * received(), which feeds the session, cuts its plaintext into packets, logs each as a request and
 * sends the chosen answer. pump() moves whatever the session has produced into the device's read
 * queue. Every public method and both callbacks take mutex_, so the private helpers run with it
 * held.
 */
#include "tests/tls/ScriptedTlsPad.h"

#include "sdk/tls/TlsCredentials.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

namespace Tabrix::Testing {

namespace {

using Platform::TransferResult;
using Platform::TransferStatus;

// Session output is queued as reads of at most this many bytes.
constexpr std::size_t PipeChunk = 4096;

} // namespace

Tabrix::OpenSSL::Key sharedClientKey() {
    // Made on first use; the reference added before wrapping the same pointer again belongs to the
    // returned Key, so the static one keeps its own.
    static const Tabrix::OpenSSL::Key key = Tabrix::Kiv::makeKey();
    EVP_PKEY_up_ref(key.get());
    return Tabrix::OpenSSL::Key(key.get());
}

ScriptedTlsPad::ScriptedTlsPad(FakePlatform& platform, const std::wstring& path)
    : device_(platform.addBulkDevice(path)) {
    // Both callbacks capture this, which is why the destructor clears them.
    device_->onControlTransfer([this](const Platform::SetupPacket& setup, std::uint8_t* data) {
        return control(setup, data);
    });
    device_->onWrite([this](std::uint8_t pipeId, const Bytes& data) {
        if (pipeId == 0x01) {
            received(data);
        }
    });
}

ScriptedTlsPad::~ScriptedTlsPad() {
    // The device is shared and may be held elsewhere after the pad is gone; with the callbacks
    // cleared it no longer calls into the pad.
    device_->onControlTransfer({});
    device_->onWrite({});
}

void ScriptedTlsPad::setProductId(std::uint16_t productId) {
    const std::lock_guard lock(mutex_);
    productId_ = productId;
}

void ScriptedTlsPad::fixStatus(std::optional<std::uint16_t> status) {
    const std::lock_guard lock(mutex_);
    fixedStatus_ = status;
}

void ScriptedTlsPad::setStartReads(std::size_t reads) {
    const std::lock_guard lock(mutex_);
    startReads_ = reads;
}

void ScriptedTlsPad::shortenControlAnswers() {
    const std::lock_guard lock(mutex_);
    shortControl_ = true;
}

std::vector<Platform::SetupPacket> ScriptedTlsPad::controlSetups() const {
    const std::lock_guard lock(mutex_);
    return setups_;
}

std::vector<Bytes> ScriptedTlsPad::controlOutData() const {
    const std::lock_guard lock(mutex_);
    return controlOut_;
}

std::size_t ScriptedTlsPad::statusReads() const {
    const std::lock_guard lock(mutex_);
    return statusReads_;
}

void ScriptedTlsPad::refuseHandshake() {
    const std::lock_guard lock(mutex_);
    SSL_CTX* const context = identity_.context();
    // Pins the identity's context to TLS 1.3 alone, so a client offering only older versions fails
    // its hello.
    SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
}

void ScriptedTlsPad::stallHandshake() {
    const std::lock_guard lock(mutex_);
    stall_ = true;
}

void ScriptedTlsPad::setResponder(Responder responder) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScriptedTlsPad::setFeature(std::uint8_t reportId, Bytes report) {
    const std::lock_guard lock(mutex_);
    features_[reportId] = std::move(report);
}

void ScriptedTlsPad::leadAnswersWith(const Records* records) {
    const std::lock_guard lock(mutex_);
    lead_ = records;
}

void ScriptedTlsPad::setSilent(bool silent) {
    const std::lock_guard lock(mutex_);
    silent_ = silent;
}

std::vector<Report> ScriptedTlsPad::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

bool ScriptedTlsPad::handshakeDone() const {
    const std::lock_guard lock(mutex_);
    return session_ && session_->client().has_value();
}

Kivsim::ClientCertificateReport ScriptedTlsPad::clientCertificate() const {
    const std::lock_guard lock(mutex_);
    return session_ && session_->client() ? *session_->client() : Kivsim::ClientCertificateReport{};
}

Bytes ScriptedTlsPad::serverCertificate() {
    const std::lock_guard lock(mutex_);
    // The certificate is borrowed from the context, so nothing is freed here.
    X509* const certificate = SSL_CTX_get0_certificate(identity_.context());
    // i2d_X509 runs twice: with no buffer to get the length, then to encode; it advances the
    // cursor it is given, hence the copy of der.data(). A negative length gives an empty result.
    const int length = i2d_X509(certificate, nullptr);
    Bytes der(static_cast<std::size_t>(std::max(length, 0)));
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    return der;
}

TransferResult ScriptedTlsPad::control(const Platform::SetupPacket& setup, std::uint8_t* data) {
    const std::lock_guard lock(mutex_);
    // Every setup is logged, whatever its kind, before it is answered.
    setups_.push_back(setup);
    // 0x41 is a host-to-device vendor request to the interface; the data it carries is kept for
    // controlOutData.
    if (setup.RequestType == 0x41) {
        controlOut_.emplace_back(data, data + setup.Length);
        // Data starting with item 3 and a zero byte is the start command: it restarts the
        // start-read countdown and replaces any session and cutter, so each start begins a fresh
        // handshake.
        if (setup.Length >= 2 && data[0] == 3 && data[1] == 0) {
            started_ = true;
            startReadsLeft_ = startReads_;
            session_ = std::make_unique<Kivsim::TlsSession>(identity_.context());
            cutter_ = Kivsim::TlsPacketCutter{};
        }
    } else if (setup.Value == 1 && setup.Length >= 9) {
        // Information answer: zeros, with item 1 in byte 0 and the product id big-endian in bytes
        // 7 and 8, so 0x00A9 gives 0x00 and 0xA9.
        std::fill_n(data, setup.Length, 0);
        data[0] = 1;
        data[7] = static_cast<std::uint8_t>(productId_ >> 8);
        data[8] = static_cast<std::uint8_t>(productId_);
    } else if (setup.Value == 2 && setup.Length >= 3) {
        // Each status read counts; while startReadsLeft_ is above zero one is used up and the
        // answer stays 1. With setStartReads(2), reads after the start command give 1, 1, then 0,
        // and 3 once the session reports a client certificate; a fixed status overrides all of
        // this.
        ++statusReads_;
        const bool starting = startReadsLeft_ > 0;
        if (starting) {
            --startReadsLeft_;
        }
        const bool done = session_ && session_->client().has_value();
        const std::uint16_t status =
            fixedStatus_.value_or(done ? 3 : (started_ && !starting ? 0 : 1));
        std::fill_n(data, setup.Length, 0);
        data[0] = 2;
        data[1] = static_cast<std::uint8_t>(status >> 8);
        data[2] = static_cast<std::uint8_t>(status);
    }
    // With shortControl_ set, device-to-host vendor requests (0xC1) report one byte fewer than
    // asked, as 8 for a 9-byte information read.
    const std::size_t moved = (shortControl_ && setup.RequestType == 0xC1 && setup.Length > 0)
                                  ? setup.Length - 1u
                                  : setup.Length;
    return {TransferStatus::completed, {}, moved, Platform::IoStage::completion};
}

void ScriptedTlsPad::received(const Bytes& records) {
    const std::lock_guard lock(mutex_);
    // Nothing is read before the start command has made a session, and a stalled pad takes the
    // client's hello but never answers it.
    if (!session_ || stall_) {
        return;
    }
    const auto got = session_->receive(records);
    // Pumped before the state check, so handshake replies and alerts go out while the session is
    // not yet established.
    pump(); // the handshake's answers, or an alert
    if (session_->state() != Kivsim::TlsSession::State::established) {
        return;
    }
    try {
        cutter_.feed(got.plain);
        // One batch of records may yield several packets; a partial packet stays in the cutter
        // until more plaintext arrives.
        while (const auto packet = cutter_.next()) {
            requests_.push_back(Kivsim::encodeTlsPacket(packet->type, packet->payload));
            if (silent_) {
                continue;
            }
            if (lead_ != nullptr) {
                // Lead records go out ahead of every answer, read from the caller's vector each
                // time.
                send(*lead_);
            }
            send(responder_ ? responder_(requests_.back()) : defaultAnswer(requests_.back()));
        }
    } catch (const Kivsim::TlsPacketError&) {
        // After a framing error the cutter is replaced, dropping what it held; later plaintext
        // starts a new packet.
        cutter_ = Kivsim::TlsPacketCutter{}; // the host's stream cannot be followed
    }
    // Sends every answer queued above in one pass.
    pump();
}

ScriptedTlsPad::Records ScriptedTlsPad::defaultAnswer(const Report& request) {
    // Bytes 4 and 5 of a request hold its type big-endian; byte 6, when present, is the report id
    // of a get.
    const auto type = static_cast<std::uint16_t>((request[4] << 8) | request[5]);
    switch (type) {
    case Kivsim::TlsPacketType::getReport: {
        const auto found = request.size() > 6 ? features_.find(request[6]) : features_.end();
        return {found == features_.end() ? Kivsim::tlsAnswer(Kivsim::TlsStatus::unknownReport)
                                         : Kivsim::tlsAnswer(Kivsim::TlsStatus::ok, found->second)};
    }
    case Kivsim::TlsPacketType::setReport:
    case Kivsim::TlsPacketType::bulkWrite:
        return {Kivsim::tlsAnswer(Kivsim::TlsStatus::ok)};
    case Kivsim::TlsPacketType::opening:
        return {Kivsim::tlsAnswer(Kivsim::TlsStatus::ok, Bytes{0x00, 0x05, 0x12, 0x34})};
    default:
        return {Kivsim::tlsAnswer(Kivsim::TlsStatus::refused)};
    }
}

void ScriptedTlsPad::sendRecords(const Records& records) {
    const std::lock_guard lock(mutex_);
    // Needs a session, made by the start command, as do renegotiate and closeSession below.
    send(records);
    pump();
}

void ScriptedTlsPad::renegotiate() {
    const std::lock_guard lock(mutex_);
    session_->renegotiate();
    pump();
}

bool ScriptedTlsPad::renegotiationPending() const {
    const std::lock_guard lock(mutex_);
    return session_ && session_->renegotiationPending();
}

void ScriptedTlsPad::closeSession() {
    const std::lock_guard lock(mutex_);
    session_->close();
    pump();
}

// Each record goes to the session as its own send; the caller holds mutex_.
void ScriptedTlsPad::send(const Records& records) {
    for (const auto& record : records) {
        session_->send(record);
    }
}

void ScriptedTlsPad::pump() {
    const auto bytes = session_->takeOutput();
    // Splits output into reads of 4096 bytes: 10000 bytes queue as 4096, 4096 and 1808.
    for (std::size_t at = 0; at < bytes.size(); at += PipeChunk) {
        const auto end = std::min(bytes.size(), at + PipeChunk);
        device_->queueRead(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

} // namespace Tabrix::Testing
