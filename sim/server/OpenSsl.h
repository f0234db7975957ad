#pragma once

// Owning holders for the OpenSSL objects kivsim makes, and OpenSSL's error queue as text.

#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>

namespace Tabrix::Kivsim::Ssl {

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* object) const noexcept { Free(object); }
};

using Context = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Connection = std::unique_ptr<SSL, Deleter<SSL_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Number = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empties OpenSSL's error queue of this thread into one line ("none" when it is empty).
inline std::string takeErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text.empty() ? "none" : text;
}

// Throws Error naming the failed call and OpenSSL's reasons.
[[noreturn]] inline void fail(const std::string& call) {
    throw Error(call + " failed: " + takeErrors());
}

} // namespace Tabrix::Kivsim::Ssl
