/*
 * Fits a text into a rectangle of the pad's screen by laying it out with Qt at decreasing pixel
 * sizes until no line is wider than the area and all lines together fit its height. fitText calls
 * layOut once per size and keeps the last Trial. On success it returns the line ranges, spacing
 * and top, and paintFittedText replays exactly those ranges with setNumColumns, so painting cannot
 * wrap the text differently. On failure it reports, from the smallest size's trial, how many lines
 * and graphemes would have fitted. Both fitting and painting shrink the area by a pixel on each
 * edge through inner.
 */
#include "utilities/sign/TextFit.h"

#include "utilities/identify/PadScreen.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace Tabrix::Kivutilities::Sign {
namespace {

QTextOption optionFor(const QString& text, TextPlacement placement) {
    QTextOption option;
    // A word wider than a line is broken wherever it must be, rather than overflowing.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Arabic and Hebrew start at the right edge (the layout takes only absolute alignments).
    const bool rightToLeft = text.isRightToLeft();
    option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    option.setAlignment(placement == TextPlacement::centred ? Qt::AlignHCenter
                        : rightToLeft                       ? Qt::AlignRight
                                                            : Qt::AlignLeft);
    return option;
}

// A line feed given on the command line breaks the line there.
QString paintedText(const QString& text) {
    QString painted = text;
    painted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // QTextLayout breaks lines at QChar::LineSeparator. CRLF is folded first so that a CR is not
    // left in front of the separator.
    painted.replace(QChar(u'\n'), QChar::LineSeparator);
    return painted;
}

struct Trial {
    std::vector<TextLine> lines;
    int lineSpacing = 1;
    int firstTooWide = -1; // a line whose one grapheme is wider than the area
};

Trial layOut(const QString& text, int pixels, int width, TextPlacement placement,
             bool antialiased) {
    Trial trial;
    // Text that is empty or only whitespace gives no lines and a height of 0, so fitText accepts
    // it at the first size tried and paintFittedText draws nothing.
    if (text.trimmed().isEmpty()) {
        return trial;
    }
    const QFont font = screenFont(pixels, antialiased);
    QTextLayout layout(text, font);
    layout.setTextOption(optionFor(text, placement));
    double tallest = QFontMetricsF(font).lineSpacing();
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // A line stays wider than width only when it cannot be broken further. The index of the
        // first such line limits what the refusal counts as fitting.
        if (trial.firstTooWide < 0 && line.naturalTextWidth() > width) {
            trial.firstTooWide = static_cast<int>(trial.lines.size());
        }
        // A glyph from a fallback face (kanji in a Latin face's text) may be taller.
        tallest = std::max(tallest, line.height());
        trial.lines.push_back({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    // Rounded up to whole pixels and at least 1, because fitText divides by it.
    trial.lineSpacing = std::max(1, static_cast<int>(std::ceil(tallest)));
    return trial;
}

int graphemes(const QString& text, int end) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // Position 0 is not a boundary that toNextBoundary returns. A boundary exactly at end is
    // counted, so end should lie on a grapheme boundary.
    while (finder.toNextBoundary() > 0 && finder.position() <= end) {
        ++count;
    }
    return count;
}

int topOf(const Trial& trial, const TextFitRequest& request) {
    const int height = static_cast<int>(trial.lines.size()) * trial.lineSpacing;
    if (request.placement == TextPlacement::centred) {
        // The block is centred vertically: with top 10, height 100 and 3 lines of 20, the first
        // line starts at 10 + (100 - 60) / 2 = 30.
        return request.area.top + (request.area.height - height) / 2;
    }
    if (trial.lines.size() == 1 && height <= request.singleLineHeight) {
        return request.area.top + (request.singleLineHeight - height) / 2;
    }
    return request.area.top;
}

// The lines keep a pixel off the area's edges: a glyph with no side bearing would touch them.
Rect inner(const Rect& area) {
    // The width stays at least 1 so lines keep a positive width. The height may reach 0, and then
    // only an empty text fits.
    return {area.left + 1, area.top + 1, std::max(1, area.width - 2), std::max(0, area.height - 2)};
}

} // namespace

int smallestTextPixels(int screenHeight) noexcept {
    // A 480-pixel screen gives max(12, 12) = 12, and an 800-pixel screen gives 20.
    return std::max(12, screenHeight / 40);
}

std::variant<FittedText, TextTooLong> fitText(const QString& input, const TextFitRequest& asked) {
    const QString text = paintedText(input);
    TextFitRequest request = asked;
    // FittedText keeps asked.area, not this inner one, because paintFittedText applies inner
    // itself.
    request.area = inner(asked.area);
    request.singleLineHeight = std::max(0, asked.singleLineHeight - 2);
    const int smallest = std::max(1, request.smallestPixels);
    Trial trial;
    // A preferred size below the smallest still tries the smallest size once.
    for (int pixels = std::max(request.preferredPixels, smallest); pixels >= smallest; --pixels) {
        trial = layOut(text, pixels, request.area.width, request.placement, request.antialiased);
        const auto height = static_cast<long>(trial.lines.size()) * trial.lineSpacing;
        if (trial.firstTooWide < 0 && height <= request.area.height) {
            return FittedText{text,
                              asked.area,
                              request.placement,
                              pixels,
                              trial.lineSpacing,
                              topOf(trial, request),
                              std::move(trial.lines)};
        }
    }
    TextTooLong tooLong;
    tooLong.pixelSize = smallest;
    // The counts come from the last trial, which was laid out at the smallest size.
    tooLong.linesThatFit = std::max(0, request.area.height / trial.lineSpacing);
    tooLong.linesNeeded = static_cast<int>(trial.lines.size());
    int shown = std::min(tooLong.linesThatFit, tooLong.linesNeeded);
    // Lines from the first too-wide one onward are not counted as fitting.
    if (trial.firstTooWide >= 0) {
        shown = std::min(shown, trial.firstTooWide);
    }
    // end is the UTF-16 offset just past the last line shown. It is then turned into a count of
    // graphemes so that the numbers match what a reader sees.
    const int end = shown == 0 ? 0
                               : trial.lines[static_cast<std::size_t>(shown - 1)].start +
                                     trial.lines[static_cast<std::size_t>(shown - 1)].length;
    tooLong.charactersThatFit = graphemes(text, end);
    tooLong.characters = graphemes(text, static_cast<int>(text.size()));
    return tooLong;
}

void paintFittedText(QPainter& painter, const FittedText& fitted, bool antialiased) {
    if (fitted.lines.empty()) {
        return;
    }
    QTextLayout layout(fitted.text, screenFont(fitted.pixelSize, antialiased));
    layout.setTextOption(optionFor(fitted.text, fitted.placement));
    layout.beginLayout();
    int y = fitted.top;
    for (const TextLine& wanted : fitted.lines) {
        QTextLine line = layout.createLine();
        // Stops if the layout has no more text for a line.
        if (!line.isValid()) {
            break;
        }
        // Forces the line to hold exactly the fitted number of UTF-16 units. The inner width still
        // governs the alignment.
        line.setNumColumns(wanted.length, inner(fitted.area).width);
        // x stays 0; the offset given to draw moves the whole layout to the inner left edge.
        line.setPosition(QPointF(0, y));
        y += fitted.lineSpacing;
    }
    layout.endLayout();
    layout.draw(&painter, QPointF(inner(fitted.area).left, 0));
}

} // namespace Tabrix::Kivutilities::Sign
