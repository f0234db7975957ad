#pragma once

// One TLS 1.2 session of a pad, as the server: bytes from the host's bulk OUT writes go in,
// the decrypted bytes come out; what the pad sends is encrypted into bytes for bulk IN.
// Memory BIOs on both sides: no I/O here.

#include "sim/server/ClientCertificateCheck.h"
#include "sim/server/OpenSsl.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

class TlsSession {
public:
    enum class State { handshaking, established, failed, closed };

    // Ssl::Error when the session cannot be set up.
    explicit TlsSession(SSL_CTX* context);

    struct Received {
        std::vector<std::uint8_t> plain; // application bytes from the host
        bool handshakeDone = false;      // this input finished the handshake
    };
    // Takes bytes the host wrote. A failure moves the session to `failed` (see failure()).
    Received receive(std::span<const std::uint8_t> bytes);
    // Encrypts bytes for the host: one record per call (larger ones are cut at the record
    // limit). Nothing happens unless the session is established.
    void send(std::span<const std::uint8_t> plain);
    // The encrypted bytes for bulk IN made since the last call.
    std::vector<std::uint8_t> takeOutput();
    // Asks the host for a new handshake inside the established session (a HelloRequest).
    void renegotiate();
    // Whether a new handshake asked for has not been made.
    [[nodiscard]] bool renegotiationPending() const;
    // Ends the session with a close_notify alert.
    void close();

    [[nodiscard]] State state() const noexcept { return state_; }
    [[nodiscard]] const std::string& failure() const noexcept { return failure_; }
    // "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384"
    [[nodiscard]] std::string parameters() const;
    // The host's certificate as checked when the handshake finished.
    [[nodiscard]] const std::optional<ClientCertificateReport>& client() const noexcept {
        return client_;
    }

private:
    void fail(const std::string& what, int code);

    Ssl::Connection ssl_;
    BIO* in_ = nullptr;  // owned by ssl_
    BIO* out_ = nullptr; // owned by ssl_
    State state_ = State::handshaking;
    std::string failure_;
    std::optional<ClientCertificateReport> client_;
};

} // namespace Tabrix::Kivsim
