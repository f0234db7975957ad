#pragma once

#include "sdk/usb/Interface.h"
#include "utilities/padcast/ImageOptions.h"
#include "utilities/runner/DeviceActions.h"

namespace Tabrix::Kivutilities {

// The pads are visited one after another: every HID pad in discovery order, then the TLS
// pads, connected with exclusive access. A pad that cannot be connected is skipped without a
// word. An exception from a pad ends the whole visit at once (the transports are destroyed,
// later pads get nothing) and leaves to the caller.

// The picture in options.frame on every pad. Every pad is connected and asked for its screen
// first; then the picture is decoded once for all of them and sent to each in turn. A pad
// whose screen cannot be (Kiv::screen_size_error) gets nothing, the others their picture;
// then its error is thrown (several pads' texts, one a line, as one std::runtime_error).
void deliverToAllPads(const ImageOptions& options, const PadSource& pads);
// Asks the pad for its screen and formats, chooses the mode (forceNB: never the bulk pipe;
// force16bit: never 24-bit colour), the border (borderAuto: white on a pad without colour,
// black on the others), fits, encodes (monochrome zlib-compressed when smaller) and transfers
// the picture, waits until the pad is ready, and disconnects it. A screen of no size or larger
// than a pad has is Kiv::screen_size_error before anything is allocated or sent.
void deliverToPad(const ImageOptions& options, Kiv::Interface& transport);

// Every pad's screen erased.
void clearAllPads(const PadSource& pads);
// Waits until the pad may erase, erases its screen and waits until it is ready again.
void clearPad(Kiv::Interface& transport);

} // namespace Tabrix::Kivutilities
