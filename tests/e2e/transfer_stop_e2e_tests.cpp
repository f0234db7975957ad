// A picture that takes long to send, ended by what ends the program: sign's time limit or a
// signal. The program ends within about a second of it, and the pad is not left half-way
// through the picture: once the program has gone, it serves the next one.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;
using Clock = std::chrono::steady_clock;

// A colour pad whose bulk pipe takes 120 kB/s: its 24-bit picture (1.15 MB) takes about
// 9.6 s, within the transfer's bound but far longer than any case here runs. (A huge screen
// over reports would do too, but under the sanitizers drawing it alone outlasts a request.)
const std::string bigPad = "colour,name=big";
constexpr const char* slowPipe = "slow big 120000";

struct StopCase {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;
    int signal = 0;    // 0: the program's own time limit ends it
    int exitCode = -1; // -1: ended by the signal
    std::string err;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class TransferStop : public testing::TestWithParam<StopCase> {};

TEST_P(TransferStop, EndsTheProgramWithinASecondAndLeavesThePadReady) {
    const StopCase& c = GetParam();
    const SimProcess sim({bigPad});
    sim.control(slowPipe);
    sim.control("sign big pause 1"); // no pen presses a button of sign's prompt
    const ScratchFile box("box.json");
    EnvironmentChanges environment = consoleEnvironment(sim.directory());
    environment["QT_QPA_PLATFORM"] = "offscreen";
    environment["KIV_MESSAGEBOX_REPORT"] = box.path().string();

    ProgramRun run(c.program, c.arguments, environment);
    ASSERT_TRUE(sim.waitFor("log big: image started", 30s)) << sim.log();
    if (c.signal != 0) {
        ::kill(run.pid(), c.signal);
    }
    const auto stopped = Clock::now();
    const ProgramResult result = run.wait(60s);
    // The whole picture would take far longer; a second to stop, the rest is slack.
    EXPECT_LT(Clock::now() - stopped, 5s) << "the transfer ran on";
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(box.path())) << "a box was shown";

    EXPECT_TRUE(sim.waitFor("closed big")) << sim.log();
    EXPECT_TRUE(sim.waitFor("status big 0x00")) << "the pad was left taking a picture\n"
                                                << sim.control("list");
    const ProgramResult next =
        ProgramRun("wipecon", {}, consoleEnvironment(sim.directory())).wait(20s);
    EXPECT_EQ(next.out, consoleOutput("Orvane Kiv Series - Clear Tablet Screens",
                                      {"2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 - done"}));
}

// SIGKILL leaves no program a chance to end its picture: the pad keeps waiting for the rest of
// it, and wipecon says so rather than that the pad is not functioning. A soft reset ends it.
TEST(PadLeftInAPicture, IsNamedByWipeconAndServedAfterASoftReset) {
    const SimProcess sim({bigPad});
    sim.control(slowPipe);
    ProgramRun padcast("padcast", {KIV_DEMO_PICTURE}, consoleEnvironment(sim.directory()));
    ASSERT_TRUE(sim.waitFor("log big: image started", 30s)) << sim.log();
    ::kill(padcast.pid(), SIGKILL);
    padcast.wait(10s);
    ASSERT_TRUE(sim.waitFor("closed big")) << sim.log();

    const auto run = [&sim](const char* program) {
        return ProgramRun(program, {}, consoleEnvironment(sim.directory())).wait(20s).out;
    };
    const std::string pad = "2b7a:00a5:0203  - ";
    EXPECT_EQ(run("wipecon"),
              consoleOutput("Orvane Kiv Series - Clear Tablet Screens",
                            {pad + "KIV-C800   fw: 1.10.7 -   - failed (exception) EraseScreen "
                                   "refused: the pad is in the middle of a picture (status 1, "
                                   "image) until a soft reset"}));
    EXPECT_EQ(run("refreshcon"), consoleOutput("Orvane Kiv Series - Soft Reset", {pad + "done"}));
    EXPECT_EQ(run("wipecon"), consoleOutput("Orvane Kiv Series - Clear Tablet Screens",
                                            {pad + "KIV-C800   fw: 1.10.7 - done"}));
}

const std::vector<std::string> signArguments(const char* timeout) {
    return {"--headless", "--timeout", timeout, "--pad", "kivsim/big/hid"};
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TransferStop,
    testing::Values(StopCase{"SignTimeout", "sign", signArguments("4"), 0, 4,
                             "sign: no OK within 4 s; nothing written\n"},
                    StopCase{"SignSigint", "sign", signArguments("60"), SIGINT, 3,
                             "sign: interrupted by SIGINT; nothing written\n"},
                    StopCase{"PadcastSigint", "padcast", {KIV_DEMO_PICTURE}, SIGINT},
                    StopCase{"PadcastSigterm", "padcast", {KIV_DEMO_PICTURE}, SIGTERM},
                    StopCase{"RollcallSigint", "rollcall", {}, SIGINT},
                    StopCase{"IdentifySigterm", "Identify", {}, SIGTERM}),
    [](const testing::TestParamInfo<StopCase>& c) { return std::string(c.param.name); });

} // namespace
} // namespace Tabrix::Kivutilities::Testing
