#include "utilities/runner/DrawingConsoleProgram.h"

#include "utilities/runner/ConsoleProgram.h"
#include "utilities/runner/QtMessages.h"

#include <QGuiApplication>

#include <string>

namespace Tabrix::Kivutilities {

int runDrawingConsoleProgram(const char* programName, const std::wstring& caption,
                             const DeviceJob& job, bool sharedAccess) {
    routeQtMessages();
    // Whatever the environment names: a console program never opens a window.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt sees only the program's name: no argument changes what the program does.
    int argc = 1;
    std::string name(programName);
    char* argv[] = {name.data(), nullptr};
    const QGuiApplication application(argc, argv);
    return runConsoleProgram(caption, job, sharedAccess);
}

} // namespace Tabrix::Kivutilities
