#pragma once

// Pen reports, from each pad to the input readers of its HID sessions, or into a TLS pad's
// session as pen frames; and the "gone" a reader (or a pending bulk IN read) gets when its
// pad leaves the bus.

#include "sim/server/Bus.h"
#include "sim/server/ConnectionTable.h"
#include "sim/server/TlsReads.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Tabrix::Kivsim {

class InputFanOut : public BusWatcher {
public:
    explicit InputFanOut(ConnectionTable& connections)
        : connections_(connections), tlsReads_(connections) {}

    // Sends every pen report due at `now`.
    void deliverDue(const Bus& bus, SteadyClock::time_point now);
    [[nodiscard]] std::optional<SteadyClock::time_point> nextDue(const Bus& bus) const;

    void padLeft(PadRuntime& pad) override;

    // Sends a HID pad's input report (id first) to its readers now; false when the pad has
    // no input report of that id and length.
    bool send(const PadRuntime& pad, std::span<const std::uint8_t> report);

private:
    // Whether a host reads the pad's input now: its pen only moves then.
    [[nodiscard]] bool listening(const PadRuntime& pad) const;
    void deliver(const PadRuntime& pad, const std::vector<std::uint8_t>& report);

    ConnectionTable& connections_;
    TlsReads tlsReads_;
};

} // namespace Tabrix::Kivsim
