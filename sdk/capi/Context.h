#pragma once

// A context: the backend its pads are found on, the paths it has seen, so that a pad that
// left can be told from one that was never there, and where its diagnostics go. Pads and
// monitors share it, so that it outlives kiv_context_free while they are open.

#include "sdk/capi/include/kiv/kiv.h"

#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Tabrix::Capi {

class ContextCore {
public:
    ContextCore(std::unique_ptr<Platform::Platform> platform, std::string simulatorDir,
                std::shared_ptr<Diagnostics::Route> route)
        : platform_(std::move(platform)), simulatorDir_(std::move(simulatorDir)),
          route_(std::move(route)) {}

    [[nodiscard]] Platform::Platform& platform() const noexcept { return *platform_; }
    [[nodiscard]] const std::string& simulatorDir() const noexcept { return simulatorDir_; }
    // Where the lines go that arise from this context's calls and the threads they start.
    [[nodiscard]] const std::shared_ptr<Diagnostics::Route>& route() const noexcept {
        return route_;
    }

    void remember(const std::string& path) {
        const std::lock_guard lock(mutex_);
        seen_.insert(path);
    }
    [[nodiscard]] bool seen(const std::string& path) const {
        const std::lock_guard lock(mutex_);
        return seen_.contains(path);
    }

private:
    const std::unique_ptr<Platform::Platform> platform_;
    const std::string simulatorDir_; // empty: the real pads
    const std::shared_ptr<Diagnostics::Route> route_;
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
};

// The route of a context whose lines go to `log` (nowhere when NULL).
std::shared_ptr<Diagnostics::Route> makeRoute(kiv_log_fn log, void* user);

// Made from options: the simulator directory (else KIV_SIM_DIR, else the real pads) and the
// OpenSSL directory, which is the process's; throws ApiError when it cannot be used.
std::shared_ptr<ContextCore> makeContext(const char* simulatorDir, const char* opensslDir,
                                         std::shared_ptr<Diagnostics::Route> route);

} // namespace Tabrix::Capi

struct kiv_context {
    const std::uint64_t id;
    const std::shared_ptr<Tabrix::Capi::ContextCore> core;
};
