#pragma once

#include "sdk/usb/Interface.h"

#include <cstdint>
#include <memory>
#include <ostream>

// The jobs of the clear, soft-reset and hardware-reset tools. Each writes into the pad's
// text after the runner's " - " and ends with "done"; failures leave as exceptions, which
// the runner turns into the pad's failure line.
namespace Tabrix::Kivutilities {

// Erases the pad's screen, after writing its model name and firmware version.
void clearAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport);
// Restarts the pad's firmware state and waits until the pad is ready again.
void softResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport);
// Restarts the pad; nothing is waited for, since the pad leaves the bus.
void hardwareResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport);

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t build = 0;
    bool showBuild = false;
};

// The newer products (0xA4 on, and 0xA2 from firmware 2) number their builds.
bool firmwareShowsBuild(std::uint16_t productId, std::uint8_t major) noexcept;

// "1.0a", "2.05.3": major in hexadecimal, minor in two hexadecimal digits, build in decimal.
// The stream's fill is kept; its base is decimal afterwards.
void writeFirmwareVersion(std::wostream& text, const FirmwareVersion& version);

} // namespace Tabrix::Kivutilities
