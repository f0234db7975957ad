#pragma once

#include "utilities/runner/DeviceActions.h"

#include <string>

namespace Tabrix::Kivutilities {

// A console tool whose job draws pictures: as runConsoleProgram, with a QGuiApplication on
// Qt's offscreen platform alive during the run, so it needs no display. Qt's own messages go
// as QtMessages.h says. Always answers 0.
int runDrawingConsoleProgram(const char* programName, const std::wstring& caption,
                             const DeviceJob& job, bool sharedAccess);

} // namespace Tabrix::Kivutilities
