// A composite pad on the Linux backend when libusb cannot be bound: a directory on
// LD_LIBRARY_PATH holds a libusb-1.0.so.0 that lacks one function, so the all-or-none load
// fails after the bulk interface was found (through the udev database) and its usbfs node
// opened. The bulk path is lost and pictures go to the pad by feature reports.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"
#include "umockdev/UmockdevBridgeProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace Tabrix::Kivutilities::Testing {
namespace {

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
    std::string caption;
    std::vector<std::string> lines;
    std::string colourScreen; // kivsim's word for the composite pad's screen afterwards
};

void PrintTo(const Case& entry, std::ostream* out) {
    *out << entry.program;
}

class UmockdevLibusbMissing : public testing::TestWithParam<Case> {};

TEST_P(UmockdevLibusbMissing, CompositePadGetsItsPictureByFeatureReports) {
    const Case& entry = GetParam();
    SimProcess sim({"mono", "colour"});
    const UmockdevBridgeProcess bridge(sim.directory());
    const ScratchFile standIn("libusb-1.0.so.0");
    std::filesystem::create_symlink(KIV_FAKE_LIBUSB_PARTIAL, standIn.path());
    auto environment = bridge.environment();
    environment["LD_LIBRARY_PATH"] = standIn.path().parent_path().string();

    const ProgramResult result = runProgram(entry.program, environment);

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, consoleOutput(entry.caption, entry.lines));
    EXPECT_EQ(result.err, "");
    const std::string list = sim.control("list");
    EXPECT_EQ(pictureLine(list, "colour"), entry.colourScreen) << list;
    EXPECT_EQ(fileText(bridge.root() / "usbfs-opens"), "/dev/bus/usb/001/003\n")
        << "the composite pad's usbfs node, opened once";
}

INSTANTIATE_TEST_SUITE_P(Programs, UmockdevLibusbMissing,
                         testing::Values(Case{"rollcall",
                                              "Orvane Kiv Series - Identify Tablets",
                                              {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - ok",
                                               "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 - ok"},
                                              "picture in 24-bit colour"},
                                         Case{"wipecon",
                                              "Orvane Kiv Series - Clear Tablet Screens",
                                              {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a - done",
                                               "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 - done"},
                                              "white (erased)"}),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.program);
                         });

} // namespace
} // namespace Tabrix::Kivutilities::Testing
