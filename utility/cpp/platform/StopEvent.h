#pragma once

#include "utility/cpp/Export.h"

#include "utility/cpp/unique_handle.h"

#include <atomic>

namespace Tabrix::Platform {

/// A manual-reset event that a blocking read can wait on together with its device
/// (an eventfd: poll() sees it readable while it is set). isSet() reads a flag beside it:
/// readers ask before every read, and a poll each time cost as much as the read.
class KIV_EXPORT StopEvent {
public:
    StopEvent(); ///< throws std::system_error (win32api) when no descriptor can be made
    void set();
    void reset();
    /// Whether set() came after the last reset().
    [[nodiscard]] bool isSet() const;
    /// The descriptor poll() sees readable while the event is set.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    Tabrix::unique_fd fd_;
    std::atomic<bool> set_{false};
};

} // namespace Tabrix::Platform
