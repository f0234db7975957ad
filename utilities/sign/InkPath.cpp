/*
 * Turns a stroke's samples into drawn ink. inkPoints maps samples to screen points with widths,
 * and inkCurve gives the Catmull-Rom cubic between two neighbouring points. forEachInkRun cuts
 * those cubics into runs of one quantised width. paintInk turns each run into a QPainterPath, with
 * nearly straight pieces merged and simplified, and draws it. inkBounds uses the same curves to
 * find the box the ink covers. wipePath overwrites path coordinates so no signature points stay
 * behind; the caller's scratch path is the only thing carried between calls.
 */
#include "utilities/sign/InkPath.h"

#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>

namespace Tabrix::Kivutilities::Sign {
namespace {

QPointF at(const InkPoint& point) noexcept {
    return {point.x, point.y};
}

double distance(QPointF a, QPointF b) noexcept {
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

QPointF lerp(QPointF a, QPointF b, double t) noexcept {
    return a + (b - a) * t;
}

// How far `point` lies from the chord from `from` to `to` (from `from`, for no chord).
double offChord(QPointF from, QPointF to, QPointF point) noexcept {
    const QPointF chord = to - from;
    const QPointF offset = point - from;
    const double length = std::sqrt(chord.x() * chord.x() + chord.y() * chord.y());
    // The cross product of chord and offset is a parallelogram's area; divided by the chord's
    // length it is the height. For a chord of (4,0) and an offset of (1,3): |4·3 − 0·1| / 4 = 3.
    return length > 0 ? std::abs(chord.x() * offset.y() - chord.y() * offset.x()) / length
                      : std::sqrt(offset.x() * offset.x() + offset.y() * offset.y());
}

// Drops the points of a polyline that lie within `tolerance` of the line the kept ones draw
// (Ramer-Douglas-Peucker): at 1000 samples a second most are a fraction of a pixel off it,
// and a join at each would cost the time without changing a pixel.
void simplify(CurvePoints& points, double tolerance) {
    // Two points or fewer have nothing between them to drop.
    if (points.size() < 3) {
        return;
    }
    std::vector<bool> keep(points.size(), false);
    keep.front() = keep.back() = true;
    // A stack of spans instead of recursion, so the call depth does not grow with the stroke's
    // length.
    std::vector<std::pair<std::size_t, std::size_t>> spans{{0, points.size() - 1}};
    while (!spans.empty()) {
        const auto [first, last] = spans.back();
        spans.pop_back();
        double farthest = 0;
        std::size_t at = first;
        for (std::size_t i = first + 1; i < last; ++i) {
            const double distance = offChord(points[first], points[last], points[i]);
            if (distance > farthest) {
                farthest = distance;
                at = i;
            }
        }
        // If the farthest point is within tolerance, the span keeps only its ends. Otherwise that
        // point is kept and both halves are examined again.
        if (farthest > tolerance) {
            keep[at] = true;
            spans.emplace_back(first, at);
            spans.emplace_back(at, last);
        }
    }
    // Compacts in place, in order; the ends are always kept, so at least two points remain.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i]) {
            points[kept++] = points[i];
        }
    }
    points.resize(kept);
}

// The two halves of a cubic cut at t (de Casteljau).
std::array<Cubic, 2> split(const Cubic& curve, double t) noexcept {
    const QPointF ab = lerp(curve.from, curve.c1, t);
    const QPointF bc = lerp(curve.c1, curve.c2, t);
    const QPointF cd = lerp(curve.c2, curve.to, t);
    const QPointF abc = lerp(ab, bc, t);
    const QPointF bcd = lerp(bc, cd, t);
    const QPointF middle = lerp(abc, bcd, t);
    return {Cubic{curve.from, ab, abc, middle}, Cubic{middle, bcd, cd, curve.to}};
}

// The range one coordinate of a cubic covers: its ends and where it turns.
void extendByCubic(double p0, double p1, double p2, double p3, double& low, double& high) noexcept {
    const auto extend = [&](double value) {
        low = std::min(low, value);
        high = std::max(high, value);
    };
    extend(p0);
    extend(p3);
    // Setting the derivative to zero gives the t where the coordinate turns. Only roots strictly
    // between 0 and 1 can widen the range beyond the ends.
    const auto value = [&](double t) {
        const double u = 1 - t;
        return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
    };
    // The derivative over 3: a t^2 + b t + c.
    const double a = -p0 + 3 * p1 - 3 * p2 + p3;
    const double b = 2 * (p0 - 2 * p1 + p2);
    const double c = p1 - p0;
    const auto turn = [&](double t) {
        if (t > 0 && t < 1) {
            extend(value(t));
        }
    };
    // With a near zero the derivative is linear (or constant): there is one turn at −c/b, or none.
    if (std::abs(a) < 1e-12) {
        if (std::abs(b) > 1e-12) {
            turn(-c / b);
        }
        return;
    }
    const double discriminant = b * b - 4 * a * c;
    // With no real root the coordinate is monotonic, and its ends already bound it.
    if (discriminant < 0) {
        return;
    }
    const double root = std::sqrt(discriminant);
    turn((-b + root) / (2 * a));
    turn((-b - root) / (2 * a));
}

} // namespace

double inkWidth(std::uint16_t pressure, std::uint16_t maxPressure, double penWidth) noexcept {
    // share is pressure over the maximum, capped at 1, with a maximum of 0 counted as 1. For
    // pressure 256 of 1024: share 0.25, root 0.5, width 3.2 × (0.4 + 0.6 × 0.5) = 2.24 pixels at
    // pen width 1.
    const double share = std::min(1.0, pressure / std::max(1.0, static_cast<double>(maxPressure)));
    return fullInkWidth * penWidth * (lightestInkShare + (1 - lightestInkShare) * std::sqrt(share));
}

void inkPoints(const Stroke& stroke, const TabletMapping& mapping, std::uint16_t maxPressure,
               double penWidth, InkPoints& points) {
    points.clear();
    points.reserve(stroke.size());
    const Sample* previous = nullptr;
    for (const Sample& sample : stroke) {
        const double width = inkWidth(sample.pressure, maxPressure, penWidth);
        // Compared in tablet units before mapping, so repeated samples merge exactly. The merged
        // point keeps the widest width, and inkCurve never meets a repeated point.
        if (previous != nullptr && previous->x == sample.x && previous->y == sample.y) {
            points.back().width = std::max(points.back().width, width);
        } else {
            points.push_back({mapping.screenX(sample.x), mapping.screenY(sample.y), width});
        }
        previous = &sample;
    }
}

Cubic inkCurve(const InkPoints& points, std::size_t i) noexcept {
    const QPointF p1 = at(points[i]);
    const QPointF p2 = at(points[i + 1]);
    // At a stroke's ends the curve goes on as if mirrored.
    const QPointF p0 = i > 0 ? at(points[i - 1]) : p1 + (p1 - p2);
    const QPointF p3 = i + 2 < points.size() ? at(points[i + 2]) : p2 + (p2 - p1);
    // Centripetal: each span's parameter length is the root of its chord. Written as Bézier
    // control points (no point repeats, so no chord is 0).
    const double l1 = distance(p0, p1);
    const double l2 = distance(p1, p2);
    const double l3 = distance(p2, p3);
    const double d1 = std::sqrt(l1);
    const double d2 = std::sqrt(l2);
    const double d3 = std::sqrt(l3);
    Cubic curve{p1, p1, p2, p2};
    // A zero chord would divide by zero. In that case the control point stays on the curve's end.
    if (d1 > 0 && d2 > 0) {
        curve.c1 = (p2 * l1 - p0 * l2 + p1 * (2 * l1 + 3 * d1 * d2 + l2)) / (3 * d1 * (d1 + d2));
    }
    if (d3 > 0 && d2 > 0) {
        curve.c2 = (p1 * l3 - p3 * l2 + p2 * (2 * l3 + 3 * d3 * d2 + l2)) / (3 * d3 * (d3 + d2));
    }
    return curve;
}

void forEachInkRun(const InkPoints& points, double step, double minWidth,
                   const std::function<void(double width, const CurvePoints& path)>& run,
                   CurveSpan span) {
    if (points.size() < 2) {
        return;
    }
    // A span's last index beyond the points is clamped to the final point. A span with no curve
    // draws nothing, and run is never called.
    const std::size_t last = std::min(span.last, points.size() - 1);
    if (span.first >= last) {
        return;
    }
    CurvePoints path;
    // Each curve adds three points to a run, plus the run's start. The reservation is capped at
    // 4096 curves.
    path.reserve(std::min<std::size_t>(last - span.first, 4096) * 3 + 1);
    double runWidth = 0;
    // level rounds a width to the nearest multiple of step, never below minWidth. With step 0.25
    // and minWidth 1, 1.37 becomes 1.25 and 0.6 becomes 1.
    const auto level = [&](double width) {
        return std::max(minWidth, std::round(std::max(width, minWidth) / step) * step);
    };
    const auto addPiece = [&](const Cubic& piece, double width) {
        // A piece of another width ends the current run. The run is handed to run, and a new path
        // starts at this piece's start, so two runs share their cut point.
        if (!path.empty() && width != runWidth) {
            run(runWidth, path);
            path.clear();
        }
        if (path.empty()) {
            runWidth = width;
            path.push_back(piece.from);
        }
        path.insert(path.end(), {piece.c1, piece.c2, piece.to});
    };
    for (std::size_t i = span.first; i < last; ++i) {
        Cubic rest = inkCurve(points, i);
        const double from = points[i].width;
        const double to = points[i + 1].width;
        const double low = level(from);
        const double high = level(to);
        // steps counts the level changes between the ends: 1.0 to 1.75 at step 0.25 is 3, which
        // gives 4 pieces.
        const int steps = static_cast<int>(std::lround(std::abs(high - low) / step));
        if (steps == 0) {
            addPiece(rest, low);
            continue;
        }
        // Cut where the width passes half way between two levels; a jump of more levels than
        // a curve has pieces takes even pieces, each at its middle's width.
        const int pieces = std::min(steps + 1, maxPiecesPerCurve);
        double done = 0; // of the curve's parameter, before `rest`
        for (int k = 1; k < pieces; ++k) {
            double t = 0;
            double width = 0;
            // Here the curve is cut where the linear width crosses half way between two levels.
            // From 1.0 to 1.75, the first boundary is 1.125 at t = 0.125 / 0.75 ≈ 0.167, and the
            // piece before it is drawn at 1.0.
            if (pieces == steps + 1) {
                const double direction = from < to ? 1 : -1;
                const double boundary = low + direction * (k - 0.5) * step;
                // Clamped to no less than the previous cut, so t never goes backwards when
                // rounding the ends to levels moves a boundary.
                t = std::clamp((boundary - from) / (to - from), done, 1.0);
                width = level(low + direction * (k - 1) * step);
            } else {
                t = static_cast<double>(k) / pieces;
                width = level(from + (to - from) * (t - 0.5 / pieces));
            }
            // split works on what is left of the curve, so the whole curve's t is rescaled to it.
            // With 0.25 done, t 0.5 becomes (0.5 − 0.25) / 0.75 = 1/3.
            const double local = done < 1 ? (t - done) / (1 - done) : 0;
            const auto halves = split(rest, std::clamp(local, 0.0, 1.0));
            addPiece(halves[0], width);
            rest = halves[1];
            done = t;
        }
        // The last piece gets the end's level, or, with even pieces, the width at its own middle.
        addPiece(rest, pieces == steps + 1 ? high : level(from + (to - from) * (1 - 0.5 / pieces)));
    }
    // The last run is handed over after the loop, so every span with at least one curve ends with
    // a call.
    run(runWidth, path);
}

void wipePath(QPainterPath& path) noexcept {
    for (int i = 0; i < path.elementCount(); ++i) {
        // Coordinates are zeroed before clear, so the signature's points do not linger in the
        // memory the path keeps.
        path.setElementPositionAt(i, 0, 0);
    }
    path.clear();
}

void paintInk(QPainter& painter, const QColor& colour, const InkPoints& points, double pixel,
              QPainterPath& scratch, CurveSpan span) {
    // A lone point has no curve to draw, so it becomes a filled dot. No points at all draw
    // nothing.
    if (points.size() == 1) {
        // A dot a pixel wide could fall between pixels: half as wide again.
        const double radius = std::max(points[0].width, 1.5 * pixel) / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(at(points[0]), radius, radius);
        painter.setBrush(Qt::NoBrush);
        return;
    }
    // Flatness, width step and minimum width all scale with pixel, so the ink looks the same at
    // any picture size.
    const double flat = 0.1 * pixel;
    CurvePoints line; // straight pieces in a row, their start first
    const auto endLine = [&] {
        simplify(line, flat);
        for (std::size_t i = 1; i < line.size(); ++i) {
            scratch.lineTo(line[i]);
        }
        line.clear();
    };
    forEachInkRun(
        points, 0.25 * pixel, pixel,
        [&](double width, const CurvePoints& path) {
            wipePath(scratch);
            scratch.moveTo(path[0]);
            for (std::size_t i = 1; i + 2 < path.size(); i += 3) {
                const QPointF from = path[i - 1];
                const QPointF to = path[i + 2];
                // If both control points lie within a tenth of a pixel of the chord, the cubic is
                // taken as a straight segment and gathered with its straight neighbours.
                if (offChord(from, to, path[i]) < flat && offChord(from, to, path[i + 1]) < flat) {
                    if (line.empty()) {
                        line.push_back(from);
                    }
                    line.push_back(to);
                } else {
                    // A real curve first flushes the straight row before it, so the path's
                    // elements stay in drawing order.
                    endLine();
                    scratch.cubicTo(path[i], path[i + 1], to);
                }
            }
            // The straight row left at the run's end is flushed before drawing. The pen takes the
            // run's level as its width.
            endLine();
            painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPath(scratch);
        },
        span);
    // Left empty and zeroed after the last run, ready for the next call.
    wipePath(scratch);
}

QRectF inkBounds(const InkPoints& points) noexcept {
    if (points.empty()) {
        return {};
    }
    // Starts from the first point's disc, so a single point still gives a box as wide as its ink.
    double left = points[0].x - points[0].width / 2;
    double right = points[0].x + points[0].width / 2;
    double top = points[0].y - points[0].width / 2;
    double bottom = points[0].y + points[0].width / 2;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const Cubic curve = inkCurve(points, i);
        double lowX = curve.from.x();
        double highX = lowX;
        double lowY = curve.from.y();
        double highY = lowY;
        // Each coordinate's range over the cubic, turns included, is then widened by the larger
        // half-width of the curve's two ends.
        extendByCubic(curve.from.x(), curve.c1.x(), curve.c2.x(), curve.to.x(), lowX, highX);
        extendByCubic(curve.from.y(), curve.c1.y(), curve.c2.y(), curve.to.y(), lowY, highY);
        const double half = std::max(points[i].width, points[i + 1].width) / 2;
        left = std::min(left, lowX - half);
        right = std::max(right, highX + half);
        top = std::min(top, lowY - half);
        bottom = std::max(bottom, highY + half);
    }
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

} // namespace Tabrix::Kivutilities::Sign
