#pragma once

// A finished signature and the three forms it is written in.
//
// SVG: the pad's screen size in pixels, each stroke a group of line segments in screen
// coordinates (tablet units mapped as TabletMapping says, not rounded), each segment as wide as
// its end's pressure makes it; a stroke of one sample is a dot. PNG: the same drawing,
// anti-aliased on a transparent background, scaled to the width asked for. JSON: the pad and
// the capture's start in a header, then every stroke's samples in tablet units, then every
// sample kept (pen up too) with its stroke.

#include "sdk/protocol/Protocol.h"
#include "utilities/sign/Capture.h"
#include "utilities/sign/SampleTimes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

struct PadDescription {
    std::string path;
    std::string model;
    std::string firmware; // "major.minor"
    std::uint32_t uid = 0;
    Kiv::Protocol::Capability capability;
};

struct Signature {
    PadDescription pad;
    std::string startTime; // UTC, ISO 8601 with milliseconds
    std::vector<Stroke> strokes;
    Samples samples;            // every sample kept, in order
    SampleStrokes sampleStroke; // the stroke of each, noStroke when it is not ink
    TimeSource timeSource = TimeSource::rate;

    [[nodiscard]] TabletMapping mapping() const noexcept {
        return {pad.capability.tabletMaxX, pad.capability.tabletMaxY, pad.capability.screenWidth,
                pad.capability.screenHeight};
    }
};

// Gives every sample, in `samples` and in the strokes, its time from the capture's time
// source, and sets that source.
void assignSampleTimes(Signature& signature);

// The line width, in screen pixels, that a pressure draws: from a quarter of the full width at
// the lightest touch to the full width at the pad's maximum.
double inkWidth(std::uint16_t pressure, std::uint16_t maxPressure) noexcept;

// The written forms hold the signature too: their blocks are wiped when let go.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

SecretText svgText(const Signature& signature);
SecretText jsonText(const Signature& signature);

// The widest picture that --width may ask for.
inline constexpr int maxPngWidth = 8192;
// std::invalid_argument for a width out of 1..maxPngWidth or a pad screen without area;
// std::runtime_error when the picture cannot be allocated or encoded.
SecretText pngBytes(const Signature& signature, int width);

class OutputFiles;

// The forms asked for: a file name each ("-": standard output), or none.
struct OutputRequest {
    std::optional<std::string> svg;
    std::optional<std::string> png;
    int pngWidth = 0;
    std::optional<std::string> json;
};

// Draws each form asked for and stages it in `files`: the picture on a thread of its own,
// since it takes longer than the other two together. What the writers throw passes on.
void stageSignature(const Signature& signature, const OutputRequest& request, OutputFiles& files);

// The time now as Signature::startTime wants it.
std::string utcTimestampNow();

} // namespace Tabrix::Kivutilities::Sign
