#pragma once

#include "utility/cpp/Export.h"

// Where the library's own remarks go. The library never writes to the process's streams: it
// hands each line to the sink that the program installed. Without one every line is dropped,
// hints included, so a program that links the library and installs nothing hears nothing; the
// pad tools install theirs (standard error) as they start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tabrix::Diagnostics {

enum class Kind : std::uint8_t {
    hint,  ///< advice for the person at the program: why nothing works and what to do about it
    debug, ///< a developer's trace of a failure that the caller also hears of in its own words
};

/// Takes one line, without a line break. Called from any thread, by several at once.
using Sink = std::function<void(Kind kind, const std::string& line)>;

/// Makes `sink` the process's sink and answers the one it replaces (empty: none was).
KIV_EXPORT Sink install(Sink sink);

KIV_EXPORT void hint(const std::string& line);
KIV_EXPORT void debug(const std::string& line);

/// Where the lines go that arise on the threads working for one owner (a C interface context)
/// instead of the process's sink: its own sink, or nowhere when that is empty. Hints are
/// given once per kind and route rather than once per process.
class Route {
public:
    explicit Route(Sink sink) : sink_(std::move(sink)) {}
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;

    /// Hands `line` to the sink, unless this thread is inside the sink already: a sink that
    /// calls back into the library does not hear its own calls' lines, and cannot recurse.
    void deliver(Kind kind, const std::string& line) const;
    /// True the first time for `bit` on this route.
    bool firstTime(std::uint32_t bit) noexcept { return (given_.fetch_or(bit) & bit) == 0; }

private:
    const Sink sink_;
    std::atomic<std::uint32_t> given_{0};
};

/// The calling thread's route; null: the process's sink.
std::shared_ptr<Route> currentRoute() noexcept;

/// Sets the calling thread's route for one scope (a call, or a thread's whole life: a thread
/// started for the owner takes its starter's currentRoute()); the previous one comes back.
class ThreadRoute {
public:
    explicit ThreadRoute(std::shared_ptr<Route> route) noexcept;
    ThreadRoute(const ThreadRoute&) = delete;
    ThreadRoute& operator=(const ThreadRoute&) = delete;
    ~ThreadRoute();

private:
    std::shared_ptr<Route> previous_;
};

/// A sink for one scope; the replaced one comes back at its end.
class ScopedSink {
public:
    /// Installs `sink` until this object goes.
    explicit ScopedSink(Sink sink) : previous_(install(std::move(sink))) {}
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;
    ~ScopedSink() { install(std::move(previous_)); }

private:
    Sink previous_;
};

} // namespace Tabrix::Diagnostics
