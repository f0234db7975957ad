#pragma once

#include "sdk/protocol/Protocol.h"

#include <cstdint>
#include <ostream>
#include <string>

// Pieces of a pad's text that several tools write the same way.
namespace Tabrix::Kivutilities {

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t build = 0;
    bool showBuild = false;
};

// The newer products (0xA4 on, and 0xA2 from firmware 2) number their builds.
bool firmwareShowsBuild(std::uint16_t productId, std::uint8_t major) noexcept;

// The version in `information`; the first security-IC version byte doubles as the build.
FirmwareVersion firmwareVersion(const Kiv::Protocol::Information& information,
                                std::uint16_t productId) noexcept;

// "1.0a", "2.05.3": major in hexadecimal, minor in two hexadecimal digits, build in decimal.
// The stream's fill is kept; its base is decimal afterwards.
void writeFirmwareVersion(std::wostream& text, const FirmwareVersion& version);

// The model name up to its terminating zero, widened byte by byte.
std::wstring modelName(const Kiv::Protocol::Information& information);

// The model name left-justified in 9 places, "  fw: " and the firmware version.
void writeModelAndFirmware(std::wostream& text, const Kiv::Protocol::Information& information,
                           std::uint16_t productId);

} // namespace Tabrix::Kivutilities
