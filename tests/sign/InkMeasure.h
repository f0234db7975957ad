#pragma once

// What the tests read back from sign's pictures: an SVG's paths as their points and commands
// (QXmlStreamReader), and how a PNG's ink lies along rays from a centre.

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {

struct SvgPath {
    QString commands;            // one letter a command: "MCC..."
    std::vector<QPointF> points; // M's point, then each C's two controls and end
    double strokeWidth = 0;
};

struct SvgPicture {
    bool valid = false;
    QString error;
    double width = 0;
    double height = 0;
    QRectF viewBox;
    std::vector<SvgPath> paths;
    std::vector<QPointF> dots; // circles' centres
};

SvgPicture readSvg(const std::string& text);

// The points a path goes through: its start and each curve's or line's end.
std::vector<QPointF> knotsOf(const SvgPath& path);

// Along the ray from `centre` at each whole degree: where the ink lies (its distance from the
// centre, weighted by alpha) and how thick it is (alpha summed over the ray, in pixels).
struct RayInk {
    double radius = 0;
    double thickness = 0;
};
std::vector<RayInk> inkAlongRays(const QImage& picture, QPointF centre, double reach);

} // namespace Tabrix::Kivutilities::Testing
