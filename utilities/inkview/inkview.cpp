#include "utilities/inkview/TableReport.h"
#include "utilities/inkview/ViewerDialog.h"
#include "utilities/runner/WideText.h"
#include "utilities/runner/WindowSession.h"

#include <QtGlobal>

#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

int main(int, char** argv) {
    using namespace Tabrix::Kivutilities;
    // Every pen report is a blocking call into the UI thread, thousands a second; Qt's own
    // event loop takes them more cheaply than the GLib one it would otherwise choose (a
    // third less CPU with four fast pads). Nothing here needs GLib's loop.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
    }
    WindowSession session(argv[0]);
    // A viewer nobody can see would hold every pad from every other program until killed.
    if (!session.noWindowSystem().empty()) {
        std::cerr << std::filesystem::path(argv[0] ? argv[0] : "inkview").filename().string()
                  << ": no window can be opened: " << session.noWindowSystem() << std::endl;
        return 0;
    }
    const auto showFailure = [&session](const std::wstring& text) {
        session.showMessageBox(L"", text, BoxIcon::error);
    };
    try {
        Inkview::ViewerDialog dialog(Tabrix::Platform::currentPlatform(), showFailure);
        const auto report = Inkview::TableReport::fromEnvironment(dialog);
        dialog.exec();
    } catch (const std::exception& error) {
        showFailure(L"std::exception: " + widen(error.what()));
    }
    return 0;
}
