/*
 * Plays the device side of a TLS pad on a fake bulk device, running an OpenSSL server over memory
 * BIOs. Control transfers go to control(), which answers information and status reads and makes a
 * new Server on the start command; writes on pipe 0x01 go to received(), which drives the
 * handshake, decrypts what follows, splits it into length-prefixed requests and writes the answers
 * back through SSL_write. pump() drains the outgoing BIO into the device's read queue. The server
 * key and certificate are made once per process and shared by every Server; all other state sits
 * behind mutex_.
 */
#include "tests/tls/TlsPad.h"

#include "sdk/tls/TlsCredentials.h"
#include "utility/cpp/Win32Error.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <stdexcept>

namespace Tabrix::Testing {

namespace {

using Platform::TransferResult;
using Platform::TransferStatus;

// Outgoing TLS bytes are queued as reads of at most this many bytes.
constexpr std::size_t PipeChunk = 4096;

// Reads four bytes as one big-endian value: 00 00 00 08 gives 8.
std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

Bytes der(X509* certificate) {
    // Measures with a null buffer, then encodes; i2d_X509 advances the cursor it is given, so a
    // copy of out.data() is passed.
    const int length = i2d_X509(certificate, nullptr);
    Bytes out(static_cast<std::size_t>(std::max(length, 0)));
    unsigned char* cursor = out.data();
    i2d_X509(certificate, &cursor);
    return out;
}

// The pad's own identity: made once, as a pad has one.
struct ServerIdentity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

const ServerIdentity& serverIdentity() {
    // Built on the first call and kept for the process: a 2048-bit RSA key and a self-signed
    // certificate for CN "Test Pad", version 3 (the field stores 2), serial 7, valid for one day
    // from now, signed with SHA-256, its issuer equal to its subject.
    static const ServerIdentity identity = [] {
        ServerIdentity made;
        made.key = EVP_RSA_gen(2048);
        made.certificate = X509_new();
        X509_set_version(made.certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(made.certificate), 7);
        X509_gmtime_adj(X509_getm_notBefore(made.certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(made.certificate), 86400);
        X509_set_pubkey(made.certificate, made.key);
        X509_NAME* name = X509_get_subject_name(made.certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Test Pad"), -1, -1, 0);
        X509_set_issuer_name(made.certificate, name);
        X509_sign(made.certificate, made.key, EVP_sha256());
        if (made.key == nullptr) {
            throw std::runtime_error("no server key");
        }
        return made;
    }();
    return identity;
}

} // namespace

struct TlsPad::Server {
    explicit Server(bool refuse) {
        const auto& identity = serverIdentity();
        // Each Server gets its own context holding the shared certificate and key, so a refusal
        // set on one does not carry over to the next.
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, identity.certificate);
        SSL_CTX_use_PrivateKey(context, identity.key);
        // Asks for the client's certificate and takes any: the test looks at it afterwards.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        if (refuse) {
            // A minimum of TLS 1.3 makes a client limited to older versions fail its hello.
            SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        }
        ssl = SSL_new(context);
        incoming = BIO_new(BIO_s_mem());
        outgoing = BIO_new(BIO_s_mem());
        // Two memory BIOs stand in for the pipe: the host's records are written into incoming and
        // the server's output is read from outgoing. SSL_set_bio hands both to ssl, so SSL_free
        // releases them and the destructor frees only ssl and the context.
        SSL_set_bio(ssl, incoming, outgoing);
        // Server mode: the first SSL_do_handshake waits for the client's hello.
        SSL_set_accept_state(ssl);
    }
    ~Server() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    BIO* incoming = nullptr;
    BIO* outgoing = nullptr;
    // Set once a handshake step fails for any reason but wanting more input; received() then drops
    // every later write.
    bool refused = false;
    bool done = false;
};

// Builds a request or answer: a four-byte big-endian length that counts the six-byte header, a
// two-byte type, then the payload. A two-byte payload of type 0x0080 gives 00 00 00 08 00 80
// followed by the payload.
Report packet(std::uint16_t type, const Bytes& payload) {
    const auto length = static_cast<std::uint32_t>(payload.size() + 6);
    Report out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Report answerPacket(std::int16_t status, const Bytes& data) {
    // The signed status goes out as its two's-complement bytes, big-endian, ahead of any data: -2
    // becomes FF FE and 0 becomes 00 00.
    const auto raw = static_cast<std::uint16_t>(status);
    Bytes payload{static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)};
    payload.insert(payload.end(), data.begin(), data.end());
    return packet(0x0080, payload);
}

Tabrix::OpenSSL::Key sharedClientKey() {
    // Made once; the reference added before wrapping the pointer again belongs to the returned
    // Key, so the static one keeps its own.
    static const Tabrix::OpenSSL::Key key = Tabrix::Kiv::makeKey();
    EVP_PKEY_up_ref(key.get());
    return Tabrix::OpenSSL::Key(key.get());
}

TlsPad::TlsPad(FakePlatform& platform, const std::wstring& path)
    : device_(platform.addBulkDevice(path)) {
    // Both callbacks capture this; the destructor clears them because the shared device may
    // outlive the pad.
    device_->onControlTransfer([this](const Platform::SetupPacket& setup, std::uint8_t* data) {
        return control(setup, data);
    });
    device_->onWrite([this](std::uint8_t pipeId, const Bytes& data) {
        if (pipeId == 0x01) {
            received(data);
        }
    });
}

TlsPad::~TlsPad() {
    device_->onControlTransfer({});
    device_->onWrite({});
}

void TlsPad::setProductId(std::uint16_t productId) {
    const std::lock_guard lock(mutex_);
    productId_ = productId;
}

void TlsPad::fixStatus(std::optional<std::uint16_t> status) {
    const std::lock_guard lock(mutex_);
    fixedStatus_ = status;
}

void TlsPad::setStartReads(std::size_t reads) {
    const std::lock_guard lock(mutex_);
    startReads_ = reads;
}

void TlsPad::shortenControlAnswers() {
    const std::lock_guard lock(mutex_);
    shortControl_ = true;
}

std::vector<Platform::SetupPacket> TlsPad::controlSetups() const {
    const std::lock_guard lock(mutex_);
    return setups_;
}

std::vector<Bytes> TlsPad::controlOutData() const {
    const std::lock_guard lock(mutex_);
    return controlOut_;
}

std::size_t TlsPad::statusReads() const {
    const std::lock_guard lock(mutex_);
    return statusReads_;
}

void TlsPad::refuseHandshake() {
    const std::lock_guard lock(mutex_);
    // Read only when the next start command makes a Server, so a session already started is not
    // affected.
    refuse_ = true;
}

void TlsPad::stallHandshake() {
    const std::lock_guard lock(mutex_);
    stall_ = true;
}

void TlsPad::setResponder(Responder responder) {
    const std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void TlsPad::setFeature(std::uint8_t reportId, Bytes report) {
    const std::lock_guard lock(mutex_);
    features_[reportId] = std::move(report);
}

void TlsPad::leadAnswersWith(const Records* records) {
    const std::lock_guard lock(mutex_);
    lead_ = records;
}

void TlsPad::setSilent(bool silent) {
    const std::lock_guard lock(mutex_);
    silent_ = silent;
}

std::vector<Report> TlsPad::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

bool TlsPad::handshakeDone() const {
    const std::lock_guard lock(mutex_);
    return server_ && server_->done;
}

// Empty until a handshake has finished with a client certificate.
Bytes TlsPad::clientCertificate() const {
    const std::lock_guard lock(mutex_);
    return clientCertificate_;
}

// The client's public key as DER SubjectPublicKeyInfo; empty until then.
Bytes TlsPad::clientPublicKey() const {
    const std::lock_guard lock(mutex_);
    return clientPublicKey_;
}

Bytes TlsPad::serverCertificate() const {
    // Takes no lock: the identity is made once and never changed afterwards.
    return der(serverIdentity().certificate);
}

TransferResult TlsPad::control(const Platform::SetupPacket& setup, std::uint8_t* data) {
    const std::lock_guard lock(mutex_);
    setups_.push_back(setup);
    // 0x41 is a host-to-device vendor request to the interface; its data is kept for
    // controlOutData.
    if (setup.RequestType == 0x41) {
        controlOut_.emplace_back(data, data + setup.Length);
        // Item 3 followed by a zero byte is the start command: it restarts the start-read
        // countdown and replaces any Server, so a second start discards the old session.
        if (setup.Length >= 2 && data[0] == 3 && data[1] == 0) {
            started_ = true;
            startReadsLeft_ = startReads_;
            server_ = std::make_unique<Server>(refuse_);
        }
    } else if (setup.Value == 1 && setup.Length >= 9) {
        // Information answer: item 1 in byte 0 and the product id big-endian in bytes 7 and 8; the
        // rest is zero.
        std::fill_n(data, setup.Length, 0);
        data[0] = 1;
        data[7] = static_cast<std::uint8_t>(productId_ >> 8);
        data[8] = static_cast<std::uint8_t>(productId_);
    } else if (setup.Value == 2 && setup.Length >= 3) {
        // Status reads use up startReadsLeft_ first: with setStartReads(2), the reads after the
        // start command answer 1, 1, then 0, and 3 once the handshake is done; before any start
        // the answer is 1, and fixStatus overrides all of it.
        ++statusReads_;
        const bool starting = startReadsLeft_ > 0;
        if (starting) {
            --startReadsLeft_;
        }
        const std::uint16_t status =
            fixedStatus_.value_or(server_ && server_->done ? 3 : (started_ && !starting ? 0 : 1));
        std::fill_n(data, setup.Length, 0);
        data[0] = 2;
        data[1] = static_cast<std::uint8_t>(status >> 8);
        data[2] = static_cast<std::uint8_t>(status);
    }
    // 0xC1 is device-to-host; with shortControl_ set those answers report one byte fewer than
    // asked, as 8 of 9.
    const std::size_t moved = (shortControl_ && setup.RequestType == 0xC1 && setup.Length > 0)
                                  ? setup.Length - 1u
                                  : setup.Length;
    return {TransferStatus::completed, {}, moved, Platform::IoStage::completion};
}

void TlsPad::received(const Bytes& records) {
    const std::lock_guard lock(mutex_);
    // Writes before the start command, while stalled, or after a failed handshake are dropped
    // unread.
    if (!server_ || stall_ || server_->refused) {
        return;
    }
    BIO_write(server_->incoming, records.data(), static_cast<int>(records.size()));
    if (!server_->done) {
        const int result = SSL_do_handshake(server_->ssl);
        // SSL_ERROR_WANT_READ only means more client records are needed; any other failure marks
        // the server refused for good.
        server_->refused =
            result <= 0 && SSL_get_error(server_->ssl, result) != SSL_ERROR_WANT_READ;
        if (result == 1) {
            server_->done = true;
            // SSL_get1_peer_certificate returns a reference of its own, released by X509_free
            // below; with no client certificate both fields stay empty.
            if (X509* client = SSL_get1_peer_certificate(server_->ssl)) {
                clientCertificate_ = der(client);
                // The same two-pass encoding as der(): length first, then into the sized buffer.
                const int length = i2d_PUBKEY(X509_get0_pubkey(client), nullptr);
                clientPublicKey_.assign(static_cast<std::size_t>(std::max(length, 0)), 0);
                unsigned char* cursor = clientPublicKey_.data();
                i2d_PUBKEY(X509_get0_pubkey(client), &cursor);
                X509_free(client);
            }
        }
        // Sends the handshake flight, or the alert after a failure, whether or not the handshake
        // finished.
        pump();
        // When the handshake finishes in this call, the code goes on to read any application data
        // that came in the same write.
        if (!server_->done) {
            return;
        }
    }
    std::array<std::uint8_t, 16384> plain{};
    for (;;) {
        // Reads until SSL_read has nothing more, gathering all decrypted bytes in framing_, where
        // a request split across writes waits for its rest.
        const int read = SSL_read(server_->ssl, plain.data(), static_cast<int>(plain.size()));
        if (read <= 0) {
            break;
        }
        framing_.insert(framing_.end(), plain.begin(), plain.begin() + read);
    }
    // A request is complete once the buffer holds at least six bytes and as many as its length
    // field says; a length below six is taken as six so each pass removes bytes. With ten bytes
    // buffered and a length of 8, one 8-byte request is taken and 2 bytes wait.
    while (framing_.size() >= 6 && framing_.size() >= bigEndian32(framing_.data())) {
        const std::size_t length = std::max<std::size_t>(bigEndian32(framing_.data()), 6);
        const Report request(framing_.begin(), framing_.begin() + static_cast<long>(length));
        framing_.erase(framing_.begin(), framing_.begin() + static_cast<long>(length));
        requests_.push_back(request);
        // A silent pad still logs the request but writes nothing back.
        if (silent_) {
            continue;
        }
        if (lead_ != nullptr) {
            // Lead records are read from the caller's vector each time and encrypted ahead of the
            // answer, each with its own SSL_write.
            for (const auto& record : *lead_) {
                SSL_write(server_->ssl, record.data(), static_cast<int>(record.size()));
            }
        }
        for (const auto& record : responder_ ? responder_(request) : defaultAnswer(request)) {
            SSL_write(server_->ssl, record.data(), static_cast<int>(record.size()));
        }
    }
    // One pump after all requests sends every answer written above.
    pump();
}

TlsPad::Records TlsPad::defaultAnswer(const Report& request) {
    // The type is bytes 4 and 5 of the request, big-endian.
    const auto type = static_cast<std::uint16_t>((request[4] << 8) | request[5]);
    switch (type) {
    case 0x0102: {
        // Answers with the feature stored for the id in byte 6, or status -2 when none is stored
        // or the request has no byte 6.
        const auto found = request.size() > 6 ? features_.find(request[6]) : features_.end();
        return {found == features_.end() ? answerPacket(-2) : answerPacket(0, found->second)};
    }
    case 0x0103:
    case 0x0106:
        return {answerPacket(0)};
    // Answers status 0 with four fixed data bytes; any type not listed answers -1.
    case 0x0001:
        return {answerPacket(0, {0x00, 0x05, 0x12, 0x34})};
    default:
        return {answerPacket(-1)};
    }
}

void TlsPad::sendRecords(const Records& records) {
    const std::lock_guard lock(mutex_);
    for (const auto& record : records) {
        // Needs a started Server; records are encrypted one by one and sent together by pump().
        SSL_write(server_->ssl, record.data(), static_cast<int>(record.size()));
    }
    pump();
}

void TlsPad::renegotiate() {
    const std::lock_guard lock(mutex_);
    // SSL_renegotiate only marks the connection; SSL_do_handshake writes the HelloRequest into the
    // outgoing BIO, and pump() sends it.
    SSL_renegotiate(server_->ssl);
    SSL_do_handshake(server_->ssl);
    pump();
}

bool TlsPad::renegotiationPending() const {
    const std::lock_guard lock(mutex_);
    // Reports 1 from the request until the new handshake completes.
    return SSL_renegotiate_pending(server_->ssl) == 1;
}

void TlsPad::closeSession() {
    const std::lock_guard lock(mutex_);
    // SSL_shutdown writes the close_notify alert into the outgoing BIO; pump() passes it to the
    // host.
    SSL_shutdown(server_->ssl);
    pump();
}

void TlsPad::pump() {
    std::array<std::uint8_t, PipeChunk> chunk{};
    for (;;) {
        // BIO_read returns at most one chunk per call and 0 or less once the BIO is empty, which
        // ends the loop.
        const int read = BIO_read(server_->outgoing, chunk.data(), static_cast<int>(chunk.size()));
        if (read <= 0) {
            return;
        }
        device_->queueRead(Bytes(chunk.begin(), chunk.begin() + read));
    }
}

} // namespace Tabrix::Testing
