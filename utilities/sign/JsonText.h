#pragma once

// A text as a JSON string literal, appended to `out` (a std::string, or a SecretText where the
// text is part of a signature's record). Control characters, DEL included, are escaped, so
// that a pad's or a person's text cannot steer a terminal the JSON is shown on.

#include <cstdio>
#include <string_view>

namespace Tabrix::Kivutilities::Sign {

template <typename Out> void appendJsonText(Out& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

} // namespace Tabrix::Kivutilities::Sign
