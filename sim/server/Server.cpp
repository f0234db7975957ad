#include "sim/server/Server.h"

#include "sdk/usb/discovery.h"
#include "sim/model/HidDescriptor.h"
#include "sim/server/PadRuntime.h"
#include "utility/cpp/platform/sim/SimWire.h"
#include "utility/cpp/unique_handle.h"
#include "utility/cpp/win32_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cwctype>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tabrix::Kivsim {
namespace {

namespace fs = std::filesystem;
namespace Wire = Platform::SimWire;
using Wire::Reader;
using Wire::Type;
using Wire::Writer;
namespace Code = Wire::Code;

constexpr std::size_t maxPendingOutput = 4 << 20; // a client that stops reading is dropped
constexpr std::size_t maxPendingInput = 1 << 20;  // pen reports beyond this are lost
constexpr std::size_t maxControlLine = 4096;
constexpr std::size_t maxBacklog = 64;
// Beyond this many clients (or when the process runs out of descriptors) new ones wait in
// the listen queue instead of spinning the loop.
constexpr std::size_t maxConnections = 512;
constexpr std::size_t maxControlConnections = 16; // control stays reachable when devices are busy
constexpr auto acceptPause = std::chrono::milliseconds(100);
constexpr std::size_t maxFeatureLength = 65535;

bool sameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) ==
                      std::towupper(static_cast<wint_t>(y));
           });
}

std::string narrow(const std::wstring& text) {
    return {text.begin(), text.end()};
}

std::uint32_t codeOf(ReportResult result) {
    switch (result) {
    case ReportResult::ok:
        return Code::ok;
    case ReportResult::unknownReport:
        return Code::unknownReport;
    case ReportResult::wrongLength:
        return Code::wrongLength;
    case ReportResult::refused:
        return Code::refused;
    }
    return Code::refused;
}

std::string hex(unsigned value, int width = 2) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, value);
    return text;
}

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

struct Connection {
    enum class Role { fresh, hid, input, pipes, pipeReads, control };
    struct Delayed { // a bulk write the slow pipe has not finished yet
        SteadyClock::time_point at;
        std::uint32_t sequence;
        std::vector<std::uint8_t> bulk;
    };

    unique_fd fd;
    Role role = Role::fresh;
    bool control = false;
    Wire::FrameDecoder decoder;
    std::string text;
    std::vector<std::uint8_t> out;
    std::size_t outAt = 0;
    bool closeAfterFlush = false;
    bool dead = false;

    PadRuntime* pad = nullptr;
    std::uint64_t generation = 0;
    bool exclusive = false;
    std::uint64_t token = 0;
    std::optional<Delayed> delayed;
    std::deque<Wire::Frame> backlog; // requests waiting for a slow write to finish
    std::size_t droppedReports = 0;

    [[nodiscard]] std::size_t pending() const { return out.size() - outAt; }
    void queue(std::span<const std::uint8_t> bytes) {
        if (outAt > 0 && outAt == out.size()) {
            out.clear();
            outAt = 0;
        }
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    void queueText(const std::string& reply) {
        queue(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    }
    [[nodiscard]] bool live() const {
        return pad != nullptr && pad->present() && pad->generation() == generation;
    }
};

} // namespace

class Server::Impl {
public:
    explicit Impl(ServerOptions options);
    ~Impl();
    void run();

private:
    void log(const std::string& pad, const std::string& text) const;
    void start();       // pads, traces, sockets, first screens
    void removeFiles(); // sockets, devices list, lock file

    // loop pieces
    void accept(int listener, bool control);
    void readFrom(Connection& connection);
    void flush(Connection& connection);
    void processFrames(Connection& connection);
    void runTimers(SteadyClock::time_point now);
    int pollTimeout(SteadyClock::time_point now) const;
    void removeDeadConnections();
    std::size_t clients(bool control) const;

    // requests
    void handle(Connection& connection, Wire::Frame& frame);
    void dispatch(Connection& connection, Wire::Frame& frame, Reader& in);
    void reply(Connection& connection, std::uint32_t sequence,
               const std::vector<std::uint8_t>& payload);
    void replyCode(Connection& connection, std::uint32_t sequence, std::uint32_t code);
    void deviceTree(Connection& connection, const Wire::Frame& frame, Reader& in);
    void openHid(Connection& connection, const Wire::Frame& frame, Reader& in);
    void attachInput(Connection& connection, const Wire::Frame& frame, Reader& in);
    void hidRequest(Connection& connection, const Wire::Frame& frame, Reader& in);
    void openPipes(Connection& connection, const Wire::Frame& frame, Reader& in);
    void attachPipeReads(Connection& connection, const Wire::Frame& frame, Reader& in);
    void pipeRequest(Connection& connection, const Wire::Frame& frame, Reader& in);
    void afterPadRequest(PadRuntime& pad);

    // the bus
    PadRuntime* padByName(const std::string& name) const;
    bool conflicts(const PadRuntime& pad, Connection::Role role, bool exclusive) const;
    bool listening(const PadRuntime& pad) const;
    void unplug(PadRuntime& pad);
    void publishDevices() const;
    void deliverInput(PadRuntime& pad, const std::vector<std::uint8_t>& report);

    // control
    void controlLine(Connection& connection, const std::string& line);
    std::string control(const std::vector<std::string>& words);
    std::string describe(PadRuntime& pad) const;

    ServerOptions options_;
    unique_fd lock_;
    unique_fd deviceListener_;
    unique_fd controlListener_;
    unique_fd signals_;
    std::vector<std::unique_ptr<PadRuntime>> pads_;
    std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::uint64_t nextConnection_ = 1;
    std::mt19937_64 random_{std::random_device{}()};
    bool running_ = true;
    SteadyClock::time_point acceptPausedUntil_{};
};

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
    const auto traceFor = [&](const PadSpec& pad) -> std::shared_ptr<const PenTrace> {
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
            out.u32(Win32::ERROR_OPERATION_ABORTED_CODE).u32(0);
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

void Server::Impl::reply(Connection& connection, std::uint32_t sequence,
                         const std::vector<std::uint8_t>& payload) {
    connection.queue(Wire::encodeFrame(Type::reply, sequence, payload));
}

void Server::Impl::replyCode(Connection& connection, std::uint32_t sequence, std::uint32_t code) {
    Writer out;
    out.u32(code);
    reply(connection, sequence, out.take());
}

void Server::Impl::handle(Connection& connection, Wire::Frame& frame) {
    Reader in(frame.payload);
    try {
        dispatch(connection, frame, in);
    } catch (const Wire::WireError& error) {
        log("", std::string("dropping a client: ") + error.what());
        connection.dead = true;
    } catch (const std::exception& error) {
        // One request must never take the simulator down with it.
        log("", std::string("dropping a client whose request failed: ") + error.what());
        connection.dead = true;
    }
}

void Server::Impl::dispatch(Connection& connection, Wire::Frame& frame, Reader& in) {
    {
        switch (frame.type) {
        case Type::listInterfaces:
        case Type::parent:
        case Type::nextSibling:
        case Type::instanceId:
        case Type::interfacesOf:
        case Type::powerState:
            deviceTree(connection, frame, in);
            return;
        case Type::openHid:
            openHid(connection, frame, in);
            return;
        case Type::attachInput:
            attachInput(connection, frame, in);
            return;
        case Type::attributes:
        case Type::valueCaps:
        case Type::getFeature:
        case Type::setFeature:
            hidRequest(connection, frame, in);
            return;
        case Type::openPipes:
            openPipes(connection, frame, in);
            return;
        case Type::attachPipeReads:
            attachPipeReads(connection, frame, in);
            return;
        case Type::writePipe:
        case Type::readPipe:
        case Type::controlTransfer:
        case Type::resetPipe:
        case Type::abortPipe:
        case Type::flushPipe:
            pipeRequest(connection, frame, in);
            return;
        case Type::reply:
        case Type::inputReport:
        case Type::gone:
            break;
        }
        log("", "dropping a client that sent a message only kivsim sends");
        connection.dead = true;
    }
}

void Server::Impl::deviceTree(Connection& connection, const Wire::Frame& frame, Reader& in) {
    Writer out;
    if (frame.type == Type::listInterfaces || frame.type == Type::interfacesOf) {
        const auto guid = in.guid();
        std::optional<std::wstring> instance;
        if (frame.type == Type::interfacesOf) {
            instance = in.wide();
        }
        in.end();
        std::vector<Wire::InterfaceRecord> records;
        for (const auto& pad : pads_) {
            if (!pad->present()) {
                continue;
            }
            if (guid == Kiv::HidInterfaceGuid &&
                (!instance || sameText(*instance, pad->instanceIdOf(pad->hidNode())))) {
                records.push_back({pad->hidPath(), pad->hidNode(), pad->hidHardwareIds()});
            }
            if (guid == Kiv::BulkInterfaceGuid && pad->hasBulk() &&
                (!instance || sameText(*instance, pad->instanceIdOf(pad->bulkInterfaceNode())))) {
                records.push_back(
                    {pad->bulkPath(), pad->bulkInterfaceNode(), pad->bulkHardwareIds()});
            }
        }
        out.u32(Code::ok);
        if (instance) {
            std::vector<std::wstring> paths;
            for (const auto& record : records) {
                paths.push_back(record.path);
            }
            out.wideList(paths);
        } else {
            Wire::write(out, records);
        }
        reply(connection, frame.sequence, out.take());
        return;
    }

    const auto node = in.u32();
    in.end();
    const auto owner = std::find_if(pads_.begin(), pads_.end(),
                                    [node](const auto& pad) { return pad->ownsNode(node); });
    if (owner == pads_.end()) {
        replyCode(connection, frame.sequence, Code::noSuchDevnode);
        return;
    }
    const auto& pad = **owner;
    std::optional<Platform::DevInst> related;
    switch (frame.type) {
    case Type::parent:
        related = pad.parentOf(node);
        break;
    case Type::nextSibling:
        related = pad.nextSiblingOf(node);
        break;
    case Type::instanceId:
        out.u32(Code::ok).wide(pad.instanceIdOf(node));
        reply(connection, frame.sequence, out.take());
        return;
    default: // power state
        out.u32(Code::ok).u32(static_cast<std::uint32_t>(pad.faults().power));
        reply(connection, frame.sequence, out.take());
        return;
    }
    if (!related) {
        replyCode(connection, frame.sequence, Code::noSuchDevnode);
        return;
    }
    out.u32(Code::ok).u32(*related);
    reply(connection, frame.sequence, out.take());
}

bool Server::Impl::conflicts(const PadRuntime& pad, Connection::Role role, bool exclusive) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const auto& other = *entry.second;
        return !other.dead && other.role == role && other.pad == &pad && other.live() &&
               (exclusive || other.exclusive);
    });
}

void Server::Impl::openHid(Connection& connection, const Wire::Frame& frame, Reader& in) {
    const auto request = Wire::readOpenRequest(in);
    in.end();
    if (connection.role != Connection::Role::fresh) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return;
    }
    const auto pad = std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) {
        return p->present() && sameText(p->hidPath(), request.path);
    });
    if (pad == pads_.end()) {
        replyCode(connection, frame.sequence, Code::missingPath);
        return;
    }
    if (conflicts(**pad, Connection::Role::hid, request.exclusive)) {
        replyCode(connection, frame.sequence, Code::held);
        return;
    }
    connection.role = Connection::Role::hid;
    connection.pad = pad->get();
    connection.generation = (*pad)->generation();
    connection.exclusive = request.exclusive;
    do {
        connection.token = random_();
    } while (connection.token == 0);

    std::vector<Platform::HidValueCap> caps[3];
    for (const auto& report : parseReportDescriptor((*pad)->model().reportDescriptor())) {
        caps[static_cast<int>(report.kind)].push_back({report.id, report.payloadBytes});
    }
    Writer out;
    out.u32(Code::ok).u64(connection.token);
    for (const auto& list : caps) {
        Wire::write(out, list);
    }
    reply(connection, frame.sequence, out.take());
}

void Server::Impl::attachInput(Connection& connection, const Wire::Frame& frame, Reader& in) {
    const auto token = in.u64();
    in.end();
    const auto owner = std::find_if(connections_.begin(), connections_.end(), [&](const auto& e) {
        return e.second->role == Connection::Role::hid && e.second->token == token &&
               !e.second->dead;
    });
    if (connection.role != Connection::Role::fresh || token == 0 || owner == connections_.end()) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return;
    }
    const auto& session = *owner->second;
    if (!session.live()) {
        replyCode(connection, frame.sequence, Code::hidGone);
        return;
    }
    connection.role = Connection::Role::input;
    connection.pad = session.pad;
    connection.generation = session.generation;
    connection.token = token;
    replyCode(connection, frame.sequence, Code::ok);
}

void Server::Impl::hidRequest(Connection& connection, const Wire::Frame& frame, Reader& in) {
    if (connection.role != Connection::Role::hid) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return;
    }
    if (!connection.live()) {
        replyCode(connection, frame.sequence, Code::hidGone);
        return;
    }
    auto& pad = *connection.pad;
    auto& faults = pad.faults();
    Writer out;
    switch (frame.type) {
    case Type::attributes: {
        in.end();
        out.u32(Code::ok);
        Wire::write(out, Platform::HidAttributes{pad.spec().vendorId, pad.spec().productId,
                                                 pad.spec().release});
        break;
    }
    case Type::getFeature: {
        const auto id = in.u8();
        const auto length = in.u32();
        in.end();
        if (faults.silentReport && (*faults.silentReport < 0 || *faults.silentReport == id)) {
            return; // the pad never answers
        }
        if (length == 0 || length > maxFeatureLength) {
            replyCode(connection, frame.sequence, Code::badRequest);
            return;
        }
        auto answer = pad.model().getFeature(id, length);
        if (answer.result == ReportResult::ok && faults.shortReport == id) {
            answer.report.resize(std::min(answer.report.size(), faults.shortLength));
        }
        if (answer.result == ReportResult::ok && faults.garbledReport == id) {
            for (auto& byte : answer.report) {
                byte ^= 0xA5; // the id byte too: a malformed answer
            }
        }
        out.u32(codeOf(answer.result)).bytes(answer.report);
        break;
    }
    case Type::setFeature: {
        const auto report = in.bytes(maxFeatureLength);
        in.end();
        if (faults.silentReport &&
            (*faults.silentReport < 0 || (!report.empty() && *faults.silentReport == report[0]))) {
            return;
        }
        out.u32(codeOf(pad.model().setFeature(report)));
        break;
    }
    default: // value capabilities travel with the open; asking again is harmless
        in.u8();
        in.end();
        out.u32(Code::badRequest);
        break;
    }
    reply(connection, frame.sequence, out.take());
    afterPadRequest(pad);
}

void Server::Impl::afterPadRequest(PadRuntime& pad) {
    pad.saveScreenIfChanged();
    if (pad.model().takeRestartRequest()) {
        unplug(pad);
        pad.plugAt(SteadyClock::now() + pad.spec().restartTime);
    }
}

void Server::Impl::openPipes(Connection& connection, const Wire::Frame& frame, Reader& in) {
    const auto request = Wire::readOpenRequest(in);
    in.end();
    if (connection.role != Connection::Role::fresh) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return;
    }
    const auto pad = std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) {
        return p->present() && p->hasBulk() && sameText(p->bulkPath(), request.path);
    });
    if (pad == pads_.end()) {
        replyCode(connection, frame.sequence, Code::missingPath);
        return;
    }
    if (conflicts(**pad, Connection::Role::pipes, request.exclusive)) {
        replyCode(connection, frame.sequence, Code::held);
        return;
    }
    connection.role = Connection::Role::pipes;
    connection.pad = pad->get();
    connection.generation = (*pad)->generation();
    connection.exclusive = request.exclusive;
    do {
        connection.token = random_();
    } while (connection.token == 0);

    Wire::PipeLayout layout;
    layout.interface = {1, 0, 1, 0xFF, 0x00, 0x00};
    layout.pipes.push_back({Platform::UsbdPipeType::Bulk, 0x01, 512, 0});
    Writer out;
    out.u32(Code::ok).u64(connection.token);
    Wire::write(out, layout);
    reply(connection, frame.sequence, out.take());
}

void Server::Impl::attachPipeReads(Connection& connection, const Wire::Frame& frame, Reader& in) {
    const auto token = in.u64();
    in.end();
    const auto owner = std::find_if(connections_.begin(), connections_.end(), [&](const auto& e) {
        return e.second->role == Connection::Role::pipes && e.second->token == token &&
               !e.second->dead;
    });
    if (connection.role != Connection::Role::fresh || token == 0 || owner == connections_.end()) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return;
    }
    const auto& session = *owner->second;
    if (!session.live()) {
        replyCode(connection, frame.sequence, Code::pipeGone);
        return;
    }
    connection.role = Connection::Role::pipeReads;
    connection.pad = session.pad;
    connection.generation = session.generation;
    connection.token = token;
    replyCode(connection, frame.sequence, Code::ok);
}

void Server::Impl::pipeRequest(Connection& connection, const Wire::Frame& frame, Reader& in) {
    constexpr std::uint8_t bulkOut = 0x01;
    Writer out;
    const bool usable = connection.role == Connection::Role::pipes;
    switch (frame.type) {
    case Type::writePipe: {
        const auto pipe = in.u8();
        auto data = in.bytes(Wire::maxBulkChunk);
        in.end();
        const auto code = !usable              ? Code::badRequest
                          : !connection.live() ? Code::pipeGone
                          : pipe != bulkOut    ? Code::badRequest
                                               : Code::ok;
        out.u32(code).u32(code == Code::ok ? static_cast<std::uint32_t>(data.size()) : 0);
        const auto rate = usable ? connection.pad->faults().bulkBytesPerSecond : 0;
        if (code == Code::ok && rate > 0) {
            const auto delay = std::chrono::microseconds(data.size() * 1'000'000 / rate);
            connection.delayed =
                Connection::Delayed{SteadyClock::now() + delay, frame.sequence, std::move(data)};
            return;
        }
        if (code == Code::ok) {
            connection.pad->model().bulkData(data);
        }
        break;
    }
    case Type::readPipe: {
        in.u8();
        in.u32();
        in.end();
        // No pad played yet has a bulk IN pipe.
        const bool reads = usable || connection.role == Connection::Role::pipeReads;
        out.u32(!reads               ? Code::badRequest
                : !connection.live() ? Code::pipeGone
                                     : Code::badRequest)
            .bytes({});
        break;
    }
    case Type::controlTransfer: {
        Wire::readSetupPacket(in);
        in.bytes(0xFFFF);
        in.end();
        // No vendor request is known to these pads: the device stalls.
        out.u32(!usable              ? Code::badRequest
                : !connection.live() ? Code::pipeGone
                                     : Code::refused)
            .u32(0)
            .bytes({});
        break;
    }
    default: { // reset, abort, flush
        const auto pipe = in.u8();
        in.end();
        out.u32(!usable              ? Code::badRequest
                : !connection.live() ? Code::pipeGone
                : pipe != bulkOut    ? Code::badRequest
                                     : Code::ok);
        break;
    }
    }
    reply(connection, frame.sequence, out.take());
    if (usable && connection.live()) {
        afterPadRequest(*connection.pad);
    }
}

// ---- the bus ------------------------------------------------------------------------------

PadRuntime* Server::Impl::padByName(const std::string& name) const {
    const auto pad =
        std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) { return p->name() == name; });
    return pad == pads_.end() ? nullptr : pad->get();
}

bool Server::Impl::listening(const PadRuntime& pad) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const auto& c = *entry.second;
        return c.role == Connection::Role::input && c.pad == &pad && !c.dead && c.live();
    });
}

void Server::Impl::publishDevices() const {
    std::string text;
    for (const auto& pad : pads_) {
        if (pad->present()) {
            text += pad->name() + " " + narrow(pad->hidPath()) +
                    (pad->hasBulk() ? " " + narrow(pad->bulkPath()) : "") + "\n";
        }
    }
    // Replaced by a rename, so that a watcher of the directory sees each change at once and
    // a reader never sees half a file.
    const auto path = options_.directory / Wire::devicesFileName;
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << text;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        log("", "cannot write " + path.string() + ": " + error.message());
    }
}

void Server::Impl::unplug(PadRuntime& pad) {
    pad.unplug();
    log(pad.name(), "off the bus");
    publishDevices();
    for (auto& [id, connection] : connections_) {
        if (connection->pad == &pad && connection->role == Connection::Role::input) {
            connection->queue(Wire::encodeFrame(Type::gone, 0, {}));
            connection->closeAfterFlush = true;
            flush(*connection);
        }
    }
}

void Server::Impl::deliverInput(PadRuntime& pad, const std::vector<std::uint8_t>& report) {
    Writer payload;
    payload.bytes(report);
    const auto frame = Wire::encodeFrame(Type::inputReport, 0, payload.take());
    for (auto& [id, connection] : connections_) {
        if (connection->role != Connection::Role::input || connection->pad != &pad ||
            connection->dead || !connection->live()) {
            continue;
        }
        if (connection->pending() > maxPendingInput) {
            ++connection->droppedReports; // the host does not read: like a full HID buffer
            continue;
        }
        connection->queue(frame);
        flush(*connection);
    }
}

// ---- control ------------------------------------------------------------------------------

void Server::Impl::controlLine(Connection& connection, const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    std::string answer;
    try {
        answer = "ok\n" + control(words);
    } catch (const std::exception& error) {
        answer = std::string("error: ") + error.what() + "\n";
    }
    connection.queueText(answer);
    connection.closeAfterFlush = true;
    flush(connection);
}

namespace {

std::uint64_t parseNumber(const std::string& text, std::uint64_t max, const char* what) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || value > max) {
        throw std::runtime_error(std::string("expected ") + what + ", found \"" + text + "\"");
    }
    return value;
}

} // namespace

std::string Server::Impl::control(const std::vector<std::string>& words) {
    if (words.empty()) {
        throw std::runtime_error("empty command; try \"help\"");
    }
    const auto& command = words[0];
    if (command == "help") {
        return "list | stop | unplug PAD | plug PAD | replug PAD [MS] | busy PAD [STATUS|off]\n"
               "refuse PAD ID [off] | silent PAD [ID|off] | short PAD ID [BYTES] | short PAD off\n"
               "garble PAD ID|off | slow PAD BYTES_PER_SECOND|off | power PAD D0|D3 | heal PAD\n"
               "screen PAD\n";
    }
    if (command == "list") {
        std::string text;
        for (const auto& pad : pads_) {
            text += describe(*pad);
        }
        return text;
    }
    if (command == "stop") {
        log("", "stopping");
        running_ = false;
        return "";
    }
    static const std::set<std::string> padCommands{"unplug", "plug",   "replug", "busy",
                                                   "refuse", "silent", "short",  "garble",
                                                   "slow",   "power",  "heal",   "screen"};
    if (padCommands.count(command) == 0) {
        throw std::runtime_error("unknown command \"" + command + "\"; try \"help\"");
    }
    if (words.size() < 2) {
        throw std::runtime_error("\"" + command + "\" needs a pad name");
    }
    auto* pad = padByName(words[1]);
    if (pad == nullptr) {
        throw std::runtime_error("no pad named \"" + words[1] + "\"");
    }
    const std::string argument = words.size() > 2 ? words[2] : "";
    const bool off = argument == "off";
    auto& faults = pad->faults();
    if (command == "unplug") {
        unplug(*pad);
    } else if (command == "plug") {
        pad->plug();
        log(pad->name(), "on the bus");
        publishDevices();
    } else if (command == "replug") {
        const auto ms = argument.empty() ? 500 : parseNumber(argument, 600'000, "milliseconds");
        unplug(*pad);
        pad->plugAt(SteadyClock::now() + std::chrono::milliseconds(ms));
    } else if (command == "busy") {
        pad->model().holdStatus(
            off ? std::nullopt
                : std::optional(static_cast<std::uint8_t>(
                      argument.empty() ? 2 : parseNumber(argument, 255, "a status"))));
    } else if (command == "refuse") {
        if (argument.empty()) {
            throw std::runtime_error("refuse needs a report id");
        }
        const auto id = static_cast<std::uint8_t>(parseNumber(argument, 255, "a report id"));
        pad->model().refuseReport(id, !(words.size() > 3 && words[3] == "off"));
    } else if (command == "silent") {
        faults.silentReport =
            off ? std::nullopt
                : std::optional<int>(
                      argument.empty() || argument == "all"
                          ? -1
                          : static_cast<int>(parseNumber(argument, 255, "a report id")));
    } else if (command == "short") {
        if (off) {
            faults.shortReport.reset();
        } else {
            if (argument.empty()) {
                throw std::runtime_error("short needs a report id");
            }
            const auto id = static_cast<std::uint8_t>(parseNumber(argument, 255, "a report id"));
            const auto length = pad->model().reports().featureLength(id);
            faults.shortReport = id;
            faults.shortLength = words.size() > 3 ? parseNumber(words[3], 65535, "a byte count")
                                                  : std::size_t{length} / 2;
        }
    } else if (command == "garble") {
        if (argument.empty()) {
            throw std::runtime_error("garble needs a report id");
        }
        faults.garbledReport = off ? std::nullopt
                                   : std::optional(static_cast<std::uint8_t>(
                                         parseNumber(argument, 255, "a report id")));
    } else if (command == "slow") {
        faults.bulkBytesPerSecond = off ? 0 : parseNumber(argument, 1ull << 40, "bytes per second");
    } else if (command == "power") {
        if (argument == "D0" || argument == "d0") {
            faults.power = Platform::PowerState::D0;
        } else if (argument == "D3" || argument == "d3") {
            faults.power = Platform::PowerState::D3;
        } else {
            throw std::runtime_error("expected D0 or D3");
        }
    } else if (command == "heal") {
        faults = TransportFaults{};
        pad->model().holdStatus(std::nullopt);
        for (const auto id : std::set<std::uint8_t>(pad->model().refusedReports())) {
            pad->model().refuseReport(id, false);
        }
    } else if (command == "screen") {
        return pad->screenPath().string() + "\n";
    } else {
        throw std::runtime_error("unknown command \"" + command + "\"; try \"help\"");
    }
    if (command != "screen") {
        log(pad->name(), "control: " + command + (argument.empty() ? "" : " " + argument));
    }
    return "";
}

std::string Server::Impl::describe(PadRuntime& pad) const {
    auto& model = pad.model(); // reading the status may end an expired busy period
    const auto& spec = pad.spec();
    std::ostringstream text;
    text << pad.name() << ": " << spec.modelName << ", " << kindName(spec.kind) << ", vid "
         << hex(spec.vendorId, 4) << " pid " << hex(spec.productId, 4) << ", " << spec.screenWidth
         << "x" << spec.screenHeight << ", " << (pad.present() ? "present" : "absent") << "\n";
    if (pad.present()) {
        int hidOpens = 0;
        int pipeOpens = 0;
        for (const auto& [id, c] : connections_) {
            if (c->pad == &pad && c->live() && !c->dead) {
                hidOpens += c->role == Connection::Role::hid;
                pipeOpens += c->role == Connection::Role::pipes;
            }
        }
        text << "  status " << hex(model.peekStatus()) << ", pen mode " << int(model.penMode())
             << ", HID opens " << hidOpens;
        if (pad.hasBulk()) {
            text << ", pipe opens " << pipeOpens;
        }
        text << "\n";
    }
    text << "  hid path: " << narrow(pad.hidPath()) << "\n";
    if (pad.hasBulk()) {
        text << "  bulk path: " << narrow(pad.bulkPath()) << "\n";
    }
    text << "  screen: " << pad.screenPath().string() << " (" << model.screenDescription() << ")\n";
    if (!model.lastImageError().empty()) {
        text << "  last image rejected: " << model.lastImageError() << "\n";
    }
    std::vector<std::string> faults;
    if (model.heldStatus()) {
        faults.push_back("busy " + hex(*model.heldStatus()));
    }
    for (const auto id : model.refusedReports()) {
        faults.push_back("refuse " + hex(id));
    }
    const auto& f = pad.faults();
    if (f.silentReport) {
        faults.push_back(*f.silentReport < 0 ? "silent all" : "silent " + hex(*f.silentReport));
    }
    if (f.shortReport) {
        faults.push_back("short " + hex(*f.shortReport) + " " + std::to_string(f.shortLength));
    }
    if (f.garbledReport) {
        faults.push_back("garble " + hex(*f.garbledReport));
    }
    if (f.bulkBytesPerSecond > 0) {
        faults.push_back("slow " + std::to_string(f.bulkBytesPerSecond));
    }
    if (f.power != Platform::PowerState::D0) {
        faults.push_back("power D3");
    }
    if (!faults.empty()) {
        text << "  faults:";
        for (const auto& fault : faults) {
            text << " " << fault << ";";
        }
        text << "\n";
    }
    return text.str();
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
void Server::run() {
    impl_->run();
}

} // namespace Tabrix::Kivsim
