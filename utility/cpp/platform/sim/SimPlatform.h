#pragma once

#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace Tabrix::Platform {

// Reaches the pads of a running kivsim through the Unix sockets in its directory.
std::unique_ptr<Platform> makeSimPlatform(const std::filesystem::path& simulatorDir);

// The raw report descriptor a HID device of this backend came with, for a tool that hands it
// on as the kernel would (the umockdev bridge); nothing for another backend's device.
std::optional<std::vector<std::uint8_t>> simReportDescriptor(const HidDevice& device);

} // namespace Tabrix::Platform
