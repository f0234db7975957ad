#pragma once

// Text on a pad's screen needs Qt's font database, which needs a QGuiApplication. A process
// without one (a C or Python program calling the library) gets one made once, on Qt's offscreen
// platform, on a thread of its own that stays for the process's life; a program with its own
// is left alone. A program that makes its own QGuiApplication later than the library made one
// cannot: Qt allows one a process.

namespace Tabrix::Kivutilities::Sign {

// std::runtime_error when the process has a QCoreApplication that is no QGuiApplication.
void ensureGuiApplication();

} // namespace Tabrix::Kivutilities::Sign
