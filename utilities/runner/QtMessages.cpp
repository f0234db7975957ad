/*
 * Installs a Qt message handler that writes Qt's messages to standard error only while debugging.
 */
#include "utilities/runner/QtMessages.h"

#include "utilities/runner/ProgramDiagnostics.h"

#include <QString>
#include <QtGlobal>

#include <iostream>

namespace Tabrix::Kivutilities {
namespace {

void qtMessageOnlyWhenDebugging(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Fatal messages pass even without debugging.
    if (type == QtFatalMsg || debugWanted()) {
        std::cerr << message.toStdString() << std::endl;
    }
}

} // namespace

void routeQtMessages() {
    qInstallMessageHandler(qtMessageOnlyWhenDebugging);
}

} // namespace Tabrix::Kivutilities
