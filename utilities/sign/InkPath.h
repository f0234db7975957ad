#pragma once

// A stroke as it is drawn: a smooth line through every sample, as wide as the pressure says,
// without steps in width one could see.
//
// The centre line goes through each sample's screen point as a centripetal Catmull-Rom spline
// (no cusp or loop between two samples, however unevenly they come), one cubic Bézier from a
// point to the next. Along each curve the width moves evenly from one point's width to the
// next. A drawn line has one width, so the curves are cut where their width moves by a `step`
// (at most `maxPiecesPerCurve` pieces a curve), and each run of pieces of one width is one
// line with round caps: joined at the cut, the two widths differ by a step at most.

#include "utilities/sign/Capture.h"
#include "utilities/sign/TabletMapping.h"
#include "utility/cpp/Wipe.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <functional>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

// The ink's width, in screen pixels, at pen width 1: from 40 % of the full width at the
// lightest touch to the full width at the pad's maximum, rising fast at first so that a
// common, light-to-middling pressure already draws 2 to 3 pixels.
inline constexpr double fullInkWidth = 3.2;
inline constexpr double lightestInkShare = 0.4;
// --pen-width's range.
inline constexpr double minPenWidth = 0.25;
inline constexpr double maxPenWidth = 8;

double inkWidth(std::uint16_t pressure, std::uint16_t maxPressure, double penWidth = 1) noexcept;

struct InkPoint {
    double x = 0; // screen pixels
    double y = 0;
    double width = 0;
};
// Points of a person's signature: wiped as the samples are.
using InkPoints = std::vector<InkPoint, WipingAllocator<InkPoint>>;
using CurvePoints = std::vector<QPointF, WipingAllocator<QPointF>>;

// A stroke's points on the screen, into `points`. Samples in a row at one tablet point are one
// point, at the widest of their widths: a curve needs a way to go.
void inkPoints(const Stroke& stroke, const TabletMapping& mapping, std::uint16_t maxPressure,
               double penWidth, InkPoints& points);

struct Cubic {
    QPointF from;
    QPointF c1;
    QPointF c2;
    QPointF to;
};

// The curve from points[i] to points[i + 1].
Cubic inkCurve(const InkPoints& points, std::size_t i) noexcept;

inline constexpr int maxPiecesPerCurve = 16;

// The curves of a stroke to draw: from points[first] to points[last], the points around them
// giving their shape.
struct CurveSpan {
    std::size_t first = 0;
    std::size_t last = static_cast<std::size_t>(-1); // beyond the end: to the stroke's end
};

// Calls `run(width, path)` for each run of the span's curves, in order: `path` is the run's
// start, then two control points and the end of each cubic piece. No width is under
// `minWidth`.
void forEachInkRun(const InkPoints& points, double step, double minWidth,
                   const std::function<void(double width, const CurvePoints& path)>& run,
                   CurveSpan span = {});

// Draws the span's curves (a stroke of one point: a dot) in `painter`'s coordinates, as the
// SVG has them, where `pixel` is the size of a pixel of the picture: the width cut in steps of
// a quarter pixel, no line thinner than a pixel, and a piece that bends less than a tenth of a
// pixel drawn as a straight line (at 1000 samples a second nearly every one). `scratch` keeps
// its memory from one call to the next, and is wiped.
void paintInk(QPainter& painter, const QColor& colour, const InkPoints& points, double pixel,
              QPainterPath& scratch, CurveSpan span = {});

// Overwrites a path's points and empties it, its memory kept for the next.
void wipePath(QPainterPath& path) noexcept;

// Where a stroke's ink lies, its width included; empty for no points.
QRectF inkBounds(const InkPoints& points) noexcept;

} // namespace Tabrix::Kivutilities::Sign
