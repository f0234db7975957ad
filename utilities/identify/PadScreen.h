#pragma once

// Pictures painted for a pad's screen and sent in its best mode: the identification screen of
// rollcall and Identify, and the signature prompt.

#include "sdk/protocol/Protocol.h"
#include "utilities/identify/PadIdentity.h"

#include <QFont>
#include <QImage>

#include <cstdint>
#include <functional>
#include <stop_token>

namespace Tabrix::Kivutilities {

// The face of every text painted on a pad; antialiased only for colour pads.
QFont screenFont(int pixelSize, bool antialiased);

// Pictures for a pad are 96 dpi, as the pads' screens are drawn for.
void setResolutionTo96Dpi(QImage& image);

enum class ScreenSent { sent, pictureNotAllocated };

// Has `paint` draw onto a picture of the pad's screen size, encodes it in the pad's best format
// (monochrome compressed when that is smaller), sends it in blocks of `imageBlockSize` and
// waits until the pad is ready again. Failures as sendIdentificationScreen says; `stop` ends
// the transfer and the wait with Kiv::stopped_error.
ScreenSent sendScreen(Kiv::Protocol& protocol, const PadIdentity& pad, std::uint32_t imageBlockSize,
                      const std::function<void(QImage&)>& paint, std::stop_token stop = {});

} // namespace Tabrix::Kivutilities
