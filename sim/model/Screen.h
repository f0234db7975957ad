#pragma once

// What a pad shows, its pixel decoders for the seven encoding modes, and the PNG form in
// which kivsim hands a screen to people and tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

class Screen {
public:
    Screen(std::uint16_t width, std::uint16_t height); // all white
    [[nodiscard]] std::uint16_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint16_t height() const noexcept { return height_; }
    [[nodiscard]] Rgb pixel(std::size_t x, std::size_t y) const;
    void setPixel(std::size_t x, std::size_t y, Rgb colour);
    void fill(Rgb colour);
    // Rows top to bottom, three bytes (R, G, B) per pixel.
    [[nodiscard]] const std::vector<std::uint8_t>& rgb() const noexcept { return rgb_; }

private:
    std::uint16_t width_;
    std::uint16_t height_;
    std::vector<std::uint8_t> rgb_;
};

// Encoding modes the pads take (low nibble: pixel format; 0x10: over the bulk pipe).
namespace Mode {
inline constexpr std::uint8_t monochrome = 0x00;
inline constexpr std::uint8_t monochromeZlib = 0x01;
inline constexpr std::uint8_t colour16 = 0x02;
inline constexpr std::uint8_t colour24 = 0x04;
inline constexpr std::uint8_t monochromeBulk = 0x10;
inline constexpr std::uint8_t colour16Bulk = 0x12;
inline constexpr std::uint8_t colour24Bulk = 0x14;
} // namespace Mode

bool isKnownMode(std::uint8_t mode) noexcept;
bool isBulkMode(std::uint8_t mode) noexcept;
// "monochrome zlib", "16-bit colour over bulk", ...
std::string modeName(std::uint8_t mode);
// Bytes of the uncompressed pixel stream of a mode for a screen size.
std::size_t pixelStreamSize(std::uint8_t mode, std::size_t width, std::size_t height);

class BadImage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes a whole-screen picture sent in `mode`. BadImage says what is wrong (unknown mode,
// wrong size, broken zlib stream); nothing else is thrown for any input.
Screen decodePicture(std::uint8_t mode, std::span<const std::uint8_t> data, std::uint16_t width,
                     std::uint16_t height);

// An 8-bit RGB PNG of the screen.
std::vector<std::uint8_t> encodePng(const Screen& screen);

} // namespace Tabrix::Kivsim
