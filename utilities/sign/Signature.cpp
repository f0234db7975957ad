#include "utilities/sign/Signature.h"

#include "utilities/sign/JsonText.h"
#include "utilities/sign/OutputFiles.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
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

constexpr double fullInkWidth = 3.0;
constexpr const char* inkColour = "#141e5a";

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
    appendJsonText(out, text);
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

// Drops the points of a polyline that lie within `tolerance` of the line the kept ones draw
// (Ramer-Douglas-Peucker): at 1000 samples a second most samples are a fraction of a pixel
// apart, and stroking each would cost the time without changing a pixel.
// Screen points of the signature, wiped as a stroke's samples are.
using ScreenPoints = std::vector<QPointF, WipingAllocator<QPointF>>;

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

void simplify(ScreenPoints& points, double tolerance) {
    if (points.size() < 3) {
        return;
    }
    std::vector<bool> keep(points.size(), false);
    keep.front() = keep.back() = true;
    std::vector<std::pair<std::size_t, std::size_t>> spans{{0, points.size() - 1}};
    while (!spans.empty()) {
        const auto [first, last] = spans.back();
        spans.pop_back();
        const QPointF a = points[first];
        const QPointF direction = points[last] - a;
        const double length = std::hypot(direction.x(), direction.y());
        double farthest = 0;
        std::size_t at = first;
        for (std::size_t i = first + 1; i < last; ++i) {
            const QPointF offset = points[i] - a;
            const double distance =
                length > 0
                    ? std::abs(direction.x() * offset.y() - direction.y() * offset.x()) / length
                    : std::hypot(offset.x(), offset.y());
            if (distance > farthest) {
                farthest = distance;
                at = i;
            }
        }
        if (farthest > tolerance) {
            keep[at] = true;
            spans.emplace_back(first, at);
            spans.emplace_back(at, last);
        }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i]) {
            points[kept++] = points[i];
        }
    }
    points.resize(kept);
}

std::size_t sampleCount(const Signature& signature) {
    std::size_t samples = 0;
    for (const Stroke& stroke : signature.strokes) {
        samples += stroke.size();
    }
    return samples;
}

} // namespace

double inkWidth(std::uint16_t pressure, std::uint16_t maxPressure) noexcept {
    const double share = std::min(1.0, pressure / std::max(1.0, static_cast<double>(maxPressure)));
    return fullInkWidth * (0.25 + 0.75 * share);
}

SecretText svgText(const Signature& signature) {
    const TabletMapping mapping = signature.mapping();
    const std::uint16_t maxPressure = signature.pad.capability.tabletMaxPressure;
    SecretText out;
    const std::size_t samples = sampleCount(signature);
    out.reserve(300 + samples * 64);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" ";
    out += "width=\"";
    appendInteger(out, mapping.screenWidth);
    out += "\" height=\"";
    appendInteger(out, mapping.screenHeight);
    out += "\" viewBox=\"0 0 ";
    appendInteger(out, mapping.screenWidth);
    out += ' ';
    appendInteger(out, mapping.screenHeight);
    out += "\">\n<desc>";
    appendXmlText(out, signature.pad.model);
    out += ' ';
    appendXmlText(out, signature.startTime);
    out += "</desc>\n";
    for (const Stroke& stroke : signature.strokes) {
        if (stroke.empty()) {
            continue;
        }
        out += "<g fill=\"none\" stroke=\"";
        out += inkColour;
        out += "\" stroke-linecap=\"round\">\n";
        if (stroke.size() == 1) {
            const Sample& dot = stroke.front();
            out += "<circle cx=\"";
            appendNumber(out, mapping.screenX(dot.x));
            out += "\" cy=\"";
            appendNumber(out, mapping.screenY(dot.y));
            out += "\" r=\"";
            appendNumber(out, inkWidth(dot.pressure, maxPressure) / 2);
            out += "\" fill=\"";
            out += inkColour;
            out += "\" stroke=\"none\"/>\n";
        }
        for (std::size_t i = 1; i < stroke.size(); ++i) {
            const Sample& from = stroke[i - 1];
            const Sample& to = stroke[i];
            out += "<path d=\"M";
            appendNumber(out, mapping.screenX(from.x));
            out += ' ';
            appendNumber(out, mapping.screenY(from.y));
            out += 'L';
            appendNumber(out, mapping.screenX(to.x));
            out += ' ';
            appendNumber(out, mapping.screenY(to.y));
            out += "\" stroke-width=\"";
            appendNumber(out, inkWidth(to.pressure, maxPressure));
            out += "\"/>\n";
        }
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

SecretText pngBytes(const Signature& signature, int width) {
    const TabletMapping mapping = signature.mapping();
    if (width < 1 || width > maxPngWidth) {
        throw std::invalid_argument("a PNG width from 1 to " + std::to_string(maxPngWidth) +
                                    " pixels, not " + std::to_string(width));
    }
    if (signature.pad.capability.screenWidth == 0 || signature.pad.capability.screenHeight == 0) {
        throw std::invalid_argument("the pad's screen has no area to scale the PNG by");
    }
    const double scale = static_cast<double>(width) / mapping.screenWidth;
    const int height = std::max(1, static_cast<int>(std::lround(mapping.screenHeight * scale)));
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
        const QColor colour(inkColour);
        const std::uint16_t maxPressure = signature.pad.capability.tabletMaxPressure;
        const auto at = [&](const Sample& sample) {
            return QPointF(mapping.screenX(sample.x) * scale, mapping.screenY(sample.y) * scale);
        };
        // A stroke is drawn as polylines over runs of samples whose widths round alike (to an
        // eighth of a pixel): one polyline costs far less than a line a sample.
        const auto widthAt = [&](const Sample& sample) {
            // Never thinner than a pixel, so that a small picture keeps every stroke.
            const double lineWidth = std::max(1.0, inkWidth(sample.pressure, maxPressure) * scale);
            return std::round(lineWidth * 4) / 4;
        };
        ScreenPoints run;
        for (const Stroke& stroke : signature.strokes) {
            if (stroke.empty()) {
                continue;
            }
            if (stroke.size() == 1) {
                painter.setPen(QPen(colour, widthAt(stroke[0]), Qt::SolidLine, Qt::RoundCap));
                painter.drawPoint(at(stroke[0]));
                continue;
            }
            std::size_t i = 1;
            while (i < stroke.size()) {
                const double runWidth = widthAt(stroke[i]);
                run.assign({at(stroke[i - 1]), at(stroke[i])});
                for (++i; i < stroke.size() && widthAt(stroke[i]) == runWidth; ++i) {
                    run.push_back(at(stroke[i]));
                }
                simplify(run, 0.1);
                painter.setPen(QPen(colour, runWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter.drawPolyline(run.data(), static_cast<int>(run.size()));
            }
        }
    }
    QByteArray bytes;
    const WipeOnExit wipeBytes([&bytes] { wipe(bytes.data(), bytes.size()); });
    // Room for the picture uncompressed up front: growing the buffer as the encoder writes
    // copies it over and over.
    bytes.reserve(static_cast<qsizetype>(picture.sizeInBytes()) + 4096);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG", 80)) {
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
            return pngBytes(signature, request.pngWidth);
        });
    }
    // The picture's thread is joined before anything leaves, a throw included.
    SecretText svg;
    SecretText json;
    try {
        if (request.svg) {
            svg = svgText(signature);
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
