/*
 * Makes the connection's client key and self-signed certificate through the OpenSSL::functions()
 * table. makeKey comes first, because makeCertificate uses its key both as the certified public
 * key and as the signer. Each function clears OpenSSL's error queue and throws with the last error
 * when a call reports failure, while unique_handle owners free the key context and the exponent on
 * every path.
 */
#include "sdk/tls/TlsCredentials.h"

#include <ctime>

namespace Tabrix::Kiv {

namespace {

using OpenSSL::throwLastError;

// These traits let unique_handle free a key context or a BIGNUM with the matching OpenSSL call,
// treating nullptr as empty.
struct key_context_traits {
    using pointer = EVP_PKEY_CTX*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer context) noexcept { OpenSSL::functions().EVP_PKEY_CTX_free(context); }
};
struct bignum_traits {
    using pointer = BIGNUM*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer number) noexcept { OpenSSL::functions().BN_free(number); }
};

// The generation keeps the name that the RSA interface gave it, so a failure reads the same
// whichever OpenSSL made the key.
constexpr const char* GenerationStep = "RSA_generate_key_ex";

} // namespace

OpenSSL::Key makeKey() {
    const auto& f = OpenSSL::functions();
    // Locking is set up before generation, and the error queue is cleared so that throwLastError
    // reports this call's failure rather than an older one.
    OpenSSL::initLocking();
    f.ERR_clear_error();
    const unique_handle<key_context_traits> context(
        f.EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!context) {
        throwLastError();
    }
    const unique_handle<bignum_traits> exponent(f.BN_new());
    if (!exponent) {
        throwLastError();
    }
    if (f.BN_set_word(exponent.get(), Credentials::PublicExponent) != 1) {
        throwLastError("BN_set_word");
    }
    // The chain stops at the first step that returns 0 or less, and all three steps report the
    // same name.
    if (f.EVP_PKEY_keygen_init(context.get()) <= 0 ||
        f.EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), Credentials::KeyBits) <= 0 ||
        f.EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0) {
        throwLastError(GenerationStep);
    }
    EVP_PKEY* generated = nullptr;
    const int result = f.EVP_PKEY_generate(context.get(), &generated);
    // The key is owned at once, so a key handed back alongside a failing result is still freed.
    OpenSSL::Key key(generated);
    if (result <= 0 || !key) {
        throwLastError(GenerationStep);
    }
    return key;
}

OpenSSL::Certificate makeCertificate(const OpenSSL::Key& key) {
    const auto& f = OpenSSL::functions();
    f.ERR_clear_error();
    OpenSSL::Certificate certificate(f.X509_new());
    if (!certificate) {
        throwLastError();
    }
    X509* const x = certificate.get();
    // X509 encodes version 3 as the value 2.
    if (f.X509_set_version(x, 2) != 1) {
        throwLastError("X509_set_version");
    }
    if (f.ASN1_INTEGER_set(f.X509_get_serialNumber(x), 1) != 1) {
        throwLastError("ASN1_INTEGER_set");
    }
    // One reading of the clock for both ends, so the span is exactly the validity.
    std::time_t now = std::time(nullptr);
    // notBefore is set to now plus nothing, and notAfter to now plus 0 days and 2,592,000 seconds,
    // which is 30 days.
    if (f.X509_time_adj_ex(f.X509_getm_notBefore(x), 0, 0, &now) == nullptr ||
        f.X509_time_adj_ex(f.X509_getm_notAfter(x), 0,
                           static_cast<long>(Credentials::Validity.count()), &now) == nullptr) {
        throwLastError("X509_time_adj_ex");
    }
    if (f.X509_set_pubkey(x, key.get()) != 1) {
        throwLastError("X509_set_pubkey");
    }
    X509_NAME* const name = f.X509_get_subject_name(x);
    for (const auto& [field, value] :
         {std::pair{"C", Credentials::Country}, std::pair{"O", Credentials::Organisation},
          std::pair{"CN", Credentials::CommonName}}) {
        if (f.X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(value), -1, -1,
                                         0) != 1) {
            throwLastError("X509_NAME_add_entry_by_txt");
        }
    }
    // The subject name also serves as the issuer, which makes the certificate self-issued;
    // X509_sign then signs it with the same key.
    if (f.X509_set_issuer_name(x, name) != 1) {
        throwLastError("X509_set_issuer_name");
    }
    if (f.X509_sign(x, key.get(), f.EVP_sha256()) <= 0) {
        throwLastError("X509_sign");
    }
    return certificate;
}

} // namespace Tabrix::Kiv
