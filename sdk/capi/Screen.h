/*
 * Declares the C API's picture makers and the calls that show a picture on a pad's screen or clear
 * it.
 */
#pragma once

// Pictures on a pad's screen, fitted as padcast fits them.

#include "sdk/capi/PadCatalogue.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace Tabrix::Kivutilities {
// Declared only, so callers hold shared pointers to pictures without the picture header.
class PictureSource;
}

namespace Tabrix::Capi {

// Copies RGBA rows of the given stride into a picture.
std::shared_ptr<const Kivutilities::PictureSource> rgbaPicture(const std::uint8_t* pixels,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               std::size_t stride);
std::shared_ptr<const Kivutilities::PictureSource> encodedPicture(const void* data,
                                                                  std::size_t size);
std::shared_ptr<const Kivutilities::PictureSource> filePicture(const std::string& path);

// The stop token ends the waits on the pad's status.
void showPicture(Kiv::Interface& transport, const Kivutilities::PictureSource& picture,
                 std::stop_token stop);
void clearScreen(Kiv::Interface& transport, std::stop_token stop);

} // namespace Tabrix::Capi
