#pragma once

// The prompt the pad shows and the window copies: the text, the signing line and the three
// buttons, black on white, where PromptLayout puts them.

#include "utilities/sign/PromptLayout.h"

#include <QPainter>

#include <string>

namespace Tabrix::Kivutilities::Sign {

struct PromptText {
    std::wstring prompt;
    std::wstring ok;
    std::wstring clear;
    std::wstring cancel;

    [[nodiscard]] const std::wstring& label(Button button) const noexcept;
};

// Paints in screen pixels onto a painter whose area is the layout's screen; `antialiased` for
// colour pads and the window (a monochrome pad shows only black and white).
void paintPrompt(QPainter& painter, const PromptLayout& layout, const PromptText& text,
                 bool antialiased);

} // namespace Tabrix::Kivutilities::Sign
