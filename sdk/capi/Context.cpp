/*
 * Builds what a C context is made of: the route its diagnostics take and the backend its pads are
 * found on. makeRoute wraps the caller's log function, and makeContext settles the process's
 * OpenSSL folder, then picks the simulator or the real pads from the options or the environment.
 */
#include "sdk/capi/Context.h"

#include "sdk/capi/CallGuard.h"
#include "utility/cpp/OpenSSL.h"
#include "utility/cpp/platform/linux/LinuxPlatform.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <cstdlib>

namespace Tabrix::Capi {

// A NULL log gets a route with an empty sink; otherwise hints go out as KIV_LOG_HINT and every
// other kind as KIV_LOG_DEBUG, with log and user captured by value.
std::shared_ptr<Diagnostics::Route> makeRoute(kiv_log_fn log, void* user) {
    if (log == nullptr) {
        return std::make_shared<Diagnostics::Route>(Diagnostics::Sink{});
    }
    return std::make_shared<Diagnostics::Route>(
        [log, user](Diagnostics::Kind kind, const std::string& line) {
            log(user, kind == Diagnostics::Kind::hint ? KIV_LOG_HINT : KIV_LOG_DEBUG, line.c_str());
        });
}

std::shared_ptr<ContextCore> makeContext(const char* simulatorDir, const char* opensslDir,
                                         std::shared_ptr<Diagnostics::Route> route) {
    // A NULL opensslDir leaves the choice alone; an empty one stands for the system's folder, as
    // the message shows.
    if (opensslDir != nullptr && !OpenSSL::chooseProcessDirectory(opensslDir)) {
        throw ApiError(KIV_ERROR_INVALID_ARGUMENT,
                       std::string("OpenSSL is loaded once per process, and from another "
                                   "folder than ") +
                           (*opensslDir == '\0' ? "the system's" : opensslDir));
    }
    // The option wins over KIV_SIM_DIR, which is read only when the option is NULL; an explicit
    // empty string selects the real pads even when the variable is set.
    std::string directory = simulatorDir != nullptr ? simulatorDir : "";
    if (simulatorDir == nullptr) {
        if (const char* fromEnvironment = std::getenv("KIV_SIM_DIR")) {
            directory = fromEnvironment;
        }
    }
    // An empty directory selects the Linux platform, any other the simulator over that directory.
    std::unique_ptr<Platform::Platform> platform =
        directory.empty() ? Platform::makeLinuxPlatform() : Platform::makeSimPlatform(directory);
    return std::make_shared<ContextCore>(std::move(platform), std::move(directory),
                                         std::move(route));
}

} // namespace Tabrix::Capi
