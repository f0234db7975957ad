/*
 * Reads pen traces from line-tagged text recordings, builds a synthetic signature, and encodes pen
 * samples back into input reports. parseHidRecording checks each line with a LineParser that
 * carries the line number into its errors. Pen events become decoded samples. Other known input
 * reports are kept as raw bytes. All times are measured from the first kept event.
 * loadHidRecording bounds the file size before parsing, and adds the path to any error. The two
 * encoders produce the bytes a pad sends for a sample: plain or timed reports by pen mode, or a
 * sealed report that hides the values.
 */
#include "sim/model/PenTrace.h"

#include "sim/model/Reports.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>

namespace Tabrix::Kivsim {
namespace {

// Splits on blanks.
std::vector<std::string_view> words(std::string_view text) {
    // Empty or all-blank text yields no words, and no word is ever empty.
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(" \t\r", at);
        if (start == std::string_view::npos) {
            break;
        }
        // When no blank follows, find_first_of returns npos, and min turns it into the text's end.
        const auto end = std::min(text.find_first_of(" \t\r", start), text.size());
        result.push_back(text.substr(start, end - start));
        at = end;
    }
    return result;
}

class LineParser {
public:
    explicit LineParser(std::size_t line) : line_(line) {}

    [[noreturn]] void fail(const std::string& why) const {
        throw TraceError("line " + std::to_string(line_) + ": " + why);
    }

    // The whole word must be digits. Signs, trailing text and values beyond 64 bits all fail.
    std::uint64_t decimal(std::string_view word, const char* what) const {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
            fail(std::string("expected ") + what + ", found \"" + std::string(word) + "\"");
        }
        return value;
    }

    // maxDigits caps the width: "1A2B" passes with 4, and "12345" fails.
    std::uint32_t hex(std::string_view word, const char* what, std::size_t maxDigits) const {
        std::uint32_t value = 0;
        const auto [end, error] =
            std::from_chars(word.data(), word.data() + word.size(), value, 16);
        if (word.empty() || word.size() > maxDigits || error != std::errc() ||
            end != word.data() + word.size()) {
            fail(std::string("expected ") + what + ", found \"" + std::string(word) + "\"");
        }
        return value;
    }

    // "count b0 b1 ...": the count must match the bytes that follow.
    std::vector<std::uint8_t> countedBytes(const std::vector<std::string_view>& fields,
                                           std::size_t first) const {
        // For "E: 0.1 3 01 02 03" with first = 2, the count is 3 and present is 6 − 2 − 1 = 3.
        if (fields.size() <= first) {
            fail("missing byte count");
        }
        const auto count = decimal(fields[first], "a byte count");
        const std::size_t present = fields.size() - first - 1;
        if (count != present) {
            fail("byte count says " + std::to_string(count) + " but " + std::to_string(present) +
                 " bytes follow");
        }
        std::vector<std::uint8_t> bytes;
        bytes.reserve(present);
        for (std::size_t i = first + 1; i < fields.size(); ++i) {
            // Each byte must have exactly two digits, so "1" fails here even though hex() would
            // accept it.
            if (fields[i].size() != 2) {
                fail("expected a two-digit hexadecimal byte, found \"" + std::string(fields[i]) +
                     "\"");
            }
            bytes.push_back(static_cast<std::uint8_t>(hex(fields[i], "a hexadecimal byte", 2)));
        }
        return bytes;
    }

    // "seconds.microseconds"
    std::chrono::microseconds timestamp(std::string_view word) const {
        const auto dot = word.find('.');
        // There must be at least one digit on each side of the dot, and at most six after it.
        if (dot == std::string_view::npos || dot == 0 || dot + 1 >= word.size() ||
            word.size() - dot - 1 > 6) {
            fail("expected a timestamp SECONDS.MICROSECONDS, found \"" + std::string(word) + "\"");
        }
        const auto seconds = decimal(word.substr(0, dot), "seconds");
        auto fraction = std::string(word.substr(dot + 1));
        // The fraction is padded on the right, so "1.5" reads as 500000 µs, giving 1.5 s.
        fraction.resize(6, '0');
        const auto micros = decimal(fraction, "microseconds");
        // The cap keeps the seconds-to-microseconds conversion well inside the duration's range.
        if (seconds > 1'000'000'000) {
            fail("timestamp too large");
        }
        return std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
    }

private:
    std::size_t line_;
};

// The payload starts after the report id. Bit 7 of the first byte is rdy, bits 4–6 are sw, and its
// low nibble holds the top of the 12-bit pressure. x and y are big-endian. For example, 9A 10
// gives rdy 1, sw 1 and pressure 0xA10.
PenSample decodeSample(const std::uint8_t* payload) {
    PenSample sample;
    sample.rdy = payload[0] >> 7;
    sample.sw = (payload[0] >> 4) & 0x07;
    sample.pressure = static_cast<std::uint16_t>(((payload[0] & 0x0F) << 8) | payload[1]);
    sample.x = static_cast<std::uint16_t>((payload[2] << 8) | payload[3]);
    sample.y = static_cast<std::uint16_t>((payload[4] << 8) | payload[5]);
    return sample;
}

} // namespace

PenTrace parseHidRecording(std::string_view text) {
    PenTrace trace;
    trace.name = "recording";
    std::optional<std::chrono::microseconds> first;
    std::chrono::microseconds last{0};
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    // Using <= lets a last line without a newline be read. The break when end reaches the size
    // ends the loop.
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const LineParser parser(lineNumber);

        const auto fields = words(line);
        // Blank lines and lines starting with # are skipped; words() never returns an empty first
        // field.
        if (fields.empty() || fields[0].front() == '#') {
            if (end == text.size()) {
                break;
            }
            continue;
        }
        const auto tag = fields[0];
        if (tag == "R:") {
            // The descriptor's count and bytes are checked, then discarded.
            parser.countedBytes(fields, 1);
        } else if (tag == "N:") {
            // The name is everything after the tag, with leading blanks and trailing spaces or CRs
            // removed.
            const auto nameAt = line.find("N:") + 2;
            trace.name = std::string(line.substr(nameAt));
            trace.name.erase(0, trace.name.find_first_not_of(" \t"));
            while (!trace.name.empty() && (trace.name.back() == '\r' || trace.name.back() == ' ')) {
                trace.name.pop_back();
            }
        } else if (tag == "I:") {
            if (fields.size() != 4) {
                parser.fail("expected \"I: bus vendor product\"");
            }
            // These fields are only checked for form; their values are not kept.
            parser.hex(fields[1], "a hexadecimal bus number", 4);
            parser.hex(fields[2], "a hexadecimal vendor id", 4);
            parser.hex(fields[3], "a hexadecimal product id", 4);
        } else if (tag == "D:") {
            if (fields.size() != 2) {
                parser.fail("expected \"D: index\"");
            }
            parser.decimal(fields[1], "a device index");
        } else if (tag == "P:") {
            // physical path: free text
        } else if (tag == "E:") {
            if (fields.size() < 3) {
                parser.fail("expected \"E: SECONDS.MICROSECONDS LENGTH BYTES...\"");
            }
            const auto at = parser.timestamp(fields[1]);
            const auto bytes = parser.countedBytes(fields, 2);
            // Equal timestamps pass. last also advances for events that are skipped below, so they
            // count toward this order check.
            if (at < last) {
                parser.fail("timestamp goes back in time");
            }
            last = at;
            if (bytes.empty()) {
                parser.fail("an event needs at least its report id");
            }
            const auto id = bytes[0];
            const std::size_t needed = InputReport::lengthOf(id);
            // lengthOf gives 0 for an id no pad sends.
            if (needed == 0) {
                continue; // no pad sends it
            }
            const bool pen = id == InputReport::penSample || id == InputReport::penSampleTime ||
                             id == InputReport::penSampleTimeSequ;
            // A short report with a pen id is an error. A short report with any other id is
            // skipped. Longer reports are accepted and cut to the expected length.
            if (!pen && bytes.size() < needed) {
                continue; // another device's report of that id, not one a pad sends
            }
            if (bytes.size() < needed) {
                char name[8];
                std::snprintf(name, sizeof name, "0x%02x", id);
                parser.fail(std::string("pen report ") + name + " needs " + std::to_string(needed) +
                            " bytes, has " + std::to_string(bytes.size()));
            }
            if (!first) {
                // The first kept event sets time zero; skipped events never do.
                first = at;
            }
            if (pen) {
                trace.samples.push_back({at - *first, decodeSample(bytes.data() + 1)});
            } else {
                trace.samples.push_back({at - *first, {}, {bytes.begin(), bytes.begin() + needed}});
            }
        } else {
            parser.fail("unknown line type \"" + std::string(tag) + "\"");
        }
        if (end == text.size()) {
            break;
        }
    }
    if (std::none_of(trace.samples.begin(), trace.samples.end(),
                     [](const TimedSample& entry) { return entry.report.empty(); })) {
        throw TraceError("the trace holds no pen reports (ids 0x01, 0x30 or 0x34)");
    }
    return trace;
}

PenTrace loadHidRecording(const std::string& path) {
    // Binary mode keeps CRs, which words() and the name trimming both handle.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw TraceError("cannot read pen trace " + path);
    }
    // About a quarter of an hour of pen at 1000 reports a second; a larger file is not a trace.
    constexpr std::size_t maxTraceBytes = 64 << 20;
    std::string text;
    std::array<char, 1 << 16> chunk{};
    // The last partial chunk makes read() fail but leaves gcount() above zero, so it is still
    // appended. The next read gets nothing and ends the loop.
    while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
        if (text.size() > maxTraceBytes) {
            throw TraceError("pen trace " + path + " is larger than " +
                             std::to_string(maxTraceBytes >> 20) + " MiB");
        }
    }
    try {
        auto trace = parseHidRecording(text);
        return trace;
    } catch (const TraceError& error) {
        // The parser's line message gains the file's path.
        throw TraceError(path + ": " + error.what());
    }
}

PenTrace builtinSignature(std::uint16_t maxX, std::uint16_t maxY, std::uint16_t maxPressure,
                          unsigned reportRate) {
    PenTrace trace;
    trace.name = "built-in signature";
    const unsigned rate = std::max(1u, reportRate);
    const std::chrono::microseconds period(1'000'000 / rate);
    std::chrono::microseconds now{0};
    // Coordinates and pressure are given as fractions of the tablet's maxima, clamped to 0–1. Each
    // call advances the time by one period.
    const auto add = [&](double fx, double fy, double pressure, bool inRange) {
        PenSample sample;
        sample.rdy = inRange ? 1 : 0;
        sample.x = static_cast<std::uint16_t>(std::clamp(fx, 0.0, 1.0) * maxX);
        sample.y = static_cast<std::uint16_t>(std::clamp(fy, 0.0, 1.0) * maxY);
        sample.pressure = static_cast<std::uint16_t>(std::clamp(pressure, 0.0, 1.0) * maxPressure);
        trace.samples.push_back({now, sample});
        now += period;
    };

    // Three strokes: a looping cursive run, a tall downstroke and an underline. Each stroke
    // is about a second of pen time; hovering moves join them.
    const double pi = std::numbers::pi;
    const auto stroke = [&](auto path, double seconds) {
        // At least 2 steps keeps steps − 1 from being zero. At 200/s, the 0.8 s underline gives
        // 160 samples, with t running from 0 to 1 inclusive.
        const unsigned steps = std::max(2u, static_cast<unsigned>(seconds * rate));
        for (unsigned i = 0; i < steps; ++i) {
            const double t = static_cast<double>(i) / (steps - 1);
            const auto [x, y] = path(t);
            // Pressure runs from 0.35 at each end to 0.80 mid-stroke.
            const double pressure = 0.35 + 0.45 * std::sin(pi * t); // light ends, firm middle
            add(x, y, pressure, true);
        }
    };
    const auto hover = [&](double fromX, double fromY, double toX, double toY, double seconds) {
        const unsigned steps = std::max(2u, static_cast<unsigned>(seconds * rate));
        for (unsigned i = 0; i < steps; ++i) {
            const double t = static_cast<double>(i) / (steps - 1);
            add(fromX + (toX - fromX) * t, fromY + (toY - fromY) * t, 0.0, true);
        }
    };
    const auto cursive = [&](double t) {
        const double x = 0.15 + 0.45 * t + 0.04 * std::cos(6 * 2 * pi * t);
        const double y = 0.55 - 0.12 * std::sin(6 * 2 * pi * t) * (1.0 - 0.5 * t);
        return std::pair{x, y};
    };
    const auto downstroke = [&](double t) {
        return std::pair{0.68 + 0.03 * t, 0.30 + 0.40 * t};
    };
    const auto underline = [&](double t) {
        return std::pair{0.12 + 0.70 * t, 0.78 - 0.03 * std::sin(pi * t)};
    };
    stroke(cursive, 1.4);
    // The pen moves in range at zero pressure, from one stroke's end to the next stroke's start.
    hover(cursive(1).first, cursive(1).second, downstroke(0).first, downstroke(0).second, 0.2);
    stroke(downstroke, 0.4);
    hover(downstroke(1).first, downstroke(1).second, underline(0).first, underline(0).second, 0.3);
    stroke(underline, 0.8);
    return trace;
}

std::vector<std::uint8_t> encodeSealedPenReport(const PenSample& sample, std::uint64_t nonce) {
    // splitmix64 over the sample and the nonce: no key, but no pen value shows through.
    std::uint64_t state =
        nonce ^ (std::uint64_t{sample.x} << 32) ^ (std::uint64_t{sample.y} << 16) ^ sample.pressure;
    const auto next = [&state] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    // The report is id 0x10 followed by two 64-bit outputs, least significant byte first: 17 bytes
    // in all. The same sample and nonce always give the same bytes.
    std::vector<std::uint8_t> report{0x10};
    for (int half = 0; half < 2; ++half) {
        const std::uint64_t word = next();
        for (int i = 0; i < 8; ++i) {
            report.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
    }
    return report;
}

std::vector<std::uint8_t> encodePenReport(std::uint8_t penMode, const PenSample& sample,
                                          std::uint16_t timeCount, std::uint16_t sequence) {
    // This is the plain 7-byte report 0x01. Its fields use the layout decodeSample reads, with sw
    // cut to 3 bits and pressure to 12 bits.
    std::vector<std::uint8_t> report{
        0x01,
        static_cast<std::uint8_t>((sample.rdy ? 0x80 : 0) | ((sample.sw & 0x07) << 4) |
                                  ((sample.pressure >> 8) & 0x0F)),
        static_cast<std::uint8_t>(sample.pressure & 0xFF),
        static_cast<std::uint8_t>(sample.x >> 8),
        static_cast<std::uint8_t>(sample.x & 0xFF),
        static_cast<std::uint8_t>(sample.y >> 8),
        static_cast<std::uint8_t>(sample.y & 0xFF),
    };
    // Pen mode 1 gives 0x30 with a big-endian time count, 9 bytes. Mode 3 gives 0x34 with the time
    // and a sequence number, 11 bytes. Every other mode keeps 0x01.
    if (penMode == 1 || penMode == 3) {
        report[0] = penMode == 1 ? 0x30 : 0x34;
        report.push_back(static_cast<std::uint8_t>(timeCount >> 8));
        report.push_back(static_cast<std::uint8_t>(timeCount & 0xFF));
    }
    if (penMode == 3) {
        report.push_back(static_cast<std::uint8_t>(sequence >> 8));
        report.push_back(static_cast<std::uint8_t>(sequence & 0xFF));
    }
    return report;
}

} // namespace Tabrix::Kivsim
