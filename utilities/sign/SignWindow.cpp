/*
 * Shows the capture live. A timer polls the CaptureControl every pollMs, and the first poll that
 * finds the capture's geometry builds a picture of the prompt at detail times the pad's screen
 * size. Each later poll draws the new samples into that picture, keeping a stroke's last four
 * points so that each curve is painted once the point after it is known. paintEvent letterboxes
 * the picture into the window and paints the still-open end of the stroke over it. A click inside
 * the picture is mapped back to screen pixels and presses the button there; closing the window
 * cancels the capture.
 */
#include "utilities/sign/SignWindow.h"

#include "utilities/sign/PromptScreen.h"
#include "utilities/sign/Signature.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace Tabrix::Kivutilities::Sign {
namespace {

// About 67 polls a second, each taking whatever ink gathered since the last.
constexpr int pollMs = 15;
const QColor inkColour(20, 30, 90);

} // namespace

SignWindow::SignWindow(CaptureControl& control, const QString& title, double penWidth)
    : control_(control), penWidth_(penWidth) {
    setWindowTitle(title);
    resize(640, 400);
    poll_.setInterval(pollMs);
    // The timer runs from construction, so takeInk is called before the geometry exists and must
    // return quietly until it does.
    QObject::connect(&poll_, &QTimer::timeout, this, [this] { takeInk(); });
    poll_.start();
}

SignWindow::~SignWindow() {
    forgetInk();
}

void SignWindow::forgetInk() {
    if (!picture_.isNull()) {
        wipe(picture_.bits(), static_cast<std::size_t>(picture_.sizeInBytes()));
    }
    if (last_) {
        wipe(&*last_, sizeof *last_);
    }
    last_.reset();
    stroke_.clear();
    wipePath(scratch_);
}

void SignWindow::startPicture(const CaptureGeometry& geometry, bool okEnabled) {
    // Wipes the old picture before the assignment below lets its pixels go.
    forgetInk();
    okEnabled_ = okEnabled;
    const PromptLayout& layout = geometry.layout;
    // A 320 by 240 screen at detail 2 gives a 640 by 480 picture.
    picture_ =
        QImage(layout.screenWidth * detail, layout.screenHeight * detail, QImage::Format_RGB32);
    // When allocation fails the picture stays null: drawInk draws nothing and paintEvent shows the
    // connecting text.
    if (picture_.isNull()) {
        return;
    }
    QPainter painter(&picture_);
    painter.scale(detail, detail);
    if (prompt_) {
        paintPrompt(painter, *prompt_, true, okEnabled);
    }
}

void SignWindow::takeInk() {
    if (!geometry_) {
        geometry_ = control_.geometry();
        if (!geometry_) {
            return;
        }
        prompt_ = control_.prompt();
        startPicture(*geometry_, control_.okEnabled());
    }
    InkUpdate ink = control_.takeInk();
    // OK changes only while there is no ink to lose: at the first ink, or with Clear.
    const bool restart = ink.cleared || ink.okEnabled != okEnabled_;
    // A restart discards every point drawn so far, and forgetInk has cleared the pending stroke,
    // so the samples that follow start afresh.
    if (restart) {
        startPicture(*geometry_, ink.okEnabled);
    }
    // startsStroke is read at each sample's index, so it must be at least as long as samples.
    for (std::size_t i = 0; i < ink.samples.size(); ++i) {
        drawInk(ink.samples[i], ink.startsStroke[i]);
    }
    if (restart || !ink.samples.empty()) {
        update();
    }
}

void SignWindow::drawInk(const Sample& sample, bool startsStroke) {
    if (picture_.isNull()) {
        return;
    }
    QPainter painter(&picture_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(detail, detail);
    // The previous stroke's open end goes into the picture before its points are dropped; after
    // forgetInk there is no last sample, so the first one starts a stroke even unflagged.
    if (startsStroke || !last_) {
        paintStrokeEnd(painter);
        stroke_.clear();
    }
    const TabletMapping& mapping = geometry_->mapping;
    const double width = inkWidth(sample.pressure, geometry_->maxPressure, penWidth_);
    // A repeated tablet position adds no point; it only widens the last one to the greater width.
    if (!stroke_.empty() && last_->x == sample.x && last_->y == sample.y) {
        stroke_.back().width = std::max(stroke_.back().width, width);
    } else {
        if (stroke_.size() == 4) {
            stroke_.erase(stroke_.begin());
        }
        stroke_.push_back({mapping.screenX(sample.x), mapping.screenY(sample.y), width});
        // The curve before the last is known now.
        if (stroke_.size() >= 3) {
            // With 3 points the range is {0, 1}, the curve from point 0 to 1; with 4 points it is
            // {1, 2}, which leaves the last curve open.
            paintInk(painter, inkColour, stroke_, 1.0 / detail, scratch_,
                     {stroke_.size() - 3, stroke_.size() - 2});
        }
    }
    last_ = sample;
}

void SignWindow::paintStrokeEnd(QPainter& painter) {
    if (stroke_.empty()) {
        return;
    }
    // The range ends at the last point: one point gives {0, 0}, its dot; four points give {2, 3},
    // the last curve.
    paintInk(painter, inkColour, stroke_, 1.0 / detail, scratch_,
             {stroke_.size() - std::min<std::size_t>(stroke_.size(), 2), stroke_.size() - 1});
}

QRectF SignWindow::screenArea() const {
    if (picture_.isNull()) {
        return {};
    }
    // For an 800 by 400 window and a 640 by 480 picture the scale is min(1.25, 0.833) = 0.833, so
    // the picture is shown 533 by 400 with 133 pixels on each side.
    const double scale = std::min(width() / static_cast<double>(picture_.width()),
                                  height() / static_cast<double>(picture_.height()));
    const double shownWidth = picture_.width() * scale;
    const double shownHeight = picture_.height() * scale;
    return {(width() - shownWidth) / 2, (height() - shownHeight) / 2, shownWidth, shownHeight};
}

void SignWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    if (picture_.isNull()) {
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Connecting to the pad…"));
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF area = screenArea();
    painter.drawImage(area, picture_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(area.topLeft());
    // Maps screen pixels onto the window, since area width × detail / picture width equals area
    // width / screen width.
    painter.scale(area.width() * detail / picture_.width(),
                  area.height() * detail / picture_.height());
    // The open end is painted on the window only, so the next paint, once that curve is finished
    // into the picture, replaces it.
    paintStrokeEnd(painter);
}

void SignWindow::mouseReleaseEvent(QMouseEvent* event) {
    const QRectF area = screenArea();
    if (!geometry_ || area.isEmpty() || !area.contains(event->position())) {
        return;
    }
    const PromptLayout& layout = geometry_->layout;
    const QPointF inArea = event->position() - area.topLeft();
    // With the area 533 wide over a 320-pixel screen, a click 267 in lands on screen x = floor(267
    // × 320 / 533) = 160.
    const ScreenPoint point{
        static_cast<int>(std::floor(inArea.x() * layout.screenWidth / area.width())),
        static_cast<int>(std::floor(inArea.y() * layout.screenHeight / area.height()))};
    if (const auto button = layout.buttonAt(point)) {
        control_.press(*button);
        // Takes the ink at once, so that a restart from Clear or from OK's state shows without
        // waiting for the timer.
        takeInk();
    }
}

void SignWindow::closeEvent(QCloseEvent* event) {
    control_.end(Ending::cancelled);
    event->accept();
}

} // namespace Tabrix::Kivutilities::Sign
