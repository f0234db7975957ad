#include "e2e/BrokenSimulator.h"

#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace SimWire = Platform::SimWire;

// Reads `errno`, so it must be called right after the failing call and before anything else can
// change it.
[[noreturn]] void fail(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

std::filesystem::path freshDirectory() {
    // `mkdtemp` replaces the trailing `XXXXXX` in place, which is why the pattern is passed as a
    // writable buffer and then returned as the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-broken.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    return pattern;
}

} // namespace

BrokenSimulator::BrokenSimulator() : directory_(freshDirectory()) {
    const std::string socketPath = (directory_ / SimWire::deviceSocketName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `sun_path` must hold the path plus its terminating NUL; on Linux it is 108 bytes, so 107
    // characters is the longest path accepted.
    if (socketPath.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + socketPath);
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    // `SOCK_CLOEXEC` keeps the listener out of the programs the tests spawn.
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_) {
        fail("socket");
    }
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (::listen(listener_.get(), 16) != 0) {
        fail("listen");
    }
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) {
        fail("eventfd");
    }
    // The thread starts last, so every descriptor it uses is already valid; if an earlier step
    // throws, no thread exists that would need joining.
    server_ = std::thread(&BrokenSimulator::serve, this);
}

BrokenSimulator::~BrokenSimulator() {
    const std::uint64_t one = 1;
    // The eventfd is never read back, so it stays readable and `serve` sees the stop on its next
    // poll. While `answer` runs, nothing watches the eventfd, so `join` can wait up to that
    // method's 10-second read limit.
    [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
    server_.join();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void BrokenSimulator::serve() {
    for (;;) {
        // Rebuilt on every pass so that each poll starts from zeroed `revents`. After an EINTR
        // failure they stay zero and the loop simply polls again.
        std::array<pollfd, 2> watched{{{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        // The stop request is checked before the listener, so a pending connection cannot delay
        // shutdown.
        if (watched[1].revents != 0) {
            return;
        }
        if (watched[0].revents != 0) {
            // The connection closes when `connection` goes out of scope after `answer`, which the
            // client reads as the end of the stream.
            const unique_fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection) {
                answer(connection.get());
            }
        }
    }
}

// Reads one request and answers it with the win32api code 5.
void BrokenSimulator::answer(int connection) {
    SimWire::FrameDecoder decoder;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        pollfd watched{connection, POLLIN, 0};
        // A client that stays silent for 10 seconds, or a failed poll, ends the connection without
        // a reply.
        if (::poll(&watched, 1, 10000) <= 0) {
            return;
        }
        const ssize_t count = ::read(connection, buffer.data(), buffer.size());
        if (count <= 0) {
            return;
        }
        try {
            decoder.feed(std::span(buffer.data(), static_cast<std::size_t>(count)));
            // Partial frames yield nothing here and the loop reads more. Only the first complete
            // request is answered, echoing its sequence number so the client can match the reply.
            // A malformed frame raises `WireError` and ends the connection silently.
            if (const auto request = decoder.next()) {
                SimWire::Writer payload;
                payload.u32(Win32::ERROR_ACCESS_DENIED_CODE);
                const auto reply =
                    SimWire::encodeFrame(SimWire::Type::reply, request->sequence, payload.take());
                [[maybe_unused]] const auto written =
                    ::write(connection, reply.data(), reply.size());
                return;
            }
        } catch (const SimWire::WireError&) {
            return;
        }
    }
}

} // namespace Tabrix::Kivutilities::Testing
