/*
 * Turns a finished Signature into its written forms. assignSampleTimes fills in the sample times
 * and copies them onto the stroke points; canvasOf picks the area both pictures show. svgText
 * writes the strokes as paths built by forEachInkRun, and pngBytes paints them with paintInk, then
 * re-encodes the result as a palette of opacities. stageSignature builds the PNG on a second
 * thread while the SVG, JSON and InkML are built on the calling one, then stages them in the order
 * SVG, PNG, JSON, InkML. Buffers holding ink are wiped when let go, through SecretText or
 * WipeOnExit.
 */
#include "utilities/sign/Signature.h"

#include "utilities/sign/InkMl.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/SignatureJson.h"
#include "utilities/sign/TextAppend.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <stdexcept>

namespace Tabrix::Kivutilities::Sign {
namespace {

// Used by both pictures: written as it stands into the SVG, and parsed into a QColor for the PNG
// and its palette.
constexpr const char* inkColour = "#141e5a";
// How far the width may move from one path of a line to the next in the SVG: a twentieth of
// a pixel of the screen (shown larger, still far under what an eye tells apart).
constexpr double svgWidthStep = 0.05;

void appendNumber(SecretText& out, double value) {
    char text[32];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
    std::string_view written(text, static_cast<std::size_t>(end - text));
    // Trailing zeros say nothing.
    while (written.ends_with('0')) {
        written.remove_suffix(1);
    }
    if (written.ends_with('.')) {
        written.remove_suffix(1);
    }
    out.append(written.empty() || written == "-" ? std::string_view("0") : written);
}

// Runs `wipe` however the scope is left, a throw included.
template <typename Wipe> class WipeOnExit {
public:
    explicit WipeOnExit(Wipe wipe) : wipe_(std::move(wipe)) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe_(); }

private:
    Wipe wipe_;
};

// The ink's picture as a palette of the ink's colour at each opacity, a pixel's index its
// alpha. std::runtime_error when it cannot be allocated.
QImage opacities(const QImage& picture) {
    // Reads each row as QRgb, so the picture must have 32 bits a pixel. From the
    // ARGB32_Premultiplied picture of pngBytes the alpha is exact, and the colour channels can go
    // because only the ink's colour was painted on the transparent picture.
    QImage shades(picture.size(), QImage::Format_Indexed8);
    if (shades.isNull()) {
        throw std::runtime_error("QImage(" + std::to_string(picture.width()) + ", " +
                                 std::to_string(picture.height()) +
                                 ", Indexed8) could not be allocated");
    }
    const QColor ink(inkColour);
    // Entry i is the ink at alpha i, so a pixel's alpha serves unchanged as its index.
    QList<QRgb> palette(256);
    for (int alpha = 0; alpha < 256; ++alpha) {
        palette[alpha] = qRgba(ink.red(), ink.green(), ink.blue(), alpha);
    }
    shades.setColorTable(palette);
    for (int y = 0; y < picture.height(); ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        uchar* to = shades.scanLine(y);
        for (int x = 0; x < picture.width(); ++x) {
            to[x] = static_cast<uchar>(qAlpha(from[x]));
        }
    }
    return shades;
}

} // namespace

void assignSampleTimes(Signature& signature) {
    // The times go on the samples first. Each ink sample's time is then copied to the next
    // unfilled point of its stroke, so a stroke's k-th sample times its k-th point. Samples
    // without a stroke or with one out of range are skipped, samples beyond a stroke's points are
    // dropped, and the loop stops at the shorter of samples and sampleStroke.
    signature.timeSource = assignTimes(signature.samples, signature.pad.capability.maxReportRate);
    std::vector<std::size_t> taken(signature.strokes.size(), 0);
    for (std::size_t i = 0; i < signature.samples.size() && i < signature.sampleStroke.size();
         ++i) {
        const std::int32_t stroke = signature.sampleStroke[i];
        if (stroke < 0 || static_cast<std::size_t>(stroke) >= signature.strokes.size()) {
            continue;
        }
        Stroke& ink = signature.strokes[static_cast<std::size_t>(stroke)];
        std::size_t& next = taken[static_cast<std::size_t>(stroke)];
        if (next < ink.size()) {
            ink[next++].timeUs = signature.samples[i].timeUs;
        }
    }
}

Canvas canvasOf(const Signature& signature, const Drawing& drawing) {
    const TabletMapping mapping = signature.mapping();
    // At least 1 by 1, so the PNG's scale and defaultPngWidth do not divide by zero.
    const Canvas screen{0, 0, std::max(1, mapping.screenWidth), std::max(1, mapping.screenHeight)};
    if (!drawing.cropMargin) {
        return screen;
    }
    // Starts null; united with a null rectangle, the other one is returned, so the first stroke's
    // bounds become the box.
    QRectF ink;
    InkPoints points;
    for (const Stroke& stroke : signature.strokes) {
        inkPoints(stroke, mapping, signature.pad.capability.tabletMaxPressure, drawing.penWidth,
                  points);
        ink |= inkBounds(points);
    }
    if (ink.isNull()) {
        return screen;
    }
    // Ink from x 10.3 to 50.7 with a margin of 10 gives left 0 and right 61, a width of 61. The
    // box is not clipped to the screen, so it may start at negative coordinates.
    const int margin = *drawing.cropMargin;
    const int left = static_cast<int>(std::floor(ink.left())) - margin;
    const int top = static_cast<int>(std::floor(ink.top())) - margin;
    const int right = static_cast<int>(std::ceil(ink.right())) + margin;
    const int bottom = static_cast<int>(std::ceil(ink.bottom())) + margin;
    return {left, top, std::max(1, right - left), std::max(1, bottom - top)};
}

SecretText svgText(const Signature& signature, const Drawing& drawing) {
    const TabletMapping mapping = signature.mapping();
    const std::uint16_t maxPressure = signature.pad.capability.tabletMaxPressure;
    const Canvas canvas = canvasOf(signature, drawing);
    SecretText out;
    const std::size_t samples = sampleCount(signature);
    // Room for the header and about 48 characters a sample, so the text seldom has to grow while
    // it is written.
    out.reserve(300 + samples * 48);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" ";
    // Width and height equal the viewBox's, so one SVG unit is one screen pixel at the picture's
    // own size.
    out += "width=\"";
    appendInteger(out, canvas.width);
    out += "\" height=\"";
    appendInteger(out, canvas.height);
    out += "\" viewBox=\"";
    appendInteger(out, canvas.x);
    out += ' ';
    appendInteger(out, canvas.y);
    out += ' ';
    appendInteger(out, canvas.width);
    out += ' ';
    appendInteger(out, canvas.height);
    out += "\">\n<desc>";
    appendXmlText(out, signature.pad.model);
    out += ' ';
    appendXmlText(out, signature.startTime);
    out += "</desc>\n";
    InkPoints points;
    for (const Stroke& stroke : signature.strokes) {
        inkPoints(stroke, mapping, maxPressure, drawing.penWidth, points);
        if (points.empty()) {
            continue;
        }
        out += "<g fill=\"none\" stroke=\"";
        out += inkColour;
        out += "\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n";
        // A single point is drawn as a filled dot whose diameter is that point's width.
        if (points.size() == 1) {
            out += "<circle cx=\"";
            appendNumber(out, points[0].x);
            out += "\" cy=\"";
            appendNumber(out, points[0].y);
            out += "\" r=\"";
            appendNumber(out, points[0].width / 2);
            out += "\" fill=\"";
            out += inkColour;
            out += "\" stroke=\"none\"/>\n";
        }
        // Each run's path is a start point followed by three points a cubic curve. Seven points
        // are written as M p0 C p1 p2 p3 C p4 p5 p6, with i % 3 == 1 opening each C.
        forEachInkRun(points, svgWidthStep, 0, [&out](double width, const CurvePoints& path) {
            out += "<path d=\"M";
            appendNumber(out, path[0].x());
            out += ' ';
            appendNumber(out, path[0].y());
            for (std::size_t i = 1; i < path.size(); ++i) {
                out += (i % 3 == 1) ? 'C' : ' ';
                appendNumber(out, path[i].x());
                out += ' ';
                appendNumber(out, path[i].y());
            }
            out += "\" stroke-width=\"";
            appendNumber(out, width);
            out += "\"/>\n";
        });
        out += "</g>\n";
    }
    out += "</svg>\n";
    return out;
}

int defaultPngWidth(const Signature& signature, const Canvas& canvas) noexcept {
    // Held between 1000 and 8192: a 640-pixel screen asks for 1000, a 2000-pixel screen for 2000.
    const int wanted = std::clamp(static_cast<int>(signature.pad.capability.screenWidth),
                                  leastDefaultPngWidth, maxPngWidth);
    // The width at which the height would reach maxPngWidth. A 100 by 400 canvas gives 2048, so
    // the default stays 1000; a 50 by 1000 canvas gives 409.6, floored to 409.
    const double tallest = static_cast<double>(maxPngWidth) * canvas.width / canvas.height;
    return std::max(1, std::min(wanted, static_cast<int>(std::floor(tallest))));
}

SecretText pngBytes(const Signature& signature, std::optional<int> requestedWidth,
                    const Drawing& drawing) {
    const TabletMapping mapping = signature.mapping();
    if (requestedWidth && (*requestedWidth < 1 || *requestedWidth > maxPngWidth)) {
        throw std::invalid_argument("a PNG width from 1 to " + std::to_string(maxPngWidth) +
                                    " pixels, not " + std::to_string(*requestedWidth));
    }
    if (signature.pad.capability.screenWidth == 0 || signature.pad.capability.screenHeight == 0) {
        throw std::invalid_argument("the pad's screen has no area to scale the PNG by");
    }
    const Canvas canvas = canvasOf(signature, drawing);
    const int width = requestedWidth.value_or(defaultPngWidth(signature, canvas));
    const double scale = static_cast<double>(width) / canvas.width;
    // A 320 by 240 canvas at width 1000 scales by 3.125 to 750 high; the max keeps rounding from
    // reaching 0.
    const int height = std::max(1, static_cast<int>(std::lround(canvas.height * scale)));
    // The same limit bounds the height as the width.
    if (height > maxPngWidth) {
        throw std::invalid_argument("a PNG " + std::to_string(width) + " pixels wide would be " +
                                    std::to_string(height) + " high");
    }
    QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) {
        throw std::runtime_error("QImage(" + std::to_string(width) + ", " + std::to_string(height) +
                                 ") could not be allocated");
    }
    // The picture is the signature too.
    const WipeOnExit wipePicture([&picture] { wipe(picture.bits(), picture.sizeInBytes()); });
    // Each WipeOnExit is declared after what it wipes, so it runs before that object is destroyed.
    picture.fill(Qt::transparent);
    {
        // The painter has a scope of its own so that it ends before opacities reads the picture.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(scale, scale);
        // The scale is set first, so this moves in screen pixels and puts the canvas's corner at
        // the picture's origin.
        painter.translate(-canvas.x, -canvas.y);
        const QColor colour(inkColour);
        const std::uint16_t maxPressure = signature.pad.capability.tabletMaxPressure;
        InkPoints points;
        QPainterPath curve;
        const WipeOnExit wipeCurve([&curve] { wipePath(curve); });
        for (const Stroke& stroke : signature.strokes) {
            inkPoints(stroke, mapping, maxPressure, drawing.penWidth, points);
            // 1 / scale is the size of one picture pixel in screen pixels.
            paintInk(painter, colour, points, 1 / scale, curve);
        }
    }
    // One colour at 256 opacities: written as a palette of them, a quarter of the bytes to
    // compress, the picture the same.
    QImage shades = opacities(picture);
    const WipeOnExit wipeShades([&shades] { wipe(shades.bits(), shades.sizeInBytes()); });
    QByteArray bytes;
    // Declared before the buffer, so the buffer is destroyed first and the bytes are wiped after
    // it.
    const WipeOnExit wipeBytes([&bytes] { wipe(bytes.data(), bytes.size()); });
    // Room for the picture uncompressed up front: growing the buffer as the encoder writes
    // copies it over and over.
    bytes.reserve(static_cast<qsizetype>(shades.sizeInBytes()) + 4096);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!shades.save(&buffer, "PNG", 80)) {
        throw std::runtime_error("QImage::save(PNG) failed");
    }
    // The returned SecretText is built from the bytes before the WipeOnExit guards run.
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

std::string utcTimestampNow() {
    return utcTimestamp(std::chrono::system_clock::now());
}

std::string utcTimestamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The milliseconds past the whole second, written as three digits, so a result has the form
    // YYYY-MM-DDThh:mm:ss.mmmZ.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm parts{};
    // POSIX gmtime_r breaks the seconds into UTC fields.
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
    return full;
}

void stageSignature(const Signature& signature, const OutputRequest& request, OutputFiles& files) {
    std::future<SecretText> picture;
    if (request.png) {
        // The thread holds references to signature and request, so it has to finish before this
        // function returns.
        picture = std::async(std::launch::async, [&signature, &request] {
            return pngBytes(signature, request.pngWidth, request.drawing);
        });
    }
    // The picture's thread is joined before anything leaves, a throw included.
    SecretText svg;
    SecretText json;
    SecretText inkml;
    try {
        if (request.svg) {
            svg = svgText(signature, request.drawing);
        }
        if (request.json) {
            json = jsonText(signature);
        }
        if (request.inkml) {
            inkml = inkMlText(signature);
        }
    } catch (...) {
        // Waited for before the rethrow, so the thread does not outlive the references it holds.
        if (picture.valid()) {
            picture.wait();
        }
        throw;
    }
    if (request.svg) {
        files.stage(*request.svg, svg);
    }
    if (request.png) {
        // get waits for the picture and rethrows whatever pngBytes threw, after the SVG has
        // already been staged.
        const SecretText png = picture.get();
        files.stage(*request.png, png);
    }
    if (request.json) {
        files.stage(*request.json, json);
    }
    if (request.inkml) {
        files.stage(*request.inkml, inkml);
    }
}

} // namespace Tabrix::Kivutilities::Sign
