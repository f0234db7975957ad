#pragma once

// The bulk IN reads a TLS pad's hosts have pending: answered when the pad has bytes to send,
// ended when the host aborts them or the pad leaves the bus.

#include "sim/server/ConnectionTable.h"

#include <cstdint>
#include <optional>

namespace Tabrix::Kivsim {

class TlsReads {
public:
    explicit TlsReads(ConnectionTable& connections) : connections_(connections) {}

    // Hands the pad's waiting bytes to the reads pending on it, oldest session first.
    void serve(PadRuntime& pad);
    // Ends the reads pending on the pad, or on one session of it, with `code` and no data.
    void end(const PadRuntime& pad, std::uint32_t code,
             std::optional<std::uint64_t> session = std::nullopt);

    static void answer(Connection& connection, const PendingRead& read, std::uint32_t code,
                       const std::vector<std::uint8_t>& data);

private:
    ConnectionTable& connections_;
};

} // namespace Tabrix::Kivsim
