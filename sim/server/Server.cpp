#include "sim/server/ServerImpl.h"

#include "sim/model/PenTrace.h"
#include "utility/cpp/win32_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tabrix::Kivsim {
namespace {

namespace fs = std::filesystem;
using Wire::Reader;
using Wire::Type;
using Wire::Writer;
namespace Code = Wire::Code;

unique_fd listenOn(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
        throw StartError("socket path too long: " + path.string() + " (use a shorter directory)");
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        throw StartError(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    ::unlink(path.c_str()); // a leftover of a kivsim that died; the lock says none runs
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 64) != 0) {
        throw StartError("cannot listen on " + path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

} // namespace

Server::Impl::Impl(ServerOptions options) : options_(std::move(options)) {
    const auto& dir = options_.directory;
    std::error_code error;
    fs::create_directories(dir, error);
    if (error || !fs::is_directory(dir)) {
        throw StartError("cannot use " + dir.string() + " as the simulator directory" +
                         (error ? ": " + error.message() : ""));
    }
    const auto lockPath = dir / Wire::lockFileName;
    lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_) {
        throw StartError("cannot create " + lockPath.string() + ": " + std::strerror(errno));
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        const auto count = ::pread(lock_.get(), pid, sizeof pid - 1, 0);
        lock_.reset(); // not ours: leave the file alone
        throw StartError(
            dir.string() + " is already served by another kivsim" +
            (count > 0 ? " (pid " + std::string(pid, std::strcspn(pid, "\n")) + ")" : ""));
    }
    const auto pidText = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_.get(), 0) != 0 ||
        ::pwrite(lock_.get(), pidText.data(), pidText.size(), 0) < 0) {
        // the pid is only informative
    }

    try {
        start();
    } catch (...) {
        removeFiles(); // a failed start leaves nothing of ours behind
        throw;
    }
}

void Server::Impl::start() {
    const auto& dir = options_.directory;
    if (options_.pads.empty()) {
        options_.pads = defaultPads();
    }
    validatePadSet(options_.pads);

    std::map<std::string, std::shared_ptr<const PenTrace>> traces;
    const auto traceFor = [&](const PadDescription& pad) -> std::shared_ptr<const PenTrace> {
        const auto& file = pad.trace.empty() ? options_.trace : pad.trace;
        if (file.empty()) {
            return std::make_shared<const PenTrace>(
                builtinSignature(pad.tabletMaxX, pad.tabletMaxY, pad.maxPressure,
                                 std::max<unsigned>(pad.reportRate, 1)));
        }
        auto& loaded = traces[file];
        if (!loaded) {
            try {
                loaded = std::make_shared<const PenTrace>(loadHidRecording(file));
            } catch (const TraceError& bad) {
                throw StartError(bad.what());
            }
        }
        return loaded;
    };
    for (std::size_t i = 0; i < options_.pads.size(); ++i) {
        const auto& spec = options_.pads[i];
        const std::string name = spec.name;
        pads_.push_back(std::make_unique<PadRuntime>(
            spec, i, traceFor(spec), dir / spec.name,
            [this, name](const std::string& text) { log(name, text); }));
        pads_.back()->saveScreenIfChanged();
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_) {
        throw StartError(std::string("cannot watch for signals: ") + std::strerror(errno));
    }
    deviceListener_ = listenOn(dir / Wire::deviceSocketName);
    controlListener_ = listenOn(dir / Wire::controlSocketName);
    publishDevices();
}

Server::Impl::~Impl() {
    if (!lock_) {
        return;
    }
    connections_.clear();
    removeFiles();
}

void Server::Impl::removeFiles() {
    const auto& dir = options_.directory;
    deviceListener_.reset();
    controlListener_.reset();
    ::unlink((dir / Wire::deviceSocketName).c_str());
    ::unlink((dir / Wire::controlSocketName).c_str());
    ::unlink((dir / Wire::devicesFileName).c_str()); // no pads are left on this bus
    ::unlink((dir / Wire::lockFileName).c_str());    // while still holding the lock
}

void Server::Impl::log(const std::string& pad, const std::string& text) const {
    if (!options_.quiet) {
        std::cerr << "kivsim: " << (pad.empty() ? "" : pad + ": ") << text << std::endl;
    }
}

// ---- the loop -----------------------------------------------------------------------------

void Server::Impl::run() {
    while (running_) {
        runTimers(SteadyClock::now());
        removeDeadConnections();

        const bool paused = SteadyClock::now() < acceptPausedUntil_;
        const auto listenFor = [&](bool control) -> short {
            return !paused && clients(control) < (control ? maxControlConnections : maxConnections)
                       ? POLLIN
                       : 0;
        };
        std::vector<pollfd> waits{{signals_.get(), POLLIN, 0},
                                  {deviceListener_.get(), listenFor(false), 0},
                                  {controlListener_.get(), listenFor(true), 0}};
        std::vector<Connection*> polled;
        for (auto& [id, connection] : connections_) {
            short events = 0;
            if (!connection->closeAfterFlush) {
                events |= POLLIN;
            }
            if (connection->pending() > 0) {
                events |= POLLOUT;
            }
            waits.push_back({connection->fd.get(), events, 0});
            polled.push_back(connection.get());
        }
        const int ready = ::poll(waits.data(), waits.size(), pollTimeout(SteadyClock::now()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if ((waits[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
            }
            log("", "stopping");
            running_ = false;
            break;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            auto& connection = *polled[i];
            const auto events = waits[3 + i].revents;
            if ((events & POLLOUT) != 0) {
                flush(connection);
            }
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && !connection.dead) {
                readFrom(connection);
            }
        }
        if ((waits[1].revents & POLLIN) != 0) {
            accept(deviceListener_.get(), false);
        }
        if ((waits[2].revents & POLLIN) != 0) {
            accept(controlListener_.get(), true);
        }
    }
}

void Server::Impl::accept(int listener, bool control) {
    for (;;) {
        if (clients(control) >= (control ? maxControlConnections : maxConnections)) {
            return;
        }
        unique_fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptPausedUntil_ = SteadyClock::now() + acceptPause;
            }
            return; // EAGAIN, or a client that left before we took it
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(fd);
        connection->control = control;
        connection->lineDeadline = SteadyClock::now() + controlLineTime;
        if (control) {
            connection->role = Connection::Role::control;
        }
        connections_.emplace(nextConnection_++, std::move(connection));
    }
}

void Server::Impl::readFrom(Connection& connection) {
    std::array<std::uint8_t, 64 * 1024> buffer{};
    const ssize_t count = ::recv(connection.fd.get(), buffer.data(), buffer.size(), 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (count <= 0) {
        connection.dead = true; // hang-up: whatever it opened is released
        return;
    }
    const std::span data(buffer.data(), static_cast<std::size_t>(count));
    if (connection.control) {
        connection.text.append(data.begin(), data.end());
        const auto end = connection.text.find('\n');
        if (end != std::string::npos) {
            controlLine(connection, connection.text.substr(0, end));
        } else if (connection.text.size() > maxControlLine) {
            connection.queueText("error: command line too long\n");
            connection.closeAfterFlush = true;
        }
        return;
    }
    if (connection.role == Connection::Role::input) {
        connection.dead = true; // nothing is sent on an input connection
        return;
    }
    connection.decoder.feed(data);
    processFrames(connection);
}

void Server::Impl::processFrames(Connection& connection) {
    // Frames are taken out of the stream even while a slow write holds the connection, so
    // that an abort of that write is seen at once; everything else waits its turn.
    while (!connection.dead && !connection.closeAfterFlush) {
        try {
            while (auto frame = connection.decoder.next()) {
                connection.backlog.push_back(std::move(*frame));
            }
        } catch (const Wire::WireError& error) {
            log("", std::string("dropping a client: ") + error.what());
            connection.dead = true;
            return;
        }
        if (connection.backlog.size() > maxBacklog) {
            log("", "dropping a client that sends without waiting for answers");
            connection.dead = true;
            return;
        }
        if (connection.delayed) {
            const auto abort =
                std::find_if(connection.backlog.begin(), connection.backlog.end(),
                             [](const Wire::Frame& f) { return f.type == Type::abortPipe; });
            if (abort == connection.backlog.end()) {
                return;
            }
            Writer out;
            out.u32(Code::aborted).u32(0);
            connection.queue(
                Wire::encodeFrame(Type::reply, connection.delayed->sequence, out.take()));
            connection.delayed.reset();
        }
        if (connection.backlog.empty()) {
            return;
        }
        auto frame = std::move(connection.backlog.front());
        connection.backlog.pop_front();
        handle(connection, frame);
        if (connection.pending() > maxPendingOutput) {
            log("", "dropping a client that does not read its answers");
            connection.dead = true;
        }
    }
}

void Server::Impl::flush(Connection& connection) {
    while (connection.pending() > 0) {
        const ssize_t count = ::send(connection.fd.get(), connection.out.data() + connection.outAt,
                                     connection.pending(), MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return;
            }
            connection.dead = true;
            return;
        }
        connection.outAt += static_cast<std::size_t>(count);
    }
    if (connection.closeAfterFlush) {
        connection.dead = true;
    }
}

void Server::Impl::runTimers(SteadyClock::time_point now) {
    for (auto& pad : pads_) {
        if (const auto at = pad->replugAt(); at && *at <= now) {
            pad->plug();
            log(pad->name(), "back on the bus");
            publishDevices();
        }
    }
    for (auto& [id, connection] : connections_) {
        if (connection->control && !connection->closeAfterFlush &&
            connection->lineDeadline <= now) {
            connection->dead = true;
            continue;
        }
        if (connection->delayed && connection->delayed->at <= now) {
            auto delayed = std::move(*connection->delayed);
            connection->delayed.reset();
            Writer out;
            if (connection->live()) { // the pad may have left while the data crawled
                connection->pad->model().bulkData(delayed.bulk);
                out.u32(Code::ok).u32(static_cast<std::uint32_t>(delayed.bulk.size()));
            } else {
                out.u32(Code::pipeGone).u32(0);
            }
            connection->queue(Wire::encodeFrame(Type::reply, delayed.sequence, out.take()));
            flush(*connection);
            processFrames(*connection);
        }
    }
    for (auto& pad : pads_) {
        const bool hostListens = listening(*pad);
        while (auto report = pad->nextPenReport(now, hostListens)) {
            deliverInput(*pad, *report);
        }
    }
}

int Server::Impl::pollTimeout(SteadyClock::time_point now) const {
    std::optional<SteadyClock::time_point> next;
    const auto consider = [&](std::optional<SteadyClock::time_point> at) {
        if (at && (!next || *at < *next)) {
            next = at;
        }
    };
    for (const auto& pad : pads_) {
        consider(pad->replugAt());
        consider(pad->nextPenDue(listening(*pad)));
    }
    for (const auto& [id, connection] : connections_) {
        if (connection->delayed) {
            consider(connection->delayed->at);
        }
        if (connection->control && !connection->closeAfterFlush) {
            consider(connection->lineDeadline);
        }
    }
    if (acceptPausedUntil_ > now) {
        consider(acceptPausedUntil_);
    }
    if (!next) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

std::size_t Server::Impl::clients(bool control) const {
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [control](const auto& entry) { return entry.second->control == control; }));
}

void Server::Impl::removeDeadConnections() {
    // Input and pipe-read connections live only as long as the connection they belong to.
    for (auto& [id, connection] : connections_) {
        const auto follower = connection->role == Connection::Role::hid ? Connection::Role::input
                              : connection->role == Connection::Role::pipes
                                  ? Connection::Role::pipeReads
                                  : Connection::Role::fresh;
        if (connection->dead && follower != Connection::Role::fresh) {
            for (auto& [otherId, other] : connections_) {
                if (other->role == follower && other->token == connection->token) {
                    other->dead = true;
                }
            }
        }
    }
    std::erase_if(connections_, [](const auto& entry) { return entry.second->dead; });
}

// ---- requests -----------------------------------------------------------------------------

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
void Server::run() {
    impl_->run();
}

} // namespace Tabrix::Kivsim
