#pragma once

#include "utility/cpp/Export.h"

#include "sdk/protocol/Protocol.h"
#include "sdk/usb/Interface.h"

#include <QImage>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace Tabrix::Kiv {

/// A pad image format and the channel it travels on: the low nibble is the pixel format (and,
/// for monochrome, compression), bit 0x10 the bulk pipe instead of ImageDataBlock reports.
enum class EncodingMode : std::uint8_t {
    monochrome = 0x00,
    monochromeZlib = 0x01,
    colour16 = 0x02,
    colour24 = 0x04,
    monochromeBulk = 0x10,
    colour16Bulk = 0x12,
    colour24Bulk = 0x14,
};

/// The largest screen side a pad has; kivsim plays no larger.
inline constexpr int maximumScreenSide = 4096;

/// A pad that claims a screen of no size, or larger than maximumScreenSide either way: nothing
/// is allocated for it.
class KIV_EXPORT screen_size_error : public std::runtime_error {
public:
    /// The size the pad claimed, in the message.
    screen_size_error(int width, int height);
};

/// A pad screen's size in pixels.
struct ScreenSize {
    int width = 0;  ///< pixels
    int height = 0; ///< pixels
};

/// The screen the pad's Capability gives, when a pad can have it; screen_size_error otherwise.
/// Checked before anything is allocated for a screen: a device that claims 65535 x 65535 would
/// cost 17 GB a picture.
KIV_EXPORT ScreenSize checkedScreenSize(const Protocol::Capability& capability);

/// GDI+'s OutOfMemory: a picture or a conversion that could not be allocated.
inline constexpr std::int32_t gdiplusOutOfMemory = 3;

/// `image`, which Qt answered for an allocation; a null one (no memory) is std::system_error
/// Gdiplus OutOfMemory, raised before anything goes to a pad.
KIV_EXPORT QImage allocatedOrThrow(QImage image);

/// The picture with its alpha dropped, every pixel keeping its straight colour (what a pad
/// shows: alpha is ignored). A picture without alpha comes back as it is. std::system_error
/// Gdiplus OutOfMemory when a copy cannot be allocated.
KIV_EXPORT QImage withoutAlpha(QImage picture);

/// Smoothly scaled to exactly `size`, alpha dropped first: Qt's smooth scaling premultiplies,
/// which would turn a transparent pixel black. Gdiplus OutOfMemory as above.
KIV_EXPORT QImage scaledSmoothly(const QImage& picture, QSize size);

/// True for the seven modes above.
KIV_EXPORT bool isValidEncodingMode(std::uint8_t mode) noexcept;

/// The pad's encoding flags with the product-id default applied when none of 0x0E is set
/// (0xA3 -> 0x06; 0xA5, 0xA8, 0xA9 -> 0x0F; others -> 0x02).
KIV_EXPORT std::uint8_t effectiveEncodingFlags(std::uint8_t encodingFlags,
                                               std::uint16_t productId) noexcept;

/// True when the (effective) flags contain 0x04 or 0x08.
KIV_EXPORT bool isColourCapable(std::uint8_t effectiveFlags) noexcept;

/// The best mode the pad takes: 24-bit, then 16-bit, then monochrome (never over bulk).
KIV_EXPORT EncodingMode chooseEncodingMode(std::uint8_t encodingFlags, std::uint16_t productId,
                                           bool bulkAllowed, bool colour24Allowed);

/// Pixel stream of `mode` from the top-left width x height of `picture` (any QImage format; it is
/// read as ARGB32/RGB32 with its alpha ignored: a premultiplied pixel counts with its straight
/// colour). std::out_of_range "invalid value for EncodingMode" for other modes. A picture smaller
/// than width x height (or null), or a width or height below 1, is std::system_error in
/// Tabrix::Win32::Gdiplus_category() with InvalidParameter (2) and an empty message; a conversion
/// that cannot be allocated is OutOfMemory (3).
KIV_EXPORT std::vector<std::uint8_t> encodePicture(const QImage& picture, int width, int height,
                                                   EncodingMode mode);

/// Pixel stream of `mode` from `source` smoothly scaled to exactly width x height: monochrome is
/// dithered by error diffusion, colour is truncated; alpha is ignored, the straight colour
/// counts. The padding bits of monochrome rows are 1. std::out_of_range "invalid value for
/// EncodingMode" for other modes; a null source is std::system_error E_POINTER and a width or
/// height below 1 E_INVALIDARG, both in Tabrix::Win32::HRESULT_category() with an empty message;
/// a scaling or conversion that cannot be allocated is Gdiplus OutOfMemory (3).
KIV_EXPORT std::vector<std::uint8_t> encodePictureSource(const QImage& source, int width,
                                                         int height, EncodingMode mode);

/// zlib compress2 level 9 into a buffer exactly the input's size; nothing on any failure.
KIV_EXPORT std::optional<std::vector<std::uint8_t>>
compressMonochrome(std::span<const std::uint8_t> pixels);

/// A pixel stream ready to send, with the mode it goes out under.
struct ImageStream {
    EncodingMode mode = EncodingMode::monochrome; ///< what StartImageData announces
    std::vector<std::uint8_t> data;               ///< the pixel stream in that mode
};

/// What the tools send for an encoded picture: a monochrome (0x00) stream compressed as
/// monochromeZlib when it fits (compressMonochrome), every other stream as it is.
KIV_EXPORT ImageStream prepareForTransfer(EncodingMode mode, std::vector<std::uint8_t> pixels);

/// 253 by default; the table's entry for 0x26 minus 3 when the table is given and that entry > 3.
KIV_EXPORT std::uint32_t imageBlockSize(const ReportLengths* lengths) noexcept;

/// The fewest data bytes a transfer puts in one ImageDataBlock: the short report's 253, which
/// every pad takes. A pad whose report-length table lists a shorter report would need a
/// report for every few bytes (768,000 of them for an 800x480 colour picture in 1-byte
/// blocks); its pictures are refused instead.
inline constexpr std::uint32_t minimumImageBlockSize = Protocol::imageBlockShortCapacity;

/// How long the data of a transfer may take, ImageDataBlocks or one bulk write: a second plus
/// the bytes at 100 kB/s, well below what any pad moves. Past it the pad counts as no longer
/// taking the picture (Interface::timeout_error).
KIV_EXPORT std::chrono::milliseconds imageTransferBound(std::size_t bytes) noexcept;

/// waitForStatusToSend(0x25, Set), StartImageData, waitForStatusToSend(0x26, Set), then bulk
/// writes of up to 64 KiB (mode bit 0x10; each bounded by the transport, so that a pad that
/// stops taking data is given up on soon) or ImageDataBlocks of at most imageBlockSize bytes,
/// with no wait between, then EndImageData. An empty stream sends no block. `sleep` as in
/// ProtocolHelper (empty: sleep the thread).
///
/// Refused before anything reaches the pad: a mode outside the seven (std::out_of_range
/// "invalid value for EncodingMode"), an imageBlockSize of 0 or above
/// Protocol::imageBlockLongCapacity (std::out_of_range "image block size is out of range"), one
/// below minimumImageBlockSize for a mode sent in blocks (std::out_of_range "image block size
/// N is too small (a pad takes at least 253)"), and a stream longer than a bulk write can carry (std::range_error
/// "length is out of range").
///
/// Data that outlasts imageTransferBound ends the transfer with Interface::timeout_error.
/// Failures of the waits and of the transport propagate as they are. A transfer that fails
/// once StartImageData has been tried is ended with a best-effort EndImageData, so that the
/// pad drops the partial picture and is ready again (not when the pad has gone); what that
/// clean-up meets is not reported, the first failure is.
KIV_EXPORT void transferImage(Protocol& protocol, EncodingMode mode, std::uint32_t imageBlockSize,
                              std::span<const std::uint8_t> data,
                              std::chrono::milliseconds retryInterval,
                              const ProtocolHelper::Sleep& sleep = {});

/// The same, left with stopped_error (after the clean-up above) as soon as `stop` is asked
/// for: during the waits and before each block or bulk write (one under way is not cut short).
KIV_EXPORT void transferImage(Protocol& protocol, EncodingMode mode, std::uint32_t imageBlockSize,
                              std::span<const std::uint8_t> data,
                              std::chrono::milliseconds retryInterval,
                              const ProtocolHelper::Sleep& sleep, std::stop_token stop);

} // namespace Tabrix::Kiv
