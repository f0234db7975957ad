#include "utilities/identify/IdentifyAction.h"
#include "utilities/runner/WindowFrontEnd.h"

int main(int argc, char** argv) {
    using namespace Tabrix::Kivutilities;
    return runWindowProgram(argc, argv, identifyCaption, identifyTabletLeavingConnection, false);
}
