#pragma once

// kiv_umockdev_bridge for tests: shows the pads of a running kivsim in a fresh umockdev
// testbed, and the environment that runs a program on the Linux backend against them.
//
//   SimProcess sim({"mono"});
//   UmockdevBridgeProcess bridge(sim.directory());
//   runProgram("wipecon", bridge.environment());      // /dev/hidraw0 is kivsim's mono pad
//
// Destruction stops the bridge (SIGTERM, SIGKILL after 10 s), which removes the testbed.

#include "e2e/ProgramRun.h"

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace Tabrix::Kivutilities::Testing {

class UmockdevBridgeProcess {
public:
    // Throws std::runtime_error when the bridge has not laid out the pads within 30 s.
    explicit UmockdevBridgeProcess(const std::filesystem::path& simulator);
    ~UmockdevBridgeProcess();
    UmockdevBridgeProcess(const UmockdevBridgeProcess&) = delete;
    UmockdevBridgeProcess& operator=(const UmockdevBridgeProcess&) = delete;

    // The testbed's root: what /sys and /dev are for a program run in environment().
    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
    // The Linux backend (no KIV_SIM_DIR) under umockdev's preload library, without
    // diagnostics.
    [[nodiscard]] EnvironmentChanges environment() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path root_;
};

// The shell of a program that holds a device node open and locked, as another program
// would, until destroyed. Waits until the lock is taken; std::runtime_error when it is not
// within 30 s.
class NodeHolder {
public:
    NodeHolder(const UmockdevBridgeProcess& bridge, const std::string& node, bool exclusive);

private:
    std::filesystem::path held_;
    ProgramRun run_;
};

} // namespace Tabrix::Kivutilities::Testing
