#pragma once

// The capture shared between the pad's worker (samples), the window (clicks, drawing) and the
// program's main thread (how it ended). The first ending wins: OK or Cancel from the capture, or
// a timeout, a removed pad, a failure or a signal from outside.

#include "utilities/sign/Capture.h"
#include "utilities/sign/EventLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

enum class Ending { none, ok, cancelled, timeout, removed, failed, interrupted };

struct EndingReport {
    Ending ending = Ending::none;
    std::string message; // what failed, or which signal came
};

// The ink the window has not drawn yet.
struct InkUpdate {
    bool cleared = false; // forget what was drawn before `samples`
    Samples samples;      // in order; `startsStroke` marks each stroke's first
    std::vector<bool> startsStroke;
};

// What the capture knows of the pad once it has begun.
struct CaptureGeometry {
    TabletMapping mapping;
    PromptLayout layout;
    std::uint16_t maxPressure = 0;
};

class CaptureControl {
public:
    // Called once, on the thread that ended the capture, after the ending is set. `events`,
    // when given, is told of the prompt and of the capture's strokes and buttons, in order.
    explicit CaptureControl(std::function<void()> onEnded = {}, EventLog* events = nullptr)
        : onEnded_(std::move(onEnded)), events_(events) {}

    // The capture starts once the pad's screen and tablet are known.
    void begin(const CaptureGeometry& geometry);
    // Nothing until the capture has begun.
    [[nodiscard]] std::optional<CaptureGeometry> geometry() const;

    void add(const Sample& sample);
    void press(Button button);
    // Ends the capture unless it has ended already.
    void end(Ending ending, std::string message = {});

    [[nodiscard]] EndingReport ending() const;
    // Waits until the capture ends or the deadline passes (none: no deadline).
    EndingReport waitForEnding(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

    // A copy of the strokes so far.
    [[nodiscard]] std::vector<Stroke> strokes() const;
    // The ink since the last call.
    InkUpdate takeInk();

private:
    void endLocked(std::unique_lock<std::mutex>& lock, Ending ending, std::string message);
    void followCapture(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::optional<Capture> capture_;
    CaptureGeometry geometry_;
    EndingReport ending_;
    std::function<void()> onEnded_;
    EventLog* events_;
    // What takeInk handed out: the clears seen, the stroke and sample it stopped at.
    std::uint64_t clearsTaken_ = 0;
    std::size_t strokeTaken_ = 0;
    std::size_t sampleTaken_ = 0;
};

} // namespace Tabrix::Kivutilities::Sign
