#pragma once

// The capture shown on the desktop: the pad's prompt, scaled to the window with its aspect
// kept, and the strokes drawn live on it as the pictures draw them (InkPath). A curve's shape
// needs the point after it, so each stroke's last curve is painted over the picture until
// the next point comes or the stroke ends. Clicking a button does what a
// tap on the pad's button does; OK is greyed while the pad's is; closing the window cancels.

#include "utilities/sign/CaptureControl.h"
#include "utilities/sign/InkPath.h"
#include "utilities/sign/PromptScreen.h"

#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace Tabrix::Kivutilities::Sign {

class SignWindow : public QWidget {
public:
    SignWindow(CaptureControl& control, const QString& title, double penWidth = 1);
    SignWindow(const SignWindow&) = delete;
    SignWindow& operator=(const SignWindow&) = delete;
    ~SignWindow() override;

    // Takes the ink the capture gathered since the last call (a timer calls it while shown).
    void takeInk();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The screen's picture at this many pixels a screen pixel, so that scaling it keeps the
    // ink smooth.
    static constexpr int detail = 2;

    // The ink drawn is the signature: wiped before its picture goes.
    void forgetInk();
    void startPicture(const CaptureGeometry& geometry, bool okEnabled);
    void drawInk(const Sample& sample, bool startsStroke);
    // Draws the stroke's last curve, or its dot, into `painter`, in screen pixels.
    void paintStrokeEnd(QPainter& painter);
    // Where the screen's picture lies in the window.
    [[nodiscard]] QRectF screenArea() const;

    CaptureControl& control_;
    std::optional<CaptureGeometry> geometry_;
    std::shared_ptr<const FittedPrompt> prompt_;
    bool okEnabled_ = false; // as the picture shows it
    QImage picture_;
    const double penWidth_;
    std::optional<Sample> last_; // the stroke's sample before, while it goes on
    InkPoints stroke_;           // its last points, at most 4
    QPainterPath scratch_;
    QTimer poll_;
};

} // namespace Tabrix::Kivutilities::Sign
