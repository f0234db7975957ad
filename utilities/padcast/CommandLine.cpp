/*
 * Turns padcast's argument tokens into a CommandLine by matching each against one fixed table of
 * names, whose actions set fields; the same table also yields the usage text. parseCommandLine
 * drops a leading '-' or '/', looks the rest up, and runs the entry's action, or calls showUsage
 * for an entry without one. A token that matches nothing becomes the image path, unless it starts
 * with '-', in which case it ends the scan as the unrecognised option.
 */
#include "utilities/padcast/CommandLine.h"

#include <algorithm>
#include <array>

namespace Tabrix::Kivutilities {
namespace {

void setClipAnchor(CommandLine& line, std::uint8_t anchor) {
    line.options.clipAnchor = anchor;
}

// The array's size must equal the entries listed, so a new option raises it too; a shorter list
// would leave entries with an empty name and no action.
constexpr std::array<OptionEntry, 20> options{{
    {"border:black",
     [](CommandLine& line) {
         line.options.border = BorderColour::black;
         line.options.borderAuto = false;
     }},
    {"border:white",
     [](CommandLine& line) {
         line.options.border = BorderColour::white;
         line.options.borderAuto = false;
     }},
    {"border:auto",
     [](CommandLine& line) {
         // Only the flag changes; border keeps whatever colour was last set.
         line.options.borderAuto = true;
     }},
    {"scale:fit",
     [](CommandLine& line) {
         line.options.scale = ScaleMode::fit;
     }},
    {"scale:stretch",
     [](CommandLine& line) {
         line.options.scale = ScaleMode::stretch;
     }},
    {"scale:clip",
     [](CommandLine& line) {
         line.options.scale = ScaleMode::clip;
     }},
    {"clip:TL",
     [](CommandLine& line) {
         setClipAnchor(line, 0x00);
     }},
    {"clip:T",
     [](CommandLine& line) {
         setClipAnchor(line, 0x01);
     }},
    {"clip:TR",
     [](CommandLine& line) {
         setClipAnchor(line, 0x02);
     }},
    {"clip:L",
     [](CommandLine& line) {
         setClipAnchor(line, 0x10);
     }},
    {"clip:C",
     [](CommandLine& line) {
         setClipAnchor(line, 0x11);
     }},
    {"clip:R",
     [](CommandLine& line) {
         setClipAnchor(line, 0x12);
     }},
    {"clip:BL",
     [](CommandLine& line) {
         setClipAnchor(line, 0x20);
     }},
    {"clip:B",
     [](CommandLine& line) {
         setClipAnchor(line, 0x21);
     }},
    {"clip:BR",
     [](CommandLine& line) {
         setClipAnchor(line, 0x22);
     }},
    {"force16bit",
     [](CommandLine& line) {
         line.options.force16bit = true;
     }},
    {"forceNB",
     [](CommandLine& line) {
         line.options.forceNB = true;
     }},
    {"silent",
     [](CommandLine& line) {
         line.silent = true;
     }},
    {"?", nullptr},
    {"help", nullptr},
}};

// Linear search by exact, case-sensitive name; with duplicate names the first one wins, and an
// absent name gives null.
const OptionEntry* findOption(std::string_view name) {
    const auto* found =
        std::find_if(options.begin(), options.end(),
                     [name](const OptionEntry& entry) { return entry.name == name; });
    return found != options.end() ? found : nullptr;
}

} // namespace

std::span<const OptionEntry> optionTable() {
    return options;
}

std::wstring usageText() {
    std::wstring text = L"use: padcast [options] imagefile\noptions:\n";
    for (const OptionEntry& entry : options) {
        text += L"  /";
        // Widening byte by byte is right only because every name is ASCII.
        text.append(entry.name.begin(), entry.name.end()); // the names are ASCII
        text += L'\n';
    }
    return text;
}

std::optional<std::string> parseCommandLine(std::span<const std::string> arguments,
                                            CommandLine& into,
                                            const std::function<void()>& showUsage) {
    for (const std::string& token : arguments) {
        // Also keeps token.front() below from running on an empty string.
        if (token.empty()) {
            break;
        }
        const char lead = token.front();
        const OptionEntry* option =
            lead == '-' || lead == '/' ? findOption(std::string_view(token).substr(1)) : nullptr;
        if (option != nullptr && option->action != nullptr) {
            option->action(into);
        } else if (option != nullptr) {
            // The scan goes on after the usage is shown, so "/help /silent x.png" still sets
            // silent and the path.
            if (showUsage) {
                showUsage();
            }
        } else if (lead == '-') {
            return token;
        } else {
            // Each later path replaces the earlier one.
            into.imagePath = token;
        }
    }
    return std::nullopt;
}

} // namespace Tabrix::Kivutilities
