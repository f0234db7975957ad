#pragma once

#include "utilities/runner/DeviceActions.h"

#include <ostream>
#include <string>

namespace Tabrix::Kivutilities {

// The caption, a line break, the text and a line break, as UTF-8; flushed at each of the two
// line breaks.
void writeConsoleText(std::ostream& out, const std::wstring& caption, const std::wstring& text);

// A console tool's whole program: runs the job on every pad, prints the result on standard
// output and answers the exit code, which is always 0.
int runConsoleProgram(const std::wstring& caption, const DeviceJob& job, bool sharedAccess);

} // namespace Tabrix::Kivutilities
