// The console program's entry, apart from the text writing so that tests of the text need no
// platform backend.
#include "utilities/runner/ConsoleProgram.h"

#include "utilities/runner/ConsoleFrontEnd.h"
#include "utilities/runner/ProgramDiagnostics.h"

#include <csignal>
#include <iostream>

namespace Tabrix::Kivutilities {

int runConsoleProgram(const std::wstring& caption, const DeviceJob& job, bool sharedAccess) {
    // A reader that went away (`wipecon | head -0`) must not turn the run into a crash.
    std::signal(SIGPIPE, SIG_IGN);
    reportDiagnosticsOnStandardError();
    try {
        return exitStatus(runDeviceActions(caption, job, sharedAccess,
                                           [](const std::wstring& title, const std::wstring& text) {
                                               writeConsoleText(std::cout, title, text);
                                           }));
    } catch (...) {
        // Only printing can fail here: the status is all that is left to say so.
        return exitStatus(RunOutcome::runFailed);
    }
}

} // namespace Tabrix::Kivutilities
