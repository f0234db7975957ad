#pragma once

#include <cstdint>
#include <memory>

namespace Tabrix::Kivutilities {

class PictureSource;

// How a picture is fitted to a screen.
enum class ScaleMode : int { stretch = 0, fit = 1, clip = 2 };
enum class BorderColour : int { black = 0, white = 1 };

// Where clip mode cuts its window and places a small picture: low nibble horizontal (0 left,
// 1 centre, 2 right), high nibble vertical (0 top, 1 middle, 2 bottom). Without a clip option
// the window is centred, as fit mode places its picture.
inline constexpr std::uint8_t defaultClipAnchor = 0x11;

// What the command line chose, read by the fitting and the sending.
struct ImageOptions {
    ScaleMode scale = ScaleMode::fit;
    BorderColour border = BorderColour::white;
    std::uint8_t clipAnchor = defaultClipAnchor;
    bool borderAuto = true; // per pad: white on monochrome pads, black on colour ones
    bool force16bit = false;
    bool forceNB = false;
    // The picture to send, shared by every pad and never changed.
    std::shared_ptr<const PictureSource> frame;
};

} // namespace Tabrix::Kivutilities
