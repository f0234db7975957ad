#include "utilities/identify/IdentifyAction.h"
#include "utilities/runner/DrawingConsoleProgram.h"

int main() {
    using namespace Tabrix::Kivutilities;
    return runDrawingConsoleProgram("rollcall", identifyCaption, identifyTabletAndDisconnect,
                                    false);
}
