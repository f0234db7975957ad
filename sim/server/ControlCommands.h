#pragma once

// The control language of `kivsim ctl`: each control client sends one command line and gets
// one answer ("ok" and a body, or "error: ..."), then the connection closes. Every command is
// a row of one table (name, arguments, help, handler): the dispatch, `help` and `kivsim
// --help` all read it.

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
#include <string_view>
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

    // Every command's usage lines with their help, as `kivsim --help` lists them.
    static std::string help();
    // Every command's name, once each, in the table's order.
    static std::vector<std::string_view> names();
    // Every form of every command, "name arguments", as `kivsim ctl DIR help` answers them.
    static std::vector<std::string> usages();

private:
    using Words = std::vector<std::string>;
    // The command line at hand. `pad` is set for a command that names a pad.
    struct Call {
        const Words& words;
        ControlSession& session;
        PadRuntime* pad = nullptr;

        // The word after the pad's name, or empty.
        [[nodiscard]] std::string argument() const { return words.size() > 2 ? words[2] : ""; }
    };
    enum class Target {
        server,     // no pad
        pad,        // words[1] names a pad; the command is logged on it
        padQuietly, // words[1] names a pad; nothing is logged
    };
    // One usage of a command; a command with several forms has a row for each, all with the
    // same handler. The first row of a name runs it.
    struct Command {
        std::string_view name;
        std::string_view arguments;
        std::string_view help; // lines; --help indents the later ones under the first
        std::string (ControlCommands::*run)(const Call& call);
        Target target;
    };
    static const std::vector<Command>& table();

    void answer(Connection& connection, ControlSession& session, const std::string& line);
    std::string run(const Call& call);

    std::string commandHelp(const Call& call);
    std::string list(const Call& call);
    std::string stop(const Call& call);
    std::string wait(const Call& call);
    std::string unplug(const Call& call);
    std::string plug(const Call& call);
    std::string replug(const Call& call);
    std::string busy(const Call& call);
    std::string refuse(const Call& call);
    std::string silent(const Call& call);
    std::string shorten(const Call& call);
    std::string garble(const Call& call);
    std::string slow(const Call& call);
    std::string stall(const Call& call);
    std::string badLength(const Call& call);
    std::string power(const Call& call);
    std::string heal(const Call& call);
    std::string screen(const Call& call);
    std::string records(const Call& call);
    std::string event(const Call& call);
    std::string frame(const Call& call);
    std::string input(const Call& call);
    std::string renegotiate(const Call& call);
    std::string endSession(const Call& call);
    std::string sign(const Call& call);

    std::string describe(PadRuntime& pad) const;
    std::string describeTls(PadRuntime& pad) const;
    // "unplug PAD after ...": the pad leaves the bus at a precise moment of a transfer.
    void armUnplug(PadRuntime& pad, const Words& words);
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
