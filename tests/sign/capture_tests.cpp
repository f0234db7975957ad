// The capture's pure parts: the tablet-to-screen mapping, the prompt's layout, the state
// machine that tells ink from presses, and the shared control the threads meet in.

#include "utilities/sign/Capture.h"
#include "utilities/sign/CaptureControl.h"
#include "utilities/sign/PromptLayout.h"
#include "utilities/sign/TabletMapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Sign {
namespace {

constexpr int screenWidth = 320;
constexpr int screenHeight = 200;
// The mapping's arguments follow the order used below: the tablet's largest x and y, then the
// screen's width and height.
const TabletMapping mapping{9999, 6399, screenWidth, screenHeight};
const PromptLayout layout = PromptLayout::forScreen(screenWidth, screenHeight);

// The tablet point at the centre of a screen pixel: the inverse of the mapping.
std::uint16_t tabletOf(int pixel, int pixels, std::uint16_t maximum) {
    // The tablet units are cut into equal bands, one per pixel, and this picks the middle of each
    // band. For pixel 0 of 320 with a maximum of 9999: 1 * 10000 / 640 = 15. For pixel 319: 639 *
    // 10000 / 640 = 9984.
    return static_cast<std::uint16_t>((2 * pixel + 1) * (maximum + 1) / (2 * pixels));
}

Sample touchAt(ScreenPoint point, std::uint16_t pressure = 500) {
    Sample sample;
    // rdy and sw set together with a pressure make a touching sample, as the tests check with
    // touching(). lifted() below sets only rdy: the pen is in range but up.
    sample.rdy = 1;
    sample.sw = 1;
    sample.pressure = pressure;
    sample.x = tabletOf(point.x, screenWidth, mapping.tabletMaxX);
    sample.y = tabletOf(point.y, screenHeight, mapping.tabletMaxY);
    return sample;
}

Sample lifted() {
    Sample sample;
    sample.rdy = 1;
    return sample;
}

ScreenPoint centreOf(Button button) {
    return layout.button(button).centre();
}

// A point in the signing area, above the line and below the text.
ScreenPoint inkPoint(int step) {
    // x moves 3 pixels a step, and y wobbles up to 4 pixels so that strokes are not flat. Step 0
    // is (40, line top - 10).
    return {40 + step * 3, layout.signingLine.top - 10 - step % 5};
}

TEST(TabletMapping, ScreenPixelIsTheFloorOfTheScaledTabletPoint) {
    struct Case {
        std::uint16_t tablet;
        std::uint16_t maximum;
        int pixels;
        int expected;
    };
    // The cases pin the screen pixel to floor(tablet * pixels / (maximum + 1)): 31 of 9999 on 320
    // is 0.992, so 0, and 32 is 1.024, so 1. A value past the maximum, such as 65535 of 9999,
    // lands on the last pixel.
    const Case cases[] = {
        {0, 9999, 320, 0},
        {31, 9999, 320, 0},
        {32, 9999, 320, 1},
        {9999, 9999, 320, 319},
        {9968, 9999, 320, 318},
        {65535, 9999, 320, 319},
        {1, 1, 2, 1},
        {0, 0, 480, 0},
        {65535, 65535, 800, 799},
        {32768, 65535, 800, 400},
        {6399, 6399, 200, 199},
        {3200, 6399, 200, 100},
    };
    for (const Case& c : cases) {
        const TabletMapping one{c.maximum, c.maximum, c.pixels, c.pixels};
        EXPECT_EQ(one.toScreen(c.tablet, c.tablet), (ScreenPoint{c.expected, c.expected}))
            << c.tablet << " of " << c.maximum << " on " << c.pixels;
    }
}

// This checks the round trip: tabletOf's band middle must map back to its own pixel, and screenX
// must lie within that pixel, between pixel and pixel + 1.
TEST(TabletMapping, EveryPixelCentreMapsBackToItsPixel) {
    for (const auto& [maximum, pixels] : std::vector<std::pair<std::uint16_t, int>>{
             {9999, 320}, {6399, 200}, {65535, 800}, {639, 640}}) {
        const TabletMapping one{maximum, maximum, pixels, pixels};
        for (int pixel = 0; pixel < pixels; ++pixel) {
            const auto tablet = tabletOf(pixel, pixels, maximum);
            ASSERT_EQ(one.toScreen(tablet, tablet).x, pixel) << maximum << " on " << pixels;
            ASSERT_NEAR(one.screenX(tablet), pixel + 0.5, 0.5);
        }
    }
}

TEST(PromptLayout, PartsStayOnScreenApartAndInOrder) {
    // The sizes include 64x32 to check that even a tiny screen keeps every part on screen,
    // non-empty and apart.
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{
             {320, 200}, {640, 480}, {800, 480}, {640, 800}, {1920, 1080}, {64, 32}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const PromptLayout one = PromptLayout::forScreen(width, height);
        std::vector<Rect> parts{one.text, one.signingLine};
        parts.insert(parts.end(), one.buttons.begin(), one.buttons.end());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const Rect& part = parts[i];
            EXPECT_GT(part.width, 0);
            EXPECT_GT(part.height, 0);
            EXPECT_GE(part.left, 0);
            EXPECT_GE(part.top, 0);
            EXPECT_LE(part.left + part.width, width);
            EXPECT_LE(part.top + part.height, height);
            for (std::size_t j = i + 1; j < parts.size(); ++j) {
                const Rect& other = parts[j];
                // Two rectangles are apart when one lies wholly left of, right of, above or below
                // the other. The right and bottom edges are exclusive, so touching edges count as
                // apart.
                const bool apart =
                    part.left + part.width <= other.left || other.left + other.width <= part.left ||
                    part.top + part.height <= other.top || other.top + other.height <= part.top;
                EXPECT_TRUE(apart) << "parts " << i << " and " << j << " overlap";
            }
        }
        EXPECT_LT(one.text.top + one.text.height, one.signingLine.top);
        EXPECT_LT(one.signingLine.top, one.button(Button::ok).top);
        EXPECT_LT(one.button(Button::cancel).left, one.button(Button::clear).left);
        EXPECT_LT(one.button(Button::clear).left, one.button(Button::ok).left);
        // A button's own centre must hit it, and the signing line's corner must hit no button.
        for (const Button button : allButtons) {
            EXPECT_EQ(one.buttonAt(one.button(button).centre()), button);
        }
        EXPECT_EQ(one.buttonAt({one.signingLine.left, one.signingLine.top}), std::nullopt);
    }
}

TEST(PromptLayout, ButtonEdgesBelongToTheButton) {
    const Rect& ok = layout.button(Button::ok);
    // The left and top edges belong to the button. left + width and top + height are already
    // outside it.
    EXPECT_EQ(layout.buttonAt({ok.left, ok.top}), Button::ok);
    EXPECT_EQ(layout.buttonAt({ok.left + ok.width - 1, ok.top + ok.height - 1}), Button::ok);
    EXPECT_EQ(layout.buttonAt({ok.left - 1, ok.top}), std::nullopt);
    EXPECT_EQ(layout.buttonAt({ok.left, ok.top + ok.height}), std::nullopt);
}

// One step of a pen script: touch a point, lift, or a press from the window.
struct Step {
    // touch and lift become samples, out is a sample with rdy cleared, and click is a press from
    // the window that comes with no sample.
    enum Kind { touch, lift, out, click } kind;
    ScreenPoint point{};
    Button button = Button::ok;
};

Step touch(ScreenPoint point) {
    return {Step::touch, point};
}
const Step lift{Step::lift};
const Step outOfRange{Step::out}; // the pad reports the pen gone, pressure and all
Step click(Button button) {
    return {Step::click, {}, button};
}

// Each stroke ends with a lift, so a stroke of n touches keeps n + 1 samples. first shifts the
// points so that separate strokes do not lie on top of each other.
std::vector<Step> strokeSteps(int samples, int first = 0) {
    std::vector<Step> steps;
    for (int i = 0; i < samples; ++i) {
        steps.push_back(touch(inkPoint(first + i)));
    }
    steps.push_back(lift);
    return steps;
}

std::vector<Step> tap(Button button) {
    // A button fires on the lift, not on the touch, so a tap needs the lift to count.
    return {touch(centreOf(button)), touch(centreOf(button)), lift};
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Onto a Capture or a CaptureControl alike.
template <typename Target> void play(Target& capture, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        switch (step.kind) {
        case Step::touch:
            capture.add(touchAt(step.point));
            break;
        case Step::lift:
            capture.add(lifted());
            break;
        case Step::out: {
            // The out-of-range sample keeps a touching sample's position and pressure, so only its
            // cleared rdy tells that the pen has gone.
            Sample gone = touchAt(inkPoint(0));
            gone.rdy = 0;
            capture.add(gone);
            break;
        }
        case Step::click:
            capture.press(step.button);
            break;
        }
    }
}

// The capture is reduced to each stroke's sample count, so cases can state the expected strokes as
// plain sizes.
std::vector<std::size_t> strokeSizes(const Capture& capture) {
    std::vector<std::size_t> sizes;
    for (const Stroke& stroke : capture.strokes()) {
        sizes.push_back(stroke.size());
    }
    return sizes;
}

TEST(Capture, TellsInkFromPresses) {
    const ScreenPoint okCentre = centreOf(Button::ok);
    const ScreenPoint clearCentre = centreOf(Button::clear);
    const ScreenPoint beside{okCentre.x, layout.signingLine.top - 5};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Outcome outcome;
        std::vector<std::size_t> strokeSizes;
    };
    // These cases show how a contact is judged by where it starts. A contact starting on a button
    // is a press; it fires only when it lifts on that same button, and it is never ink. A contact
    // starting in the signing area stays ink even if it ends on OK. Once OK has fired, later
    // strokes and presses change nothing. A click on Clear during a stroke drops that stroke, and
    // the touches after the click are not ink.
    const Case cases[] = {
        {"a stroke, then OK", join({strokeSteps(5), tap(Button::ok)}), Outcome::ok, {5}},
        {"two strokes, then OK",
         join({strokeSteps(3), strokeSteps(4, 10), tap(Button::ok)}),
         Outcome::ok,
         {3, 4}},
        {"a dot is a stroke", join({strokeSteps(1), tap(Button::ok)}), Outcome::ok, {1}},
        {"Clear forgets the strokes before it",
         join({strokeSteps(5), tap(Button::clear), strokeSteps(2, 20), tap(Button::ok)}),
         Outcome::ok,
         {2}},
        {"Cancel drops the strokes: nothing is written",
         join({strokeSteps(5), tap(Button::cancel)}),
         Outcome::cancelled,
         {}},
        {"nothing fires before the pen lifts",
         {touch(okCentre), touch(okCentre)},
         Outcome::running,
         {}},
        {"a press that leaves its button fires nothing and is no ink",
         {touch(okCentre), touch(beside), touch(inkPoint(3)), lift},
         Outcome::running,
         {}},
        {"a press that slides into another button fires nothing",
         {touch(clearCentre), touch(okCentre), lift},
         Outcome::running,
         {}},
        {"a press may wander and come back",
         join({strokeSteps(2), {touch(okCentre), touch(beside), touch(okCentre), lift}}),
         Outcome::ok,
         {2}},
        {"a stroke that ends on OK is ink, not a press",
         {touch(inkPoint(0)), touch(beside), touch(okCentre), lift},
         Outcome::running,
         {3}},
        {"the pen leaving the pad's range lifts it",
         join({strokeSteps(2), {touch(okCentre), outOfRange}}),
         Outcome::ok,
         {2}},
        {"after OK nothing counts",
         join({strokeSteps(2), tap(Button::ok), strokeSteps(3), tap(Button::cancel)}),
         Outcome::ok,
         {2}},
        {"a click on OK", join({strokeSteps(2), {click(Button::ok)}}), Outcome::ok, {2}},
        {"a click on Clear mid-stroke drops the rest of the stroke",
         join({{touch(inkPoint(0)), touch(inkPoint(1)), click(Button::clear), touch(inkPoint(2)),
                lift},
               strokeSteps(2, 5),
               tap(Button::ok)}),
         Outcome::ok,
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh capture, so one case cannot affect another.
        Capture capture(mapping, layout);
        play(capture, c.steps);
        EXPECT_EQ(capture.outcome(), c.outcome);
        EXPECT_EQ(strokeSizes(capture), c.strokeSizes);
    }
}

// Every sample stays, in order, with the stroke it is ink of: hovering between strokes, a
// press's own samples and the pen leaving range included; Clear and Cancel forget them.
TEST(Capture, EverySampleIsKeptWithItsStroke) {
    // noStroke marks a kept sample that is not ink of any stroke.
    constexpr std::int32_t up = noStroke;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::int32_t> strokes;
    };
    // In the first case the samples are: the hover lift (up); two touches (0, 0); the stroke's
    // lift (up); the extra lift (up); one touch (1); its lift (up); then the OK tap's two touches
    // and lift (up, up, up), ten in all. In the Clear case even the tap's own lift is forgotten.
    const Case cases[] = {
        {"hovering before, between and after strokes, then the tap on OK",
         join({{lift}, strokeSteps(2), {lift}, strokeSteps(1, 10), tap(Button::ok)}),
         {up, 0, 0, up, up, 1, up, up, up, up}},
        {"Clear forgets the samples before it, its own tap too",
         join({strokeSteps(2), tap(Button::clear), {lift}, strokeSteps(1), tap(Button::ok)}),
         {up, 0, up, up, up, up}},
        {"the pen leaving range is kept", join({strokeSteps(1), {outOfRange}}), {0, up, up}},
        {"a stroke cut by a click on Clear goes on as no ink",
         join({{touch(inkPoint(0)), click(Button::clear), touch(inkPoint(1)), lift},
               strokeSteps(1, 5)}),
         {up, up, 0, up}},
        {"Cancel forgets everything", join({strokeSteps(2), tap(Button::cancel)}), {}},
        {"nothing is kept after OK",
         join({strokeSteps(1), tap(Button::ok), {lift}, strokeSteps(1)}),
         {0, up, up, up, up}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture(mapping, layout);
        play(capture, c.steps);
        const std::vector<std::int32_t> strokes(capture.sampleStrokes().begin(),
                                                capture.sampleStrokes().end());
        EXPECT_EQ(strokes, c.strokes);
        ASSERT_EQ(capture.samples().size(), strokes.size());
        // The ink among them is the strokes' samples, in order.
        std::vector<std::size_t> taken(capture.strokes().size(), 0);
        for (std::size_t i = 0; i < strokes.size(); ++i) {
            const Sample& sample = capture.samples()[i];
            if (strokes[i] == up) {
                continue;
            }
            ASSERT_LT(static_cast<std::size_t>(strokes[i]), capture.strokes().size());
            const Stroke& stroke = capture.strokes()[static_cast<std::size_t>(strokes[i])];
            const Sample& ink = stroke.at(taken[static_cast<std::size_t>(strokes[i])]++);
            EXPECT_EQ(sample.x, ink.x);
            EXPECT_EQ(sample.y, ink.y);
            EXPECT_TRUE(sample.touching());
        }
    }
    Capture out(mapping, layout);
    play(out, join({strokeSteps(1), {outOfRange}}));
    // The kept out-of-range sample still has rdy 0, so it is stored as it came and not as a plain
    // lift.
    EXPECT_EQ(out.samples().back().rdy, 0);
}

TEST(Capture, StrokesHoldTheSamplesAsTheyCame) {
    Capture capture(mapping, layout);
    std::vector<Sample> sent;
    for (int i = 0; i < 6; ++i) {
        Sample sample = touchAt(inkPoint(i), static_cast<std::uint16_t>(100 + i));
        sample.timeUs = i * 5;
        sample.timeCount = static_cast<std::uint16_t>(1000 + i);
        sample.sequence = static_cast<std::uint16_t>(i);
        sent.push_back(sample);
        capture.add(sample);
    }
    capture.add(lifted());
    ASSERT_EQ(capture.strokes().size(), 1U);
    const Stroke& stroke = capture.strokes().front();
    ASSERT_EQ(stroke.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(stroke[i].x, sent[i].x);
        EXPECT_EQ(stroke[i].y, sent[i].y);
        EXPECT_EQ(stroke[i].pressure, sent[i].pressure);
        EXPECT_EQ(stroke[i].timeUs, sent[i].timeUs);
        EXPECT_EQ(stroke[i].timeCount, sent[i].timeCount);
        EXPECT_EQ(stroke[i].sequence, sent[i].sequence);
    }
}

// With a limit of 8, a stroke of 3 and a Clear tap make 7. Clear resets the count, then two
// strokes of 3 make exactly 8 and the capture keeps running. The next touch is the ninth, which
// ends it as tooLong, and the later OK does not undo that.
TEST(Capture, APadThatNeverStopsEndsTheCaptureAtTheLimit) {
    // Every sample kept counts, the pen-up ones too: a stroke of 3 keeps 4, a tap 3.
    Capture capture(mapping, layout, 8);
    play(capture, join({strokeSteps(3), tap(Button::clear), strokeSteps(3), strokeSteps(3)}));
    EXPECT_EQ(capture.outcome(), Outcome::running) << "Clear gives the whole limit back";
    play(capture, {touch(inkPoint(0))});
    EXPECT_EQ(capture.outcome(), Outcome::tooLong);
    play(capture, tap(Button::ok));
    EXPECT_EQ(capture.outcome(), Outcome::tooLong);
}

// No blank signature: OK does nothing until there is ink, and again after Clear emptied it;
// unless an empty one is allowed.
TEST(Capture, OkWaitsForInkUnlessEmptyIsAllowed) {
    struct Case {
        const char* name;
        EmptySignature empty;
        std::vector<Step> steps;
        Outcome outcome;
        std::vector<std::size_t> strokeSizes;
        std::uint64_t disabledPresses;
    };
    // disabledPresses counts the OK presses refused while OK was off. In "ink after Clear enables
    // it" OK is pressed only after the new ink, so the count is 0.
    const auto refused = EmptySignature::refused;
    const Case cases[] = {
        {"OK alone is no press", refused, tap(Button::ok), Outcome::running, {}, 1},
        {"a click on OK alone neither", refused, {click(Button::ok)}, Outcome::running, {}, 1},
        {"OK after ink",
         refused,
         join({tap(Button::ok), strokeSteps(1), tap(Button::ok)}),
         Outcome::ok,
         {1},
         1},
        {"Clear disables OK again",
         refused,
         join({strokeSteps(3), tap(Button::clear), tap(Button::ok)}),
         Outcome::running,
         {},
         1},
        {"ink after Clear enables it",
         refused,
         join({strokeSteps(3), tap(Button::clear), strokeSteps(2, 10), tap(Button::ok)}),
         Outcome::ok,
         {2},
         0},
        {"allowed: OK alone writes nothing drawn",
         EmptySignature::allowed,
         tap(Button::ok),
         Outcome::ok,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture(mapping, layout, Capture::defaultMaxSamples, c.empty);
        // OK starts enabled only when an empty signature is allowed.
        EXPECT_EQ(capture.okEnabled(), c.empty == EmptySignature::allowed);
        play(capture, c.steps);
        EXPECT_EQ(capture.outcome(), c.outcome);
        EXPECT_EQ(strokeSizes(capture), c.strokeSizes);
        EXPECT_EQ(capture.disabledOkPresses(), c.disabledPresses);
    }
}

// The pad's redraw waits for OK to change: at the first ink, after Clear, and not for every
// sample; the capture's end or a stop ends the wait.
TEST(CaptureControl, OkChangesAreAwaitedOneByOne) {
    CaptureControl control;
    EXPECT_FALSE(control.okEnabled());
    std::mutex mutex;
    std::condition_variable told;
    std::vector<bool> changes;
    std::thread redraw([&] {
        std::optional<bool> seen{false};
        // The thread passes the value it last saw, so each call returns only on a different value.
        // std::nullopt ends the loop.
        while ((seen = control.waitForOkChange(*seen, {}))) {
            const std::lock_guard lock(mutex);
            changes.push_back(*seen);
            told.notify_all();
        }
    });
    // This waits up to 10 seconds for the redraw thread to record count changes, so the test fails
    // rather than hangs.
    const auto changesSeen = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return told.wait_for(lock, std::chrono::seconds(10),
                             [&] { return changes.size() >= count; });
    };
    control.begin({mapping, layout, 1023});
    play(control, join({strokeSteps(3), strokeSteps(2, 10)}));
    // takeInk also reports OK's current state, so it is checked here before waiting for the redraw
    // thread.
    EXPECT_TRUE(control.takeInk().okEnabled);
    EXPECT_TRUE(changesSeen(1));
    play(control, join({tap(Button::clear), tap(Button::ok)}));
    EXPECT_FALSE(control.takeInk().okEnabled);
    EXPECT_TRUE(changesSeen(2));
    play(control, strokeSteps(1));
    EXPECT_TRUE(changesSeen(3));
    // Ending the capture makes the wait return std::nullopt. Without this, the join below would
    // never return.
    control.end(Ending::timeout);
    redraw.join();
    // Every stroke and press after the first ink changed nothing the pad shows.
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));

    CaptureControl waiting;
    waiting.begin({mapping, layout, 1023});
    std::stop_source stop;
    std::thread stopped(
        [&] { EXPECT_EQ(waiting.waitForOkChange(false, stop.get_token()), std::nullopt); });
    stop.request_stop();
    stopped.join();
}

TEST(CaptureControl, TheFirstEndingWinsAndIsAnnouncedOnce) {
    std::atomic<int> announced{0};
    // The callback counts announcements. Allowing an empty signature lets the bare OK below end
    // the capture.
    CaptureControl control([&announced] { ++announced; }, EmptySignature::allowed);
    // The capture has not begun yet, so this sample is dropped, as the empty strokes at the end
    // show.
    control.add(touchAt(inkPoint(0))); // before the capture began: dropped
    control.begin({mapping, layout, 1023});
    control.press(Button::ok);
    control.end(Ending::timeout);
    // Later endings and presses are ignored: the ending stays ok and it is announced only once.
    control.end(Ending::removed, "gone");
    control.press(Button::cancel);
    EXPECT_EQ(control.ending().ending, Ending::ok);
    EXPECT_EQ(announced, 1);
    EXPECT_TRUE(control.strokes().empty());
}

TEST(CaptureControl, WaitingEndsAtTheDeadlineOrTheEnding) {
    CaptureControl control;
    control.begin({mapping, layout, 1023});
    // With no ending before the 20 ms deadline, the wait reports Ending::none.
    EXPECT_EQ(
        control.waitForEnding(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))
            .ending,
        Ending::none);
    std::thread ender([&control] { control.end(Ending::failed, "it broke"); });
    // With no deadline, this blocks until the other thread ends the capture, and then returns that
    // ending's kind and message.
    const EndingReport report = control.waitForEnding();
    ender.join();
    EXPECT_EQ(report.ending, Ending::failed);
    EXPECT_EQ(report.message, "it broke");
}

TEST(CaptureControl, InkIsHandedOutOnceEachAndClearsAreSeen) {
    CaptureControl control;
    // Before begin there is no ink to hand out.
    EXPECT_TRUE(control.takeInk().samples.empty());
    control.begin({mapping, layout, 1023});
    const auto feed = [&control](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            Sample sample = touchAt(inkPoint(i));
            sample.timeUs = i;
            control.add(sample);
        }
    };
    feed(0, 3);
    InkUpdate first = control.takeInk();
    // These samples continue the stroke that started before the first take, so the second update
    // does not mark them as starting a stroke. The lift between the strokes is not in the update,
    // as its times 3, 4, 10, 11 show.
    feed(3, 2); // the same stroke goes on
    control.add(lifted());
    feed(10, 2);
    InkUpdate second = control.takeInk();
    // Everything was already taken, so a take straight away returns nothing.
    InkUpdate none = control.takeInk();

    const auto times = [](const InkUpdate& update) {
        std::vector<std::int64_t> all;
        for (const Sample& sample : update.samples) {
            all.push_back(sample.timeUs);
        }
        return all;
    };
    EXPECT_EQ(times(first), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(first.startsStroke, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(times(second), (std::vector<std::int64_t>{3, 4, 10, 11}));
    EXPECT_EQ(second.startsStroke, (std::vector<bool>{false, false, true, false}));
    EXPECT_FALSE(first.cleared || second.cleared);
    EXPECT_TRUE(none.samples.empty());

    control.add(lifted());
    control.press(Button::clear);
    feed(20, 1);
    InkUpdate afterClear = control.takeInk();
    // Clear is reported once with the next update, and the first touch after it starts a new
    // stroke.
    EXPECT_TRUE(afterClear.cleared);
    EXPECT_EQ(times(afterClear), (std::vector<std::int64_t>{20}));
    EXPECT_EQ(afterClear.startsStroke, (std::vector<bool>{true}));
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
