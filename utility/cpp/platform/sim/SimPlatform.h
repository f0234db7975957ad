#pragma once

#include "utility/cpp/platform/Platform.h"

#include <filesystem>
#include <memory>

namespace Tabrix::Platform {

// Reaches the pads of a running kivsim through the Unix sockets in its directory.
std::unique_ptr<Platform> makeSimPlatform(const std::filesystem::path& simulatorDir);

} // namespace Tabrix::Platform
