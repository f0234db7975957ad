/*
 * Turns whatever a C++ call throws into a kiv_status and a text, and keeps the last such text for
 * each handle. classify rethrows the stored exception and matches it against the library's own
 * error types first, then a std::system_error by its category, then std::range_error and any other
 * std::exception. describe wraps classify, so a failure while building the text still yields a
 * status. newHandleId hands out the numbers the texts are kept under, and set, get and forget
 * touch only the calling thread's map, so threads never see or clear each other's texts.
 */
#include "sdk/capi/CallGuard.h"

#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/Protocol.h"
#include "sdk/usb/Interface.h"
#include "utility/cpp/OpenSSL.h"
#include "utility/cpp/Win32Error.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace Tabrix::Capi {
namespace {

// Any code not listed here falls to KIV_ERROR_IO; for example, 121 gives KIV_ERROR_TIMEOUT and 2
// and 3 both give KIV_ERROR_NO_PAD.
kiv_status win32Status(int code) noexcept {
    switch (code) {
    case 2:
    case 3:
        return KIV_ERROR_NO_PAD;
    case 5:
        return KIV_ERROR_ACCESS;
    case 32:
        return KIV_ERROR_BUSY;
    case 121:
        return KIV_ERROR_TIMEOUT;
    case 995:
        return KIV_ERROR_CLOSED; // the library aborts a pad's requests only when it is closed
    case 23:                     // a stalled pipe
    case 31: // a stalled feature request; the TLS transport reports a gone pad itself
        return KIV_ERROR_REFUSED;
    case 1167:
        return KIV_ERROR_REMOVED;
    default:
        return KIV_ERROR_IO;
    }
}

// The errno a win32api number stands for where the Linux backend made it from one: the C
// caller reads the system's own words ("No such file or directory"), not Windows'.
int errnoOf(int win32) noexcept {
    // A linear scan over twelve pairs; a code not in the table gives 0, which codeText takes to
    // mean the text stays as thrown.
    constexpr std::pair<int, int> table[] = {
        {2, ENOENT},  {3, ENOTDIR},     {4, EMFILE},      {5, EACCES},
        {6, EBADF},   {8, ENOMEM},      {32, EBUSY},      {50, EOPNOTSUPP},
        {87, EINVAL}, {121, ETIMEDOUT}, {995, ECANCELED}, {1167, ENODEV},
    };
    for (const auto& [code, error] : table) {
        if (code == win32) {
            return error;
        }
    }
    return 0;
}

// The result is what() with its system message swapped for strerror's when the code is a listed
// win32api number, followed by " (CATEGORY:VALUE)". For example, code 2 has its message replaced
// by strerror(ENOENT), while an unlisted code keeps what() unchanged and only gains the suffix.
std::string codeText(const std::system_error& error) {
    std::string text = error.what();
    const std::error_code& code = error.code();
    if (code.category() == Win32::win32api_category()) {
        if (const int native = errnoOf(code.value()); native != 0) {
            // what() is "CALL: MESSAGE"; the call stays, the message is the system's.
            const std::string message = code.message();
            // The size test comes first because compare with a start past the string's end throws
            // std::out_of_range; a what() that does not end in the message gets ": " and strerror
            // appended instead.
            if (text.size() >= message.size() &&
                text.compare(text.size() - message.size(), message.size(), message) == 0) {
                text.resize(text.size() - message.size());
            } else {
                text += ": ";
            }
            text += std::strerror(native);
        }
    }
    return text + " (" + code.category().name() + ":" + std::to_string(code.value()) + ")";
}

// Catch clauses are tried in order, so ApiError must come before std::exception, which would
// otherwise report it as KIV_ERROR_INTERNAL with its own status lost.
Failure classify(const std::exception_ptr& failure) {
    using Kiv::Interface;
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& error) {
        return {error.status(), error.what()};
    } catch (const std::bad_alloc&) {
        return {KIV_ERROR_NO_MEMORY, "out of memory"};
    } catch (const OpenSSL::LoaderError& error) {
        return {KIV_ERROR_TLS_UNAVAILABLE, error.what()};
    } catch (const Interface::device_removed_error&) {
        return {KIV_ERROR_REMOVED, "the pad has left"};
    } catch (const Interface::not_connected_error&) {
        return {KIV_ERROR_REMOVED, "the pad is no longer connected"};
    } catch (const Interface::timeout_error&) {
        return {KIV_ERROR_TIMEOUT, "the pad did not answer in time"};
    } catch (const Interface::send_error& error) {
        return {KIV_ERROR_REFUSED, "the pad refused report " + std::to_string(error.reportId()) +
                                       " with status " + std::to_string(error.status())};
    } catch (const Interface::io_error&) {
        return {KIV_ERROR_IO, "the transfer failed"};
    } catch (const Kiv::stopped_error&) {
        return {KIV_ERROR_CLOSED, "the pad was closed while the call waited"};
    } catch (const Kiv::screen_size_error& error) {
        return {KIV_ERROR_UNSUPPORTED, error.what()};
    } catch (const std::system_error& error) {
        const std::error_category& category = error.code().category();
        if (category == Win32::win32api_category()) {
            return {win32Status(error.code().value()), codeText(error)};
        }
        if (category == Win32::HRESULT_category()) {
            return {KIV_ERROR_BAD_IMAGE, codeText(error)};
        }
        if (category == Win32::Gdiplus_category() && error.code().value() == 3) {
            return {KIV_ERROR_NO_MEMORY, codeText(error)};
        }
        return {KIV_ERROR_IO, codeText(error)};
    } catch (const std::range_error& error) {
        return {KIV_ERROR_PROTOCOL, error.what()};
    } catch (const std::exception& error) {
        return {KIV_ERROR_INTERNAL, error.what()};
    } catch (...) {
        return {KIV_ERROR_INTERNAL, "an unknown failure"};
    }
}

// Each thread has its own map, so a pointer from get stays valid until this same thread sets or
// forgets that handle; entries stay until forget or the thread's end.
thread_local std::unordered_map<std::uint64_t, std::string> texts;

} // namespace

// classify builds strings and may throw bad_alloc itself; that case yields KIV_ERROR_NO_MEMORY
// with an empty text, so the function cannot throw.
Failure describe(const std::exception_ptr& failure) noexcept {
    try {
        return classify(failure);
    } catch (...) {
        return {KIV_ERROR_NO_MEMORY, {}};
    }
}

// Starts at 1, so 0 is never handed out; the atomic post-increment gives each concurrent caller a
// distinct value.
std::uint64_t newHandleId() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next++;
}

namespace LastError {

// operator[] inserts or overwrites the handle's text; an allocation failure is swallowed, leaving
// the handle's previous text or none.
void set(std::uint64_t handle, const std::string& text) noexcept {
    try {
        texts[handle] = text;
    } catch (...) {
        // No room for the text: the status alone tells.
    }
}

// Returns "" for a handle this thread never set or has forgotten, and never returns null.
const char* get(std::uint64_t handle) noexcept {
    const auto found = texts.find(handle);
    return found == texts.end() ? "" : found->second.c_str();
}

// Erasing a missing key does nothing; only this thread's text goes, and texts other threads stored
// for the handle stay until those threads end.
void forget(std::uint64_t handle) noexcept {
    texts.erase(handle);
}

} // namespace LastError
} // namespace Tabrix::Capi
