#include "utility/cpp/Wipe.h"

#include <array>
#include <cstring>

namespace Tabrix {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

// Deeper than OpenSSL goes in one SSL_read (a few KiB), and far less than a thread's stack.
constexpr std::size_t StackWipeSize = 32 * 1024;

// Not inlined, so that its frame lies below the caller's; not instrumented, so that the area is
// the thread's own stack even where a sanitizer would move locals elsewhere.
__attribute__((noinline, no_sanitize("address"))) void wipeStackBelow() noexcept {
    std::array<std::uint8_t, StackWipeSize> area; // NOLINT(cppcoreguidelines-pro-type-member-init)
    explicit_bzero(area.data(), area.size());
    asm volatile("" : : "r"(area.data()) : "memory");
}

} // namespace Tabrix
