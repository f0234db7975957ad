#pragma once

#include "utility/cpp/unique_handle.h"

namespace Tabrix::Platform {

// A manual-reset event that a blocking read can wait on together with its device
// (an eventfd: poll() sees it readable while it is set).
class StopEvent {
public:
    StopEvent(); // throws std::system_error (win32api) when no descriptor can be made
    void set();
    void reset();
    [[nodiscard]] bool isSet() const;
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    Tabrix::unique_fd fd_;
};

} // namespace Tabrix::Platform
