// kivsim's manual page and the README name every control command and every pad key kivsim
// knows (from the tables it runs them by), so that a new one cannot go undocumented.

#include "sim/model/PadDescription.h"
#include "sim/server/ControlCommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Tabrix::Kivsim {
namespace {

std::string readSource(const std::string& relative) {
    std::ifstream file(std::string(KIV_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// The lines from `first` (a line equal to it, or starting with it) to the line before the
// next that `ends` says ends it.
template <typename End>
std::vector<std::string> part(const std::string& text, const std::string& first, End ends) {
    const auto all = lines(text);
    auto begin = std::find_if(all.begin(), all.end(), [&first](const std::string& line) {
        return line.rfind(first, 0) == 0;
    });
    if (begin == all.end()) {
        ADD_FAILURE() << "no line starts with \"" << first << "\"";
        return {};
    }
    const auto end = std::find_if(begin + 1, all.end(), ends);
    return {begin, end};
}

// A Markdown section: up to the next heading of its level or a higher one.
std::vector<std::string> section(const std::string& text, const std::string& heading) {
    const auto level = heading.find(' ');
    return part(text, heading, [level](const std::string& line) {
        const auto hashes = line.find_first_not_of('#');
        return hashes > 0 && hashes <= level && hashes < line.size() && line[hashes] == ' ';
    });
}

// A paragraph: up to the next blank line.
std::vector<std::string> paragraph(const std::string& text, const std::string& first) {
    return part(text, first, [](const std::string& line) { return line.empty(); });
}

// The `code spans` of some lines (a span never crosses a line in these documents).
std::vector<std::string> codeSpans(const std::vector<std::string>& text) {
    std::vector<std::string> spans;
    for (const auto& line : text) {
        for (auto open = line.find('`'); open != std::string::npos;) {
            const auto close = line.find('`', open + 1);
            if (close == std::string::npos) {
                break;
            }
            spans.push_back(line.substr(open + 1, close - open - 1));
            open = line.find('`', close + 1);
        }
    }
    return spans;
}

// The terms of a manual page's definition lists: the lines just above a ": " line.
std::vector<std::string> terms(const std::vector<std::string>& text) {
    std::vector<std::string> result;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i].rfind(": ", 0) == 0 && !text[i - 1].empty()) {
            result.push_back(text[i - 1]);
        }
    }
    return result;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The first two words of a usage ("unplug PAD after ID N" gives "unplug PAD"): a text that
// starts with them names the command in that form.
std::string lead(const std::string& usage) {
    const auto first = usage.find(' ');
    return first == std::string::npos ? usage : usage.substr(0, usage.find(' ', first + 1));
}

// Whether a README code span shows the usage: it starts with the usage's first two words,
// alone or after "kivsim ctl DIR ".
bool showsUsage(std::string span, const std::string& usage) {
    const std::string control = "kivsim ctl DIR ";
    if (span.rfind(control, 0) == 0) {
        span.erase(0, control.size());
    }
    const auto words = lead(usage);
    return span == words || span.rfind(words + " ", 0) == 0;
}

// The forms of one command, from the table's usages.
std::vector<std::string> usagesOf(std::string_view name) {
    std::vector<std::string> forms;
    for (const auto& usage : ControlCommands::usages()) {
        if (usage.substr(0, usage.find(' ')) == name) {
            forms.push_back(usage);
        }
    }
    return forms;
}

TEST(KivsimDocumentation, TheTablesAreThere) {
    // Guards the checks below against an empty table.
    const auto names = ControlCommands::names();
    for (const char* name : {"list", "unplug", "wait", "stop", "help"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    for (const auto name : names) {
        EXPECT_FALSE(usagesOf(name).empty()) << name;
    }
    EXPECT_TRUE(contains(padDescriptionKeys(), "name"));
    EXPECT_TRUE(contains(padDescriptionKeys(), "trace"));
}

TEST(KivsimDocumentation, ManualPageDescribesEveryCommandAndKey) {
    const auto page = readSource("sim/kivsim.1.md");
    ASSERT_FALSE(page.empty());
    const auto commandTerms = codeSpans(terms(section(page, "## CONTROL COMMANDS")));
    for (const auto name : ControlCommands::names()) {
        EXPECT_TRUE(contains(commandTerms, std::string(name)))
            << "kivsim(1) has no CONTROL COMMANDS entry for \"" << name << "\"";
    }
    const auto keyTerms = codeSpans(terms(section(page, "### Keys")));
    for (const auto& key : padDescriptionKeys()) {
        EXPECT_TRUE(contains(keyTerms, key)) << "kivsim(1) has no Keys entry for \"" << key << "\"";
    }
}

TEST(KivsimDocumentation, ReadmeNamesEveryCommandAndKey) {
    const auto readme = readSource("README.md");
    ASSERT_FALSE(readme.empty());
    const auto spans = codeSpans(section(readme, "## kivsim"));
    for (const auto name : ControlCommands::names()) {
        const auto forms = usagesOf(name);
        const bool shown =
            std::any_of(spans.begin(), spans.end(), [&forms](const std::string& span) {
                return std::any_of(forms.begin(), forms.end(), [&span](const std::string& usage) {
                    return showsUsage(span, usage);
                });
            });
        EXPECT_TRUE(shown) << "the README's kivsim section does not show the command \"" << name
                           << "\"";
    }
    const auto keySpans = codeSpans(paragraph(readme, "Keys: "));
    for (const auto& key : padDescriptionKeys()) {
        EXPECT_TRUE(std::any_of(keySpans.begin(), keySpans.end(),
                                [&key](const std::string& span) {
                                    return span == key || span.rfind(key + "=", 0) == 0;
                                }))
            << "the README's list of pad keys does not name \"" << key << "\"";
    }
}

} // namespace
} // namespace Tabrix::Kivsim
