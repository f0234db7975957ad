// What padcast spends on a phone photo for an 800 x 480 24-bit screen: the whole fit and encode
// (file opened, decoded, fitted, encoded) with the scaled decode and with a whole decode, next
// to Qt decoding the same file whole and doing nothing else. The peak memory of one fit and
// encode of a 50-megapixel photo is measured in a child process of its own, so that nothing
// else this process did counts: the counter peak_MiB.
//
// A whole run on one and on four pads (scripted 800 x 480 colour pads, so that only padcast's
// own work counts): a 48-megapixel PNG and a 50-megapixel JPEG, opened, decoded once for every
// pad, fitted, encoded and sent; each run also in a child of its own for its peak_MiB.

#include "runner/ScriptedPads.h"
#include "utilities/padcast/Fitting.h"
#include "utilities/padcast/PictureSource.h"
#include "utilities/padcast/Sending.h"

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

// A file of this run's own in the temporary directory.
std::filesystem::path benchFile(const std::string& kind, int width, int height,
                                const std::string& extension) {
    return std::filesystem::temp_directory_path() /
           ("kiv-bench-" + kind + "-" + std::to_string(width) + "x" + std::to_string(height) + "-" +
            std::to_string(::getpid()) + extension);
}

// A photo as a camera saves it: gradients, shapes and sensor noise, JPEG at quality 90.
std::string writePhoto(int width, int height) {
    ensureOffscreenApplication();
    const auto path = benchFile("photo", width, height, ".jpg");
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

// A drawing as a screenshot tool saves it: flat areas and gradients, PNG.
std::string writeDrawing(int width, int height) {
    ensureOffscreenApplication();
    const auto path = benchFile("drawing", width, height, ".png");
    QImage drawing(width, height, QImage::Format_RGB32);
    {
        QPainter painter(&drawing);
        QLinearGradient across(0, 0, width, 0);
        across.setColorAt(0, QColor(250, 250, 250));
        across.setColorAt(1, QColor(200, 210, 230));
        painter.fillRect(drawing.rect(), across);
        painter.setBrush(QColor(30, 90, 160));
        painter.drawRect(width / 8, height / 8, width / 2, height / 3);
        painter.setBrush(QColor(220, 120, 30));
        painter.drawEllipse(QPoint(width * 2 / 3, height * 2 / 3), width / 6, height / 6);
    }
    drawing.save(QString::fromStdString(path.string()), "PNG");
    return path.string();
}

// Removed when the benchmarks end.
class Photo {
public:
    Photo(int width, int height) : path_(writePhoto(width, height)) {}
    explicit Photo(std::string path) : path_(std::move(path)) {}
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

const Photo& fortyEightMegapixelPng() {
    static const Photo drawing(writeDrawing(8000, 6000));
    return drawing;
}

const Photo& fiftyMegapixelJpeg() {
    static const Photo photo(8160, 6120);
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
    const Photo& photo = fiftyMegapixelJpeg();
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

// Opens the file and sends it to `pads` scripted colour pads of 800 x 480, as padcast does.
std::size_t sendToPads(const std::string& path, int pads) {
    using Tabrix::Kivutilities::Testing::padDevice;
    using Tabrix::Kivutilities::Testing::ScriptedPad;
    std::vector<ScriptedPad> scripted;
    for (int index = 0; index < pads; ++index) {
        ScriptedPad pad{padDevice(0xA5, 0x0100, L"/dev/hidraw" + std::to_wstring(index))};
        Tabrix::Kiv::Protocol::Capability capability;
        capability.screenWidth = static_cast<std::uint16_t>(screen.width());
        capability.screenHeight = static_cast<std::uint16_t>(screen.height());
        capability.encodingFlag = 0x0F;
        pad.pad->setCapability(capability);
        pad.pad->setProductId(0xA5);
        pad.pad->setSupportsWrite(true);
        scripted.push_back(std::move(pad));
    }
    Tabrix::Kivutilities::Testing::ScriptedPadSource source(std::move(scripted));
    ImageOptions options;
    options.frame = PictureSource::open(path);
    deliverToAllPads(options, source.source());
    std::size_t sent = 0;
    for (int index = 0; index < pads; ++index) {
        sent += source[static_cast<std::size_t>(index)].pad->writes().at(0).size();
    }
    return sent;
}

// The counter peak_MiB of a whole run in a child process.
void BM_PadcastRun(benchmark::State& state, const Photo& (*file)()) {
    const int pads = static_cast<int>(state.range(0));
    const std::string& path = file().path();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sendToPads(path, pads));
    }
    // After the timed loop: the child's run is not timed.
    const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                                "' --peak-run '" + path + "' " + std::to_string(pads);
    std::FILE* child = ::popen(command.c_str(), "r");
    long kib = -1;
    if (child == nullptr || std::fscanf(child, "%ld", &kib) != 1) {
        kib = -1;
    }
    if (child != nullptr && ::pclose(child) != 0) {
        kib = -1;
    }
    state.counters["peak_MiB"] = kib > 0 ? static_cast<double>(kib) / 1024.0 : -1;
}
BENCHMARK_CAPTURE(BM_PadcastRun, png_48mp, fortyEightMegapixelPng)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PadcastRun, jpeg_50mp, fiftyMegapixelJpeg)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--peak-run") {
        ensureOffscreenApplication();
        const int pads = std::atoi(argv[3]);
        if (sendToPads(argv[2], pads) != static_cast<std::size_t>(pads) * 800 * 480 * 3) {
            return 1;
        }
        std::printf("%ld\n", peakResidentKiB());
        return 0;
    }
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
