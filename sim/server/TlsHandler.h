#pragma once

// A TLS pad's vendor interface: opening its pipes, the reader joining a session, bulk writes
// into the pad's TLS session, bulk reads that wait for the pad's bytes, and the out-of-band
// control transfers. The pad's TlsPad does the work; this only routes.

#include "sim/server/Bus.h"
#include "sim/server/ConnectionTable.h"
#include "sim/server/SessionDesk.h"
#include "sim/server/TlsReads.h"
#include "sim/server/TransportHandler.h"

namespace Tabrix::Kivsim {

class TlsHandler : public TransportHandler {
public:
    TlsHandler(Bus& bus, SessionDesk& sessions, ConnectionTable& connections)
        : bus_(bus), sessions_(sessions), connections_(connections), reads_(connections) {}

    [[nodiscard]] bool handles(const Connection& connection,
                               const Wire::Frame& frame) const override;
    void handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) override;
    // A write that the stalled pipe holds.
    bool readyForNext(Connection& connection) override;
    void finishDue(Connection& connection, SteadyClock::time_point now) override;
    [[nodiscard]] std::optional<SteadyClock::time_point>
    nextDue(const Connection& connection) const override;

private:
    void open(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
    void read(Connection& connection, TlsPipeReader& reader, const Wire::Frame& frame,
              Wire::Reader& in);
    void request(Connection& connection, TlsPipeSession& session, const Wire::Frame& frame,
                 Wire::Reader& in);

    Bus& bus_;
    SessionDesk& sessions_;
    ConnectionTable& connections_;
    TlsReads reads_;
};

} // namespace Tabrix::Kivsim
