/*
 * Checks the run-time OpenSSL binding and the error types built around it. A Library is given a
 * libcrypto path and a libssl path; load either fills every slot of its Functions table from the
 * library that owns the name or, when a library is absent or lacks a name, leaves every slot null
 * and neither library mapped, which dlopen with RTLD_NOLOAD confirms from outside. The error tests
 * compare openssl_category's text with ERR_error_string_n for the same packed code, and check that
 * throwLastError takes the oldest queued code and empties the queue. The last tests run separate
 * programs, one with KIV_OPENSSL_DIR set to an empty directory, and read their ELF dynamic
 * sections to show that neither program names libssl or libcrypto while this test binary does.
 */
#include "utility/cpp/OpenSSL.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/sslerr.h>

#include <elf.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Tabrix::OpenSSL::Functions;
using Tabrix::OpenSSL::Library;

// RTLD_NOLOAD makes dlopen only look up a library already mapped into the process, never load it.
// The handle it returns adds a reference, so it is closed again at once to leave the count as it
// was.
bool libraryIsLoaded(const char* path) {
    void* module = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
        return false;
    }
    ::dlclose(module);
    return true;
}

// Every slot of the table, by name.
std::vector<std::pair<const char*, void*>> slots(const Functions& f) {
    std::vector<std::pair<const char*, void*>> all;
// Stringizes each name from the two X-macro lists so a failing check can say which slot it was;
// the crypto names come first, then the ssl names.
#define KIV_SLOT(name) all.emplace_back(#name, reinterpret_cast<void*>(f.name));
    KIV_OPENSSL_CRYPTO_FUNCTIONS(KIV_SLOT)
    KIV_OPENSSL_SSL_FUNCTIONS(KIV_SLOT)
#undef KIV_SLOT
    return all;
}

// True only when no slot in either list holds an address, so a failed load that left part of the
// table bound does not pass.
bool allNull(const Functions& f) {
    for (const auto& [name, slot] : slots(f)) {
        if (slot != nullptr) {
            return false;
        }
    }
    return true;
}

TEST(OpenSSLLibrary, MissingLibrariesLeaveTheBindingUnloaded) {
    // Both libraries missing, and each existing library paired with a missing partner. In the
    // mixed cases the NOLOAD checks require that the one library which exists is not left mapped
    // once load has failed.
    const std::array<std::pair<std::string, std::string>, 3> cases{{
        {"libkiv-no-such-crypto.so.3", "libkiv-no-such-ssl.so.3"},
        {KIV_FAKE_LIBCRYPTO, "libkiv-no-such-ssl.so.3"},
        {"libkiv-no-such-crypto.so.3", KIV_FAKE_LIBSSL},
    }};
    for (const auto& [crypto, ssl] : cases) {
        SCOPED_TRACE(crypto + " + " + ssl);
        Library library(crypto, ssl);
        EXPECT_FALSE(library.load());
        EXPECT_FALSE(library.isLoaded());
        EXPECT_TRUE(allNull(library.functions()));
        EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBCRYPTO));
        EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBSSL));
    }
}

TEST(OpenSSLLibrary, ALibraryLackingOneFunctionIsNotUsedAndBothAreUnloaded) {
    // This precondition matters: if an earlier test had left the partial library mapped, the
    // NOLOAD check after load would prove nothing.
    ASSERT_FALSE(libraryIsLoaded(KIV_FAKE_LIBSSL_PARTIAL));
    Library library(KIV_FAKE_LIBCRYPTO, KIV_FAKE_LIBSSL_PARTIAL);
    EXPECT_FALSE(library.load());
    EXPECT_FALSE(library.isLoaded());
    EXPECT_TRUE(allNull(library.functions()));
    EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBCRYPTO));
    EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBSSL_PARTIAL));
    EXPECT_FALSE(library.load()); // a retry fails the same way
}

TEST(OpenSSLLibrary, CompleteLibrariesBindEveryNameFromItsOwnLibrary) {
    {
        // The inner scope ends Library's lifetime before the final NOLOAD checks, which then show
        // that destroying it unmaps both libraries.
        Library library(KIV_FAKE_LIBCRYPTO, KIV_FAKE_LIBSSL);
        ASSERT_TRUE(library.load());
        EXPECT_TRUE(library.isLoaded());
        // NOLOAD handles to the libraries load has mapped; dlsym on each gives the address its
        // names must be bound to, so every name is checked against its own library.
        void* crypto = ::dlopen(KIV_FAKE_LIBCRYPTO, RTLD_NOW | RTLD_NOLOAD);
        void* ssl = ::dlopen(KIV_FAKE_LIBSSL, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(crypto, nullptr);
        ASSERT_NE(ssl, nullptr);
        const auto& f = library.functions();
// KIV_CHECK builds a lambda bound to one module handle; KIV_CRYPTO and KIV_SSL call it for each
// name with that slot's address.
#define KIV_CHECK(module)                                                                          \
    [&](const char* name, void* slot) {                                                            \
        EXPECT_NE(slot, nullptr) << name;                                                          \
        EXPECT_EQ(slot, ::dlsym(module, name)) << name;                                            \
    }
#define KIV_CRYPTO(name) KIV_CHECK(crypto)(#name, reinterpret_cast<void*>(f.name));
#define KIV_SSL(name) KIV_CHECK(ssl)(#name, reinterpret_cast<void*>(f.name));
        KIV_OPENSSL_CRYPTO_FUNCTIONS(KIV_CRYPTO)
        KIV_OPENSSL_SSL_FUNCTIONS(KIV_SSL)
#undef KIV_CRYPTO
#undef KIV_SSL
#undef KIV_CHECK
        ::dlclose(crypto);
        ::dlclose(ssl);
        EXPECT_TRUE(library.load()); // already loaded
    }
    // Library's destructor has run by here, and both libraries must be gone from the process.
    EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBCRYPTO));
    EXPECT_FALSE(libraryIsLoaded(KIV_FAKE_LIBSSL));
}

// Debian's OpenSSL 3, as the programs bind it.
TEST(OpenSSLLibrary, TheSystemLibrariesBind) {
    // The sonames load from the system; the process-wide functions() table used by the transport
    // must then have SSL_connect bound.
    Library library(Library::CryptoSoname, Library::SslSoname);
    EXPECT_TRUE(library.load());
    EXPECT_TRUE(Tabrix::OpenSSL::tlsLibrariesPresent());
    EXPECT_NE(Tabrix::OpenSSL::functions().SSL_connect, nullptr);
}

TEST(OpenSSLErrors, TheCategoryGivesOpenSSLsOwnText) {
    const auto& category = Tabrix::OpenSSL::openssl_category();
    EXPECT_STREQ(category.name(), "OpenSSL");
    // The category is one object: two calls give the same address, which error_code comparisons by
    // category rely on.
    EXPECT_EQ(&category, &Tabrix::OpenSSL::openssl_category());
    // Three codes: zero, an SSL reason, and a system error carrying ERR_SYSTEM_FLAG. Each must
    // read exactly as OpenSSL's own string for that code.
    for (const unsigned long code : {0UL, ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER),
                                     ERR_PACK(ERR_LIB_SYS, 0, 2) | ERR_SYSTEM_FLAG}) {
        // The code passes through int, as error_code values do; with ERR_SYSTEM_FLAG set that int
        // is negative, so the category must recover the unsigned code from it.
        const std::string message = category.message(static_cast<int>(code));
        std::array<char, 256> expected{};
        ERR_error_string_n(code, expected.data(), expected.size());
        EXPECT_EQ(message, expected.data()) << code;
    }
    // Guards against the comparison above matching two empty or generic strings: the known reason
    // text must actually appear.
    EXPECT_NE(
        category.message(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)))
            .find("wrong version number"),
        std::string::npos);
}

TEST(OpenSSLErrors, WhatIsThePrefixAndTheTextOrTheTextAlone) {
    const unsigned long code = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER);
    const std::string text = Tabrix::OpenSSL::openssl_category().message(static_cast<int>(code));
    // With a function name, what() is the name, a colon and a space, then OpenSSL's text; without
    // one, it is the text alone.
    const Tabrix::OpenSSL::error prefixed(code, "SSL_connect");
    EXPECT_EQ(std::string(prefixed.what()), "SSL_connect: " + text);
    EXPECT_EQ(prefixed.code().category(), Tabrix::OpenSSL::openssl_category());
    // value() is an int; casting through unsigned int before widening gives back the packed code
    // without sign extension.
    EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned int>(prefixed.code().value())), code);
    EXPECT_EQ(std::string(Tabrix::OpenSSL::error(code).what()), text);
}

TEST(OpenSSLErrors, AThrownErrorTakesTheFirstQueuedCodeAndDropsTheRest) {
    // Clears codes left on this thread by earlier tests, so none of them can be the one taken.
    ERR_clear_error();
    // Two codes are queued in order; the older one, wrong version number, is the one the exception
    // must carry.
    ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
    try {
        Tabrix::OpenSSL::throwLastError("X509_sign");
        FAIL() << "nothing thrown";
    } catch (const Tabrix::OpenSSL::error& failure) {
        EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned int>(failure.code().value())),
                  SSL_R_WRONG_VERSION_NUMBER);
        EXPECT_EQ(std::string(failure.what()).rfind("X509_sign: ", 0), 0u);
    }
    // The rest of the queue is dropped too, so a later throwLastError cannot report this failure's
    // second code.
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST(OpenSSLErrors, TheLoaderErrorSaysTheLibrariesAreMissing) {
    EXPECT_STREQ(Tabrix::OpenSSL::LoaderError().what(),
                 "OpenSSL operations are unavailable as the libraries cannot be loaded (not "
                 "present?)");
}

TEST(OpenSSLInit, ThreadsInitialisingAtOnceAllSucceed) {
    std::vector<std::thread> threads;
    // Each flag is written only by its own thread and read after join, so the flags need no lock;
    // every flag set means every initLocking call returned.
    std::array<bool, 8> ok{};
    for (std::size_t i = 0; i < ok.size(); ++i) {
        threads.emplace_back([&ok, i] {
            Tabrix::OpenSSL::initLocking();
            ok[i] = true;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const bool each : ok) {
        EXPECT_TRUE(each);
    }
}

// --- A program that links the transport ----------------------------------------------------

std::string run(const std::string& command) {
    // Runs the command through the shell and gathers all of its standard output; if popen fails
    // the result is empty, which the callers' exact comparisons then reject.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 256> chunk{};
    // fgets stops at each newline or after 255 bytes, so a long line arrives in several chunks
    // that are joined here.
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        output += chunk.data();
    }
    ::pclose(pipe);
    return output;
}

TEST(OpenSSLAbsent, AProgramStartsAndATlsInterfaceIsRefusedWithoutOpenSSL) {
    // The process id keeps this directory apart from concurrent runs of the same test.
    const fs::path empty =
        fs::temp_directory_path() / ("kiv-no-openssl-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    // KIV_OPENSSL_DIR points the probe at a directory with no libraries; the expected output shows
    // it reporting absence and then the LoaderError text.
    const std::string output =
        run("KIV_OPENSSL_DIR='" + empty.string() + "' '" + KIV_TLS_PROBE + "'");
    fs::remove_all(empty);
    EXPECT_EQ(output, "absent\nLoaderError: OpenSSL operations are unavailable as the libraries "
                      "cannot be loaded (not present?)\n");
}

TEST(OpenSSLAbsent, WithOpenSSLTheSameProgramMakesItsInterface) {
    // env -u removes KIV_OPENSSL_DIR, so the probe finds the libraries the usual way and reports
    // it made its interface.
    EXPECT_EQ(run(std::string("env -u KIV_OPENSSL_DIR '") + KIV_TLS_PROBE + "'"),
              "present\nmade\n");
}

// The libraries a binary names in its dynamic section (DT_NEEDED), read from the file.
std::vector<std::string> neededLibraries(const fs::path& file) {
    // Reads the whole file; a missing file yields no bytes, so the size check below fails the
    // test.
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    Elf64_Ehdr header{};
    if (bytes.size() < sizeof header) {
        ADD_FAILURE() << file << " is not an ELF file";
        return {};
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    // Only 64-bit ELF is parsed; anything else fails the test and gives an empty list.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << file << " is not a 64-bit ELF file";
        return {};
    }
    // Copies section header number index out of the buffer; memcpy avoids reading a possibly
    // misaligned struct in place. The header's offsets are taken as they are, so the file must be
    // well formed.
    const auto section = [&](std::size_t index) {
        Elf64_Shdr s{};
        std::memcpy(&s, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
        return s;
    };
    std::vector<std::string> needed;
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        const Elf64_Shdr dynamic = section(index);
        // DT_NEEDED entries live in the SHT_DYNAMIC section, whose sh_link names the string table
        // their offsets point into.
        if (dynamic.sh_type != SHT_DYNAMIC) {
            continue;
        }
        const Elf64_Shdr strings = section(dynamic.sh_link);
        // Steps through whole Elf64_Dyn entries only; any trailing partial entry is skipped.
        for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size;
             offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry{};
            std::memcpy(&entry, bytes.data() + dynamic.sh_offset + offset, sizeof entry);
            if (entry.d_tag == DT_NEEDED) {
                // d_val is an offset into the linked string table; the name is read up to its
                // terminating zero.
                needed.emplace_back(bytes.data() + strings.sh_offset + entry.d_un.d_val);
            }
        }
    }
    return needed;
}

bool needsOpenSSL(const std::vector<std::string>& needed) {
    for (const auto& name : needed) {
        // rfind at position 0 is a prefix test, so libssl.so.3, libcrypto.so.3 or any other
        // versioned name matches.
        if (name.rfind("libssl", 0) == 0 || name.rfind("libcrypto", 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST(OpenSSLNotLinked, ProgramsDoNotNeedTheLibrariesAtStart) {
    // The reading itself: this test binary links OpenSSL, as only tests may.
    const auto ownNeeded = neededLibraries("/proc/self/exe");
    // A positive control: if the reader found nothing in a binary known to link OpenSSL, the
    // negative checks below would pass for the wrong reason.
    EXPECT_TRUE(needsOpenSSL(ownNeeded));
    for (const char* program : {KIV_TLS_PROBE, KIV_ROLLCALL}) {
        const auto needed = neededLibraries(program);
        // Each program must name some library, so an unreadable file cannot pass as one free of
        // OpenSSL.
        EXPECT_FALSE(needed.empty()) << program;
        EXPECT_FALSE(needsOpenSSL(needed)) << program;
    }
}

} // namespace
