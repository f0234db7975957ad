/*
 * Implements Channel, a blocking Unix stream socket client that sends whole encoded frames and
 * decodes incoming bytes through a FrameDecoder fed from one reusable buffer. receive first hands
 * out any frame already decoded, then polls the socket together with the caller's wake descriptors
 * under an optional deadline. call pairs request, which stamps an increasing sequence number, with
 * awaitReply, which drops frames until the matching reply. A send, poll or recv failure, end of
 * stream or malformed data resets the descriptor, after which sending and receiving report the
 * connection ended.
 */
#include "utility/cpp/platform/sim/SimChannel.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace Tabrix::Platform::SimWire {

std::optional<Channel> Channel::connect(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = socketPath.native();
    // sun_path needs room for the terminating null, so a path of exactly its size is refused too;
    // the memcpy copies the null.
    if (text.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::nullopt;
    }
    int result = 0;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Closing the socket may change errno, so the connect failure is saved and restored.
        const int reason = errno;
        fd.reset();
        errno = reason; // for the caller's hint
        return std::nullopt;
    }
    return Channel(std::move(fd));
}

bool Channel::send(Type type, std::uint32_t sequence, std::span<const std::uint8_t> payload) {
    if (!fd_) {
        return false;
    }
    const auto frame = encodeFrame(type, sequence, payload);
    std::size_t sent = 0;
    // A send may write only part of the frame. MSG_NOSIGNAL makes a closed peer give EPIPE instead
    // of raising SIGPIPE.
    while (sent < frame.size()) {
        const ssize_t count =
            ::send(fd_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fd_.reset();
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

Channel::Outcome Channel::takeBuffered(Frame& frame) {
    if (!fd_) {
        return Outcome::closed;
    }
    try {
        if (auto next = decoder_.next()) {
            frame = std::move(*next);
            return Outcome::frame;
        }
    } catch (const WireError&) {
        fd_.reset(); // the simulator speaks nonsense: treat it as gone
        return Outcome::closed;
    }
    return Outcome::timeout;
}

Channel::Outcome Channel::receive(Frame& frame, std::optional<Clock::time_point> deadline,
                                  std::span<const int> wake) {
    std::vector<pollfd> waits;
    for (;;) {
        if (const auto buffered = takeBuffered(frame); buffered != Outcome::timeout) {
            return buffered;
        }
        // Index 0 is the socket and the wake descriptors follow; poll rewrites revents, so the set
        // is rebuilt each pass.
        waits.assign({{fd_.get(), POLLIN, 0}});
        for (const int fd : wake) {
            waits.push_back({fd, POLLIN, 0});
        }
        // With 2.3 ms left the wait is 3 ms; a passed deadline clamps to 0 so poll returns at
        // once; no deadline waits without limit.
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
        }
        const int ready = ::poll(waits.data(), waits.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            fd_.reset();
            return Outcome::closed;
        }
        if (ready == 0) {
            return Outcome::timeout;
        }
        // Wake descriptors are checked first, so a stop event wins even when socket data is also
        // waiting.
        for (std::size_t i = 1; i < waits.size(); ++i) {
            if ((waits[i].revents & POLLIN) != 0) {
                return Outcome::woken;
            }
        }
        if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        // A hang-up with no data makes recv return 0, which ends the connection below.
        const ssize_t count = ::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            fd_.reset();
            return Outcome::closed;
        }
        // The bytes may hold part of a frame or several; the next pass takes whatever the decoder
        // completed.
        decoder_.feed(std::span(buffer_.data(), static_cast<std::size_t>(count)));
    }
}

Channel::Outcome Channel::call(Type type, std::span<const std::uint8_t> payload, Frame& reply,
                               std::optional<Clock::time_point> deadline,
                               std::span<const int> wake) {
    const auto sequence = request(type, payload);
    return sequence ? awaitReply(*sequence, reply, deadline, wake) : Outcome::closed;
}

std::optional<std::uint32_t> Channel::request(Type type, std::span<const std::uint8_t> payload) {
    // The number advances even when the send fails, so no sequence is reused.
    const auto sequence = nextSequence_++;
    if (!send(type, sequence, payload)) {
        return std::nullopt;
    }
    return sequence;
}

Channel::Outcome Channel::awaitReply(std::uint32_t sequence, Frame& reply,
                                     std::optional<Clock::time_point> deadline,
                                     std::span<const int> wake) {
    for (;;) {
        const auto outcome = receive(reply, deadline, wake);
        if (outcome != Outcome::frame) {
            return outcome;
        }
        // Replies to other sequences and other pushed frames are dropped; a gone frame ends the
        // wait as closed although the socket stays open.
        if (reply.type == Type::reply && reply.sequence == sequence) {
            return outcome;
        }
        if (reply.type == Type::gone) {
            return Outcome::closed;
        }
    }
}

} // namespace Tabrix::Platform::SimWire
