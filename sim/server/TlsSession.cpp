/*
 * Wraps an OpenSSL server connection whose input and output are memory BIOs, so the caller moves
 * every byte. receive writes host bytes into the input BIO, drives the handshake, then drains the
 * decrypted data. send encrypts into the output BIO, and takeOutput empties it for bulk IN. The
 * state goes from handshaking to established to closed, or to failed with a stored message; a
 * failed or closed session ignores all further input.
 */
#include "sim/server/TlsSession.h"

#include <array>
#include <ctime>

namespace Tabrix::Kivsim {

TlsSession::TlsSession(SSL_CTX* context) : ssl_(SSL_new(context)) {
    if (!ssl_) {
        Ssl::fail("SSL_new");
    }
    // Both BIOs are created before SSL_set_bio, so if either fails both are freed here: ssl_ does
    // not own them yet.
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        BIO_free(in_);
        BIO_free(out_);
        Ssl::fail("BIO_new");
    }
    // An empty memory BIO asks for more rather than reporting the end of the stream.
    BIO_set_mem_eof_return(in_, -1);
    // From here ssl_ owns both BIOs, which is why in_ and out_ are never freed directly.
    SSL_set_bio(ssl_.get(), in_, out_);
    // Server side: the handshake waits for the host's ClientHello and never sends a hello of its
    // own.
    SSL_set_accept_state(ssl_.get());
}

TlsSession::Received TlsSession::receive(std::span<const std::uint8_t> bytes) {
    Received received;
    if (state_ == State::failed || state_ == State::closed) {
        return received;
    }
    // An empty span skips the write but still drives the handshake and the read loop below.
    if (!bytes.empty() && BIO_write(in_, bytes.data(), static_cast<int>(bytes.size())) <= 0) {
        fail("BIO_write", SSL_ERROR_SSL);
        return received;
    }
    if (state_ == State::handshaking) {
        const int result = SSL_do_handshake(ssl_.get());
        if (result != 1) {
            const int code = SSL_get_error(ssl_.get(), result);
            // WANT_READ or WANT_WRITE only means the host has not sent enough yet. Any handshake
            // bytes produced so far stay in out_ until takeOutput collects them.
            if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
                fail("handshake", code);
            }
            return received;
        }
        state_ = State::established;
        received.handshakeDone = true;
        // The client certificate is checked once, when the handshake completes, against the
        // current wall-clock time.
        X509* const peer = SSL_get0_peer_certificate(ssl_.get());
        client_ = checkClientCertificate(peer, std::time(nullptr));
    }
    // Execution falls through after a finished handshake so that application data arriving in the
    // same write is not left unread. 16 KiB holds the largest TLS record plaintext.
    std::array<std::uint8_t, 16 * 1024> buffer{};
    for (;;) {
        const int count = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (count > 0) {
            received.plain.insert(received.plain.end(), buffer.begin(), buffer.begin() + count);
            continue;
        }
        const int code = SSL_get_error(ssl_.get(), count);
        // SSL_ERROR_ZERO_RETURN means the host sent close_notify. Bytes decrypted before it are
        // still returned.
        if (code == SSL_ERROR_ZERO_RETURN) {
            state_ = State::closed; // the host said goodbye
        } else if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            fail("SSL_read", code);
        }
        return received;
    }
}

void TlsSession::send(std::span<const std::uint8_t> plain) {
    if (state_ != State::established || plain.empty()) {
        return;
    }
    const int written = SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size()));
    if (written <= 0) {
        fail("SSL_write", SSL_get_error(ssl_.get(), written));
    }
}

std::vector<std::uint8_t> TlsSession::takeOutput() {
    // BIO_ctrl_pending sizes the buffer; a short or failed read shrinks it, down to empty.
    std::vector<std::uint8_t> bytes(BIO_ctrl_pending(out_));
    if (!bytes.empty()) {
        const int count = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
        bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    }
    return bytes;
}

void TlsSession::renegotiate() {
    if (state_ != State::established) {
        return;
    }
    if (SSL_renegotiate(ssl_.get()) != 1) {
        fail("SSL_renegotiate", SSL_ERROR_SSL);
        return;
    }
    // WANT_READ is the expected result here, because the handshake now waits for the host's
    // answer.
    const int result = SSL_do_handshake(ssl_.get()); // sends the HelloRequest
    const int code = SSL_get_error(ssl_.get(), result);
    if (result != 1 && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
        fail("SSL_do_handshake", code);
    }
}

bool TlsSession::renegotiationPending() const {
    return SSL_renegotiate_pending(ssl_.get()) == 1;
}

void TlsSession::close() {
    // Only an established session sends close_notify; a handshaking or failed one keeps its state.
    if (state_ == State::established) {
        SSL_shutdown(ssl_.get()); // the alert goes out; the host's answer is not awaited
        state_ = State::closed;
    }
}

std::string TlsSession::parameters() const {
    const char* const cipher = SSL_get_cipher_name(ssl_.get());
    return std::string(SSL_get_version(ssl_.get())) + " " + (cipher != nullptr ? cipher : "?");
}

// The message combines the failing step, the SSL error code and the text from Ssl::takeErrors.
void TlsSession::fail(const std::string& what, int code) {
    state_ = State::failed;
    failure_ = what + " failed (SSL error " + std::to_string(code) + "): " + Ssl::takeErrors();
}

} // namespace Tabrix::Kivsim
