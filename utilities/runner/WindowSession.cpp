#include "utilities/runner/WindowSession.h"

#include "utilities/runner/ConsoleFrontEnd.h"
#include "utilities/runner/ProgramDiagnostics.h"
#include "utilities/runner/QtMessages.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace Tabrix::Kivutilities {
namespace {

constexpr const char* reportVariable = "KIV_MESSAGEBOX_REPORT";
constexpr const char* offscreenPlatform = "offscreen";

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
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

// What was named and did not answer, when the session fell back to the offscreen platform.
std::string whyNoWindowSystem() {
    std::string named;
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        if (isSet(variable)) {
            named +=
                std::string(named.empty() ? "" : ", ") + variable + "=" + std::getenv(variable);
        }
    }
    return named.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set"
                         : "the display does not answer (" + named + ")";
}

std::unique_ptr<QApplication> startApplication(int& argc, char** argv) {
    routeQtMessages();
    if (!isSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", platformsToTry());
    }
    return std::make_unique<QApplication>(argc, argv);
}

QMessageBox::Icon qtIcon(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::information:
        return QMessageBox::Information;
    case BoxIcon::error:
        return QMessageBox::Critical;
    case BoxIcon::none:
        break;
    }
    return QMessageBox::NoIcon;
}

QString iconName(QMessageBox::Icon icon) {
    switch (icon) {
    case QMessageBox::Information:
        return "information";
    case QMessageBox::Critical:
        return "error";
    case QMessageBox::NoIcon:
        return "none";
    default:
        return "other";
    }
}

} // namespace

// Closes every message box as soon as it is up and records it (the test hook above).
class WindowSession::BoxRecorder {
public:
    explicit BoxRecorder(QString fileName) : fileName_(std::move(fileName)) {
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { closeShownBox(); });
        poll_.start(10);
    }

private:
    void closeShownBox() {
        auto* const box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible() || box->property(recordedMark).toBool()) {
            return;
        }
        box->setProperty(recordedMark, true);
        record(*box);
        box->accept();
    }

    void record(const QMessageBox& box) {
        const QJsonObject shown{
            {"title", box.windowTitle()},
            {"text", box.text()},
            {"icon", iconName(box.icon())},
        };
        if (boxes_.isEmpty()) {
            const auto windows = QGuiApplication::topLevelWindows();
            first_ = shown;
            first_["visibleWindows"] = static_cast<qint64>(std::count_if(
                windows.begin(), windows.end(), [](const QWindow* w) { return w->isVisible(); }));
        }
        boxes_.append(shown);
        QJsonObject report = first_;
        report["boxes"] = boxes_;
        QSaveFile file(fileName_);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(report).toJson());
            file.commit();
        }
    }

    static constexpr const char* recordedMark = "kivRecorded";
    QTimer poll_;
    const QString fileName_;
    QJsonObject first_;
    QJsonArray boxes_;
};

WindowSession::WindowSession(const char* programName)
    : name_(programName != nullptr ? programName : ""), arguments_{name_.data(), nullptr} {
    // Standard error may be a pipe whose reader went away; that must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    reportDiagnosticsOnStandardError();
    const bool platformChosen = isSet("QT_QPA_PLATFORM");
    application_ = startApplication(argumentCount_, arguments_.data());
    if (!platformChosen && QGuiApplication::platformName() == QLatin1String(offscreenPlatform)) {
        noWindowSystem_ = whyNoWindowSystem();
    }
    // Nobody sees a box on the offscreen platform, even one the user chose: it would wait for
    // ever. Only the test hook, which closes the box itself, shows one there.
    const bool testHook = isSet(reportVariable);
    windows_ = testHook || QGuiApplication::platformName() != QLatin1String(offscreenPlatform);
    if (testHook) {
        recorder_ = std::make_unique<BoxRecorder>(QFile::decodeName(std::getenv(reportVariable)));
    }
}

WindowSession::~WindowSession() = default;

void WindowSession::showMessageBox(const std::wstring& caption, const std::wstring& text,
                                   BoxIcon icon) {
    if (!windows_) {
        writeConsoleText(std::cerr, caption, text);
        return;
    }
    QMessageBox box(qtIcon(icon), QString::fromStdWString(caption), QString::fromStdWString(text),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // a pad's text or a file name is never markup
    box.exec();
}

} // namespace Tabrix::Kivutilities
