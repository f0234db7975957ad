/*
 * Window program that clears pad screens; only the program path reaches the front end.
 */
#include "utilities/clear-reset/ClearResetTools.h"
#include "utilities/runner/WindowFrontEnd.h"

int main(int, char** argv) {
    using namespace Tabrix::Kivutilities;
    return runWindowProgram(argv[0], clearTool.caption, clearTool.job, clearTool.sharedAccess);
}
