#include "utilities/identify/IdentifyAction.h"
#include "utilities/runner/ProgramStop.h"
#include "utilities/runner/WindowFrontEnd.h"

int main(int, char** argv) {
    using namespace Tabrix::Kivutilities;
    SignalStop signalStop; // before Qt or a pad starts a thread
    return runWindowProgram(argv[0], identifyCaption,
                            signalStop.endingOnSignal(identifyTabletLeavingConnection), false);
}
