/*
 * Runs kivsim as a child process for tests and talks to it. The constructor makes a temporary root
 * and lets `prepare` fill the sim directory. It then spawns kivsim with stdout on a pipe and
 * stderr appended to root/kivsim.log, and waits up to 30 s for a line starting with "ready ". On
 * any failure it removes the root before rethrowing. control goes through Kivsim::controlRequest,
 * and waitFor, waitEveryPadClosed and padNames build on it. stop and the Holder destructor share
 * terminate, which escalates from SIGTERM to SIGKILL.
 */
#include "support/simprocess/SimProcess.h"

#include "sim/server/ControlClient.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace Tabrix::Testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both ends are O_CLOEXEC, so a spawned child keeps only what dup2 copies onto 0 and 1. Pipe has
// no destructor, so every end must be closed with closeFd.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        read = fds[0];
        write = fds[1];
    }
};

// Resets to -1 so that closing twice does nothing.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Starts `arguments` with stdin and stdout on the given descriptors (or left as they are)
// and stderr into `errorFile`; the child gets SIGTERM when this process dies.
pid_t spawn(const std::vector<std::string>& arguments, int input, int output,
            const fs::path& errorFile) {
    // argv points into `arguments`, which must outlive execv. It is built before fork because
    // allocating in the child would not be async-signal-safe.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // Taken before fork so the child can tell that its parent died before PR_SET_PDEATHSIG was
    // set.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) { // only async-signal-safe calls from here on
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A different parent means that death already happened, and the signal would never come.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (input >= 0) {
            ::dup2(input, STDIN_FILENO);
        }
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
        }
        // An empty path leaves stderr shared with the test process.
        if (!errorFile.empty()) {
            const int error = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (error >= 0) {
                ::dup2(error, STDERR_FILENO);
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// One line from `fd`, waiting until `deadline`; empty when none came.
std::string readLine(int fd, Clock::time_point deadline) {
    // Reads one byte at a time so nothing past the newline is taken from the pipe. EOF, a poll
    // error or the deadline all give an empty string, and a partial line is dropped.
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        // On EINTR the loop recomputes the remaining time before polling again.
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return {};
        }
        char c = 0;
        const auto count = ::read(fd, &c, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return {};
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

// Waits for `pid` until `deadline`; its wait status, or nothing.
std::optional<int> waitForExit(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        // WNOHANG with a sleep gives waitpid a deadline.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        // Any failure other than EINTR ends the wait with status 0.
        if (done < 0 && errno != EINTR) {
            return 0;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // waitpid has no timeout
    }
}

void terminate(pid_t pid, int& status) {
    ::kill(pid, SIGTERM);
    if (auto done = waitForExit(pid, Clock::now() + std::chrono::seconds(10))) {
        status = *done;
        return;
    }
    ::kill(pid, SIGKILL);
    // -1 when even SIGKILL did not let the child be reaped within 10 s.
    status = waitForExit(pid, Clock::now() + std::chrono::seconds(10)).value_or(-1);
}

} // namespace

fs::path SimProcess::kivsimPath() {
    return KIVSIM_PATH;
}

SimProcess::SimProcess(std::vector<std::string> pads, std::string trace)
    : SimProcess(std::move(pads), std::move(trace), Prepare{}) {}

SimProcess::SimProcess(std::vector<std::string> pads, std::string trace, const Prepare& prepare) {
    // mkdtemp replaces the XXXXXX in place and creates the root.
    std::string pattern = (fs::temp_directory_path() / "kivsim-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    root_ = pattern;
    // Only the root exists here; the sim subdirectory is left for prepare or kivsim to create.
    directory_ = root_ / "sim";
    if (prepare) {
        try {
            prepare(directory_);
        } catch (...) {
            fs::remove_all(root_);
            throw;
        }
    }

    // For example, pads {"mono"} and an empty trace give: kivsim --dir ROOT/sim --pad mono.
    std::vector<std::string> arguments{kivsimPath().string(), "--dir", directory_.string()};
    for (const auto& pad : pads) {
        arguments.insert(arguments.end(), {"--pad", pad});
    }
    if (!trace.empty()) {
        arguments.insert(arguments.end(), {"--trace", trace});
    }
    Pipe output;
    try {
        pid_ = spawn(arguments, -1, output.write, root_ / "kivsim.log");
    } catch (...) {
        closeFd(output.read);
        closeFd(output.write);
        fs::remove_all(root_);
        throw;
    }
    // The parent closes its write end before reading, so a kivsim that exits gives EOF at once
    // instead of a wait until the deadline.
    closeFd(output.write);
    const auto line = readLine(output.read, Clock::now() + std::chrono::seconds(30));
    closeFd(output.read);
    // rfind at position 0 is a prefix test.
    if (line.rfind("ready ", 0) != 0) {
        // kivsim is stopped first and its log read while the root still exists.
        stop();
        const auto why = log();
        fs::remove_all(root_);
        throw std::runtime_error("kivsim did not get ready: " + why);
    }
}

SimProcess::~SimProcess() {
    stop();
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

int SimProcess::stop() {
    if (pid_ > 0) {
        terminate(pid_, status_);
        pid_ = -1;
    }
    // Computed from the saved status, so repeated calls agree. Death by SIGTERM (signal 15) gives
    // 128 + 15 = 143.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

std::string SimProcess::control(const std::string& command) const {
    try {
        return Kivsim::controlRequest(directory_, command);
    } catch (const Kivsim::ControlError& error) {
        // Turns kivsim's refusal into std::runtime_error so callers catch one type.
        throw std::runtime_error(error.what());
    }
}

bool SimProcess::waitFor(const std::string& condition, std::chrono::milliseconds timeout) const {
    try {
        // For example, condition "closed mono" with 10 s sends "wait closed mono 10000".
        control("wait " + condition + " " + std::to_string(timeout.count()));
        return true;
    } catch (const std::runtime_error& error) {
        // Only kivsim's unmet-condition message contains ": not so after "; every other refusal
        // propagates.
        if (std::string(error.what()).find(": not so after ") != std::string::npos) {
            return false;
        }
        throw;
    }
}

bool SimProcess::waitEveryPadClosed(std::chrono::milliseconds timeout) const {
    // One deadline is shared by all pads, so the total wait stays within `timeout`.
    const auto deadline = Clock::now() + timeout;
    for (const auto& pad : padNames()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped at zero so that a late pad is still asked once rather than given a negative
        // timeout.
        if (!waitFor("closed " + pad, std::max(left, std::chrono::milliseconds(0)))) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> SimProcess::padNames() const {
    // "list" starts each pad's block with "NAME: " at the left margin.
    std::vector<std::string> names;
    std::istringstream lines(control("list"));
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        // Indented lines are details inside a block, so only a top-level line such as "mono: ..."
        // yields a name ("mono").
        if (!line.empty() && line[0] != ' ' && colon != std::string::npos) {
            names.push_back(line.substr(0, colon));
        }
    }
    return names;
}

fs::path SimProcess::screen(const std::string& pad) const {
    return directory_ / pad / "screen.png";
}

std::string SimProcess::log() const {
    std::ifstream file(root_ / "kivsim.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

SimProcess::Holder SimProcess::hold(const std::string& hidPath, bool exclusive) const {
    Pipe input;
    Pipe output;
    // The holder gets stdin from a pipe kept by the Holder, and its stderr stays with the test.
    const pid_t pid = spawn({kivsimPath().string(), "hold", directory_.string(), hidPath,
                             exclusive ? "exclusive" : "shared"},
                            input.read, output.write, {});
    // The child's ends are closed here so that EOF works in both directions.
    closeFd(input.read);
    closeFd(output.write);
    const auto line = readLine(output.read, Clock::now() + std::chrono::seconds(30));
    closeFd(output.read);
    int result = -1;
    // "held" gives 0, "error 5" gives 5, and anything else, a timeout included, gives -1.
    if (line == "held") {
        result = 0;
    } else if (line.rfind("error ", 0) == 0) {
        result = std::atoi(line.c_str() + 6);
    }
    return Holder(pid, input.write, result);
}

// The moved-from Holder gets -1 for both, so its destructor closes and waits for nothing.
SimProcess::Holder::Holder(Holder&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)),
      result_(other.result_) {}

SimProcess::Holder::~Holder() {
    closeFd(input_); // end of input: the holder lets go and exits
    if (pid_ > 0) {
        // The holder gets 10 s to exit on its own after EOF before terminate signals it.
        if (!waitForExit(pid_, Clock::now() + std::chrono::seconds(10))) {
            int status = 0;
            terminate(pid_, status);
        }
    }
}

} // namespace Tabrix::Testing
