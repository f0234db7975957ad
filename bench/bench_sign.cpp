// What sign does after OK with a 20 s signature taken at 1000 samples a second (20000
// samples in 40 strokes, on a colour pad's 800 x 480 screen): each output made (the JSON with
// its integrity value), and all four written through the files that appear only whole. The
// target is under 100 ms for all four.

#include "utilities/sign/InkMl.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/Signature.h"
#include "utilities/sign/SignatureJson.h"

#include "OffscreenApplication.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace {

using namespace Tabrix::Kivutilities::Sign;

// The whole signature is samplesPerSecond × seconds = 1000 × 20 = 20000 samples, divided evenly
// over the strokes.
constexpr int samplesPerSecond = 1000;
constexpr int seconds = 20;
constexpr int strokes = 40;

// The signature is built by the lambda on the first call only, and the same object is returned
// after that. Every benchmark below therefore formats identical data.
const Signature& longSignature() {
    static const Signature signature = [] {
        Signature made;
        made.pad.path = "kivsim/colour/hid";
        made.pad.model = "KIV-C800";
        made.pad.firmware = "1.10.7";
        made.pad.kind = "composite";
        made.pad.vendorId = 0x2B7A;
        made.pad.productId = 0xA5;
        made.pad.serial = "KIVC800000002";
        made.pad.serialSource = "eserial";
        made.pad.capability.resolution = 2540;
        made.pad.capability.maxReportRate = 200;
        made.endTime = "2026-12-15T21:00:20.500Z";
        made.capture = {"Please sign below", "OK", "Clear", "Cancel", 1};
        made.document = DocumentBinding{std::string(64, 'a'), "contract.pdf"};
        made.pad.capability.tabletMaxX = 25399;
        made.pad.capability.tabletMaxY = 15239;
        made.pad.capability.tabletMaxPressure = 4095;
        made.pad.capability.screenWidth = 800;
        made.pad.capability.screenHeight = 480;
        made.startTime = "2026-12-15T21:00:00.000Z";
        // 1000 × 20 / 40 = 500 samples in each stroke. The division is exact, so no sample is
        // lost.
        const int perStroke = samplesPerSecond * seconds / strokes;
        for (int s = 0; s < strokes; ++s) {
            Stroke stroke;
            for (int i = 0; i < perStroke; ++i) {
                // t is the sample's place in the whole signature, from 0 up to just below 1. For
                // example, stroke 1, sample 0 gives 500 / 20000 = 0.025, and the last sample gives
                // 19999 / 20000.
                const double t = (s * perStroke + i) / double(samplesPerSecond * seconds);
                Sample sample;
                // ms is the global sample index, one sample a millisecond at 1000 a second. timeUs
                // is the same instant in microseconds, so the last sample is at 19,999,000 µs.
                const std::int64_t ms = s * perStroke + i;
                sample.timeUs = ms * 1000;
                // x drifts from 2000 to 23000 across the signature, plus a ±1500 wobble. It stays
                // within 500 to 24500, inside tabletMaxX.
                sample.x = static_cast<std::uint16_t>(2000 + 21000 * t + 1500 * std::sin(t * 300));
                // y swings between 3500 and 8500, well inside tabletMaxY.
                sample.y = static_cast<std::uint16_t>(6000 + 2500 * std::cos(t * 300));
                // The pressure depends on i, the index within the stroke, so its curve starts over
                // with every stroke.
                sample.pressure = static_cast<std::uint16_t>(800 + 2000 * std::sin(i * 0.01));
                sample.rdy = 1;
                sample.sw = 1;
                // ms never exceeds 19999, so timeCount and sequence fit in 16 bits without
                // wrapping.
                sample.timeCount = static_cast<std::uint16_t>(ms);
                sample.sequence = static_cast<std::uint16_t>(ms);
                stroke.push_back(sample);
            }
            made.strokes.push_back(std::move(stroke));
        }
        return made;
    }();
    return signature;
}

// Each output benchmark times one generator alone on the same signature. DoNotOptimize keeps the
// result from being discarded.
void BM_Svg(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(svgText(longSignature()));
    }
}
BENCHMARK(BM_Svg)->Unit(benchmark::kMillisecond);

void BM_Json(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(jsonText(longSignature()));
    }
}
BENCHMARK(BM_Json)->Unit(benchmark::kMillisecond);

void BM_InkMl(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(inkMlText(longSignature()));
    }
}
BENCHMARK(BM_InkMl)->Unit(benchmark::kMillisecond);

void BM_Png(benchmark::State& state) {
    ensureOffscreenApplication();
    for (auto _ : state) {
        // Here the PNG width of 800 is given explicitly, which is the screen width. Compare the
        // nullopt case below.
        benchmark::DoNotOptimize(pngBytes(longSignature(), 800));
    }
}
BENCHMARK(BM_Png)->Unit(benchmark::kMillisecond);

// Without --png-width: 1000 pixels wide on this screen.
void BM_PngAtTheDefaultWidth(benchmark::State& state) {
    ensureOffscreenApplication();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pngBytes(longSignature(), std::nullopt));
    }
}
BENCHMARK(BM_PngAtTheDefaultWidth)->Unit(benchmark::kMillisecond);

// All four, staged and committed as sign does after OK (fsync included).
void BM_AllFourWritten(benchmark::State& state) {
    ensureOffscreenApplication();
    // The process id in the directory name keeps concurrent runs from writing into each other's
    // files.
    const auto directory =
        std::filesystem::temp_directory_path() / ("bench_sign_" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    // Whatever commit writes to its stream lands in this string stream, which is kept across
    // iterations instead of the terminal.
    std::ostringstream standardOutput;
    for (auto _ : state) {
        // A fresh OutputFiles is made each iteration, so every pass stages and commits all four
        // files again, over the same paths.
        OutputFiles files;
        // In order, the brace list gives the SVG path, the PNG path with width 800, the JSON path
        // and the InkML path.
        stageSignature(longSignature(),
                       {(directory / "s.svg").string(), (directory / "s.png").string(), 800,
                        (directory / "s.json").string(), (directory / "s.inkml").string()},
                       files);
        files.commit(standardOutput);
    }
    // The directory is removed only after the loop, so the timed passes overwrite existing files.
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_AllFourWritten)->Unit(benchmark::kMillisecond);

} // namespace
