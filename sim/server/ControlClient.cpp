/*
 * Sends one command line over the simulator's Unix stream socket and reads until the peer closes
 * it. The command goes out with a trailing newline. Sends are retried on EINTR and continue after
 * a partial write. The answer is gathered under a poll timeout and capped at 1 MiB. It must begin
 * with "ok\n", whose body is returned, or "error: ", whose text is thrown as ControlError;
 * anything else is also an error.
 */
#include "sim/server/ControlClient.h"

#include "sim/server/ControlWaits.h"

#include "utility/cpp/platform/sim/SimWire.h"
#include "utility/cpp/unique_handle.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tabrix::Kivsim {

std::string controlRequest(const std::filesystem::path& directory, const std::string& command) {
    if (command.find('\n') != std::string::npos) {
        throw ControlError("a command is one line");
    }
    const auto path = directory / Platform::SimWire::controlSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path exactly as long as the array
    // is refused. The memcpy below copies size + 1 bytes to take that NUL along.
    if (path.native().size() >= sizeof address.sun_path) {
        throw ControlError("path too long: " + path.string());
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw ControlError("no kivsim serves " + directory.string() + " (" + std::strerror(errno) +
                           ")");
    }
    const std::string line = command + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return here instead of raising
        // SIGPIPE.
        const auto count = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            throw ControlError("kivsim closed the control connection");
        }
        sent += static_cast<std::size_t>(count);
    }
    // kivsim answers at once, except a wait, which it ends itself at its timeout.
    const bool waits = command.rfind("wait ", 0) == 0;
    // The limit applies to each poll, not to the whole answer: 30000 ms, plus ControlWaits'
    // longest timeout when the command starts with "wait ".
    const int answerWithin =
        static_cast<int>(30'000 + (waits ? ControlWaits::longestTimeout.count() : 0));
    std::string answer;
    char buffer[4096];
    for (;;) {
        pollfd wait{fd.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, answerWithin);
        if (ready == 0) {
            throw ControlError("kivsim did not answer");
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ControlError(std::string("poll: ") + std::strerror(errno));
        }
        const auto count = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes read means kivsim closed the connection, which is how the end of its answer
        // is known.
        if (count <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(count));
        if (answer.size() > (1 << 20)) {
            throw ControlError("kivsim's answer is too long");
        }
    }
    if (answer.rfind("ok\n", 0) == 0) {
        return answer.substr(3);
    }
    if (answer.rfind("error: ", 0) == 0) {
        auto message = answer.substr(7);
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        throw ControlError(message);
    }
    throw ControlError("kivsim gave no answer");
}

} // namespace Tabrix::Kivsim
