/*
 * Writes the caption and then the text to the stream as two UTF-8 lines, flushing after each.
 */
#include "utilities/runner/ConsoleFrontEnd.h"

#include "utilities/runner/WideText.h"

namespace Tabrix::Kivutilities {

void writeConsoleText(std::ostream& out, const std::wstring& caption, const std::wstring& text) {
    out << toUtf8(caption) << '\n' << std::flush;
    out << toUtf8(text) << '\n' << std::flush;
}

} // namespace Tabrix::Kivutilities
