#pragma once

// Requests from device clients: taken from each connection's stream in order, and answered
// with the bus's device list or handed to the handler of their transport. A client that breaks the
// protocol or floods the simulator loses its connection.

#include "sim/server/Bus.h"
#include "sim/server/ConnectionTable.h"
#include "sim/server/ServerLog.h"
#include "sim/server/SessionDesk.h"
#include "sim/server/TransportHandler.h"

#include <memory>
#include <optional>
#include <vector>

namespace Tabrix::Kivsim {

class DeviceRequests {
public:
    DeviceRequests(Bus& bus, ConnectionTable& connections, const ServerLog& log);

    // Answers the requests the connection's decoder holds, as far as it may go now.
    void serve(Connection& connection);
    // Finishes the requests whose time has come and goes on with those waiting behind them.
    void finishDue(SteadyClock::time_point now);
    [[nodiscard]] std::optional<SteadyClock::time_point> nextDue() const;

private:
    [[nodiscard]] std::optional<SteadyClock::time_point>
    nextDue(const Connection& connection) const;
    [[nodiscard]] bool readyForNext(Connection& connection);
    void handle(Connection& connection, Wire::Frame& frame);
    void dispatch(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);

    const Bus& bus_;
    ConnectionTable& connections_;
    const ServerLog& log_;
    SessionDesk sessions_;
    std::vector<std::unique_ptr<TransportHandler>> transports_;
};

} // namespace Tabrix::Kivsim
