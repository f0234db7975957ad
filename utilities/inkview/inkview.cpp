#include "utilities/inkview/TableReport.h"
#include "utilities/inkview/ViewerDialog.h"
#include "utilities/runner/WideText.h"
#include "utilities/runner/WindowSession.h"

#include <exception>
#include <memory>

int main(int, char** argv) {
    using namespace Tabrix::Kivutilities;
    WindowSession session(argv[0]);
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
