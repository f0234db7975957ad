#pragma once

// The capture's state machine: pen samples in; strokes, button presses and the outcome out.
//
// The pen touches while the pad reports it in range with a pressure above 0. A touch that
// starts inside a button's rectangle is a press, never ink, wherever it goes; the press fires
// when the pen lifts (or leaves the pad's range) with its last touching sample inside the same
// button, and is dropped otherwise. Every other touch is a stroke: its touching samples, in
// the order they came. Every sample is kept besides, in order, the pen hovering between
// strokes and a press's own included, each with the stroke it belongs to (none for those).
// Clear forgets the strokes and the samples so far; Cancel and OK end the capture, after
// which samples and presses change nothing; Cancel forgets everything too. Unless an empty
// signature is allowed, OK is disabled while there is no ink: a press on it then does nothing. A
// pad that never stops is outside input: past `maxSamples` kept the capture ends as too long rather
// than grow without bound.

#include "utilities/sign/PromptLayout.h"
#include "utilities/sign/TabletMapping.h"
#include "utility/cpp/Wipe.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

struct Sample {
    std::int64_t timeUs = 0; // from the capture's first sample, by its time source
    std::int64_t hostUs = 0; // when the report arrived, from when pen data was turned on
    std::uint16_t x = 0;     // tablet units
    std::uint16_t y = 0;
    std::uint16_t pressure = 0;
    std::uint8_t sw = 0;
    std::uint8_t rdy = 0;
    std::optional<std::uint16_t> timeCount; // when the pad's report carries them
    std::optional<std::uint16_t> sequence;

    [[nodiscard]] bool touching() const noexcept { return rdy != 0 && pressure != 0; }
};

// A person's pen samples: every block a stroke lets go of (growing, Clear, the end) is wiped.
using Samples = std::vector<Sample, WipingAllocator<Sample>>;
using Stroke = Samples;
// A stroke index for each kept sample; noStroke where it is not ink.
using SampleStrokes = std::vector<std::int32_t, WipingAllocator<std::int32_t>>;
inline constexpr std::int32_t noStroke = -1;

enum class Outcome { running, ok, cancelled, tooLong };

// Whether OK may end a capture that has no ink.
enum class EmptySignature { refused, allowed };

// What a capture tells as it goes, for a caller that follows the signing live.
class CaptureEvents {
public:
    virtual ~CaptureEvents() = default;
    // The prompt is on the pad and the capture takes samples from now on.
    virtual void promptShown() {}
    // A sample was kept: `stroke` is its stroke, noStroke when it is no ink.
    virtual void sampleKept(const Sample& /*sample*/, std::int32_t /*stroke*/) {}
    virtual void strokeStarted() = 0;
    // The pen lifted, or Clear cut the stroke short.
    virtual void strokeEnded(std::size_t samples) = 0;
    // `taken`: it did what it does; a tap whose pen lifts outside its button is not.
    virtual void buttonPressed(Button button, bool onPad, bool taken) = 0;
};

class Capture {
public:
    // Ten minutes at 1000 samples a second.
    static constexpr std::size_t defaultMaxSamples = 600'000;

    Capture(const TabletMapping& mapping, const PromptLayout& layout,
            std::size_t maxSamples = defaultMaxSamples,
            EmptySignature empty = EmptySignature::refused)
        : mapping_(mapping), layout_(layout), maxSamples_(maxSamples), empty_(empty) {}

    void add(const Sample& sample);
    // A button pressed elsewhere (the window): the same as a tap on the pad.
    void press(Button button);
    // Told from now on; null: nobody.
    void follow(CaptureEvents* events) noexcept { events_ = events; }

    [[nodiscard]] Outcome outcome() const noexcept { return outcome_; }
    [[nodiscard]] const std::vector<Stroke>& strokes() const noexcept { return strokes_; }
    // Every sample since the last Clear, and the stroke of each.
    [[nodiscard]] const Samples& samples() const noexcept { return samples_; }
    [[nodiscard]] const SampleStrokes& sampleStrokes() const noexcept { return sampleStrokes_; }
    // How many times Clear emptied the strokes.
    [[nodiscard]] std::uint64_t clears() const noexcept { return clears_; }
    // The button the pen touched down in, while it is still down.
    [[nodiscard]] std::optional<Button> pressing() const noexcept { return pressing_; }
    // Whether a press on OK would end the capture now.
    [[nodiscard]] bool okEnabled() const noexcept {
        return empty_ == EmptySignature::allowed || !strokes_.empty();
    }
    // How many presses on OK came while it was disabled.
    [[nodiscard]] std::uint64_t disabledOkPresses() const noexcept { return disabledOkPresses_; }

private:
    enum class Pen { up, inking, pressing };

    void penDown(const Sample& sample);
    void penUp();
    void addInk(const Sample& sample);
    void keep(const Sample& sample);
    void forgetAll();
    void take(Button button, bool onPad);

    TabletMapping mapping_;
    PromptLayout layout_;
    std::size_t maxSamples_;
    EmptySignature empty_;
    Pen pen_ = Pen::up;
    std::optional<Button> pressing_;
    ScreenPoint lastTouch_;
    std::vector<Stroke> strokes_;
    Samples samples_;
    SampleStrokes sampleStrokes_;
    std::uint64_t clears_ = 0;
    std::uint64_t disabledOkPresses_ = 0;
    Outcome outcome_ = Outcome::running;
    CaptureEvents* events_ = nullptr;
};

} // namespace Tabrix::Kivutilities::Sign
