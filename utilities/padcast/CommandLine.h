#pragma once

#include "utilities/padcast/ImageOptions.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// padcast's command line. The shell has split and unquoted the arguments already, so each
// argument is one token:
//   - an empty argument ends the scan (what follows is ignored);
//   - "-NAME" is an option; a NAME that is not in the table is an error;
//   - "/NAME" is an option when NAME is in the table, and otherwise the image path, since
//     absolute paths start with "/";
//   - anything else is the image path; a later one replaces an earlier one.
// Names are compared exactly (case-sensitive); options act in the order given, so a later one
// overrides an earlier one.
namespace Tabrix::Kivutilities {

struct CommandLine {
    ImageOptions options;
    bool silent = false;
    std::string imagePath; // as given, in the file system's bytes; empty: none
};

struct OptionEntry {
    std::string_view name;
    void (*action)(CommandLine&); // none for "?" and "help": the scan shows the usage
};

// The twenty options in table order, which is also the order of the usage text.
std::span<const OptionEntry> optionTable();

// "use: padcast [options] imagefile", "options:" and a line "  /NAME" per option, each line
// ended by a line break.
std::wstring usageText();

// Scans `arguments` (without the program name) into `into`, calling `showUsage` where "?" or
// "help" stands and going on afterwards. Answers the first unrecognised option as typed (the
// scan stops there), or nothing.
std::optional<std::string> parseCommandLine(std::span<const std::string> arguments,
                                            CommandLine& into,
                                            const std::function<void()>& showUsage);

} // namespace Tabrix::Kivutilities
