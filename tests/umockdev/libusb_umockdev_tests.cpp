// A composite pad on the Linux backend: its bulk interface found through the udev database,
// its usbfs node opened, and the picture sent over the bulk pipe through the system's libusb
// (libusb_wrap_sys_device, claiming, bulk URBs submitted and reaped). When libusb cannot be
// bound (a directory on LD_LIBRARY_PATH holds a libusb-1.0.so.0 that lacks one function, so
// the all-or-none load fails) the bulk path is lost and pictures go by feature reports. TLS
// pads are reached the same way: their out-of-band items as control transfers, the TLS
// session on their bulk pipes.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"
#include "umockdev/UmockdevBridgeProcess.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;

std::string pictureLine(const std::string& list, const std::string& pad) {
    const std::string start = pad + "/screen.png (";
    const auto at = list.find(start);
    if (at == std::string::npos) {
        return "(no screen line)";
    }
    const auto from = at + start.size();
    const auto end = list.find(")\n", from);
    return list.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Case {
    const char* program;
    bool libusb; // the system's; else an incomplete stand-in
    std::string caption;
    std::vector<std::string> lines;
    std::string colourScreen; // kivsim's word for the composite pad's screen afterwards
};

void PrintTo(const Case& entry, std::ostream* out) {
    *out << entry.program << (entry.libusb ? " with libusb" : " without libusb");
}

// kivsim closes a pipe once the bridge has seen the program close the node.
bool everyPipeClosed(const SimProcess& sim) {
    return sim.waitEveryPadClosed();
}

class UmockdevCompositePad : public testing::TestWithParam<Case> {};

TEST_P(UmockdevCompositePad, BulkInterfaceFoundAndUsedOrLost) {
    const Case& entry = GetParam();
    SimProcess sim({"mono", "colour"});
    const UmockdevBridgeProcess bridge(sim.directory());
    const ScratchFile standIn("libusb-1.0.so.0");
    std::filesystem::create_symlink(KIV_FAKE_LIBUSB_PARTIAL, standIn.path());
    auto environment = bridge.environment();
    if (!entry.libusb) {
        environment["LD_LIBRARY_PATH"] = standIn.path().parent_path().string();
    }

    const ProgramResult result = runProgram(entry.program, environment);

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, consoleOutput(entry.caption, entry.lines));
    EXPECT_EQ(result.err, "");
    const std::string list = sim.control("list");
    EXPECT_EQ(pictureLine(list, "colour"), entry.colourScreen) << list;
    EXPECT_EQ(fileText(bridge.root() / "usbfs-opens"), "/dev/bus/usb/001/003\n")
        << "the composite pad's usbfs node, opened once";
    EXPECT_TRUE(everyPipeClosed(sim)) << sim.control("list");
}

const std::string identifyCaption = "Orvane Kiv Series - Identify Tablets";
const std::string clearCaption = "Orvane Kiv Series - Clear Tablet Screens";
const std::vector<std::string> identified{"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - ok",
                                          "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 - ok"};
const std::vector<std::string> cleared{"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - done",
                                       "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 - done"};

INSTANTIATE_TEST_SUITE_P(
    Programs, UmockdevCompositePad,
    testing::Values(
        Case{"rollcall", true, identifyCaption, identified, "picture in 24-bit colour over bulk"},
        Case{"rollcall", false, identifyCaption, identified, "picture in 24-bit colour"},
        Case{"wipecon", true, clearCaption, cleared, "white (erased)"},
        Case{"wipecon", false, clearCaption, cleared, "white (erased)"}),
    [](const testing::TestParamInfo<Case>& param) {
        return std::string(param.param.program) + (param.param.libusb ? "" : "WithoutLibusb");
    });

struct TlsRun {
    const char* program;
    std::string caption;
    std::vector<std::string> lines;
    int exitCode = 0;
};

void PrintTo(const TlsRun& run, std::ostream* out) {
    *out << run.program;
}

class UmockdevTlsPads : public testing::TestWithParam<TlsRun> {};

TEST_P(UmockdevTlsPads, HidPadsFirstThenTlsPadsByPath) {
    const TlsRun& run = GetParam();
    SimProcess sim({"mono", "tls", "tls-a8"});
    const UmockdevBridgeProcess bridge(sim.directory());

    const ProgramResult result = runProgram(run.program, bridge.environment());

    EXPECT_EQ(result.exitCode, run.exitCode);
    EXPECT_EQ(result.out, consoleOutput(run.caption, run.lines));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(everyPipeClosed(sim)) << sim.control("list");
}

// The TLS pads' interfaces, by the ports the bridge gives them.
const std::string tlsPad = "/sys/devices/usb1/1-2/1-2:1.0";
const std::string tlsA8Pad = "/sys/devices/usb1/1-3/1-3:1.0";

INSTANTIATE_TEST_SUITE_P(
    Programs, UmockdevTlsPads,
    testing::Values(TlsRun{"rollcall",
                           identifyCaption,
                           {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - ok",
                            tlsPad + " - KIV-T800   fw: 3.02.7 - ok",
                            tlsA8Pad + " - KIV-T640   fw: 3.02.7 - ok"}},
                    TlsRun{"wipecon",
                           clearCaption,
                           {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - done",
                            tlsPad + " - KIV-T800   fw: 3.02.7 - done",
                            tlsA8Pad + " - KIV-T640   fw: 3.02.7 - done"}},
                    TlsRun{"refreshcon",
                           "Orvane Kiv Series - Soft Reset",
                           {"2b7a:00a1:0100  - done", tlsPad + " - done", tlsA8Pad + " - done"}},
                    TlsRun{"rebootcon",
                           "Orvane Kiv Series - Hardware Reset",
                           {"2b7a:00a1:0100  - done", tlsPad + " - done (via OOB)",
                            tlsA8Pad + " -   - failed (exception) not_connected_error"},
                           1}),
    [](const testing::TestParamInfo<TlsRun>& param) { return param.param.program; });

// A refused feature report fails as a failing USB device does on hidraw (EPIPE); a pad
// unplugged while libusb's bulk transfer crawls ends it as a removal.
TEST(UmockdevCompositePadFailures, MidTransferEndsThePadsLineWithTheFailure) {
    SimProcess sim({"mono", "colour"});
    sim.control("refuse mono 0x26");
    sim.control("slow colour 20000");
    const UmockdevBridgeProcess bridge(sim.directory());
    ProgramRun run("rollcall", {}, bridge.environment());
    ASSERT_TRUE(sim.waitFor("writing colour", 60s)) << sim.log();
    sim.control("unplug colour");

    const ProgramResult result = run.wait(60s);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out,
              consoleOutput(identifyCaption,
                            {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a -   - failed "
                             "(exception) HidD_SetFeature: A device attached to the system is not "
                             "functioning.",
                             "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 -   - failed "
                             "(exception) device_removed_error"}));
}

// The picture that crossed the bulk pipe through libusb is the one the simulator backend's
// pipes carry.
TEST(UmockdevCompositePadScreen, AsThroughTheSimulatorBackend) {
    SimProcess viaUsbfs({"colour"});
    SimProcess viaSimulator({"colour"});
    {
        const UmockdevBridgeProcess bridge(viaUsbfs.directory());
        ASSERT_EQ(runProgram("rollcall", bridge.environment()).exitCode, 0);
    }
    ASSERT_EQ(runProgram("rollcall", consoleEnvironment(viaSimulator.directory())).exitCode, 0);

    EXPECT_EQ(pictureLine(viaUsbfs.control("list"), "colour"),
              "picture in 24-bit colour over bulk");
    const QImage want(QString::fromStdString(viaSimulator.screen("colour").string()));
    ASSERT_FALSE(want.isNull());
    EXPECT_EQ(QImage(QString::fromStdString(viaUsbfs.screen("colour").string())), want);
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
