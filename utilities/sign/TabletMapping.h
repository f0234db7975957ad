#pragma once

// Where a tablet point lies on the pad's screen:
//   screenX = floor(tabletX * screenWidth / (tabletMaxX + 1)), and the same for y,
// so that each screen pixel owns an equal run of tablet units. A point beyond the tablet's
// maximum (a pad's outside input) lands on the last pixel, and is drawn at the maximum.

#include "utilities/sign/PromptLayout.h"

#include <algorithm>
#include <cstdint>

namespace Tabrix::Kivutilities::Sign {

struct TabletMapping {
    std::uint16_t tabletMaxX = 0;
    std::uint16_t tabletMaxY = 0;
    int screenWidth = 1;
    int screenHeight = 1;

    [[nodiscard]] ScreenPoint toScreen(std::uint16_t x, std::uint16_t y) const noexcept {
        return {pixel(x, tabletMaxX, screenWidth), pixel(y, tabletMaxY, screenHeight)};
    }
    // The same without rounding down, for drawing.
    [[nodiscard]] double screenX(std::uint16_t x) const noexcept {
        return static_cast<double>(std::min(x, tabletMaxX)) * screenWidth / (tabletMaxX + 1.0);
    }
    [[nodiscard]] double screenY(std::uint16_t y) const noexcept {
        return static_cast<double>(std::min(y, tabletMaxY)) * screenHeight / (tabletMaxY + 1.0);
    }

private:
    static int pixel(std::uint16_t value, std::uint16_t maximum, int pixels) noexcept {
        const auto scaled = static_cast<std::uint64_t>(value) * static_cast<std::uint64_t>(pixels) /
                            (static_cast<std::uint64_t>(maximum) + 1);
        return static_cast<int>(std::min<std::uint64_t>(scaled, std::max(pixels, 1) - 1));
    }
};

} // namespace Tabrix::Kivutilities::Sign
