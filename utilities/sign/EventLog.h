#pragma once

// The capture's events as JSON lines, for a program that follows the signing live: one line an
// event, written whole as it happens, each with its "event" and "t" (milliseconds since the
// log began). No line carries a coordinate or a pressure: those are the signer's.

#include "utilities/sign/Capture.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Tabrix::Kivutilities::Sign {

class EventLog : public CaptureEvents {
public:
    // Writes nothing.
    EventLog() = default;
    // Writes to `fd`, which stays the caller's.
    EventLog(int fd, std::chrono::steady_clock::time_point start) : fd_(fd), start_(start) {}

    void padChosen(std::string_view path);
    void promptShown() override;
    void strokeStarted() override;
    void strokeEnded(std::size_t samples) override;
    void buttonPressed(Button button, bool onPad, bool taken) override;
    // `reason`: ok, cancelled, timeout, removed, failed, interrupted, nopad or busy;
    // `message`: what was said on standard error, if anything.
    void ended(std::string_view reason, int status, std::string_view message = {});

    // What failed while writing; no line is written after it.
    [[nodiscard]] std::optional<std::string> failure() const;

private:
    void write(std::string_view event, const std::string& fields);

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::string> failure_;
};

} // namespace Tabrix::Kivutilities::Sign
