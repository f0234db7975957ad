#include "utilities/identify/PadScreen.h"

#include "sdk/protocol/ImageEncoding.h"

#include <QString>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::EncodingMode;
using Kiv::ProtocolHelper::statusRetryDelay;

constexpr int dotsPerMeterAt96Dpi = 3780; // 96 / 0.0254, rounded

} // namespace

void setResolutionTo96Dpi(QImage& image) {
    image.setDotsPerMeterX(dotsPerMeterAt96Dpi);
    image.setDotsPerMeterY(dotsPerMeterAt96Dpi);
}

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

} // namespace Tabrix::Kivutilities
