#pragma once

// Every C entry point runs its body through guarded(): whatever the body throws becomes a
// kiv_status, and a text naming the call, kept for the handle the call was made on.

#include "sdk/capi/include/kiv/kiv.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace Tabrix::Capi {

// A failure the C layer itself decides on: its status and its text as the caller reads it.
class ApiError : public std::runtime_error {
public:
    ApiError(kiv_status status, const std::string& text)
        : std::runtime_error(text), status_(status) {}
    [[nodiscard]] kiv_status status() const noexcept { return status_; }

private:
    kiv_status status_;
};

struct Failure {
    kiv_status status = KIV_ERROR_INTERNAL;
    std::string text;
};

// What a failure of the C++ classes means to a C caller.
Failure describe(const std::exception_ptr& failure) noexcept;

// A number per handle, never reused in a process, that its last error texts are kept under.
std::uint64_t newHandleId() noexcept;

// The texts are per thread: a text read stays valid until this thread's next call on the
// same handle, whatever other threads do.
namespace LastError {
void set(std::uint64_t handle, const std::string& text) noexcept;
const char* get(std::uint64_t handle) noexcept;
void forget(std::uint64_t handle) noexcept;
} // namespace LastError

template <typename Body>
kiv_status guarded(const char* call, std::uint64_t handle, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        const Failure failure = describe(std::current_exception());
        try {
            LastError::set(handle, std::string(call) + ": " + failure.text);
        } catch (...) {
            // The status still says what happened.
        }
        return failure.status;
    }
}

inline void require(bool holds, const char* what) {
    if (!holds) {
        throw ApiError(KIV_ERROR_INVALID_ARGUMENT, what);
    }
}

} // namespace Tabrix::Capi
