/*
 * Tests the image path from a pad's capability to the bytes it receives. Mode choice turns the
 * capability flags and product id into effective flags and an EncodingMode. encodePicture packs a
 * QImage rectangle into a monochrome, RGB565 or blue-green-red stream, while encodePictureSource
 * first scales the picture to the screen size and, for monochrome, dithers it. compressMonochrome
 * and prepareForTransfer decide whether a monochrome stream goes zlib-compressed, and
 * imageBlockSize derives the data per block from the report-length table. transferImage then
 * drives a FakePad through start, blocks or bulk writes, and end, with status waits, stops,
 * failures and a time bound.
 */
#include "sdk/protocol/ImageEncoding.h"
#include "support/fakepad/FakePad.h"
#include "utility/cpp/Win32Error.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QImage>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace Tabrix::Kiv;
using namespace std::chrono_literals;
using Tabrix::Kiv::Testing::FakePad;

namespace {

using Bytes = std::vector<std::uint8_t>;

// QImage::fill with a QRgb stores the value as the raw pixel, so for a premultiplied format the
// colour given must already be premultiplied.
QImage filled(int width, int height, QRgb colour, QImage::Format format = QImage::Format_RGB32) {
    QImage picture(width, height, format);
    picture.fill(colour);
    return picture;
}

// A picture in which every pixel differs from its neighbours in every channel.
QImage gradient(int width, int height) {
    // Each step in x changes red by 37, green by 5 and blue by 101, none a multiple of 256; steps
    // in y use 11, 73 and 29 the same way.
    QImage picture(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            picture.setPixel(
                x, y,
                qRgb((x * 37 + y * 11) & 0xFF, (x * 5 + y * 73) & 0xFF, (x * 101 + y * 29) & 0xFF));
        }
    }
    return picture;
}

Bytes randomBytes(std::size_t count) {
    // A fixed seed gives the same bytes on every run, so a failure reproduces and the data can be
    // compared with what the pad recorded.
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(count);
    for (auto& value : bytes) {
        value = static_cast<std::uint8_t>(byte(generator));
    }
    return bytes;
}

std::size_t oneBits(const Bytes& bytes) {
    std::size_t count = 0;
    for (const auto value : bytes) {
        // Counts the set bits of each byte, which are the white pixels of a monochrome stream.
        count += static_cast<std::size_t>(__builtin_popcount(value));
    }
    return count;
}

} // namespace

// ---- Choosing a mode

namespace {

// One row of the table: the flags and product id given, whether the transport allows bulk and
// 24-bit colour, then the expected effective flags, colour capability and mode.
struct ModeCase {
    std::uint8_t flags;
    std::uint16_t productId;
    bool bulkAllowed;
    bool colour24Allowed;
    std::uint8_t effectiveFlags;
    bool colourCapable;
    EncodingMode mode;
};

class ModeRule : public testing::TestWithParam<ModeCase> {};

} // namespace

TEST_P(ModeRule, FollowsTheFlagsAndTheProductDefaults) {
    const auto& c = GetParam();
    // effectiveEncodingFlags is checked on its own before chooseEncodingMode, so a wrong product
    // default shows apart from a wrong mode rule.
    const auto effective = effectiveEncodingFlags(c.flags, c.productId);
    EXPECT_EQ(effective, c.effectiveFlags);
    EXPECT_EQ(isColourCapable(effective), c.colourCapable);
    EXPECT_EQ(chooseEncodingMode(c.flags, c.productId, c.bulkAllowed, c.colour24Allowed), c.mode);
}

// Worked rows: 0x0F with bulk but no 24-bit colour falls to colour16Bulk, while 0x08 alone,
// lacking the 0x04 that gives colour16 by itself, falls to monochrome. Flags 0x00 or 0x01 take the
// product default: 0x02 on 0xA1, 0x06 on 0xA3, and 0x0F on 0xA5, 0xA8 and 0xA9. 0xF0 also gets the
// default, so bits above 0x08 are not format bits either.
INSTANTIATE_TEST_SUITE_P(
    ImageEncoding, ModeRule,
    testing::Values(
        // 24-bit pads: bulk when the transport has it; force16bit leaves a 24-bit-only pad
        // with monochrome, and monochrome never takes the bulk pipe.
        ModeCase{0x08, 0xA1, false, true, 0x08, true, EncodingMode::colour24},
        ModeCase{0x08, 0xA1, true, true, 0x08, true, EncodingMode::colour24Bulk},
        ModeCase{0x08, 0xA1, false, false, 0x08, true, EncodingMode::monochrome},
        ModeCase{0x08, 0xA1, true, false, 0x08, true, EncodingMode::monochrome},
        ModeCase{0x0F, 0xA1, false, true, 0x0F, true, EncodingMode::colour24},
        ModeCase{0x0F, 0xA1, true, true, 0x0F, true, EncodingMode::colour24Bulk},
        ModeCase{0x0F, 0xA1, true, false, 0x0F, true, EncodingMode::colour16Bulk},
        ModeCase{0x04, 0xA1, false, true, 0x04, true, EncodingMode::colour16},
        ModeCase{0x04, 0xA1, true, true, 0x04, true, EncodingMode::colour16Bulk},
        ModeCase{0x02, 0xA1, true, true, 0x02, false, EncodingMode::monochrome},
        // A format bit keeps the product default away, even on a colour product.
        ModeCase{0x02, 0xA5, true, true, 0x02, false, EncodingMode::monochrome},
        ModeCase{0x03, 0xA8, false, true, 0x03, false, EncodingMode::monochrome},
        // No format bit (bit 0x01 does not count): the product decides.
        ModeCase{0x00, 0xA1, true, true, 0x02, false, EncodingMode::monochrome},
        ModeCase{0x01, 0xA1, true, true, 0x02, false, EncodingMode::monochrome},
        ModeCase{0x00, 0xA3, false, true, 0x06, true, EncodingMode::colour16},
        ModeCase{0x01, 0xA3, true, true, 0x06, true, EncodingMode::colour16Bulk},
        ModeCase{0x00, 0xA5, false, true, 0x0F, true, EncodingMode::colour24},
        ModeCase{0x00, 0xA8, true, true, 0x0F, true, EncodingMode::colour24Bulk},
        ModeCase{0x00, 0xA9, true, false, 0x0F, true, EncodingMode::colour16Bulk},
        ModeCase{0xF0, 0xA9, false, true, 0x0F, true, EncodingMode::colour24}));

// ---- Encoding a picture

namespace {

// The picture size and the whole expected stream, with rows back to back.
struct RowCase {
    int width;
    int height;
    Bytes expected;
};

class MonochromeRows : public testing::TestWithParam<RowCase> {};

} // namespace

// Black where (x + y) is a multiple of 3: rows differ, so a row that starts mid-byte or a
// padding bit left 0 shows.
TEST_P(MonochromeRows, StartOnAByteWithPaddingBitsSet) {
    const auto& c = GetParam();
    QImage picture = filled(c.width, c.height, qRgb(0xFF, 0xFF, 0xFF));
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            // Black pixels become 0 bits. For 8 × 1, x = 0, 3 and 6 are black, giving 0110 1101 =
            // 0x6D with the first pixel in the top bit.
            if ((x + y) % 3 == 0) {
                picture.setPixel(x, y, qRgb(0, 0, 0));
            }
        }
    }
    EXPECT_EQ(encodePicture(picture, c.width, c.height, EncodingMode::monochrome), c.expected);
}

// Rows take whole bytes. 1 × 4 gives one byte a row, 0x7F when the single pixel is black and seven
// padding 1s follow. 12 × 2 gives 0x6D 0xBF for row 0, its last four padding bits set, and 0xDB
// 0x6F for row 1, whose black pixels move to x = 2, 5, 8 and 11.
INSTANTIATE_TEST_SUITE_P(ImageEncoding, MonochromeRows,
                         testing::Values(RowCase{1, 4, {0x7F, 0xFF, 0xFF, 0x7F}},
                                         RowCase{8, 1, {0x6D}},
                                         RowCase{12, 2, {0x6D, 0xBF, 0xDB, 0x6F}}));

namespace {

// A single pixel colour and whether it must encode white.
struct ThresholdCase {
    QRgb colour;
    bool white;
};

class MonochromeThreshold : public testing::TestWithParam<ThresholdCase> {};

} // namespace

TEST_P(MonochromeThreshold, DarkWhenTheChannelsOrTo0x80OrLess) {
    const auto stream =
        encodePicture(filled(1, 1, GetParam().colour), 1, 1, EncodingMode::monochrome);
    // One pixel is the top bit, so white gives 0xFF and dark gives 0x7F, the seven padding bits
    // still 1.
    EXPECT_EQ(stream, Bytes{static_cast<std::uint8_t>(GetParam().white ? 0xFF : 0x7F)});
}

// The channels are ORed, not averaged. 0x80 | 0x40 = 0xC0 is white although neither channel is
// above 0x80, while 0x80, 0x80, 0x80 ORs to exactly 0x80, which is still dark.
INSTANTIATE_TEST_SUITE_P(ImageEncoding, MonochromeThreshold,
                         testing::Values(ThresholdCase{qRgb(0x80, 0x80, 0x80), false},
                                         ThresholdCase{qRgb(0x80, 0x80, 0x81), true},
                                         ThresholdCase{qRgb(0x7F, 0x7F, 0x7F), false},
                                         ThresholdCase{qRgb(0x80, 0x00, 0x00), false},
                                         ThresholdCase{qRgb(0x00, 0x00, 0x80), false},
                                         ThresholdCase{qRgb(0x81, 0x00, 0x00), true},
                                         ThresholdCase{qRgb(0x80, 0x40, 0x00), true},
                                         ThresholdCase{qRgb(0x00, 0x01, 0x80), true},
                                         ThresholdCase{qRgb(0x00, 0x00, 0x00), false},
                                         ThresholdCase{qRgb(0xFF, 0xFF, 0xFF), true}));

TEST(ImageEncoding, MonochromeIgnoresAlphaAndReadsPremultipliedPixelsStraight) {
    // Half-transparent, straight red 0x82: white, although its stored premultiplied red is 0x41.
    const auto premultiplied =
        filled(1, 1, qRgba(0x41, 0, 0, 0x80), QImage::Format_ARGB32_Premultiplied);
    // The straight red of about 0x82 exceeds 0x80, so the pixel is white; reading the stored 0x41
    // would make it dark.
    EXPECT_EQ(encodePicture(premultiplied, 1, 1, EncodingMode::monochrome), Bytes{0xFF});
    // Alpha 0 does not darken: the straight white still gives 0xFF.
    const auto transparentWhite = filled(1, 1, qRgba(0xFF, 0xFF, 0xFF, 0), QImage::Format_ARGB32);
    EXPECT_EQ(encodePicture(transparentWhite, 1, 1, EncodingMode::monochrome), Bytes{0xFF});
}

namespace {

// A single pixel colour and its two expected bytes.
struct Colour16Case {
    QRgb colour;
    Bytes expected;
};

class Colour16Pixels : public testing::TestWithParam<Colour16Case> {};

} // namespace

TEST_P(Colour16Pixels, AreRgb565MostSignificantByteFirst) {
    EXPECT_EQ(encodePicture(filled(1, 1, GetParam().colour), 1, 1, EncodingMode::colour16),
              GetParam().expected);
}

// RGB565 keeps the top 5, 6 and 5 bits. 0x0F in every channel gives red 1, green 3 and blue 1, so
// (1 << 11) | (3 << 5) | 1 = 0x0861, sent as 0x08 then 0x61.
INSTANTIATE_TEST_SUITE_P(ImageEncoding, Colour16Pixels,
                         testing::Values(Colour16Case{qRgb(0xFF, 0x00, 0x00), {0xF8, 0x00}},
                                         Colour16Case{qRgb(0x00, 0xFF, 0x00), {0x07, 0xE0}},
                                         Colour16Case{qRgb(0x00, 0x00, 0xFF), {0x00, 0x1F}},
                                         Colour16Case{qRgb(0xFF, 0xFF, 0xFF), {0xFF, 0xFF}},
                                         // Low bits are dropped, never rounded up.
                                         Colour16Case{qRgb(0x07, 0x03, 0x07), {0x00, 0x00}},
                                         Colour16Case{qRgb(0x0F, 0x0F, 0x0F), {0x08, 0x61}},
                                         Colour16Case{qRgb(0xFE, 0xFE, 0xFE), {0xFF, 0xFF}}));

TEST(ImageEncoding, Colour24IsBlueGreenRedOfTheTopLeftRectangleWithoutStride) {
    // Five pixels make 15 bytes a row, so a stride or a padded row would shift row 1.
    const auto picture = gradient(7, 3);
    // The expected stream comes from picture.pixel over the 5 × 2 top-left rectangle only, three
    // bytes a pixel in blue, green, red order.
    Bytes expected;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 5; ++x) {
            const QRgb pixel = picture.pixel(x, y);
            expected.insert(expected.end(), {static_cast<std::uint8_t>(qBlue(pixel)),
                                             static_cast<std::uint8_t>(qGreen(pixel)),
                                             static_cast<std::uint8_t>(qRed(pixel))});
        }
    }
    EXPECT_EQ(encodePicture(picture, 5, 2, EncodingMode::colour24), expected);
    // The bulk mode packs the same bytes; only the transfer differs.
    EXPECT_EQ(encodePicture(picture, 5, 2, EncodingMode::colour24Bulk), expected);
}

TEST(ImageEncoding, ModesOfOneFormatGiveOneStream) {
    // The zlib and bulk variants must encode the same raw stream as their plain mode, because
    // compression and the bulk pipe come later, in prepareForTransfer and transferImage.
    const auto picture = gradient(13, 5);
    EXPECT_EQ(encodePicture(picture, 13, 5, EncodingMode::monochromeZlib),
              encodePicture(picture, 13, 5, EncodingMode::monochrome));
    EXPECT_EQ(encodePicture(picture, 13, 5, EncodingMode::monochromeBulk),
              encodePicture(picture, 13, 5, EncodingMode::monochrome));
    EXPECT_EQ(encodePicture(picture, 13, 5, EncodingMode::colour16Bulk),
              encodePicture(picture, 13, 5, EncodingMode::colour16));
}

TEST(ImageEncoding, EveryOpaquePictureFormatGivesTheSameStream) {
    const auto reference = gradient(21, 6);
    // Each format holds the gradient's 8-bit channels exactly, so any difference comes from how
    // the encoder reads the format, not from the conversion.
    for (const auto format :
         {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888,
          QImage::Format_BGR888, QImage::Format_RGBA8888, QImage::Format_RGBX64}) {
        const auto picture = reference.convertToFormat(format);
        for (const auto mode :
             {EncodingMode::monochrome, EncodingMode::colour16, EncodingMode::colour24}) {
            EXPECT_EQ(encodePicture(picture, 21, 6, mode), encodePicture(reference, 21, 6, mode))
                << "format " << format << ", mode " << static_cast<int>(mode);
        }
    }
}

namespace {

class InvalidModes : public testing::TestWithParam<std::uint8_t> {
protected:
    // The parameter is a raw byte cast into EncodingMode, so values outside the enumeration reach
    // the encoders.
    EncodingMode mode() const { return static_cast<EncodingMode>(GetParam()); }
};

// Passes only for an out_of_range with this exact message; other exceptions escape and fail the
// test.
template <typename Call> void expectInvalidMode(Call&& call) {
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid value for EncodingMode");
    }
}

} // namespace

TEST_P(InvalidModes, AreRefusedByBothEncoders) {
    const auto picture = filled(8, 8, qRgb(0xFF, 0xFF, 0xFF));
    expectInvalidMode([&] { encodePicture(picture, 8, 8, mode()); });
    expectInvalidMode([&] { encodePictureSource(picture, 8, 8, mode()); });
    // isValidEncodingMode must agree with the encoders on every byte they refuse.
    EXPECT_FALSE(isValidEncodingMode(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(ImageEncoding, InvalidModes,
                         testing::Values(0x11, 0x06, 0x03, 0x08, 0x13, 0x20, 0x81, 0xFF));

namespace {

struct RectangleCase {
    QImage picture;
    int width;
    int height;
};

class RectanglesOutsideThePicture : public testing::TestWithParam<RectangleCase> {};

} // namespace

TEST_P(RectanglesOutsideThePicture, AreTheGdiplusInvalidParameter) {
    const auto& c = GetParam();
    for (const auto mode :
         {EncodingMode::monochrome, EncodingMode::colour16, EncodingMode::colour24}) {
        try {
            encodePicture(c.picture, c.width, c.height, mode);
            ADD_FAILURE() << "no exception for mode " << static_cast<int>(mode);
        } catch (const std::system_error& error) {
            // Every mode must refuse the rectangle with the same system_error, code 2 in the
            // Gdiplus category, rather than read outside the picture.
            EXPECT_EQ(error.code(), std::error_code(2, Tabrix::Win32::Gdiplus_category()));
        }
    }
}

// A rectangle one pixel too wide or too tall, a null picture, a zero width and a negative height
// are all refused.
INSTANTIATE_TEST_SUITE_P(ImageEncoding, RectanglesOutsideThePicture,
                         testing::Values(RectangleCase{filled(10, 10, 0xFFFFFFFF), 11, 10},
                                         RectangleCase{filled(10, 10, 0xFFFFFFFF), 10, 11},
                                         RectangleCase{QImage(), 1, 1},
                                         RectangleCase{filled(10, 10, 0xFFFFFFFF), 0, 10},
                                         RectangleCase{filled(10, 10, 0xFFFFFFFF), 10, -1}));

// ---- Encoding a picture source for the image sender

namespace {

struct SourceSizeCase {
    int width;
    int height;
    EncodingMode mode;
    std::size_t bytes;
};

class SourceSizes : public testing::TestWithParam<SourceSizeCase> {};

} // namespace

TEST_P(SourceSizes, FollowTheRequestedSizeNotTheSource) {
    const auto& c = GetParam();
    // The source is always 30 × 20, so the size must follow the requested rectangle. Monochrome
    // rows round up to whole bytes (13 pixels take 2), RGB565 takes 2 bytes a pixel (13 × 7 × 2 =
    // 182), and colour24 takes 3 (13 × 7 × 3 = 273).
    EXPECT_EQ(encodePictureSource(gradient(30, 20), c.width, c.height, c.mode).size(), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(ImageEncoding, SourceSizes,
                         testing::Values(SourceSizeCase{30, 20, EncodingMode::monochrome, 4 * 20},
                                         SourceSizeCase{13, 7, EncodingMode::monochrome, 2 * 7},
                                         SourceSizeCase{64, 48, EncodingMode::monochromeZlib,
                                                        8 * 48},
                                         SourceSizeCase{30, 20, EncodingMode::colour16, 1200},
                                         SourceSizeCase{13, 7, EncodingMode::colour16Bulk, 182},
                                         SourceSizeCase{30, 20, EncodingMode::colour24, 1800},
                                         SourceSizeCase{13, 7, EncodingMode::colour24Bulk, 273}));

TEST(ImageEncodingSource, ASourceOfTheRightSizeKeepsItsExactPixels) {
    // Five pixels: BGR888 rows are padded to 16 bytes, the stream's are 15.
    const auto source = gradient(5, 3);
    // The source already has the requested size, so no scaling happens and the result must equal
    // encodePicture; the padded BGR888 rows have to be repacked at 15 bytes.
    EXPECT_EQ(encodePictureSource(source, 5, 3, EncodingMode::colour24),
              encodePicture(source, 5, 3, EncodingMode::colour24));
    EXPECT_EQ(encodePictureSource(source, 5, 3, EncodingMode::colour16),
              encodePicture(source, 5, 3, EncodingMode::colour16));
}

TEST(ImageEncodingSource, IsScaledToTheScreen) {
    // Black on the left, white on the right: the scaled picture keeps the split.
    QImage source = filled(2, 1, qRgb(0, 0, 0));
    source.setPixel(1, 0, qRgb(0xFF, 0xFF, 0xFF));
    // Scaled from 2 × 1 to 16 × 2, at three bytes a pixel.
    const auto stream = encodePictureSource(source, 16, 2, EncodingMode::colour24);
    ASSERT_EQ(stream.size(), 16u * 2 * 3);
    for (std::size_t row = 0; row < 2; ++row) {
        const auto* pixels = stream.data() + row * 16 * 3;
        for (std::size_t channel = 0; channel < 3; ++channel) {
            // Pixel 0 stays near black and pixel 15 (offset 45) near white, in every channel of
            // both rows.
            EXPECT_LT(pixels[channel], 0x40);
            EXPECT_GT(pixels[15 * 3 + channel], 0xC0);
        }
    }
    // Smooth scaling leaves grey steps in the middle instead of only black and white.
    bool grey = false;
    for (const auto value : stream) {
        grey = grey || (value > 0x20 && value < 0xE0);
    }
    EXPECT_TRUE(grey);
}

TEST(ImageEncodingSource, MonochromeWhiteIsOneBitsWhateverTheSourceFormat) {
    // 12 pixels take two bytes a row, and white sets all of their bits, padding included.
    EXPECT_EQ(
        encodePictureSource(filled(12, 2, qRgb(0xFF, 0xFF, 0xFF)), 12, 2, EncodingMode::monochrome),
        (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // Black keeps the bits past the last pixel at 1.
    EXPECT_EQ(encodePictureSource(filled(12, 2, qRgb(0, 0, 0)), 12, 2, EncodingMode::monochrome),
              (Bytes{0x00, 0x0F, 0x00, 0x0F}));

    // 1-bit sources with either palette order: index 1 is white in the first, black in the second.
    for (const auto format : {QImage::Format_Mono, QImage::Format_MonoLSB}) {
        QImage whiteSecond(9, 1, format);
        whiteSecond.setColorTable({qRgb(0, 0, 0), qRgb(0xFF, 0xFF, 0xFF)});
        // fill(1) sets palette index 1 on every pixel of a 1-bit picture.
        whiteSecond.fill(1);
        EXPECT_EQ(encodePictureSource(whiteSecond, 9, 1, EncodingMode::monochrome),
                  (Bytes{0xFF, 0xFF}));
        QImage blackSecond(9, 1, format);
        blackSecond.setColorTable({qRgb(0xFF, 0xFF, 0xFF), qRgb(0, 0, 0)});
        blackSecond.fill(1);
        // Black over 9 pixels gives 0x00 for the first byte, then the ninth pixel's 0 and seven
        // padding 1s give 0x7F. With either bit order the result follows the palette colour.
        EXPECT_EQ(encodePictureSource(blackSecond, 9, 1, EncodingMode::monochrome),
                  (Bytes{0x00, 0x7F}));
    }
}

TEST(ImageEncodingSource, A1BitSourceIsDitheredByItsColoursNotItsPaletteIndex) {
    QImage greyOnly(64, 64, QImage::Format_Mono);
    greyOnly.setColorTable({qRgb(0x80, 0x80, 0x80), qRgb(0xFF, 0xFF, 0xFF)});
    greyOnly.fill(0);
    // Every pixel is index 0, grey 0x80. It must be dithered as grey, giving roughly half ones,
    // rather than copied as index 0.
    const auto ones = oneBits(encodePictureSource(greyOnly, 64, 64, EncodingMode::monochrome));
    // Between 40% and 60% of the 4096 pixels, that is more than 1638 and fewer than 2457 ones.
    EXPECT_GT(ones, 64u * 64 * 4 / 10);
    EXPECT_LT(ones, 64u * 64 * 6 / 10);
}

TEST(ImageEncodingSource, MonochromeDithersMidGreyIntoMixedBits) {
    // Unlike encodePicture, where 0x80 is dark outright, the source path dithers, so a mid grey
    // spreads into about half white bits.
    const auto stream = encodePictureSource(filled(64, 64, qRgb(0x80, 0x80, 0x80)), 64, 64,
                                            EncodingMode::monochrome);
    // 64 pixels make 8 bytes a row, 512 bytes in all.
    ASSERT_EQ(stream.size(), 8u * 64);
    const auto ones = oneBits(stream);
    EXPECT_GT(ones, 64u * 64 * 4 / 10);
    EXPECT_LT(ones, 64u * 64 * 6 / 10);
}

TEST(ImageEncodingSource, Colour16IsMostSignificantByteFirst) {
    EXPECT_EQ(encodePictureSource(filled(2, 1, qRgb(0xFF, 0, 0)), 2, 1, EncodingMode::colour16),
              (Bytes{0xF8, 0x00, 0xF8, 0x00}));
    // Two rows of one pixel each are packed one after another, each pixel as 0x00, 0x1F.
    EXPECT_EQ(encodePictureSource(filled(1, 2, qRgb(0, 0, 0xFF)), 1, 2, EncodingMode::colour16),
              (Bytes{0x00, 0x1F, 0x00, 0x1F}));
}

TEST(ImageEncodingSource, NullSourceOrEmptySizeIsAnHresultError) {
    // Runs the encoder and requires a system_error in the HRESULT category with the given value.
    const auto expectHresult = [](std::uint32_t value, const QImage& source, int width,
                                  int height) {
        try {
            encodePictureSource(source, width, height, EncodingMode::colour24);
            ADD_FAILURE() << "no exception";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(),
                      std::error_code(static_cast<int>(value), Tabrix::Win32::HRESULT_category()));
        }
    };
    // A null source and an empty or negative size give two different HRESULT values.
    expectHresult(0x80004003, QImage(), 4, 4);
    expectHresult(0x80070057, filled(4, 4, 0xFFFFFFFF), 0, 4);
    expectHresult(0x80070057, filled(4, 4, 0xFFFFFFFF), 4, -2);
}

// Alpha is ignored, the straight colour counts: a fully transparent white pixel shows white,
// scaled or not, from every format with alpha, in every pixel format of the pads.
TEST(ImageEncodingSource, TransparentPixelsShowTheirOwnColourScaledOrNot) {
    QImage argb(4, 2, QImage::Format_ARGB32);
    argb.fill(qRgba(0xFF, 0xFF, 0xFF, 0));
    QImage palette(4, 2, QImage::Format_Indexed8);
    // A palette entry with alpha 0 covers indexed sources as well.
    palette.setColorTable({qRgba(0xFF, 0xFF, 0xFF, 0)});
    palette.fill(0);
    const struct {
        const char* what;
        QImage source;
    } sources[] = {
        {"ARGB32", argb},
        {"RGBA8888", argb.convertToFormat(QImage::Format_RGBA8888)},
        {"RGBA64", argb.convertToFormat(QImage::Format_RGBA64)},
        {"a palette with alpha", palette},
    };
    for (const auto& source : sources) {
        for (const EncodingMode mode :
             {EncodingMode::monochrome, EncodingMode::colour16, EncodingMode::colour24}) {
            // The sizes cover no scaling, scaling up and scaling down, so the scaled paths must
            // ignore alpha too.
            for (const QSize size : {QSize(4, 2), QSize(8, 4), QSize(2, 1)}) {
                SCOPED_TRACE(::testing::Message() << source.what << ", mode " << int(mode) << ", "
                                                  << size.width() << " x " << size.height());
                const auto stream =
                    encodePictureSource(source.source, size.width(), size.height(), mode);
                // White is every bit set in each of the pads' formats.
                EXPECT_TRUE(std::all_of(stream.begin(), stream.end(),
                                        [](std::uint8_t byte) { return byte == 0xFF; }));
            }
        }
    }
}

// A pad's screen is 1 to 4096 pixels each way; any other claim is refused with its numbers.
TEST(ScreenSize, APadsScreenIsOneTo4096PixelsEachWay) {
    const auto capability = [](std::uint16_t width, std::uint16_t height) {
        Tabrix::Kiv::Protocol::Capability result;
        result.screenWidth = width;
        result.screenHeight = height;
        return result;
    };
    // The edges 1 and 4096 are accepted on each axis, alone and together.
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{800, 480}, std::pair{4096, 4096},
                                        std::pair{4096, 1}, std::pair{1, 4096}}) {
        const auto screen = checkedScreenSize(capability(width, height));
        EXPECT_EQ(screen.width, width);
        EXPECT_EQ(screen.height, height);
    }
    // 0 and 4097 are refused on each axis, as is 65535, the largest uint16_t.
    for (const auto& [width, height] :
         {std::pair{0, 480}, std::pair{800, 0}, std::pair{0, 0}, std::pair{4097, 480},
          std::pair{800, 4097}, std::pair{16384, 16384}, std::pair{65535, 65535}}) {
        SCOPED_TRACE(::testing::Message() << width << " x " << height);
        try {
            checkedScreenSize(capability(width, height));
            ADD_FAILURE() << "accepted";
        } catch (const screen_size_error& error) {
            // The message names both claimed numbers, so the pad's claim can be read from the
            // error alone.
            EXPECT_EQ(std::string(error.what()),
                      "screen size out of range: the pad claims " + std::to_string(width) + " x " +
                          std::to_string(height) +
                          " pixels, a pad's screen has 1 to 4096 each way");
        }
    }
}

// ---- Compression

TEST(ImageCompression, AWhiteScreenShrinksAndInflatesBackToItself) {
    // 100 × 480 bytes of 0xFF, a white monochrome stream.
    const Bytes white(100 * 480, 0xFF);
    const auto compressed = compressMonochrome(white);
    ASSERT_TRUE(compressed.has_value());
    // Must shrink below 2% of its size, that is under 960 bytes.
    EXPECT_LT(compressed->size(), white.size() / 50);
    ASSERT_GE(compressed->size(), 2u);
    EXPECT_EQ((*compressed)[0], 0x78); // zlib format, 32 KiB window
    EXPECT_EQ((*compressed)[1], 0xDA); // best compression

    Bytes inflated(white.size());
    // uncompress takes the capacity in and returns the size written; both must match the original
    // 48000 bytes.
    auto inflatedSize = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(inflated.data(), &inflatedSize, compressed->data(),
                         static_cast<uLong>(compressed->size())),
              Z_OK);
    EXPECT_EQ(inflatedSize, white.size());
    EXPECT_EQ(inflated, white);
}

TEST(ImageCompression, NothingWhenTheResultDoesNotFitTheInputSize) {
    // Random bytes do not shrink, and one byte or none cannot hold a zlib stream in their own
    // size. Each gives nothing, and the caller then sends the stream raw.
    EXPECT_FALSE(compressMonochrome(randomBytes(4000)).has_value());
    EXPECT_FALSE(compressMonochrome(Bytes{0xFF}).has_value());
    EXPECT_FALSE(compressMonochrome(Bytes{}).has_value());
}

TEST(ImageCompression, OnlyMonochromeStreamsAreCompressedForTransfer) {
    // 320 × 200 white is 40 bytes a row, 8000 bytes, which compresses. Plain monochrome therefore
    // becomes monochromeZlib carrying exactly compressMonochrome's output.
    const auto white =
        encodePicture(filled(320, 200, qRgb(0xFF, 0xFF, 0xFF)), 320, 200, EncodingMode::monochrome);
    const auto sent = prepareForTransfer(EncodingMode::monochrome, white);
    EXPECT_EQ(sent.mode, EncodingMode::monochromeZlib);
    EXPECT_EQ(sent.data, compressMonochrome(white).value());

    const auto noise = randomBytes(40 * 200);
    // Noise does not compress, so the mode and data stay as given.
    const auto raw = prepareForTransfer(EncodingMode::monochrome, noise);
    EXPECT_EQ(raw.mode, EncodingMode::monochrome);
    EXPECT_EQ(raw.data, noise);

    const Bytes colour(2000, 0xFF);
    // Every other mode passes through untouched, monochromeBulk and monochromeZlib included, so a
    // stream already marked zlib is not compressed again.
    for (const auto mode : {EncodingMode::colour16, EncodingMode::colour24Bulk,
                            EncodingMode::monochromeBulk, EncodingMode::monochromeZlib}) {
        const auto untouched = prepareForTransfer(mode, colour);
        EXPECT_EQ(untouched.mode, mode);
        EXPECT_EQ(untouched.data, colour);
    }
}

// ---- Transfer

namespace {

struct BlockSizeCase {
    std::optional<std::uint16_t> tableEntry; // none: no table
    // The data per block expected from that table entry.
    std::uint32_t blockSize;
};

class ImageBlockSizes : public testing::TestWithParam<BlockSizeCase> {};

} // namespace

TEST_P(ImageBlockSizes, ComeFromTheReportLengthTable) {
    const auto& c = GetParam();
    if (!c.tableEntry) {
        EXPECT_EQ(imageBlockSize(nullptr), c.blockSize);
        return;
    }
    ReportLengths lengths{};
    // Other entries are set to 64, so only the ImageDataBlock entry can affect the result.
    lengths.fill(64);
    lengths[ReportId::ImageDataBlock] = *c.tableEntry;
    EXPECT_EQ(imageBlockSize(&lengths), c.blockSize);
}

// Worked rows: the entry less three header bytes (id and two length bytes), so 256 gives 253, 2560
// gives 2557 and 4 gives 1. An entry of 3 or less, or no table, gives 253.
INSTANTIATE_TEST_SUITE_P(ImageEncoding, ImageBlockSizes,
                         testing::Values(BlockSizeCase{std::nullopt, 253}, BlockSizeCase{0, 253},
                                         BlockSizeCase{3, 253}, BlockSizeCase{4, 1},
                                         BlockSizeCase{256, 253}, BlockSizeCase{2560, 2557}));

namespace {

// Fixture shared by the transfer tests: a FakePad, a Protocol over it, and the pauses the transfer
// asks for.
class ImageTransfer : public testing::Test {
protected:
    // Records each requested pause instead of sleeping, so waits can be counted and the tests stay
    // fast.
    ProtocolHelper::Sleep recordPause() {
        return [this](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
        };
    }
    void transfer(EncodingMode mode, std::uint32_t blockSize, const Bytes& data) {
        // 50 ms is the pause requested between status polls; the recorded pauses below equal it.
        transferImage(protocol, mode, blockSize, data, 50ms, recordPause());
    }
    std::vector<std::uint8_t> setIds() const {
        std::vector<std::uint8_t> ids;
        for (const auto& record : pad.sets()) {
            ids.push_back(record.reportId());
        }
        return ids;
    }

    // pad is declared before protocol, so it is constructed first and protocol is built on a live
    // pad.
    FakePad pad;
    Protocol protocol{pad};
    std::vector<std::chrono::milliseconds> pauses;
};

struct BoundaryCase {
    std::uint16_t reportLength; // the pad's ImageDataBlock length
    std::size_t dataLength;
    // Length of each ImageDataBlock report sent, in order.
    std::vector<std::size_t> reportLengths;
    // Data length carried in bytes 1 and 2 of each of those reports.
    std::vector<std::size_t> blockLengths;
};

class BlockBoundaries : public ImageTransfer, public testing::WithParamInterface<BoundaryCase> {};

} // namespace

TEST_P(BlockBoundaries, CutTheStreamIntoReportsOfThePadsSize) {
    const auto& c = GetParam();
    pad.setReportLength(ReportId::ImageDataBlock, c.reportLength);
    ReportLengths lengths{};
    ASSERT_TRUE(pad.getReportCountLengths(lengths));
    const auto data = randomBytes(c.dataLength);

    // The block size comes from the pad's own table, as a caller would take it.
    transfer(EncodingMode::colour16, imageBlockSize(&lengths), data);

    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), c.reportLengths.size() + 2);
    // The start Set carries the mode and 0x27 ends the sequence, with the blocks between them.
    EXPECT_EQ(sets.front().report, (Report{0x25, 0x02}));
    EXPECT_EQ(sets.back().report, (Report{0x27, 0x00}));
    for (std::size_t i = 0; i < c.reportLengths.size(); ++i) {
        const auto& report = sets[i + 1].report;
        EXPECT_EQ(report[0], ReportId::ImageDataBlock);
        EXPECT_EQ(report.size(), c.reportLengths[i]) << "block " << i;
        // Bytes 1 and 2 hold the block's data length, low byte first.
        EXPECT_EQ(report[1] | (report[2] << 8), c.blockLengths[i]) << "block " << i;
    }
    // The joined block data must equal the stream, so no byte is lost or padded in.
    EXPECT_EQ(pad.imageBlockData(), data);
    EXPECT_TRUE(pad.writes().empty());
}

// A piece that fits 253 bytes goes in a 256-byte report even when the pad takes 2560. So 2558
// bytes become a 2557-byte block in a 2560 report plus 1 byte in a 256 report, while 254 bytes
// need the long report. An empty stream sends no block.
INSTANTIATE_TEST_SUITE_P(
    ImageEncoding, BlockBoundaries,
    testing::Values(BoundaryCase{256, 253, {256}, {253}},
                    BoundaryCase{256, 254, {256, 256}, {253, 1}},
                    BoundaryCase{256, 253 * 3 + 17, {256, 256, 256, 256}, {253, 253, 253, 17}},
                    BoundaryCase{2560, 2557, {2560}, {2557}},
                    BoundaryCase{2560, 2558, {2560, 256}, {2557, 1}},
                    BoundaryCase{2560, 254, {2560}, {254}}, BoundaryCase{2560, 253, {256}, {253}},
                    BoundaryCase{256, 0, {}, {}}));

TEST_F(ImageTransfer, BulkModesSendTheWholeStreamInOneWrite) {
    // Bulk modes need a pad that supports write.
    pad.setSupportsWrite(true);
    const auto data = randomBytes(800 * 3 * 5 + 1);
    // The block size, however small, is not used: a pad with a bulk pipe gets its picture.
    transfer(EncodingMode::colour24Bulk, 1, data);

    EXPECT_EQ(pad.writes(), std::vector<Report>{data});
    EXPECT_EQ(setIds(), (Bytes{0x25, 0x27}));
    // Byte 1 of the start report is 0x14, the mode byte of colour24Bulk, and no ImageDataBlock is
    // sent.
    EXPECT_EQ(pad.sets().front().report, (Report{0x25, 0x14}));
}

// Each write is bounded on its own: a pad that stops taking data is given up on after one
// piece's bound, not the whole picture's.
TEST_F(ImageTransfer, ALargeBulkStreamGoesIn64KiBWrites) {
    pad.setSupportsWrite(true);
    const auto data = randomBytes(3 * 65536 + 8192);
    // 3 × 65536 + 8192 bytes give three full 64 KiB writes and one write of 8192.
    transfer(EncodingMode::colour24Bulk, 253, data);

    const auto writes = pad.writes();
    ASSERT_EQ(writes.size(), 4u);
    Bytes joined;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].size(), i < 3 ? 65536u : 8192u) << "write " << i;
        joined.insert(joined.end(), writes[i].begin(), writes[i].end());
    }
    // The rejoined writes equal the stream, in order.
    EXPECT_EQ(joined, data);
    EXPECT_EQ(setIds(), (Bytes{0x25, 0x27}));
}

TEST_F(ImageTransfer, AnEmptyStreamStillStartsAndEnds) {
    pad.setSupportsWrite(true);
    for (const auto mode : {EncodingMode::monochrome, EncodingMode::colour16Bulk}) {
        // Records are cleared for each mode so each run is checked alone.
        pad.clearRecords();
        transfer(mode, 253, {});
        EXPECT_EQ(setIds(), (Bytes{0x25, 0x27})) << static_cast<int>(mode);
        // Byte 1 of the start report is the mode's own value.
        EXPECT_EQ(pad.sets().front().report[1], static_cast<std::uint8_t>(mode));
        EXPECT_TRUE(pad.writes().empty());
    }
}

TEST_F(ImageTransfer, WaitsOnlyBeforeStartAndBeforeTheFirstBlock) {
    // Trace: reads of 0x02, 0x02 and 0x00 make two pauses before the start. After it, 0x03 then
    // 0x01 make one more pause before the first block, giving 5 reads and 3 pauses of 50 ms.
    pad.scriptStatus({0x02, 0x02, 0x00});
    pad.scriptStatusAfterSet(ReportId::StartImageData, {0x03, 0x01});
    // 253 × 4 bytes give 4 blocks, so start, 4 blocks and end make 6 Sets.
    transfer(EncodingMode::monochromeZlib, 253, randomBytes(253 * 4));

    EXPECT_EQ(pad.getCount(ReportId::Status), 5u);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 50ms));
    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), 6u);
    EXPECT_EQ(sets[0].lastStatusRead, 0x00); // StartImageData after `ready`
    for (std::size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(sets[i].lastStatusRead, 0x01) << "set " << i; // no read after `image`
    }
}

TEST_F(ImageTransfer, APadThatNeverTakesTheStreamTimesOutWithoutABlock) {
    // The status stays 0x02 after the start, so the wait for the first block never ends. The
    // transfer must fail with timeout_error and still send the end.
    pad.scriptStatusAfterSet(ReportId::StartImageData, {0x02});
    EXPECT_THROW(transfer(EncodingMode::colour16, 253, randomBytes(600)), Interface::timeout_error);
    EXPECT_EQ(setIds(), (Bytes{0x25, 0x27})); // ended, in case it starts taking it later
}

namespace {

struct FailureCase {
    const char* name;
    EncodingMode mode;
    std::function<void(FakePad&)> inject;
    Bytes setsAccepted; // a transfer cut off is ended (0x27), so the pad is ready again
    // Counts every ImageDataBlock Set attempted, failed ones included, as setCount does.
    std::size_t blocksTried;
};

class TransferFailures : public ImageTransfer, public testing::WithParamInterface<FailureCase> {};

std::exception_ptr ioError() {
    return std::make_exception_ptr(Interface::io_error());
}

} // namespace

TEST_P(TransferFailures, PropagateStopTheSequenceAndEndThePicture) {
    const auto& c = GetParam();
    pad.setSupportsWrite(true);
    // The failures are injected before the transfer. Failed Sets are not recorded, which is why
    // setsAccepted leaves them out.
    c.inject(pad);
    // 253 × 3 bytes make three blocks of 253.
    EXPECT_THROW(transfer(c.mode, 253, randomBytes(253 * 3)), Interface::io_error);
    EXPECT_EQ(setIds(), c.setsAccepted);
    EXPECT_EQ(pad.setCount(ReportId::ImageDataBlock), c.blocksTried);
}

// Traces: a failed start records only the end, and a failing second block leaves 0x25, one block
// and the end. When the end fails too, the block's io_error is still the one thrown, not the end's
// timeout. A failed end comes after all three blocks, and a failed bulk write still ends the
// picture.
INSTANTIATE_TEST_SUITE_P(
    ImageEncoding, TransferFailures,
    testing::Values(
        FailureCase{"Start",
                    EncodingMode::colour16,
                    [](FakePad& pad) { pad.failSet(ioError(), 1, ReportId::StartImageData); },
                    {0x27},
                    0},
        FailureCase{"SecondBlock",
                    EncodingMode::colour16,
                    [](FakePad& pad) { pad.failSet(ioError(), 2, ReportId::ImageDataBlock); },
                    {0x25, 0x26, 0x27},
                    2},
        // The clean-up's own failure is not the one reported.
        FailureCase{"SecondBlockAndTheEndToo",
                    EncodingMode::colour16,
                    [](FakePad& pad) {
                        pad.failSet(ioError(), 2, ReportId::ImageDataBlock);
                        pad.failSet(std::make_exception_ptr(Interface::timeout_error()), 1,
                                    ReportId::EndImageData);
                    },
                    {0x25, 0x26},
                    2},
        FailureCase{"End",
                    EncodingMode::colour16,
                    [](FakePad& pad) { pad.failSet(ioError(), 1, ReportId::EndImageData); },
                    {0x25, 0x26, 0x26, 0x26},
                    3},
        FailureCase{"BulkWrite",
                    EncodingMode::colour24Bulk,
                    [](FakePad& pad) { pad.failWrite(ioError()); },
                    {0x25, 0x27},
                    0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

namespace {

struct RefusalCase {
    const char* name;
    std::uint8_t mode;
    std::uint32_t blockSize;
    const char* what;
};

class TransferRefusals : public ImageTransfer, public testing::WithParamInterface<RefusalCase> {};

} // namespace

TEST_P(TransferRefusals, ReachNothingOfThePad) {
    const auto& c = GetParam();
    try {
        // The mode is a raw byte, so invalid values reach transferImage.
        transfer(static_cast<EncodingMode>(c.mode), c.blockSize, randomBytes(300));
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), c.what);
    }
    // The refusal comes before the first status read, so the pad sees nothing at all.
    EXPECT_EQ(pad.getCount(ReportId::Status), 0u);
    EXPECT_TRUE(pad.sets().empty());
    EXPECT_TRUE(pad.writes().empty());
}

// Block sizes 0 and 2558 are out of range, and 1 and 252 fall below the 253 minimum, while 2557
// passes in BlockBoundaries. A bulk mode still refuses 0, although
// BulkModesSendTheWholeStreamInOneWrite passes it 1.
INSTANTIATE_TEST_SUITE_P(
    ImageEncoding, TransferRefusals,
    testing::Values(RefusalCase{"Mode0x11", 0x11, 253, "invalid value for EncodingMode"},
                    RefusalCase{"Mode0x06", 0x06, 253, "invalid value for EncodingMode"},
                    RefusalCase{"BlockSize0", 0x00, 0, "image block size is out of range"},
                    RefusalCase{"BlockSize2558", 0x02, 2558, "image block size is out of range"},
                    // A pad listing a 4-byte ImageDataBlock would take a report for each byte.
                    RefusalCase{"BlockSize1", 0x02, 1,
                                "image block size 1 is too small (a pad takes at least 253)"},
                    RefusalCase{"BlockSize252", 0x04, 252,
                                "image block size 252 is too small (a pad takes at least 253)"},
                    RefusalCase{"BulkBlockSize0", 0x14, 0, "image block size is out of range"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

namespace {

// A pad that takes its time over every Set, and lets a test act at the Nth data block.
class PacedPad : public FakePad {
public:
    // Counts ImageDataBlock Sets only. At the actAtBlock-th one it runs act before sleeping and
    // forwarding, so that block still reaches the pad.
    void set(const std::uint8_t* buffer, std::uint32_t length) override {
        if (length > 0 && buffer[0] == ReportId::ImageDataBlock) {
            ++blocks_;
            if (blocks_ == actAtBlock && act) {
                act();
            }
            std::this_thread::sleep_for(pace);
        }
        FakePad::set(buffer, length);
    }

    std::chrono::milliseconds pace{0};
    // 0 never matches, since blocks_ starts at 0 and is incremented before the comparison.
    std::size_t actAtBlock = 0;
    std::function<void()> act;

private:
    // Counts attempts, including Sets the base class then fails.
    std::size_t blocks_ = 0;
};

class EndedTransfer : public testing::Test {
protected:
    Bytes setIds() const {
        Bytes ids;
        for (const auto& record : pad.sets()) {
            ids.push_back(record.reportId());
        }
        return ids;
    }

    PacedPad pad;
    // Declared after pad, so the pad exists when protocol is built.
    Protocol protocol{pad};
};

} // namespace

TEST_F(EndedTransfer, AStopEndsTheBlocksAndThePicture) {
    std::stop_source stop;
    pad.actAtBlock = 3;
    // The stop is requested while the third block is being sent. That block still goes, and the
    // transfer notices the stop before the fourth.
    pad.act = [&stop] {
        stop.request_stop();
    };
    EXPECT_THROW(transferImage(protocol, EncodingMode::colour16, 253, randomBytes(253 * 40), 50ms,
                               {}, stop.get_token()),
                 stopped_error);
    EXPECT_EQ(pad.setCount(ReportId::ImageDataBlock), 3u);
    // Start, three blocks, then the end even after a stop.
    EXPECT_EQ(setIds(), (Bytes{0x25, 0x26, 0x26, 0x26, 0x27}));
}

TEST_F(EndedTransfer, AStopAskedBeforeSendsNothing) {
    pad.setSupportsWrite(true);
    std::stop_source stop;
    stop.request_stop();
    // Asked before: nothing of a picture reaches the pad.
    EXPECT_THROW(transferImage(protocol, EncodingMode::colour24Bulk, 253, randomBytes(3000), 50ms,
                               {}, stop.get_token()),
                 stopped_error);
    // Neither the start nor the end is sent when the stop came first.
    EXPECT_TRUE(pad.sets().empty());
    EXPECT_TRUE(pad.writes().empty());
}

TEST_F(EndedTransfer, BlocksThatOutlastTheBoundEndWithATimeout) {
    // 100 blocks at 20 ms each: 2 s for 25,300 bytes, where 1.25 s is allowed.
    pad.pace = 20ms;
    const Bytes data = randomBytes(253 * 100);
    EXPECT_THROW(transferImage(protocol, EncodingMode::colour16, 253, data, 50ms),
                 Interface::timeout_error);
    // The bound cuts the transfer short before all 100 blocks go.
    EXPECT_LT(pad.setCount(ReportId::ImageDataBlock), 100u);
    // The picture is still ended after the timeout.
    EXPECT_EQ(setIds().back(), 0x27);
    // The bound for 25300 bytes is 1253 ms, which the 20 ms pace exceeds.
    EXPECT_EQ(imageTransferBound(data.size()), 1253ms);
}

TEST_F(EndedTransfer, APadThatLeftIsNotSentTheEnd) {
    pad.failSet(std::make_exception_ptr(Interface::device_removed_error()), 2,
                ReportId::ImageDataBlock);
    EXPECT_THROW(transferImage(protocol, EncodingMode::colour16, 253, randomBytes(253 * 4), 50ms),
                 Interface::device_removed_error);
    // After device_removed_error, no end is sent to a pad that is gone.
    EXPECT_EQ(pad.setCount(ReportId::EndImageData), 0u);
}
