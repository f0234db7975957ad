#pragma once

// A window that draws one pad's strokes as the pen writes: pressure gives the line width, and
// the drawing is cleared once the pen has been off the surface for a second, or on any key.
//
// Each sample adds its segment to a picture of what is drawn, so a sample costs the same however
// long the signature; what the window keeps is that picture and a bounded tail of points, from
// which the picture is drawn again when the window's size or the tablet's extent changes.

#include "utilities/inkview/Device.h"

#include <QImage>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace Tabrix::Kivutilities::Inkview {

class InkView : public QWidget {
public:
    // The most points kept for drawing the picture again; older ones stay only in the picture.
    static constexpr std::size_t maxKeptPoints = 20000;

    // With a parent the window still stands on its own, but a modal parent does not block it.
    explicit InkView(const QString& title, QWidget* parent = nullptr);

    void setExtent(const TabletExtent& extent);
    void addSample(const Kiv::ProtocolHelper::PenSample& sample);
    // Empties the drawing; the next touching sample starts a new stroke.
    void clear();
    // The next touching sample starts a new stroke (its pad starts afresh).
    void liftPen() noexcept { touching_.reset(); }

    // Where a tablet point lies in the widget, for the extent known.
    QPointF toWidget(double x, double y) const;

    // Called when the window is shown or hidden: it takes samples only while shown.
    void setOnShown(std::function<void(bool shown)> onShown) { onShown_ = std::move(onShown); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct InkPoint {
        std::uint16_t x;
        std::uint16_t y;
        std::uint16_t pressure;
        bool startsStroke;
    };

    // Draws the point's segment (from the one before, in the same stroke) into the picture and
    // returns the widget area it touched.
    QRect draw(const InkPoint& point, const std::optional<InkPoint>& before);
    // A picture of the window's size, drawn from the points kept when the size changed.
    void fitPicture();

    TabletExtent extent_;
    std::deque<InkPoint> kept_;
    std::optional<InkPoint> touching_; // the last point while the pen touches
    QImage picture_;
    QTimer clearing_;
    std::function<void(bool)> onShown_;
};

} // namespace Tabrix::Kivutilities::Inkview
