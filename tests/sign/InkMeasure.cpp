/*
 * Reads back a test's SVG and PNG output. readSvg walks the XML start elements: the svg element
 * gives the size and viewBox, each path element's d and stroke-width go through parsePath into
 * commands and points, and each circle's centre becomes a dot. knotsOf then picks a parsed path's
 * on-curve points by counting how many points each command uses. inkAlongRays works on its own,
 * reading an image's alpha along 360 rays from a centre. No state is shared between calls.
 */
#include "InkMeasure.h"

#include <QXmlStreamReader>

#include <cmath>
#include <numbers>

namespace Tabrix::Kivutilities::Testing {
namespace {

SvgPath parsePath(const QString& data, double strokeWidth) {
    SvgPath path;
    path.strokeWidth = strokeWidth;
    std::vector<double> numbers;
    const QByteArray bytes = data.toLatin1();
    const char* at = bytes.constData();
    const char* const end = at + bytes.size();
    while (at < end) {
        // A letter other than 'e' is a command. Any other character that is not a space or comma
        // is read as a number, and if strtod reads nothing there the whole path comes back empty,
        // with a zero stroke width.
        if (std::isalpha(static_cast<unsigned char>(*at)) && *at != 'e') {
            path.commands += QChar(*at++);
        } else if (*at == ' ' || *at == ',') {
            ++at;
        } else {
            char* after = nullptr;
            numbers.push_back(std::strtod(at, &after));
            if (after == at) {
                return {};
            }
            at = after;
        }
    }
    // Numbers pair into points and an odd last number is dropped: "M1 2C3 4 5 6 7 8" gives
    // commands "MC" and points (1,2), (3,4), (5,6), (7,8).
    for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) {
        path.points.emplace_back(numbers[i], numbers[i + 1]);
    }
    return path;
}

} // namespace

SvgPicture readSvg(const std::string& text) {
    SvgPicture picture;
    QXmlStreamReader reader(QByteArray::fromStdString(text));
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        const auto attributes = reader.attributes();
        if (reader.name() == QStringLiteral("svg")) {
            // A missing attribute reads as 0.
            picture.width = attributes.value("width").toDouble();
            picture.height = attributes.value("height").toDouble();
            // The viewBox is split on single spaces, and only exactly four parts replace the
            // default empty rectangle.
            const QStringList box = attributes.value("viewBox").toString().split(' ');
            if (box.size() == 4) {
                picture.viewBox = {box[0].toDouble(), box[1].toDouble(), box[2].toDouble(),
                                   box[3].toDouble()};
            }
        } else if (reader.name() == QStringLiteral("path")) {
            picture.paths.push_back(parsePath(attributes.value("d").toString(),
                                              attributes.value("stroke-width").toDouble()));
        } else if (reader.name() == QStringLiteral("circle")) {
            picture.dots.emplace_back(attributes.value("cx").toDouble(),
                                      attributes.value("cy").toDouble());
        }
    }
    // The picture counts as valid only when the reader reached the end with no error, so text cut
    // off mid-element is invalid.
    picture.valid = !reader.hasError();
    picture.error = reader.errorString();
    return picture;
}

std::vector<QPointF> knotsOf(const SvgPath& path) {
    std::vector<QPointF> knots;
    std::size_t point = 0;
    for (const QChar command : path.commands) {
        // A C takes three points and every other command takes one; the knot is the last point
        // taken. For "MC" with the four points above, the knots are (1,2) and (7,8). When the
        // points run out, the knots found so far are kept.
        const std::size_t take = command == 'C' ? 3 : 1;
        if (point + take > path.points.size()) {
            break;
        }
        point += take;
        knots.push_back(path.points[point - 1]);
    }
    return knots;
}

std::vector<RayInk> inkAlongRays(const QImage& picture, QPointF centre, double reach) {
    std::vector<RayInk> rays;
    // Each ray is sampled every quarter pixel, so total * step turns summed alpha back into
    // pixels: a ray crossing two opaque pixels gets about 8 samples of alpha 1, which is a
    // thickness of 2.
    constexpr double step = 0.25;
    for (int degree = 0; degree < 360; ++degree) {
        const double angle = degree * std::numbers::pi / 180;
        double weighted = 0;
        double total = 0;
        for (double r = 0; r < reach; r += step) {
            const int x = static_cast<int>(std::floor(centre.x() + r * std::cos(angle)));
            const int y = static_cast<int>(std::floor(centre.y() + r * std::sin(angle)));
            // A ray stops at the image's edge, so ink past it is not counted.
            if (!picture.valid(x, y)) {
                break;
            }
            const double alpha = qAlpha(picture.pixel(x, y)) / 255.0;
            weighted += alpha * r;
            total += alpha;
        }
        // The radius is the alpha-weighted mean distance of the ink, or 0 on a ray with no ink.
        rays.push_back({total > 0 ? weighted / total : 0, total * step});
    }
    return rays;
}

} // namespace Tabrix::Kivutilities::Testing
