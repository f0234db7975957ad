// What encoding a full screen costs next to the link that carries it: full-speed USB moves
// about 1 MB/s in bulk and 64 bytes/ms in feature reports.

#include "sdk/protocol/ImageEncoding.h"

#include "OffscreenApplication.h"

#include <benchmark/benchmark.h>

#include <QFont>
#include <QImage>
#include <QPainter>

#include <cstdint>
#include <vector>

namespace {

using namespace Tabrix::Kiv;

// A signature-pad screen: black text on white with a coloured banner and a grey gradient.
QImage textScreen(int width, int height) {
    // Called before any painting, since the screen is drawn with a font.
    ensureOffscreenApplication();
    QImage screen(width, height, QImage::Format_ARGB32);
    screen.fill(Qt::white);
    QPainter painter(&screen);
    QLinearGradient banner(0, 0, width, 0);
    banner.setColorAt(0, QColor(0x20, 0x40, 0xA0));
    banner.setColorAt(1, QColor(0xE0, 0xE0, 0xE0));
    painter.fillRect(0, 0, width, height / 8, banner);
    painter.setPen(Qt::black);
    painter.setFont(QFont("Arial", height / 30));
    // Lines are a sixteenth of the height apart and start at the third, below the banner of an
    // eighth; at 480 rows lineHeight is 30, the banner ends at 60, and text baselines run from 90
    // to 420, the last one below 450.
    const int lineHeight = height / 16;
    for (int line = 3; line * lineHeight < height - lineHeight; ++line) {
        painter.drawText(
            10, line * lineHeight,
            QStringLiteral("Line %1: I agree to the terms above, signed here.").arg(line));
    }
    // A rule half a line above the bottom edge, 10 pixels in from each side; at 480 rows it lies
    // at y = 465.
    painter.drawLine(10, height - lineHeight / 2, width - 10, height - lineHeight / 2);
    return screen;
}

void encodeScreen(benchmark::State& state, EncodingMode mode) {
    // Painted once outside the timed loop, so only encodePicture is measured.
    const auto screen = textScreen(800, 480);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto stream = encodePicture(screen, 800, 480, mode);
        // Each pass encodes the same image, so the last size is the size of every stream.
        bytes = stream.size();
        benchmark::DoNotOptimize(stream.data());
    }
    // Bytes processed count the encoded stream, not the source image, so the rate reads in the
    // same terms as the link's bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["stream_bytes"] = static_cast<double>(bytes);
}

void BM_EncodePictureMonochrome800x480(benchmark::State& state) {
    encodeScreen(state, EncodingMode::monochrome);
}
BENCHMARK(BM_EncodePictureMonochrome800x480);

void BM_EncodePictureColour16_800x480(benchmark::State& state) {
    encodeScreen(state, EncodingMode::colour16);
}
BENCHMARK(BM_EncodePictureColour16_800x480);

void BM_EncodePictureColour24_800x480(benchmark::State& state) {
    encodeScreen(state, EncodingMode::colour24);
}
BENCHMARK(BM_EncodePictureColour24_800x480);

// The monochrome stream of a text screen, compressed as the tools send it.
void BM_CompressMonochromeScreen(benchmark::State& state) {
    // Width and height come from the Args pairs at registration, 320 x 200 and 800 x 480.
    const auto width = static_cast<int>(state.range(0));
    const auto height = static_cast<int>(state.range(1));
    // Painting and encoding happen once before the loop; only compressMonochrome is timed.
    const auto pixels =
        encodePicture(textScreen(width, height), width, height, EncodingMode::monochrome);
    std::size_t compressedBytes = 0;
    for (auto _ : state) {
        const auto compressed = compressMonochrome(pixels);
        // When compressMonochrome gives back nothing, the raw size is recorded, so
        // compressed_bytes then equals raw_bytes.
        compressedBytes = compressed ? compressed->size() : pixels.size();
        benchmark::DoNotOptimize(compressedBytes);
    }
    // Throughput is over the raw input, so the rate says how fast uncompressed monochrome bytes
    // are consumed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
    state.counters["raw_bytes"] = static_cast<double>(pixels.size());
    state.counters["compressed_bytes"] = static_cast<double>(compressedBytes);
}
BENCHMARK(BM_CompressMonochromeScreen)->Args({320, 200})->Args({800, 480});

} // namespace
