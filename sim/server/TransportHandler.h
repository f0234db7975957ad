#pragma once

// What serves the requests of one transport kind of a pad (its HID device, its bulk pipes):
// the open of a session, the second connection that joins it, and the session's requests.

#include "sim/server/Connection.h"

#include <optional>

namespace Tabrix::Kivsim {

class TransportHandler {
public:
    virtual ~TransportHandler() = default;

    // Whether the request is this handler's: by its type, and where transports share types
    // (the USB pipes of a bulk interface and of a TLS pad), by what it addresses.
    [[nodiscard]] virtual bool handles(const Connection& connection,
                                       const Wire::Frame& frame) const = 0;
    virtual void handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) = 0;

    // A request still in progress holds the connection's later ones: false while it does.
    // The connection's backlog already holds the requests received since, so that one
    // cancelling it is seen at once.
    virtual bool readyForNext(Connection& /*connection*/) { return true; }
    // Finishes the connection's request in progress when its time has come.
    virtual void finishDue(Connection& /*connection*/, SteadyClock::time_point /*now*/) {}
    [[nodiscard]] virtual std::optional<SteadyClock::time_point>
    nextDue(const Connection& /*connection*/) const {
        return std::nullopt;
    }
};

} // namespace Tabrix::Kivsim
