/*
 * Sends each diagnostic line to one of two places: the calling thread's Route, when a ThreadRoute
 * has set one (even a route with an empty sink, which drops the line), or else the process-wide
 * sink that install() keeps under a mutex. The process sink sits in a shared_ptr so deliver() can
 * copy it, drop the lock, and call it while install() swaps in another.
 */
#include "utility/cpp/Diagnostics.h"

#include <memory>
#include <mutex>
#include <utility>

namespace Tabrix::Diagnostics {
namespace {

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
};

Installed& installed() {
    static Installed state;
    return state;
}

// Per thread, so a new thread starts with no route and reports to the process sink until it sets
// one of its own.
thread_local std::shared_ptr<Route> threadRoute;
thread_local bool inRouteSink = false;

// The sink is called outside the lock, so that it may itself report, or install another.
void deliver(Kind kind, const std::string& line) {
    if (threadRoute) {
        threadRoute->deliver(kind, line);
        return;
    }
    std::shared_ptr<const Sink> sink;
    {
        const std::lock_guard lock(installed().mutex);
        sink = installed().sink;
    }
    if (sink) {
        (*sink)(kind, line);
    }
}

} // namespace

void Route::deliver(Kind kind, const std::string& line) const {
    if (!sink_ || inRouteSink) {
        return;
    }
    inRouteSink = true;
    try {
        sink_(kind, line);
    } catch (...) {
        // Cleared before rethrowing, or every later line on this thread would be dropped.
        inRouteSink = false;
        throw;
    }
    inRouteSink = false;
}

std::shared_ptr<Route> currentRoute() noexcept {
    return threadRoute;
}

ThreadRoute::ThreadRoute(std::shared_ptr<Route> route) noexcept
    : previous_(std::exchange(threadRoute, std::move(route))) {}

ThreadRoute::~ThreadRoute() {
    threadRoute = std::move(previous_);
}

Sink install(Sink sink) {
    auto replacement = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    const std::lock_guard lock(installed().mutex);
    const auto previous = std::exchange(installed().sink, std::move(replacement));
    return previous ? *previous : Sink{};
}

void hint(const std::string& line) {
    deliver(Kind::hint, line);
}

void debug(const std::string& line) {
    deliver(Kind::debug, line);
}

} // namespace Tabrix::Diagnostics
