#pragma once

// What a TLS pad makes of the certificate a host showed in the handshake: the fields a
// person wants to see, and whether it is the certificate the pad library makes (version 3,
// serial 1, valid for 30 days from about now, C/O/CN subject, self-issued, SHA-256 with RSA,
// a 2048-bit RSA key with exponent 65537, a valid self-signature).

#include <ctime>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

struct ClientCertificateReport {
    bool present = false;
    std::string subject; // "/C=JP/O=Orvane Co.,Ltd./CN=Orvane Kiv SDK"
    std::string serial;  // decimal
    double validityDays = 0;
    std::string signature; // "sha256WithRSAEncryption"
    std::string keyType;   // "RSA", "EC", ...
    int keyBits = 0;
    std::string keyFingerprint;        // SHA-256 of the public key (DER), hexadecimal
    std::vector<std::string> problems; // empty: the certificate is as expected

    // "ok", or the problems joined by "; ".
    [[nodiscard]] std::string verdict() const;
    // One line for listings and the log.
    [[nodiscard]] std::string describe() const;
};

// `certificate` may be null (the host showed none). `now` is the handshake's time.
ClientCertificateReport checkClientCertificate(X509* certificate, std::time_t now);

} // namespace Tabrix::Kivsim
