#include "utilities/sign/PromptScreen.h"

#include "utilities/identify/IdentificationScreen.h"

#include <QString>

#include <algorithm>

namespace Tabrix::Kivutilities::Sign {
namespace {

QRect qtRect(const Rect& rect) {
    return {rect.left, rect.top, rect.width, rect.height};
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

void paintPrompt(QPainter& painter, const PromptLayout& layout, const PromptText& text,
                 bool antialiased) {
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing, antialiased);
    painter.fillRect(QRect(0, 0, layout.screenWidth, layout.screenHeight), Qt::white);
    painter.setPen(Qt::black);

    painter.setFont(screenFont(std::max(1, layout.text.height * 3 / 4), antialiased));
    painter.drawText(qtRect(layout.text), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QString::fromStdWString(text.prompt));

    painter.fillRect(qtRect(layout.signingLine), Qt::black);

    const int frame = std::max(1, layout.screenHeight / 160);
    for (const Button button : allButtons) {
        const Rect& place = layout.button(button);
        const QRect outer = qtRect(place);
        painter.fillRect(outer, Qt::black);
        painter.fillRect(outer.adjusted(frame, frame, -frame, -frame), Qt::white);
        painter.setFont(screenFont(std::max(1, place.height * 9 / 20), antialiased));
        painter.drawText(outer, Qt::AlignCenter | Qt::TextSingleLine,
                         QString::fromStdWString(text.label(button)));
    }
    painter.restore();
}

} // namespace Tabrix::Kivutilities::Sign
