#pragma once

// The capture shared between the pad's worker (samples), the window (clicks, drawing) and the
// program's main thread (how it ended). The first ending wins: OK or Cancel from the capture, or
// a timeout, a removed pad, a failure or a signal from outside.

#include "utilities/sign/Capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

// `refused`: the prompt or a label does not fit the pad's screen; nothing was shown.
enum class Ending { none, ok, cancelled, timeout, removed, failed, interrupted, refused };

struct FittedPrompt;

struct EndingReport {
    Ending ending = Ending::none;
    std::string message;                        // what failed, or which signal came
    std::chrono::system_clock::time_point at{}; // when it ended
};

// The ink the window has not drawn yet.
struct InkUpdate {
    bool cleared = false; // forget what was drawn before `samples`
    Samples samples;      // in order; `startsStroke` marks each stroke's first
    std::vector<bool> startsStroke;
    bool okEnabled = false; // as the capture stands after `samples`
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
    // when given, is told of the prompt and of the capture's samples, strokes and buttons, in
    // order, while the capture is locked: it must not call back into this object.
    explicit CaptureControl(std::function<void()> onEnded = {},
                            EmptySignature empty = EmptySignature::refused,
                            CaptureEvents* events = nullptr)
        : onEnded_(std::move(onEnded)), empty_(empty), events_(events) {}

    // The capture starts once the pad's screen and tablet are known; `prompt` as the pad shows
    // it, for the window to show alike.
    void begin(const CaptureGeometry& geometry,
               std::shared_ptr<const FittedPrompt> prompt = nullptr);
    // Nothing until the capture has begun.
    [[nodiscard]] std::optional<CaptureGeometry> geometry() const;
    [[nodiscard]] std::shared_ptr<const FittedPrompt> prompt() const;

    void add(const Sample& sample);
    void press(Button button);
    // Ends the capture unless it has ended already.
    void end(Ending ending, std::string message = {});

    [[nodiscard]] EndingReport ending() const;
    // Waits until the capture ends or the deadline passes (none: no deadline).
    EndingReport waitForEnding(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;

    // How many times Clear emptied the strokes.
    [[nodiscard]] std::uint64_t clears() const;
    // Whether OK would end the capture now (before it began: whether it will from the start).
    [[nodiscard]] bool okEnabled() const;
    // Waits until the capture has begun and OK's state differs from `shown`, and answers the
    // new state; nothing once the capture ended or `stop` was asked.
    std::optional<bool> waitForOkChange(bool shown, std::stop_token stop) const;

    // A copy of the strokes so far.
    [[nodiscard]] std::vector<Stroke> strokes() const;
    // A copy of every sample kept so far, and the stroke of each.
    [[nodiscard]] std::pair<Samples, SampleStrokes> samples() const;
    // The ink since the last call.
    InkUpdate takeInk();

private:
    void endLocked(std::unique_lock<std::mutex>& lock, Ending ending, std::string message);
    void followCapture(std::unique_lock<std::mutex>& lock);
    [[nodiscard]] bool okEnabledLocked() const;

    mutable std::mutex mutex_;
    // Told when the capture ends and when OK's state changes.
    mutable std::condition_variable_any changed_;
    std::optional<Capture> capture_;
    CaptureGeometry geometry_;
    std::shared_ptr<const FittedPrompt> prompt_;
    EndingReport ending_;
    std::function<void()> onEnded_;
    EmptySignature empty_;
    bool okWasEnabled_ = false; // as last told through changed_
    CaptureEvents* events_;
    // What takeInk handed out: the clears seen, the stroke and sample it stopped at.
    std::uint64_t clearsTaken_ = 0;
    std::size_t strokeTaken_ = 0;
    std::size_t sampleTaken_ = 0;
};

} // namespace Tabrix::Kivutilities::Sign
