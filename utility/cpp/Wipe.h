#pragma once

#include "utility/cpp/Export.h"

// Pen data is a person's signature: buffers that held it decrypted are overwritten before
// their memory goes back to the heap, where a later allocation could read it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace Tabrix {

/// Overwrites memory with zeros in a way the optimiser keeps.
KIV_EXPORT void wipe(void* data, std::size_t size) noexcept;

/// Overwrites the stack just below the caller's frame, where the functions it has called kept
/// their locals: a library that decrypts into its own stack buffers leaves them there.
KIV_EXPORT void wipeStackBelow() noexcept;

template <typename T>
requires std::is_trivially_copyable_v<T>
void wipe(std::vector<T>& bytes) noexcept {
    wipe(bytes.data(), bytes.size() * sizeof(T));
}

/// Wipes every block it hands back, so that a vector's growth, which frees the old block,
/// leaves no copy behind either.
template <typename T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    // NOLINTNEXTLINE(google-explicit-constructor): containers rebind allocators implicitly
    template <typename U> WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        wipe(block, count * sizeof(T));
        std::allocator<T>{}.deallocate(block, count);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

/// Bytes that may hold decrypted pad data.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

} // namespace Tabrix
