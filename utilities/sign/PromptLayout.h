#pragma once

// Where the prompt screen puts its parts, from the screen's size alone: the prompt text at the
// top, the signing line above the buttons, and the three buttons in a row at the bottom (from
// the left: Cancel, Clear, OK). The pad's picture, the window and the hit test all read it.

#include <array>
#include <optional>

namespace Tabrix::Kivutilities::Sign {

// The prompt's texts when none are given.
inline constexpr const char* defaultPromptText = "Please sign below";
inline constexpr const char* defaultOkLabel = "OK";
inline constexpr const char* defaultClearLabel = "Clear";
inline constexpr const char* defaultCancelLabel = "Cancel";

struct ScreenPoint {
    int x = 0;
    int y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Pixels [left, left + width) x [top, top + height).
struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    [[nodiscard]] bool contains(ScreenPoint point) const noexcept {
        return point.x >= left && point.x < left + width && point.y >= top &&
               point.y < top + height;
    }
    [[nodiscard]] ScreenPoint centre() const noexcept {
        return {left + width / 2, top + height / 2};
    }
};

enum class Button { cancel, clear, ok };
inline constexpr std::array<Button, 3> allButtons{Button::cancel, Button::clear, Button::ok};

struct PromptLayout {
    int screenWidth = 0;
    int screenHeight = 0;
    Rect text;                   // a prompt of one line at its preferred size
    Rect promptArea;             // the most a longer prompt takes: the top half above the line
    Rect signingLine;            // the line itself, a few pixels high
    std::array<Rect, 3> buttons; // in the order of allButtons

    // Any size from 1 x 1 up; the parts never overlap and stay on the screen.
    static PromptLayout forScreen(int width, int height);

    [[nodiscard]] const Rect& button(Button which) const noexcept {
        return buttons[static_cast<int>(which)];
    }
    [[nodiscard]] std::optional<Button> buttonAt(ScreenPoint point) const noexcept;
};

} // namespace Tabrix::Kivutilities::Sign
