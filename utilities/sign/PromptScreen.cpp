/*
 * Fits the prompt's texts to one screen and paints the prompt screen from that result. fitPrompt
 * fits the prompt into the layout's promptArea, then each button's label into the space inside its
 * frame. It stops at the first text that does not fit and returns a message built from
 * TextTooLong. paintPrompt redraws the whole screen from a FittedPrompt: white ground, prompt,
 * signing line, then each button as a filled frame with its label.
 */
#include "utilities/sign/PromptScreen.h"

#include <QString>

#include <algorithm>

namespace Tabrix::Kivutilities::Sign {
namespace {

QRect qtRect(const Rect& rect) {
    return {rect.left, rect.top, rect.width, rect.height};
}

// The same height / 160 rule PromptLayout uses for the signing line's thickness, e.g. 3 pixels on
// a 480-high screen.
int frameOf(const PromptLayout& layout) {
    return std::max(1, layout.screenHeight / 160);
}

// Inside the frame, with a little air either side.
Rect labelArea(const PromptLayout& layout, const Rect& place) {
    // For a 96-high button on a 480-high screen: 3 + 96 / 16 = 9, so the label area is 18 pixels
    // narrower and 18 lower than the button.
    const int inset = frameOf(layout) + std::max(1, place.height / 16);
    return {place.left + inset, place.top + inset, std::max(1, place.width - 2 * inset),
            std::max(1, place.height - 2 * inset)};
}

// Refusal messages use these fixed names rather than the user's label text, so they name the
// button whatever its label says.
const char* labelName(Button button) {
    switch (button) {
    case Button::ok:
        return "OK";
    case Button::clear:
        return "Clear";
    case Button::cancel:
        break;
    }
    return "Cancel";
}

std::string screenName(const PromptLayout& layout) {
    return std::to_string(layout.screenWidth) + "x" + std::to_string(layout.screenHeight);
}

std::string whatFits(const TextTooLong& tooLong) {
    std::string said = "at the smallest size, " + std::to_string(tooLong.pixelSize) + " pixels, ";
    // The text was refused although enough lines fit, so the lines were not what failed: one
    // character is wider than the line.
    if (tooLong.linesNeeded <= tooLong.linesThatFit) {
        return said + "a character of it is wider than a line";
    }
    // e.g. "at the smallest size, 12 pixels, 2 lines fit and it needs 3 (the first 40 of its 55
    // characters fit)".
    return said + std::to_string(tooLong.linesThatFit) +
           (tooLong.linesThatFit == 1 ? " line fits" : " lines fit") + " and it needs " +
           std::to_string(tooLong.linesNeeded) + " (the first " +
           std::to_string(tooLong.charactersThatFit) + " of its " +
           std::to_string(tooLong.characters) + " characters fit)";
}

// Greyed: a mid grey where there are shades, every other pixel on a 1-bit screen.
QBrush disabledInk(bool antialiased) {
    // Dense4Pattern covers half the pixels in a checkerboard, so a 1-bit pad still shows the
    // button as different.
    return antialiased ? QBrush(QColor(160, 160, 160)) : QBrush(Qt::black, Qt::Dense4Pattern);
}

} // namespace

const std::wstring& PromptText::label(Button button) const noexcept {
    switch (button) {
    case Button::ok:
        return ok;
    case Button::clear:
        return clear;
    case Button::cancel:
        break;
    }
    return cancel;
}

std::variant<FittedPrompt, PromptRefused> fitPrompt(const PromptLayout& layout,
                                                    const PromptText& text, bool antialiased) {
    const int smallest = smallestTextPixels(layout.screenHeight);
    FittedPrompt fitted;
    fitted.layout = layout;
    auto prompt =
        fitText(QString::fromStdWString(text.prompt), {layout.promptArea, TextPlacement::leadingTop,
                                                       std::max(1, layout.text.height * 3 / 4),
                                                       smallest, layout.text.height, antialiased});
    // The labels are not tried once the prompt fails, so the message names only the first text
    // that does not fit.
    if (const auto* tooLong = std::get_if<TextTooLong>(&prompt)) {
        return PromptRefused{"the prompt does not fit the pad's " + screenName(layout) +
                             " screen: " + whatFits(*tooLong)};
    }
    fitted.prompt = std::get<FittedText>(std::move(prompt));
    for (const Button button : allButtons) {
        const Rect& place = layout.button(button);
        auto label = fitText(QString::fromStdWString(text.label(button)),
                             {labelArea(layout, place), TextPlacement::centred,
                              std::max(1, place.height * 9 / 20), smallest, 0, antialiased});
        if (const auto* tooLong = std::get_if<TextTooLong>(&label)) {
            return PromptRefused{std::string("the ") + labelName(button) +
                                 " label does not fit its button on the pad's " +
                                 screenName(layout) + " screen: " + whatFits(*tooLong)};
        }
        // Stored at the enum's value, the index FittedPrompt::label reads.
        fitted.labels[static_cast<std::size_t>(button)] = std::get<FittedText>(std::move(label));
    }
    return fitted;
}

void paintPrompt(QPainter& painter, const FittedPrompt& prompt, bool antialiased, bool okEnabled) {
    const PromptLayout& layout = prompt.layout;
    // The hints and pen set below are undone at restore, leaving the caller's painter as it was.
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing, antialiased);
    // Each repaint covers the whole screen, so drawing the prompt again for a changed OK leaves
    // nothing of the last picture.
    painter.fillRect(QRect(0, 0, layout.screenWidth, layout.screenHeight), Qt::white);
    painter.setPen(Qt::black);
    paintFittedText(painter, prompt.prompt, antialiased);

    painter.fillRect(qtRect(layout.signingLine), Qt::black);

    const int frame = frameOf(layout);
    for (const Button button : allButtons) {
        const bool enabled = button != Button::ok || okEnabled;
        const QBrush ink = enabled ? QBrush(Qt::black) : disabledInk(antialiased);
        const QRect outer = qtRect(layout.button(button));
        // Filling white first matters for the pattern brush, which paints only every other pixel:
        // the rest come out white, not the old picture.
        painter.fillRect(outer, Qt::white);
        painter.fillRect(outer, ink);
        painter.fillRect(outer.adjusted(frame, frame, -frame, -frame), Qt::white);
        // The label uses the button's ink, so a disabled OK's text is greyed as well.
        painter.setPen(QPen(ink, 1));
        paintFittedText(painter, prompt.label(button), antialiased);
    }
    painter.restore();
}

} // namespace Tabrix::Kivutilities::Sign
