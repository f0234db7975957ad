#pragma once

#include "sdk/protocol/ImageEncoding.h"
#include "utilities/padcast/ImageOptions.h"
#include "utilities/padcast/PictureSource.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <vector>

namespace Tabrix::Kivutilities {

// Where a picture goes on a screen: which part of it, at what size, at what position, and
// whether the screen shows a border around it.
struct FitPlan {
    QRect area;      // of the picture
    QSize size;      // what that area is scaled to
    QPoint position; // of the scaled area on the screen
    bool border = false;

    bool operator==(const FitPlan&) const = default;
};

// The arithmetic of the three scale modes for a picture of `picture` pixels on a `screen`:
//   stretch: the whole picture at the screen's size;
//   fit: the whole picture with its aspect kept, touching two opposite edges, centred (the
//        aspects are compared, and the free side is computed, in single precision; halves
//        round up);
//   clip: a screen-sized window (or the whole side where the picture is smaller), unscaled,
//        cut and placed at the clip anchor.
// A picture of the screen's size, or in fit mode of its aspect, fills the screen. A side that
// would round to 0 pixels keeps 1.
FitPlan planFit(const QSize& picture, const QSize& screen, ScaleMode scale,
                std::uint8_t clipAnchor);

// The part of the picture a plan shows, at its size.
inline PictureUse useOf(const FitPlan& plan) {
    return {plan.area, plan.size};
}

// The picture as `screen` shows it, exactly the screen's size. A border is white or black
// whatever the pixel format: a palette picture keeps its palette where an entry of that colour
// exists or a free one can take it, and is widened to 32 bits otherwise; with alpha, a black
// border is transparent black. A null source is std::system_error E_POINTER, an empty screen
// E_INVALIDARG (HRESULT); a picture that cannot be allocated Gdiplus OutOfMemory (3).
QImage fitPicture(const PictureSource& source, const QSize& screen, ScaleMode scale,
                  BorderColour border, std::uint8_t clipAnchor);

// fitPicture, then encodePictureSource in `mode`.
std::vector<std::uint8_t> fitAndEncodePicture(const PictureSource& source, const QSize& screen,
                                              Kiv::EncodingMode mode, ScaleMode scale,
                                              BorderColour border, std::uint8_t clipAnchor);

} // namespace Tabrix::Kivutilities
