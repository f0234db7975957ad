#pragma once

// What the pad tools say on standard error besides their own output: the library's hints
// always; its debug lines, and Qt's own messages, only for a developer who sets KIV_DEBUG to
// anything but the empty string.

#include "utility/cpp/Diagnostics.h"

#include <ostream>

namespace Tabrix::Kivutilities {

// Whether KIV_DEBUG asks for debug output. The one place that reads it.
bool debugWanted();

// Hints, and debug lines when `withDebugLines`, each on a line of its own in `out`.
Diagnostics::Sink streamSink(std::ostream& out, bool withDebugLines);

// The programs' sink, streamSink(std::cerr, debugWanted()), for the rest of the process.
void reportDiagnosticsOnStandardError();

} // namespace Tabrix::Kivutilities
