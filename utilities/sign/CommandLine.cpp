/*
 * Turns the argument list into Options, Help, Version or a UsageError. --list anywhere switches to
 * a narrow parser of its own. Otherwise the switches set flags, and each value option looks up a
 * setter in a static table, taking its value after '=' or from the next argument. The setter
 * checks the value and answers a complaint. After the loop, checkOutputs and checkLabels refuse
 * bad combinations, and with no output named the SVG goes to standard output. usageText gives the
 * help text that describes these options.
 */
#include "utilities/sign/CommandLine.h"

#include "utilities/sign/DocumentBinding.h"
#include "utilities/sign/Signature.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>

namespace Tabrix::Kivutilities::Sign {
namespace {

// This is the upper bound for --timeout, quoted in its complaint.
constexpr double maxTimeoutSeconds = 86400;

// A plain decimal number (digits and a point only) from `low` to `high`.
std::optional<double> parseDecimal(const std::string& text, double low, double high) {
    // The character set keeps out what strtod would otherwise accept, such as signs, exponents,
    // spaces, "inf" and hexadecimal.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Text like "1.2.3" or a lone "." passes the character check, but strtod stops early and the
    // end test refuses it. The negated range test also refuses NaN.
    if (end != text.c_str() + text.size() || !(value >= low && value <= high)) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseSeconds(const std::string& text) {
    // The lowest bound is the smallest positive double, so "0" and "0.0" are refused while any
    // positive number up to the maximum passes.
    return parseDecimal(text, std::numeric_limits<double>::denorm_min(), maxTimeoutSeconds);
}

std::optional<int> parseInteger(const std::string& text, int low, int high) {
    int value = 0;
    // std::from_chars refuses "+5", " 5" and overflow, and the end test refuses trailing text such
    // as "5px".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> parseDescriptor(const std::string& text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Descriptor 0 and negative numbers are refused, and there is no upper bound.
    if (error != std::errc() || end != text.data() + text.size() || value < 1) {
        return std::nullopt;
    }
    return value;
}

using Setter = std::function<std::optional<std::string>(Options&, const std::string&)>;

Setter widthSetter(const std::string& name) {
    // The name is captured so the complaint quotes the spelling the user gave.
    return [name](Options& o, const std::string& v) -> std::optional<std::string> {
        o.pngWidth = parseInteger(v, 1, maxPngWidth);
        if (!o.pngWidth) {
            return name + " takes pixels from 1 to " + std::to_string(maxPngWidth) + ", not \"" +
                   v + "\"";
        }
        return std::nullopt;
    };
}

// Each option that takes a value; the setter answers a complaint about a bad one.
const std::map<std::string, Setter>& valueOptions() {
    // The table is built once on first use. A repeated option overwrites the earlier value, except
    // --events-fd.
    static const std::map<std::string, Setter> options{
        {"--pad",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.pad = v;
             return std::nullopt;
         }},
        {"--prompt",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.prompt = v;
             return std::nullopt;
         }},
        {"--ok-label",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.okLabel = v;
             return std::nullopt;
         }},
        {"--clear-label",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.clearLabel = v;
             return std::nullopt;
         }},
        {"--cancel-label",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.cancelLabel = v;
             return std::nullopt;
         }},
        {"--timeout",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.timeoutSeconds = parseSeconds(v);
             if (!o.timeoutSeconds) {
                 return "--timeout takes seconds above 0 and up to 86400, not \"" + v + "\"";
             }
             return std::nullopt;
         }},
        {"--svg",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.svg = v;
             return std::nullopt;
         }},
        {"--png",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.png = v;
             return std::nullopt;
         }},
        {"--json",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.json = v;
             return std::nullopt;
         }},
        {"--inkml",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.inkml = v;
             return std::nullopt;
         }},
        {"--bind",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             // Only --bind refuses an empty value here; empty output names are refused in
             // checkOutputs.
             if (v.empty()) {
                 return std::string("--bind takes a file name, not an empty one");
             }
             o.bindFile = v;
             return std::nullopt;
         }},
        {"--bind-sha256",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             o.bindSha256 = parseSha256(v);
             if (!o.bindSha256) {
                 return "--bind-sha256 takes 64 hexadecimal digits, not \"" + v + "\"";
             }
             return std::nullopt;
         }},
        {"--png-width", widthSetter("--png-width")},
        {"--width", widthSetter("--width")},
        {"--pen-width",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             const auto scale = parseDecimal(v, minPenWidth, maxPenWidth);
             if (!scale) {
                 return "--pen-width takes a factor from 0.25 to 8, not \"" + v + "\"";
             }
             o.penWidth = *scale;
             return std::nullopt;
         }},
        {"--crop-margin",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             // The margin is checked here, but whether --crop came too is checked only after all
             // arguments are read.
             o.cropMargin = parseInteger(v, 0, maxCropMargin);
             if (!o.cropMargin) {
                 return "--crop-margin takes pixels from 0 to " + std::to_string(maxCropMargin) +
                        ", not \"" + v + "\"";
             }
             return std::nullopt;
         }},
        {"--events-fd",
         [](Options& o, const std::string& v) -> std::optional<std::string> {
             // Any earlier --events or --events-fd has already set eventsFd, so a second one is
             // refused in either order.
             if (o.eventsFd) {
                 return "--events and --events-fd cannot both be given";
             }
             o.eventsFd = parseDescriptor(v);
             if (!o.eventsFd) {
                 return "--events-fd takes a file descriptor number from 1, not \"" + v + "\"";
             }
             return std::nullopt;
         }},
    };
    return options;
}

std::optional<std::string> checkOutputs(const Options& options, const std::string& pngWidthName) {
    std::vector<std::string> paths;
    // Names are compared as strings. A second "-" gets the standard-output complaint, as with
    // --svg - --json -.
    for (const auto& path : {options.svg, options.png, options.json, options.inkml}) {
        if (path) {
            if (path->empty()) {
                return "an output file name is empty";
            }
            for (const std::string& earlier : paths) {
                if (earlier == *path) {
                    return *path == "-" ? "only one output can go to standard output (-)"
                                        : "two outputs name the same file " + *path;
                }
            }
            paths.push_back(*path);
        }
    }
    // pngWidthName holds the last spelling used, so the complaint names the option as typed.
    if (options.pngWidth && !options.png) {
        return pngWidthName + " is for --png";
    }
    if (options.cropMargin && !options.crop) {
        return "--crop-margin is for --crop";
    }
    if (options.bindFile && options.bindSha256) {
        return "--bind and --bind-sha256 name the document twice; give one";
    }
    return std::nullopt;
}

// A button without a visible label still works: nobody would know what it does.
std::optional<std::string> checkLabels(const Options& options) {
    const std::pair<const char*, const std::string*> labels[] = {
        {"--ok-label", &options.okLabel},
        {"--clear-label", &options.clearLabel},
        {"--cancel-label", &options.cancelLabel}};
    for (const auto& [name, label] : labels) {
        // An empty or all-whitespace label has no other character, so find_first_not_of returns
        // npos.
        if (label->find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
            return std::string(name) + " needs a text: \"" + *label +
                   "\" would leave its button blank";
        }
    }
    // Descriptor 1 is standard output. This runs before parseCommandLine defaults the SVG to "-",
    // so having no --svg, --png or --json counts here as writing to standard output.
    if (options.eventsFd == 1) {
        const bool outputToStdout = (options.svg == "-") || (options.png == "-") ||
                                    (options.json == "-") ||
                                    (!options.svg && !options.png && !options.json);
        if (outputToStdout) {
            return "the events and the signature cannot both go to standard output: give the "
                   "signature a file (--svg, --png or --json FILE) or the events another "
                   "descriptor (--events-fd N)";
        }
    }
    return std::nullopt;
}

// --list shows the pads and captures nothing: only --json (a switch there) goes with it.
ParsedCommandLine parseListCommandLine(const std::vector<std::string>& arguments) {
    // Arguments are read in order and the first match decides. "--list --help" gives Help, while
    // "--list -x --help" gives the usage error. A repeated --list is accepted.
    Options options;
    options.list = true;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            return Help{};
        }
        if (argument == "--json") {
            options.listJson = true;
        } else if (argument != "--list") {
            return UsageError{"--list takes no other option than --json, not \"" + argument + "\""};
        }
    }
    return options;
}

} // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    // --list anywhere, even after other options, sends the whole list to the list parser.
    if (std::find(arguments.begin(), arguments.end(), "--list") != arguments.end()) {
        return parseListCommandLine(arguments);
    }
    Options options;
    std::string pngWidthName; // as the user spelt it
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            return Help{};
        }
        if (argument == "--version") {
            return Version{};
        }
        if (argument == "--headless") {
            options.headless = true;
            continue;
        }
        if (argument == "--allow-empty") {
            options.allowEmpty = true;
            continue;
        }
        if (argument == "--crop") {
            options.crop = true;
            continue;
        }
        if (argument == "--events") {
            if (options.eventsFd) {
                return UsageError{"--events and --events-fd cannot both be given"};
            }
            options.eventsFd = 1;
            continue;
        }
        const auto equals = argument.find('=');
        // The split is at the first '=', so "--prompt=a=b" gives the value "a=b". Without '=', the
        // name is the whole argument.
        const std::string name = argument.substr(0, equals);
        const auto option = valueOptions().find(name);
        // Switches are not in the table, so "--crop=1" looks up "--crop" and is refused as
        // unknown.
        if (!argument.starts_with("--") || option == valueOptions().end()) {
            return UsageError{"unknown argument \"" + argument + "\""};
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken as it is, even one starting with "--": "--prompt --crop"
            // sets the prompt to "--crop".
            value = arguments[++i];
        } else {
            return UsageError{name + " needs a value"};
        }
        if (auto complaint = option->second(options, value)) {
            return UsageError{*complaint};
        }
        // The spelling is recorded only after the value was accepted.
        if (name == "--png-width" || name == "--width") {
            pngWidthName = name;
        }
    }
    if (auto complaint = checkOutputs(options, pngWidthName)) {
        return UsageError{*complaint};
    }
    if (auto complaint = checkLabels(options)) {
        return UsageError{*complaint};
    }
    // The default comes after the checks, so checkOutputs never sees it. An --inkml file alone
    // also counts as an output.
    if (!options.svg && !options.png && !options.json && !options.inkml) {
        options.svg = "-";
    }
    return options;
}

std::string usageText(const std::string& program) {
    // The help text is returned and not printed, with the program name as given.
    return "Usage: " + program + R"( [OPTION]...
Captures one signature on a pad: shows a prompt with OK, Clear and Cancel on the pad's
screen, collects the pen's strokes until OK, and writes them.

  --pad PAD             the pad with that path, ids (as rollcall lists them, 2b7a:00a1:0100)
                        or serial; default: the first pad that no other program holds
  --prompt TEXT         the text above the signing line, wrapped and shrunk to fit
                        (default "Please sign below")
  --ok-label TEXT       the buttons' labels (default OK, Clear, Cancel)
  --clear-label TEXT
  --cancel-label TEXT
  --allow-empty         OK works before there is ink, and an empty signature is written
  --timeout SECONDS     end with status 4 when no OK came within SECONDS
  --svg FILE            strokes as SVG paths in the pad's screen coordinates
  --png FILE            an anti-aliased picture on a transparent background
  --png-width PIXELS    the PNG's width (default: 1000, or the screen's width if wider)
  --width PIXELS        the same
  --pen-width SCALE     the ink's width in the SVG and PNG times SCALE, 0.25 to 8 (default 1)
  --crop                the SVG and PNG cut to the ink and a margin (default: the whole
                        screen); the coordinates stay the screen's
  --crop-margin PIXELS  that margin in screen pixels, 0 to 1000 (default 10)
  --json FILE           the record: every sample in tablet units, the pad, the capture's
                        times and texts, the document and an integrity value (SHA-256)
  --inkml FILE          the strokes as W3C InkML (X, Y, F, T), one trace a stroke
  --bind FILE           bind the signature to the document FILE: its SHA-256 is recorded
  --bind-sha256 HEX     bind it to the document whose SHA-256 is HEX (64 digits)
  --headless            no window, even when a display is there
  --events              the capture's events as JSON lines on standard output
  --events-fd N         the same on file descriptor N
  --list                every pad, one a line: path, kind, ids, model, serial, state
  --list --json         the same as a JSON array
  --version             the version
  --help                this text

FILE "-" is standard output; without --svg, --png, --json and --inkml the SVG goes there.
Exit status: 0 written, 1 a failure, 2 usage, 3 cancelled, 4 timeout, 5 pad removed,
6 no pad found, 7 every pad busy (held by another program).
)";
}

} // namespace Tabrix::Kivutilities::Sign
