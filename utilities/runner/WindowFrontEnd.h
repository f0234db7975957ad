#pragma once

#include "utilities/runner/DeviceActions.h"

#include <string>

namespace Tabrix::Kivutilities {

// A window tool's whole program: runs the job on every pad with a QApplication alive (jobs
// may draw), then shows the result in one information message box titled with the caption,
// and answers the exit code, which is always 0. Qt sees only `programName` (argv[0], may be
// null), never the program's arguments. A closed standard error does not end the program.
//
// A Qt platform chosen in QT_QPA_PLATFORM is used as it is, and the box is shown on it even
// when it is the offscreen one (tests). Otherwise the window system named by WAYLAND_DISPLAY or
// DISPLAY is tried; without one that answers (over ssh, in a script) the application runs on Qt's
// offscreen platform and what the box would have shown goes to standard error instead.
//
// Test hook: when KIV_MESSAGEBOX_REPORT names a file, the shown box is closed as soon as it
// is up, and a JSON object describing it is written to that file: "title", "text", "icon"
// ("information" or "other"), and "visibleWindows", the number of visible top-level windows
// at that moment.
int runWindowProgram(const char* programName, const std::wstring& caption, const DeviceJob& job,
                     bool sharedAccess);

} // namespace Tabrix::Kivutilities
