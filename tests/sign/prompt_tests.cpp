// The prompt's texts fitted to a screen: wrapped at word boundaries, broken inside a word only
// between graphemes, shrunk down to the readable minimum, refused beyond it, and painted
// inside their areas.

#include "utilities/sign/PromptScreen.h"
#include "utilities/sign/TextFit.h"

#include <QImage>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace Tabrix::Kivutilities::Sign {
namespace {

// Sample prompts in three scripts; the fit cases take slices and repeats of them so the same text
// can fit at its size, need shrinking, or be refused in the same area.
const QString german = QStringLiteral(
    "Mit meiner Unterschrift bestätige ich, dass ich die Vertragsbedingungen gelesen habe und "
    "ihnen zustimme.");
const QString russian = QStringLiteral(
    "Подписывая, я подтверждаю, что прочитал условия договора и согласен с ними полностью.");
// The Japanese sentence has no spaces, so any wrap it gets must come from breaks between
// characters rather than at word gaps.
const QString japanese =
    QStringLiteral("私は契約条件を読み、その内容に同意したことをここに署名して確認します。");

// Joins `times` copies with one space between them, so the result can still wrap at word
// boundaries; for example, times 3 gives "t t t", and times 0 or less gives an empty string.
QString repeated(const QString& text, int times) {
    QString all;
    for (int i = 0; i < times; ++i) {
        all += (i == 0 ? QString() : QStringLiteral(" ")) + text;
    }
    return all;
}

// Asks Qt's grapheme finder whether `position` lies between two user-perceived characters; a line
// start inside a letter-plus-accent pair or an emoji sequence fails this.
bool isGraphemeBoundary(const QString& text, int position) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(position);
    return finder.isAtBoundary();
}

// Dark pixels outside `area`, and whether any lies on its outermost rows or columns.
struct InkPlace {
    int outside = 0;
    bool onEdge = false;
    // Dark pixels within the area, used only to tell whether anything was painted at all, so an
    // empty prompt can be told from a painted one.
    int inside = 0;
};

// Paints the fitted text on a canvas that extends past the area by its left and top offsets on
// both sides, then sorts every pixel at gray 128 or darker. For the prompt area {8, 8, 304, 54}
// the canvas is 320 by 70, so ink that spills past any side still lands on the picture and counts
// as outside.
InkPlace inkPlace(const FittedText& fitted, bool antialiased) {
    const Rect& area = fitted.area;
    QImage picture(area.left * 2 + area.width, area.top * 2 + area.height,
                   QImage::Format_ARGB32_Premultiplied);
    // Starting from white means every dark pixel comes from the paint call; the 128 threshold
    // skips faint antialiasing fringe.
    picture.fill(Qt::white);
    {
        // The painter lives in its own block so it ends, and has finished drawing into the image,
        // before any pixel is read.
        QPainter painter(&picture);
        painter.setPen(Qt::black);
        paintFittedText(painter, fitted, antialiased);
    }
    InkPlace place;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            if (qGray(picture.pixel(x, y)) > 128) {
                continue;
            }
            // The inside branch also flags ink on the first or last row or column of the area
            // (right edge at left + width - 1), which the test forbids, so glyphs keep at least
            // one clear pixel from the boundary.
            if (!area.contains({x, y})) {
                ++place.outside;
            } else {
                ++place.inside;
                place.onEdge = place.onEdge || x == area.left || y == area.top ||
                               x == area.left + area.width - 1 || y == area.top + area.height - 1;
            }
        }
    }
    return place;
}

// One row of the fit table: the text, the area it must fit, the preferred and smallest pixel sizes
// handed to fitText, and the expected size and line count, coded as the comments on those fields
// say.
struct FitCase {
    const char* name;
    QString text;
    Rect area;
    int preferred;
    int smallest;
    // Fitted: the size and how many lines (-1: more than one); refused: size 0.
    int expectedPixels; // -1: below the preferred, above or at the smallest
    // An exact line count when 0 or more, so an empty prompt expects 0; -1 only asks for more than
    // one line.
    int expectedLines;
};

// Each case runs twice, 1-bit and antialiased, because the flag reaches both fitText and
// paintFittedText, and glyph widths may differ between the two modes.
TEST(TextFit, WrapsShrinksOrRefusesAndKeepsTheInkInside) {
    const Rect prompt{8, 8, 304, 54}; // the mono 320x200 pad's prompt area
    const FitCase cases[] = {
        {"a line that fits stays at its size", QStringLiteral("Please sign below"), prompt, 18, 12,
         18, 1},
        {"German wraps at its size", german.left(60), prompt, 18, 12, 18, 2},
        {"German shrinks to wrap into the area", german, prompt, 18, 12, -1, -1},
        {"Russian shrinks to wrap into the area", russian, prompt, 18, 12, -1, -1},
        {"Japanese wraps without spaces", japanese.left(22), prompt, 18, 12, 18, 2},
        {"Japanese shrinks", japanese, prompt, 18, 12, -1, -1},
        {"German beyond the smallest size", repeated(german, 3), prompt, 18, 12, 0, 0},
        {"Russian beyond the smallest size", repeated(russian, 3), prompt, 18, 12, 0, 0},
        {"Japanese beyond the smallest size", repeated(japanese, 4), prompt, 18, 12, 0, 0},
        {"a line feed breaks the line", QStringLiteral("Amount: 120.00 EUR\nPlease sign"), prompt,
         18, 12, 18, 2},
        {"an empty prompt has no lines", QString(), prompt, 18, 12, 18, 0},
        {"a label shrinks into its button",
         QStringLiteral("Unterschreiben"),
         {11, 162, 90, 27},
         14,
         12,
         -1,
         1},
        {"a label too long for its button",
         QStringLiteral("Unterschrift vollständig löschen"),
         {11, 162, 90, 27},
         14,
         12,
         0,
         0},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool antialiased : {false, true}) {
            SCOPED_TRACE(antialiased ? "antialiased" : "1-bit");
            // Every case places the text leading and top, so only size and wrapping vary across
            // the table.
            const auto result = fitText(c.text, {c.area, TextPlacement::leadingTop, c.preferred,
                                                 c.smallest, 25, antialiased});
            // A refusal must report the smallest size as the one tried, more lines needed than
            // fit, and a character count strictly between none and the whole text, so a message
            // can say how much would fit.
            if (c.expectedPixels == 0) {
                ASSERT_TRUE(std::holds_alternative<TextTooLong>(result));
                const auto& tooLong = std::get<TextTooLong>(result);
                EXPECT_EQ(tooLong.pixelSize, c.smallest);
                EXPECT_GT(tooLong.linesNeeded, tooLong.linesThatFit);
                EXPECT_GT(tooLong.charactersThatFit, 0);
                EXPECT_LT(tooLong.charactersThatFit, tooLong.characters);
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<FittedText>(result));
            const auto& fitted = std::get<FittedText>(result);
            if (c.expectedPixels > 0) {
                EXPECT_EQ(fitted.pixelSize, c.expectedPixels);
            } else {
                EXPECT_LT(fitted.pixelSize, c.preferred);
                EXPECT_GE(fitted.pixelSize, c.smallest);
            }
            if (c.expectedLines >= 0) {
                EXPECT_EQ(static_cast<int>(fitted.lines.size()), c.expectedLines);
            } else {
                EXPECT_GT(fitted.lines.size(), 1U);
            }
            // The lines' total height must stay within the area; for example, two lines in the
            // 54-pixel prompt allow a line spacing of at most 27.
            EXPECT_LE(static_cast<int>(fitted.lines.size()) * fitted.lineSpacing, c.area.height);
            // The lines cover the text once, in order, each from a grapheme boundary.
            int next = 0;
            for (const TextLine& line : fitted.lines) {
                EXPECT_EQ(line.start, next);
                EXPECT_TRUE(isGraphemeBoundary(fitted.text, line.start)) << line.start;
                next = line.start + line.length;
            }
            // An empty prompt has no lines and leaves next at 0, so the end-of-text check runs
            // only when there is at least one line; otherwise any text left over after the last
            // line would go unnoticed.
            if (!fitted.lines.empty()) {
                EXPECT_EQ(next, fitted.text.size());
            }
            const InkPlace place = inkPlace(fitted, antialiased);
            EXPECT_EQ(place.outside, 0);
            EXPECT_FALSE(place.onEdge);
            // Ink must appear exactly when the source text is non-empty, so a non-empty prompt
            // that paints nothing fails too.
            EXPECT_EQ(place.inside > 0, !c.text.isEmpty());
        }
    }
}

// Spaces break a line; a word longer than the line breaks where it must, between graphemes:
// a letter and its combining accent, or a family emoji, stay together.
TEST(TextFit, BreaksLongWordsOnlyBetweenGraphemes) {
    // Tall enough for many lines, so only the 120-pixel width forces breaks.
    const Rect narrow{0, 0, 120, 400};
    // Forty copies of e followed by a combining accent make one long word with no spaces; a break
    // between an e and its accent would start a line at a non-boundary.
    const QString accents = QString(QStringLiteral("e\u0301")).repeated(40);
    // Each family emoji is one grapheme spread over several UTF-16 code units, repeated twelve
    // times with no spaces.
    const QString family =
        QString(QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467")).repeated(12);
    for (const QString& word : {accents, family}) {
        const auto result = fitText(word, {narrow, TextPlacement::leadingTop, 18, 12, 0, true});
        ASSERT_TRUE(std::holds_alternative<FittedText>(result));
        const auto& fitted = std::get<FittedText>(result);
        EXPECT_GT(fitted.lines.size(), 1U);
        for (const TextLine& line : fitted.lines) {
            EXPECT_TRUE(isGraphemeBoundary(word, line.start)) << line.start;
        }
    }
    // Each word is four letters plus a space, five units, so a line that starts at a word starts
    // at a multiple of 5; a start at 7 would mean a break inside bbbb.
    const auto words = fitText(QStringLiteral("aaaa bbbb cccc dddd eeee ffff gggg"),
                               {narrow, TextPlacement::leadingTop, 18, 12, 0, true});
    ASSERT_TRUE(std::holds_alternative<FittedText>(words));
    for (const TextLine& line : std::get<FittedText>(words).lines) {
        EXPECT_EQ(line.start % 5, 0) << "a line starts inside a word";
    }
}

// Hebrew and Arabic start at the right edge of their area.
TEST(TextFit, RightToLeftTextStartsAtTheRight) {
    const Rect area{0, 0, 300, 30};
    for (const QString& text :
         {QStringLiteral("חתום כאן בבקשה"), QStringLiteral("وقّع هنا من فضلك")}) {
        const auto result = fitText(text, {area, TextPlacement::leadingTop, 18, 12, 30, true});
        ASSERT_TRUE(std::holds_alternative<FittedText>(result));
        QImage picture(300, 30, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::white);
        {
            QPainter painter(&picture);
            painter.setPen(Qt::black);
            paintFittedText(painter, std::get<FittedText>(result), true);
        }
        // Tracks the smallest x of any pixel darker than 128; left-aligned text would put its
        // first glyph near x 0.
        int leftmost = 300;
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 300; ++x) {
                if (qGray(picture.pixel(x, y)) < 128) {
                    leftmost = std::min(leftmost, x);
                }
            }
        }
        // Ink beginning beyond x 100 in the 300-wide area shows that the short line is anchored at
        // the right edge, with its free space on the left.
        EXPECT_GT(leftmost, 100) << text.toStdString();
    }
}

// At screen heights 200 and 480 the minimum is 12 pixels; at 1080 it is 27, so the floor starts
// growing somewhere above 480.
TEST(TextFit, TheSmallestSizeGrowsWithTallScreens) {
    EXPECT_EQ(smallestTextPixels(200), 12);
    EXPECT_EQ(smallestTextPixels(480), 12);
    EXPECT_EQ(smallestTextPixels(1080), 27);
}

// Refusals say which text, on which screen, and what would fit.
TEST(PromptScreen, ARefusalSaysWhatFits) {
    const PromptLayout mono = PromptLayout::forScreen(320, 200);
    // The prompt, OK, Clear and Cancel texts are passed as wide strings; three copies of the
    // German sentence cannot fit even at 12 pixels.
    const auto longPrompt =
        fitPrompt(mono, {repeated(german, 3).toStdWString(), L"OK", L"Clear", L"Cancel"}, false);
    ASSERT_TRUE(std::holds_alternative<PromptRefused>(longPrompt));
    const std::string said = std::get<PromptRefused>(longPrompt).message;
    EXPECT_TRUE(said.starts_with("the prompt does not fit the pad's 320x200 screen: at the "
                                 "smallest size, 12 pixels, "))
        << said;
    // These checks look only for fixed phrases, so the counts between them can change with fonts
    // without breaking the test.
    EXPECT_NE(said.find(" lines fit and it needs "), std::string::npos) << said;
    EXPECT_NE(said.find(" characters fit)"), std::string::npos) << said;

    // The prompt itself is short, so the refusal must come from the Cancel label alone and name
    // it.
    const auto longLabel =
        fitPrompt(mono, {L"Sign", L"OK", L"Clear", L"Abbrechen und alles verwerfen, bitte"}, false);
    ASSERT_TRUE(std::holds_alternative<PromptRefused>(longLabel));
    EXPECT_TRUE(std::get<PromptRefused>(longLabel).message.starts_with(
        "the Cancel label does not fit its button on the pad's "
        "320x200 screen: at the smallest size, 12 pixels, "))
        << std::get<PromptRefused>(longLabel).message;

    // An empty prompt with German labels, including the longer Löschen and Abbrechen, must still
    // be accepted.
    EXPECT_TRUE(std::holds_alternative<FittedPrompt>(
        fitPrompt(mono, {L"", L"OK", L"Löschen", L"Abbrechen"}, false)));
}

// OK disabled is told apart from enabled on both kinds of screen: its frame is not solid.
TEST(PromptScreen, ADisabledOkIsGreyed) {
    for (const bool antialiased : {false, true}) {
        const PromptLayout layout = PromptLayout::forScreen(320, 200);
        const auto fitted =
            std::get<FittedPrompt>(fitPrompt(layout, {L"Sign", L"OK", L"Clear", L"Cancel"}, false));
        // Paints the whole prompt and reports whether every pixel of the button's top row is
        // darker than gray 64, which is the solid frame the test expects from an enabled button.
        const auto topRowDark = [&](bool okEnabled, Button button) {
            QImage picture(320, 200, QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&picture);
            paintPrompt(painter, fitted, antialiased, okEnabled);
            // end() finishes drawing before pixels are read, because this painter is not scoped in
            // its own block.
            painter.end();
            const Rect& place = layout.button(button);
            int dark = 0;
            for (int x = place.left; x < place.left + place.width; ++x) {
                dark += qGray(picture.pixel(x, place.top)) < 64 ? 1 : 0;
            }
            return dark == place.width;
        };
        // Only OK reacts to the flag: a disabled OK loses its solid top edge, while Cancel and
        // Clear stay solid with OK disabled.
        EXPECT_TRUE(topRowDark(true, Button::ok));
        EXPECT_FALSE(topRowDark(false, Button::ok));
        EXPECT_TRUE(topRowDark(false, Button::cancel));
        EXPECT_TRUE(topRowDark(false, Button::clear));
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
