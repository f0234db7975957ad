#pragma once

// The control language of `kivsim ctl`: each control client sends one command line and gets
// one answer ("ok" and a body, or "error: ..."), then the connection closes.

#include "sim/server/Bus.h"
#include "sim/server/ConnectionTable.h"
#include "sim/server/ControlWaits.h"
#include "sim/server/InputFanOut.h"
#include "sim/server/ServerLog.h"
#include "sim/server/TlsReads.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

class ControlCommands {
public:
    ControlCommands(Bus& bus, ConnectionTable& connections, InputFanOut& input,
                    const ServerLog& log, std::function<void()> stop);

    // Bytes from a control client: the command runs once its line is complete.
    void receive(Connection& connection, ControlSession& session,
                 std::span<const std::uint8_t> data);
    // Lets go of the clients whose command line is late, and answers the waits that are done.
    void runTimers(SteadyClock::time_point now);
    [[nodiscard]] std::optional<SteadyClock::time_point>
    nextDeadline(SteadyClock::time_point now) const;

private:
    void answer(Connection& connection, ControlSession& session, const std::string& line);
    std::string run(const std::vector<std::string>& words);
    std::string describe(PadRuntime& pad) const;
    std::string describeTls(PadRuntime& pad) const;
    // "unplug PAD after ...": the pad leaves the bus at a precise moment of a transfer.
    void armUnplug(PadRuntime& pad, const std::vector<std::string>& words);
    void tlsCommand(PadRuntime& pad, const std::string& command, const std::string& argument);
    // "input PAD HEX", and "event PAD HEX" on a HID pad.
    void hidInput(PadRuntime& pad, const std::string& command, const std::string& argument);

    Bus& bus_;
    ConnectionTable& connections_;
    InputFanOut& input_;
    const ServerLog& log_;
    std::function<void()> stop_;
    TlsReads tlsReads_;
    ControlWaits waits_;
};

} // namespace Tabrix::Kivsim
