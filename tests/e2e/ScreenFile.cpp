/*
 * Loads a screen image with Qt and checks that every pixel is opaque white. It stops at the first
 * other pixel, and an unreadable file is reported as a test failure and returns false.
 */
#include "e2e/ScreenFile.h"

#include <QImage>
#include <QString>

#include <gtest/gtest.h>

namespace Tabrix::Kivutilities::Testing {

bool isWhite(const std::filesystem::path& screen) {
    const QImage image(QString::fromStdString(screen.string()));
    if (image.isNull()) {
        ADD_FAILURE() << "cannot read " << screen;
        return false;
    }
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // `qRgb` sets alpha to 255, so a transparent pixel counts as not white.
            if (image.pixel(x, y) != qRgb(255, 255, 255)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace Tabrix::Kivutilities::Testing
