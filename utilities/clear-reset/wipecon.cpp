/*
 * Console program that clears pad screens and opens each pad without shared access.
 */
#include "utilities/clear-reset/ClearResetTools.h"
#include "utilities/runner/ConsoleProgram.h"

int main() {
    using namespace Tabrix::Kivutilities;
    return runConsoleProgram(clearTool.caption, clearTool.job, clearTool.sharedAccess);
}
