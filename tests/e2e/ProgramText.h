#pragma once

// What the runner-based programs print or show, and the environments they run in, for tests
// that compare their whole output.

#include "e2e/ProgramRun.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {

// The runner's text for these pad lines ("none" without any).
std::string runText(const std::vector<std::string>& lines);
// A console program's whole output: caption, the runner's text, a line end.
std::string consoleOutput(const std::string& caption, const std::vector<std::string>& lines);

// Against the kivsim serving `simulator`, without diagnostics.
EnvironmentChanges consoleEnvironment(const std::filesystem::path& simulator);
// A window program on Qt's offscreen platform whose box is recorded into `report`.
EnvironmentChanges offscreenEnvironment(const std::filesystem::path& simulator,
                                        const std::filesystem::path& report);
// A window program with no window system at all.
EnvironmentChanges noDisplayEnvironment(const std::filesystem::path& simulator);

struct ShownBox {
    std::string title;
    std::string text;
    std::string icon; // "information", "error" or "none"

    bool operator==(const ShownBox&) const = default;
};

// The first box a program showed, and every box it showed in order.
struct MessageBoxReport {
    std::string title;
    std::string text;
    std::string icon;
    int visibleWindows = -1;
    std::vector<ShownBox> boxes;
};

MessageBoxReport readMessageBoxReport(const std::filesystem::path& path);

// A file name in a directory of its own, removed with it.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& name);
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path path_;
};

} // namespace Tabrix::Kivutilities::Testing
