/*
 * Tests the clear, soft reset and hardware reset actions against scripted FakePads, comparing the
 * presented text and the Sets each pad received. Parameterised cases cover how model names and
 * firmware versions are printed, and how each failure ends a pad's line. Single tests cover
 * waiting on status reads, firmware formatting helpers, tool captions with their access modes, and
 * the force switch parser. Every case goes through runScripted, so the text is heading() followed
 * by one line for the single pad.
 */
#include "runner/ScriptedPads.h"
#include "utilities/clear-reset/ClearResetActions.h"
#include "utilities/clear-reset/ClearResetTools.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace ReportId = Kiv::ReportId;

// These are the Status byte values the fake is scripted to return. unavailable keeps the clear
// action's first wait going, while busy lets it pass.
constexpr std::uint8_t busy = 0x02;
constexpr std::uint8_t unavailable = 0xFF;

// Every Set the pad received, as sent.
std::vector<Kiv::Report> setReports(const FakePad& pad) {
    // Only each record's report is kept, so comparisons ignore other record fields such as
    // lastStatusRead.
    std::vector<Kiv::Report> reports;
    for (const auto& record : pad.sets()) {
        reports.push_back(record.report);
    }
    return reports;
}

// The pad's line after "Tablets found:": identity of product `product`, release 0x0100.
std::wstring padLine(std::uint16_t product, const std::wstring& afterIdentity) {
    // Mirrors the runner's identity for padDevice(product): the product in four zero-filled
    // lowercase hex digits, so 0xA1 gives 2b7a:00a1:0100. After the trailing space comes
    // afterIdentity, which itself begins with " - ".
    std::wostringstream line;
    line << L"2b7a:" << std::hex << std::setw(4) << std::setfill(L'0') << product << L":0100 "
         << afterIdentity << L"\n";
    return heading() + line.str();
}

// One display case: the model string and version bytes the fake reports, and the rest of the pad's
// line expected after the identity.
struct ClearCase {
    const char* name;
    std::uint16_t product;
    std::string model;
    std::uint8_t major;
    std::uint8_t minor;
    std::uint8_t build;
    std::wstring expected; // after the identity
};

class ClearAction : public testing::TestWithParam<ClearCase> {};

TEST_P(ClearAction, WritesModelAndFirmwareThenErases) {
    const ClearCase& c = GetParam();
    ScriptedPadSource pads({{padDevice(c.product)}});
    FakePad& pad = *pads[0].pad;
    // The product id is set because whether the build is printed depends on the product, as
    // firmwareShowsBuild shows.
    pad.setProductId(c.product);
    // Only c.build appears in the expected lines, so the three 0x99 bytes that follow it are not
    // printed.
    pad.setInformation(c.model, c.major, c.minor, 0, {c.build, 0x99, 0x99, 0x99});

    const Presented presented = runScripted(pads, clearAction);

    EXPECT_EQ(presented.text, padLine(c.product, c.expected));
    // The single Set is the erase; the ClearWhoseEraseNeverEnds case confirms this by scripting
    // status after EraseScreen and expecting this same report.
    EXPECT_EQ(setReports(pad), (std::vector<Kiv::Report>{{0x20, 0x00}}));
}

// The model fills an 11-character column before "fw:" ("abc" plus 8 spaces, "ABCDEFGHI" plus 2).
// Minor is always two hex digits, so 0x0A prints as 1.0a and 0x1F/0xFF as 1f.ff. Each byte outside
// printable ASCII becomes one '?', so a two-byte sequence gives two.
INSTANTIATE_TEST_SUITE_P(
    Firmware, ClearAction,
    testing::Values(
        ClearCase{"A2Major1", 0xA2, "KIV-A2", 1, 0x0A, 3, L" - KIV-A2     fw: 1.0a - done"},
        ClearCase{"A2Major2ShowsBuild", 0xA2, "KIV-A2", 2, 0x05, 3,
                  L" - KIV-A2     fw: 2.05.3 - done"},
        ClearCase{"A3NeverShowsBuild", 0xA3, "KIV-A3", 2, 0x05, 3,
                  L" - KIV-A3     fw: 2.05 - done"},
        ClearCase{"A4ShowsBuild", 0xA4, "KIV-A4", 0, 0x01, 200,
                  L" - KIV-A4     fw: 0.01.200 - done"},
        ClearCase{"A5ShowsBuild", 0xA5, "KIV-A5", 1, 0x10, 7, L" - KIV-A5     fw: 1.10.7 - done"},
        ClearCase{"MajorInHex", 0xA1, "KIV-A1", 0x1F, 0xFF, 0, L" - KIV-A1     fw: 1f.ff - done"},
        ClearCase{"ThreeCharacterName", 0xA1, "abc", 1, 0, 0, L" - abc        fw: 1.00 - done"},
        ClearCase{"NineCharacterName", 0xA1, "ABCDEFGHI", 1, 0, 0,
                  L" - ABCDEFGHI  fw: 1.00 - done"},
        ClearCase{"EmptyName", 0xA1, "", 1, 0, 0, L" -            fw: 1.00 - done"},
        // Bytes that would retitle or clear a terminal, or read as UTF-8, are shown as '?'.
        ClearCase{"ControlBytesInName", 0xA1, "\x1b]2;P\x07\x1b[J", 1, 0, 0,
                  L" - ?]2;P??[J  fw: 1.00 - done"},
        ClearCase{"NonAsciiName", 0xA1, "Ger\xc3\xa4t\xff", 1, 0, 0,
                  L" - Ger??t?    fw: 1.00 - done"}),
    [](const testing::TestParamInfo<ClearCase>& param) { return param.param.name; });

TEST(ClearActionWaits, WaitsWhileThePadIsUnavailableThenReads) {
    ScriptedPadSource pads({{padDevice(0xA1)}});
    FakePad& pad = *pads[0].pad;
    pad.setInformation("KIV", 1, 0, 0, {});
    // The first three Status reads return unavailable, unavailable, then busy.
    pad.scriptStatus({unavailable, unavailable, busy});

    const Presented presented = runScripted(pads, clearAction);

    EXPECT_EQ(presented.text, padLine(0xA1, L" - KIV        fw: 1.00 - done"));
    // Three reads to pass the first wait (busy is fine for reading), one for the ready wait.
    EXPECT_EQ(pad.getCount(ReportId::Status), 4u);
    ASSERT_EQ(pad.sets().size(), 1u);
    // lastStatusRead is the status seen before the Set. It shows the erase waited for the scripted
    // busy read rather than going out while the pad was unavailable.
    EXPECT_EQ(pad.sets()[0].lastStatusRead, busy) << "erase sent after the wait passed";
}

// script prepares the pad before the run. sets lists only the Sets the fake accepted.
struct FailureCase {
    const char* name;
    DeviceJob job;
    std::function<void(FakePad&)> script;
    std::wstring expected;         // after the identity
    std::vector<Kiv::Report> sets; // accepted ones
};

class ActionFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ActionFailure, FailureLine) {
    const FailureCase& c = GetParam();
    ScriptedPadSource pads({{padDevice(0xA1)}});
    FakePad& pad = *pads[0].pad;
    // Minor 0x0A is why lines that got past the model read "fw: 1.0a".
    pad.setInformation("KIV", 1, 0x0A, 0, {});
    c.script(pad);

    const Presented presented = runScripted(pads, c.job);

    EXPECT_EQ(presented.text, padLine(0xA1, c.expected));
    EXPECT_EQ(setReports(pad), c.sets);
}

// A line's shape shows how far the action got. A failure before the model was read leaves " -   -
// failed", while one after the erase keeps the model and firmware before the failure.
INSTANTIATE_TEST_SUITE_P(
    Failures, ActionFailure,
    testing::Values(
        FailureCase{"ClearOfAPadThatStaysUnavailable",
                    clearAction,
                    [](FakePad& pad) { pad.scriptStatus({unavailable}); },
                    L" -   - failed (exception) timeout_error",
                    {}},
        FailureCase{"ClearWhoseEraseNeverEnds",
                    clearAction,
                    [](FakePad& pad) { pad.scriptStatusAfterSet(ReportId::EraseScreen, {busy}); },
                    L" - KIV        fw: 1.0a -   - failed (exception) timeout_error",
                    {{0x20, 0x00}}},
        FailureCase{"SoftResetOfAPadThatStaysBusy",
                    softResetAction,
                    [](FakePad& pad) { pad.scriptStatusAfterSet(ReportId::Reset, {busy}); },
                    L" -   - failed (exception) timeout_error",
                    {{0x04, 0x00}}},
        FailureCase{"SoftResetOfAPadUnpluggedWhileWaiting",
                    softResetAction,
                    [](FakePad& pad) {
                        pad.scriptStatusAfterSet(ReportId::Reset, {busy});
                        // A later Status read throws device_removed_error, so the reset's wait
                        // ends with that error instead of a timeout.
                        pad.failGet(std::make_exception_ptr(Kiv::Interface::device_removed_error()),
                                    3, ReportId::Status);
                    },
                    L" -   - failed (exception) device_removed_error",
                    {{0x04, 0x00}}},
        FailureCase{"HardwareResetRefused",
                    hardwareResetAction,
                    [](FakePad& pad) {
                        pad.failSet(std::make_exception_ptr(Kiv::Interface::not_connected_error()));
                    },
                    L" -   - failed (exception) not_connected_error",
                    {}}), // a refused Set is not recorded
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST(SoftResetAction, ResetsAndWaitsUntilReady) {
    ScriptedPadSource pads({{padDevice(0xA1)}});
    FakePad& pad = *pads[0].pad;
    // After the Reset, Status reads go busy, busy, then 0x00. The count of three shows the action
    // polls until 0x00 and then stops.
    pad.scriptStatusAfterSet(ReportId::Reset, {busy, busy, 0x00});

    const Presented presented = runScripted(pads, softResetAction);

    EXPECT_EQ(presented.text, padLine(0xA1, L" - done"));
    EXPECT_EQ(setReports(pad), (std::vector<Kiv::Report>{{0x04, 0x00}}));
    EXPECT_EQ(pad.getCount(ReportId::Status), 3u);
}

TEST(HardwareResetAction, ResetsWithoutWaiting) {
    ScriptedPadSource pads({{padDevice(0xA1)}});
    FakePad& pad = *pads[0].pad;
    pad.scriptStatusAfterSet(ReportId::Reset, {busy});

    // Passing sharedAccess true makes the connect ask for non-exclusive access, which the last
    // expectation checks.
    const Presented presented = runScripted(pads, hardwareResetAction, true);

    EXPECT_EQ(presented.text, padLine(0xA1, L" - done"));
    // This differs from soft reset only in its second byte, and no status is read even though busy
    // is scripted.
    EXPECT_EQ(setReports(pad), (std::vector<Kiv::Report>{{0x04, 0x01}}));
    EXPECT_EQ(pad.getCount(ReportId::Status), 0u);
    EXPECT_EQ(pads.exclusiveRequests(), std::vector<bool>{false});
}

TEST(FirmwareVersion, KeepsTheStreamsFillAndLeavesItDecimal) {
    std::wostringstream text;
    text.fill(L'*');
    // The fourth field set to true makes the build appear, giving 1.02.12.
    writeFirmwareVersion(text, {0x1, 0x2, 12, true});
    // setw(4) on 10 giving "**10" proves the fill stayed '*' and the base went back to decimal.
    text << std::setw(4) << 10;
    EXPECT_EQ(text.str(), L"1.02.12**10");
}

TEST(FirmwareVersion, BuildShownFromA4OnAndForA2FromMajor2) {
    // The build is shown for A2 only from major 2, never for A1 or A3, and for A4 and above
    // whatever the major. 0xAF checks a product above A4.
    EXPECT_FALSE(firmwareShowsBuild(0xA1, 9));
    EXPECT_FALSE(firmwareShowsBuild(0xA2, 1));
    EXPECT_TRUE(firmwareShowsBuild(0xA2, 2));
    EXPECT_FALSE(firmwareShowsBuild(0xA3, 2));
    EXPECT_TRUE(firmwareShowsBuild(0xA4, 0));
    EXPECT_TRUE(firmwareShowsBuild(0xAF, 0));
}

TEST(Tools, CaptionsAndAccessModes) {
    EXPECT_STREQ(clearTool.caption, L"Orvane Kiv Series - Clear Tablet Screens");
    // Only the hardware reset tool asks for shared access, matching the true passed to runScripted
    // in its action test.
    EXPECT_FALSE(clearTool.sharedAccess);
    EXPECT_STREQ(softResetTool.caption, L"Orvane Kiv Series - Soft Reset");
    EXPECT_FALSE(softResetTool.sharedAccess);
    EXPECT_STREQ(hardwareResetTool.caption, L"Orvane Kiv Series - Hardware Reset");
    EXPECT_TRUE(hardwareResetTool.sharedAccess);
}

TEST(Tools, ForceSwitch) {
    // The switch is exactly one leading '/' or '-' followed by "force" in any letter case.
    for (const char* accepted : {"/force", "-force", "-FORCE", "/Force"}) {
        EXPECT_TRUE(isForceSwitch(accepted)) << accepted;
    }
    // A missing or doubled prefix, extra or missing letters, a lone prefix and an empty string are
    // all refused.
    for (const char* refused : {"force", "--force", "/forced", "/forc", "/", "-", "", "+force"}) {
        EXPECT_FALSE(isForceSwitch(refused)) << refused;
    }
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
