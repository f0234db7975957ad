#pragma once

// The time of each pen sample, good to about a millisecond, from one of two sources.
//
// pad: the pad's own 16-bit time count, in milliseconds, unwrapped. A count that steps back
// has wrapped; how many more times it wrapped in a long gap between two reports is the number
// that brings the pad's elapsed time nearest the host's, so only a host clock off by more than
// half a wrap (32.8 s) between two reports could mislead it. Equal counts give equal times: the
// pad sent them.
//
// rate: a pad without a clock of its own sends its reports a fixed period apart while the pen
// is in range. A run of reports keeps that period, its start set where the host's arrival
// times allow (the earliest any report of the run could have been sampled, since a report is
// never read before it was made); a new run, after the pen was away, starts again from the
// host's clock. A stall of the host that delivers late reports in a burst does not start a
// new run: the run's later reports come back to its period. The period is the one the pad's
// Capability report gives, or the one the arrivals show when it cannot say (see reportPeriodUs).

#include "utilities/sign/Capture.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

enum class TimeSource { pad, rate };

const char* timeSourceName(TimeSource source) noexcept;

using SampleTimesUs = std::vector<std::int64_t, WipingAllocator<std::int64_t>>;

// The pad's 16-bit millisecond count as milliseconds from the first one, never going back.
class TimeCountUnwrapper {
public:
    // `hostUs`: when the report arrived, on the host's steady clock.
    std::int64_t next(std::uint16_t count, std::int64_t hostUs) noexcept;

private:
    std::optional<std::uint16_t> last_;
    std::int64_t lastHostUs_ = 0;
    std::int64_t elapsedMs_ = 0;
};

// The times of samples that arrived at `hostUs` (in order of arrival), from `periodUs` apart
// in runs (see above), in microseconds from the first; strictly increasing.
SampleTimesUs rateTimes(std::span<const std::int64_t> hostUs, double periodUs);

// The report period in microseconds: the Capability report's rate, unless it says 0 or 255
// (the most its byte holds: a faster pad says 255 too); then the period the arrivals show, from
// their longest run, or nothing when no run is long enough to tell.
std::optional<double> reportPeriodUs(std::span<const std::int64_t> hostUs,
                                     std::uint16_t reportedRate);

// Sets every sample's timeUs, from the first sample on: from the pad's clock when every sample
// carries a time count from the first that does on (those before it came before the pad took
// up its clocked pen mode, and are placed a report period apart before it), otherwise from
// the report rate. Says which.
TimeSource assignTimes(Samples& samples, std::uint16_t reportedRate);

} // namespace Tabrix::Kivutilities::Sign
