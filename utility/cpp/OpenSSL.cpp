/*
 * Loads libcrypto and libssl with dlopen once per process and binds the OpenSSL functions into a
 * Functions table through dlsym. The directory comes from chooseProcessDirectory(), which takes
 * effect only before the first load, else from KIV_OPENSSL_DIR, else from the system's sonames.
 * functions() hands out the table and throws LoaderError when loading failed; the key, certificate
 * and error helpers all go through it.
 */
#include "utility/cpp/OpenSSL.h"

#include <array>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Tabrix::OpenSSL {

namespace {

constexpr std::size_t ErrorTextSize = 256;

// Where the process's binding loads from: chosen by chooseProcessDirectory() before the first
// load, else KIV_OPENSSL_DIR; "" is the system's libraries by soname.
struct DirectoryChoice {
    std::mutex mutex;
    std::optional<std::string> chosen;
    bool fixed = false; // the binding has been made: the choice can no longer change
};

DirectoryChoice& directoryChoice() {
    static DirectoryChoice choice;
    return choice;
}

std::string environmentDirectory() {
    const char* directory = std::getenv("KIV_OPENSSL_DIR");
    return directory == nullptr ? std::string() : std::string(directory);
}

std::unique_ptr<Library> makeProcessLibrary() {
    DirectoryChoice& choice = directoryChoice();
    std::string directory;
    {
        const std::lock_guard lock(choice.mutex);
        // Marked fixed under the same lock that reads the choice, so a later
        // chooseProcessDirectory() cannot alter the directory and only reports whether it matches.
        choice.fixed = true;
        // A chosen "" means the system's libraries even when KIV_OPENSSL_DIR is set.
        directory = choice.chosen.value_or(environmentDirectory());
    }
    if (!directory.empty()) {
        const std::string base = directory + "/";
        return std::make_unique<Library>(base + Library::CryptoSoname, base + Library::SslSoname);
    }
    return std::make_unique<Library>(Library::CryptoSoname, Library::SslSoname);
}

// Loaded once: a process that found no OpenSSL does not look again.
const Library& processLibrary() {
    // Static initialisation is thread-safe; a failed load() is kept and never retried.
    static const std::unique_ptr<Library> library = [] {
        auto made = makeProcessLibrary();
        made->load();
        return made;
    }();
    return *library;
}

} // namespace

void Library::module_traits::close(pointer module) noexcept {
    ::dlclose(module);
}

Library::Library(std::string cryptoFile, std::string sslFile)
    : cryptoFile_(std::move(cryptoFile)), sslFile_(std::move(sslFile)) {}

void Library::unload() noexcept {
    functions_ = {};
    ssl_.reset();
    crypto_.reset();
}

bool Library::load() {
    if (isLoaded()) {
        return true;
    }
    // RTLD_NOW makes an unresolved dependency fail at open rather than at first call; libssl is
    // tried only once libcrypto opened, so the single check below covers both.
    crypto_.reset(::dlopen(cryptoFile_.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (crypto_) {
        ssl_.reset(::dlopen(sslFile_.c_str(), RTLD_NOW | RTLD_LOCAL));
    }
    if (!ssl_) {
        unload();
        return false;
    }
    bool complete = true;
    // Every slot is assigned even after a miss; one missing symbol makes the whole load fail and
    // unloads both modules.
    const auto bind = [&complete](void* module, auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(module, name));
        complete = complete && slot != nullptr;
    };
    auto& f = functions_;
#define KIV_OPENSSL_BIND_CRYPTO(name) bind(crypto_.get(), f.name, #name);
#define KIV_OPENSSL_BIND_SSL(name) bind(ssl_.get(), f.name, #name);
    KIV_OPENSSL_CRYPTO_FUNCTIONS(KIV_OPENSSL_BIND_CRYPTO)
    KIV_OPENSSL_SSL_FUNCTIONS(KIV_OPENSSL_BIND_SSL)
#undef KIV_OPENSSL_BIND_CRYPTO
#undef KIV_OPENSSL_BIND_SSL
    if (!complete) {
        unload();
        return false;
    }
    return true;
}

// The first choice before the load wins. Later calls, and any call once the load is fixed, return
// whether they name the directory in effect: with nothing chosen and KIV_OPENSSL_DIR unset, ""
// gives true and "/opt/ssl" false.
bool chooseProcessDirectory(const std::string& directory) {
    DirectoryChoice& choice = directoryChoice();
    const std::lock_guard lock(choice.mutex);
    if (choice.chosen || choice.fixed) {
        return choice.chosen.value_or(environmentDirectory()) == directory;
    }
    choice.chosen = directory;
    return true;
}

bool tlsLibrariesPresent() {
    return processLibrary().isLoaded();
}

const Functions& functions() {
    const auto& library = processLibrary();
    if (!library.isLoaded()) {
        throw LoaderError();
    }
    return library.functions();
}

std::string error_category::message(int code) const {
    if (!tlsLibrariesPresent()) {
        return std::to_string(static_cast<unsigned int>(code));
    }
    try {
        initLocking(); // the texts come with OpenSSL's initialisation
    } catch (const std::runtime_error&) {
        // Without them OpenSSL still gives the code's numbers.
    }
    std::array<char, ErrorTextSize> text{};
    functions().ERR_error_string_n(static_cast<unsigned int>(code), text.data(), text.size());
    return text.data();
}

const std::error_category& openssl_category() noexcept {
    static const error_category instance;
    return instance;
}

// OpenSSL 3 codes fit in 32 bits (library, reason and the system flag in the top bit).
error::error(unsigned long code)
    : std::system_error(static_cast<int>(static_cast<unsigned int>(code)), openssl_category()) {}

error::error(unsigned long code, const std::string& prefix)
    : std::system_error(static_cast<int>(static_cast<unsigned int>(code)), openssl_category(),
                        prefix) {}

// Takes the earliest queued error and clears the rest, so leftovers are not blamed on a later
// failure; an empty queue gives code 0.
void throwLastError(const char* prefix) {
    const auto& f = functions();
    const unsigned long code = f.ERR_get_error();
    f.ERR_clear_error();
    if (prefix == nullptr) {
        throw error(code);
    }
    throw error(code, prefix);
}

void key_traits::close(pointer key) noexcept {
    functions().EVP_PKEY_free(key);
}

void certificate_traits::close(pointer certificate) noexcept {
    functions().X509_free(certificate);
}

// The outcome is cached: once OPENSSL_init_ssl fails, every call throws without retrying, but a
// LoaderError thrown from functions() leaves the static uninitialised, so the next call tries
// again.
void initLocking() {
    static const bool initialised = [] {
        return functions().OPENSSL_init_ssl(
                   OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    }();
    if (!initialised) {
        throw std::runtime_error("SSL_library_init() failed");
    }
}

} // namespace Tabrix::OpenSSL
