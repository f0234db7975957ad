#pragma once

// The client identity of one TLS connection, made on the spot: a fresh 2048-bit RSA key and a
// self-signed certificate for it, valid for 30 days. The pad verifies neither.

#include "utility/cpp/OpenSSL.h"

#include <chrono>

namespace Tabrix::Kiv {

namespace Credentials {
// The certificate's subject, entry by entry, in this order; the issuer is the same name.
inline constexpr const char* Country = "JP";
inline constexpr const char* Organisation = "Orvane Co.,Ltd.";
inline constexpr const char* CommonName = "Orvane Kiv SDK";
inline constexpr int KeyBits = 2048;
inline constexpr unsigned long PublicExponent = 65537;
inline constexpr std::chrono::seconds Validity{2'592'000};
} // namespace Credentials

// OpenSSL::error on failure ("RSA_generate_key_ex" for any step of the generation); LoaderError
// without the libraries.
OpenSSL::Key makeKey();
// Version 3, serial 1, valid from now for Credentials::Validity, signed with SHA-256 by `key`.
// OpenSSL::error prefixed with the failing call.
OpenSSL::Certificate makeCertificate(const OpenSSL::Key& key);

} // namespace Tabrix::Kiv
