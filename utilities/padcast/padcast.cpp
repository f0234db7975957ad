#include "utilities/padcast/Program.h"
#include "utilities/runner/WindowSession.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace Tabrix::Kivutilities;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Qt sees only the program's name; every argument stays ours.
    WindowSession session(argv[0]);
    const auto show = [&session](const std::wstring& text, BoxKind kind) {
        session.showMessageBox(padcastCaption, text,
                               kind == BoxKind::usage ? BoxIcon::none : BoxIcon::error);
    };
    return exitStatus(runPadcast(arguments, show, usbPadSource()));
}
