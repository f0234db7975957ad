#pragma once

#include "sdk/protocol/Protocol.h"
#include "utilities/identify/IdentifyAction.h"
#include "utilities/identify/PadScreen.h"

#include <QFont>
#include <QImage>

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

// The picture rollcall and Identify paint on each pad: white, the identification text at the
// top left, the programs' version at the bottom left, a logo at the bottom right.
namespace Tabrix::Kivutilities {

// Logo 1 (110 x 110, colour) for colour pads, logo 2 (114 x 23, two colours) for the others.
// Nothing when the program carries no such logo or it does not decode.
std::optional<QImage> loadLogo(int id);

// "v" and the programs' four-part version.
std::wstring versionText();

// Paints onto `picture`, which has the pad's screen size.
void paintIdentificationScreen(QImage& picture, const PadIdentity& pad, const std::wstring& text);

// Paints the screen, encodes it in the pad's best format (monochrome compressed when that is
// smaller), sends it and waits until the pad is ready again. Only a picture that cannot be
// allocated is answered instead of thrown; every failure of the pad or the encoder is thrown,
// and a screen no pad can have is Kiv::screen_size_error before anything is allocated.
ScreenSent sendIdentificationScreen(Kiv::Protocol& protocol, const PadIdentity& pad,
                                    const IdentificationText& identification,
                                    std::stop_token stop = {});

} // namespace Tabrix::Kivutilities
