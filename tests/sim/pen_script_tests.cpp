// A signer's script: its steps play once, in order, at their own pace but never faster than
// the pad's report rate, and a step a host stopped listening to starts over.
#include "sim/model/PenScript.h"

#include <gtest/gtest.h>

namespace Tabrix::Kivsim {
namespace {

using namespace std::chrono_literals;
using Clock = PenScript::Clock;

TEST(TabletCoordinate, EveryScreenPixelMapsBackToItself) {
    struct Axis {
        std::uint16_t screen;
        std::uint16_t tabletMax;
    };
    for (const auto axis : {Axis{320, 9600}, Axis{200, 6000}, Axis{800, 15999}, Axis{480, 9999},
                            Axis{640, 640}, Axis{4096, 65535}}) {
        for (std::uint32_t pixel = 0; pixel < axis.screen; ++pixel) {
            const auto tablet =
                tabletCoordinate(static_cast<std::uint16_t>(pixel), axis.screen, axis.tabletMax);
            ASSERT_LE(tablet, axis.tabletMax);
            ASSERT_EQ(std::uint64_t{tablet} * axis.screen / (std::uint64_t{axis.tabletMax} + 1),
                      pixel)
                << axis.screen << " pixels over " << axis.tabletMax;
        }
    }
}

// Every entry the script hands out until it runs dry, polled every millisecond from `start`.
std::vector<std::pair<std::chrono::milliseconds, TimedSample>>
playAll(PenScript& script, Clock::time_point start, std::chrono::microseconds period,
        std::chrono::milliseconds limit = 10s) {
    std::vector<std::pair<std::chrono::milliseconds, TimedSample>> played;
    for (auto now = start; now < start + limit && !script.finished(); now += 1ms) {
        while (auto entry = script.next(now, period)) {
            played.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start),
                                *entry);
        }
    }
    return played;
}

PenTrace twoSamples() {
    PenTrace trace;
    trace.name = "two";
    trace.samples = {{0us, {1, 0, 100, 10, 20}}, {30ms, {1, 0, 200, 30, 40}}};
    return trace;
}

TEST(PenScript, StepsPlayOnceInOrderAndThenThePenIsAway) {
    const PenGeometry geometry{320, 200, 9600, 6000, 1023, 100};
    PenScript script;
    script.append(PenScript::traceStep(twoSamples(), geometry.reportRate));
    script.append(PenScript::pauseStep(50ms));
    script.append(PenScript::tapStep(10, 199, geometry));
    EXPECT_EQ(script.nextDue(), Clock::time_point{}); // not started: due at once

    const auto played = playAll(script, Clock::now(), 10ms);
    ASSERT_TRUE(script.finished());
    EXPECT_FALSE(script.nextDue());

    // The trace at its own times; the pause after its last report period; then the tap:
    // two samples hovering, ten touching (100 ms at 100/s), two lifted, one away.
    ASSERT_EQ(played.size(), 2u + 2 + 10 + 2 + 1);
    EXPECT_EQ(played[0].first, 0ms);
    EXPECT_EQ(played[0].second.sample.x, 10);
    EXPECT_EQ(played[1].first, 30ms);
    EXPECT_EQ(played[2].first, 30ms + 10ms + 50ms);
    const auto x = tabletCoordinate(10, 320, 9600);
    const auto y = tabletCoordinate(199, 200, 6000);
    for (std::size_t i = 2; i < played.size(); ++i) {
        const auto& sample = played[i].second.sample;
        EXPECT_EQ(played[i].first, played[2].first + (i - 2) * 10ms);
        EXPECT_EQ(sample.x, x);
        EXPECT_EQ(sample.y, y);
        const bool touching = i >= 4 && i < 14;
        EXPECT_EQ(sample.pressure, touching ? 511 : 0) << i;
        EXPECT_EQ(sample.sw, touching ? 1 : 0) << i;
        EXPECT_EQ(sample.rdy, i == played.size() - 1 ? 0 : 1) << i;
    }
    EXPECT_FALSE(script.next(Clock::now() + 1h, 10ms)); // nothing once played
}

TEST(PenScript, AStepTheHostStoppedListeningToStartsOver) {
    PenScript script;
    script.append(PenScript::traceStep(twoSamples(), 100));
    script.append(PenScript::traceStep(twoSamples(), 100));
    const auto start = Clock::now();
    // The first step plays whole, the second only its first sample...
    ASSERT_TRUE(script.next(start, 10ms));
    ASSERT_TRUE(script.next(start + 30ms, 10ms));
    ASSERT_TRUE(script.next(start + 40ms, 10ms));
    EXPECT_EQ(script.stepsLeft(), 1u);
    // ...when the host goes: the second starts again from its first sample, and only it.
    script.restartStep();
    const auto played = playAll(script, start + 1s, 10ms);
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].second.sample.pressure, 100);
    EXPECT_EQ(played[1].second.sample.pressure, 200);
}

TEST(PenScript, EntriesComeNoFasterThanTheReportRate) {
    PenTrace burst;
    burst.name = "burst";
    for (int i = 0; i < 5; ++i) {
        burst.samples.push_back({std::chrono::microseconds(i * 100), {1, 0, 1, 0, 0}});
    }
    PenScript script;
    script.append(PenScript::traceStep(burst, 200));
    const auto played = playAll(script, Clock::now(), 5ms);
    ASSERT_EQ(played.size(), 5u);
    for (std::size_t i = 1; i < played.size(); ++i) {
        EXPECT_GE(played[i].first - played[i - 1].first, 5ms);
    }
}

// The pad samples at the script's pace whenever kivsim's loop gets round to sending: entries
// that go out late, after a stall longer than a report period or far longer, keep the times
// they were due, which the pad's clock stamps.
TEST(PenScript, EntriesDeliveredLateKeepTheTimesTheyWereDue) {
    PenTrace trace;
    trace.name = "ten";
    for (int i = 0; i < 10; ++i) {
        trace.samples.push_back({std::chrono::milliseconds(i * 5), {1, 0, 1, 0, 0}});
    }
    PenScript script;
    script.append(PenScript::traceStep(trace, 200));
    const auto start = Clock::now();
    ASSERT_TRUE(script.next(start, 5ms));
    EXPECT_EQ(script.lastDue(), start);
    ASSERT_TRUE(script.next(start + 7ms, 5ms));
    EXPECT_EQ(script.lastDue(), start + 5ms);
    for (int i = 2; i < 10; ++i) {
        ASSERT_TRUE(script.next(start + 900ms, 5ms)) << i;
        EXPECT_EQ(script.lastDue() - start, std::chrono::milliseconds(i * 5)) << i;
    }
    EXPECT_FALSE(script.next(start + 900ms, 5ms));
}

TEST(PenScript, RefusesATapOffTheScreenAndStepsBeyondItsBound) {
    const PenGeometry geometry{320, 200, 9600, 6000, 1023, 200};
    EXPECT_THROW(PenScript::tapStep(320, 0, geometry), std::invalid_argument);
    EXPECT_THROW(PenScript::tapStep(0, 200, geometry), std::invalid_argument);
    PenScript script;
    for (std::size_t i = 0; i < PenScript::maxSteps; ++i) {
        script.append(PenScript::pauseStep(1ms));
    }
    EXPECT_THROW(script.append(PenScript::pauseStep(1ms)), std::length_error);
    script.clear();
    EXPECT_TRUE(script.finished());
    EXPECT_FALSE(script.nextDue());
}

} // namespace
} // namespace Tabrix::Kivsim
