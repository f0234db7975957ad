/*
 * Turns QImage pictures into a pad's pixel streams and sends them to the pad. There are two
 * encoders. encodePicture reads the top-left region pixel by pixel through StraightRows,
 * thresholding monochrome and truncating colour. encodePictureSource scales the picture with Qt
 * and lets Qt dither and convert. chooseEncodingMode picks a mode from the pad's flags, and
 * prepareForTransfer may swap plain monochrome for its zlib form. transferImage checks its
 * arguments, waits for status, then sends StartImageData, the data in blocks or bulk pieces, and
 * EndImageData; a failure after StartImageData ends with a best-effort EndImageData. Failed Qt
 * allocations and bad arguments surface as Win32 system errors.
 */
#include "sdk/protocol/ImageEncoding.h"

#include "sdk/usb/BulkWriteBound.h"

#include "utility/cpp/Win32Error.h"

#include <zlib.h>

#include <QRgb>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tabrix::Kiv {

namespace {

// The status GDI+ gives for a lock outside the bitmap.
constexpr std::int32_t gdiplusInvalidParameter = 2;
constexpr std::uint32_t hresultPointer = 0x80004003;    // E_POINTER
constexpr std::uint32_t hresultInvalidArg = 0x80070057; // E_INVALIDARG

namespace Flag {
constexpr std::uint8_t monochrome = 0x02;
constexpr std::uint8_t colour16 = 0x04;
constexpr std::uint8_t colour24 = 0x08;
// The 0x0E mask: when a flags byte has none of these bits, effectiveEncodingFlags replaces it with
// a default chosen by product id.
constexpr std::uint8_t formats = monochrome | colour16 | colour24;
} // namespace Flag

// Set in the three *Bulk modes (0x10, 0x12, 0x14); checkTransfer and transferImage test it on the
// mode byte to pick the bulk pipe over ImageDataBlock reports.
constexpr std::uint8_t bulkBit = 0x10;

// Collapses the seven modes to three pixel layouts; monochromeZlib maps to monochrome because
// compression is applied after encoding, by prepareForTransfer.
enum class PixelFormat { monochrome, colour16, colour24 };

PixelFormat pixelFormatOf(EncodingMode mode) {
    switch (mode) {
    case EncodingMode::monochrome:
    case EncodingMode::monochromeZlib:
    case EncodingMode::monochromeBulk:
        return PixelFormat::monochrome;
    case EncodingMode::colour16:
    case EncodingMode::colour16Bulk:
        return PixelFormat::colour16;
    case EncodingMode::colour24:
    case EncodingMode::colour24Bulk:
        return PixelFormat::colour24;
    }
    // Reached only for a value outside the enumerators, for example a byte 0x03 cast to
    // EncodingMode.
    throw std::out_of_range("invalid value for EncodingMode");
}

std::size_t monochromeRowBytes(int width) {
    // Rounds up to whole bytes: a width of 10 gives (10 + 7) / 8 = 2 bytes a row.
    return (static_cast<std::size_t>(width) + 7) / 8;
}

// Rows of a picture as straight 0xAARRGGBB pixels. The 32-bit formats are read in place;
// premultiplied rows are straightened into a scratch row first.
class StraightRows {
public:
    // premultiplied_ reads picture_ and so depends on picture_ being declared first. The scratch
    // row is allocated only for premultiplied pictures, which are the only ones that need it.
    StraightRows(const QImage& picture, int width)
        : picture_(isReadInPlace(picture.format())
                       ? picture
                       : allocatedOrThrow(picture.convertToFormat(QImage::Format_ARGB32))),
          premultiplied_(picture_.format() == QImage::Format_ARGB32_Premultiplied),
          scratch_(premultiplied_ ? static_cast<std::size_t>(width) : 0) {}

    // For premultiplied pictures the returned pointer is into the shared scratch row, so it stays
    // valid only until the next call. Only the first width pixels are straightened. The caller
    // must keep y below the picture's height, which encodePicture checks.
    const QRgb* row(int y) {
        const auto* pixels = reinterpret_cast<const QRgb*>(picture_.constScanLine(y));
        if (!premultiplied_) {
            return pixels;
        }
        std::transform(pixels, pixels + scratch_.size(), scratch_.begin(),
                       [](QRgb pixel) { return qUnpremultiply(pixel); });
        return scratch_.data();
    }

private:
    static bool isReadInPlace(QImage::Format format) {
        return format == QImage::Format_ARGB32 || format == QImage::Format_RGB32 ||
               format == QImage::Format_ARGB32_Premultiplied;
    }

    const QImage picture_;
    const bool premultiplied_;
    std::vector<QRgb> scratch_;
};

// Dark when red, green and blue OR together to 0x80 or less.
bool isDark(QRgb pixel) {
    // Alpha is masked off by the final & 0xFF. Because the channels are ORed, any one channel
    // above 0x80 makes the pixel light: 0xFF808080 gives 0x80 (dark), 0xFF800081 gives 0x81
    // (light).
    return ((pixel | (pixel >> 8) | (pixel >> 16)) & 0xFF) <= 0x80;
}

// Packs pixels most significant bit first, with a cleared bit meaning dark and a set bit meaning
// light. With width 10, byte 0 holds pixels 0 to 7, and byte 1 holds pixels 8 and 9 in bits 0x80
// and 0x40 with the other six bits left at 1.
void encodeMonochrome(StraightRows& rows, int width, int height, std::uint8_t* out) {
    const auto rowBytes = monochromeRowBytes(width);
    for (int y = 0; y < height; ++y) {
        const QRgb* pixels = rows.row(y);
        int x = 0;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            // Bits past the last pixel stay 1.
            std::uint8_t bits = 0xFF;
            // x carries over between bytes, so each byte continues from where the last one
            // stopped; the clamp to width stops the final byte short.
            const int end = std::min(width, x + 8);
            for (std::uint8_t mask = 0x80; x < end; ++x, mask >>= 1) {
                if (isDark(pixels[x])) {
                    bits &= static_cast<std::uint8_t>(~mask);
                }
            }
            *out++ = bits;
        }
    }
}

// Writes RGB565 high byte first: the top 5 bits of red and the top 3 of green, then the next 3
// bits of green and the top 5 of blue. Green 0xFC gives 0x07 in the first byte and 0xE0 in the
// second.
void encodeColour16(StraightRows& rows, int width, int height, std::uint8_t* out) {
    for (int y = 0; y < height; ++y) {
        const QRgb* pixels = rows.row(y);
        for (int x = 0; x < width; ++x) {
            const auto red = static_cast<std::uint8_t>(qRed(pixels[x]));
            const auto green = static_cast<std::uint8_t>(qGreen(pixels[x]));
            const auto blue = static_cast<std::uint8_t>(qBlue(pixels[x]));
            *out++ = static_cast<std::uint8_t>((red & 0xF8) | (green >> 5));
            *out++ = static_cast<std::uint8_t>(((green << 3) & 0xE0) | (blue >> 3));
        }
    }
}

// Writes blue, green, red for each pixel, the same byte order the source path gets from Qt's
// Format_BGR888.
void encodeColour24(StraightRows& rows, int width, int height, std::uint8_t* out) {
    for (int y = 0; y < height; ++y) {
        const QRgb* pixels = rows.row(y);
        for (int x = 0; x < width; ++x) {
            *out++ = static_cast<std::uint8_t>(qBlue(pixels[x]));
            *out++ = static_cast<std::uint8_t>(qGreen(pixels[x]));
            *out++ = static_cast<std::uint8_t>(qRed(pixels[x]));
        }
    }
}

// Must match exactly what the encoders write through their raw pointer. For 800 x 480 this is
// 48,000 bytes in monochrome, 768,000 in colour16 and 1,152,000 in colour24.
std::size_t streamSize(PixelFormat format, int width, int height) {
    const auto rows = static_cast<std::size_t>(height);
    switch (format) {
    case PixelFormat::monochrome:
        return monochromeRowBytes(width) * rows;
    case PixelFormat::colour16:
        return static_cast<std::size_t>(width) * 2 * rows;
    case PixelFormat::colour24:
        return static_cast<std::size_t>(width) * 3 * rows;
    }
    return 0;
}

// Copies the first `rowBytes` of each row, leaving out the 32-bit alignment of QImage rows.
std::vector<std::uint8_t> packRows(const QImage& image, std::size_t rowBytes) {
    std::vector<std::uint8_t> stream(rowBytes * static_cast<std::size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y) {
        // rowBytes must not exceed the image's bytesPerLine. A BGR888 image 3 pixels wide keeps 9
        // bytes of each 12-byte scanline.
        std::memcpy(stream.data() + static_cast<std::size_t>(y) * rowBytes, image.constScanLine(y),
                    rowBytes);
    }
    return stream;
}

std::vector<std::uint8_t> monochromeFromSource(const QImage& source, int width) {
    // A 1-bit source keeps its own palette through the conversion; from 32 bits it gets Qt's
    // black-and-white one, whichever index Qt gives white.
    const QImage full = source.depth() == 1
                            ? allocatedOrThrow(source.convertToFormat(QImage::Format_RGB32))
                            : source;
    const QImage mono =
        allocatedOrThrow(full.convertToFormat(QImage::Format_Mono, Qt::DiffuseDither));
    const auto table = mono.colorTable();
    // The stream uses 1 for light, as encodeMonochrome does. If palette index 0 is the lighter
    // entry, every byte is inverted; a table of any size other than 2 is left as it is.
    const bool whiteIsZero = table.size() == 2 && qGray(table[0]) > qGray(table[1]);

    const auto rowBytes = monochromeRowBytes(width);
    auto stream = packRows(mono, rowBytes);
    if (whiteIsZero) {
        for (auto& byte : stream) {
            byte = static_cast<std::uint8_t>(~byte);
        }
    }
    // Qt does not promise what the bits past the last pixel hold.
    const auto padding = static_cast<std::uint8_t>(0xFF >> (width % 8 == 0 ? 8 : width % 8));
    // Starts at the first row's last byte and steps one row at a time; an empty stream skips the
    // loop.
    for (auto last = rowBytes - 1; last < stream.size(); last += rowBytes) {
        stream[last] |= padding;
    }
    return stream;
}

std::vector<std::uint8_t> colour16FromSource(const QImage& source) {
    const QImage rgb16 = allocatedOrThrow(source.convertToFormat(QImage::Format_RGB16));
    std::vector<std::uint8_t> stream(static_cast<std::size_t>(rgb16.width()) * 2 *
                                     static_cast<std::size_t>(rgb16.height()));
    auto* out = stream.data();
    for (int y = 0; y < rgb16.height(); ++y) {
        // Each 5-6-5 word is read in the machine's order and written high byte first, giving the
        // same byte order as encodeColour16.
        const auto* words = reinterpret_cast<const std::uint16_t*>(rgb16.constScanLine(y));
        for (int x = 0; x < rgb16.width(); ++x) {
            *out++ = static_cast<std::uint8_t>(words[x] >> 8);
            *out++ = static_cast<std::uint8_t>(words[x] & 0xFF);
        }
    }
    return stream;
}

std::string screenSizeText(int width, int height) {
    return "screen size out of range: the pad claims " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels, a pad's screen has 1 to " +
           std::to_string(maximumScreenSide) + " each way";
}

// In these formats alpha lives in the colour table, so withoutAlpha edits the table rather than
// the pixels.
bool isPalettePicture(const QImage& picture) {
    return picture.format() == QImage::Format_Indexed8 || picture.format() == QImage::Format_Mono ||
           picture.format() == QImage::Format_MonoLSB;
}

} // namespace

// Qt signals a failed allocation with a null image. Wrapping each conversion in this call turns
// that into Gdiplus OutOfMemory before anything is sent.
QImage allocatedOrThrow(QImage image) {
    if (image.isNull()) {
        Win32::throw_Gdiplus_error(gdiplusOutOfMemory);
    }
    return image;
}

screen_size_error::screen_size_error(int width, int height)
    : std::runtime_error(screenSizeText(width, height)) {}

ScreenSize checkedScreenSize(const Protocol::Capability& capability) {
    const int width = capability.screenWidth;
    const int height = capability.screenHeight;
    // Both sides must lie within 1 to maximumScreenSide inclusive: 4096 passes, while 0 and 4097
    // throw.
    if (width < 1 || height < 1 || width > maximumScreenSide || height > maximumScreenSide) {
        throw screen_size_error(width, height);
    }
    return {width, height};
}

QImage withoutAlpha(QImage picture) {
    if (!picture.hasAlphaChannel()) {
        return picture;
    }
    if (isPalettePicture(picture)) {
        QList<QRgb> palette = picture.colorTable();
        for (QRgb& entry : palette) {
            entry |= 0xFF000000u;
        }
        picture.setColorTable(palette);
        return picture;
    }
    // Straight ARGB32 first (a premultiplied picture has lost the colour of its transparent
    // pixels already; the others keep theirs), then every alpha set in place.
    QImage straight = allocatedOrThrow(std::move(picture).convertToFormat(QImage::Format_ARGB32));
    // bits() is the non-const accessor and may detach a shared image; a null result means that
    // copy could not be made.
    if (straight.bits() == nullptr) {
        Win32::throw_Gdiplus_error(gdiplusOutOfMemory);
    }
    for (int y = 0; y < straight.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(straight.scanLine(y));
        std::for_each(row, row + straight.width(), [](QRgb& pixel) { pixel |= 0xFF000000u; });
    }
    // Every alpha is now 0xFF, as RGB32 requires, so the same bytes can be relabelled without
    // copying. The result has no alpha channel, so later Qt conversions do not premultiply it.
    straight.reinterpretAsFormat(QImage::Format_RGB32);
    return straight;
}

QImage scaledSmoothly(const QImage& picture, QSize size) {
    return allocatedOrThrow(
        withoutAlpha(picture).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

bool isValidEncodingMode(std::uint8_t mode) noexcept {
    // Any byte can be cast to this enum because its underlying type is uint8_t; a byte such as
    // 0x03 matches no case and returns false.
    switch (static_cast<EncodingMode>(mode)) {
    case EncodingMode::monochrome:
    case EncodingMode::monochromeZlib:
    case EncodingMode::colour16:
    case EncodingMode::colour24:
    case EncodingMode::monochromeBulk:
    case EncodingMode::colour16Bulk:
    case EncodingMode::colour24Bulk:
        return true;
    }
    return false;
}

// Flags carrying any format bit come back unchanged, for example 0x08 whatever the product. Flags
// 0x01 with product 0xA3 become 0x06.
std::uint8_t effectiveEncodingFlags(std::uint8_t encodingFlags, std::uint16_t productId) noexcept {
    if ((encodingFlags & Flag::formats) != 0) {
        return encodingFlags;
    }
    switch (productId) {
    case 0xA3:
        return 0x06;
    case 0xA5:
    case 0xA8:
    case 0xA9:
        return 0x0F;
    default:
        return 0x02;
    }
}

bool isColourCapable(std::uint8_t effectiveFlags) noexcept {
    return (effectiveFlags & (Flag::colour16 | Flag::colour24)) != 0;
}

EncodingMode chooseEncodingMode(std::uint8_t encodingFlags, std::uint16_t productId,
                                bool bulkAllowed, bool colour24Allowed) {
    // Example: flags 0 with product 0xA5 gives 0x0F. If colour24 is not allowed, that becomes
    // 0x07, so the result is colour16Bulk when bulk is allowed, otherwise colour16. Monochrome is
    // never bulk or zlib here.
    auto flags = effectiveEncodingFlags(encodingFlags, productId);
    if (!colour24Allowed) {
        flags &= static_cast<std::uint8_t>(~Flag::colour24);
    }
    if ((flags & Flag::colour24) != 0) {
        return bulkAllowed ? EncodingMode::colour24Bulk : EncodingMode::colour24;
    }
    if ((flags & Flag::colour16) != 0) {
        return bulkAllowed ? EncodingMode::colour16Bulk : EncodingMode::colour16;
    }
    return EncodingMode::monochrome;
}

std::vector<std::uint8_t> encodePicture(const QImage& picture, int width, int height,
                                        EncodingMode mode) {
    const auto format = pixelFormatOf(mode);
    // Checked before StraightRows is built, so row() never reads past the picture's edge; any
    // pixels beyond width x height are ignored.
    if (width < 1 || height < 1 || picture.width() < width || picture.height() < height) {
        Win32::throw_Gdiplus_error(gdiplusInvalidParameter);
    }
    StraightRows rows(picture, width);
    std::vector<std::uint8_t> stream(streamSize(format, width, height));
    switch (format) {
    case PixelFormat::monochrome:
        encodeMonochrome(rows, width, height, stream.data());
        break;
    case PixelFormat::colour16:
        encodeColour16(rows, width, height, stream.data());
        break;
    case PixelFormat::colour24:
        encodeColour24(rows, width, height, stream.data());
        break;
    }
    return stream;
}

std::vector<std::uint8_t> encodePictureSource(const QImage& source, int width, int height,
                                              EncodingMode mode) {
    // Done first, so an invalid mode throws out_of_range even when the source is null.
    const auto format = pixelFormatOf(mode);
    if (source.isNull()) {
        Win32::throw_HRESULT_error(hresultPointer);
    }
    if (width < 1 || height < 1) {
        Win32::throw_HRESULT_error(hresultInvalidArg);
    }
    // Qt's conversions premultiply on the way, as its scaling does: alpha goes first.
    const QImage fitted = source.size() == QSize(width, height)
                              ? withoutAlpha(source)
                              : scaledSmoothly(source, QSize(width, height));
    switch (format) {
    case PixelFormat::monochrome:
        return monochromeFromSource(fitted, width);
    case PixelFormat::colour16:
        return colour16FromSource(fitted);
    case PixelFormat::colour24:
        // BGR888 rows are width * 3 bytes, padded to 32 bits; packRows strips the padding.
        return packRows(allocatedOrThrow(fitted.convertToFormat(QImage::Format_BGR888)),
                        static_cast<std::size_t>(width) * 3);
    }
    return {};
}

std::optional<std::vector<std::uint8_t>> compressMonochrome(std::span<const std::uint8_t> pixels) {
    // zlib's header alone is more than an empty buffer holds.
    if (pixels.empty() || pixels.size() > std::numeric_limits<uLong>::max()) {
        return std::nullopt;
    }
    // The output buffer is no larger than the input. If compression would not shrink the data,
    // compress2 fails and the caller sends the stream uncompressed.
    std::vector<std::uint8_t> compressed(pixels.size());
    auto compressedSize = static_cast<uLongf>(compressed.size());
    if (compress2(compressed.data(), &compressedSize, pixels.data(),
                  static_cast<uLong>(pixels.size()), Z_BEST_COMPRESSION) != Z_OK) {
        return std::nullopt;
    }
    compressed.resize(compressedSize);
    return compressed;
}

ImageStream prepareForTransfer(EncodingMode mode, std::vector<std::uint8_t> pixels) {
    // Only plain monochrome (0x00) is tried for compression; monochromeBulk and the colour modes
    // pass through unchanged.
    if (mode == EncodingMode::monochrome) {
        if (auto compressed = compressMonochrome(pixels)) {
            return {EncodingMode::monochromeZlib, std::move(*compressed)};
        }
    }
    return {mode, std::move(pixels)};
}

std::uint32_t imageBlockSize(const ReportLengths* lengths) noexcept {
    // The table entry for ImageDataBlock less 3, for example 256 gives 253. With no table, or an
    // entry of 3 or less, the short capacity is used.
    if (lengths != nullptr && (*lengths)[ReportId::ImageDataBlock] > 3) {
        return (*lengths)[ReportId::ImageDataBlock] - 3u;
    }
    return Protocol::imageBlockShortCapacity;
}

std::chrono::milliseconds imageTransferBound(std::size_t bytes) noexcept {
    return bulkWriteBound(bytes);
}

namespace {

// A bulk stream goes in writes of this size: each is bounded on its own (bulkWriteBound), so a
// pad that stops taking data, or a stop, ends the transfer within about a second and a half.
constexpr std::size_t bulkWritePiece = 64 * 1024;

// Refuses what could only fail once the pad has been switched to receiving.
void checkTransfer(std::uint8_t modeByte, std::uint32_t imageBlockSize, std::size_t length) {
    // The mode is checked first, so an invalid mode is reported ahead of any problem with the
    // block size.
    if (!isValidEncodingMode(modeByte)) {
        throw std::out_of_range("invalid value for EncodingMode");
    }
    // A size of 0 would never finish the stream; a larger one than a report holds would fail
    // only after the pad had been switched to receiving.
    if (imageBlockSize == 0 || imageBlockSize > Protocol::imageBlockLongCapacity) {
        throw std::out_of_range("image block size is out of range");
    }
    const bool bulk = (modeByte & bulkBit) != 0;
    if (!bulk && imageBlockSize < minimumImageBlockSize) {
        throw std::out_of_range("image block size " + std::to_string(imageBlockSize) +
                                " is too small (a pad takes at least " +
                                std::to_string(minimumImageBlockSize) + ")");
    }
    // A bulk write takes a 32-bit length.
    if (bulk && length > std::numeric_limits<std::uint32_t>::max()) {
        throw std::range_error("length is out of range");
    }
}

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw stopped_error();
    }
}

// The stream in pieces of at most `piece` bytes, each sent after the stop and the time bound
// have been looked at.
template <typename Send>
void sendInPieces(std::span<const std::uint8_t> data, std::size_t piece,
                  const std::stop_token& stop, Send&& send) {
    // One deadline covers the whole stream and is checked only before each piece, so a piece that
    // starts just before it may finish after it. Empty data sends nothing.
    const auto deadline = std::chrono::steady_clock::now() + imageTransferBound(data.size());
    for (std::size_t offset = 0; offset < data.size(); offset += piece) {
        throwIfStopped(stop);
        if (std::chrono::steady_clock::now() > deadline) {
            throw Interface::timeout_error();
        }
        // A bulk stream of 150,000 bytes goes out as 65,536, 65,536 and 18,928 bytes.
        send(data.subspan(offset, std::min(piece, data.size() - offset)));
    }
}

// A pad left in `image` refuses everything but more of the picture until it is reset;
// EndImageData makes it drop what it has and be ready again.
void endAbandonedTransfer(Protocol& protocol) noexcept {
    try {
        protocol.setEndImageData();
    } catch (...) { // the failure that ended the transfer is the one to report
    }
}

} // namespace

void transferImage(Protocol& protocol, EncodingMode mode, std::uint32_t imageBlockSize,
                   std::span<const std::uint8_t> data, std::chrono::milliseconds retryInterval,
                   const ProtocolHelper::Sleep& sleep) {
    // A default stop_token never reports a stop, so only the deadline and failures can end this
    // transfer early.
    transferImage(protocol, mode, imageBlockSize, data, retryInterval, sleep, {});
}

void transferImage(Protocol& protocol, EncodingMode mode, std::uint32_t imageBlockSize,
                   std::span<const std::uint8_t> data, std::chrono::milliseconds retryInterval,
                   const ProtocolHelper::Sleep& sleep, std::stop_token stop) {
    const auto modeByte = static_cast<std::uint8_t>(mode);
    // Runs before any wait, so refused arguments never reach the pad.
    checkTransfer(modeByte, imageBlockSize, data.size());

    // Kept outside the try: a failure here comes before StartImageData, so no clean-up is sent.
    ProtocolHelper::waitForStatusToSend(protocol, ReportId::StartImageData, opDirection::Set,
                                        retryInterval, sleep, stop);
    try {
        // Inside the try, so a StartImageData that fails partway still gets the clean-up
        // EndImageData.
        protocol.setStartImageData(modeByte);
        ProtocolHelper::waitForStatusToSend(protocol, ReportId::ImageDataBlock, opDirection::Set,
                                            retryInterval, sleep, stop);
        if ((modeByte & bulkBit) != 0) {
            sendInPieces(data, bulkWritePiece, stop, [&protocol](auto piece) {
                // Each piece is at most 64 KiB, so the cast keeps its size.
                protocol.transport().write(piece.data(), static_cast<std::uint32_t>(piece.size()));
            });
        } else {
            sendInPieces(data, imageBlockSize, stop,
                         [&protocol](auto block) { protocol.setImageDataBlock(block); });
        }
    } catch (const Interface::device_removed_error&) {
        // device_removed_error is rethrown without the clean-up EndImageData.
        throw; // nobody left to tell
    } catch (...) {
        endAbandonedTransfer(protocol);
        throw;
    }
    // Outside the try: if this call fails, its exception propagates without a second EndImageData.
    protocol.setEndImageData();
}

} // namespace Tabrix::Kiv
