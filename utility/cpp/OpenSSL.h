#pragma once

#include "utility/cpp/Export.h"

// OpenSSL 3 bound at run time: libcrypto.so.3 and libssl.so.3, found by dlopen, so that every
// program starts and serves HID pads on a system without them. All functions or none.
//
// The headers give us the types and the names only; nothing links the libraries.

#include "utility/cpp/OpenSSLFunctionList.h"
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

namespace Tabrix::OpenSSL {

struct Functions {
#define KIV_OPENSSL_SLOT(name) decltype(&::name) name = nullptr;
    KIV_OPENSSL_CRYPTO_FUNCTIONS(KIV_OPENSSL_SLOT)
    KIV_OPENSSL_SSL_FUNCTIONS(KIV_OPENSSL_SLOT)
#undef KIV_OPENSSL_SLOT
};

/// One binding of the two libraries. The process has one (below); tests make their own from
/// stand-in files.
class KIV_EXPORT Library : private Tabrix::noncopyable {
public:
    static constexpr const char* CryptoSoname = "libcrypto.so.3";
    static constexpr const char* SslSoname = "libssl.so.3";

    /// Not loaded; no system call.
    Library(std::string cryptoFile, std::string sslFile);

    /// True when loaded afterwards (already, or by this call). A missing library or function
    /// unloads both again and answers false; a later call tries again.
    bool load();
    [[nodiscard]] bool isLoaded() const noexcept { return ssl_.valid(); }
    /// Valid while loaded; every slot is null otherwise.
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
    /// libssl needs libcrypto: closed first.
    unique_handle<module_traits> crypto_;
    unique_handle<module_traits> ssl_;
};

/// The process's binding, loaded on first use and kept: by soname, or from the directory that
/// KIV_OPENSSL_DIR names (tests hide OpenSSL with an empty one).
KIV_EXPORT bool tlsLibrariesPresent();
/// Before the binding is first used: load it from `directory` ("" the system's, by soname)
/// instead of where KIV_OPENSSL_DIR says. True when the binding uses (or will use) that
/// directory; false when another one was chosen or the binding is already made elsewhere.
bool chooseProcessDirectory(const std::string& directory);
/// The process's functions; LoaderError when the libraries are not there.
KIV_EXPORT const Functions& functions();

/// The OpenSSL 3 libraries are not on the system: TLS pads cannot be used.
class KIV_EXPORT LoaderError : public std::runtime_error {
public:
    LoaderError()
        : std::runtime_error("OpenSSL operations are unavailable as the libraries cannot be "
                             "loaded (not present?)") {}
};

/// The category of OpenSSL's error codes.
class KIV_EXPORT error_category : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "OpenSSL"; }
    /// OpenSSL's own text of the code (ERR_error_string_n); the number when the libraries are
    /// not there.
    [[nodiscard]] std::string message(int code) const override;
};

KIV_EXPORT const std::error_category& openssl_category() noexcept;

/// A failed OpenSSL call: the code is ERR_get_error's, the prefix the failing function's name.
class KIV_EXPORT error : public std::system_error {
public:
    explicit error(unsigned long code);
    error(unsigned long code, const std::string& prefix);
};

/// Throws the error of the call that just failed, taking the first queued code and dropping
/// the rest, so that they cannot be blamed on a later call of this thread.
[[noreturn]] KIV_EXPORT void throwLastError(const char* prefix = nullptr);

/// Owners of OpenSSL objects, released through the process's binding (which made them).
struct KIV_EXPORT key_traits {
    using pointer = EVP_PKEY*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer key) noexcept;
};
/// Releases an X509 certificate through the process's binding.
struct KIV_EXPORT certificate_traits {
    using pointer = X509*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer certificate) noexcept;
};
using Key = unique_handle<key_traits>;
using Certificate = unique_handle<certificate_traits>;

/// Once per process: OpenSSL's own initialisation with its error texts (it locks itself).
/// std::runtime_error "SSL_library_init() failed" when it does not succeed.
KIV_EXPORT void initLocking();

} // namespace Tabrix::OpenSSL
