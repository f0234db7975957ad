#pragma once

// A TLS pad's own identity: an EC P-256 key and a self-signed certificate, made at the first
// session the pad serves (so kivsim starts fast) and kept for the rest of the run; and the
// server context built on them, which asks every client for its certificate and accepts
// whatever it gets (the pad lists it; it refuses no host).

#include "sim/server/OpenSsl.h"

#include <string>

namespace Tabrix::Kivsim {

class TlsIdentity {
public:
    explicit TlsIdentity(std::string padName) : padName_(std::move(padName)) {}

    // The pad's server context; Ssl::Error when it cannot be made.
    SSL_CTX* context();

private:
    std::string padName_;
    Ssl::Context context_;
};

} // namespace Tabrix::Kivsim
