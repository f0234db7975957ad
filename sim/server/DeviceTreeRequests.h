#pragma once

// The device tree as the bus shows it: the interfaces of present pads, their device nodes,
// parents, siblings, instance ids and power states.

#include "sim/server/Bus.h"
#include "sim/server/Connection.h"

namespace Tabrix::Kivsim {

class DeviceTreeRequests {
public:
    explicit DeviceTreeRequests(const Bus& bus) : bus_(bus) {}

    [[nodiscard]] static bool handles(Wire::Type type);
    void handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) const;

private:
    void interfaces(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) const;
    void node(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) const;

    const Bus& bus_;
};

} // namespace Tabrix::Kivsim
