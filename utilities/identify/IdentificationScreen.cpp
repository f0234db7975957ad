#include "utilities/identify/IdentificationScreen.h"

#include "sdk/protocol/ImageEncoding.h"

#include <QFont>
#include <QPainter>
#include <QString>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::EncodingMode;
using Kiv::ProtocolHelper::statusRetryDelay;

constexpr int dotsPerMeterAt96Dpi = 3780; // 96 / 0.0254, rounded
constexpr int colourLogo = 1;
constexpr int monochromeLogo = 2;
constexpr int versionPixelSize = 10;

void setResolutionTo96Dpi(QImage& image) {
    image.setDotsPerMeterX(dotsPerMeterAt96Dpi);
    image.setDotsPerMeterY(dotsPerMeterAt96Dpi);
}

int identificationPixelSize(std::uint16_t productId) {
    return productId == 0xA2 || productId == 0xA4 ? 13 : 25;
}

} // namespace

// "Arial", which fontconfig gives as the metric-compatible Liberation Sans; any sans-serif
// family when neither is installed.
QFont screenFont(int pixelSize, bool antialiased) {
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setHintingPreference(QFont::PreferFullHinting); // glyphs fitted to the pixel grid
    font.setStyleStrategy(antialiased ? QFont::PreferAntialias : QFont::NoAntialias);
    return font;
}

std::optional<QImage> loadLogo(int id) {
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

ScreenSent sendScreen(Kiv::Protocol& protocol, const PadIdentity& pad, std::uint32_t imageBlockSize,
                      const std::function<void(QImage&)>& paint, std::stop_token stop) {
    // A screen no pad can have is refused before a picture is allocated for it.
    const auto [width, height] = Kiv::checkedScreenSize(pad.capability);
    QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull()) {
        return ScreenSent::pictureNotAllocated;
    }
    setResolutionTo96Dpi(picture);
    paint(picture);

    const EncodingMode mode = Kiv::chooseEncodingMode(pad.capability.encodingFlag, pad.productId,
                                                      protocol.transport().supportsWrite(), true);
    const Kiv::ImageStream stream =
        Kiv::prepareForTransfer(mode, Kiv::encodePicture(picture, width, height, mode));
    Kiv::transferImage(protocol, stream.mode, imageBlockSize, stream.data, statusRetryDelay, {},
                       stop);
    Kiv::ProtocolHelper::waitForReady(protocol, statusRetryDelay, {}, std::move(stop));
    return ScreenSent::sent;
}

ScreenSent sendIdentificationScreen(Kiv::Protocol& protocol, const PadIdentity& pad,
                                    const IdentificationText& identification,
                                    std::stop_token stop) {
    return sendScreen(
        protocol, pad, identification.imageBlockSize,
        [&](QImage& picture) { paintIdentificationScreen(picture, pad, identification.text); },
        std::move(stop));
}

} // namespace Tabrix::Kivutilities
