#include "utilities/identify/IdentifyAction.h"
#include "utilities/runner/DrawingConsoleProgram.h"
#include "utilities/runner/ProgramStop.h"

int main() {
    using namespace Tabrix::Kivutilities;
    SignalStop signalStop; // before Qt or a pad starts a thread
    return runDrawingConsoleProgram("rollcall", identifyCaption,
                                    signalStop.endingOnSignal(identifyTabletAndDisconnect), false);
}
