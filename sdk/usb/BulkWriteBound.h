#pragma once

#include <chrono>
#include <cstddef>

namespace Tabrix::Kiv {

// How long a bulk OUT write of `bytes` may take before the pad counts as no longer taking
// data: a second, plus the time the bytes need at 100 kB/s, well below what any pad moves.
// A pad that stalls its pipe must not hold a program for ever.
constexpr std::chrono::milliseconds bulkWriteBound(std::size_t bytes) noexcept {
    constexpr std::size_t slowestBytesPerSecond = 100'000;
    return std::chrono::milliseconds(1000) +
           std::chrono::milliseconds(bytes * 1000 / slowestBytesPerSecond);
}

} // namespace Tabrix::Kiv
