#include "utilities/runner/WindowFrontEnd.h"

#include "utilities/runner/ConsoleFrontEnd.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

namespace Tabrix::Kivutilities {
namespace {

constexpr const char* reportVariable = "KIV_MESSAGEBOX_REPORT";
constexpr const char* offscreenPlatform = "offscreen";

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Qt's own diagnostics are for developers (standard error may carry the result), except the
// reason why Qt is about to end the process.
void qtMessageOnlyWhenDebugging(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtFatalMsg || isSet("KIV_DEBUG")) {
        std::cerr << message.toStdString() << std::endl;
    }
}

void showMessageBox(const std::wstring& caption, const std::wstring& text) {
    QMessageBox box(QMessageBox::Information, QString::fromStdWString(caption),
                    QString::fromStdWString(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // a pad's text is never markup
    box.exec();
}

void presentOnStandardError(const std::wstring& caption, const std::wstring& text) {
    writeConsoleText(std::cerr, caption, text);
}

void writeMessageBoxReport(const QString& fileName, const QMessageBox& box) {
    const auto windows = QGuiApplication::topLevelWindows();
    const auto visibleWindows = std::count_if(windows.begin(), windows.end(),
                                              [](const QWindow* w) { return w->isVisible(); });
    const QJsonObject report{
        {"title", box.windowTitle()},
        {"text", box.text()},
        {"icon", box.icon() == QMessageBox::Information ? "information" : "other"},
        {"visibleWindows", static_cast<qint64>(visibleWindows)},
    };
    QSaveFile file(fileName);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(report).toJson());
        file.commit();
    }
}

// Closes the first message box that comes up and records it (the test hook above).
void reportMessageBoxTo(QApplication& application, const QString& fileName) {
    auto* const poll = new QTimer(&application); // owned by the application
    QObject::connect(poll, &QTimer::timeout, poll, [poll, fileName] {
        auto* const box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            return;
        }
        poll->stop();
        writeMessageBoxReport(fileName, *box);
        box->accept();
    });
    poll->start(10);
}

// Qt's platform plugins to try, best first. Qt ends the process when none of them starts, so
// the offscreen one closes the list: without a window system that answers, the program still
// runs and reports on standard error. A platform the user chose is left alone.
QByteArray platformsToTry() {
    QByteArray platforms;
    if (isSet("WAYLAND_DISPLAY")) {
        platforms += "wayland;";
    }
    if (isSet("DISPLAY")) {
        platforms += "xcb;";
    }
    return platforms + offscreenPlatform;
}

bool windowSystemChosen() {
    return isSet("QT_QPA_PLATFORM");
}

} // namespace

int runWindowProgram(const char* programName, const std::wstring& caption, const DeviceJob& job,
                     bool sharedAccess) {
    // Standard error may be a pipe whose reader went away; that must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        qInstallMessageHandler(qtMessageOnlyWhenDebugging);
        const bool chosen = windowSystemChosen();
        if (!chosen) {
            qputenv("QT_QPA_PLATFORM", platformsToTry());
        }
        // Qt takes options of its own (-platform, -reverse, -style ...) from the arguments it
        // is given, and no argument may change what a program does: it gets the name alone.
        std::string name = programName != nullptr ? programName : "";
        int qtArgumentCount = 1;
        std::array<char*, 2> qtArguments{name.data(), nullptr};
        QApplication application(qtArgumentCount, qtArguments.data());
        // Nobody sees a box on the offscreen platform, even one the user chose: it would wait
        // for ever. Only the test hook, which closes the box itself, shows one there.
        const bool testHook = isSet(reportVariable);
        const bool windows =
            testHook || QGuiApplication::platformName() != QLatin1String(offscreenPlatform);
        if (windows && testHook) {
            reportMessageBoxTo(application, QFile::decodeName(std::getenv(reportVariable)));
        }
        runDeviceActions(caption, job, sharedAccess,
                         windows ? Present(showMessageBox) : Present(presentOnStandardError));
    } catch (...) {
        // Only showing can fail here, and there is nowhere left to say so.
    }
    return 0;
}

} // namespace Tabrix::Kivutilities
