#include "utilities/runner/DrawingConsoleProgram.h"

#include "utilities/runner/ConsoleProgram.h"

#include <QGuiApplication>

#include <cstdlib>
#include <iostream>
#include <string>

namespace Tabrix::Kivutilities {
namespace {

// Standard output carries the result; Qt's diagnostics are for developers.
void qtMessageOnlyWhenDebugging(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const char* debug = std::getenv("KIV_DEBUG");
    if (type == QtFatalMsg || (debug != nullptr && *debug != '\0')) {
        std::cerr << message.toStdString() << std::endl;
    }
}

} // namespace

int runDrawingConsoleProgram(const char* programName, const std::wstring& caption,
                             const DeviceJob& job, bool sharedAccess) {
    qInstallMessageHandler(qtMessageOnlyWhenDebugging);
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
