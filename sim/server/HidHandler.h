#pragma once

// A pad's HID device: opening it, the input reader joining a session, attributes and
// feature reports, with the transport faults a person asked for.

#include "sim/server/Bus.h"
#include "sim/server/SessionDesk.h"
#include "sim/server/TransportHandler.h"

namespace Tabrix::Kivsim {

class HidHandler : public TransportHandler {
public:
    HidHandler(Bus& bus, SessionDesk& sessions) : bus_(bus), sessions_(sessions) {}

    [[nodiscard]] bool handles(const Connection& connection,
                               const Wire::Frame& frame) const override;
    void handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) override;

private:
    void open(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
    void request(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);

    Bus& bus_;
    SessionDesk& sessions_;
};

} // namespace Tabrix::Kivsim
