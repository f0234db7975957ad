// The runner-based programs, run as processes against kivsim; every check compares the whole
// output.

#include "e2e/BrokenSimulator.h"
#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "e2e/ScreenFile.h"
#include "sdk/protocol/Protocol.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "utility/cpp/platform/sim/SimPlatform.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;

// Each caption is the first line of a console program's output and the title of its window twin's
// box.
const std::string clearCaption = "Orvane Kiv Series - Clear Tablet Screens";
const std::string softResetCaption = "Orvane Kiv Series - Soft Reset";
const std::string hardwareResetCaption = "Orvane Kiv Series - Hardware Reset";
const std::string identifyCaption = "Orvane Kiv Series - Identify Tablets";

// One pair of programs and what each does to the plain "mono" pad.
struct Tool {
    // Names the console twin; the parameterised console tests also use it as the test name suffix.
    const char* console;
    const char* window;
    const std::string* caption;
    std::string monoDone;          // the mono pad's text after " - "
    std::string whenBusyAfterWork; // ... when its status stays busy after the command
    // Set to 0 for the hardware reset, whose `whenBusyAfterWork` line also reads "done".
    int exitWhenBusyAfterWork;     // 1 when that line says the pad failed
    // True only for the hardware reset, which still reaches a pad that another process holds
    // shared.
    bool reachesSharedHeldPad;
    // Searched for in the simulator's log when the program has no output that could be read.
    std::string workLogged; // kivsim's log line once the command reached the pad
};

// gtest calls this to print a parameter in test names and failure messages; without it the struct
// would be printed as raw bytes.
void PrintTo(const Tool& tool, std::ostream* out) {
    *out << tool.console;
}

const Tool clearTool{"wipecon",
                     "wipe",
                     &clearCaption,
                     "KIV-M320   fw: 1.0a - done",
                     "KIV-M320   fw: 1.0a -   - failed (exception) timeout_error",
                     1,
                     false,
                     "mono: screen erased"};
const Tool softResetTool{"refreshcon",
                         "refresh",
                         &softResetCaption,
                         "done",
                         "  - failed (exception) timeout_error",
                         1,
                         false,
                         "mono: soft reset"};
const Tool hardwareResetTool{"rebootcon", "reboot", &hardwareResetCaption, "done", "done",
                             0,           true,     "mono: hardware reset"};
const Tool identifyTool{"rollcall",
                        "Identify",
                        &identifyCaption,
                        "KIV-M320   fw: 1.0a - ok",
                        "KIV-M320   fw: 1.0a -   - failed (exception) timeout_error",
                        1,
                        false,
                        "mono: image shown"};

// Each pad line for the default pad starts with this identity; pads with other settings have their
// own identity strings in the expected lines.
const std::string monoIdentity = "2b7a:00a1:0100  - ";

// Runs every case once for each tool in the `Values` list below.
class ConsoleProgram : public testing::TestWithParam<Tool> {};

TEST_P(ConsoleProgram, WithoutPadsPrintsNone) {
    const Tool& tool = GetParam();
    SimProcess sim({"mono"});
    // The pad is unplugged after the simulator starts, so the simulator still serves but lists no
    // device.
    sim.control("unplug mono");

    const ProgramResult result = runProgram(tool.console, consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, consoleOutput(*tool.caption, {}));
    EXPECT_EQ(result.err, "");
}

TEST_P(ConsoleProgram, OnePad) {
    const Tool& tool = GetParam();
    SimProcess sim({"mono"});

    const ProgramResult result = runProgram(tool.console, consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, consoleOutput(*tool.caption, {monoIdentity + tool.monoDone}));
    EXPECT_EQ(result.err, "");
}

// The slow pad is listed first and is still printed first, so lines follow discovery order rather
// than the order in which pads finish.
TEST_P(ConsoleProgram, PadsInDiscoveryOrderWhenTheFirstIsSlow) {
    const Tool& tool = GetParam();
    // The first pad stays busy for ten status reads after each command; the second for one.
    SimProcess sim({"mono,name=slow,busyreads=10,busyms=2000", "mono,name=quick,product=a3,"
                                                               "release=0200,busyreads=1"});

    const ProgramResult result = runProgram(tool.console, consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, consoleOutput(*tool.caption, {monoIdentity + tool.monoDone,
                                                        "2b7a:00a3:0200  - " + tool.monoDone}));
}

TEST_P(ConsoleProgram, PadHeldByAnotherProgram) {
    const Tool& tool = GetParam();
    const std::string heldLine = monoIdentity + "connect failed win32api:32";
    // Each pass builds its own simulator, and the holder is released at the end of the pass.
    for (const bool heldExclusively : {false, true}) {
        SCOPED_TRACE(heldExclusively ? "held exclusively" : "held shared");
        SimProcess sim({"mono"});
        const SimProcess::Holder holder = sim.hold("kivsim/mono/hid", heldExclusively);
        // Stops this test if the hold itself failed, since the later checks would mean nothing.
        ASSERT_EQ(holder.result(), 0);

        const ProgramResult result = runProgram(tool.console, consoleEnvironment(sim.directory()));

        // Only the hardware reset opens shared, and so reaches a pad held shared.
        const bool reached = tool.reachesSharedHeldPad && !heldExclusively;
        // A pad that is not reached gives the `heldLine` text and exit code 1.
        EXPECT_EQ(result.exitCode, reached ? 0 : 1);
        EXPECT_EQ(result.out, consoleOutput(*tool.caption,
                                            {reached ? monoIdentity + tool.monoDone : heldLine}));
    }
}

TEST_P(ConsoleProgram, PadThatStaysBusyAfterTheCommand) {
    const Tool& tool = GetParam();
    // The busy settings are chosen so the pad stays busy past the program's own wait.
    SimProcess sim({"mono,busyreads=1000,busyms=60000"});

    const ProgramResult result = runProgram(tool.console, consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, tool.exitWhenBusyAfterWork);
    EXPECT_EQ(result.out, consoleOutput(*tool.caption, {monoIdentity + tool.whenBusyAfterWork}));
}

// The generator names each instance after its console program, for example `OnePad/wipecon`.
INSTANTIATE_TEST_SUITE_P(Tools, ConsoleProgram,
                         testing::Values(clearTool, softResetTool, hardwareResetTool, identifyTool),
                         [](const testing::TestParamInfo<Tool>& param) {
                             return std::string(param.param.console);
                         });

TEST(Wipecon, UnavailablePadTimesOutBeforeReading) {
    SimProcess sim({"mono", "a2"});
    // Only the first pad is made unavailable; the second still reports done, and the one failure
    // makes the exit code 1.
    sim.control("busy mono 255");

    const ProgramResult result = runProgram("wipecon", consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              consoleOutput(clearCaption, {monoIdentity + "  - failed (exception) timeout_error",
                                           "2b7a:00a2:0105  - KIV-M640   fw: 2.05.3 - done"}));
}

// The expected lines pin the program's own formatting: each model padded to a fixed width and each
// firmware text as the program derives it, which differs from the configured value.
TEST(Wipecon, ModelNamePaddingAndFirmwareTexts) {
    SimProcess sim({"mono,name=p1,model=abc,product=a2,fw=1.10",
                    "mono,name=p2,model=KIV-M640,product=a2,fw=2.5.3",
                    "mono,name=p3,model=ABCDEFGHI,product=a5,fw=1.16.7",
                    "mono,name=p4,product=a3,fw=2.5.3"});

    const ProgramResult result = runProgram("wipecon", consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              consoleOutput(clearCaption, {
                                              "2b7a:00a2:0100  - abc        fw: 1.0a - done",
                                              "2b7a:00a2:0100  - KIV-M640   fw: 2.05.3 - done",
                                              "2b7a:00a5:0100  - ABCDEFGHI  fw: 1.10.7 - done",
                                              "2b7a:00a3:0100  - KIV-M320   fw: 2.05 - done",
                                          }));
}

// Shows vertical stripes on every pad of the simulator, through the pad library.
void paintStripes(const SimProcess& sim) {
    const auto platform = Platform::makeSimPlatform(sim.directory());
    for (const auto& device : Kiv::getUsbPadDevices(platform->deviceTree())) {
        Kiv::UsbInterface pad(*platform);
        // `connect` yields a value that converts to false on success. `ASSERT_FALSE` returns from
        // this void helper on failure, skipping that pad's remaining steps.
        ASSERT_FALSE(pad.connect(device, true));
        Kiv::Protocol protocol(pad);
        const auto capability = protocol.getCapability();
        Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::StartImageData,
                                                 Kiv::opDirection::Set, 50ms);
        protocol.setStartImageData(0x00); // monochrome, in feature reports
        // One byte holds eight pixels of a row. For example, a 320×160 screen takes 40 × 160 =
        // 6400 bytes.
        const std::vector<std::uint8_t> pixels(
            std::size_t{capability.screenWidth} / 8 * capability.screenHeight, 0x0F);
        // Sends blocks of at most 253 bytes; 6400 bytes go as 25 full blocks and one of 75.
        for (std::size_t at = 0; at < pixels.size(); at += 253) {
            protocol.setImageDataBlock(
                std::span(pixels).subspan(at, std::min<std::size_t>(253, pixels.size() - at)));
        }
        protocol.setEndImageData();
        // Waits until the image has been taken, before disconnecting and moving to the next pad.
        Kiv::ProtocolHelper::waitForReady(protocol, 50ms);
        pad.disconnect();
    }
}

TEST(Wipecon, LeavesEveryScreenWhite) {
    SimProcess sim({"mono", "a2"});
    paintStripes(sim);
    // Asserting that the screens are striped first means a white result afterwards can only come
    // from the program.
    ASSERT_FALSE(isWhite(sim.screen("mono")));
    ASSERT_FALSE(isWhite(sim.screen("a2")));

    const ProgramResult result = runProgram("wipecon", consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out,
              consoleOutput(clearCaption, {monoIdentity + clearTool.monoDone,
                                           "2b7a:00a2:0105  - KIV-M640   fw: 2.05.3 - done"}));
    EXPECT_TRUE(isWhite(sim.screen("mono")));
    EXPECT_TRUE(isWhite(sim.screen("a2")));
}

TEST(Refreshcon, PadUnpluggedDuringTheReadyWait) {
    SimProcess sim({"mono,busyreads=1000,busyms=60000"});
    // `ProgramRun` is used directly, not `runProgram`, so the test can act on the simulator while
    // the program runs.
    ProgramRun run("refreshcon", {}, consoleEnvironment(sim.directory()));

    // From its reset on, the pad stays busy for longer than the whole ready wait.
    ASSERT_TRUE(sim.waitFor("log mono: soft reset", 60s)) << sim.log();
    sim.control("unplug mono");
    const ProgramResult result = run.wait();

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              consoleOutput(softResetCaption,
                            {monoIdentity + "  - failed (exception) device_removed_error"}));
}

TEST(HardwareReset, ForceSwitchChangesNothing) {
    // Every switch must give the same result as none. The console program is checked on standard
    // output and the window program on its box report.
    for (const char* program : {"rebootcon", "reboot"}) {
        for (const char* argument : {"/force", "-FORCE", "/other"}) {
            SCOPED_TRACE(std::string(program) + " " + argument);
            SimProcess sim({"mono"});
            ScratchFile report("box.json");
            auto environment = offscreenEnvironment(sim.directory(), report.path());

            const ProgramResult result = runProgram(program, environment, {argument});

            EXPECT_EQ(result.exitCode, 0);
            const std::string expected = runText({monoIdentity + "done"});
            if (std::string(program) == "rebootcon") {
                EXPECT_EQ(result.out, hardwareResetCaption + "\n" + expected + "\n");
            } else {
                EXPECT_EQ(readMessageBoxReport(report.path()).text, expected);
            }
        }
    }
}

class WindowProgram : public testing::TestWithParam<Tool> {};

TEST_P(WindowProgram, ShowsOneInformationBoxWithTheText) {
    const Tool& tool = GetParam();
    SimProcess sim({"mono"});
    ScratchFile report("box.json");

    const ProgramResult result =
        runProgram(tool.window, offscreenEnvironment(sim.directory(), report.path()));

    EXPECT_EQ(result.exitCode, 0);
    // A window program on the offscreen platform writes nothing to standard output; its text,
    // without the caption, goes into the box.
    EXPECT_EQ(result.out, "");
    const MessageBoxReport box = readMessageBoxReport(report.path());
    EXPECT_EQ(box.title, *tool.caption);
    EXPECT_EQ(box.text, runText({monoIdentity + tool.monoDone}));
    EXPECT_EQ(box.icon, "information");
    // `visibleWindows` reads -1 when the report lacks that field, which also fails this check.
    EXPECT_EQ(box.visibleWindows, 1) << "the box is the only window";
}

TEST_P(WindowProgram, WithoutPadsShowsNone) {
    const Tool& tool = GetParam();
    SimProcess sim({"mono"});
    sim.control("unplug mono");
    ScratchFile report("box.json");

    const ProgramResult result =
        runProgram(tool.window, offscreenEnvironment(sim.directory(), report.path()));

    EXPECT_EQ(result.exitCode, 0);
    const MessageBoxReport box = readMessageBoxReport(report.path());
    EXPECT_EQ(box.title, *tool.caption);
    EXPECT_EQ(box.text, runText({}));
}

TEST_P(WindowProgram, WithoutDisplayDoesItsJobAndWritesTheTextToStandardError) {
    const Tool& tool = GetParam();
    // The last case: the user picked the offscreen platform, where nobody could close a box.
    for (const char* display : {"", ":9999", "offscreen"}) {
        SCOPED_TRACE(display);
        SimProcess sim({"mono"});
        auto environment = noDisplayEnvironment(sim.directory());
        // The empty case leaves `DISPLAY` unset.
        if (std::string_view(display) == "offscreen") {
            environment["QT_QPA_PLATFORM"] = display;
        } else if (*display != '\0') {
            environment["DISPLAY"] = display;
        }

        const ProgramResult result = runProgram(tool.window, environment);

        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
        // With no box available, standard error carries the same caption and text the console twin
        // prints.
        EXPECT_EQ(result.err, consoleOutput(*tool.caption, {monoIdentity + tool.monoDone}));
    }
}

// Qt's own options change nothing: without a display the text still goes to standard error.
TEST_P(WindowProgram, QtOptionsOnTheCommandLineChangeNothing) {
    const Tool& tool = GetParam();
    const std::vector<std::vector<std::string>> argumentLists{
        {"-platform", "minimal"}, // a box there would wait for ever
        {"-platform", "xcb"},     // Qt would end the program: no display to connect to
    };
    for (const auto& arguments : argumentLists) {
        SCOPED_TRACE(arguments[1]);
        SimProcess sim({"mono"});

        const ProgramResult result =
            ProgramRun(tool.window, arguments, noDisplayEnvironment(sim.directory())).wait(60s);

        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, consoleOutput(*tool.caption, {monoIdentity + tool.monoDone}));
    }
}

TEST_P(WindowProgram, WithoutDisplayAndStandardErrorClosedDoesItsJobAndExitsZero) {
    const Tool& tool = GetParam();
    SimProcess sim({"mono"});

    const ProgramResult result =
        ProgramRun(tool.window, {}, noDisplayEnvironment(sim.directory()), ErrorOutput::closedPipe)
            .wait();

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(sim.log().find(tool.workLogged), std::string::npos) << sim.log();
}

TEST_P(WindowProgram, FailingDiscoveryShowsException) {
    const Tool& tool = GetParam();
    // Every request to this directory gets access denied, so discovery itself fails.
    const BrokenSimulator broken;
    ScratchFile report("box.json");

    const ProgramResult result =
        runProgram(tool.window, offscreenEnvironment(broken.directory(), report.path()));

    // A failed discovery gives exit code 1 and "exception!" as the box text, with the information
    // icon.
    EXPECT_EQ(result.exitCode, 1);
    const MessageBoxReport box = readMessageBoxReport(report.path());
    EXPECT_EQ(box.title, *tool.caption);
    EXPECT_EQ(box.text, "exception!");
    EXPECT_EQ(box.icon, "information");
}

TEST_P(WindowProgram, ConsoleTwinPrintsExceptionWhenDiscoveryFails) {
    const Tool& tool = GetParam();
    const BrokenSimulator broken;

    // The console twin gets the same broken simulator and prints the caption followed by
    // "exception!".
    const ProgramResult result = runProgram(tool.console, consoleEnvironment(broken.directory()));

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, *tool.caption + "\nexception!\n");
}

INSTANTIATE_TEST_SUITE_P(Tools, WindowProgram,
                         testing::Values(clearTool, softResetTool, hardwareResetTool, identifyTool),
                         [](const testing::TestParamInfo<Tool>& param) {
                             // Names each instance after its window program.
                             return std::string(param.param.window);
                         });

// A directory nobody serves still lists no pads, as specified; one line on standard error
// says why, so a typo or a stopped simulator is not mistaken for "no pads attached".
TEST(NoSimulator, ProgramsPrintNoneAndOneHintSayingWhy) {
    const ScratchFile empty("served-by-nobody");
    // `ScratchFile` only names the path, so it is made a directory here; the "typo" case below
    // points at a subdirectory that is never created.
    std::filesystem::create_directory(empty.path());
    const ScratchFile stale("stopped");
    std::filesystem::create_directory(stale.path());
    {
        // What a simulator killed outright leaves: a socket file nothing listens on.
        const unique_fd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (stale.path() / Platform::SimWire::deviceSocketName).string();
        // `sun_path` must hold the path plus its terminating NUL.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
    }
    struct Case {
        const char* program;
        std::filesystem::path directory;
        std::string reason;
        const std::string* caption;
    };
    // Each case covers one distinct reason, and each uses a different program.
    const std::vector<Case> cases{
        {"rollcall", empty.path() / "typo", "the directory does not exist", &identifyCaption},
        {"wipecon", empty.path(), "it has no kivsim socket", &clearCaption},
        {"rebootcon", stale.path(),
         "nothing answers on its socket (the kivsim that served it has stopped)",
         &hardwareResetCaption},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const ProgramResult result = runProgram(c.program, consoleEnvironment(c.directory));
        // A missing simulator still counts as success with no pads, and the hint goes only to
        // standard error.
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, consoleOutput(*c.caption, {}));
        EXPECT_EQ(result.err, "kiv: no simulator serves KIV_SIM_DIR=" + c.directory.string() +
                                  ": " + c.reason + ". Start one with \"kivsim --dir " +
                                  c.directory.string() +
                                  "\", or unset KIV_SIM_DIR to use real pads.\n");
    }
}

// KIV_DEBUG has one meaning: set to anything but the empty string, the library's debug lines
// join its hint on standard error, in console and window programs alike; what the program
// itself writes stays as it is.
TEST(NoSimulator, KivDebugSetAndNotEmptyAddsTheLibrarysDebugLines) {
    // `nobody`'s path is never created, so the hint names the missing directory.
    const ScratchFile nobody("served-by-nobody");
    const ScratchFile report("debug-box.json");
    const std::string hint = "kiv: no simulator serves KIV_SIM_DIR=" + nobody.path().string() +
                             ": the directory does not exist. Start one with \"kivsim --dir " +
                             nobody.path().string() +
                             "\", or unset KIV_SIM_DIR to use real pads.\n";
    const std::string debugLine = "kiv sim: no simulator answers at " + nobody.path().string();
    struct Case {
        const char* program;
        std::optional<std::string> debug;
        bool debugLines;
    };
    // Covers unset, empty and non-empty values for both a console and a window program.
    const std::vector<Case> cases{
        {"wipecon", std::nullopt, false}, {"wipecon", "", false}, {"wipecon", "1", true},
        {"wipe", std::nullopt, false},    {"wipe", "", false},    {"wipe", "yes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " KIV_DEBUG=" + c.debug.value_or("(unset)"));
        auto environment = std::string(c.program) == "wipe"
                               ? offscreenEnvironment(nobody.path(), report.path())
                               : consoleEnvironment(nobody.path());
        // `nullopt` removes the variable, and "" sets it to empty, which must behave like unset.
        environment["KIV_DEBUG"] = c.debug;
        const ProgramResult result = runProgram(c.program, environment);
        EXPECT_EQ(result.exitCode, 0);
        // Only the console program's standard output is compared; the window program puts its text
        // in a box.
        if (std::string(c.program) == "wipecon") {
            EXPECT_EQ(result.out, consoleOutput(clearCaption, {}));
        }
        if (!c.debugLines) {
            EXPECT_EQ(result.err, hint);
            continue;
        }
        // With debug on, only the presence of both lines is checked, not their order or any other
        // lines.
        EXPECT_NE(result.err.find(debugLine), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(hint), std::string::npos) << result.err;
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
