#pragma once

// `kivsim hold`: a pad's HID device opened as another program would open it, over the device
// socket as the simulator backend does (the open, then the input connection joining it), and
// held while this object lives. It speaks the wire itself: kivsim keeps no host code.

#include "utility/cpp/platform/sim/SimChannel.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace Tabrix::Kivsim {

class HoldClient {
public:
    // 0 once `out` holds the open; otherwise the win32api code the open failed with, as the
    // simulator backend gives it (2 when no simulator serves `directory`).
    static std::uint32_t open(const std::filesystem::path& directory, const std::wstring& path,
                              bool exclusive, std::optional<HoldClient>& out);

private:
    HoldClient(Platform::SimWire::Channel requests, Platform::SimWire::Channel input)
        : requests_(std::move(requests)), input_(std::move(input)) {}

    Platform::SimWire::Channel requests_;
    Platform::SimWire::Channel input_;
};

} // namespace Tabrix::Kivsim
