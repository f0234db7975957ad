// What a picture costs kivsim, and what one feature report costs a host through it.

#include "sim/model/Screen.h"
#include "support/simprocess/SimProcess.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace Tabrix;

// 800 × 480 × 3 = 1,152,000 bytes, three for each pixel. The i × 7 values, truncated to a byte,
// vary from byte to byte rather than forming a flat picture.
std::vector<std::uint8_t> colourPicture() {
    std::vector<std::uint8_t> picture(800 * 480 * 3);
    for (std::size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<std::uint8_t>(i * 7);
    }
    return picture;
}

void BM_DecodeColour24Screen(benchmark::State& state) {
    const auto picture = colourPicture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kivsim::decodePicture(Kivsim::Mode::colour24, picture, 800, 480));
    }
    // Reporting iterations × 1,152,000 bytes makes the result show decode throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture.size()));
}
BENCHMARK(BM_DecodeColour24Screen);

void BM_EncodePngOfAColourScreen(benchmark::State& state) {
    // The picture is decoded once outside the loop, so only PNG encoding is timed.
    const auto screen = Kivsim::decodePicture(Kivsim::Mode::colour24, colourPicture(), 800, 480);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Kivsim::encodePng(screen));
    }
}
BENCHMARK(BM_EncodePngOfAColourScreen);

// A Status read, the report every status wait polls.
void BM_StatusReadThroughKivsim(benchmark::State& state) {
    // Being static, the simulator process is started once and reused by every run of this
    // benchmark.
    static const auto sim = std::make_unique<Testing::SimProcess>(std::vector<std::string>{"mono"});
    const auto platform = Platform::makeSimPlatform(sim->directory());
    std::unique_ptr<Platform::HidDevice> device;
    // A true result means the open failed, as with getFeature below.
    if (platform->openHid(L"kivsim/mono/hid", false, device)) {
        state.SkipWithError("cannot open the simulated pad");
        return;
    }
    std::uint8_t status[5] = {0x03};
    for (auto _ : state) {
        // The first byte selects report 0x03. It is set again each time because the same buffer is
        // passed for the answer.
        status[0] = 0x03;
        if (device->getFeature(status, sizeof status)) {
            state.SkipWithError("status read failed");
            return;
        }
    }
}
BENCHMARK(BM_StatusReadThroughKivsim);

} // namespace
