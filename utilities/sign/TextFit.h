#pragma once

// A text fitted whole into a rectangle of a pad's screen: wrapped at word boundaries (a word
// longer than a line between two graphemes, never inside one), shrunk from a preferred pixel
// size down to a smallest one, or found too long. The lines are chosen once; painting keeps
// them, so that every picture of the text breaks it alike.

#include "utilities/sign/PromptLayout.h"

#include <QPainter>
#include <QString>

#include <variant>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

struct TextLine {
    int start = 0;  // in UTF-16 units of the text
    int length = 0; // the line break's spaces included
    friend bool operator==(const TextLine&, const TextLine&) = default;
};

enum class TextPlacement {
    leadingTop, // from the reading direction's edge; lines from the top (a line alone
                // centred in the area's first `singleLineHeight` pixels)
    centred,    // each line centred, the block in the middle
};

struct FittedText {
    QString text; // as painted: a line feed in the input is a line separator
    Rect area;    // the lines keep a pixel off its edges
    TextPlacement placement = TextPlacement::centred;
    int pixelSize = 0;
    int lineSpacing = 0;
    int top = 0; // of the first line
    std::vector<TextLine> lines;
};

// What fitted at the smallest size, for the refusal.
struct TextTooLong {
    int pixelSize = 0;
    int linesThatFit = 0;
    int linesNeeded = 0;
    int charactersThatFit = 0; // user-perceived characters (graphemes)
    int characters = 0;
};

struct TextFitRequest {
    Rect area;
    TextPlacement placement = TextPlacement::centred;
    int preferredPixels = 0;
    int smallestPixels = 0;
    int singleLineHeight = 0; // leadingTop: a line alone is centred in this height
    bool antialiased = false;
};

// Tries the preferred size, then one pixel less each time down to the smallest.
std::variant<FittedText, TextTooLong> fitText(const QString& text, const TextFitRequest& request);

// The readable minimum of text on a screen this many pixels high: 12 pixels, below which
// kanji lose their strokes and 1-bit Latin letters their counters, or a fortieth of the
// height where a taller screen has smaller pixels.
int smallestTextPixels(int screenHeight) noexcept;

// Paints the lines as they were fitted.
void paintFittedText(QPainter& painter, const FittedText& fitted, bool antialiased);

} // namespace Tabrix::Kivutilities::Sign
