#pragma once

// Faults that act on the transport rather than inside the firmware, as `kivsim ctl` sets them.

#include "utility/cpp/platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace Tabrix::Kivsim {

struct TransportFaults {
    std::optional<int> silentReport; // -1: every feature (or TLS) request; else one id
    std::optional<std::uint8_t> shortReport;
    std::size_t shortLength = 0;               // bytes a short answer carries
    std::optional<std::uint8_t> garbledReport; // full length, every byte scrambled
    std::uint64_t bulkBytesPerSecond = 0;      // 0: full speed
    bool refuseBulk = false;                   // bulk writes stall and halt the pipe
    bool silentHandshake = false;              // a TLS pad swallows the ClientHello
    bool stallOut = false;  // bulk OUT writes stay under way until lifted or the pad leaves
    bool badLength = false; // a TLS pad's answers carry a length field out of range
    Platform::PowerState power = Platform::PowerState::D0;
};

} // namespace Tabrix::Kivsim
