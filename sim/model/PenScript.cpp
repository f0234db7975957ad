/*
 * Turns a trace, a tap or a pause into a Step, and plays queued steps against a steady clock. Each
 * sample's time is an offset from its step's start. next() walks the front step's samples through
 * index_ and stepStart_, drops the step once its length has passed, and starts the next step where
 * the last one ended. The caller uses nextDue() to know when to call next() again, and calls
 * next() repeatedly until it returns nothing.
 */
#include "sim/model/PenScript.h"

#include <algorithm>
#include <stdexcept>

namespace Tabrix::Kivsim {
namespace {

// A step that ends this far behind (a stalled machine) lets the next start from now. Within
// a step the pen keeps its pace however late the entries go out: the pad sampled them then.
constexpr auto maxLag = std::chrono::milliseconds(200);

// A rate of zero counts as one report a second. The division truncates: 200 gives 5000 µs, and 3
// gives 333333 µs.
std::chrono::microseconds periodOf(unsigned reportRate) {
    return std::chrono::microseconds(1'000'000 / std::max(1u, reportRate));
}

} // namespace

// The first guess maps the pixel's centre, (2·pixel+1)/2, onto the tablet. With 800 pixels and
// tabletMax 15999, pixel 0 gives 16000/1600 = 10, and 10·800/16000 floors back to 0.
std::uint16_t tabletCoordinate(std::uint16_t pixel, std::uint16_t screenSize,
                               std::uint16_t tabletMax) {
    // Returning early keeps the divisions below from dividing by zero.
    if (screenSize == 0) {
        return 0;
    }
    // 64 bits hold (2·65535+1)·65536 without overflow.
    const std::uint64_t cells = std::uint64_t{tabletMax} + 1;
    const auto back = [&](std::uint64_t tablet) {
        return tablet * screenSize / cells;
    };
    std::uint64_t tablet = std::min<std::uint64_t>(
        (2 * std::uint64_t{pixel} + 1) * cells / (2 * screenSize), tabletMax);
    // A tablet hardly finer than the screen rounds the centre into a neighbour.
    while (back(tablet) < pixel && tablet < tabletMax) {
        ++tablet;
    }
    while (back(tablet) > pixel && tablet > 0) {
        --tablet;
    }
    return static_cast<std::uint16_t>(tablet);
}

PenScript::Step PenScript::traceStep(const PenTrace& trace, unsigned reportRate) {
    // The samples are copied into shared, immutable storage, so copies of the Step share one
    // vector.
    auto samples = std::make_shared<std::vector<TimedSample>>(trace.samples);
    const auto last = samples->empty() ? std::chrono::microseconds{0} : samples->back().at;
    // The step ends one period after its last sample. An empty trace lasts exactly one period.
    return {"trace " + trace.name, std::move(samples), last + periodOf(reportRate)};
}

PenScript::Step PenScript::tapStep(std::uint16_t x, std::uint16_t y, const PenGeometry& geometry) {
    const auto point = std::to_string(x) + "," + std::to_string(y);
    // A pixel equal to the width or height is already off the screen.
    if (x >= geometry.screenWidth || y >= geometry.screenHeight) {
        throw std::invalid_argument("tap " + point + " is off the pad's " +
                                    std::to_string(geometry.screenWidth) + "x" +
                                    std::to_string(geometry.screenHeight) + " screen");
    }
    PenSample at;
    at.x = tabletCoordinate(x, geometry.screenWidth, geometry.tabletMaxX);
    at.y = tabletCoordinate(y, geometry.screenHeight, geometry.tabletMaxY);

    const auto period = periodOf(geometry.reportRate);
    auto samples = std::make_shared<std::vector<TimedSample>>();
    std::chrono::microseconds now{0};
    const auto add = [&](std::uint8_t rdy, std::uint8_t sw, std::uint16_t pressure,
                         unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            PenSample sample = at;
            sample.rdy = rdy;
            sample.sw = sw;
            sample.pressure = pressure;
            samples->push_back({now, sample});
            now += period;
        }
    };
    // At 200 reports a second this is 20 touching samples, 100 ms. Below 30 a second it stays at
    // 3.
    const unsigned touching = std::max(3u, geometry.reportRate / 10); // about 100 ms
    // The sequence is 2 hovering, then touching, then 2 lifted, then 1 out of range. At 200/s that
    // is 25 samples, and the step lasts 125 ms.
    add(1, 0, 0, 2);                                                  // hovering over the point
    add(1, 1, static_cast<std::uint16_t>(geometry.maxPressure / 2), touching);
    add(1, 0, 0, 2); // lifted, still in range
    add(0, 0, 0, 1); // gone
    return {"tap " + point, std::move(samples), now};
}

PenScript::Step PenScript::pauseStep(std::chrono::milliseconds length) {
    // With no samples, next() only waits for the length to pass.
    return {"pause " + std::to_string(length.count()), std::make_shared<std::vector<TimedSample>>(),
            length};
}

void PenScript::append(Step step) {
    if (steps_.size() >= maxSteps) {
        throw std::length_error("the pad already has " + std::to_string(maxSteps) +
                                " steps to play");
    }
    steps_.push_back(std::move(step));
}

void PenScript::clear() noexcept {
    steps_.clear();
    index_ = 0;
    stepStart_.reset();
}

void PenScript::restartStep() noexcept {
    // Clearing stepStart_ makes the next call to next() give the front step a fresh time zero.
    index_ = 0;
    stepStart_.reset();
}

std::optional<PenScript::Clock::time_point> PenScript::nextDue() const {
    if (steps_.empty()) {
        return std::nullopt;
    }
    if (!stepStart_) {
        // The zero time_point is always in the past, so an unstarted step is due at once.
        return Clock::time_point{};
    }
    const auto& step = steps_.front();
    // Once every sample has been handed out, only the step's end remains due.
    if (index_ == step.samples->size()) {
        return *stepStart_ + step.length;
    }
    return *stepStart_ + (*step.samples)[index_].at;
}

std::optional<TimedSample> PenScript::next(Clock::time_point now,
                                           std::chrono::microseconds period) {
    // The loop lets several ended steps drop in one call before a sample is returned.
    while (!steps_.empty()) {
        if (!stepStart_) {
            stepStart_ = now;
        }
        const auto& step = steps_.front();
        const auto& samples = *step.samples;
        if (index_ == samples.size()) {
            const auto end = *stepStart_ + step.length;
            if (end > now) {
                return std::nullopt;
            }
            steps_.pop_front();
            index_ = 0;
            // A step that ended within maxLag hands its end time on, which keeps the timing
            // seamless. For example, an end 50 ms ago starts the next step at that end, while an
            // end 300 ms ago starts it at now.
            stepStart_ = now - end > maxLag ? now : end;
            if (steps_.empty()) {
                // A step appended later then starts when next() first sees it, not at a stale
                // time.
                stepStart_.reset();
            }
            continue;
        }
        const auto due = *stepStart_ + samples[index_].at;
        if (due > now) {
            return std::nullopt;
        }
        lastDue_ = due;
        TimedSample entry = samples[index_];
        // The recording's own pace, but never faster than the pad's report rate.
        if (++index_ < samples.size()) {
            const auto gap = samples[index_].at - samples[index_ - 1].at;
            if (gap < period) {
                *stepStart_ += period - gap;
            }
        }
        return entry;
    }
    return std::nullopt;
}

} // namespace Tabrix::Kivsim
