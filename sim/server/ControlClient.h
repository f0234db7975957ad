#pragma once

// Talks to a running kivsim's control socket: one command line, one answer.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace Tabrix::Kivsim {

class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sends `command` (e.g. "unplug mono") to the simulator serving `directory` and returns the
// body of its answer. ControlError with kivsim's message when it refuses the command, or
// when no simulator answers there.
std::string controlRequest(const std::filesystem::path& directory, const std::string& command);

} // namespace Tabrix::Kivsim
