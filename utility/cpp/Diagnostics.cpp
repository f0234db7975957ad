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

// The sink is called outside the lock, so that it may itself report, or install another.
void deliver(Kind kind, const std::string& line) {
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
