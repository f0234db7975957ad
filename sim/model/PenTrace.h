#pragma once

// Pen traces: what a pad's pen does over time. Either the built-in signature or a recording
// in the hid-recorder text format, and the input reports a pad makes of each sample.

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Tabrix::Kivsim {

struct PenSample {
    std::uint8_t rdy = 0;       // pen in range
    std::uint8_t sw = 0;        // switch bits, 0..7
    std::uint16_t pressure = 0; // 12 bits
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const PenSample&, const PenSample&) = default;
};

struct TimedSample {
    std::chrono::microseconds at; // from the start of the trace
    PenSample sample;
    // Another input report (id first), replayed as it is; empty for a pen sample.
    std::vector<std::uint8_t> report{};
};

struct PenTrace {
    std::string name;
    std::vector<TimedSample> samples; // never empty, times never decrease
};

class TraceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses hid-recorder text: "# comment", "D: index", "R: length bytes..." (descriptor),
// "N: name", "P: physical path", "I: bus vendor product" (hexadecimal) and
// "E: seconds.micros length bytes..." (one input report each). Pen samples are taken from
// the reports 0x01, 0x30 and 0x34; the other input reports a pad may send (events, sealed
// reports) are kept whole, cut to their length; reports of other ids, and shorter ones of
// those ids, are skipped. TraceError
// names the line of the first malformed one, or says that no pen report was found.
PenTrace parseHidRecording(std::string_view text);
// Reads and parses a file; TraceError when it cannot be read.
PenTrace loadHidRecording(const std::string& path);

// A handwritten-looking signature across the tablet at `reportRate` samples per second,
// with pen-up moves between strokes.
PenTrace builtinSignature(std::uint16_t maxX, std::uint16_t maxY, std::uint16_t maxPressure,
                          unsigned reportRate);

// The input report of a pen report mode: 0 gives 0x01, 1 gives 0x30 (with time count), 3
// gives 0x34 (with time count and sequence number).
// A sealed pen pair report (0x10) for a sample: 16 bytes that look random and differ with
// `nonce`, as a pad's cipher would make them; nothing of the sample can be read back.
std::vector<std::uint8_t> encodeSealedPenReport(const PenSample& sample, std::uint64_t nonce);
std::vector<std::uint8_t> encodePenReport(std::uint8_t penMode, const PenSample& sample,
                                          std::uint16_t timeCount, std::uint16_t sequence);

} // namespace Tabrix::Kivsim
