/*
 * Connects the library's diagnostics to a stream. Hints always pass, and debug lines pass only
 * when KIV_DEBUG is set.
 */
#include "utilities/runner/ProgramDiagnostics.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace Tabrix::Kivutilities {

bool debugWanted() {
    // KIV_DEBUG is read only on the first call, so a later change to it has no effect.
    static const bool wanted = [] {
        const char* value = std::getenv("KIV_DEBUG");
        return value != nullptr && *value != '\0';
    }();
    return wanted;
}

Diagnostics::Sink streamSink(std::ostream& out, bool withDebugLines) {
    return [&out, withDebugLines](Diagnostics::Kind kind, const std::string& line) {
        // Hints always pass; every other kind passes only with withDebugLines.
        if (kind == Diagnostics::Kind::hint || withDebugLines) {
            out << line + '\n' << std::flush; // one insertion: lines of two threads stay whole
        }
    };
}

void reportDiagnosticsOnStandardError() {
    Diagnostics::install(streamSink(std::cerr, debugWanted()));
}

} // namespace Tabrix::Kivutilities
