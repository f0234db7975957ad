#pragma once

// OpenSSL 3 bound at run time: libcrypto.so.3 and libssl.so.3, found by dlopen, so that every
// program starts and serves HID pads on a system without them. All functions or none.
//
// The headers give us the types and the names only; nothing links the libraries.

#include "utility/cpp/noncopyable.h"
#include "utility/cpp/unique_handle.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>
#include <system_error>

// The functions we call, by their exact names: one list, so that the table, the binding and
// the tests' stand-in libraries cannot drift apart.
#define KIV_OPENSSL_CRYPTO_FUNCTIONS(X)                                                            \
    X(ERR_get_error)                                                                               \
    X(ERR_clear_error)                                                                             \
    X(ERR_error_string_n)                                                                          \
    X(BN_new)                                                                                      \
    X(BN_set_word)                                                                                 \
    X(BN_free)                                                                                     \
    X(EVP_PKEY_CTX_new_from_name)                                                                  \
    X(EVP_PKEY_CTX_free)                                                                           \
    X(EVP_PKEY_keygen_init)                                                                        \
    X(EVP_PKEY_CTX_set_rsa_keygen_bits)                                                            \
    X(EVP_PKEY_CTX_set1_rsa_keygen_pubexp)                                                         \
    X(EVP_PKEY_generate)                                                                           \
    X(EVP_PKEY_up_ref)                                                                             \
    X(EVP_PKEY_free)                                                                               \
    X(EVP_sha256)                                                                                  \
    X(X509_new)                                                                                    \
    X(X509_free)                                                                                   \
    X(X509_set_version)                                                                            \
    X(X509_get_serialNumber)                                                                       \
    X(ASN1_INTEGER_set)                                                                            \
    X(X509_time_adj_ex)                                                                            \
    X(X509_getm_notBefore)                                                                         \
    X(X509_getm_notAfter)                                                                          \
    X(X509_set_pubkey)                                                                             \
    X(X509_get_subject_name)                                                                       \
    X(X509_NAME_add_entry_by_txt)                                                                  \
    X(X509_set_issuer_name)                                                                        \
    X(X509_sign)                                                                                   \
    X(i2d_X509)                                                                                    \
    X(BIO_new)                                                                                     \
    X(BIO_s_mem)                                                                                   \
    X(BIO_free)                                                                                    \
    X(BIO_read)                                                                                    \
    X(BIO_write)                                                                                   \
    X(BIO_ctrl_pending)

#define KIV_OPENSSL_SSL_FUNCTIONS(X)                                                               \
    X(OPENSSL_init_ssl)                                                                            \
    X(TLS_client_method)                                                                           \
    X(SSL_CTX_new)                                                                                 \
    X(SSL_CTX_free)                                                                                \
    X(SSL_CTX_ctrl)                                                                                \
    X(SSL_CTX_use_certificate)                                                                     \
    X(SSL_CTX_use_PrivateKey)                                                                      \
    X(SSL_CTX_set_cipher_list)                                                                     \
    X(SSL_new)                                                                                     \
    X(SSL_free)                                                                                    \
    X(SSL_set_bio)                                                                                 \
    X(SSL_connect)                                                                                 \
    X(SSL_read)                                                                                    \
    X(SSL_write)                                                                                   \
    X(SSL_get_error)                                                                               \
    X(SSL_get1_peer_certificate)

namespace Tabrix::OpenSSL {

struct Functions {
#define KIV_OPENSSL_SLOT(name) decltype(&::name) name = nullptr;
    KIV_OPENSSL_CRYPTO_FUNCTIONS(KIV_OPENSSL_SLOT)
    KIV_OPENSSL_SSL_FUNCTIONS(KIV_OPENSSL_SLOT)
#undef KIV_OPENSSL_SLOT
};

// One binding of the two libraries. The process has one (below); tests make their own from
// stand-in files.
class Library : private Tabrix::noncopyable {
public:
    static constexpr const char* CryptoSoname = "libcrypto.so.3";
    static constexpr const char* SslSoname = "libssl.so.3";

    // Not loaded; no system call.
    Library(std::string cryptoFile, std::string sslFile);

    // True when loaded afterwards (already, or by this call). A missing library or function
    // unloads both again and answers false; a later call tries again.
    bool load();
    [[nodiscard]] bool isLoaded() const noexcept { return ssl_.valid(); }
    // Valid while loaded; every slot is null otherwise.
    [[nodiscard]] const Functions& functions() const noexcept { return functions_; }

private:
    struct module_traits {
        using pointer = void*;
        static constexpr pointer invalid() noexcept { return nullptr; }
        static void close(pointer module) noexcept;
    };
    void unload() noexcept;

    std::string cryptoFile_;
    std::string sslFile_;
    Functions functions_;
    // libssl needs libcrypto: closed first.
    unique_handle<module_traits> crypto_;
    unique_handle<module_traits> ssl_;
};

// The process's binding, loaded on first use and kept: by soname, or from the directory that
// KIV_OPENSSL_DIR names (tests hide OpenSSL with an empty one).
bool tlsLibrariesPresent();
// The process's functions; LoaderError when the libraries are not there.
const Functions& functions();

class LoaderError : public std::runtime_error {
public:
    LoaderError()
        : std::runtime_error("OpenSSL operations are unavailable as the libraries cannot be "
                             "loaded (not present?)") {}
};

class error_category : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "OpenSSL"; }
    // OpenSSL's own text of the code (ERR_error_string_n); the number when the libraries are
    // not there.
    [[nodiscard]] std::string message(int code) const override;
};

const std::error_category& openssl_category() noexcept;

// A failed OpenSSL call: the code is ERR_get_error's, the prefix the failing function's name.
class error : public std::system_error {
public:
    explicit error(unsigned long code);
    error(unsigned long code, const std::string& prefix);
};

// Throws the error of the call that just failed, taking the first queued code and dropping
// the rest, so that they cannot be blamed on a later call of this thread.
[[noreturn]] void throwLastError(const char* prefix = nullptr);

// Owners of OpenSSL objects, released through the process's binding (which made them).
struct key_traits {
    using pointer = EVP_PKEY*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer key) noexcept;
};
struct certificate_traits {
    using pointer = X509*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer certificate) noexcept;
};
using Key = unique_handle<key_traits>;
using Certificate = unique_handle<certificate_traits>;

// Once per process: OpenSSL's own initialisation (it locks itself). std::runtime_error
// "SSL_library_init() failed" when it does not succeed.
void initLocking();

} // namespace Tabrix::OpenSSL
