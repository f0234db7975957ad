#include "utilities/padcast/Fitting.h"

#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <QColor>

namespace Tabrix::Kivutilities {
namespace {

constexpr std::uint32_t hresultInvalidArg = 0x80070057; // E_INVALIDARG

// x * 2, truncated, then halved rounding up: the nearest integer, halves up.
int roundHalfUp(float value) {
    const int twice = static_cast<int>(2.0f * value);
    return std::max(1, (twice + 1) / 2);
}

// Low nibble: 1 centre, 2 right, else left. High nibble: 1 middle, 2 bottom, else top.
int horizontalOffset(int free, std::uint8_t anchor) {
    if ((anchor & 0x01) != 0) {
        return free / 2;
    }
    return (anchor & 0x02) != 0 ? free : 0;
}

int verticalOffset(int free, std::uint8_t anchor) {
    if ((anchor & 0x10) != 0) {
        return free / 2;
    }
    return (anchor & 0x20) != 0 ? free : 0;
}

// The start of a window of `window` out of `whole` along one side.
int windowStart(int whole, int window, int lowNibbleAnchor) {
    switch (lowNibbleAnchor) {
    case 1:
        return (whole - window) / 2;
    case 2:
        return whole - window;
    default:
        return 0;
    }
}

FitPlan planScaled(const QSize& picture, const QSize& screen) {
    const float pictureAspect =
        static_cast<float>(picture.width()) / static_cast<float>(picture.height());
    const float screenAspect =
        static_cast<float>(screen.width()) / static_cast<float>(screen.height());
    const QRect whole(QPoint(0, 0), picture);
    if (pictureAspect == screenAspect) {
        return {whole, screen, QPoint(0, 0), false};
    }
    const QSize size =
        pictureAspect > screenAspect
            ? QSize(screen.width(), roundHalfUp(static_cast<float>(screen.width()) / pictureAspect))
            : QSize(roundHalfUp(static_cast<float>(screen.height()) * pictureAspect),
                    screen.height());
    const QPoint position(horizontalOffset(screen.width() - size.width(), 0x11),
                          verticalOffset(screen.height() - size.height(), 0x11));
    return {whole, size, position, true};
}

FitPlan planClipped(const QSize& picture, const QSize& screen, std::uint8_t anchor) {
    const int width = std::min(picture.width(), screen.width());
    const int height = std::min(picture.height(), screen.height());
    const QRect area(windowStart(picture.width(), width, anchor & 0x0F),
                     windowStart(picture.height(), height, (anchor >> 4) & 0x0F), width, height);
    const bool border = width < screen.width() || height < screen.height();
    const QPoint position(horizontalOffset(screen.width() - width, anchor),
                          verticalOffset(screen.height() - height, anchor));
    return {area, area.size(), position, border};
}

// Copies `picture` into `screen` at `position`, pixel by pixel where pixels are narrower than
// a byte.
void place(const QImage& picture, QImage& screen, const QPoint& position) {
    const int depth = picture.depth();
    if (depth < 8) {
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                screen.setPixel(position.x() + x, position.y() + y,
                                static_cast<uint>(picture.pixelIndex(x, y)));
            }
        }
        return;
    }
    const auto bytesPerPixel = static_cast<std::size_t>(depth / 8);
    const auto rowBytes = bytesPerPixel * static_cast<std::size_t>(picture.width());
    for (int y = 0; y < picture.height(); ++y) {
        std::memcpy(screen.scanLine(position.y() + y) +
                        bytesPerPixel * static_cast<std::size_t>(position.x()),
                    picture.constScanLine(y), rowBytes);
    }
}

// The palette index that shows `colour`, in `palette`: an entry of that colour, or, where
// the palette is shorter than its pixels can index, a new last entry. None when every entry is
// taken by other colours.
std::optional<int> paletteIndexShowing(QList<QRgb>& palette, int depth, QRgb colour) {
    const qsizetype entries = qsizetype{1} << depth;
    if (palette.size() < entries) {
        palette.resize(entries, colour);
        return static_cast<int>(entries - 1);
    }
    const auto found = std::find_if(palette.begin(), palette.end(), [colour](QRgb entry) {
        return (entry & RGB_MASK) == (colour & RGB_MASK);
    });
    if (found == palette.end()) {
        return std::nullopt;
    }
    return static_cast<int>(found - palette.begin());
}

// A screen of `picture`'s pixel format filled with the border colour. A palette picture keeps
// its palette where an entry can show the border; otherwise `picture` is widened to 32 bits,
// so that a white border is white and a black one black whatever the palette holds.
QImage borderedScreen(QImage& picture, const QSize& screenSize, BorderColour border) {
    const QRgb colour = border == BorderColour::white ? qRgb(255, 255, 255) : qRgb(0, 0, 0);
    if (picture.colorCount() > 0) {
        QList<QRgb> palette = picture.colorTable();
        if (const auto index = paletteIndexShowing(palette, picture.depth(), colour)) {
            QImage screen = Kiv::allocatedOrThrow(QImage(screenSize, picture.format()));
            screen.setColorTable(palette);
            const int fill = picture.depth() == 1 ? (*index != 0 ? 0xFF : 0x00) : *index;
            std::memset(screen.bits(), fill, static_cast<std::size_t>(screen.sizeInBytes()));
            return screen;
        }
        picture = Kiv::allocatedOrThrow(picture.convertToFormat(
            picture.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    }
    QImage screen = Kiv::allocatedOrThrow(QImage(screenSize, picture.format()));
    // With alpha, black is transparent black: the encoders count only the colour.
    screen.fill(border == BorderColour::white ? QColor(255, 255, 255, 255) : QColor(0, 0, 0, 0));
    return screen;
}

QImage compose(QImage picture, const QSize& screenSize, const QPoint& position,
               BorderColour border) {
    QImage screen = borderedScreen(picture, screenSize, border);
    place(picture, screen, position);
    return screen;
}

} // namespace

FitPlan planFit(const QSize& picture, const QSize& screen, ScaleMode scale,
                std::uint8_t clipAnchor) {
    const QRect whole(QPoint(0, 0), picture);
    if (scale == ScaleMode::stretch || picture == screen) {
        return {whole, screen, QPoint(0, 0), false};
    }
    if (scale == ScaleMode::clip) {
        return planClipped(picture, screen, clipAnchor);
    }
    return planScaled(picture, screen);
}

QImage fitPicture(const PictureSource& source, const QSize& screen, ScaleMode scale,
                  BorderColour border, std::uint8_t clipAnchor) {
    if (source.size().isEmpty()) {
        Win32::throw_HRESULT_error(0x80004003); // E_POINTER
    }
    if (screen.isEmpty()) {
        Win32::throw_HRESULT_error(hresultInvalidArg);
    }
    const FitPlan plan = planFit(source.size(), screen, scale, clipAnchor);
    QImage picture = source.pixels(plan.area, plan.size);
    return plan.border ? compose(std::move(picture), screen, plan.position, border) : picture;
}

std::vector<std::uint8_t> fitAndEncodePicture(const PictureSource& source, const QSize& screen,
                                              Kiv::EncodingMode mode, ScaleMode scale,
                                              BorderColour border, std::uint8_t clipAnchor) {
    return Kiv::encodePictureSource(fitPicture(source, screen, scale, border, clipAnchor),
                                    screen.width(), screen.height(), mode);
}

} // namespace Tabrix::Kivutilities
