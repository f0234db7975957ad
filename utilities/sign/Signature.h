#pragma once

// A finished signature and the three forms it is written in.
//
// SVG: the pad's screen size in pixels, each stroke a group of line segments in screen
// coordinates (tablet units mapped as TabletMapping says, not rounded), each segment as wide as
// its end's pressure makes it; a stroke of one sample is a dot. PNG: the same drawing,
// anti-aliased on a transparent background, scaled to the width asked for. The JSON record and
// InkML are written by SignatureJson and InkMl.

#include "sdk/protocol/Protocol.h"
#include "utilities/sign/Capture.h"
#include "utilities/sign/SampleTimes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

struct PadDescription {
    std::string path;
    std::string model;
    std::string firmware; // as rollcall prints it: "1.0a", "2.05.3"
    std::uint32_t uid = 0;
    Kiv::Protocol::Capability capability;
    std::string kind;                      // "hid", "composite" (HID with a bulk pipe) or "tls"
    std::optional<std::uint16_t> vendorId; // none where the transport does not tell it (TLS)
    std::uint16_t productId = 0;
    std::optional<std::string> serial;       // Eserial, else Uid2, as padText shows it
    std::optional<std::string> serialSource; // "eserial" or "uid2"
};

// What the capture asked and how it went, beside the samples.
struct CaptureRecord {
    std::string prompt; // UTF-8, as given
    std::string okLabel;
    std::string clearLabel;
    std::string cancelLabel;
    std::uint64_t clears = 0;
};

// The document the signature is given for: its SHA-256, read from the file or given.
struct DocumentBinding {
    std::string sha256;              // 64 lower-case hexadecimal digits
    std::optional<std::string> file; // the file it was read from, as named
};

struct Signature {
    PadDescription pad;
    std::string startTime; // UTC, ISO 8601 with milliseconds
    std::vector<Stroke> strokes;
    Samples samples;            // every sample kept, in order
    SampleStrokes sampleStroke; // the stroke of each, noStroke when it is not ink
    TimeSource timeSource = TimeSource::rate;
    std::string endTime; // when OK ended the capture, as startTime
    CaptureRecord capture;
    std::optional<DocumentBinding> document;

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
    std::optional<std::string> inkml;
};

// Draws each form asked for and stages it in `files`: the picture on a thread of its own,
// since it takes longer than the other two together. What the writers throw passes on.
void stageSignature(const Signature& signature, const OutputRequest& request, OutputFiles& files);

// A time, and the time now, as Signature::startTime wants it.
std::string utcTimestamp(std::chrono::system_clock::time_point time);
std::string utcTimestampNow();

} // namespace Tabrix::Kivutilities::Sign
