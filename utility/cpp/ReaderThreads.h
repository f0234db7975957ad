#pragma once

// What every transport's reader thread does first: a name for debuggers and a best-effort
// priority raise; and how such a thread is started for its starter's owner.

#include "utility/cpp/Diagnostics.h"

#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace Tabrix {

// Linux keeps 15 characters of a thread's name; the rest is cut.
inline void nameThisThread(std::string_view name) noexcept {
    constexpr std::size_t LinuxNameLimit = 15;
    const std::string cut(name.substr(0, LinuxNameLimit));
    pthread_setname_np(pthread_self(), cut.c_str());
}

// The top of the normal scheduling range, which needs a privilege that an ordinary user
// lacks; the thread then keeps the default priority.
inline void raiseThisThreadPriority() noexcept {
    constexpr int HighestNice = -20;
    static_cast<void>(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), HighestNice));
}

// A thread that works for whoever started it: its diagnostics go where the starter's go.
template <typename Body> std::thread routedThread(Body body) {
    return std::thread([route = Diagnostics::currentRoute(), body = std::move(body)]() mutable {
        const Diagnostics::ThreadRoute owner(std::move(route));
        body();
    });
}

} // namespace Tabrix
