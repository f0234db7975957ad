#include "utilities/inkview/InkView.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>

namespace Tabrix::Kivutilities::Inkview {

namespace {

constexpr int clearAfterMs = 1000;
constexpr double maxLineWidth = 6.0;
constexpr int margin = 8;

} // namespace

InkView::InkView(const QString& title) {
    setWindowTitle(title);
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(480, 300);
    clearing_.setSingleShot(true);
    clearing_.setInterval(clearAfterMs);
    QObject::connect(&clearing_, &QTimer::timeout, this, [this] { clear(); });
}

void InkView::setExtent(const TabletExtent& extent) {
    extent_ = extent;
    update();
}

void InkView::clear() {
    strokes_.clear();
    update();
}

void InkView::addSample(const Kiv::ProtocolHelper::PenSample& sample) {
    const bool contact = sample.rdy != 0 && sample.pressure != 0;
    if (contact) {
        if (!inContact_) {
            strokes_.emplace_back();
        }
        strokes_.back().push_back({sample.x, sample.y, sample.pressure});
        update();
        // Cleared a second after the last touch, whether the pad reports the pen leaving or
        // simply goes quiet.
        clearing_.start();
    }
    inContact_ = contact;
}

QPointF InkView::toWidget(double x, double y) const {
    const double maxX = std::max<double>(extent_.maxX, 1);
    const double maxY = std::max<double>(extent_.maxY, 1);
    const double width = std::max(1, this->width() - 2 * margin);
    const double height = std::max(1, this->height() - 2 * margin);
    // The tablet's aspect kept, centred.
    const double scale = std::min(width / maxX, height / maxY);
    const double left = margin + (width - maxX * scale) / 2;
    const double top = margin + (height - maxY * scale) / 2;
    return {left + x * scale, top + y * scale};
}

void InkView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setRenderHint(QPainter::Antialiasing);
    const double maxPressure = std::max<double>(extent_.maxPressure, 1);
    for (const auto& stroke : strokes_) {
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            const auto& to = stroke[i];
            const auto& from = stroke[i == 0 ? 0 : i - 1];
            const double width =
                1.0 + (maxLineWidth - 1.0) * std::min(1.0, to.pressure / maxPressure);
            painter.setPen(QPen(QColor(20, 30, 90), width, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(toWidget(from.x, from.y), toWidget(to.x, to.y));
        }
    }
}

void InkView::keyPressEvent(QKeyEvent* event) {
    clear();
    event->accept();
}

} // namespace Tabrix::Kivutilities::Inkview
