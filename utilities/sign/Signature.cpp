#include "utilities/sign/Signature.h"

#include "utilities/sign/OutputFiles.h"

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

template <typename Integer> void appendInteger(SecretText& out, Integer value) {
    char text[24];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
}

void appendJsonString(SecretText& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

void appendXmlText(SecretText& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

void appendKey(SecretText& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

template <typename Integer>
void appendField(SecretText& out, std::string_view key, Integer value, bool comma = true) {
    appendKey(out, key);
    appendInteger(out, value);
    if (comma) {
        out += ',';
    }
}

void appendOptional(SecretText& out, std::string_view key, std::optional<std::uint16_t> value) {
    appendKey(out, key);
    if (value) {
        appendInteger(out, *value);
    } else {
        out += "null";
    }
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
    QImage shades(picture.size(), QImage::Format_Indexed8);
    if (shades.isNull()) {
        throw std::runtime_error("QImage(" + std::to_string(picture.width()) + ", " +
                                 std::to_string(picture.height()) +
                                 ", Indexed8) could not be allocated");
    }
    const QColor ink(inkColour);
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

std::size_t sampleCount(const Signature& signature) {
    std::size_t samples = 0;
    for (const Stroke& stroke : signature.strokes) {
        samples += stroke.size();
    }
    return samples;
}

} // namespace

Canvas canvasOf(const Signature& signature, const Drawing& drawing) {
    const TabletMapping mapping = signature.mapping();
    const Canvas screen{0, 0, std::max(1, mapping.screenWidth), std::max(1, mapping.screenHeight)};
    if (!drawing.cropMargin) {
        return screen;
    }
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
    out.reserve(300 + samples * 48);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" ";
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

SecretText jsonText(const Signature& signature) {
    const auto& pad = signature.pad;
    const auto& capability = pad.capability;
    SecretText out;
    const std::size_t samples = sampleCount(signature);
    out.reserve(600 + samples * 110);
    out += "{\"pad\":{";
    appendKey(out, "path");
    appendJsonString(out, pad.path);
    out += ',';
    appendKey(out, "model");
    appendJsonString(out, pad.model);
    out += ',';
    appendKey(out, "firmware");
    appendJsonString(out, pad.firmware);
    out += ',';
    char uid[16];
    std::snprintf(uid, sizeof uid, "%08x", static_cast<unsigned>(pad.uid));
    appendKey(out, "uid");
    appendJsonString(out, uid);
    out += ",\"capability\":{";
    appendField(out, "tabletMaxX", capability.tabletMaxX);
    appendField(out, "tabletMaxY", capability.tabletMaxY);
    appendField(out, "tabletMaxPressure", capability.tabletMaxPressure);
    appendField(out, "screenWidth", capability.screenWidth);
    appendField(out, "screenHeight", capability.screenHeight);
    appendField(out, "maxReportRate", capability.maxReportRate);
    appendField(out, "resolution", capability.resolution);
    appendField(out, "encodingFlag", capability.encodingFlag, false);
    out += "}},\n";
    appendKey(out, "startTime");
    appendJsonString(out, signature.startTime);
    out += ",\n\"strokes\":[";
    bool firstStroke = true;
    for (const Stroke& stroke : signature.strokes) {
        out += firstStroke ? "\n[" : ",\n[";
        firstStroke = false;
        bool firstSample = true;
        for (const Sample& sample : stroke) {
            out += firstSample ? "\n{" : ",\n{";
            firstSample = false;
            appendField(out, "t", sample.timeMs);
            appendField(out, "x", sample.x);
            appendField(out, "y", sample.y);
            appendField(out, "pressure", sample.pressure);
            appendField(out, "sw", sample.sw);
            appendField(out, "rdy", sample.rdy);
            appendOptional(out, "timeCount", sample.timeCount);
            out += ',';
            appendOptional(out, "sequence", sample.sequence);
            out += '}';
        }
        out += "]";
    }
    out += "]}\n";
    return out;
}

int defaultPngWidth(const Signature& signature, const Canvas& canvas) noexcept {
    const int wanted = std::clamp(static_cast<int>(signature.pad.capability.screenWidth),
                                  leastDefaultPngWidth, maxPngWidth);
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
    const int height = std::max(1, static_cast<int>(std::lround(canvas.height * scale)));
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
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(scale, scale);
        painter.translate(-canvas.x, -canvas.y);
        const QColor colour(inkColour);
        const std::uint16_t maxPressure = signature.pad.capability.tabletMaxPressure;
        InkPoints points;
        QPainterPath curve;
        const WipeOnExit wipeCurve([&curve] { wipePath(curve); });
        for (const Stroke& stroke : signature.strokes) {
            inkPoints(stroke, mapping, maxPressure, drawing.penWidth, points);
            paintInk(painter, colour, points, 1 / scale, curve);
        }
    }
    // One colour at 256 opacities: written as a palette of them, a quarter of the bytes to
    // compress, the picture the same.
    QImage shades = opacities(picture);
    const WipeOnExit wipeShades([&shades] { wipe(shades.bits(), shades.sizeInBytes()); });
    QByteArray bytes;
    const WipeOnExit wipeBytes([&bytes] { wipe(bytes.data(), bytes.size()); });
    // Room for the picture uncompressed up front: growing the buffer as the encoder writes
    // copies it over and over.
    bytes.reserve(static_cast<qsizetype>(shades.sizeInBytes()) + 4096);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!shades.save(&buffer, "PNG", 80)) {
        throw std::runtime_error("QImage::save(PNG) failed");
    }
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

std::string utcTimestampNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm parts{};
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
        picture = std::async(std::launch::async, [&signature, &request] {
            return pngBytes(signature, request.pngWidth, request.drawing);
        });
    }
    // The picture's thread is joined before anything leaves, a throw included.
    SecretText svg;
    SecretText json;
    try {
        if (request.svg) {
            svg = svgText(signature, request.drawing);
        }
        if (request.json) {
            json = jsonText(signature);
        }
    } catch (...) {
        if (picture.valid()) {
            picture.wait();
        }
        throw;
    }
    if (request.svg) {
        files.stage(*request.svg, svg);
    }
    if (request.png) {
        const SecretText png = picture.get();
        files.stage(*request.png, png);
    }
    if (request.json) {
        files.stage(*request.json, json);
    }
}

} // namespace Tabrix::Kivutilities::Sign
