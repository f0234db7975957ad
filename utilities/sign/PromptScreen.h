#pragma once

// The prompt the pad shows and the window copies: the text, the signing line and the three
// buttons, black on white, where PromptLayout puts them. The texts are fitted once for a
// screen (fitPrompt) and every picture of it paints them as fitted.

#include "utilities/sign/PromptLayout.h"
#include "utilities/sign/TextFit.h"

#include <QPainter>

#include <array>
#include <string>
#include <variant>

namespace Tabrix::Kivutilities::Sign {

struct PromptText {
    std::wstring prompt;
    std::wstring ok;
    std::wstring clear;
    std::wstring cancel;

    [[nodiscard]] const std::wstring& label(Button button) const noexcept;
};

struct FittedPrompt {
    PromptLayout layout;
    FittedText prompt;
    std::array<FittedText, 3> labels; // in the order of allButtons

    [[nodiscard]] const FittedText& label(Button button) const noexcept {
        return labels[static_cast<int>(button)];
    }
};

// Why a prompt cannot be shown on a screen, as the user is told.
struct PromptRefused {
    std::string message;
};

// The prompt and the labels fitted to the layout's screen, painted 1-bit unless
// `antialiased`, or why one of them does not fit.
std::variant<FittedPrompt, PromptRefused> fitPrompt(const PromptLayout& layout,
                                                    const PromptText& text, bool antialiased);

// Paints in screen pixels onto a painter whose area is the layout's screen; `antialiased` for
// colour pads and the window (a monochrome pad shows only black and white). A disabled OK is
// drawn greyed (on a monochrome screen: a frame and label of every other pixel).
void paintPrompt(QPainter& painter, const FittedPrompt& prompt, bool antialiased, bool okEnabled);

} // namespace Tabrix::Kivutilities::Sign
