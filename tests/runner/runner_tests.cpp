/*
 * Tests the device runner end to end through ScriptedPadSource: the text handed to the front end,
 * the run outcome, the access asked for at connect, and that every lent transport is dropped. Jobs
 * are small lambdas that write to their pad's line or throw, so each case shows how one connect or
 * job result becomes one line. Concurrency tests use a promise and a shared_future to make a later
 * pad finish first, then check that lines still follow discovery order, HID before TLS. Later
 * tests cover failed discovery, the platform-backed source, UTF-8 conversion and the console front
 * end.
 */
#include "runner/ScriptedPads.h"
#include "tests/support/fakeplatform/FakePlatform.h"
#include "utilities/runner/ConsoleFrontEnd.h"
#include "utilities/runner/WideText.h"
#include "utility/cpp/Win32Error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;

// Writes only "done". The runner writes " - " before the job, giving the " - done" endings.
void writeDone(std::wostream& text, std::unique_ptr<Kiv::Interface>&) {
    text << L"done";
}

TEST(Runner, WithoutPadsTheTextIsTheHeadingAndNone) {
    ScriptedPadSource pads({});
    const Presented presented = runScripted(pads, writeDone);

    EXPECT_EQ(presented.calls, 1);
    EXPECT_EQ(presented.caption, L"Caption");
    // With no pads, the text is the heading with its spaces written out, followed by "none" and no
    // final newline.
    EXPECT_EQ(presented.text, L"Tablets found:                                   \n\nnone");
    // 49 for the label and its spaces, 2 for the newlines, and 4 for "none".
    EXPECT_EQ(presented.text.size(), 49u + 2u + 4u);
}

TEST(Runner, IdentityIsVendorProductAndReleaseInZeroFilledHex) {
    // Built directly rather than with padDevice so the release is 0x0001, which prints as 0001.
    ScriptedPadSource pads({{Kiv::UsbPadDevice(0x2B7A, 0x00A1, 0x0001, L"/dev/hidraw0", {}, 1)}});
    const Presented presented = runScripted(pads, writeDone);

    EXPECT_EQ(presented.text, heading() + L"2b7a:00a1:0001  - done\n");
}

TEST(Runner, JobWritesWithTheStreamsOwnFillAndDecimalBase) {
    ScriptedPadSource pads({{padDevice(0xA1)}});
    const Presented presented =
        runScripted(pads, [](std::wostream& text, std::unique_ptr<Kiv::Interface>&) {
            // setw(4) must pad 10 with spaces and 255 must stay decimal. This proves the hex
            // identity the runner writes leaves no fill or base behind for the job.
            text << std::setw(4) << 10 << L'|' << 255;
        });

    EXPECT_EQ(presented.text, heading() + L"2b7a:00a1:0100  -   10|255\n");
}

struct PadOutcome {
    const char* name;
    std::error_code connectError;
    std::exception_ptr connectFailure;
    DeviceJob job;
    std::wstring expectedLine; // after the identity "2b7a:00a1:0100 "
    bool jobRuns;
    // Defaults to padFailed, so only the cases that succeed name allDone.
    RunOutcome outcome = RunOutcome::padFailed;
};

class RunnerPadOutcome : public testing::TestWithParam<PadOutcome> {};

TEST_P(RunnerPadOutcome, LineOfThePad) {
    const PadOutcome& outcome = GetParam();
    // pads[0].pad is the only other owner of the FakePad, so a use_count of 1 after the run shows
    // the transport's reference is gone.
    ScriptedPadSource pads({{padDevice(0xA1), std::make_shared<FakePad>(), outcome.connectError,
                             outcome.connectFailure}});
    bool ran = false;
    const Presented presented =
        runScripted(pads, [&](std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
            // ran shows whether the job was reached. Connect errors and connect throws must stop
            // before it.
            ran = true;
            outcome.job(text, transport);
        });

    EXPECT_EQ(presented.text, heading() + L"2b7a:00a1:0100 " + outcome.expectedLine + L"\n");
    EXPECT_EQ(presented.outcome, outcome.outcome);
    EXPECT_EQ(ran, outcome.jobRuns);
    EXPECT_EQ(pads[0].pad.use_count(), 1) << "the runner must drop the transport";
}

// A connect error_code prints "connect failed" with category and value. A connect throw comes
// before the runner's " - ", leaving two spaces. A job throw appends "  - failed (exception)"
// after whatever the job wrote.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunnerPadOutcome,
    testing::Values(
        PadOutcome{"Connected", {}, nullptr, writeDone, L" - done", true, RunOutcome::allDone},
        PadOutcome{"HeldByAnotherProgram", Win32::make_win32api_error(32), nullptr, writeDone,
                   L" - connect failed win32api:32", false},
        PadOutcome{"PathGone", Win32::make_win32api_error(2), nullptr, writeDone,
                   L" - connect failed win32api:2", false},
        PadOutcome{"ConnectThrowsBeforeAnythingIsWritten",
                   {},
                   std::make_exception_ptr(std::runtime_error("power state unknown")),
                   writeDone,
                   L"  - failed (exception) power state unknown",
                   false},
        PadOutcome{"JobThrowsAfterWriting",
                   {},
                   nullptr,
                   [](std::wostream& text, std::unique_ptr<Kiv::Interface>&) {
                       text << L"half";
                       throw Kiv::Interface::timeout_error();
                   },
                   L" - half  - failed (exception) timeout_error",
                   true},
        PadOutcome{"JobThrowsUtf8Message",
                   {},
                   nullptr,
                   [](std::wostream&, std::unique_ptr<Kiv::Interface>&) {
                       // UTF-8 in what() is decoded for the line, unlike model names in the clear
                       // tests, which print '?' per byte.
                       throw std::runtime_error("Ger\xC3\xA4t \xE2\x82\xAC");
                   },
                   L" -   - failed (exception) Ger\u00e4t \u20ac",
                   true},
        PadOutcome{"JobThrowsSomethingElse",
                   {},
                   nullptr,
                   [](std::wostream& text, std::unique_ptr<Kiv::Interface>&) {
                       text << L"x";
                       // A thrown value that is not a std::exception is reported as "unknown
                       // exception".
                       throw 42;
                   },
                   L" - x  - failed (exception) unknown exception",
                   true},
        PadOutcome{"JobTakesTheTransport",
                   {},
                   nullptr,
                   [](std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
                       // The job may move the transport out. The runner must then cope with an
                       // empty pointer, and taken destroys the transport at scope end.
                       const std::unique_ptr<Kiv::Interface> taken = std::move(transport);
                       text << (taken->isConnected() ? L"taken" : L"closed");
                   },
                   L" - taken",
                   true,
                   RunOutcome::allDone},
        PadOutcome{"JobSaysItsPadFailed",
                   {},
                   nullptr,
                   [](std::wostream& text, std::unique_ptr<Kiv::Interface>&) {
                       text << L"failed (no picture)";
                       // markPadFailed sets padFailed without a throw, and the line keeps only
                       // what the job wrote.
                       markPadFailed(text);
                   },
                   L" - failed (no picture)",
                   true}),
    [](const testing::TestParamInfo<PadOutcome>& param) { return param.param.name; });

TEST(Runner, ConnectsExclusivelyUnlessSharedAccess) {
    for (const bool shared : {false, true}) {
        // Distinct paths are needed because connect tells pads apart by fileName.
        ScriptedPadSource pads({{padDevice(0xA1, 1, L"a")}, {padDevice(0xA2, 1, L"b")}});
        runScripted(pads, writeDone, shared);
        // Each connect records !shared, one entry per pad.
        EXPECT_EQ(pads.exclusiveRequests(), std::vector<bool>(2, !shared)) << "shared " << shared;
    }
}

TEST(Runner, PadsAreListedInDiscoveryOrderWhenTheLaterOneFinishesFirst) {
    ScriptedPadSource pads({{padDevice(0xA1, 1, L"first")}, {padDevice(0xA2, 2, L"second")}});
    std::promise<void> secondDone;
    std::shared_future<void> secondDoneSeen = secondDone.get_future().share();
    // Only the second pad reports 0xA2. The first keeps the fake's default product id and takes
    // the waiting branch.
    pads[1].pad->setProductId(0xA2);

    const Presented presented =
        runScripted(pads, [&](std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
            if (transport->getProductId() == 0xA2) {
                text << L"second";
                secondDone.set_value();
                return;
            }
            // Both pads run at once, so the second one finishes while the first waits here.
            const bool sawSecond = secondDoneSeen.wait_for(60s) == std::future_status::ready;
            text << (sawSecond ? L"first, after the second" : L"first, alone");
        });

    // Lines follow discovery order although the first pad's job finished last.
    EXPECT_EQ(presented.text, heading() + L"2b7a:00a1:0001  - first, after the second\n" +
                                  L"2b7a:00a2:0002  - second\n");
}

// TLS pads come after the HID pads, each named by its path; how they end mirrors HID pads.
struct TlsOutcome {
    const char* name;
    bool librariesPresent;
    std::error_code connectError;
    std::exception_ptr connectFailure;
    std::wstring expectedLine;
    bool jobRuns;
    RunOutcome outcome = RunOutcome::padFailed;
};

class RunnerTlsOutcome : public testing::TestWithParam<TlsOutcome> {};

TEST_P(RunnerTlsOutcome, LineOfTheTlsPad) {
    const TlsOutcome& outcome = GetParam();
    ScriptedPadSource pads(
        {},
        {{L"/tls/pad0", std::make_shared<FakePad>(), outcome.connectError, outcome.connectFailure}},
        outcome.librariesPresent);
    bool ran = false;
    const Presented presented =
        runScripted(pads, [&](std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
            ran = true;
            writeDone(text, transport);
        });

    // A TLS line starts with its path instead of a vendor:product:release identity.
    EXPECT_EQ(presented.text, heading() + outcome.expectedLine + L"\n");
    EXPECT_EQ(presented.outcome, outcome.outcome);
    EXPECT_EQ(ran, outcome.jobRuns);
    EXPECT_EQ(pads.tlsOpenings().size(), outcome.librariesPresent ? 1U : 0U)
        << "without the libraries no transport is made";
    EXPECT_EQ(pads.tls(0).pad.use_count(), 1) << "the runner must drop the transport";
}

// Missing libraries replace the whole line with a message naming the path, and no connect or job
// happens.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunnerTlsOutcome,
    testing::Values(
        TlsOutcome{"Connected", true, {}, nullptr, L"/tls/pad0 - done", true, RunOutcome::allDone},
        TlsOutcome{"LibrariesMissing",
                   false,
                   {},
                   nullptr,
                   L"cannot connect as TLS dll not present: /tls/pad0",
                   false},
        TlsOutcome{"ConnectFails", true, Win32::make_win32api_error(2), nullptr,
                   L"/tls/pad0 - connect failed win32api:2", false},
        TlsOutcome{"ConnectThrowsBeforeAnythingIsWritten",
                   true,
                   {},
                   std::make_exception_ptr(Kiv::Interface::timeout_error()),
                   L"/tls/pad0  - failed (exception) timeout_error",
                   false}),
    [](const testing::TestParamInfo<TlsOutcome>& param) { return param.param.name; });

// Under shared access each TLS connect asks for outOfBandOnly, and otherwise for a session, with
// one entry per pad.
TEST(Runner, TlsPadsOpenOutOfBandOnlyUnderSharedAccess) {
    for (const bool shared : {false, true}) {
        ScriptedPadSource pads({}, {{L"/tls/a"}, {L"/tls/b"}});
        runScripted(pads, writeDone, shared);
        EXPECT_EQ(pads.tlsOpenings(), std::vector<TlsOpening>(2, shared ? TlsOpening::outOfBandOnly
                                                                        : TlsOpening::session))
            << "shared " << shared;
    }
}

TEST(Runner, TlsPadsFollowTheHidPadsWhenTheyFinishFirst) {
    ScriptedPadSource pads({{padDevice(0xA1, 1, L"first")}, {padDevice(0xA2, 2, L"second")}},
                           {{L"/tls/pad0"}});
    std::promise<void> tlsDone;
    std::shared_future<void> tlsDoneSeen = tlsDone.get_future().share();
    // 0xA9 lets the job tell the TLS pad apart from both HID pads.
    pads.tls(0).pad->setProductId(0xA9);

    const Presented presented =
        runScripted(pads, [&](std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
            if (transport->getProductId() == 0xA9) {
                text << L"tls";
                tlsDone.set_value();
                return;
            }
            const bool sawTls = tlsDoneSeen.wait_for(60s) == std::future_status::ready;
            text << (sawTls ? L"after the TLS pad" : L"alone");
        });

    // Both HID jobs wait for the TLS job, yet the TLS line still comes after them.
    EXPECT_EQ(presented.text, heading() + L"2b7a:00a1:0001  - after the TLS pad\n" +
                                  L"2b7a:00a2:0002  - after the TLS pad\n" + L"/tls/pad0 - tls\n");
}

TEST(Runner, FailingDiscoveryPresentsException) {
    Presented presented;
    // The connect function is left null because discovery throws before any connect.
    const PadSource failing{[]() -> std::vector<Kiv::UsbPadDevice> {
                                Win32::throw_win32api_error(5, "presentInterfaces");
                            },
                            nullptr};
    const RunOutcome outcome =
        runDeviceActions(L"Caption", writeDone, false, presented.present(), failing);

    EXPECT_EQ(presented.calls, 1);
    EXPECT_EQ(presented.caption, L"Caption");
    // Failed discovery replaces the whole text, heading included, and yields runFailed rather than
    // padFailed.
    EXPECT_EQ(presented.text, L"exception!");
    EXPECT_EQ(outcome, RunOutcome::runFailed);
}

// One failed pad among good ones fails the run, whichever pad it is; no pad at all does not.
TEST(Runner, OutcomeIsFailedWhenAnyPadFailed) {
    const struct {
        std::vector<std::uint16_t> products;
        std::uint16_t failing; // the product whose job throws; 0 for none
        RunOutcome outcome;
    } cases[] = {
        {{}, 0, RunOutcome::allDone},
        {{0xA1, 0xA2, 0xA3}, 0, RunOutcome::allDone},
        {{0xA1, 0xA2, 0xA3}, 0xA1, RunOutcome::padFailed},
        {{0xA1, 0xA2, 0xA3}, 0xA3, RunOutcome::padFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.products.size() << " pads, failing 0x" << std::hex << c.failing);
        std::vector<ScriptedPad> scripted;
        for (const std::uint16_t product : c.products) {
            // Each path is the product written in decimal, so fileName matching keeps the pads
            // apart.
            scripted.push_back({padDevice(product, 1, std::to_wstring(product))});
            scripted.back().pad->setProductId(product);
        }
        ScriptedPadSource pads(std::move(scripted));
        const Presented presented =
            runScripted(pads, [&](std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
                // A failing value of 0 matches none of the products 0xA1 to 0xA3, so no job
                // throws.
                if (transport->getProductId() == c.failing) {
                    throw Kiv::Interface::timeout_error();
                }
                text << L"done";
            });
        EXPECT_EQ(presented.outcome, c.outcome);
    }
}

// The pads of a platform: one that leaves between discovery and connect fails as removed, as
// one pulled during the work does.
TEST(Runner, PadGoneBeforeItsConnectFailsAsRemoved) {
    // Uses the platform-backed usbPadSource over a fake device tree instead of ScriptedPadSource.
    Tabrix::Testing::FakePlatform platform;
    constexpr Platform::DevInst padNode = 7;
    platform.tree().addInterface(Kiv::HidInterfaceGuid,
                                 {L"/dev/hidraw0", padNode, {L"HID\\VID_2B7A&PID_00A1&REV_0100"}});
    PadSource source = usbPadSource(platform);
    // list holds a copy of the original discovery. Calling source.listUsbPads here would call this
    // wrapper again.
    source.listUsbPads = [&platform, list = source.listUsbPads] {
        auto pads = list();
        // Failing the node after listing but before the connect makes the connect surface
        // device_removed_error.
        platform.tree().failNode(padNode, Win32::CR_NO_SUCH_DEVNODE_CODE);
        return pads;
    };
    Presented presented;
    runDeviceActions(L"Caption", writeDone, false, presented.present(), source);

    EXPECT_EQ(presented.text,
              heading() + L"2b7a:00a1:0100   - failed (exception) device_removed_error\n");
}

TEST(WideText, Utf8OfWideText) {
    EXPECT_EQ(toUtf8(L"abc"), "abc");
    EXPECT_EQ(toUtf8(L"Ger\u00e4t \u20ac \U0001D11E"),
              "Ger\xC3\xA4t \xE2\x82\xAC \xF0\x9D\x84\x9E");
    // A lone 0xD800 and the out-of-range 0x110000 each become the same three bytes.
    EXPECT_EQ(toUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(toUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    // The embedded null survives because both strings are built with an explicit length.
    EXPECT_EQ(toUtf8(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
}

// Valid UTF-8, four-byte sequences included, is decoded. Invalid sequences fall back to one wide
// character per byte, and a round trip through toUtf8 restores the text.
TEST(WideText, WidenDecodesUtf8AndKeepsStrayBytes) {
    EXPECT_EQ(widen("timeout_error"), L"timeout_error");
    EXPECT_EQ(widen("Ger\xC3\xA4t \xF0\x9D\x84\x9E"), L"Ger\u00e4t \U0001D11E");
    // Not UTF-8: each byte stands for itself.
    EXPECT_EQ(widen("\xFF\xC3"), L"\u00ff\u00c3");
    EXPECT_EQ(widen("\xC0\xAF"), L"\u00c0\u00af");           // overlong
    EXPECT_EQ(widen("\xED\xA0\x80"), L"\u00ed\u00a0\u0080"); // surrogate
    EXPECT_EQ(widen(toUtf8(L"\u00e4\u20ac\U0010FFFF")), L"\u00e4\u20ac\U0010FFFF");
}

TEST(ConsoleFrontEnd, CaptionAndTextAsUtf8Lines) {
    std::ostringstream out;
    writeConsoleText(out, L"Caption \u00e4", L"Tablets found:\n\nnone");
    // Caption and text are each converted to UTF-8 and followed by a newline.
    EXPECT_EQ(out.str(), "Caption \xC3\xA4\nTablets found:\n\nnone\n");
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
