#include "utilities/padcast/Program.h"
#include "utilities/runner/ProgramStop.h"
#include "utilities/runner/WindowSession.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace Tabrix::Kivutilities;
    SignalStop signalStop; // before Qt starts a thread
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Qt sees only the program's name; every argument stays ours.
    WindowSession session(argv[0]);
    const auto show = [&session, &signalStop](const std::wstring& text, BoxKind kind) {
        signalStop.endIfSignalled(); // a stopped picture is no error to show
        session.showMessageBox(padcastCaption, text,
                               kind == BoxKind::usage ? BoxIcon::none : BoxIcon::error);
    };
    const int status = exitStatus(runPadcast(arguments, show, usbPadSource()));
    signalStop.endIfSignalled();
    return status;
}
