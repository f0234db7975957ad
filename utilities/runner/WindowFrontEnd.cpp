#include "utilities/runner/WindowFrontEnd.h"

#include "utilities/runner/WindowSession.h"

namespace Tabrix::Kivutilities {

int runWindowProgram(const char* programName, const std::wstring& caption, const DeviceJob& job,
                     bool sharedAccess) {
    try {
        WindowSession session(programName);
        return exitStatus(
            runDeviceActions(caption, job, sharedAccess,
                             [&session](const std::wstring& title, const std::wstring& text) {
                                 session.showMessageBox(title, text, BoxIcon::information);
                             }));
    } catch (...) {
        // Only showing can fail here: the status is all that is left to say so.
        return exitStatus(RunOutcome::runFailed);
    }
}

} // namespace Tabrix::Kivutilities
