#pragma once

#include "utility/cpp/Export.h"

#include <utility>

namespace Tabrix {

/// Owning holder of one handle value. Traits supply:
///   using pointer = /* the handle type */;
///   static pointer invalid() noexcept;             // the canonical empty value
///   static bool isValid(pointer) noexcept;          // optional: several invalid values
///   void close(pointer) noexcept;                   // may be stateful (a binding to call through)
template <typename Traits> class unique_handle : private Traits {
public:
    using pointer = typename Traits::pointer;

    unique_handle() noexcept : value_(Traits::invalid()) {}
    explicit unique_handle(pointer value, Traits traits = Traits()) noexcept
        : Traits(std::move(traits)), value_(value) {}
    unique_handle(unique_handle&& other) noexcept
        : Traits(std::move(static_cast<Traits&>(other))), value_(other.release()) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
            static_cast<Traits&>(*this) = std::move(static_cast<Traits&>(other));
        }
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { close(); }

    [[nodiscard]] pointer get() const noexcept { return value_; }
    [[nodiscard]] bool valid() const noexcept { return isValidValue(value_); }
    explicit operator bool() const noexcept { return valid(); }

    /// Gives the value up without closing it.
    [[nodiscard]] pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }

    /// Closes the held value (if valid) and takes the new one.
    void reset(pointer value = Traits::invalid()) noexcept {
        if (value_ != value) {
            close();
            value_ = value;
        }
    }

    Traits& traits() noexcept { return *this; }

    /// Out-parameter adapter: `call(h.out())` lets a system call write straight into the
    /// holder; whatever it held before is closed first.
    class out_param {
    public:
        explicit out_param(unique_handle& owner) noexcept
            : owner_(owner), value_(Traits::invalid()) {}
        out_param(const out_param&) = delete;
        out_param& operator=(const out_param&) = delete;
        ~out_param() { owner_.reset(value_); }
        operator pointer*() noexcept { return &value_; }

    private:
        unique_handle& owner_;
        pointer value_;
    };
    [[nodiscard]] out_param out() noexcept { return out_param(*this); }

private:
    static bool isValidValue(pointer value) noexcept {
        if constexpr (requires { Traits::isValid(value); }) {
            return Traits::isValid(value);
        } else {
            return value != Traits::invalid();
        }
    }
    void close() noexcept {
        if (isValidValue(value_)) {
            Traits::close(value_);
        }
        value_ = Traits::invalid();
    }

    pointer value_;
};

/// A POSIX file descriptor.
struct KIV_EXPORT fd_traits {
    using pointer = int;
    static constexpr pointer invalid() noexcept { return -1; }
    static bool isValid(pointer fd) noexcept { return fd >= 0; }
    static void close(pointer fd) noexcept;
};
using unique_fd = unique_handle<fd_traits>;

} // namespace Tabrix
