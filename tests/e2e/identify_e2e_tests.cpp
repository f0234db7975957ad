// rollcall and Identify, run as processes against kivsim pads of every kind; every check
// compares the whole output, and the pads' screens are read back as a person would see them.

#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "sdk/protocol/Protocol.h"
#include "sdk/usb/Discovery.h"
#include "sdk/usb/UsbInterface.h"
#include "support/simprocess/SimProcess.h"
#include "utilities/identify/IdentificationScreen.h"
#include "utilities/identify/IdentifyAction.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;

const std::string caption = "Orvane Kiv Series - Identify Tablets";

// One pad of the run: its kivsim description, its line, its identification text and the
// picture kivsim says it received.
struct IdentifiedPad {
    std::string name;
    std::string spec;
    std::string line;
    std::wstring text;
    std::string picture;
    bool colour;
};

// Function-local static, built on first call and shared by every test. Its order is the order
// kivsim is given the pads, so specs(), lines() and the index-based lookups in the tests below
// (pads()[0] is mono, pads()[2] is colour) all rely on it.
const std::vector<IdentifiedPad>& pads() {
    static const std::vector<IdentifiedPad> all{
        {"mono", "mono", "2b7a:00a1:0100  - KIV-M320   fw: 1.0a - ok",
         L"KIV-M320   fw: 1.0a.0\n"
         L"Tablet extent: 9600 x 6000  Pressure Levels:1023\n"
         L"Screen extent: 320 x 200\nReport rate: 200\nResolution: 2540\n"
         L"Encryption: DISABLED\n\n"
         L"Uid: 4b:49:56:01\nEserial: KIVM320000001",
         "picture in monochrome zlib", false},
        {"a2", "a2", "2b7a:00a2:0105  - KIV-M640   fw: 2.05.3 - ok",
         L"KIV-M640   fw: 2.05.3.3\n"
         L"Tablet extent: 12800 x 9600  Pressure Levels:1023\n"
         L"Screen extent: 640 x 480\tReport rate: 150\tResolution: 2000\n"
         L"Encryption: DISABLED\n"
         L"Uid: 4b:49:56:03\tUid2: KV00000003",
         "picture in monochrome zlib", false},
        {"colour", "colour", "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 - ok",
         L"KIV-C800   fw: 1.10.7  Security-IC:7.1.0.2\nBulk Driver: in use\n"
         L"Tablet extent: 25400 x 15240  Pressure Levels:4095\n"
         L"Screen extent: 800 x 480\nReport rate: 200\nResolution: 2540\n"
         L"Encryption: v2\n\n"
         L"Uid: 4b:49:56:02\nEserial: KIVC800000002",
         "picture in 24-bit colour over bulk", true},
        {"c16",
         "colour,name=c16,kind=hid,product=a3,flags=0x04,screen=480x272,secureic=no,"
         "encryption=v1,uid=0x01020304",
         "2b7a:00a3:0203  - KIV-C800   fw: 1.10 - ok",
         L"KIV-C800   fw: 1.10.7\nBulk Driver: disabled/not installed\n"
         L"Tablet extent: 25400 x 15240  Pressure Levels:4095\n"
         L"Screen extent: 480 x 272\nReport rate: 200\nResolution: 2540\n"
         L"Encryption: v1\n\n"
         L"Uid: 01:02:03:04\nEserial: KIVC800000002",
         "picture in 16-bit colour", true},
        {"sec", "mono,name=sec,product=a4,secureic=yes,table=no,fw=3.1.9,rate=0,resolution=0",
         "2b7a:00a4:0100  - KIV-M320   fw: 3.01.9 - ok",
         L"KIV-M320   fw: 3.01.9  Security-IC:9.0.0.0\n"
         L"Tablet extent: 9600 x 6000  Pressure Levels:1023\n"
         L"Screen extent: 320 x 200\n"
         L"Encryption: DISABLED\n\n"
         L"Uid: 4b:49:56:01\nEserial: KIVM320000001",
         "picture in monochrome zlib", false},
        {"u2", "mono,name=u2,without=0x0F,uid2=ABCDEFGHIJ",
         "2b7a:00a1:0100  - KIV-M320   fw: 1.0a - ok",
         L"KIV-M320   fw: 1.0a.0\n"
         L"Tablet extent: 9600 x 6000  Pressure Levels:1023\n"
         L"Screen extent: 320 x 200\nReport rate: 200\nResolution: 2540\n"
         L"Encryption: DISABLED\n\n"
         L"Uid: 4b:49:56:01\nUid2: ABCDEFGHIJ",
         "picture in monochrome zlib", false},
    };
    return all;
}

std::vector<std::string> specs() {
    std::vector<std::string> all;
    for (const auto& pad : pads()) {
        all.push_back(pad.spec);
    }
    return all;
}

std::vector<std::string> lines() {
    std::vector<std::string> all;
    for (const auto& pad : pads()) {
        all.push_back(pad.line);
    }
    return all;
}

// Counts pixels whose grey value is under 128 within area, edges included, since QRect's right()
// and bottom() are inclusive. For example, QRect(0, 0, 160, 12) covers x 0..159 and y 0..11, so
// 1920 pixels are tested.
int darkPixels(const QImage& image, const QRect& area) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            count += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    return count;
}

// What a person checks on the pad: white ground, text at the top left, the version at the
// bottom left, the logo at the bottom right.
void expectIdentificationScreen(const SimProcess& sim, const IdentifiedPad& pad) {
    SCOPED_TRACE(pad.name);
    // Loads the PNG that kivsim wrote for this pad's screen. A null image means the file was
    // missing or unreadable, and the remaining checks would be meaningless.
    const QImage screen(QString::fromStdString(sim.screen(pad.name).string()));
    ASSERT_FALSE(screen.isNull());
    const int width = screen.width();
    const int height = screen.height();
    // Colour pads are compared with logo 1 and monochrome pads with logo 2.
    const auto logo = loadLogo(pad.colour ? 1 : 2);
    ASSERT_TRUE(logo);

    // Samples a pixel 4 in from the top-right corner, a spot the text and logo are expected to
    // leave blank.
    EXPECT_EQ(screen.pixel(width - 4, 4), qRgb(255, 255, 255)) << "white ground";
    // Looks at the left half of the top 12 rows.
    EXPECT_GT(darkPixels(screen, QRect(0, 0, width / 2, 12)), 20) << "text at the top left";
    // Looks at the bottom 11 rows of the leftmost 40 columns. On a 320 x 200 screen that is rows
    // 189..199.
    EXPECT_GT(darkPixels(screen, QRect(0, height - 11, 40, 11)), 5) << "version at the bottom";

    // The text, drawn last, may run over the logo's left half on a small screen.
    const int half = logo->width() / 2;
    // Only the right half of the logo is compared. For a 101-wide logo, half is 50, so screen
    // columns width-50..width-1 are matched against logo columns 51..100.
    const QImage corner = screen.copy(width - half, height - logo->height(), half, logo->height());
    // Converting to RGB32 makes the logo's pixel() values directly comparable with the screen's,
    // whatever format the logo was loaded in.
    const QImage expected = logo->convertToFormat(QImage::Format_RGB32)
                                .copy(logo->width() - half, 0, half, logo->height());
    int matching = 0;
    for (int y = 0; y < corner.height(); ++y) {
        for (int x = 0; x < corner.width(); ++x) {
            // 16-bit colour keeps 5 or 6 bits a channel.
            const QColor got(corner.pixel(x, y));
            const QColor want(expected.pixel(x, y));
            // A tolerance under 8 per channel absorbs the quantisation of a 5-bit channel, which
            // drops the low 3 bits and so can be off by up to 7.
            matching += std::abs(got.red() - want.red()) < 8 &&
                                std::abs(got.green() - want.green()) < 8 &&
                                std::abs(got.blue() - want.blue()) < 8
                            ? 1
                            : 0;
        }
    }
    // Every compared pixel must be within tolerance, not just most of them.
    EXPECT_EQ(matching, corner.width() * corner.height()) << "the logo at the bottom right";
}

TEST(Rollcall, IdentifiesEveryKindOfPadAndPaintsItsScreen) {
    // One simulator holds all the pads at once, so a single rollcall run has to serve every kind.
    SimProcess sim(specs());

    const ProgramResult result = runProgram("rollcall", consoleEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 0);
    // The whole of stdout must equal the caption plus one line per pad, in pads() order.
    EXPECT_EQ(result.out, consoleOutput(caption, lines()));
    EXPECT_EQ(result.err, "");
    // kivsim's listing names each pad's screen file with the kind of picture it received, so this
    // checks the transfer path as well as the result.
    const std::string list = sim.control("list");
    for (const auto& pad : pads()) {
        EXPECT_NE(list.find(pad.name + "/screen.png (" + pad.picture + ")"), std::string::npos)
            << pad.name << " in\n"
            << list;
        expectIdentificationScreen(sim, pad);
    }
    // The listing must not contain "HID opens 1", which is taken here to mean a pad was left open.
    EXPECT_EQ(list.find("HID opens 1"), std::string::npos) << "every pad was closed:\n" << list;
}

// Runs the identification steps in this process rather than as a separate program, so the text can
// be compared exactly.
TEST(Rollcall, IdentificationTextsOfEveryKindOfPad) {
    SimProcess sim(specs());
    const auto platform = Platform::makeSimPlatform(sim.directory());
    const auto devices = Kiv::getUsbPadDevices(platform->deviceTree());
    ASSERT_EQ(devices.size(), pads().size());
    // The device list is assumed to come back in the same order kivsim was given the pads, so
    // index matches pads() entry.
    for (std::size_t index = 0; index < devices.size(); ++index) {
        SCOPED_TRACE(pads()[index].name);
        Kiv::UsbInterface transport(*platform);
        // connect must return a false value for the pad to count as connected; anything else stops
        // this test.
        ASSERT_FALSE(transport.connect(devices[index], true));
        Kiv::Protocol protocol(transport);
        // The identity is read first and then passed, together with the same protocol, to compose
        // the text.
        const PadIdentity identity = readPadIdentity(protocol);
        EXPECT_EQ(composeIdentificationText(protocol, identity).text, pads()[index].text);
    }
}

TEST(Rollcall, FailureMidTransferEndsThePadsLineWithTheFailure) {
    SimProcess sim({"mono", "colour"});
    // kivsim is told to refuse one request on the mono pad, so the mono line should end with the
    // HidD_SetFeature error.
    sim.control("refuse mono 0x26");
    // The colour pad's picture crawls over its bulk pipe until it is unplugged.
    sim.control("slow colour 20000");
    ProgramRun run("rollcall", {}, consoleEnvironment(sim.directory()));
    // Unplugging only after kivsim logs a write to the colour pad makes the removal land
    // mid-transfer. On timeout the log is printed.
    ASSERT_TRUE(sim.waitFor("writing colour", 60s)) << sim.log();
    sim.control("unplug colour");

    const ProgramResult result = run.wait(60s);

    // Exit code 1 when pads fail, against 0 in the runs where every pad succeeds.
    EXPECT_EQ(result.exitCode, 1);
    // A failed line keeps the ids, model and firmware, then "failed (exception)" and the error
    // message.
    EXPECT_EQ(result.out,
              consoleOutput(caption,
                            {"2b7a:00a1:0100  - KIV-M320   fw: 1.0a -   - failed "
                             "(exception) HidD_SetFeature: A device attached to the system is not "
                             "functioning.",
                             "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 -   - failed "
                             "(exception) device_removed_error"}));
}

TEST(Identify, ShowsTheSameTextInAnInformationBox) {
    SimProcess sim({"mono", "colour"});
    ScratchFile report("box.json");

    // In the offscreen environment, Identify records its message box in the report file instead of
    // printing, so stdout stays empty.
    const ProgramResult result =
        runProgram("Identify", offscreenEnvironment(sim.directory(), report.path()));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    const MessageBoxReport box = readMessageBoxReport(report.path());
    EXPECT_EQ(box.title, caption);
    // Indices 0 and 2 are the mono and colour entries, matching the order the simulator was given.
    EXPECT_EQ(box.text, runText({pads()[0].line, pads()[2].line}));
    EXPECT_EQ(box.icon, "information");
    expectIdentificationScreen(sim, pads()[0]);
    expectIdentificationScreen(sim, pads()[2]);
}

// A pad that claims a screen no pad has (kivsim's reportedscreen): its line says so, the pad
// beside it is identified, and nothing was allocated for the claimed screen.
TEST(Rollcall, APadClaimingAnImpossibleScreenIsNamedAndTheOthersServed) {
    // What the programs take with both pads honest; a picture of a claimed screen would add
    // width x height x 4 bytes (1 GiB for 16384 x 16384).
    const auto honestPeakKiB = [](const std::string& program) {
        // The baseline uses the same two pads and names as the measured runs, with only the false
        // screen claim left out, so any memory difference comes from handling that claim.
        const SimProcess honest({"colour", "colour,name=liar"});
        const ScratchFile report("box.json");
        return runProgram(program, offscreenEnvironment(honest.directory(), report.path()))
            .peakResidentKiB;
    };
    const long rollcallKiB = honestPeakKiB("rollcall");
    const long identifyKiB = honestPeakKiB("Identify");
    // The 128 MiB slack is far below the 1 GiB that a 16384 x 16384 picture at 4 bytes a pixel
    // would need, and far below the roughly 16 GiB for 65535 x 65535. The 0 x 480 claim covers the
    // lower end of the 1 to 4096 range.
    constexpr long slackKiB = 128 * 1024;
    for (const auto& [width, height] :
         {std::pair{65535, 65535}, std::pair{16384, 16384}, std::pair{0, 480}}) {
        const std::string claim = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(claim);
        SimProcess sim({"colour", "colour,name=liar,reportedscreen=" + claim});
        // liar has the same colour spec as the honest pad, so its line starts the same way and
        // only the failure text differs.
        const std::vector<std::string> expected{
            pads()[2].line, "2b7a:00a5:0203  - KIV-C800   fw: 1.10.7 -   - failed (exception) "
                            "screen size out of range: the pad claims " +
                                std::to_string(width) + " x " + std::to_string(height) +
                                " pixels, a pad's screen has 1 to 4096 each way"};

        const ProgramResult console = runProgram("rollcall", consoleEnvironment(sim.directory()));
        EXPECT_EQ(console.exitCode, 1);
        EXPECT_EQ(console.out, consoleOutput(caption, expected));
        // Peak resident memory staying near the baseline shows no buffer was sized from the
        // claimed screen.
        EXPECT_LT(console.peakResidentKiB, rollcallKiB + slackKiB);

        const ScratchFile report("box.json");
        const ProgramResult window =
            runProgram("Identify", offscreenEnvironment(sim.directory(), report.path()));
        EXPECT_EQ(window.exitCode, 1);
        EXPECT_EQ(readMessageBoxReport(report.path()).text, runText(expected));
        EXPECT_LT(window.peakResidentKiB, identifyKiB + slackKiB);

        const std::string list = sim.control("list");
        EXPECT_NE(list.find("colour/screen.png (picture in 24-bit colour over bulk)"),
                  std::string::npos)
            << list;
        // liar's screen file is still listed as white, meaning no picture was sent to it.
        EXPECT_NE(list.find("liar/screen.png (white)"), std::string::npos) << list;
    }
}

TEST(Identify, WithoutDisplayWritesTheTextToStandardError) {
    SimProcess sim({"mono"});

    // Without a display, Identify writes to stderr the same caption and line that rollcall prints
    // to stdout.
    const ProgramResult result = runProgram("Identify", noDisplayEnvironment(sim.directory()));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, consoleOutput(caption, {pads()[0].line}));
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
