#include "sdk/tls/TlsSession.h"

#include <array>
#include <climits>

namespace Tabrix::Kiv {

namespace {

using OpenSSL::throwLastError;

struct bio_traits {
    using pointer = BIO*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer bio) noexcept { OpenSSL::functions().BIO_free(bio); }
};

constexpr std::size_t DecryptChunk = 16 * 1024; // one TLS record's plaintext at most

int clampedLength(std::size_t length) noexcept {
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

} // namespace

void TlsSession::context_traits::close(pointer context) noexcept {
    OpenSSL::functions().SSL_CTX_free(context);
}

void TlsSession::ssl_traits::close(pointer ssl) noexcept {
    OpenSSL::functions().SSL_free(ssl);
}

TlsSession::TlsSession(const OpenSSL::Key& key, const OpenSSL::Certificate& certificate,
                       const std::string& cipherList)
    : f_(OpenSSL::functions()) {
    OpenSSL::initLocking();
    f_.ERR_clear_error();
    context_.reset(f_.SSL_CTX_new(f_.TLS_client_method()));
    if (!context_) {
        throwLastError();
    }
    ::SSL_CTX* const context = context_.get();
    // TLS 1.2, no other version: the pads speak nothing else.
    if (f_.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
        f_.SSL_CTX_ctrl(context, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        throwLastError("SSL_CTX_ctrl");
    }
    // No renegotiation: the pad's certificate was taken at the handshake, and a new handshake
    // inside the session could bring another; the pads never need one.
    // Plaintext cleansing: OpenSSL decrypts each record in place in its read buffer, where the
    // pen data would stay after SSL_read has copied it out, and after SSL_free in the freed
    // block. Every libssl.so.3 knows the option; the binding loads no older library.
    f_.SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
    if (f_.SSL_CTX_use_certificate(context, certificate.get()) != 1) {
        throwLastError("SSL_CTX_use_certificate");
    }
    if (f_.SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        throwLastError("SSL_CTX_use_PrivateKey");
    }
    if (f_.SSL_CTX_set_cipher_list(context, cipherList.c_str()) != 1) {
        throwLastError("SSL_CTX_set_cipher_list");
    }
    ssl_.reset(f_.SSL_new(context));
    if (!ssl_) {
        throwLastError();
    }
    unique_handle<bio_traits> incoming(f_.BIO_new(f_.BIO_s_mem()));
    if (!incoming) {
        throwLastError();
    }
    unique_handle<bio_traits> outgoing(f_.BIO_new(f_.BIO_s_mem()));
    if (!outgoing) {
        throwLastError();
    }
    // An empty memory record buffer reads as "retry", which SSL_read and SSL_connect report as
    // wanting more input.
    incoming_ = incoming.release();
    outgoing_ = outgoing.release();
    f_.SSL_set_bio(ssl_.get(), incoming_, outgoing_);
}

TlsSession::~TlsSession() = default;

bool TlsSession::connectStep() {
    f_.ERR_clear_error();
    connectResult_ = f_.SSL_connect(ssl_.get());
    if (connectResult_ == 1) {
        return true;
    }
    if (f_.SSL_get_error(ssl_.get(), connectResult_) == SSL_ERROR_WANT_READ) {
        return false;
    }
    throwLastError("SSL_connect");
}

void TlsSession::putIncoming(const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        // A memory buffer takes everything it is given.
        const int written = f_.BIO_write(incoming_, data, clampedLength(length));
        if (written <= 0) {
            throwLastError("BIO_write");
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
}

std::vector<std::uint8_t> TlsSession::takeOutgoing() {
    std::vector<std::uint8_t> records(f_.BIO_ctrl_pending(outgoing_));
    if (!records.empty()) {
        const int read = f_.BIO_read(outgoing_, records.data(), clampedLength(records.size()));
        records.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    }
    return records;
}

int TlsSession::encrypt(const std::uint8_t* data, std::size_t length) {
    f_.ERR_clear_error();
    return f_.SSL_write(ssl_.get(), data, clampedLength(length));
}

TlsSession::ReadState TlsSession::decrypt(SecretBytes& plain) {
    std::array<std::uint8_t, DecryptChunk> chunk{};
    // OpenSSL leaves a record's plaintext in its own locals too; they lie below this frame.
    struct WipedAfter {
        std::array<std::uint8_t, DecryptChunk>& bytes;
        ~WipedAfter() {
            wipe(bytes.data(), bytes.size());
            wipeStackBelow();
        }
    } const wipedAfter{chunk};
    for (;;) {
        f_.ERR_clear_error();
        const int read = f_.SSL_read(ssl_.get(), chunk.data(), clampedLength(chunk.size()));
        if (read > 0) {
            plain.insert(plain.end(), chunk.begin(), chunk.begin() + read);
            continue;
        }
        switch (f_.SSL_get_error(ssl_.get(), read)) {
        case SSL_ERROR_WANT_READ:
            return ReadState::open;
        case SSL_ERROR_ZERO_RETURN:
            failureText_ = "the pad closed the session";
            return ReadState::closed;
        default:
            failureText_ = OpenSSL::error(f_.ERR_get_error(), "SSL_read").what();
            f_.ERR_clear_error();
            return ReadState::failed;
        }
    }
}

std::vector<std::uint8_t> TlsSession::peerCertificate() const {
    const OpenSSL::Certificate peer(f_.SSL_get1_peer_certificate(ssl_.get()));
    if (!peer) {
        return {};
    }
    const int length = f_.i2d_X509(peer.get(), nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    f_.i2d_X509(peer.get(), &out);
    return der;
}

} // namespace Tabrix::Kiv
