#pragma once

// The capture shown on the desktop: the pad's prompt, scaled to the window with its aspect
// kept, and the strokes drawn live on it (pressure as width). Clicking a button does what a
// tap on the pad's button does; OK is greyed while the pad's is; closing the window cancels.

#include "utilities/sign/CaptureControl.h"

#include <QImage>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace Tabrix::Kivutilities::Sign {

class SignWindow : public QWidget {
public:
    SignWindow(CaptureControl& control, const QString& title);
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
    // Where the screen's picture lies in the window.
    [[nodiscard]] QRectF screenArea() const;

    CaptureControl& control_;
    std::optional<CaptureGeometry> geometry_;
    std::shared_ptr<const FittedPrompt> prompt_;
    bool okEnabled_ = false; // as the picture shows it
    QImage picture_;
    std::optional<Sample> last_; // the stroke's sample before, while it goes on
    QTimer poll_;
};

} // namespace Tabrix::Kivutilities::Sign
