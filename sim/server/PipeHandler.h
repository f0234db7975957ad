#pragma once

// A composite pad's bulk interface: opening its pipes, the reader joining a session, pipe
// transfers with their faults, and the slow pipe that finishes a write later.

#include "sim/server/Bus.h"
#include "sim/server/ServerLog.h"
#include "sim/server/SessionDesk.h"
#include "sim/server/TransportHandler.h"

namespace Tabrix::Kivsim {

class PipeHandler : public TransportHandler {
public:
    PipeHandler(Bus& bus, SessionDesk& sessions, const ServerLog& log)
        : bus_(bus), sessions_(sessions), log_(log) {}

    [[nodiscard]] bool handles(const Connection& connection,
                               const Wire::Frame& frame) const override;
    void handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) override;

    bool readyForNext(Connection& connection) override;
    void finishDue(Connection& connection, SteadyClock::time_point now) override;
    [[nodiscard]] std::optional<SteadyClock::time_point>
    nextDue(const Connection& connection) const override;

private:
    void open(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
    void request(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);

    Bus& bus_;
    SessionDesk& sessions_;
    const ServerLog& log_;
};

} // namespace Tabrix::Kivsim
