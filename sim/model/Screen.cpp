/*
 * Holds a pad's screen as an RGB byte buffer, turns a pixel stream sent in one of the seven modes
 * into such a screen, and writes a screen out as PNG. decodePicture checks the mode first and then
 * the stream size, after inflating the stream for the zlib mode. Only then does it build a fresh
 * white screen and paint it, so a wrong size or broken stream ends in BadImage before any pixel is
 * set. encodePng reads the buffer row by row and uses zlib both for compression and for the chunk
 * checksums.
 */
#include "sim/model/Screen.h"

#include <cstdio>
#include <zlib.h>

namespace Tabrix::Kivsim {

// The size is multiplied in std::size_t so that width times height cannot overflow int; 0xFF
// starts every pixel white.
Screen::Screen(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), rgb_(std::size_t{width} * height * 3, 0xFF) {}

Rgb Screen::pixel(std::size_t x, std::size_t y) const {
    // Row-major, three bytes per pixel; at() throws std::out_of_range for an index past the
    // buffer's end.
    const std::size_t at = (y * width_ + x) * 3;
    return {rgb_.at(at), rgb_.at(at + 1), rgb_.at(at + 2)};
}

void Screen::setPixel(std::size_t x, std::size_t y, Rgb colour) {
    const std::size_t at = (y * width_ + x) * 3;
    rgb_.at(at) = colour.red;
    rgb_.at(at + 1) = colour.green;
    rgb_.at(at + 2) = colour.blue;
}

void Screen::fill(Rgb colour) {
    for (std::size_t at = 0; at + 2 < rgb_.size(); at += 3) {
        rgb_[at] = colour.red;
        rgb_[at + 1] = colour.green;
        rgb_[at + 2] = colour.blue;
    }
}

bool isKnownMode(std::uint8_t mode) noexcept {
    switch (mode) {
    case Mode::monochrome:
    case Mode::monochromeZlib:
    case Mode::colour16:
    case Mode::colour24:
    case Mode::monochromeBulk:
    case Mode::colour16Bulk:
    case Mode::colour24Bulk:
        return true;
    default:
        return false;
    }
}

// Only bit 0x10 is tested, so this also answers true for modes that isKnownMode rejects.
bool isBulkMode(std::uint8_t mode) noexcept {
    return (mode & 0x10) != 0;
}

// The low nibble names the format and bit 0x10 adds " over bulk"; an unknown nibble prints the
// whole byte, as "unknown mode 0x13" for 0x13.
std::string modeName(std::uint8_t mode) {
    std::string name;
    switch (mode & 0x0F) {
    case 0x00:
        name = "monochrome";
        break;
    case 0x01:
        name = "monochrome zlib";
        break;
    case 0x02:
        name = "16-bit colour";
        break;
    case 0x04:
        name = "24-bit colour";
        break;
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "unknown mode 0x%02x", mode);
        return text;
    }
    }
    return isBulkMode(mode) ? name + " over bulk" : name;
}

std::size_t pixelStreamSize(std::uint8_t mode, std::size_t width, std::size_t height) {
    switch (mode & 0x0F) {
    case 0x00:
    case 0x01:
        // Monochrome rows are padded to whole bytes: width 10 and height 2 need 2 * 2 = 4 bytes.
        return (width + 7) / 8 * height;
    case 0x02:
        return width * height * 2;
    case 0x04:
        return width * height * 3;
    default:
        return 0;
    }
}

namespace {

void requireSize(std::span<const std::uint8_t> data, std::size_t expected, std::uint8_t mode,
                 std::uint16_t width, std::uint16_t height) {
    if (data.size() != expected) {
        throw BadImage(modeName(mode) + " picture for " + std::to_string(width) + "x" +
                       std::to_string(height) + " needs " + std::to_string(expected) +
                       " bytes, got " + std::to_string(data.size()));
    }
}

// The whole stream must be one zlib stream that inflates to exactly `expected` bytes.
std::vector<std::uint8_t> inflateExactly(std::span<const std::uint8_t> data, std::size_t expected) {
    std::vector<std::uint8_t> out(expected + 1); // one spare byte detects an overlong stream
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        throw BadImage("zlib could not start");
    }
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // A single Z_FINISH call covers the whole input and output. The checks below run in this order
    // so that corruption, an overlong stream, a truncated one, a short one and trailing bytes each
    // get their own message.
    const int result = inflate(&stream, Z_FINISH);
    const std::size_t produced = out.size() - stream.avail_out;
    const std::size_t left = stream.avail_in;
    // zlib's state is released before any check can throw.
    inflateEnd(&stream);
    if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
        throw BadImage("zlib stream is corrupt");
    }
    // Only an overlong stream can fill the spare byte, so produced is then expected + 1.
    if (produced > expected) {
        throw BadImage("zlib stream inflates to more than the " + std::to_string(expected) +
                       " bytes of the screen");
    }
    if (result != Z_STREAM_END) {
        throw BadImage("zlib stream is truncated");
    }
    if (produced != expected) {
        throw BadImage("zlib stream inflates to " + std::to_string(produced) +
                       " bytes, the screen needs " + std::to_string(expected));
    }
    if (left != 0) {
        throw BadImage(std::to_string(left) + " bytes follow the end of the zlib stream");
    }
    out.resize(expected);
    return out;
}

Screen decodeMonochrome(std::span<const std::uint8_t> bits, std::uint16_t width,
                        std::uint16_t height) {
    Screen screen(width, height);
    const std::size_t stride = (std::size_t{width} + 7) / 8;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            // The most significant bit is the leftmost pixel, and a set bit stays white: x = 10
            // reads byte 1 with mask 0x80 >> 2 = 0x20. Pad bits past the width are ignored.
            const bool light = (bits[y * stride + x / 8] & (0x80 >> (x % 8))) != 0;
            if (!light) {
                screen.setPixel(x, y, {0, 0, 0});
            }
        }
    }
    return screen;
}

// Widens a 5- or 6-bit channel to 8 bits so that full scale stays full scale.
std::uint8_t widen(unsigned value, unsigned bits) {
    // The top bits are copied into the low ones: 5-bit 31 gives 248 | 7 = 255, 6-bit 63 gives 252
    // | 3 = 255, and 0 stays 0.
    return static_cast<std::uint8_t>((value << (8 - bits)) | (value >> (2 * bits - 8)));
}

} // namespace

Screen decodePicture(std::uint8_t mode, std::span<const std::uint8_t> data, std::uint16_t width,
                     std::uint16_t height) {
    if (!isKnownMode(mode)) {
        throw BadImage(modeName(mode));
    }
    const std::size_t size = pixelStreamSize(mode, width, height);
    switch (mode) {
    case Mode::monochrome:
    case Mode::monochromeBulk:
        requireSize(data, size, mode, width, height);
        return decodeMonochrome(data, width, height);
    case Mode::monochromeZlib: {
        const auto bits = inflateExactly(data, size);
        return decodeMonochrome(bits, width, height);
    }
    case Mode::colour16:
    case Mode::colour16Bulk: {
        requireSize(data, size, mode, width, height);
        Screen screen(width, height);
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
            // Each pixel is a big-endian RGB 5-6-5 word: 0xF800 gives red 255, green 0, blue 0.
            const unsigned word = (unsigned{data[2 * i]} << 8) | data[2 * i + 1];
            screen.setPixel(
                i % width, i / width,
                {widen(word >> 11, 5), widen((word >> 5) & 0x3F, 6), widen(word & 0x1F, 5)});
        }
        return screen;
    }
    default: { // 24-bit: blue, green, red
        // Only colour24 and colour24Bulk get here, since isKnownMode has filtered out the rest;
        // the bytes are swapped into red, green, blue.
        requireSize(data, size, mode, width, height);
        Screen screen(width, height);
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
            screen.setPixel(i % width, i / width, {data[3 * i + 2], data[3 * i + 1], data[3 * i]});
        }
        return screen;
    }
    }
}

namespace {

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.insert(out.end(),
               {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

// In a PNG chunk the length counts only the data, and the CRC covers the type and the data but not
// the length.
void appendChunk(std::vector<std::uint8_t>& out, const char (&type)[5],
                 std::span<const std::uint8_t> data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + typeAt, static_cast<uInt>(out.size() - typeAt));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

} // namespace

std::vector<std::uint8_t> encodePng(const Screen& screen) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

    std::vector<std::uint8_t> header;
    appendBigEndian(header, screen.width());
    appendBigEndian(header, screen.height());
    // IHDR's 13 bytes: width, height, 8-bit depth, colour type 2 (truecolour), then compression,
    // filter and interlace methods 0.
    header.insert(header.end(), {8 /* bit depth */, 2 /* RGB */, 0, 0, 0});
    appendChunk(out, "IHDR", header);

    // Each row starts with filter type 0 (none).
    const std::size_t rowBytes = std::size_t{screen.width()} * 3;
    std::vector<std::uint8_t> rows;
    rows.reserve((rowBytes + 1) * screen.height());
    for (std::size_t y = 0; y < screen.height(); ++y) {
        rows.push_back(0);
        const auto row = screen.rgb().begin() + static_cast<std::ptrdiff_t>(y * rowBytes);
        rows.insert(rows.end(), row, row + static_cast<std::ptrdiff_t>(rowBytes));
    }
    // compressBound gives an output size that compress2 cannot exceed; compress2 writes the
    // zlib-wrapped stream that IDAT needs, at level 6.
    uLongf compressedSize = compressBound(static_cast<uLong>(rows.size()));
    std::vector<std::uint8_t> compressed(compressedSize);
    if (compress2(compressed.data(), &compressedSize, rows.data(), static_cast<uLong>(rows.size()),
                  6) != Z_OK) {
        throw std::runtime_error("zlib could not compress the screen");
    }
    compressed.resize(compressedSize);
    appendChunk(out, "IDAT", compressed);
    // IEND carries no data and closes the file.
    appendChunk(out, "IEND", {});
    return out;
}

} // namespace Tabrix::Kivsim
