/*
 * Walks a picture file's container structure from its first byte to check that it reaches the
 * format's end marker. dataRunsToItsEnd seeks to the start and picks a walker by the lower-cased
 * format name. Each walker steps over headers and declared lengths through ByteStream's 64 KiB
 * buffer, so the file is never read whole. Running out of bytes anywhere, or finding a block the
 * walker does not expect, answers false; formats other than JPEG, PNG and GIF answer true.
 */
#include "utilities/padcast/DataEnd.h"

#include <QIODevice>

#include <array>
#include <cstdint>
#include <optional>

namespace Tabrix::Kivutilities {
namespace {

// Bytes of a device one at a time, through a buffer; nothing once the data ends.
class ByteStream {
public:
    explicit ByteStream(QIODevice& device) : device_(device) {}

    std::optional<std::uint8_t> next() {
        // A refill happens only once the buffer is used up; end of data or a read error leaves
        // nothing filled.
        if (position_ == filled_ && !refill()) {
            return std::nullopt;
        }
        return buffer_[position_++];
    }

    bool skip(std::int64_t count) {
        while (count > 0) {
            if (position_ == filled_ && !refill()) {
                return false;
            }
            // Each step is bounded by what the buffer holds, so skip(100000) with 65536 bytes
            // buffered uses them all and then refills.
            const auto step = std::min<std::int64_t>(count, filled_ - position_);
            position_ += static_cast<std::size_t>(step);
            count -= step;
        }
        return true;
    }

    // A big-endian number of `bytes` bytes.
    std::optional<std::uint32_t> bigEndian(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const auto byte = next();
            if (!byte) {
                return std::nullopt;
            }
            // For example, the bytes 0x01 0x02 give 0x0102 = 258; at most 4 bytes still fit the
            // 32-bit value.
            value = (value << 8) | *byte;
        }
        return value;
    }

private:
    bool refill() {
        const qint64 got = device_.read(reinterpret_cast<char*>(buffer_.data()),
                                        static_cast<qint64>(buffer_.size()));
        position_ = 0;
        // A negative read result, meaning an error, counts as the end of the data.
        filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        return filled_ > 0;
    }

    QIODevice& device_;
    std::array<std::uint8_t, 65536> buffer_{};
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
};

constexpr std::uint8_t jpegEoi = 0xD9;
constexpr std::uint8_t jpegSos = 0xDA;

bool isStandaloneJpegMarker(std::uint8_t marker) {
    // These markers carry no length field: the restart markers 0xD0 to 0xD7, SOI 0xD8 and TEM
    // 0x01.
    return (marker >= 0xD0 && marker <= 0xD8) || marker == 0x01;
}

// The marker that ends a scan's entropy-coded data: 0xFF followed by neither a stuffed 0 nor
// a restart marker.
std::optional<std::uint8_t> markerAfterScan(ByteStream& in) {
    auto byte = in.next();
    while (byte) {
        if (*byte != 0xFF) {
            byte = in.next();
            continue;
        }
        byte = in.next();
        // Extra 0xFF bytes are fill before the marker byte; 0xFF 0x00 is a stuffed data byte and
        // restart markers stay inside the scan, so the search goes on past both.
        while (byte && *byte == 0xFF) {
            byte = in.next();
        }
        if (byte && *byte != 0x00 && !(*byte >= 0xD0 && *byte <= 0xD7)) {
            return byte;
        }
    }
    return std::nullopt;
}

bool jpegRunsToEoi(ByteStream& in) {
    // The file must open with SOI, 0xFF 0xD8.
    if (in.next() != std::optional<std::uint8_t>(0xFF) ||
        in.next() != std::optional<std::uint8_t>(0xD8)) {
        return false;
    }
    std::optional<std::uint8_t> marker;
    for (;;) {
        if (!marker) {
            auto byte = in.next();
            if (byte != std::optional<std::uint8_t>(0xFF)) {
                return false;
            }
            while (byte == std::optional<std::uint8_t>(0xFF)) {
                byte = in.next();
            }
            marker = byte;
            if (!marker) {
                return false;
            }
        }
        if (*marker == jpegEoi) {
            return true;
        }
        if (isStandaloneJpegMarker(*marker)) {
            marker.reset();
            continue;
        }
        // The length counts its own two bytes, so a length of 16 skips 14 more; a length below 2
        // is malformed.
        const auto length = in.bigEndian(2);
        if (!length || *length < 2 || !in.skip(*length - 2)) {
            return false;
        }
        if (*marker == jpegSos) {
            // The marker that ended the scan is handled on the next pass without reading another
            // 0xFF.
            marker = markerAfterScan(in);
            if (!marker) {
                return false;
            }
        } else {
            marker.reset();
        }
    }
}

bool pngRunsToIend(ByteStream& in) {
    // The 8-byte signature is skipped without being checked.
    if (!in.skip(8)) {
        return false;
    }
    for (;;) {
        const auto length = in.bigEndian(4);
        const auto type = in.bigEndian(4);
        // Skips the chunk's data and its 4-byte CRC; widening first keeps a length near 2^32 from
        // wrapping when 4 is added.
        if (!length || !type || !in.skip(std::int64_t{*length} + 4)) {
            return false;
        }
        if (*type == 0x49454E44) { // "IEND"
            return true;
        }
    }
}

// Sub-blocks: a length byte and that many bytes, until a length of 0.
bool skipGifSubBlocks(ByteStream& in) {
    for (;;) {
        const auto length = in.next();
        if (!length) {
            return false;
        }
        if (*length == 0) {
            return true;
        }
        if (!in.skip(*length)) {
            return false;
        }
    }
}

std::int64_t gifColourTableBytes(std::uint8_t packed) {
    // For example, packed 0x87 has the table flag set and a size field of 7, giving 3 * (2 << 7) =
    // 768 bytes.
    return (packed & 0x80) != 0 ? 3 * (std::int64_t{2} << (packed & 0x07)) : 0;
}

bool gifRunsToTrailer(ByteStream& in) {
    if (!in.skip(10)) { // signature, version, screen width and height
        return false;
    }
    const auto packed = in.next();
    // Skips the background colour index and the aspect byte, then the global colour table if the
    // flag marks one.
    if (!packed || !in.skip(2 + gifColourTableBytes(*packed))) {
        return false;
    }
    for (;;) {
        const auto block = in.next();
        if (!block) {
            return false;
        }
        switch (*block) {
        case 0x3B: // trailer
            return true;
        case 0x21: // extension: its label, then sub-blocks
            if (!in.next() || !skipGifSubBlocks(in)) {
                return false;
            }
            break;
        case 0x2C: { // image: descriptor, local colour table, LZW code size, sub-blocks
            // The left, top, width and height fields come before the image's own packed byte; the
            // +1 below is the LZW minimum code size.
            if (!in.skip(8)) {
                return false;
            }
            const auto imagePacked = in.next();
            if (!imagePacked || !in.skip(gifColourTableBytes(*imagePacked) + 1) ||
                !skipGifSubBlocks(in)) {
                return false;
            }
            break;
        }
        default:
            return false;
        }
    }
}

} // namespace

bool dataRunsToItsEnd(QIODevice& device, const QByteArray& format) {
    // A device that cannot seek, such as a sequential one, is answered false.
    if (!device.seek(0)) {
        return false;
    }
    ByteStream in(device);
    const QByteArray name = format.toLower();
    if (name == "jpeg" || name == "jpg") {
        return jpegRunsToEoi(in);
    }
    if (name == "png") {
        return pngRunsToIend(in);
    }
    if (name == "gif") {
        return gifRunsToTrailer(in);
    }
    return true;
}

} // namespace Tabrix::Kivutilities
