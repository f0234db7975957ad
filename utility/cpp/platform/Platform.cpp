/*
 * Chooses the process's backend on the first call only: the function-local static runs its lambda
 * once, so later changes to KIV_SIM_DIR are not seen.
 */
#include "utility/cpp/platform/Platform.h"

#include "utility/cpp/platform/linux/LinuxPlatform.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <cstdlib>

namespace Tabrix::Platform {

Platform& currentPlatform() {
    static const std::unique_ptr<Platform> platform = [] {
        const char* simDir = std::getenv("KIV_SIM_DIR");
        // An empty KIV_SIM_DIR counts as unset.
        if (simDir != nullptr && *simDir != '\0') {
            return makeSimPlatform(simDir);
        }
        return makeLinuxPlatform();
    }();
    return *platform;
}

} // namespace Tabrix::Platform
