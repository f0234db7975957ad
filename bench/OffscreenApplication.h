#pragma once

#include <QGuiApplication>

// Fonts and image plugins need a GUI application; the offscreen platform needs no display.
// Made once, on first use, for the rest of the process.
inline void ensureOffscreenApplication() {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    if (QGuiApplication::instance() == nullptr) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static QGuiApplication application(argc, argv);
    }
}
