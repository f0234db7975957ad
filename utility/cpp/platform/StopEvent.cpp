#include "utility/cpp/platform/StopEvent.h"

#include "utility/cpp/Win32Error.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Tabrix::Platform {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) {
        Win32::throw_win32api_error(Win32::ERROR_NOT_ENOUGH_MEMORY_CODE);
    }
}

void StopEvent::set() {
    const std::uint64_t one = 1;
    // The flag first: whoever the descriptor wakes must find the event set.
    set_.store(true, std::memory_order_release);
    // A full counter (EAGAIN) is still set, which is all a manual-reset event needs.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void StopEvent::reset() {
    set_.store(false, std::memory_order_release);
    std::uint64_t drained = 0;
    while (::read(fd_.get(), &drained, sizeof drained) < 0 && errno == EINTR) {
    }
}

bool StopEvent::isSet() const {
    return set_.load(std::memory_order_acquire);
}

} // namespace Tabrix::Platform
