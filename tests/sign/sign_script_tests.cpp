// What sign tells a calling program: the capture's events as the state machine sees them, the
// event lines as written, and the scripting options of the command line.

#include "utilities/sign/Capture.h"
#include "utilities/sign/CommandLine.h"
#include "utilities/sign/EventLog.h"
#include "utilities/sign/PromptLayout.h"
#include "utilities/sign/TabletMapping.h"
#include "utility/cpp/unique_handle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>
#include <vector>

namespace Tabrix::Kivutilities::Sign {
namespace {

// The same 320x200 screen as the mono pad in the end-to-end tests.
constexpr int screenWidth = 320;
constexpr int screenHeight = 200;
const TabletMapping mapping{9999, 6399, screenWidth, screenHeight};
const PromptLayout layout = PromptLayout::forScreen(screenWidth, screenHeight);

// Each screen coordinate is scaled to the middle of its share of a 10000 by 6400 span, away from
// the share's edges. For ink {60,80}: x = 121*10000/640 = 1890, and y = 161*6400/400 = 2576.
Sample touchAt(ScreenPoint point) {
    Sample sample;
    sample.rdy = 1;
    sample.pressure = 500;
    sample.x = static_cast<std::uint16_t>((2 * point.x + 1) * 10000 / (2 * screenWidth));
    sample.y = static_cast<std::uint16_t>((2 * point.y + 1) * 6400 / (2 * screenHeight));
    return sample;
}

// Only rdy is set, not pressure: in range but not touching, which ends a stroke.
Sample lifted() {
    Sample sample;
    sample.rdy = 1;
    return sample;
}

// The slip and ink steps rely on this point lying outside every button.
const ScreenPoint ink{60, 80};

// Each callback is turned into a short string in the order it came, and cases compare these
// strings to their expected lists.
class Recorder : public CaptureEvents {
public:
    void strokeStarted() override { said.push_back("down"); }
    void strokeEnded(std::size_t samples) override {
        said.push_back("up " + std::to_string(samples));
    }
    void buttonPressed(Button button, bool onPad, bool taken) override {
        // Indexing by the enum's value relies on Button's values being 0, 1 and 2 in this order.
        const char* names[] = {"cancel", "clear", "ok"};
        said.push_back(std::string(names[static_cast<int>(button)]) + (onPad ? " pad" : " window") +
                       (taken ? " taken" : " dropped"));
    }
    std::vector<std::string> said;
};

// Steps: "ink N" (N touching samples, then a lift), "tap B" (a touch in button B, lifted
// there), "slip B" (a touch in B lifted outside it), "touch" (one touching sample, no lift),
// "click B" (the window's button).
std::vector<std::string> eventsOf(const std::vector<std::string>& steps) {
    // A fresh Capture for each case, so no state carries over from the case before.
    Capture capture(mapping, layout);
    Recorder recorder;
    capture.follow(&recorder);
    const auto button = [](const std::string& name) {
        // Any name other than ok or clear is taken as cancel.
        return name == "ok" ? Button::ok : name == "clear" ? Button::clear : Button::cancel;
    };
    for (const std::string& step : steps) {
        const std::string verb = step.substr(0, step.find(' '));
        // For a step without a space, such as "touch", find gives npos, and both verb and rest
        // become the whole step.
        const std::string rest = step.substr(step.find(' ') + 1);
        if (verb == "ink") {
            for (int i = 0; i < std::stoi(rest); ++i) {
                // Each sample moves one pixel to the right, so the samples of a stroke differ.
                capture.add(touchAt({ink.x + i, ink.y}));
            }
            capture.add(lifted());
        } else if (verb == "tap" || verb == "slip") {
            capture.add(touchAt(layout.button(button(rest)).centre()));
            if (verb == "slip") {
                capture.add(touchAt(ink));
            }
            capture.add(lifted());
        } else if (verb == "touch") {
            capture.add(touchAt(ink));
        } else {
            // Every remaining verb, which means click, presses the window's button and not a touch
            // on the pad.
            capture.press(button(rest));
        }
    }
    return recorder.said;
}

TEST(CaptureEvents, StrokesAndButtonsAreToldAsTheyHappen) {
    struct Case {
        std::vector<std::string> steps;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{"ink 3", "ink 1", "tap ok"}, {"down", "up 3", "down", "up 1", "ok pad taken"}},
        {{"ink 2", "tap clear", "ink 4", "tap ok"},
         {"down", "up 2", "clear pad taken", "down", "up 4", "ok pad taken"}},
        // A touch that starts on a button is no stroke, wherever it lifts.
        {{"slip ok", "slip cancel"}, {"ok pad dropped", "cancel pad dropped"}},
        // Clear in the window cuts the stroke under way; the rest of that touch is no ink.
        {{"touch", "touch", "click clear", "touch", "ink 1", "ink 1"},
         {"down", "up 2", "clear window taken", "down", "up 1"}},
        // Once the capture has ended, nothing more is taken.
        {{"tap cancel", "click ok", "ink 2"}, {"cancel pad taken", "ok window dropped"}},
        // OK is disabled until there is ink, and again once Clear forgot it.
        {{"tap ok", "click ok", "ink 2", "tap clear", "tap ok", "ink 1", "click ok"},
         {"ok pad dropped", "ok window dropped", "down", "up 2", "clear pad taken",
          "ok pad dropped", "down", "up 1", "ok window taken"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eventsOf(c.steps), c.said) << ::testing::PrintToString(c.steps);
    }
}

// Reads until end of file or an error, so it returns only once every write end is closed.
std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(EventLog, WritesOneJsonObjectALineAndNothingOfTheStrokesShape) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    unique_fd reading(ends[0]);
    unique_fd writing(ends[1]);
    {
        EventLog log(writing.get(), std::chrono::steady_clock::now());
        // The quote and backslash in the path check the escaping in the expected "pad" line.
        log.padChosen("kivsim/a \"b\"\\c/hid");
        log.promptShown();
        log.strokeStarted();
        log.strokeEnded(12);
        // Clear taken writes both the button line and a clear line, as the expected text shows.
        log.buttonPressed(Button::clear, false, true);
        log.buttonPressed(Button::ok, true, false);
        log.ended("failed", 1, "writing the signature failed: no room\n");
        EXPECT_FALSE(log.failure());
    }
    // Closing the write end lets readAll see end of file.
    writing.reset();
    std::string text = readAll(reading.get());
    // The times vary; everything else is fixed.
    for (std::size_t at = 0; (at = text.find("\"t\":", at)) != std::string::npos;) {
        const std::size_t end = text.find_first_not_of("0123456789", at + 4);
        ASSERT_GT(end, at + 4) << text;
        text.replace(at + 4, end - at - 4, "T");
        at += 5;
    }
    EXPECT_EQ(text, "{\"event\":\"pad\",\"t\":T,\"path\":\"kivsim/a \\\"b\\\"\\\\c/hid\"}\n"
                    "{\"event\":\"prompt\",\"t\":T}\n"
                    "{\"event\":\"penDown\",\"t\":T}\n"
                    "{\"event\":\"penUp\",\"t\":T,\"samples\":12}\n"
                    "{\"event\":\"button\",\"t\":T,\"button\":\"clear\",\"on\":\"window\","
                    "\"taken\":true}\n"
                    "{\"event\":\"clear\",\"t\":T}\n"
                    "{\"event\":\"button\",\"t\":T,\"button\":\"ok\",\"on\":\"pad\","
                    "\"taken\":false}\n"
                    "{\"event\":\"end\",\"t\":T,\"reason\":\"failed\",\"status\":1,"
                    "\"message\":\"writing the signature failed: no room\\u000a\"}\n");
}

TEST(EventLog, AReaderThatWentAwayStopsTheLinesAndIsSaid) {
    // With SIGPIPE ignored, writing to the closed pipe returns an error rather than ending the
    // test process. The old handler is put back at the end.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    unique_fd writing(ends[1]);
    ::close(ends[0]);
    EventLog log(writing.get(), std::chrono::steady_clock::now());
    log.promptShown();
    log.strokeStarted();
    // The failure names the descriptor and the system's text for the error.
    EXPECT_EQ(log.failure(), "writing the events to descriptor " + std::to_string(writing.get()) +
                                 " failed: Broken pipe");
    std::signal(SIGPIPE, previous);
}

TEST(SignCommandLine, ScriptingOptions) {
    struct Case {
        std::vector<std::string> arguments;
        std::string complaint; // empty: accepted
    };
    const Case cases[] = {
        {{"--list"}, ""},
        {{"--json", "--list"}, ""},
        {{"--list", "--json", "out.json"},
         "--list takes no other option than --json, not \"out.json\""},
        {{"--list", "--headless"}, "--list takes no other option than --json, not \"--headless\""},
        {{"--events", "--json", "s.json"}, ""},
        {{"--events-fd", "3"}, ""},
        {{"--events"},
         "the events and the signature cannot both go to standard output: give the signature a "
         "file (--svg, --png or --json FILE) or the events another descriptor (--events-fd N)"},
        {{"--events-fd", "1", "--png", "-"},
         "the events and the signature cannot both go to standard output: give the signature a "
         "file (--svg, --png or --json FILE) or the events another descriptor (--events-fd N)"},
        {{"--events-fd", "3", "--events"}, "--events and --events-fd cannot both be given"},
        {{"--events", "--events-fd=4"}, "--events and --events-fd cannot both be given"},
        {{"--events-fd", "0"}, "--events-fd takes a file descriptor number from 1, not \"0\""},
        {{"--events-fd", "3x"}, "--events-fd takes a file descriptor number from 1, not \"3x\""},
    };
    for (const Case& c : cases) {
        const ParsedCommandLine parsed = parseCommandLine(c.arguments);
        const auto* error = std::get_if<UsageError>(&parsed);
        // An accepted command line compares as an empty complaint.
        EXPECT_EQ(error ? error->message : "", c.complaint)
            << ::testing::PrintToString(c.arguments);
    }
    const auto list = std::get<Options>(parseCommandLine({"--json", "--list"}));
    EXPECT_TRUE(list.list && list.listJson);
    // --events on its own sets the events descriptor to 1, standard output.
    EXPECT_EQ(std::get<Options>(parseCommandLine({"--events", "--svg", "s.svg"})).eventsFd, 1);
    EXPECT_EQ(std::get<Options>(parseCommandLine({"--events-fd", "5"})).eventsFd, 5);
    // --version wins even after other options.
    EXPECT_TRUE(std::holds_alternative<Version>(parseCommandLine({"--pad", "x", "--version"})));
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
