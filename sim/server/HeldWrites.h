#pragma once

// A bulk write the pad is still taking (SlowWrite): the rules that the pipes of a composite
// pad and of a TLS pad share. A slow pipe's write is done at its time; a stalled pipe's once
// the stall is lifted or the pad leaves; an abort that the host sends meanwhile ends either.

#include "sim/server/Connection.h"

#include <optional>

namespace Tabrix::Kivsim::HeldWrites {

// False while the write holds the connection's later requests; an abort among them answers
// the write as aborted (995) and lets them go on.
bool readyForNext(Connection& connection, std::optional<SlowWrite>& write);
// When the write is due: nothing while a stall holds it.
[[nodiscard]] std::optional<SteadyClock::time_point> dueAt(const std::optional<SlowWrite>& write,
                                                           const PadLink& link);
// The write, taken out, once it is due at `now`. The caller hands its bytes to the pad while
// the link is live, then answers it.
std::optional<SlowWrite> takeDue(std::optional<SlowWrite>& write, const PadLink& link,
                                 SteadyClock::time_point now);
// Every byte taken while the pad is there; none once it has left (31).
void answer(Connection& connection, const SlowWrite& write, bool live);

} // namespace Tabrix::Kivsim::HeldWrites
