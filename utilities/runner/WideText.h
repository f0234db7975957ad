#pragma once

#include <string>
#include <string_view>

// The edges where the tools' wide text meets byte streams. Conversions are explicit UTF-8 so
// that the result never depends on the process's C locale.
namespace Tabrix::Kivutilities {

// UTF-8 bytes of a wide text. A value that is not a Unicode scalar (a lone surrogate, or
// beyond U+10FFFF) becomes U+FFFD.
std::string toUtf8(std::wstring_view text);

// Wide text of narrow bytes (exception messages): decoded as UTF-8; a byte that does not
// start a valid sequence stands for itself (Latin-1), so no message is ever lost.
std::wstring widen(std::string_view text);

} // namespace Tabrix::Kivutilities
