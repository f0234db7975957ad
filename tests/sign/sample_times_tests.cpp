// The samples' times: the pad's 16-bit millisecond count unwrapped, and the report rate's
// times for a pad without a clock, against host arrival times that come late, in bursts and
// after gaps.

#include "utilities/sign/SampleTimes.h"
#include "utilities/sign/Signature.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace Tabrix::Kivutilities::Sign {
namespace {

TEST(TimeCountUnwrapper, CountsOnAcrossWrapsAndLongGaps) {
    struct Arrival {
        std::uint16_t count;
        std::int64_t hostUs;
        std::int64_t expectedMs;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
    };
    const Case cases[] = {
        {"the count wraps in the middle",
         {{65530, 0, 0}, {65533, 3'000, 3}, {0, 6'000, 6}, {3, 9'000, 9}, {8, 14'000, 14}}},
        {"equal counts are equal times: the pad sent them",
         {{100, 0, 0}, {100, 400, 0}, {101, 1'200, 1}}},
        {"late arrivals do not move the pad's times",
         {{10, 0, 0}, {15, 40'000, 5}, {20, 40'100, 10}, {25, 40'200, 15}}},
        {"a gap of more than one wrap is told by the host's clock",
         {{100, 0, 0}, {static_cast<std::uint16_t>((100 + 70'000) % 65536), 70'004'000, 70'000}}},
        {"two wraps and a bit",
         {{0, 0, 0}, {500, 131'572'000, 2 * 65'536 + 500}, {505, 131'577'000, 2 * 65'536 + 505}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeCountUnwrapper unwrapper;
        for (const Arrival& arrival : c.arrivals) {
            EXPECT_EQ(unwrapper.next(arrival.count, arrival.hostUs), arrival.expectedMs)
                << "count " << arrival.count;
        }
    }
}

// Host arrival times of reports made `periodUs` apart: each arrives after a latency of up to
// `jitterUs`, and every `stallEvery` reports the host stalls for `stallUs` and then takes the
// reports held up all at once.
std::vector<std::int64_t> arrivals(std::size_t count, double periodUs, std::int64_t firstUs,
                                   std::int64_t jitterUs, std::size_t stallEvery = 0,
                                   std::int64_t stallUs = 0) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> latency(0, jitterUs);
    std::vector<std::int64_t> host;
    std::int64_t stalledUntil = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto made = firstUs + static_cast<std::int64_t>(static_cast<double>(i) * periodUs);
        if (stallEvery != 0 && i % stallEvery == stallEvery / 2) {
            stalledUntil = made + stallUs;
        }
        host.push_back(std::max(made + 200 + latency(random), stalledUntil));
    }
    return host;
}

void expectStrictlyIncreasing(const SampleTimesUs& times) {
    for (std::size_t i = 1; i < times.size(); ++i) {
        ASSERT_GT(times[i], times[i - 1]) << "at " << i;
    }
}

TEST(RateTimes, ARunKeepsItsPeriodHoweverLateItsReportsArrive) {
    struct Case {
        const char* name;
        double periodUs;
        std::vector<std::int64_t> host;
    };
    const Case cases[] = {
        {"200 a second, a few ms of latency", 5000, arrivals(600, 5000, 1'000'000, 3000)},
        {"1000 a second, a few ms of latency", 1000, arrivals(3000, 1000, 1'000'000, 3000)},
        {"stalls of 80 ms delivered in bursts", 1000,
         arrivals(3000, 1000, 1'000'000, 2000, 700, 80'000)},
        {"a stall of 400 ms at 200 a second", 5000,
         arrivals(600, 5000, 1'000'000, 2000, 400, 400'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first report of all late: the run's start is set by the prompter ones.
        std::vector<std::int64_t> host = c.host;
        host[0] += 2500;
        const SampleTimesUs times = rateTimes(host, c.periodUs);
        ASSERT_EQ(times.size(), host.size());
        for (std::size_t i = 0; i < times.size(); ++i) {
            ASSERT_NEAR(times[i], static_cast<double>(i) * c.periodUs, 1) << "sample " << i;
        }
    }
}

TEST(RateTimes, ARunAfterTheSampleGapStartsFromTheHostClock) {
    // 200 samples, the pen away for 300 ms, 200 more; each run arrives with its own latency.
    std::vector<std::int64_t> host = arrivals(200, 5000, 0, 1500);
    const std::int64_t secondStart = 200 * 5000 + 300'000;
    const std::vector<std::int64_t> second = arrivals(200, 5000, secondStart, 1500);
    host.insert(host.end(), second.begin(), second.end());
    const SampleTimesUs times = rateTimes(host, 5000);
    expectStrictlyIncreasing(times);
    for (std::size_t i = 0; i < 200; ++i) {
        ASSERT_NEAR(times[i], static_cast<double>(i) * 5000, 1);
    }
    for (std::size_t i = 200; i < 400; ++i) {
        // Within the difference of the two runs' promptest arrivals.
        ASSERT_NEAR(times[i], static_cast<double>(secondStart) + (i - 200) * 5000.0, 1500)
            << "sample " << i;
        ASSERT_EQ(times[i] - times[200], static_cast<std::int64_t>(i - 200) * 5000);
    }
}

TEST(RateTimes, TimesNeverGoBackEvenWhenTheHostClockSaysSo) {
    // Reports a period apart, a gap, and a run whose arrivals claim to be before the first
    // run's end: each time still comes after the one before.
    const std::vector<std::int64_t> host{0, 5000, 10000, 200'000, 8000, 9000, 10'000};
    const SampleTimesUs times = rateTimes(host, 5000);
    expectStrictlyIncreasing(times);
}

TEST(ReportPeriod, TheCapabilityRateUnlessItCannotSayTheArrivalsOtherwise) {
    const auto fast = arrivals(2000, 1000, 0, 3000, 500, 60'000);
    EXPECT_DOUBLE_EQ(*reportPeriodUs(fast, 200), 5000);
    EXPECT_NEAR(*reportPeriodUs(fast, 255), 1000, 0.2) << "255 is all its byte holds";
    EXPECT_NEAR(*reportPeriodUs(fast, 0), 1000, 0.2);
    const std::vector<std::int64_t> few{0, 1000, 2000};
    EXPECT_DOUBLE_EQ(*reportPeriodUs(few, 255), 1e6 / 255) << "too few to tell";
    EXPECT_FALSE(reportPeriodUs(few, 0));
}

TEST(AssignTimes, ThePadClockWhenEveryReportHasOneTheRateOtherwise) {
    Signature signature;
    signature.pad.capability.maxReportRate = 200;
    const std::vector<std::int64_t> host = arrivals(100, 5000, 0, 4000);
    for (std::size_t i = 0; i < host.size(); ++i) {
        Sample sample;
        sample.rdy = 1;
        sample.pressure = i % 10 < 5 ? 300 : 0;
        sample.hostUs = host[i];
        sample.timeCount = static_cast<std::uint16_t>(65500 + i * 5); // wraps at i == 8
        signature.samples.push_back(sample);
        signature.sampleStroke.push_back(sample.touching() ? static_cast<std::int32_t>(i / 10)
                                                           : noStroke);
        if (i % 10 == 0) {
            signature.strokes.emplace_back();
        }
        if (sample.touching()) {
            signature.strokes.back().push_back(sample);
        }
    }
    assignSampleTimes(signature);
    EXPECT_EQ(signature.timeSource, TimeSource::pad);
    for (std::size_t i = 0; i < signature.samples.size(); ++i) {
        EXPECT_EQ(signature.samples[i].timeUs, static_cast<std::int64_t>(i) * 5000);
    }
    // The strokes' samples carry the same times as their places in `samples`.
    EXPECT_EQ(signature.strokes[3][2].timeUs, 32 * 5000);

    // Two reports from before the pad took up its clocked mode, taken late and together while
    // pen data was turned on: a report period apart before the first with a count.
    Signature early = signature;
    early.samples[0].timeCount.reset();
    early.samples[1].timeCount.reset();
    early.samples[0].hostUs = early.samples[1].hostUs = early.samples[2].hostUs;
    assignSampleTimes(early);
    EXPECT_EQ(early.timeSource, TimeSource::pad);
    EXPECT_EQ(early.samples[0].timeUs, 0);
    EXPECT_EQ(early.samples[1].timeUs, 5000);
    EXPECT_EQ(early.samples[2].timeUs, 10000);
    for (std::size_t i = 3; i < early.samples.size(); ++i) {
        EXPECT_EQ(early.samples[i].timeUs - early.samples[2].timeUs,
                  static_cast<std::int64_t>(i - 2) * 5000);
    }

    signature.samples[40].timeCount.reset(); // one report without a clock: none is trusted
    assignSampleTimes(signature);
    EXPECT_EQ(signature.timeSource, TimeSource::rate);
    for (std::size_t i = 0; i < signature.samples.size(); ++i) {
        EXPECT_NEAR(signature.samples[i].timeUs, static_cast<double>(i) * 5000, 1);
    }
    EXPECT_EQ(signature.strokes[3][2].timeUs, signature.samples[32].timeUs);
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
