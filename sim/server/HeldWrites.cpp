/*
 * Keeps a pipe's pending bulk write in an optional and decides when it ends. `readyForNext` holds
 * back the connection's later requests while the write is pending, unless an abort is queued.
 * `dueAt` and `takeDue` decide when the write completes, taking into account a slow pipe's time, a
 * stall and the pad leaving. `answer` replies with the byte count, or with pipe-gone once the pad
 * has left. Both `takeDue` and the abort path empty the optional, so later calls see no write.
 */
#include "sim/server/HeldWrites.h"

#include <algorithm>
#include <utility>

namespace Tabrix::Kivsim::HeldWrites {

namespace Code = Wire::Code;

bool readyForNext(Connection& connection, std::optional<SlowWrite>& write) {
    if (!write) {
        return true;
    }
    // The whole backlog is searched, so an abort queued behind other requests still ends the
    // write. The abort frame stays in the backlog to be handled in its turn.
    const auto abort =
        std::find_if(connection.backlog.begin(), connection.backlog.end(),
                     [](const Wire::Frame& f) { return f.type == Wire::Type::abortPipe; });
    if (abort == connection.backlog.end()) {
        return false;
    }
    Wire::Writer out;
    // An aborted write reports zero bytes taken.
    out.u32(Code::aborted).u32(0);
    connection.reply(write->sequence, out.take());
    write.reset();
    return true;
}

std::optional<SteadyClock::time_point> dueAt(const std::optional<SlowWrite>& write,
                                             const PadLink& link) {
    if (!write) {
        return std::nullopt;
    }
    // A pad that leaves ends the write at once, as the bus ends a transfer to a gone device.
    if (!link.live()) {
        // The epoch is earlier than any `now`, so `takeDue` treats the write as due at once.
        return SteadyClock::time_point{};
    }
    // A slow pipe's write carries its own completion time.
    if (write->at) {
        return write->at;
    }
    if (!link.pad->faults().stallOut) {
        return SteadyClock::time_point{}; // at once; min() would overflow a wait computed from it
    }
    // Still stalled: no time is given, so the caller has nothing to wait for until the stall is
    // lifted.
    return std::nullopt;
}

std::optional<SlowWrite> takeDue(std::optional<SlowWrite>& write, const PadLink& link,
                                 SteadyClock::time_point now) {
    const auto due = dueAt(write, link);
    if (!due || *due > now) {
        return std::nullopt;
    }
    // Hands the write to the caller and leaves the slot empty in one step.
    return std::exchange(write, std::nullopt);
}

void answer(Connection& connection, const SlowWrite& write, bool live) {
    Wire::Writer out;
    if (live) {
        // A live pad is taken to have accepted the whole write.
        out.u32(Code::ok).u32(static_cast<std::uint32_t>(write.bulk.size()));
    } else {
        out.u32(Code::pipeGone).u32(0);
    }
    connection.reply(write.sequence, out.take());
}

} // namespace Tabrix::Kivsim::HeldWrites
