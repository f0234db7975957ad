#pragma once

// sign's command line, read without touching a pad or Qt.

#include "utilities/sign/PromptLayout.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

// The exit statuses, as the manual page lists them.
namespace ExitStatus {
inline constexpr int ok = 0;
inline constexpr int failure = 1;
inline constexpr int usage = 2;
inline constexpr int cancelled = 3;
inline constexpr int timeout = 4;
inline constexpr int removed = 5;
inline constexpr int noPad = 6;
inline constexpr int everyPadBusy = 7;
} // namespace ExitStatus

struct Options {
    std::string pad; // empty: the first pad found
    std::string prompt = defaultPromptText;
    std::string okLabel = defaultOkLabel;
    std::string clearLabel = defaultClearLabel;
    std::string cancelLabel = defaultCancelLabel;
    std::optional<double> timeoutSeconds;
    std::optional<std::string> svg; // "-": standard output
    std::optional<std::string> png;
    std::optional<std::string> json;
    bool headless = false;
    // The record: InkML, and the document the signature is given for (a file to hash, or its
    // SHA-256 in lower case).
    std::optional<std::string> inkml;
    std::optional<std::string> bindFile;
    std::optional<std::string> bindSha256;
    // The drawing: --png-width (or --width), --pen-width, --crop and --crop-margin.
    std::optional<int> pngWidth; // none: the default
    double penWidth = 1;
    bool crop = false;
    std::optional<int> cropMargin; // none: the default
    bool allowEmpty = false;       // OK enabled before there is ink; an empty signature written
    // Scripting: the pads listed instead of a capture; the capture's events as JSON lines.
    bool list = false;
    bool listJson = false;
    std::optional<int> eventsFd; // 1 for --events
};

struct Help {};
struct Version {};
struct UsageError {
    std::string message;
};

using ParsedCommandLine = std::variant<Options, Help, Version, UsageError>;

// `arguments` without the program's name. Without --svg, --png, --json and --inkml, the SVG goes to
// standard output.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText(const std::string& program);

} // namespace Tabrix::Kivutilities::Sign
