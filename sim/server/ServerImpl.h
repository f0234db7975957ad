#pragma once

// kivsim's server inside: its connections and the one object that runs the loop, answers
// requests and control commands. Server.cpp has the loop, ServerRequests.cpp the device
// requests, ServerControl.cpp the control commands.

#include "sim/server/PadRuntime.h"
#include "sim/server/Server.h"
#include "utility/cpp/platform/sim/SimWire.h"
#include "utility/cpp/unique_handle.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

namespace Wire = Platform::SimWire;

inline constexpr std::size_t maxPendingOutput = 4 << 20; // a client that stops reading is dropped
inline constexpr std::size_t maxPendingInput = 1 << 20;  // pen reports beyond this are lost
inline constexpr std::size_t maxControlLine = 4096;
inline constexpr std::size_t maxBacklog = 64;
// Beyond this many clients (or when the process runs out of descriptors) new ones wait in
// the listen queue instead of spinning the loop.
inline constexpr std::size_t maxConnections = 512;
// Control keeps room of its own, so it stays reachable when device clients crowd in.
inline constexpr std::size_t maxControlConnections = 16;
inline constexpr auto acceptPause = std::chrono::milliseconds(100);
inline constexpr std::size_t maxFeatureLength = 65535;
// A control client that has not sent its command line by then is let go.
inline constexpr auto controlLineTime = std::chrono::seconds(5);

// Wide paths and ids are ASCII here; for logs and listings.
inline std::string narrow(const std::wstring& text) {
    return {text.begin(), text.end()};
}

inline std::string hex(unsigned value, int width = 2) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, value);
    return text;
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
    SteadyClock::time_point lineDeadline{}; // control: the command line must be in by then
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
    void dispatch(Connection& connection, Wire::Frame& frame, Wire::Reader& in);
    void reply(Connection& connection, std::uint32_t sequence,
               const std::vector<std::uint8_t>& payload);
    void replyCode(Connection& connection, std::uint32_t sequence, std::uint32_t code);
    void deviceTree(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
    using PathMatch = std::function<bool(const PadRuntime& pad, const std::wstring& path)>;
    PadRuntime* openSession(Connection& connection, const Wire::Frame& frame, Wire::Reader& in,
                            Connection::Role role, const PathMatch& matches);
    void openHid(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
    void attachToSession(Connection& connection, const Wire::Frame& frame, Wire::Reader& in,
                         Connection::Role sessionRole, Connection::Role attachedRole,
                         std::uint32_t goneCode);
    void hidRequest(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
    void openPipes(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
    void pipeRequest(Connection& connection, const Wire::Frame& frame, Wire::Reader& in);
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

} // namespace Tabrix::Kivsim
