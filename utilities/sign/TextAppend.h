#pragma once

// What the written forms of a signature share: pieces of text, and how many samples it has.

#include "utilities/sign/Signature.h"

#include <charconv>
#include <string_view>

namespace Tabrix::Kivutilities::Sign {

inline std::size_t sampleCount(const Signature& signature) {
    std::size_t samples = 0;
    for (const Stroke& stroke : signature.strokes) {
        samples += stroke.size();
    }
    return samples;
}

template <typename Integer> void appendInteger(SecretText& out, Integer value) {
    char text[24];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, end);
}

// `value` in units of 10^-decimals (0 to 6), without trailing zeros: 12500 with 3 is "12.5".
inline void appendScaled(SecretText& out, std::int64_t value, int decimals) {
    if (decimals <= 0) {
        appendInteger(out, value);
        return;
    }
    std::int64_t scale = 1;
    for (int i = 0; i < decimals; ++i) {
        scale *= 10;
    }
    if (value < 0) {
        out += '-';
    }
    // The magnitude as unsigned, so that the smallest value has one too.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    appendInteger(out, magnitude / static_cast<std::uint64_t>(scale));
    std::uint64_t fraction = magnitude % static_cast<std::uint64_t>(scale);
    if (fraction == 0) {
        return;
    }
    int digits = decimals;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    char text[8];
    const auto [end, error] = std::to_chars(text, text + sizeof text, fraction);
    out += '.';
    out.append(static_cast<std::size_t>(digits - (end - text)), '0');
    out.append(text, end);
}

inline void appendXmlText(SecretText& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace Tabrix::Kivutilities::Sign
