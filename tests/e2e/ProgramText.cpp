/*
 * Builds the exact texts and environments the end-to-end tests compare against and reads the
 * message box report. `runText` produces the header and pad lines, and `consoleOutput` wraps them
 * with the caption and a final newline. The environment helpers build on `consoleEnvironment`,
 * each adding or removing variables. `ScratchFile` reserves a file name in a fresh temporary
 * directory that it deletes on destruction.
 */
#include "e2e/ProgramText.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace Tabrix::Kivutilities::Testing {

std::string runText(const std::vector<std::string>& lines) {
    // The header, with its 35 trailing spaces and blank line, is part of the exact expected text.
    // With no lines the result ends in "none" with no newline. For example, `consoleOutput("C",
    // {"a"})` is "C\n" plus the header, "a\n", and a final "\n".
    std::string text = "Tablets found:" + std::string(35, ' ') + "\n\n";
    if (lines.empty()) {
        return text + "none";
    }
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::string consoleOutput(const std::string& caption, const std::vector<std::string>& lines) {
    return caption + "\n" + runText(lines) + "\n";
}

EnvironmentChanges consoleEnvironment(const std::filesystem::path& simulator) {
    // Removing `KIV_DEBUG` keeps a developer's own setting from adding lines to standard error.
    return {{"KIV_SIM_DIR", simulator.string()}, {"KIV_DEBUG", std::nullopt}};
}

EnvironmentChanges offscreenEnvironment(const std::filesystem::path& simulator,
                                        const std::filesystem::path& report) {
    auto environment = consoleEnvironment(simulator);
    environment["QT_QPA_PLATFORM"] = "offscreen";
    environment["KIV_MESSAGEBOX_REPORT"] = report.string();
    return environment;
}

EnvironmentChanges noDisplayEnvironment(const std::filesystem::path& simulator) {
    auto environment = consoleEnvironment(simulator);
    // Every variable that could select a window system is removed, including the report path, so
    // the program finds no display and no box recorder.
    environment["DISPLAY"] = std::nullopt;
    environment["WAYLAND_DISPLAY"] = std::nullopt;
    environment["QT_QPA_PLATFORM"] = std::nullopt;
    environment["KIV_MESSAGEBOX_REPORT"] = std::nullopt;
    return environment;
}

MessageBoxReport readMessageBoxReport(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        // Returns an empty report so the test goes on, and its field checks add failures of their
        // own.
        ADD_FAILURE() << "no message box report at " << path;
        return {};
    }
    // A file that does not parse gives an empty object, so the strings read "" and
    // `visibleWindows` falls back to -1.
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    MessageBoxReport result{report["title"].toString().toStdString(),
                            report["text"].toString().toStdString(),
                            report["icon"].toString().toStdString(),
                            report["visibleWindows"].toInt(-1),
                            {}};
    for (const auto& value : report["boxes"].toArray()) {
        const QJsonObject box = value.toObject();
        result.boxes.push_back({box["title"].toString().toStdString(),
                                box["text"].toString().toStdString(),
                                box["icon"].toString().toStdString()});
    }
    return result;
}

ScratchFile::ScratchFile(const std::string& name) {
    // Only the directory is created; `path_` is just a name inside it, which a test may create as
    // a file or a directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-e2e.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    path_ = directory_ / name;
}

ScratchFile::~ScratchFile() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws; everything made inside the directory goes
    // with it.
    std::filesystem::remove_all(directory_, ignored);
}

} // namespace Tabrix::Kivutilities::Testing
