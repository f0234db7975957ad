/*
 * Converts between wide text and UTF-8 without the C locale. toUtf8 encodes each wchar_t through
 * appendUtf8 and turns any value that is not a scalar into U+FFFD. widen copies ASCII bytes
 * straight through and decodes multibyte sequences with decodeUtf8. Any byte that does not begin a
 * complete, valid sequence becomes the code point of the same value.
 */
#include "utilities/runner/WideText.h"

#include <cstdint>

namespace Tabrix::Kivutilities {
namespace {

// Linux's wide characters are UTF-32: one character is one code point.
static_assert(sizeof(wchar_t) == 4);

constexpr char32_t replacementCharacter = 0xFFFD;

bool isScalarValue(char32_t c) {
    // Rejects surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF.
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Callers pass only scalar values, so the last branch covers 0x10000 to 0x10FFFF in four bytes.
// For example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one well-formed UTF-8 sequence at `pos`; answers its length, or 0 when the bytes
// there are not one (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& out) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint8_t>(text[pos + i]);
    };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above could only give
    // values past 0x10FFFF, so they fall to the else branch. So do the continuation bytes 0x80 to
    // 0xBF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the text is not decoded; widen then takes its bytes one at
    // a time.
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // `minimum` rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (value < minimum || !isScalarValue(value)) {
        return 0;
    }
    out = value;
    return length;
}

} // namespace

std::string toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (const wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        appendUtf8(out, isScalarValue(c) ? c : replacementCharacter);
    }
    return out;
}

std::wstring widen(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        const std::size_t length =
            static_cast<std::uint8_t>(text[pos]) < 0x80 ? 0 : decodeUtf8(text, pos, c);
        if (length == 0) {
            out += static_cast<wchar_t>(static_cast<std::uint8_t>(text[pos]));
            ++pos;
            continue;
        }
        out += static_cast<wchar_t>(c);
        pos += length;
    }
    return out;
}

} // namespace Tabrix::Kivutilities
