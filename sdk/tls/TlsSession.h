#pragma once

// One TLS 1.2 client session, run over memory: records come in through putIncoming and go
// out through takeOutgoing, so the caller moves them over the pipes with no OpenSSL call
// blocked on a pipe. OpenSSL forbids using one session from two threads at once; the caller
// serialises every call.

#include "utility/cpp/OpenSSL.h"
#include "utility/cpp/Wipe.h"
#include "utility/cpp/noncopyable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tabrix::Kiv {

class TlsSession : private Tabrix::noncopyable {
public:
    // Context (TLS 1.2 only, our certificate and key, the cipher list), session and memory
    // records. OpenSSL::error prefixed with the failing call; without a prefix for a null
    // context, session or record buffer.
    TlsSession(const OpenSSL::Key& key, const OpenSSL::Certificate& certificate,
               const std::string& cipherList);
    ~TlsSession();

    // One step of the handshake: true when it is done, false when it needs the peer's next
    // records. OpenSSL::error "SSL_connect" when the handshake fails.
    bool connectStep();
    // SSL_connect's last result.
    [[nodiscard]] int connectResult() const noexcept { return connectResult_; }

    void putIncoming(const std::uint8_t* data, std::size_t length);
    [[nodiscard]] std::vector<std::uint8_t> takeOutgoing();

    // SSL_write of the whole buffer into the outgoing records: its result.
    int encrypt(const std::uint8_t* data, std::size_t length);

    enum class ReadState { open, closed, failed };
    // Appends every byte that the incoming records decrypt to; `closed` once the peer has
    // closed the session, `failed` once it cannot go on (failureText() says why).
    ReadState decrypt(SecretBytes& plain);
    [[nodiscard]] const std::string& failureText() const noexcept { return failureText_; }

    // The peer's certificate, DER-encoded; empty before the handshake.
    [[nodiscard]] std::vector<std::uint8_t> peerCertificate() const;

private:
    struct context_traits {
        using pointer = ::SSL_CTX*;
        static constexpr pointer invalid() noexcept { return nullptr; }
        static void close(pointer context) noexcept;
    };
    struct ssl_traits {
        using pointer = ::SSL*;
        static constexpr pointer invalid() noexcept { return nullptr; }
        static void close(pointer ssl) noexcept;
    };

    const OpenSSL::Functions& f_;
    // The session keeps the context it was made from alive.
    unique_handle<context_traits> context_;
    unique_handle<ssl_traits> ssl_;
    BIO* incoming_ = nullptr; // both owned by ssl_
    BIO* outgoing_ = nullptr;
    int connectResult_ = 0;
    std::string failureText_;
};

} // namespace Tabrix::Kiv
