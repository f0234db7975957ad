#pragma once

#include <ostream>
#include <string>

namespace Tabrix::Kivutilities {

// The caption, a line break, the text and a line break, as UTF-8; flushed at each of the two
// line breaks.
void writeConsoleText(std::ostream& out, const std::wstring& caption, const std::wstring& text);

} // namespace Tabrix::Kivutilities
