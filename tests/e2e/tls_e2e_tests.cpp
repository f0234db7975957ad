// The programs against kivsim's TLS pads beside HID pads, run as processes; every check
// compares the whole output. Also the programs on a machine without the TLS libraries.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsInterface.h"
#include "sdk/usb/Discovery.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/identify/IdentifyAction.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;

// A HID pad, the TLS pad that is reset out of band (0xA9) and another TLS pad (0xA8).
const std::vector<std::string> mixedPads{"mono", "tls", "tls-a8"};

// One program's run against mixedPads: the caption and lines are joined by consoleOutput into the
// exact expected stdout. exitCode defaults to 0, so only a case that expects a failed pad sets it.
struct ConsoleRun {
    const char* program;
    std::string caption;
    std::vector<std::string> lines;
    int exitCode = 0;
};

// googletest calls this overload to print a parameter in failure messages; only the program name
// is printed, not its expected lines.
void PrintTo(const ConsoleRun& run, std::ostream* out) {
    *out << run.program;
}

class MixedPads : public testing::TestWithParam<ConsoleRun> {};

// Each run starts a fresh simulator with the three pads, so no state carries over between
// programs. The expected lines put the HID pad first, then the TLS pads in path order. Stderr must
// stay empty even when a pad fails, as in rebootcon's case with exit code 1.
TEST_P(MixedPads, HidPadsFirstThenTlsPadsByPath) {
    const ConsoleRun& run = GetParam();
    SimProcess sim(mixedPads);

    const ProgramResult result = runProgram(run.program, consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, run.exitCode);
    EXPECT_EQ(result.out, consoleOutput(run.caption, run.lines));
    EXPECT_EQ(result.err, "");
}

// The name generator turns each program name into the instance's suffix, so these names must stay
// unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Programs, MixedPads,
    testing::Values(
        ConsoleRun{"rollcall",
                   "Orvane Kiv Series - Identify Tablets",
                   {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - ok",
                    "kivsim/tls/tls - KIV-T800   fw: 3.02.7 - ok",
                    "kivsim/tls-a8/tls - KIV-T640   fw: 3.02.7 - ok"}},
        ConsoleRun{"wipecon",
                   "Orvane Kiv Series - Clear Tablet Screens",
                   {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - done",
                    "kivsim/tls/tls - KIV-T800   fw: 3.02.7 - done",
                    "kivsim/tls-a8/tls - KIV-T640   fw: 3.02.7 - done"}},
        ConsoleRun{"refreshcon",
                   "Orvane Kiv Series - Soft Reset",
                   {"2b7a:00a1:0100  - done", "kivsim/tls/tls - done", "kivsim/tls-a8/tls - done"}},
        // The reset tools open TLS pads out of band only: 0xA9 is reset by its out-of-band
        // command, any other TLS pad has no session to take the Reset report.
        ConsoleRun{"rebootcon",
                   "Orvane Kiv Series - Hardware Reset",
                   {"2b7a:00a1:0100  - done", "kivsim/tls/tls - done (via OOB)",
                    "kivsim/tls-a8/tls -   - failed (exception) not_connected_error"},
                   1}),
    [](const testing::TestParamInfo<ConsoleRun>& param) { return param.param.program; });

// Only the 0xA9 pad is present. The simulator log must show out-of-band command 4 and no TLS
// session or handshake, so the reset never opens a session.
TEST(TlsPrograms, TheOutOfBandResetSendsCommand4AndNoReport) {
    SimProcess sim({"tls"});

    const ProgramResult result = runProgram("rebootcon", consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.out, consoleOutput("Orvane Kiv Series - Hardware Reset",
                                        {"kivsim/tls/tls - done (via OOB)"}));
    const std::string log = sim.log();
    EXPECT_NE(log.find("tls: out-of-band command 4"), std::string::npos) << log;
    EXPECT_EQ(log.find("TLS session"), std::string::npos) << "no session for a reset:\n" << log;
    EXPECT_EQ(log.find("TLS handshake"), std::string::npos) << log;
}

// Drives the library in the test process rather than running a program. The path comes from TLS
// discovery on the simulated device tree. connect is asserted false, which is how its success
// shows here. The opening request is made and its result discarded before a Protocol is layered on
// the same transport.
TEST(TlsPrograms, IdentifyShowsTlsAsTheEncryptionOfATlsPad) {
    SimProcess sim({"tls"});
    const auto platform = Platform::makeSimPlatform(sim.directory());
    const auto paths = Kiv::getTlsDevicePaths(platform->deviceTree());
    ASSERT_EQ(paths, std::vector<std::wstring>{L"kivsim/tls/tls"});
    Kiv::TlsInterface transport(*platform);
    ASSERT_FALSE(transport.connect(paths[0], Kiv::ConnectMode::Tls));
    static_cast<void>(transport.openingRequest());
    Kiv::Protocol protocol(transport);

    const PadIdentity identity = readPadIdentity(protocol);

    EXPECT_EQ(identity.encryption, L"TLS");
    // The encryption must appear in the identification text as a whole line of its own.
    EXPECT_NE(composeIdentificationText(protocol, identity).text.find(L"\nEncryption: TLS\n"),
              std::wstring::npos);
}

// The control command keeps the TLS pad from answering the handshake. The HID pad is still served,
// while the TLS pad ends in timeout_error and the program exits 1.
TEST(TlsPrograms, AHandshakeThatNeverEndsFailsThePadAfterItsTimeLimit) {
    SimProcess sim({"mono", "tls"});
    sim.control("silent tls handshake");

    const ProgramResult result = runProgram("rollcall", consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, consoleOutput("Orvane Kiv Series - Identify Tablets",
                                        {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - ok",
                                         "kivsim/tls/tls  - failed (exception) timeout_error"}));
}

// padcast writes nothing on success, so the result is read from the simulator: its log for both
// pads, and the TLS pad's screen image file.
TEST(TlsPrograms, PadcastSendsThePictureToHidAndTlsPads) {
    SimProcess sim({"mono", "tls"});

    const ProgramResult result =
        runProgram("padcast", consoleEnvironment(sim.directory()), {KIV_DEMO_PICTURE});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::string log = sim.log();
    EXPECT_NE(log.find("mono: image shown"), std::string::npos) << log;
    EXPECT_NE(log.find("tls: image shown (24-bit colour over bulk"), std::string::npos) << log;
    const QImage screen(QString::fromStdString(sim.screen("tls").string()));
    ASSERT_FALSE(screen.isNull());
    // One pixel that is not pure white is taken as proof that the picture, not a cleared screen,
    // reached the TLS pad.
    EXPECT_NE(screen.pixel(400, 240), qRgb(255, 255, 255)) << "the picture, not a white screen";
}

// Hides the TLS libraries from a program.
class WithoutTlsLibraries : public testing::Test {
protected:
    // Creates the empty directory before use, then points KIV_OPENSSL_DIR at it so the program
    // finds no TLS libraries there. Every other variable comes from the usual console environment.
    EnvironmentChanges environment(const SimProcess& sim) const {
        std::filesystem::create_directories(empty_.path());
        EnvironmentChanges changes = consoleEnvironment(sim.directory());
        changes["KIV_OPENSSL_DIR"] = empty_.path().string();
        return changes;
    }

private:
    // The scratch path is used as a directory, not as a file.
    ScratchFile empty_{"no-openssl"};
};

// Each TLS pad gets its own line naming the missing library, and that line has no pad-status
// prefix. The HID pad is still cleared, yet the exit code is 1. The log must hold no TLS entry for
// the tls pad.
TEST_F(WithoutTlsLibraries, TheRunnerSaysSoForEachTlsPadAndServesTheHidPads) {
    SimProcess sim(mixedPads);

    const ProgramResult result = runProgram("wipecon", environment(sim));

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, consoleOutput("Orvane Kiv Series - Clear Tablet Screens",
                                        {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - done",
                                         "cannot connect as TLS dll not present: kivsim/tls/tls",
                                         "cannot connect as TLS dll not present: "
                                         "kivsim/tls-a8/tls"}));
    EXPECT_EQ(sim.log().find("tls: TLS"), std::string::npos) << "no TLS pad was touched";
}

// Unlike wipecon, padcast exits 0 with empty output when the TLS libraries are missing. The log
// must hold no line at all for the tls pad.
TEST_F(WithoutTlsLibraries, PadcastSkipsTheTlsPadsSilently) {
    SimProcess sim({"mono", "tls"});

    const ProgramResult result = runProgram("padcast", environment(sim), {KIV_DEMO_PICTURE});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const std::string log = sim.log();
    EXPECT_NE(log.find("mono: image shown"), std::string::npos) << log;
    EXPECT_EQ(log.find("tls: "), std::string::npos) << "the TLS pad was skipped:\n" << log;
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
