#include "utilities/clear-reset/ClearResetTools.h"
#include "utilities/runner/ConsoleProgram.h"

int main(int argc, char** argv) {
    using namespace Tabrix::Kivutilities;
    // Accepted for the scripts that pass it; a hardware reset always opens pads shared.
    [[maybe_unused]] const bool force = argc > 1 && isForceSwitch(argv[1]);
    return runConsoleProgram(hardwareResetTool.caption, hardwareResetTool.job,
                             hardwareResetTool.sharedAccess);
}
