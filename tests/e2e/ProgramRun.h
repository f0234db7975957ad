#pragma once

// Runs one of the built programs as a child process with a chosen environment and captures
// what it writes.

#include "utility/cpp/unique_handle.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Tabrix::Kivutilities::Testing {

struct ProgramResult {
    int exitCode = -1; // -1 when the program did not exit normally (killed, crashed)
    std::string out;
    std::string err;
    long peakResidentKiB = -1; // the program's largest resident set (a bash running it: its own)
};

// Changes to the test's own environment: a value sets the variable, none removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Where the program's standard error goes.
enum class ErrorOutput {
    captured,   // into ProgramResult::err
    closedPipe, // a pipe whose reading end is closed before the program starts
};

class ProgramRun {
public:
    // Starts `program` from the build's bin directory, or the one a full path names.
    ProgramRun(const std::string& program, const std::vector<std::string>& arguments,
               const EnvironmentChanges& environment,
               ErrorOutput errorOutput = ErrorOutput::captured);
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;
    // Kills a program that was not waited for.
    ~ProgramRun();

    // Collects the output until the program ends; a program still running after `limit` is
    // killed (and then reads as not exited normally).
    ProgramResult wait(std::chrono::seconds limit = std::chrono::seconds(120));

    // The running program's process id, for signals.
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
    unique_fd out_;
    unique_fd err_;
};

ProgramResult runProgram(const std::string& program, const EnvironmentChanges& environment,
                         const std::vector<std::string>& arguments = {});

std::string programPath(const std::string& program);

} // namespace Tabrix::Kivutilities::Testing
