#pragma once

// "kivsim ctl DIR wait CONDITION [TIMEOUT_MS]": the control client's answer is held back until
// the condition holds ("ok") or its time is up (an error that says what was seen), so that a
// script or a test waits for the pad rather than sleeping and searching `list` output.

#include "sim/server/Bus.h"
#include "sim/server/ConnectionTable.h"
#include "sim/server/ServerLog.h"

#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

class ControlWaits {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{10'000};
    static constexpr std::chrono::milliseconds longestTimeout{3'600'000};
    // Conditions that time rather than traffic can make true (a busy period that ends) are
    // looked at this often while a wait is pending.
    static constexpr std::chrono::milliseconds recheck{20};

    ControlWaits(Bus& bus, ConnectionTable& connections, const ServerLog& log)
        : bus_(bus), connections_(connections), log_(log) {}

    // The condition in `words` (after "wait"); std::runtime_error when it is malformed or
    // names no pad.
    [[nodiscard]] PendingWait parse(const std::vector<std::string>& words,
                                    SteadyClock::time_point now) const;
    // Answers every pending wait that holds now or whose time is up.
    void settle(SteadyClock::time_point now);
    [[nodiscard]] std::optional<SteadyClock::time_point>
    nextDeadline(SteadyClock::time_point now) const;

    // The conditions, one a line, as `kivsim --help` lists them under "wait".
    static const char* help();

private:
    // Empty when the condition holds, else what holds instead ("HID opens 1").
    [[nodiscard]] std::optional<std::string> unmet(const PendingWait& wait) const;

    Bus& bus_;
    ConnectionTable& connections_;
    const ServerLog& log_;
};

} // namespace Tabrix::Kivsim
