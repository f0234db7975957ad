#pragma once

#include "utility/cpp/platform/Platform.h"

#include <filesystem>
#include <memory>

namespace Tabrix::Platform {

// The real backend: sysfs and the udev database under `root` (so tests can lay out a
// fake tree), /dev/hidraw* for HID, libusb bound at run time for the pipes.
std::unique_ptr<Platform> makeLinuxPlatform(const std::filesystem::path& root = "/");

} // namespace Tabrix::Platform
