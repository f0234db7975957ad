/*
 * Starts kiv_umockdev_bridge as a child process under umockdev's preload library and reads the
 * testbed root it prints, so tests can run programs against that testbed. The constructor spawns
 * the bridge with its standard output on a pipe and waits up to 30 seconds for that first line.
 * The destructor sends SIGTERM and falls back to SIGKILL after 10 seconds. environment() hands
 * programs the same preload setup plus paths under the root. NodeHolder uses that environment to
 * keep a device node locked from a separate shell.
 */
#include "umockdev/UmockdevBridgeProcess.h"

#include "utility/cpp/unique_handle.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* PreloadLibrary = "libumockdev-preload.so.0";

// In a sanitizer build the preload library comes before AddressSanitizer's runtime, which
// it would otherwise refuse.
std::string sanitizerOptions() {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string own = "verify_asan_link_order=0";
    // Adds to any ASAN_OPTIONS already set, with a colon between. For example, "detect_leaks=0"
    // becomes "detect_leaks=0:verify_asan_link_order=0".
    return options != nullptr && *options != '\0' ? std::string(options) + ":" + own : own;
}

// The bridge creates its testbed under preload, so that umockdev sees the testbed's /sys.
std::vector<std::string> bridgeEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // Drops the caller's own entries for these three variables, so the bridge gets exactly one
        // of each: the ones pushed below.
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0 &&
            std::strncmp(*entry, "UMOCKDEV_DIR=", 13) != 0 &&
            std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) {
            entries.emplace_back(*entry);
        }
    }
    entries.push_back(std::string("LD_PRELOAD=") + PreloadLibrary);
    entries.push_back("ASAN_OPTIONS=" + sanitizerOptions());
    return entries;
}

// The pointers point into `strings`, so those strings must outlive the result and must not be
// resized. The trailing null ends the list, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& text : strings) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// The first line the bridge prints, or nothing by the deadline or at its end.
std::string firstLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {};
        }
        pollfd wait{fd, POLLIN, 0};
        // A timeout or an interrupted poll loops back, and the deadline check above ends the wait.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char c = 0;
        const auto got = ::read(fd, &c, 1);
        // End of file means the bridge exited or closed its output before printing a full line.
        if (got <= 0) {
            return {};
        }
        if (c == '\n') {
            return text;
        }
        text += c;
    }
}

} // namespace

UmockdevBridgeProcess::UmockdevBridgeProcess(const std::filesystem::path& simulator) {
    int pipeEnds[2];
    // O_CLOEXEC keeps both pipe ends out of the bridge; only the dup2 copy on its standard output
    // survives exec.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    unique_fd readEnd(pipeEnds[0]);
    unique_fd writeEnd(pipeEnds[1]);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    std::vector<std::string> argv{KIV_UMOCKDEV_BRIDGE, simulator.string()};
    auto envp = bridgeEnvironment();
    const int failed = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr,
                                     pointers(argv).data(), pointers(envp).data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    // Closing the parent's write end lets read see end of file when the bridge dies, instead of
    // waiting out the deadline.
    writeEnd.reset();
    // If no line comes, the child is killed and reaped, so no zombie is left behind.
    root_ = firstLine(readEnd.get(), std::chrono::steady_clock::now() + 30s);
    if (root_.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("kiv_umockdev_bridge did not lay out the pads");
    }
}

UmockdevBridgeProcess::~UmockdevBridgeProcess() {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A return of 0 means the child still runs; its pid or -1 ends the loop.
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(5ms); // waitpid has no timeout of its own
    }
}

EnvironmentChanges UmockdevBridgeProcess::environment() const {
    return {
        {"KIV_SIM_DIR", std::nullopt},    {"KIV_DEBUG", std::nullopt},
        {"UMOCKDEV_DIR", root_.string()}, {"KIV_UDEV_DATA_DIR", (root_ / "run/udev/data").string()},
        {"LD_PRELOAD", PreloadLibrary},   {"ASAN_OPTIONS", sanitizerOptions()}};
}

// The shell opens the node on descriptor 9 and takes a non-blocking flock on it. It creates held_
// only once the lock is held, then execs sleep so the descriptor, and the lock, stay for up to 300
// seconds. If the lock is already taken, flock -n fails, held_ never appears, and the constructor
// throws after 30 seconds.
NodeHolder::NodeHolder(const UmockdevBridgeProcess& bridge, const std::string& node, bool exclusive)
    : held_(bridge.root() / ("held-" + std::to_string(::getpid()))),
      run_("/bin/sh",
           {"-c", "exec 9<>" + node + " && flock " + (exclusive ? "-x" : "-s") + " -n 9 && : > " +
                      held_.string() + " && exec sleep 300"},
           bridge.environment()) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(held_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the holder did not lock " + node);
        }
        std::this_thread::sleep_for(5ms); // the shell says it holds the lock by this file
    }
}

} // namespace Tabrix::Kivutilities::Testing
