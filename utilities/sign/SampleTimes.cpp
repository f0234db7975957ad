#include "utilities/sign/SampleTimes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tabrix::Kivutilities::Sign {
namespace {

constexpr std::int64_t countWrapMs = 65536;

// An arrival this much later than its run's period allows is late: a stall or a gap.
constexpr double lateUs = 3000;
// How far past a late arrival to look for the run coming back to its period (a stall
// delivering in a burst) before taking it as the start of a new run.
constexpr std::int64_t stallLookUs = 5'000'000;
// A period is read from a run of at least this many reports, none more than this apart.
constexpr std::size_t minRunForPeriod = 50;
constexpr std::int64_t runBreakUs = 20'000;
// The Capability report's one byte: a pad at this rate or faster says this.
constexpr std::uint16_t saturatedRate = 255;

// The period of hostUs[first, last), a run without gaps: the line under the earliest
// arrivals near its two ends (each report arrives after it was made, some of them promptly).
double periodOfRun(std::span<const std::int64_t> hostUs, std::size_t first, std::size_t last) {
    const std::size_t count = last - first;
    double period =
        static_cast<double>(hostUs[last - 1] - hostUs[first]) / static_cast<double>(count - 1);
    const std::size_t third = count / 3;
    for (int round = 0; round < 3; ++round) {
        const auto earliest = [&](std::size_t from, std::size_t to) {
            std::size_t best = from;
            double bestOffset = std::numeric_limits<double>::max();
            for (std::size_t i = from; i < to; ++i) {
                const double offset =
                    static_cast<double>(hostUs[i]) - static_cast<double>(i - first) * period;
                if (offset < bestOffset) {
                    bestOffset = offset;
                    best = i;
                }
            }
            return best;
        };
        const std::size_t a = earliest(first, first + third);
        const std::size_t b = earliest(last - third, last);
        period = static_cast<double>(hostUs[b] - hostUs[a]) / static_cast<double>(b - a);
    }
    return period;
}

} // namespace

const char* timeSourceName(TimeSource source) noexcept {
    return source == TimeSource::pad ? "pad" : "rate";
}

std::int64_t TimeCountUnwrapper::next(std::uint16_t count, std::int64_t hostUs) noexcept {
    if (!last_) {
        last_ = count;
        lastHostUs_ = hostUs;
        return 0;
    }
    // A count that went back wrapped: 0 .. 65535 ms forward.
    const std::int64_t step = (std::int64_t{count} - *last_ + countWrapMs) % countWrapMs;
    const std::int64_t hostMs = (hostUs - lastHostUs_) / 1000;
    std::int64_t wraps = 0;
    if (hostMs > step) {
        wraps = (hostMs - step + countWrapMs / 2) / countWrapMs;
    }
    elapsedMs_ += step + wraps * countWrapMs;
    last_ = count;
    lastHostUs_ = hostUs;
    return elapsedMs_;
}

std::optional<double> reportPeriodUs(std::span<const std::int64_t> hostUs,
                                     std::uint16_t reportedRate) {
    if (reportedRate != 0 && reportedRate < saturatedRate) {
        return 1e6 / reportedRate;
    }
    std::size_t bestFirst = 0;
    std::size_t bestLast = 0;
    std::size_t first = 0;
    for (std::size_t i = 1; i <= hostUs.size(); ++i) {
        if (i == hostUs.size() || hostUs[i] - hostUs[i - 1] > runBreakUs) {
            if (i - first > bestLast - bestFirst) {
                bestFirst = first;
                bestLast = i;
            }
            first = i;
        }
    }
    if (bestLast - bestFirst < minRunForPeriod) {
        return reportedRate != 0 ? std::optional(1e6 / reportedRate) : std::nullopt;
    }
    const double period = periodOfRun(hostUs, bestFirst, bestLast);
    if (!(period > 0)) {
        return std::nullopt;
    }
    return period;
}

SampleTimesUs rateTimes(std::span<const std::int64_t> hostUs, double periodUs) {
    SampleTimesUs times(hostUs.size());
    if (hostUs.empty()) {
        return times;
    }
    // Each run: its first sample's index and where its period line starts (the earliest any
    // of its samples allows).
    struct Run {
        std::size_t first;
        double start;
    };
    std::vector<Run> runs{{0, static_cast<double>(hostUs[0])}};
    const auto lineAt = [&](const Run& run, std::size_t i) {
        return run.start + static_cast<double>(i - run.first) * periodUs;
    };
    for (std::size_t i = 1; i < hostUs.size(); ++i) {
        Run& run = runs.back();
        const double late = static_cast<double>(hostUs[i]) - lineAt(run, i);
        if (late > lateUs + periodUs) {
            // A stall delivers late and catches up; after a gap the line is never met again.
            bool comesBack = false;
            for (std::size_t j = i + 1;
                 j < hostUs.size() && hostUs[j] - hostUs[i] <= stallLookUs && !comesBack; ++j) {
                comesBack = static_cast<double>(hostUs[j]) - lineAt(run, j) <= lateUs;
            }
            if (!comesBack) {
                runs.push_back({i, static_cast<double>(hostUs[i])});
                continue;
            }
        }
        run.start = std::min(run.start, static_cast<double>(hostUs[i]) -
                                            static_cast<double>(i - run.first) * periodUs);
    }
    std::int64_t previous = 0;
    std::size_t runIndex = 0;
    const double origin = runs.front().start;
    for (std::size_t i = 0; i < hostUs.size(); ++i) {
        if (runIndex + 1 < runs.size() && runs[runIndex + 1].first == i) {
            ++runIndex;
        }
        auto time = static_cast<std::int64_t>(std::llround(lineAt(runs[runIndex], i) - origin));
        if (i > 0 && time <= previous) {
            time = previous + 1;
        }
        times[i] = time;
        previous = time;
    }
    return times;
}

TimeSource assignTimes(Samples& samples, std::uint16_t reportedRate) {
    const auto counted = [](const Sample& s) {
        return s.timeCount.has_value();
    };
    const auto firstCounted = std::find_if(samples.begin(), samples.end(), counted);
    if (firstCounted != samples.end() && std::all_of(firstCounted, samples.end(), counted)) {
        TimeCountUnwrapper unwrapper;
        for (auto sample = firstCounted; sample != samples.end(); ++sample) {
            sample->timeUs = unwrapper.next(*sample->timeCount, sample->hostUs) * 1000;
        }
        // Reports sent before the pad took up its clocked pen mode came while pen data was
        // being turned on and were taken late, together: a report period apart before the
        // first one with a count, or by the host's clock when the period is unknown.
        const auto first = static_cast<std::size_t>(firstCounted - samples.begin());
        SampleTimesUs hostUs;
        hostUs.reserve(samples.size());
        for (const Sample& sample : samples) {
            hostUs.push_back(sample.hostUs);
        }
        const std::optional<double> period = reportPeriodUs(hostUs, reportedRate);
        for (std::size_t i = first; i-- > 0;) {
            const std::int64_t before =
                period ? -static_cast<std::int64_t>(std::llround(*period * double(first - i)))
                       : samples[i].hostUs - samples[first].hostUs;
            samples[i].timeUs = std::min(before, samples[i + 1].timeUs - 1);
        }
        const std::int64_t origin = samples.front().timeUs;
        for (Sample& sample : samples) {
            sample.timeUs -= origin;
        }
        return TimeSource::pad;
    }
    SampleTimesUs hostUs;
    hostUs.reserve(samples.size());
    for (const Sample& sample : samples) {
        hostUs.push_back(sample.hostUs);
    }
    const std::optional<double> period = reportPeriodUs(hostUs, reportedRate);
    if (!period) {
        // Too few reports to tell a rate: the host's own times, kept in order.
        std::int64_t previous = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::int64_t time = hostUs[i] - hostUs[0];
            samples[i].timeUs = i > 0 && time <= previous ? previous + 1 : time;
            previous = samples[i].timeUs;
        }
        return TimeSource::rate;
    }
    const SampleTimesUs times = rateTimes(hostUs, *period);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i].timeUs = times[i];
    }
    return TimeSource::rate;
}

} // namespace Tabrix::Kivutilities::Sign
