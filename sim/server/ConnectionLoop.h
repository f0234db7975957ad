#pragma once

// The server's one thread: a poll loop over the listening sockets, every client connection,
// a signal descriptor and the timers. It accepts clients (pausing when it runs short of
// room), reads and writes their connections and hands what they send to the part that
// serves their role.

#include "sim/server/Bus.h"
#include "sim/server/ConnectionTable.h"
#include "sim/server/ControlCommands.h"
#include "sim/server/DeviceRequests.h"
#include "sim/server/InputFanOut.h"
#include "sim/server/PrivateDirectory.h"
#include "sim/server/ServerLog.h"
#include "utility/cpp/unique_handle.h"

namespace Tabrix::Kivsim {

// What the loop serves; all of it outlives the loop.
struct LoopParts {
    ConnectionTable& connections;
    Bus& bus;
    InputFanOut& input;
    DeviceRequests& requests;
    ControlCommands& control;
};

class ConnectionLoop {
public:
    // Takes SIGINT and SIGTERM and listens on the directory's sockets; StartError says why
    // it cannot.
    ConnectionLoop(const PrivateDirectory& directory, const ServerLog& log, LoopParts parts);

    // Serves until a signal comes or stop() is called.
    void run();
    void stop() noexcept { running_ = false; }

private:
    void accept(int listener, bool control);
    void readFrom(Connection& connection);
    void runTimers(SteadyClock::time_point now);
    [[nodiscard]] int pollTimeout(SteadyClock::time_point now) const;
    [[nodiscard]] bool roomFor(bool control) const;

    const ServerLog& log_;
    LoopParts parts_;
    unique_fd signals_;
    unique_fd deviceListener_;
    unique_fd controlListener_;
    bool running_ = true;
    SteadyClock::time_point acceptPausedUntil_{};
};

} // namespace Tabrix::Kivsim
