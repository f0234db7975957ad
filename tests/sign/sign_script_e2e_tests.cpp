// sign driven by a script against kivsim pads: the pads listed (text and JSON) without a mark
// on any screen, a pad chosen by path, ids or serial, a pad another program holds passed over,
// the statuses for no pad and every pad busy, the version, and the events a caller follows
// while the person signs.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "sim/model/PenTrace.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/sign/PromptLayout.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace fs = std::filesystem;
using Sign::Button;
using Sign::PromptLayout;
using Tabrix::Testing::SimProcess;

// Both paths are joined to KIV_SOURCE_DIR by string-literal concatenation, so that macro has to
// expand to a string literal. The tests hand these files to the simulator's sign command and also
// read them through strokeSizes to build what they expect.
constexpr const char* loopTrace = KIV_SOURCE_DIR "/sim/traces/loop.hid.txt";
constexpr const char* restTrace = KIV_SOURCE_DIR "/sim/traces/rest.hid.txt";

// How many touching samples each stroke of a trace has.
std::vector<std::size_t> strokeSizes(const std::string& traceFile) {
    std::vector<std::size_t> sizes;
    bool down = false;
    // Entries that carry a report are skipped without touching down, so a report that falls inside
    // a stroke does not split it in two.
    for (const auto& timed : Kivsim::loadHidRecording(traceFile).samples) {
        if (!timed.report.empty()) {
            continue;
        }
        // Touching needs both rdy and pressure. A sample with rdy set but zero pressure ends the
        // stroke like any other lift.
        const bool touching = timed.sample.rdy != 0 && timed.sample.pressure != 0;
        // A new count opens only on the edge from not touching to touching. For example, pressures
        // 0,5,5,0,7 give {2, 1}.
        if (touching && !down) {
            sizes.push_back(0);
        }
        if (touching) {
            // back() always has an element here: either a count was just pushed, or down was true
            // and one was pushed earlier.
            ++sizes.back();
        }
        down = touching;
    }
    return sizes;
}

// A parse failure is recorded as a non-fatal expectation carrying the text, and the document is
// returned anyway, so callers go on and fail on its content too.
QJsonDocument parseJson(const std::string& text) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document;
}

// Each line must be one JSON object; a line that is not one gives an empty QJsonObject after the
// parse expectation fails.
std::vector<QJsonObject> eventLines(const std::string& text) {
    std::vector<QJsonObject> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        events.push_back(parseJson(line).object());
    }
    return events;
}

class SignScript : public ::testing::Test {
protected:
    // Every test calls this first; until then sim_ is null and launch, run and the helpers cannot
    // be used.
    void start(std::vector<std::string> pads) {
        sim_ = std::make_unique<SimProcess>(std::move(pads));
        for (const auto& name : sim_->padNames()) {
            // Without a signer a pad's looping trace would write on the prompt at once.
            sim_->control("sign " + name + " pause 1");
        }
        // The program's output files go beside the simulator's directory, not inside it, and
        // captureArguments and the tests build their paths from output_.
        output_ = fs::path(sim_->directory()).parent_path() / "outputs";
        // create_directories does not fail when the directory is already there.
        fs::create_directories(output_);
    }

    [[nodiscard]] std::unique_ptr<ProgramRun> launch(const std::vector<std::string>& arguments,
                                                     const std::string& program = "sign") const {
        EnvironmentChanges environment = consoleEnvironment(sim_->directory());
        // The three display variables are mapped to nullopt instead of being left to the test
        // runner's environment, so a display the runner has cannot reach the program.
        environment["DISPLAY"] = std::nullopt;
        environment["WAYLAND_DISPLAY"] = std::nullopt;
        environment["QT_QPA_PLATFORM"] = std::nullopt;
        // program is "sign" unless a caller names another; the descriptor test runs /bin/sh, which
        // then execs sign.
        return std::make_unique<ProgramRun>(program, arguments, environment);
    }

    [[nodiscard]] ProgramResult run(const std::vector<std::string>& arguments) const {
        // Blocks until the program exits.
        return launch(arguments)->wait();
    }

    // The point is the centre of the button as PromptLayout places it for that screen size, so the
    // size given must be the pad's own: 320x200 for mono, 800x480 for colour in these tests.
    static std::string tapOn(Button button, int width, int height) {
        const auto centre = PromptLayout::forScreen(width, height).button(button).centre();
        return "tap " + std::to_string(centre.x) + "," + std::to_string(centre.y);
    }

    // The capture's events on standard output, its JSON in a file, ended by its time limit:
    // which pad it chose is the "pad" event.
    [[nodiscard]] std::vector<std::string> captureArguments(const std::string& pad) const {
        // The 2-second limit ends each capture that did find a pad with nobody signing, which is
        // why every found case in PadIsChosenByPathIdsOrSerial expects the same status.
        std::vector<std::string> arguments{
            "--headless", "--timeout", "2", "--events", "--json", (output_ / "s.json").string()};
        // An empty pad leaves the choice to the program.
        if (!pad.empty()) {
            arguments.insert(arguments.end(), {"--pad", pad});
        }
        return arguments;
    }

    // Returns the path of the first "pad" event. When there is none, the marker with all of the
    // output makes a failed comparison show what the program said instead.
    static std::string chosenPad(const ProgramResult& result) {
        for (const QJsonObject& event : eventLines(result.out)) {
            if (event["event"].toString() == "pad") {
                return event["path"].toString().toStdString();
            }
        }
        return "(none) " + result.out + result.err;
    }

    // No program left a pad open, and no picture went to any.
    void expectNoPadTouched() const {
        EXPECT_TRUE(sim_->waitEveryPadClosed()) << sim_->log();
        // The log's "image started" line is the sign that a picture was sent, so its absence means
        // none went to any pad.
        EXPECT_EQ(sim_->log().find("image started"), std::string::npos) << sim_->log();
    }

    std::unique_ptr<SimProcess> sim_;
    fs::path output_;
};

TEST_F(SignScript, ListShowsEveryPadWithItsStateAndWritesOnNone) {
    // The name= option gives a pad its own path segment, as the expected paths show; "shared" and
    // "held" are plain mono pads besides that.
    start({"mono", "colour", "mono,name=shared", "mono,name=held", "tls"});
    // The second argument is false for a shared hold and true for an exclusive one, as the listing
    // below tells them apart.
    const auto shared = sim_->hold("kivsim/shared/hid", false);
    const auto held = sim_->hold("kivsim/held/hid", true);
    // Both holds must be in place before listing, or the busy states below would not come from
    // them.
    ASSERT_EQ(shared.result(), 0);
    ASSERT_EQ(held.result(), 0);

    // Each line has tab-separated path, kind, ids, model, serial and state. A "-" stands where the
    // program could not read the value.
    const ProgramResult text = run({"--list"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // Held shared, the pad still tells its names; held exclusively, nothing but that it is busy.
    EXPECT_EQ(text.out,
              "kivsim/mono/hid\thid\t2b7a:00a1:0100\tKIV-M320\tKIVM320000001\tfree\n"
              "kivsim/colour/hid\tcomposite\t2b7a:00a5:0203\tKIV-C800\tKIVC800000002\tfree\n"
              "kivsim/shared/hid\thid\t2b7a:00a1:0100\tKIV-M320\tKIVM320000001\tbusy\n"
              "kivsim/held/hid\thid\t2b7a:00a1:0100\t-\t-\tbusy\n"
              "kivsim/tls/tls\ttls\t-\tKIV-T800\tKIVT800000009\tfree\n");

    const ProgramResult json = run({"--list", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.err, "");
    const QJsonArray pads = parseJson(json.out).array();
    // The array keeps the order of the text listing, so index 1 is colour, 3 is held and 4 is tls.
    ASSERT_EQ(pads.size(), 5);
    const QJsonObject colour = pads[1].toObject();
    EXPECT_EQ(colour["path"].toString(), "kivsim/colour/hid");
    EXPECT_EQ(colour["kind"].toString(), "composite");
    EXPECT_EQ(colour["ids"].toString(), "2b7a:00a5:0203");
    EXPECT_EQ(colour["vendorId"].toString(), "2b7a");
    EXPECT_EQ(colour["productId"].toString(), "00a5");
    EXPECT_EQ(colour["release"].toString(), "0203");
    EXPECT_EQ(colour["model"].toString(), "KIV-C800");
    EXPECT_EQ(colour["serial"].toString(), "KIVC800000002");
    // Compared as a QJsonValue, so a string "false" would not pass: busy has to be a JSON boolean.
    EXPECT_EQ(colour["busy"], QJsonValue(false));
    // The error key is there and null when nothing failed.
    EXPECT_TRUE(colour["error"].isNull());
    const QJsonObject heldPad = pads[3].toObject();
    EXPECT_EQ(heldPad["busy"], QJsonValue(true));
    // Where the text listing shows "-", the JSON has null.
    EXPECT_TRUE(heldPad["model"].isNull());
    EXPECT_TRUE(heldPad["error"].isNull());
    const QJsonObject tls = pads[4].toObject();
    EXPECT_EQ(tls["kind"].toString(), "tls");
    // A tls pad has no ids and no vendorId, yet still carries a productId.
    EXPECT_TRUE(tls["ids"].isNull());
    EXPECT_TRUE(tls["vendorId"].isNull());
    EXPECT_EQ(tls["productId"].toString(), "00a9");
    EXPECT_EQ(tls["model"].toString(), "KIV-T800");
    EXPECT_EQ(tls["busy"], QJsonValue(false));

    // Only the holders keep their pads.
    EXPECT_TRUE(sim_->waitFor("closed mono")) << sim_->log();
    EXPECT_TRUE(sim_->waitFor("closed colour")) << sim_->log();
    EXPECT_TRUE(sim_->waitFor("closed tls")) << sim_->log();
    // Listing opened pads but drew on none.
    EXPECT_EQ(sim_->log().find("image started"), std::string::npos) << sim_->log();
}

TEST_F(SignScript, ListSaysWhatFailedAndAnEmptyListIsNoError) {
    start({"mono", "tls"});
    // The refusal makes reading mono fail. The listing still exits with status 0 and puts the
    // failure in the state field of that pad's line.
    sim_->control("refuse mono 0x08");
    // An unplugged pad is left out of the list, which is why only one line is expected.
    sim_->control("unplug tls");
    const ProgramResult text = run({"--list"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "kivsim/mono/hid\thid\t2b7a:00a1:0100\t-\t-\tfailed: reading the pad's "
                        "Information and serial failed: HidD_GetFeature: A device attached to "
                        "the system is not functioning. (win32api:31)\n");
    // With mono gone too, no pad is left, and both forms below must treat that as success.
    sim_->control("unplug mono");
    for (const auto& [arguments, out] :
         {std::pair{std::vector<std::string>{"--list"}, std::string()},
          std::pair{std::vector<std::string>{"--json", "--list"}, std::string("[]\n")}}) {
        const ProgramResult empty = run(arguments);
        EXPECT_EQ(empty.exitCode, 0) << empty.err;
        EXPECT_EQ(empty.out, out);
        EXPECT_EQ(empty.err, "");
    }
    // Any option besides --json beside --list is a usage error: status 2, the complaint, then the
    // usage text.
    const ProgramResult refused = run({"--list", "--pad", "kivsim/mono/hid"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.starts_with(
        "sign: --list takes no other option than --json, not \"--pad\"\nUsage: sign "))
        << refused.err;
}

TEST_F(SignScript, PadIsChosenByPathIdsOrSerial) {
    // m2 is given its own serial by eserial, while m3 shares mono's serial. That makes the ids fit
    // three pads, KIVM320000001 fit two, and KIVM320000077 only m2.
    start({"mono", "mono,name=m2,eserial=KIVM320000077", "mono,name=m3", "colour"});
    struct Case {
        const char* pad;
        int status;
        std::string chosenOrError;
    };
    // Status 4 means a pad was chosen and the time limit ended the capture, 2 means more than one
    // pad fits, and 6 means none does. The upper-case ids without a release still pick colour.
    const Case cases[] = {
        {"kivsim/colour/hid", 4, "kivsim/colour/hid"},
        {"2b7a:00a5:0203", 4, "kivsim/colour/hid"},
        {"2B7A:00A5", 4, "kivsim/colour/hid"},
        {"KIVC800000002", 4, "kivsim/colour/hid"},
        {"KIVM320000077", 4, "kivsim/m2/hid"},
        {"2b7a:00a1:0100", 2,
         "sign: --pad 2b7a:00a1:0100 fits 3 pads: kivsim/mono/hid, kivsim/m2/hid, "
         "kivsim/m3/hid; name one by its path\n"},
        {"KIVM320000001", 2,
         "sign: --pad KIVM320000001 fits 2 pads: kivsim/mono/hid, kivsim/m3/hid; name one by "
         "its path\n"},
        {"2b7a:0bad:0100", 6, "sign: no pad has the ids 2b7a:0bad:0100\n"},
        {"NOSUCHSERIAL", 6, "sign: no pad has the serial NOSUCHSERIAL\n"},
        {"kivsim/nothing/hid", 6, "sign: no pad at kivsim/nothing/hid\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad);
        const ProgramResult result = run(captureArguments(c.pad));
        EXPECT_EQ(result.exitCode, c.status) << result.err;
        if (c.status == 4) {
            EXPECT_EQ(chosenPad(result), c.chosenOrError);
        } else {
            EXPECT_EQ(result.err, c.chosenOrError);
            EXPECT_EQ(eventLines(result.out).back()["event"].toString(), "end");
        }
        // Each case waits until every pad is closed, so the next run does not find one still open
        // from the one before.
        EXPECT_TRUE(sim_->waitEveryPadClosed()) << sim_->log();
    }
}

TEST_F(SignScript, ABusyPadIsPassedOverUnlessNamed) {
    start({"mono", "colour"});
    const fs::path json = output_ / "s.json";
    {
        const auto held = sim_->hold("kivsim/mono/hid", true);
        ASSERT_EQ(held.result(), 0);
        // With no --pad the program chooses for itself, and mono is held exclusively. The long
        // limit makes the OK tap, not the time limit, end the capture.
        auto signing = launch({"--headless", "--timeout", "60", "--json", json.string()});
        // The trace is sent only once colour shows the prompt, which also proves colour was the
        // pad chosen.
        ASSERT_TRUE(sim_->waitFor("log colour: image shown", std::chrono::seconds(30)))
            << sim_->log();
        sim_->control("sign colour " + std::string(restTrace) + " then " +
                      tapOn(Button::ok, 800, 480));
        const ProgramResult result = signing->wait();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // Without --events nothing goes to standard output, since the signature went to the JSON
        // file.
        EXPECT_EQ(result.out + result.err, "");
        std::ifstream in(json);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(parseJson(text).object()["pad"].toObject()["path"].toString(),
                  "kivsim/colour/hid");

        // Named, a busy pad is not passed over.
        const ProgramResult named = run({"--headless", "--pad", "kivsim/mono/hid"});
        // A pad held by another program gives status 7, here with the connect failure as the
        // message.
        EXPECT_EQ(named.exitCode, 7);
        EXPECT_EQ(named.out, "");
        EXPECT_EQ(named.err, "sign: connect(kivsim/mono/hid) failed: The process cannot access "
                             "the file because it is being used by another process. "
                             "(win32api:32)\n");

        // A shared hold is enough for sign to count colour as busy.
        const auto heldToo = sim_->hold("kivsim/colour/hid", false);
        ASSERT_EQ(heldToo.result(), 0);
        const ProgramResult everyBusy = run({"--headless", "--events", "--json", json.string()});
        EXPECT_EQ(everyBusy.exitCode, 7);
        EXPECT_EQ(everyBusy.err, "sign: every pad is held by another program: "
                                 "kivsim/mono/hid, kivsim/colour/hid\n");
        const auto events = eventLines(everyBusy.out);
        // With every pad busy, the only event is the end, carrying reason "busy" and the same
        // status 7 as the exit.
        ASSERT_EQ(events.size(), 1U) << everyBusy.out;
        EXPECT_EQ(events[0]["reason"].toString(), "busy");
        EXPECT_EQ(events[0]["status"].toInt(), 7);
        const ProgramResult serialOfBusy = run({"--headless", "--pad", "KIVM320000001"});
        EXPECT_EQ(serialOfBusy.exitCode, 7);
        // A serial that fits only a busy pad is reported as not found among the free pads, with
        // the held pads named.
        EXPECT_EQ(serialOfBusy.err,
                  "sign: no pad has the serial KIVM320000001 among the free pads; held by "
                  "another program: kivsim/mono/hid, kivsim/colour/hid\n");
    }
    sim_->control("unplug mono");
    sim_->control("unplug colour");
    // No pad at all gives status 6, and nothing goes to standard output even with --json given.
    const ProgramResult none = run({"--headless", "--json", json.string()});
    EXPECT_EQ(none.exitCode, 6);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "sign: no pad found\n");
}

TEST_F(SignScript, VersionAndUsageOfTheScriptingOptions) {
    start({"mono"});
    const ProgramResult version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // KIV_PROJECT_VERSION is concatenated as a string literal, so the check follows whatever
    // version the build sets.
    EXPECT_EQ(version.out, "kiv-sign " KIV_PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");
    struct Case {
        std::vector<std::string> arguments;
        const char* errorStart;
    };
    const Case cases[] = {
        {{"--events"},
         "sign: the events and the signature cannot both go to standard output: give the "
         "signature a file (--svg, --png or --json FILE) or the events another descriptor "
         "(--events-fd N)\nUsage: sign "},
        {{"--events", "--svg", "-"}, "sign: the events and the signature cannot both go to "},
        {{"--events", "--events-fd", "3"}, "sign: --events and --events-fd cannot both be given\n"},
        {{"--events-fd", "x"}, "sign: --events-fd takes a file descriptor number from 1, not "},
        {{"--events-fd", "47"}, "sign: --events-fd 47: not a descriptor open for writing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorStart);
        const ProgramResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(c.errorStart)) << result.err;
    }
    // Neither the version nor a usage error may open a pad or draw on one.
    expectNoPadTouched();
}

// A Clear and an OK: each stroke's pen down and up with its sample count, both buttons taken,
// the forgetting, and the end, in the order they happened.
TEST_F(SignScript, EventsFollowTheSigningInOrder) {
    start({"mono"});
    // The signature goes to a file, so standard output carries only the events.
    auto signing = launch(
        {"--headless", "--timeout", "60", "--events", "--json", (output_ / "s.json").string()});
    ASSERT_TRUE(sim_->waitFor("log mono: image shown", std::chrono::seconds(30))) << sim_->log();
    // One control line chains the loop trace, a Clear tap, the rest trace and an OK tap on mono's
    // 320x200 screen.
    sim_->control("sign mono " + std::string(loopTrace) + " then " +
                  tapOn(Button::clear, 320, 200) + " then " + restTrace + " then " +
                  tapOn(Button::ok, 320, 200));
    const ProgramResult result = signing->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::vector<std::string> expected{"pad kivsim/mono/hid", "prompt"};
    // The expected sample counts come from the trace files themselves, so changing a trace does
    // not need this test changed.
    for (const std::size_t size : strokeSizes(loopTrace)) {
        expected.insert(expected.end(), {"penDown", "penUp " + std::to_string(size)});
    }
    // A Clear tap is told twice: as the button taken, then as the clear event.
    expected.insert(expected.end(), {"button clear pad taken", "clear"});
    for (const std::size_t size : strokeSizes(restTrace)) {
        expected.insert(expected.end(), {"penDown", "penUp " + std::to_string(size)});
    }
    expected.insert(expected.end(), {"button ok pad taken", "end ok 0"});

    std::vector<std::string> seen;
    double last = 0;
    for (const QJsonObject& event : eventLines(result.out)) {
        const std::string name = event["event"].toString().toStdString();
        std::string said = name;
        // Each event is cut down to a short string holding only the fields that matter for the
        // order check.
        if (name == "pad") {
            said += " " + event["path"].toString().toStdString();
        } else if (name == "penUp") {
            said += " " + std::to_string(event["samples"].toInt());
        } else if (name == "button") {
            said += " " + event["button"].toString().toStdString() + " " +
                    event["on"].toString().toStdString() +
                    (event["taken"].toBool() ? " taken" : " not taken");
        } else if (name == "end") {
            said += " " + event["reason"].toString().toStdString() + " " +
                    std::to_string(event["status"].toInt(-1));
        }
        seen.push_back(said);
        // Times never go backwards. With -1 as the default, an event without "t" fails against a
        // last value that starts at 0.
        EXPECT_GE(event["t"].toDouble(-1), last) << said;
        last = event["t"].toDouble();
        // Nothing of the signature's shape goes out with the events.
        EXPECT_FALSE(event.contains("x") || event.contains("y") || event.contains("pressure"));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(sim_->waitFor("closed mono")) << sim_->log();
}

// On a descriptor of their own the events leave standard output to the SVG.
TEST_F(SignScript, EventsOnADescriptorBesideTheSvgOnStandardOutput) {
    start({"mono"});
    const fs::path events = output_.parent_path() / "events.jsonl";
    // The shell opens descriptor 3 on the events file and then execs sign, so sign inherits it. $0
    // and $1 are the two arguments after the script.
    auto signing = launch({"-c", "exec \"$0\" --headless --timeout 60 --events-fd 3 3>\"$1\"",
                           programPath("sign"), events.string()},
                          "/bin/sh");
    ASSERT_TRUE(sim_->waitFor("log mono: image shown", std::chrono::seconds(30))) << sim_->log();
    sim_->control("sign mono " + std::string(restTrace) + " then " + tapOn(Button::ok, 320, 200));
    const ProgramResult result = signing->wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // With no output option given, the SVG goes to standard output.
    EXPECT_TRUE(result.out.starts_with("<?xml")) << result.out.substr(0, 100);
    std::ifstream in(events);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto lines = eventLines(text);
    // At least the pad event, something between, and the end.
    ASSERT_GE(lines.size(), 3U) << text;
    EXPECT_EQ(lines.front()["event"].toString(), "pad");
    EXPECT_EQ(lines.back()["event"].toString(), "end");
    EXPECT_EQ(lines.back()["reason"].toString(), "ok");
    EXPECT_TRUE(sim_->waitFor("closed mono")) << sim_->log();
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
