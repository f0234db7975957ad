#pragma once

// A window that draws one pad's strokes as the pen writes: pressure gives the line width, and
// the drawing is cleared once the pen has been off the surface for a second, or on any key.

#include "utilities/inkview/Device.h"

#include <QElapsedTimer>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace Tabrix::Kivutilities::Inkview {

class InkView : public QWidget {
public:
    explicit InkView(const QString& title);

    void setExtent(const TabletExtent& extent);
    void addSample(const Kiv::ProtocolHelper::PenSample& sample);
    void clear();

    // Where a tablet point lies in the widget, for the extent known.
    QPointF toWidget(double x, double y) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct InkPoint {
        std::uint16_t x;
        std::uint16_t y;
        std::uint16_t pressure;
    };
    using Stroke = std::vector<InkPoint>;

    TabletExtent extent_;
    std::vector<Stroke> strokes_;
    bool inContact_ = false;
    QTimer clearing_;
};

} // namespace Tabrix::Kivutilities::Inkview
