#pragma once

#include "utilities/runner/DeviceActions.h"

#include <string>

namespace Tabrix::Kivutilities {

// A console tool's whole program: runs the job on every pad, prints the result on standard
// output (the library's diagnostics on standard error, as ProgramDiagnostics.h says) and answers
// the exit code: 0 when every pad was done or none was found, 1 when a pad or the run failed.
int runConsoleProgram(const std::wstring& caption, const DeviceJob& job, bool sharedAccess);

} // namespace Tabrix::Kivutilities
