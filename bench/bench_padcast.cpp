// What padcast spends on a phone photo for an 800 x 480 24-bit screen: the whole fit and encode
// (file opened, decoded, fitted, encoded) with the scaled decode and with a whole decode, next
// to Qt decoding the same file whole and doing nothing else. The peak memory of one fit and
// encode of a 50-megapixel photo is measured in a child process of its own, so that nothing
// else this process did counts: the counter peak_MiB.

#include "utilities/padcast/Fitting.h"
#include "utilities/padcast/PictureSource.h"

#include "OffscreenApplication.h"

#include <benchmark/benchmark.h>

#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRandomGenerator>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace Tabrix::Kivutilities;

const QSize screen(800, 480);

// A photo as a camera saves it: gradients, shapes and sensor noise, JPEG at quality 90.
std::string writePhoto(int width, int height) {
    ensureOffscreenApplication();
    const auto path = std::filesystem::temp_directory_path() /
                      ("kiv-bench-photo-" + std::to_string(width) + "x" + std::to_string(height) +
                       "-" + std::to_string(::getpid()) + ".jpg");
    QImage photo(width, height, QImage::Format_RGB32);
    {
        QPainter painter(&photo);
        QLinearGradient sky(0, 0, width, height);
        sky.setColorAt(0, QColor(40, 90, 180));
        sky.setColorAt(1, QColor(230, 190, 120));
        painter.fillRect(photo.rect(), sky);
        painter.setBrush(QColor(40, 120, 50));
        painter.drawEllipse(QPoint(width / 3, height), width / 2, height / 2);
    }
    QRandomGenerator noise(7);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int delta = static_cast<int>(noise.bounded(16)) - 8;
            row[x] = qRgb(std::clamp(qRed(row[x]) + delta, 0, 255),
                          std::clamp(qGreen(row[x]) + delta, 0, 255),
                          std::clamp(qBlue(row[x]) + delta, 0, 255));
        }
    }
    photo.save(QString::fromStdString(path.string()), "JPEG", 90);
    return path.string();
}

// Removed when the benchmarks end.
class Photo {
public:
    Photo(int width, int height) : path_(writePhoto(width, height)) {}
    Photo(const Photo&) = delete;
    Photo& operator=(const Photo&) = delete;
    ~Photo() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const Photo& twelveMegapixels() {
    static const Photo photo(4000, 3000);
    return photo;
}

std::size_t fitAndEncode(const std::string& path, PictureSource::Decoding decoding) {
    const auto source = PictureSource::open(path, decoding);
    return fitAndEncodePicture(*source, screen, Tabrix::Kiv::EncodingMode::colour24Bulk,
                               ScaleMode::fit, BorderColour::black, defaultClipAnchor)
        .size();
}

void BM_QtFullDecode(benchmark::State& state) {
    const std::string& path = twelveMegapixels().path();
    for (auto _ : state) {
        QImageReader reader(QString::fromStdString(path));
        reader.setAllocationLimit(1024);
        const QImage image = reader.read();
        if (image.isNull()) {
            state.SkipWithError("Qt could not decode the photo");
            return;
        }
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_QtFullDecode)->Unit(benchmark::kMillisecond);

void BM_FitAndEncode(benchmark::State& state, PictureSource::Decoding decoding) {
    const std::string& path = twelveMegapixels().path();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fitAndEncode(path, decoding));
    }
}
BENCHMARK_CAPTURE(BM_FitAndEncode, scaled_decode, PictureSource::Decoding::scaled)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FitAndEncode, whole_decode, PictureSource::Decoding::whole)
    ->Unit(benchmark::kMillisecond);

// The high-water mark of this process's resident memory in KiB (VmHWM starts afresh with the
// program, unlike ru_maxrss, which a child inherits from its parent across exec).
long peakResidentKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Runs this program again as a child that fits and encodes the file once; answers the child's
// peak resident memory in MiB, or a negative number when it failed.
double childPeakMiB(const std::string& path, const char* decoding) {
    const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --peak-child '" + path + "' " + decoding;
    std::FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return -1;
    }
    long kib = -1;
    if (std::fscanf(child, "%ld", &kib) != 1) {
        kib = -1;
    }
    return ::pclose(child) == 0 && kib > 0 ? static_cast<double>(kib) / 1024.0 : -1;
}

void BM_FiftyMegapixelPeak(benchmark::State& state, const char* decoding) {
    static const Photo photo(8160, 6120);
    double peak = 0;
    for (auto _ : state) {
        peak = childPeakMiB(photo.path(), decoding);
        if (peak < 0) {
            state.SkipWithError("the child could not fit and encode the photo");
            return;
        }
    }
    state.counters["peak_MiB"] = peak;
}
BENCHMARK_CAPTURE(BM_FiftyMegapixelPeak, scaled_decode, "scaled")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_FiftyMegapixelPeak, whole_decode, "whole")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--peak-child") {
        ensureOffscreenApplication();
        const auto decoding = std::string(argv[3]) == "whole" ? PictureSource::Decoding::whole
                                                              : PictureSource::Decoding::scaled;
        if (fitAndEncode(argv[2], decoding) != 800u * 480 * 3) {
            return 1;
        }
        std::printf("%ld\n", peakResidentKiB());
        return 0;
    }
    ensureOffscreenApplication();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
