// padcast's command line: the option table and its usage text, how arguments are told apart
// on Linux, the order in which options act, and the exit statuses a process can keep.

#include "utilities/padcast/CommandLine.h"
#include "utilities/padcast/Program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tabrix::Kivutilities {
namespace {

// One scan's outcome: the filled CommandLine, the argument parseCommandLine returned as
// unrecognised (empty when there was none), and a record of each usage call.
struct Scan {
    CommandLine line;
    std::optional<std::string> unrecognised;
    std::vector<std::string> events; // "usage" where the usage was shown, in scan order
};

// The arguments go in without a program name; the callback stands for showing the usage and logs
// "usage" each time parseCommandLine invokes it.
Scan scan(const std::vector<std::string>& arguments) {
    Scan result;
    result.unrecognised =
        parseCommandLine(arguments, result.line, [&result] { result.events.push_back("usage"); });
    return result;
}

// Three border, three scale and nine clip options, then force16bit, forceNB, silent, /? and /help
// make the twenty entries, each printed with a slash.
TEST(PadcastCommandLine, UsageListsTheTwentyOptionsInTableOrder) {
    EXPECT_EQ(usageText(), L"use: padcast [options] imagefile\n"
                           L"options:\n"
                           L"  /border:black\n  /border:white\n  /border:auto\n"
                           L"  /scale:fit\n  /scale:stretch\n  /scale:clip\n"
                           L"  /clip:TL\n  /clip:T\n  /clip:TR\n"
                           L"  /clip:L\n  /clip:C\n  /clip:R\n"
                           L"  /clip:BL\n  /clip:B\n  /clip:BR\n"
                           L"  /force16bit\n  /forceNB\n  /silent\n  /?\n  /help\n");
    EXPECT_EQ(optionTable().size(), 20u);
}

// With no arguments the colour is white but borderAuto is set, and the anchor 0x11 is the middle
// row and centre column, by the nibble layout the clip cases below show.
TEST(PadcastCommandLine, DefaultsWithoutArguments) {
    const Scan result = scan({});
    EXPECT_FALSE(result.unrecognised);
    EXPECT_EQ(result.line.options.scale, ScaleMode::fit);
    EXPECT_EQ(result.line.options.border, BorderColour::white);
    EXPECT_TRUE(result.line.options.borderAuto);
    EXPECT_EQ(result.line.options.clipAnchor, 0x11);
    EXPECT_FALSE(result.line.options.force16bit);
    EXPECT_FALSE(result.line.options.forceNB);
    EXPECT_FALSE(result.line.silent);
    EXPECT_EQ(result.line.imagePath, "");
    EXPECT_TRUE(result.events.empty());
}

// Each case runs after -clip:C and -scale:fit, which match the defaults; clip:C, scale:fit and
// border:auto get no case of their own since they would leave the defaults unchanged and show
// nothing.
TEST(PadcastCommandLine, EveryOptionSetsItsFieldWithDashOrSlash) {
    const struct {
        std::string name;
        std::function<bool(const CommandLine&)> holds;
    } cases[] = {
        {"border:black",
         [](const CommandLine& l) {
             return l.options.border == BorderColour::black && !l.options.borderAuto;
         }},
        {"border:white",
         [](const CommandLine& l) {
             return l.options.border == BorderColour::white && !l.options.borderAuto;
         }},
        {"scale:stretch",
         [](const CommandLine& l) {
             return l.options.scale == ScaleMode::stretch;
         }},
        {"scale:clip",
         [](const CommandLine& l) {
             return l.options.scale == ScaleMode::clip;
         }},
        {"clip:TL",
         [](const CommandLine& l) {
             // The high nibble is the row (0 top, 1 middle, 2 bottom) and the low nibble the
             // column (0 left, 1 centre, 2 right), so clip:BR gives 0x22.
             return l.options.clipAnchor == 0x00;
         }},
        {"clip:T",
         [](const CommandLine& l) {
             return l.options.clipAnchor == 0x01;
         }},
        {"clip:TR",
         [](const CommandLine& l) {
             return l.options.clipAnchor == 0x02;
         }},
        {"clip:L",
         [](const CommandLine& l) {
             return l.options.clipAnchor == 0x10;
         }},
        {"clip:R",
         [](const CommandLine& l) {
             return l.options.clipAnchor == 0x12;
         }},
        {"clip:BL",
         [](const CommandLine& l) {
             return l.options.clipAnchor == 0x20;
         }},
        {"clip:B",
         [](const CommandLine& l) {
             return l.options.clipAnchor == 0x21;
         }},
        {"clip:BR",
         [](const CommandLine& l) {
             return l.options.clipAnchor == 0x22;
         }},
        {"force16bit",
         [](const CommandLine& l) {
             return l.options.force16bit;
         }},
        {"forceNB",
         [](const CommandLine& l) {
             return l.options.forceNB;
         }},
        {"silent",
         [](const CommandLine& l) {
             return l.silent;
         }},
    };
    for (const auto& entry : cases) {
        for (const std::string lead : {"-", "/"}) {
            SCOPED_TRACE(lead + entry.name);
            // An option alone leaves the image path empty, whichever lead it has.
            const Scan result = scan({"-clip:C", "-scale:fit", lead + entry.name});
            EXPECT_FALSE(result.unrecognised);
            EXPECT_TRUE(entry.holds(result.line));
            EXPECT_EQ(result.line.imagePath, "");
        }
    }
}

TEST(PadcastCommandLine, LaterOptionsOverrideEarlierOnes) {
    // A clip option sets only the anchor; border:auto leaves the colour as it was.
    Scan result = scan({"-clip:BR", "-border:white", "-border:auto"});
    EXPECT_TRUE(result.line.options.borderAuto);
    EXPECT_EQ(result.line.options.border, BorderColour::white);
    EXPECT_EQ(result.line.options.scale, ScaleMode::fit);
    EXPECT_EQ(result.line.options.clipAnchor, 0x22);

    result = scan(
        {"-border:auto", "-border:black", "/scale:clip", "-scale:stretch", "-clip:T", "/clip:BL"});
    // border:black after border:auto clears borderAuto again, and for scale and clip the last of
    // two differently led options wins: stretch, and BL as 0x20.
    EXPECT_FALSE(result.line.options.borderAuto);
    EXPECT_EQ(result.line.options.border, BorderColour::black);
    EXPECT_EQ(result.line.options.scale, ScaleMode::stretch);
    EXPECT_EQ(result.line.options.clipAnchor, 0x20);
}

// A path found later replaces an earlier one; an unrecognised option is returned as written and
// ends the scan, so b.png after -Scale:fit never replaces a.png, and a trailing space makes
// "-silent " unknown.
TEST(PadcastCommandLine, TellsPathsFromOptions) {
    const struct {
        std::vector<std::string> arguments;
        std::string path;
        std::optional<std::string> unrecognised;
    } cases[] = {
        {{"/home/me/a.png"}, "/home/me/a.png", {}},
        {{"a.png", "-silent"}, "a.png", {}},
        {{"first.png", "/tmp/second.png"}, "/tmp/second.png", {}},
        // A slash that names no option starts an absolute path, even one like an option.
        {{"/Silent"}, "/Silent", {}},
        {{"/"}, "/", {}},
        {{"/help.png"}, "/help.png", {}},
        {{"./-scale:fit"}, "./-scale:fit", {}},
        {{"file with spaces.png"}, "file with spaces.png", {}},
        // A dash always starts an option; names are compared exactly.
        {{"a.png", "-Scale:fit", "b.png"}, "a.png", "-Scale:fit"},
        {{"--help"}, "", "--help"},
        {{"-"}, "", "-"},
        {{"-clip:tl"}, "", "-clip:tl"},
        {{"-silent ", "a.png"}, "", "-silent "},
        // An empty argument ends the scan: nothing after it is read.
        {{"", "a.png"}, "", {}},
        {{"a.png", "", "b.png", "-bogus"}, "a.png", {}},
    };
    // Each case is traced by its argument list, so a failure names its case.
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.arguments));
        const Scan result = scan(entry.arguments);
        EXPECT_EQ(result.line.imagePath, entry.path);
        EXPECT_EQ(result.unrecognised, entry.unrecognised);
    }
}

// -? and /help each call the usage where they stand without stopping the scan: a.png and -forceNB
// after them still take effect.
TEST(PadcastCommandLine, UsageIsShownWhereItStandsAndTheScanGoesOn) {
    Scan result = scan({"-?", "a.png", "/help", "-forceNB"});
    EXPECT_EQ(result.events, (std::vector<std::string>{"usage", "usage"}));
    EXPECT_EQ(result.line.imagePath, "a.png");
    EXPECT_TRUE(result.line.options.forceNB);

    // The scan stops at an unknown option: a usage after it is never shown.
    result = scan({"-silent", "-bogus", "-help"});
    EXPECT_TRUE(result.events.empty());
    // Options before the unknown one have already acted.
    EXPECT_TRUE(result.line.silent);
    EXPECT_EQ(result.unrecognised, "-bogus");
}

// The status is the code's low byte, except that a nonzero code whose low byte is 0 gives 255:
// 1167 is 0x48F and gives 0x8F, while 256, 0x80070100 and 0x80000000 give 255, and -1 gives its
// low byte 0xFF.
TEST(PadcastExitStatus, KeepsTheLowByteAndNeverZeroForAFailure) {
    const struct {
        std::int32_t code;
        int status;
    } cases[] = {
        {0, 0},
        {1, 1},
        {static_cast<std::int32_t>(0x88982F50u), 0x50}, // silent, unreadable image
        {static_cast<std::int32_t>(0x80070002u), 2},    // silent, missing file
        {1167, 0x8F},
        {-1, 255},
        {256, 255},
        {static_cast<std::int32_t>(0x80070100u), 255},
        {static_cast<std::int32_t>(0x80000000u), 255},
    };
    // A failing case prints its code in hex, the form most codes in the table are written in.
    for (const auto& entry : cases) {
        EXPECT_EQ(exitStatus(entry.code), entry.status) << std::hex << entry.code;
    }
}

} // namespace
} // namespace Tabrix::Kivutilities
