#pragma once

#include <QApplication>

#include <array>
#include <memory>
#include <string>

namespace Tabrix::Kivutilities {

enum class BoxIcon { none, information, error };

// What a window program needs to talk to its user: a QApplication on the best Qt platform at
// hand, and message boxes that somebody can see or, failing that, read.
//
// A Qt platform chosen in QT_QPA_PLATFORM is used as it is, and boxes are shown on it even
// when it is the offscreen one (tests). Otherwise the window system named by WAYLAND_DISPLAY or
// DISPLAY is tried; without one that answers (over ssh, in a script) the application runs on Qt's
// offscreen platform and what a box would have shown goes to standard error instead.
//
// Test hook: when KIV_MESSAGEBOX_REPORT names a file, every box is closed as soon as it is up,
// and a JSON object is written to that file: "title", "text", "icon" ("information", "error" or
// "none") and "visibleWindows" (the visible top-level windows at that moment) of the first box,
// and "boxes", an array with the title, text and icon of every box in the order shown.
//
// The library's diagnostics and Qt's own messages go to standard error as ProgramDiagnostics.h
// and QtMessages.h say.
class WindowSession {
public:
    // Qt sees only `programName` (argv[0], may be null), never the program's arguments: its own
    // options (-platform, -reverse, -style ...) must not change what a program does. A closed
    // standard error (SIGPIPE) does not end the program.
    explicit WindowSession(const char* programName);
    WindowSession(const WindowSession&) = delete;
    WindowSession& operator=(const WindowSession&) = delete;
    ~WindowSession();

    // Modal until the user closes it; without a window system, caption and text are written to
    // standard error (caption, line break, text, line break).
    void showMessageBox(const std::wstring& caption, const std::wstring& text, BoxIcon icon);

    // Why the session runs offscreen without being asked to (no window system named, or none
    // that answered); empty when windows can be shown, on the platform the user chose too.
    [[nodiscard]] const std::string& noWindowSystem() const noexcept { return noWindowSystem_; }

private:
    class BoxRecorder;

    // What QApplication keeps a reference to, for the session's life.
    std::string name_;
    int argumentCount_ = 1;
    std::array<char*, 2> arguments_{};

    std::unique_ptr<QApplication> application_;
    bool windows_ = false;
    std::string noWindowSystem_;
    std::unique_ptr<BoxRecorder> recorder_;
};

} // namespace Tabrix::Kivutilities
