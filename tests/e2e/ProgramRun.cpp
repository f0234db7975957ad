/*
 * Starts a built program with `posix_spawn`. Its standard input is /dev/null, and its standard
 * output and error go to pipes. The parent environment is copied with some variables replaced or
 * removed. `wait` drains both pipes with `poll` until each reaches end of file or the deadline
 * passes, then reaps the child with `wait4` to get the exit code and peak memory. `pid_` is set to
 * -1 once reaped, so the destructor only kills and reaps a child that `wait` never collected.
 */
#include "e2e/ProgramRun.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Tabrix::Kivutilities::Testing {
namespace {

// Drops every inherited variable named in `changes`, then appends those that carry a value. For
// example, `{KIV_DEBUG: nullopt, KIV_SIM_DIR: "/tmp/x"}` removes an inherited `KIV_DEBUG=1` and
// adds `KIV_SIM_DIR=/tmp/x` at the end. An entry with no '=' is compared by its whole text.
std::vector<std::string> changedEnvironment(const EnvironmentChanges& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        if (changes.count(name) == 0) {
            result.push_back(variable);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

// The pointers point into `texts`, so they stay valid only while that vector is left unchanged.
// The trailing null is the terminator `posix_spawn` requires for argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// A pipe whose ends do not leak into other children.
std::array<unique_fd, 2> makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// Ties init and destroy of the file actions to scope, so they are released on the throwing paths
// too.
class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

} // namespace

// A relative name is joined to the `KIV_PROGRAM_DIR` build definition; for example, "wipecon"
// becomes that directory plus "/wipecon".
std::string programPath(const std::string& program) {
    if (!program.empty() && program.front() == '/') {
        return program; // a system program, by its full path
    }
    return std::string(KIV_PROGRAM_DIR) + "/" + program;
}

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
                       const EnvironmentChanges& environment, ErrorOutput errorOutput) {
    auto out = makePipe();
    auto err = makePipe();
    if (errorOutput == ErrorOutput::closedPipe) {
        err[0].reset(); // every write of the program to standard error meets a closed pipe
    }
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out[1].get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err[1].get(), STDERR_FILENO);

    std::vector<std::string> argv{programPath(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = changedEnvironment(environment);
    // The two `pointers` vectors are temporaries that live until the end of this full expression,
    // which covers the whole spawn call.
    const int failed = ::posix_spawn(&pid_, argv[0].c_str(), actions.get(), nullptr,
                                     pointers(argv).data(), pointers(envp).data());
    if (failed != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    // Only the read ends are kept. The write ends close when `out` and `err` leave scope, so the
    // child then holds the only writers and the reads reach end of file once it exits.
    out_ = std::move(out[0]);
    err_ = std::move(err[0]);
}

ProgramRun::~ProgramRun() {
    // `pid_` stays -1 if spawning threw and is reset by `wait`, so only an uncollected child is
    // killed.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

ProgramResult ProgramRun::wait(std::chrono::seconds limit) {
    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::pair<unique_fd*, std::string*>, 2> streams{
        {{&out_, &result.out}, {&err_, &result.err}}};
    // An end that is reset turns -1 in the next poll array, so the loop stops when both pipes have
    // reached end of file or failed.
    while (out_.valid() || err_.valid()) {
        std::array<pollfd, 2> watched{};
        for (std::size_t i = 0; i < streams.size(); ++i) {
            watched[i] = {streams[i].first->get(), POLLIN, 0}; // -1 is ignored by poll
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // At the deadline the child is killed. The `wait4` below then reaps it, and `exitCode`
        // stays -1 because it did not exit normally.
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            break;
        }
        if (::poll(watched.data(), watched.size(), static_cast<int>(left.count())) < 0 &&
            errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::read(watched[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                streams[i].second->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                streams[i].first->reset();
            }
        }
    }
    int status = 0;
    rusage usage{};
    // Blocks until the child ends. `ru_maxrss` is reported in KiB on Linux.
    if (::wait4(std::exchange(pid_, -1), &status, 0, &usage) > 0) {
        result.peakResidentKiB = usage.ru_maxrss;
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        }
    }
    return result;
}

// The temporary run is waited for with the default 120-second limit.
ProgramResult runProgram(const std::string& program, const EnvironmentChanges& environment,
                         const std::vector<std::string>& arguments) {
    return ProgramRun(program, arguments, environment).wait();
}

} // namespace Tabrix::Kivutilities::Testing
