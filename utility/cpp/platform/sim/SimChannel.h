#pragma once

// One blocking client connection to kivsim: whole frames out, frames in with a deadline and
// extra descriptors (stop events) that end the wait.

#include "utility/cpp/platform/sim/SimWire.h"
#include "utility/cpp/unique_handle.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace Tabrix::Platform::SimWire {

class Channel {
public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { frame, closed, woken, timeout };

    // Nothing when no simulator listens at `socketPath`; errno then says why.
    static std::optional<Channel> connect(const std::filesystem::path& socketPath);

    // False when the connection has ended.
    bool send(Type type, std::uint32_t sequence, std::span<const std::uint8_t> payload);
    // The next frame; `woken` when one of `wake` became readable first.
    Outcome receive(Frame& frame, std::optional<Clock::time_point> deadline,
                    std::span<const int> wake = {});
    // A frame already received and not yet taken, without waiting or asking the socket;
    // `timeout` when there is none.
    Outcome takeBuffered(Frame& frame);
    // Sends a request and waits for the reply with its sequence number; stale replies of
    // requests given up earlier are skipped, and so is any other pushed frame.
    Outcome call(Type type, std::span<const std::uint8_t> payload, Frame& reply,
                 std::optional<Clock::time_point> deadline, std::span<const int> wake = {});
    // The two halves of a call, for a caller that may stop waiting and take the reply up
    // again later: the request's sequence number (nothing when the connection has ended),
    // and the wait for the reply with that number.
    std::optional<std::uint32_t> request(Type type, std::span<const std::uint8_t> payload);
    Outcome awaitReply(std::uint32_t sequence, Frame& reply,
                       std::optional<Clock::time_point> deadline, std::span<const int> wake = {});

    [[nodiscard]] bool isOpen() const noexcept { return fd_.valid(); }

private:
    explicit Channel(unique_fd fd) : fd_(std::move(fd)), buffer_(64 * 1024) {}

    unique_fd fd_;
    std::vector<std::uint8_t> buffer_; // one recv's bytes; kept so no receive allocates
    FrameDecoder decoder_;
    std::uint32_t nextSequence_ = 1;
};

} // namespace Tabrix::Platform::SimWire
