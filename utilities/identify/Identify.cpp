#include "utilities/identify/IdentifyAction.h"
#include "utilities/runner/WindowFrontEnd.h"

int main(int, char** argv) {
    using namespace Tabrix::Kivutilities;
    return runWindowProgram(argv[0], identifyCaption, identifyTabletLeavingConnection, false);
}
