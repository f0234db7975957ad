/*
 * Paints the identification picture onto a pad-sized image and hands it to sendScreen for encoding
 * and transfer. The painter clears the image to white, places the logo flush with the bottom-right
 * corner, the version at the bottom left and the wrapped text at the top left. Colour pads get the
 * colour logo set to 96 dpi and antialiased text; the others get the monochrome logo and plain
 * text.
 */
#include "utilities/identify/IdentificationScreen.h"

#include "sdk/protocol/ImageEncoding.h"

#include <QFont>
#include <QPainter>
#include <QString>

namespace Tabrix::Kivutilities {
namespace {

constexpr int colourLogo = 1;
constexpr int monochromeLogo = 2;
constexpr int versionPixelSize = 10;

int identificationPixelSize(std::uint16_t productId) {
    // Products 0xA2 and 0xA4 get 13-pixel identification text; every other product gets 25.
    return productId == 0xA2 || productId == 0xA4 ? 13 : 25;
}

} // namespace

std::optional<QImage> loadLogo(int id) {
    // Logos come from the Qt resources, so id 1 loads ":/identify/logo1.png"; a missing or
    // undecodable file gives a null image and so nothing.
    QImage logo(QStringLiteral(":/identify/logo%1.png").arg(id));
    if (logo.isNull()) {
        return std::nullopt;
    }
    return logo;
}

std::wstring versionText() {
    return L"v" KIV_VERSION_WIDE;
}

void paintIdentificationScreen(QImage& picture, const PadIdentity& pad, const std::wstring& text) {
    const bool colour = pad.colourCapable();
    const QRect whole(0, 0, picture.width(), picture.height());
    QPainter painter(&picture);
    painter.fillRect(whole, Qt::white);
    painter.setRenderHint(QPainter::TextAntialiasing, colour);

    if (auto logo = loadLogo(colour ? colourLogo : monochromeLogo)) {
        if (colour) {
            setResolutionTo96Dpi(*logo);
        }
        // A screen smaller than the logo shows only the logo's visible part.
        painter.drawImage(QPoint(whole.width() - logo->width(), whole.height() - logo->height()),
                          *logo);
    }

    painter.setPen(Qt::black);
    painter.setFont(screenFont(versionPixelSize, colour));
    painter.drawText(whole, Qt::AlignLeft | Qt::AlignBottom,
                     QString::fromStdWString(versionText()));

    painter.setFont(screenFont(identificationPixelSize(pad.productId), colour));
    painter.drawText(whole, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextExpandTabs,
                     QString::fromStdWString(text));
}

ScreenSent sendIdentificationScreen(Kiv::Protocol& protocol, const PadIdentity& pad,
                                    const IdentificationText& identification,
                                    std::stop_token stop) {
    // The lambda captures by reference, and sendScreen calls it before it returns.
    return sendScreen(
        protocol, pad, identification.imageBlockSize,
        [&](QImage& picture) { paintIdentificationScreen(picture, pad, identification.text); },
        std::move(stop));
}

} // namespace Tabrix::Kivutilities
