#pragma once

// Who a pad is, as the programs and the library's signature capture read it before they draw
// on its screen.

#include "sdk/protocol/Protocol.h"

#include <cstdint>
#include <stop_token>
#include <string>

namespace Tabrix::Kivutilities {

// What a program reads from a pad before it draws on it.
struct PadIdentity {
    std::uint16_t productId = 0;
    Kiv::Protocol::Capability capability; // encoding flags with the product's default applied
    Kiv::Protocol::Information information;
    std::wstring encryption; // "DISABLED", "v1" or "v2"
    std::uint32_t uid = 0;
    bool bulkUsable = false;

    [[nodiscard]] bool colourCapable() const noexcept;
};

// Waits until the pad answers (Kiv::stopped_error once `stop` is asked for), then reads
// capability, information, the encryption probes and the Uid, in that order.
PadIdentity readPadIdentity(Kiv::Protocol& protocol, std::stop_token stop = {});

} // namespace Tabrix::Kivutilities
