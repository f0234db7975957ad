#pragma once

// The simulated USB bus: which pads are on it, their arrivals and departures, and DIR/devices,
// the list a program watches to know when to rescan.

#include "sim/server/PadRuntime.h"
#include "sim/server/PrivateDirectory.h"
#include "sim/server/Server.h"
#include "sim/server/ServerLog.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

// Told when a pad leaves the bus, after the devices file says so.
class BusWatcher {
public:
    virtual ~BusWatcher() = default;
    virtual void padLeft(PadRuntime& pad) = 0;
};

class Bus {
public:
    // Builds the pads of `options` (the default set when it names none), loads their traces
    // and writes their first screens in `directory`, which outlives the bus. StartError says
    // why it cannot.
    Bus(ServerOptions& options, const PrivateDirectory& directory, const ServerLog& log,
        BusWatcher& watcher);

    [[nodiscard]] const std::vector<std::unique_ptr<PadRuntime>>& pads() const { return pads_; }
    [[nodiscard]] PadRuntime* padByName(const std::string& name) const;

    void plug(PadRuntime& pad);
    void unplug(PadRuntime& pad);
    // After a host request: the screen file follows the model, and a pad that restarts
    // itself leaves the bus for its restart time.
    void afterRequest(PadRuntime& pad);
    // Brings back the pads whose replug time has come.
    void replugDue(SteadyClock::time_point now);
    [[nodiscard]] std::optional<SteadyClock::time_point> nextReplug() const;

    // Replaces DIR/devices with the pads present now; a failure is logged.
    void publishDevices() const;
    // The first DIR/devices; StartError says why it cannot be written.
    void publishFirstDevices() const;
    // The pads present now, as a host's kernel lists its USB devices.
    [[nodiscard]] std::vector<Platform::SimWire::DeviceFacts> deviceList() const;

private:
    void writeDevices() const;

    const PrivateDirectory& directory_;
    const ServerLog& log_;
    BusWatcher& watcher_;
    std::vector<std::unique_ptr<PadRuntime>> pads_;
};

} // namespace Tabrix::Kivsim
