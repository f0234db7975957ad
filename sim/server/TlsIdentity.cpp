/*
 * Builds a pad's TLS server context on first request: an EC P-256 key, a self-signed certificate
 * naming the pad, and a context limited to TLS 1.2 that asks each client for a certificate and
 * lets the handshake continue whatever it holds. The result is cached in context_ and returned by
 * every later call.
 */
#include "sim/server/TlsIdentity.h"

#include <openssl/rand.h>

namespace Tabrix::Kivsim {
namespace {

// Ten 365-day years: 10 × 365 × 24 × 3600 = 315,360,000 seconds after issue.
constexpr long validSeconds = 10L * 365 * 24 * 3600;

// Any OpenSSL step that fails here or below goes to Ssl::fail with the name of the call or step.
Ssl::Key makeKey() {
    Ssl::Key key(EVP_EC_gen("P-256"));
    if (!key) {
        Ssl::fail("EVP_EC_gen");
    }
    return key;
}

void addEntry(X509_NAME* name, const char* field, const std::string& value) {
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1) {
        Ssl::fail("X509_NAME_add_entry_by_txt");
    }
}

Ssl::Certificate makeCertificate(EVP_PKEY* key, const std::string& padName) {
    Ssl::Certificate certificate(X509_new());
    if (!certificate) {
        Ssl::fail("X509_new");
    }
    std::uint32_t serial = 0;
    // The serial is 32 random bits; shifting right by one keeps it within 0 to 2^31−1, so it stays
    // positive even where long is 32 bits.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        Ssl::fail("RAND_bytes");
    }
    X509* const x = certificate.get();
    // Version value 2 is X.509 v3, and the validity period starts at the current time.
    if (X509_set_version(x, 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(serial >> 1)) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), validSeconds) == nullptr ||
        X509_set_pubkey(x, key) != 1) {
        Ssl::fail("filling the pad certificate");
    }
    X509_NAME* const name = X509_get_subject_name(x);
    addEntry(name, "C", "JP");
    addEntry(name, "O", "Orvane Co.,Ltd.");
    addEntry(name, "CN", "kivsim pad " + padName);
    // Setting the issuer to the subject makes the certificate self-signed; it is then signed with
    // the same key using SHA-256.
    if (X509_set_issuer_name(x, name) != 1) {
        Ssl::fail("X509_set_issuer_name");
    }
    if (X509_sign(x, key, EVP_sha256()) <= 0) {
        Ssl::fail("X509_sign");
    }
    return certificate;
}

// The pad looks at the client's certificate after the handshake; it refuses no host.
int acceptAnyClient(int /*preverified*/, X509_STORE_CTX* /*store*/) {
    // Returning 1 lets the handshake continue whatever the preverification found, so a client's
    // self-signed certificate is taken as well.
    return 1;
}

} // namespace

SSL_CTX* TlsIdentity::context() {
    // Later calls reuse the cached context, so the key and certificate are made once for each
    // TlsIdentity.
    if (context_) {
        return context_.get();
    }
    const auto key = makeKey();
    const auto certificate = makeCertificate(key.get(), padName_);
    Ssl::Context context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        Ssl::fail("SSL_CTX_new");
    }
    SSL_CTX* const c = context.get();
    // Setting both the minimum and the maximum to the same version pins the protocol to TLS 1.2.
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) != 1) {
        Ssl::fail("pinning TLS 1.2");
    }
    if (SSL_CTX_use_certificate(c, certificate.get()) != 1) {
        Ssl::fail("SSL_CTX_use_certificate");
    }
    if (SSL_CTX_use_PrivateKey(c, key.get()) != 1) {
        Ssl::fail("SSL_CTX_use_PrivateKey");
    }
    // Every session starts afresh: no resumption, so every handshake shows a certificate.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    // SSL_VERIFY_PEER makes the server request a certificate from the client during each
    // handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, acceptAnyClient);
    // context_ is filled only after every step has succeeded, so a failure leaves it empty and the
    // next call tries again from the start.
    context_ = std::move(context);
    return context_.get();
}

} // namespace Tabrix::Kivsim
