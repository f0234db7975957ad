#pragma once

// A signer at the pad: steps played once each, in order (a recorded signature, a tap on a
// screen point, the pen away for a while), instead of the pad's looping trace.

#include "sim/model/PenTrace.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace Tabrix::Kivsim {

// The pad's surfaces, for turning a screen point into the tablet point under it.
struct PenGeometry {
    std::uint16_t screenWidth = 0;
    std::uint16_t screenHeight = 0;
    std::uint16_t tabletMaxX = 0;
    std::uint16_t tabletMaxY = 0;
    std::uint16_t maxPressure = 0;
    unsigned reportRate = 0; // samples per second, > 0
};

// The tablet coordinate nearest the centre of screen pixel `pixel` on an axis of `screenSize`
// pixels and tablet maximum `tabletMax`; a host that maps tablet to screen with
// floor(tablet * screenSize / (tabletMax + 1)) finds `pixel` again.
std::uint16_t tabletCoordinate(std::uint16_t pixel, std::uint16_t screenSize,
                               std::uint16_t tabletMax);

class PenScript {
public:
    using Clock = std::chrono::steady_clock;

    // One step: its samples (times from the step's start) and how long it lasts.
    struct Step {
        std::string what; // for `list`: "trace NAME", "tap X,Y", "pause MS"
        std::shared_ptr<const std::vector<TimedSample>> samples;
        std::chrono::microseconds length{0};
    };

    // A recorded trace, once: it lasts until one report period after its last entry.
    static Step traceStep(const PenTrace& trace, unsigned reportRate);
    // The pen comes into range over screen pixel (x, y), touches down with half the maximum
    // pressure and the tip switch for about 100 ms, lifts and leaves. std::invalid_argument
    // when the point is off the screen.
    static Step tapStep(std::uint16_t x, std::uint16_t y, const PenGeometry& geometry);
    // The pen out of range for `length`: no reports.
    static Step pauseStep(std::chrono::milliseconds length);

    // Steps queue behind those not yet played; at most `maxSteps` wait at a time.
    static constexpr std::size_t maxSteps = 64;
    void append(Step step); // std::length_error beyond maxSteps
    // Drops every step still to play, the one under way too.
    void clear() noexcept;

    [[nodiscard]] bool finished() const noexcept { return steps_.empty(); }
    [[nodiscard]] std::size_t stepsLeft() const noexcept { return steps_.size(); }
    [[nodiscard]] const std::deque<Step>& steps() const noexcept { return steps_; }

    // When the next entry (or the end of a step without more) is due; nothing when every
    // step has played. A step not yet started is due at once.
    [[nodiscard]] std::optional<Clock::time_point> nextDue() const;
    // The next entry due at `now`, if any; a step that ends is dropped and the next starts
    // where it ended. Entries come at least `period` apart. Call again until nothing comes:
    // entries a stalled machine delivers late come all at once, each at its own due time.
    std::optional<TimedSample> next(Clock::time_point now, std::chrono::microseconds period);
    // When the entry that next() gave last was due: when the pad sampled it.
    [[nodiscard]] Clock::time_point lastDue() const noexcept { return lastDue_; }
    // The host stopped listening: the step under way starts over when one listens again.
    void restartStep() noexcept;

private:
    std::deque<Step> steps_;
    std::size_t index_ = 0;                      // of the next entry of steps_.front()
    std::optional<Clock::time_point> stepStart_; // when the front step's time 0 was
    Clock::time_point lastDue_;
};

} // namespace Tabrix::Kivsim
