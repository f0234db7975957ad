#pragma once

#include "utilities/runner/DeviceActions.h"

#include <string>

namespace Tabrix::Kivutilities {

// A window tool's whole program: runs the job on every pad with a QApplication alive (jobs
// may draw), then shows the result in one information message box titled with the caption,
// and answers the exit code as a console tool does (0 when every pad was done or none was
// found, 1 when a pad or the run failed). Qt sees only `programName`. The platform choice,
// the fallback to standard error without a window system and the KIV_MESSAGEBOX_REPORT test hook
// are WindowSession's.
int runWindowProgram(const char* programName, const std::wstring& caption, const DeviceJob& job,
                     bool sharedAccess);

} // namespace Tabrix::Kivutilities
