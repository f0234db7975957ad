#include "utilities/sign/PromptLayout.h"

#include <algorithm>

namespace Tabrix::Kivutilities::Sign {

PromptLayout PromptLayout::forScreen(int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    PromptLayout layout;
    layout.screenWidth = width;
    layout.screenHeight = height;
    const int margin = std::max(1, std::min(width, height) / 25);
    const int buttonHeight = std::clamp(height / 6, 1, 96);
    const int buttonWidth = std::max(1, (width - 4 * margin) / 3);
    const int buttonTop = std::max(0, height - margin - buttonHeight);
    for (std::size_t i = 0; i < layout.buttons.size(); ++i) {
        const int left = margin + static_cast<int>(i) * (buttonWidth + margin);
        layout.buttons[i] = {std::min(left, width - 1), buttonTop, buttonWidth, buttonHeight};
    }
    const int textHeight = std::clamp(height / 8, 1, 64);
    layout.text = {margin, margin, std::max(1, width - 2 * margin), textHeight};
    const int lineThickness = std::max(1, height / 160);
    // A third of the space between the text and the buttons is left below the line for the
    // descenders of a signature.
    const int free = std::max(0, buttonTop - (margin + textHeight));
    const int lineTop = std::max(0, buttonTop - free / 3 - lineThickness);
    layout.signingLine = {2 * margin, lineTop, std::max(1, width - 4 * margin), lineThickness};
    // A prompt of several lines leaves the lower half of the space above the line to the
    // signature.
    const int promptHeight = std::max(textHeight, (lineTop - margin) / 2);
    layout.promptArea = {margin, margin, layout.text.width, promptHeight};
    return layout;
}

std::optional<Button> PromptLayout::buttonAt(ScreenPoint point) const noexcept {
    for (const Button which : allButtons) {
        if (button(which).contains(point)) {
            return which;
        }
    }
    return std::nullopt;
}

} // namespace Tabrix::Kivutilities::Sign
