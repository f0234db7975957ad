// The whole identification screen of one pad, painted, encoded and (for monochrome) compressed:
// the host's share of an Identify run, next to the seconds the pad's link needs for the bytes.

#include "sdk/protocol/ImageEncoding.h"
#include "utilities/identify/IdentificationScreen.h"
#include "utilities/identify/IdentifyAction.h"

#include "OffscreenApplication.h"

#include <benchmark/benchmark.h>

#include <QImage>

namespace {

using namespace Tabrix;
using namespace Tabrix::Kivutilities;

// Sets only the product id, screen size and encoding flag; every other member of PadIdentity keeps
// its default.
PadIdentity pad(std::uint16_t product, std::uint16_t width, std::uint16_t height,
                std::uint8_t flags) {
    PadIdentity identity;
    identity.productId = product;
    identity.capability.screenWidth = width;
    identity.capability.screenHeight = height;
    identity.capability.encodingFlag = flags;
    return identity;
}

// The same text is painted on every screen size, so the cases differ only in size, flag, product
// and bulk.
const std::wstring text = L"KIV-C800   fw: 1.10.7  Security-IC:7.1.0.2\nBulk Driver: in use\n"
                          L"Tablet extent: 25400 x 15240  Pressure Levels:4095\n"
                          L"Screen extent: 800 x 480\nReport rate: 200\nResolution: 2540\n"
                          L"Encryption: v2\n\nUid: 4b:49:56:02\nEserial: KIVC800000002";

void paintEncodeCompress(benchmark::State& state, const PadIdentity& identity, bool bulk) {
    ensureOffscreenApplication();
    const int width = identity.capability.screenWidth;
    const int height = identity.capability.screenHeight;
    // The mode is chosen from the flag, the product id and the bulk choice; the last argument is
    // true in every case here.
    const auto mode =
        Kiv::chooseEncodingMode(identity.capability.encodingFlag, identity.productId, bulk, true);
    std::size_t sent = 0;
    for (auto _ : state) {
        // The picture is made inside the loop, so its allocation is timed along with the painting
        // on a fresh image.
        QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
        paintIdentificationScreen(picture, identity, text);
        // prepareForTransfer takes the encoded pixels for the chosen mode and yields the stream
        // whose data is counted as sent.
        const Kiv::ImageStream stream =
            Kiv::prepareForTransfer(mode, Kiv::encodePicture(picture, width, height, mode));
        sent = stream.data.size();
        benchmark::DoNotOptimize(stream.data.data());
    }
    // Taken from the last pass; every pass builds the same stream from the same input.
    state.counters["bytes_sent"] = static_cast<double>(sent);
}

// The four cases differ in product id, screen size, flag and bulk; each name states the mode it is
// meant to reach through chooseEncodingMode.
void BM_IdentificationScreen_Mono320x200(benchmark::State& state) {
    paintEncodeCompress(state, pad(0xA1, 320, 200, 0x02), false);
}
void BM_IdentificationScreen_Mono640x480(benchmark::State& state) {
    paintEncodeCompress(state, pad(0xA2, 640, 480, 0x02), false);
}
void BM_IdentificationScreen_Colour24Bulk800x480(benchmark::State& state) {
    paintEncodeCompress(state, pad(0xA5, 800, 480, 0x0F), true);
}
void BM_IdentificationScreen_Colour16Reports800x480(benchmark::State& state) {
    paintEncodeCompress(state, pad(0xA3, 800, 480, 0x04), false);
}

BENCHMARK(BM_IdentificationScreen_Mono320x200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentificationScreen_Mono640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentificationScreen_Colour24Bulk800x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentificationScreen_Colour16Reports800x480)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The three stages of the monochrome screen apart, to see which one the time goes to.
void BM_IdentificationScreen_Mono640x480_PaintOnly(benchmark::State& state) {
    // Only painting is timed; the identity is built before the loop, while the picture is made
    // afresh each pass.
    ensureOffscreenApplication();
    const PadIdentity identity = pad(0xA2, 640, 480, 0x02);
    for (auto _ : state) {
        QImage picture(640, 480, QImage::Format_ARGB32_Premultiplied);
        paintIdentificationScreen(picture, identity, text);
        benchmark::DoNotOptimize(picture.constBits());
    }
}

void BM_IdentificationScreen_Mono640x480_EncodeOnly(benchmark::State& state) {
    ensureOffscreenApplication();
    // Painted once before the loop, so each pass times encodePicture alone on the same pixels.
    QImage picture(640, 480, QImage::Format_ARGB32_Premultiplied);
    paintIdentificationScreen(picture, pad(0xA2, 640, 480, 0x02), text);
    for (auto _ : state) {
        auto pixels = Kiv::encodePicture(picture, 640, 480, Kiv::EncodingMode::monochrome);
        benchmark::DoNotOptimize(pixels.data());
    }
}

void BM_IdentificationScreen_Mono640x480_CompressOnly(benchmark::State& state) {
    ensureOffscreenApplication();
    QImage picture(640, 480, QImage::Format_ARGB32_Premultiplied);
    paintIdentificationScreen(picture, pad(0xA2, 640, 480, 0x02), text);
    // Painting and encoding both happen before the loop; compressMonochrome alone is timed, and
    // its result goes to DoNotOptimize so the call is not dropped.
    const auto pixels = Kiv::encodePicture(picture, 640, 480, Kiv::EncodingMode::monochrome);
    for (auto _ : state) {
        auto compressed = Kiv::compressMonochrome(pixels);
        benchmark::DoNotOptimize(compressed);
    }
}

// Registered in milliseconds like the whole-path cases, so the three stages can be set side by
// side with the Mono640x480 total.
BENCHMARK(BM_IdentificationScreen_Mono640x480_PaintOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentificationScreen_Mono640x480_EncodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentificationScreen_Mono640x480_CompressOnly)->Unit(benchmark::kMillisecond);

} // namespace
