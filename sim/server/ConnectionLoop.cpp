/*
 * Runs the simulator's single-threaded event loop over a signalfd for SIGINT and SIGTERM, the
 * device and control listening sockets, and every client connection. Each pass first runs due
 * timers and drops dead connections. It then polls with a timeout that ends at the earliest timer,
 * flushes and reads the ready connections, and finally accepts new clients within the per-kind
 * limits. Control bytes go to the control part and device bytes to the request server. A signal
 * ends the loop.
 */
#include "sim/server/ConnectionLoop.h"

#include "sim/server/Server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tabrix::Kivsim {
namespace {

// Beyond this many clients (or when the process runs out of descriptors) new ones wait in
// the listen queue instead of spinning the loop.
constexpr std::size_t maxConnections = 512;
// Control keeps room of its own, so it stays reachable when device clients crowd in.
constexpr std::size_t maxControlConnections = 16;
// After running out of descriptors or memory, accepting stops for this long, so the loop does not
// spin on a listener that keeps reporting ready.
constexpr auto acceptPause = std::chrono::milliseconds(100);
// A control client that has not sent its command line by then is let go.
constexpr auto controlLineTime = std::chrono::seconds(5);

unique_fd listenOn(const PrivateDirectory& directory, const char* name) {
    // Clients connect by the directory's path, so that is what must fit; the socket itself
    // is made through the directory's descriptor.
    const auto path = directory.path() / name;
    const auto bindPath = directory.pathThroughDescriptor(name);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold both the client-facing path and the descriptor-based bind path, each with
    // its terminating zero, hence the >= comparison.
    if (path.native().size() >= sizeof address.sun_path ||
        bindPath.size() >= sizeof address.sun_path) {
        throw StartError("socket path too long: " + path.string() + " (use a shorter directory)");
    }
    // Copies the terminator too; the length check above leaves room for it.
    std::memcpy(address.sun_path, bindPath.c_str(), bindPath.size() + 1);
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        throw StartError(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    directory.remove(name); // a leftover of a kivsim that died; the lock says none runs
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        throw StartError("cannot listen on " + path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

} // namespace

ConnectionLoop::ConnectionLoop(const PrivateDirectory& directory, const ServerLog& log,
                               LoopParts parts)
    : log_(log), parts_(parts) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Non-blocking, so the drain loop in run stops once no signal record is left.
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) {
        throw StartError(std::string("cannot watch for signals: ") + std::strerror(errno));
    }
    deviceListener_ = listenOn(directory, Wire::deviceSocketName);
    controlListener_ = listenOn(directory, Wire::controlSocketName);
}

void ConnectionLoop::run() {
    auto& connections = parts_.connections;
    while (running_) {
        runTimers(SteadyClock::now());
        connections.removeDead();

        // While paused or full, a listener is polled with no events, so its clients wait in the
        // listen queue.
        const bool paused = SteadyClock::now() < acceptPausedUntil_;
        const auto listenFor = [&](bool control) -> short {
            return !paused && roomFor(control) ? POLLIN : 0;
        };
        // The index order is fixed: 0 is the signals, 1 the device listener, 2 the control
        // listener, and connections start at 3, in the same order as polled.
        std::vector<pollfd> waits{{signals_.get(), POLLIN, 0},
                                  {deviceListener_.get(), listenFor(false), 0},
                                  {controlListener_.get(), listenFor(true), 0}};
        std::vector<Connection*> polled;
        connections.forEach([&](Connection& connection) {
            short events = 0;
            // A connection that is to close after its answer is no longer read, only flushed.
            if (!connection.closeAfterFlush) {
                events |= POLLIN;
            }
            if (connection.pending() > 0) {
                events |= POLLOUT;
            }
            waits.push_back({connection.fd(), events, 0});
            polled.push_back(&connection);
        });
        const int ready = ::poll(waits.data(), waits.size(), pollTimeout(SteadyClock::now()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        // Drains every queued signal record, then stops without serving the connections that were
        // ready in this pass.
        if ((waits[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
            }
            log_("", "stopping");
            running_ = false;
            break;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            auto& connection = *polled[i];
            const auto events = waits[3 + i].revents;
            // Flushing comes before reading, and a connection that died while sending is not read.
            if ((events & POLLOUT) != 0) {
                connection.flush();
            }
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !connection.dead) {
                readFrom(connection);
            }
        }
        // Accepting comes after existing connections are served; new connections are first polled
        // in the next pass.
        if ((waits[1].revents & POLLIN) != 0) {
            accept(deviceListener_.get(), false);
        }
        if ((waits[2].revents & POLLIN) != 0) {
            accept(controlListener_.get(), true);
        }
    }
}

bool ConnectionLoop::roomFor(bool control) const {
    return parts_.connections.count(control) < (control ? maxControlConnections : maxConnections);
}

void ConnectionLoop::accept(int listener, bool control) {
    // Accepts until the listener has nothing left or this kind of client reaches its limit.
    while (roomFor(control)) {
        unique_fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            // Exhausted descriptors or memory pause accepting for acceptPause. Other failures just
            // end this round.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptPausedUntil_ = SteadyClock::now() + acceptPause;
            }
            return; // EAGAIN, or a client that left before we took it
        }
        Connection::Role role = FreshClient{};
        if (control) {
            // A control client gets a deadline for its command line; a device client starts as a
            // FreshClient.
            role = ControlSession{SteadyClock::now() + controlLineTime, {}, std::nullopt};
        }
        parts_.connections.add(std::make_unique<Connection>(std::move(fd), std::move(role)));
    }
}

void ConnectionLoop::readFrom(Connection& connection) {
    // Reads at most 64 KiB per ready event. Anything left is reported as ready again by the next
    // poll.
    std::array<std::uint8_t, 64 * 1024> buffer{};
    const ssize_t count = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    // Zero means the peer closed the connection. Any recv error other than EAGAIN or EINTR ends
    // the connection too.
    if (count <= 0) {
        connection.dead = true; // hang-up: whatever it opened is released
        return;
    }
    const std::span data(buffer.data(), static_cast<std::size_t>(count));
    if (auto* const session = connection.as<ControlSession>()) {
        parts_.control.receive(connection, *session, data);
        return;
    }
    if (connection.as<InputReader>() != nullptr) {
        connection.dead = true; // nothing is sent on an input connection
        return;
    }
    // Device bytes go through the connection's frame decoder before serving, since one recv need
    // not line up with frame boundaries.
    connection.decoder.feed(data);
    parts_.requests.serve(connection);
}

// Replugs run before the control, request and input timers of the same pass.
void ConnectionLoop::runTimers(SteadyClock::time_point now) {
    parts_.bus.replugDue(now);
    parts_.control.runTimers(now);
    parts_.requests.finishDue(now);
    parts_.input.deliverDue(parts_.bus, now);
}

int ConnectionLoop::pollTimeout(SteadyClock::time_point now) const {
    std::optional<SteadyClock::time_point> next;
    const auto consider = [&](std::optional<SteadyClock::time_point> at) {
        if (at && (!next || *at < *next)) {
            next = at;
        }
    };
    consider(parts_.bus.nextReplug());
    consider(parts_.input.nextDue(parts_.bus));
    consider(parts_.requests.nextDue());
    consider(parts_.control.nextDeadline(now));
    // A pause that has already ended is not considered, so it cannot pull the timeout to zero.
    if (acceptPausedUntil_ > now) {
        consider(acceptPausedUntil_);
    }
    if (!next) {
        return -1;
    }
    // Rounds up, so 2.3 ms left gives 3 ms and the loop does not wake just before a timer. The
    // wait is clamped to 0 through 60000 ms, and -1 means wait with no timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

} // namespace Tabrix::Kivsim
