#pragma once

// A finished signature and the three forms it is written in.
//
// SVG: each stroke a group of smooth paths in screen coordinates (tablet units mapped as
// TabletMapping says, not rounded), through every sample, as wide as the pressure makes them
// (InkPath); a stroke at one point is a dot. The picture is the pad's whole screen, or with a
// crop the ink's box and a margin, the coordinates the same either way. PNG: the same drawing,
// anti-aliased on a transparent background, scaled to the width asked for. The JSON record and
// InkML are written by SignatureJson and InkMl.

#include "sdk/protocol/Protocol.h"
#include "utilities/sign/Capture.h"
#include "utilities/sign/InkPath.h"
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

// The names the record gives what wrote it: the program, or the library for its callers.
inline constexpr const char* signProgramName = "kiv-sign";
inline constexpr const char* libraryProgramName = "libkiv";

struct Signature {
    std::string program = signProgramName;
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

// The written forms hold the signature too: their blocks are wiped when let go.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// How the pictures are drawn.
struct Drawing {
    double penWidth = 1; // the ink's width times this
    // Cut to the ink's box grown by this many screen pixels; none: the whole screen.
    std::optional<int> cropMargin;
};

inline constexpr int defaultCropMargin = 10;
inline constexpr int maxCropMargin = 1000;

// The part of the screen the pictures show, in whole screen pixels: the whole screen, or the
// ink's box grown by the crop margin and rounded out (the whole screen when there is no ink).
struct Canvas {
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
};
Canvas canvasOf(const Signature& signature, const Drawing& drawing);

SecretText svgText(const Signature& signature, const Drawing& drawing = {});

// The widest picture that --png-width may ask for.
inline constexpr int maxPngWidth = 8192;
// Without --png-width: 1000 pixels, or the screen's width when it is wider, made narrower
// only where the picture would otherwise be higher than maxPngWidth.
inline constexpr int leastDefaultPngWidth = 1000;
int defaultPngWidth(const Signature& signature, const Canvas& canvas) noexcept;
// The canvas `width` pixels wide (none: the default). std::invalid_argument for a width out of
// 1..maxPngWidth, a height beyond it or a pad screen without area; std::runtime_error when
// the picture cannot be allocated or encoded.
SecretText pngBytes(const Signature& signature, std::optional<int> width,
                    const Drawing& drawing = {});

class OutputFiles;

// The forms asked for: a file name each ("-": standard output), or none.
struct OutputRequest {
    std::optional<std::string> svg;
    std::optional<std::string> png;
    std::optional<int> pngWidth; // none: the default
    std::optional<std::string> json;
    std::optional<std::string> inkml;
    Drawing drawing{};
};

// Draws each form asked for and stages it in `files`: the picture on a thread of its own,
// since it takes longer than the other two together. What the writers throw passes on.
void stageSignature(const Signature& signature, const OutputRequest& request, OutputFiles& files);

// A time, and the time now, as Signature::startTime wants it.
std::string utcTimestamp(std::chrono::system_clock::time_point time);
std::string utcTimestampNow();

} // namespace Tabrix::Kivutilities::Sign
