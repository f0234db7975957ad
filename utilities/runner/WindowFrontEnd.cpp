#include "utilities/runner/WindowFrontEnd.h"

#include "utilities/runner/WindowSession.h"

namespace Tabrix::Kivutilities {

int runWindowProgram(const char* programName, const std::wstring& caption, const DeviceJob& job,
                     bool sharedAccess) {
    try {
        WindowSession session(programName);
        runDeviceActions(caption, job, sharedAccess,
                         [&session](const std::wstring& title, const std::wstring& text) {
                             session.showMessageBox(title, text, BoxIcon::information);
                         });
    } catch (...) {
        // Only showing can fail here, and there is nowhere left to say so.
    }
    return 0;
}

} // namespace Tabrix::Kivutilities
