#include "utilities/inkview/InkView.h"

#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace Tabrix::Kivutilities::Inkview {

namespace {

constexpr int clearAfterMs = 1000;
constexpr double maxLineWidth = 6.0;
constexpr int margin = 8;
const QColor inkColour(20, 30, 90);

} // namespace

InkView::InkView(const QString& title, QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(title);
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(480, 300);
    clearing_.setSingleShot(true);
    clearing_.setInterval(clearAfterMs);
    QObject::connect(&clearing_, &QTimer::timeout, this, [this] { clear(); });
}

void InkView::setExtent(const TabletExtent& extent) {
    // Each connection reads the extent again; drawing every kept point again for the same one
    // would stall the UI thread for nothing.
    if (extent == extent_) {
        return;
    }
    extent_ = extent;
    picture_ = {}; // drawn again at the new scale
    update();
}

void InkView::clear() {
    kept_.clear();
    touching_.reset();
    picture_ = {};
    update();
}

void InkView::addSample(const Kiv::ProtocolHelper::PenSample& sample) {
    if (sample.rdy == 0 || sample.pressure == 0) {
        touching_.reset();
        return;
    }
    const InkPoint point{sample.x, sample.y, sample.pressure, !touching_};
    if (kept_.size() == maxKeptPoints) {
        kept_.pop_front();
    }
    kept_.push_back(point);
    fitPicture();
    update(draw(point, touching_));
    touching_ = point;
    // Cleared a second after the last touch, whether the pad reports the pen leaving or simply
    // goes quiet.
    clearing_.start();
}

QRect InkView::draw(const InkPoint& point, const std::optional<InkPoint>& before) {
    const double maxPressure = std::max<double>(extent_.maxPressure, 1);
    const double width = 1.0 + (maxLineWidth - 1.0) * std::min(1.0, point.pressure / maxPressure);
    const QPointF to = toWidget(point.x, point.y);
    const QPointF from = before ? toWidget(before->x, before->y) : to;
    QPainter painter(&picture_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(inkColour, width, Qt::SolidLine, Qt::RoundCap));
    if (before) {
        painter.drawLine(from, to);
    } else {
        painter.drawPoint(to);
    }
    const int reach = static_cast<int>(std::ceil(width)) + 2;
    return QRectF(from, to).normalized().toAlignedRect().adjusted(-reach, -reach, reach, reach);
}

void InkView::fitPicture() {
    if (picture_.size() == size()) {
        return;
    }
    picture_ = QImage(size(), QImage::Format_RGB32);
    picture_.fill(Qt::white);
    std::optional<InkPoint> before;
    for (const auto& point : kept_) {
        draw(point, point.startsStroke ? std::nullopt : before);
        before = point;
    }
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

void InkView::paintEvent(QPaintEvent* event) {
    fitPicture();
    QPainter painter(this);
    painter.drawImage(event->rect(), picture_, event->rect());
}

void InkView::keyPressEvent(QKeyEvent* event) {
    clear();
    event->accept();
}

void InkView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (onShown_) {
        onShown_(true);
    }
}

// Closed, it draws nothing more; opened again, it starts empty rather than with strokes that
// stopped where it was closed.
void InkView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    clear();
    if (onShown_) {
        onShown_(false);
    }
}

} // namespace Tabrix::Kivutilities::Inkview
