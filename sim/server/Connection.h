#pragma once

// One client connection: its socket, the bytes it still has to be sent, and what it is to
// the simulator (its role), each role with the state only that role needs.

#include "sim/server/PadRuntime.h"
#include "utility/cpp/platform/sim/SimWire.h"
#include "utility/cpp/unique_handle.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Tabrix::Kivsim {

namespace Wire = Platform::SimWire;

// A connection's hold on one pad; it ends when the pad leaves the bus.
struct PadLink {
    PadRuntime* pad = nullptr;
    std::uint64_t generation = 0;

    [[nodiscard]] bool live() const {
        return pad != nullptr && pad->present() && pad->generation() == generation;
    }
};

// A session is an open of the pad's HID device or bulk interface; its token lets a second
// connection join it.
struct PadSession {
    PadLink link;
    bool exclusive = false;
    std::uint64_t token = 0;
};

// The second connection of a session, carrying its blocking traffic.
struct SessionFollower {
    PadLink link;
    std::uint64_t token = 0;
};

// A device client that has not opened anything yet (device tree requests only).
struct FreshClient {};

struct HidSession : PadSession {};

struct InputReader : SessionFollower {
    std::size_t droppedReports = 0;
};

// A bulk write the pad has not finished taking: a slow pipe's, done at a time, or a stalled
// pipe's, held until the stall is lifted or the pad leaves. It holds the connection's later
// requests; an abort among them ends it.
struct SlowWrite {
    std::optional<SteadyClock::time_point> at; // nothing: held by the stall
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> bulk;
};

struct PipeSession : PadSession {
    std::optional<SlowWrite> slowWrite;
};

struct PipeReader : SessionFollower {};

// The pipes of a TLS pad's vendor interface.
struct TlsPipeSession : PadSession {
    std::optional<SlowWrite> slowWrite; // records a stalled pipe holds
};

// A bulk IN read that waits until the pad has bytes to send.
struct PendingRead {
    std::uint32_t sequence = 0;
    std::size_t capacity = 0;
};

struct TlsPipeReader : SessionFollower {
    std::optional<PendingRead> pending;
};

// "wait CONDITION": what a control client waits for, and until when.
struct PendingWait {
    enum class Kind {
        closed,
        opened,
        reading,
        writing,
        status,
        idle,
        present,
        absent,
        signed_,
        penMode,
        log
    };
    Kind kind = Kind::closed;
    std::string pad;         // every kind but log
    std::uint8_t status = 0; // status, penMode
    std::string text;        // log
    std::string condition;   // as the client wrote it, for the answer at the timeout
    std::chrono::milliseconds timeout{};
    SteadyClock::time_point deadline;
};

// A `kivsim ctl` client: one command line, one answer.
struct ControlSession {
    SteadyClock::time_point lineDeadline; // the command line must be in by then
    std::string text;
    std::optional<PendingWait> wait; // its answer waits until this holds
};

class Connection {
public:
    using Role = std::variant<FreshClient, HidSession, InputReader, PipeSession, PipeReader,
                              TlsPipeSession, TlsPipeReader, ControlSession>;

    Connection(unique_fd fd, Role initialRole) : role(std::move(initialRole)), fd_(std::move(fd)) {}

    template <typename R> [[nodiscard]] R* as() noexcept { return std::get_if<R>(&role); }
    template <typename R> [[nodiscard]] const R* as() const noexcept {
        return std::get_if<R>(&role);
    }
    [[nodiscard]] bool isControl() const noexcept { return as<ControlSession>() != nullptr; }
    [[nodiscard]] bool isFresh() const noexcept { return as<FreshClient>() != nullptr; }

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] std::size_t pending() const { return out_.size() - outAt_; }
    void queue(std::span<const std::uint8_t> bytes);
    void queueText(const std::string& text);
    void reply(std::uint32_t sequence, const std::vector<std::uint8_t>& payload);
    void replyCode(std::uint32_t sequence, std::uint32_t code);
    // Sends what the socket takes now; a connection told to close after its answer dies
    // once everything is out.
    void flush();

    Role role;
    Wire::FrameDecoder decoder;
    std::deque<Wire::Frame> backlog; // requests waiting for a slow write to finish
    bool closeAfterFlush = false;
    bool dead = false;

private:
    unique_fd fd_;
    std::vector<std::uint8_t> out_;
    std::size_t outAt_ = 0;
};

} // namespace Tabrix::Kivsim
