/*
 * Window program that soft-resets pads and hands its command line to the window front end.
 */
#include "utilities/clear-reset/ClearResetTools.h"
#include "utilities/runner/WindowFrontEnd.h"

int main(int argc, char** argv) {
    using namespace Tabrix::Kivutilities;
    return runWindowProgram(argc, argv, softResetTool.caption, softResetTool.job,
                            softResetTool.sharedAccess);
}
