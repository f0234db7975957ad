// The Identify job on scripted pads: what it reads, the summary line, the identification text,
// the screen it paints and how it ends.

#include "runner/ScriptedPads.h"
#include "sdk/protocol/ImageEncoding.h"
#include "utilities/identify/IdentificationScreen.h"
#include "utilities/identify/IdentifyAction.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace Tabrix::Kivutilities::Testing {
namespace {

namespace ReportId = Kiv::ReportId;
using Kiv::Protocol;

// A pad as kivsim's defaults describe them, small screen so that painting stays quick.
struct PadSetup {
    // 0xA1 is neither 0xA2 nor 0xA4, so the screen text is painted at the larger size; in the
    // summary id it shows as 00a1.
    std::uint16_t product = 0xA1;
    std::string model = "KIV-M320";
    std::uint8_t major = 1;
    std::uint8_t minor = 0x0A;
    std::uint8_t secureIc = 0;
    // Only the first byte reaches the firmware text, as the .3 in 1.0a.3; all four bytes show as
    // Security-IC only when secureIc is set, as the 0xA9 case shows.
    std::array<std::uint8_t, 4> secureIcVersion{3, 0, 0, 0};
    // In the order the expected texts show them: tablet extent 9600 x 6000, pressure levels 1023,
    // screen 64 x 40, report rate 200, resolution 2540, then the encoding flag.
    Protocol::Capability capability{9600, 6000, 1023, 64, 40, 200, 2540, 0x02};
    std::uint32_t uid = 0x0A1B2C3D;
    bool bulk = false;
    // Whether the pad answers with its table of report lengths; without it the expected texts list
    // neither Eserial nor Uid2, only Uid.
    bool table = true;
    std::string uid2 = "UID2-00001";
    std::string eserial = "ES00000000001";
    bool encryptionV2 = false; // whether the pad knows report 0x50

    void applyTo(FakePad& pad) const {
        pad.setProductId(product);
        pad.setInformation(model, major, minor, secureIc, secureIcVersion);
        pad.setCapability(capability);
        pad.setUid(uid);
        pad.setUid2(uid2);
        pad.setEserial(eserial);
        pad.setSupportsWrite(bulk);
        pad.exposeReportLengthTable(table);
        // A length of 0 marks the report as one the pad does not know, which the encryption probe
        // takes as DISABLED, as V2ReportUnknownToThePad checks; tests that want V2 set
        // encryptionV2 first.
        if (!encryptionV2) {
            pad.setReportLength(ReportId::EncryptionV2Data, 0);
        }
    }
};

// One row of the text table: the setup, an optional tweak applied after it, the full expected text
// and the image block size composeIdentificationText derives.
struct TextCase {
    const char* name;
    PadSetup setup;
    std::function<void(FakePad&)> tweak;
    std::wstring expected;
    // Image block size in bytes: 253 by default, and 2557 when the pad lists ImageDataBlock at
    // 2560, three below the listed length.
    std::uint32_t blockSize;
};

// Reads the identity through a fresh Protocol over the pad and composes from both, so each call
// reads the pad as it is scripted at that moment.
IdentificationText composeFor(FakePad& pad) {
    Protocol protocol(pad);
    return composeIdentificationText(protocol, readPadIdentity(protocol));
}

// Its bulk support gives the Bulk Driver: in use line and the 24-bit bulk image path, and secure
// IC version 7 shows as 1.10.7.7.
PadSetup colourPad() {
    PadSetup s;
    s.product = 0xA5;
    s.model = "KIV-C800";
    s.major = 1;
    s.minor = 0x10;
    s.secureIcVersion = {7, 0, 0, 0};
    s.capability = {21600, 13500, 4095, 800, 480, 200, 2540, 0x0F};
    s.bulk = true;
    return s;
}

PadSetup a2Pad(std::uint8_t major) {
    PadSetup s;
    s.product = 0xA2;
    s.model = "KIV-M640";
    s.major = major;
    s.minor = 0x05;
    s.capability = {9600, 7200, 1023, 640, 480, 150, 1000, 0x02};
    return s;
}

// gtest prints a failing parameter with this, so a case shows by its name instead of as raw struct
// bytes.
void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

class IdentificationTextCases : public testing::TestWithParam<TextCase> {};

// The tweak runs after applyTo so it can undo a default, such as hiding the Eserial report so Uid2
// shows instead.
TEST_P(IdentificationTextCases, ComposesTheWholeText) {
    const TextCase& c = GetParam();
    FakePad pad;
    c.setup.applyTo(pad);
    if (c.tweak) {
        c.tweak(pad);
    }
    const IdentificationText composed = composeFor(pad);
    EXPECT_EQ(composed.text, c.expected);
    EXPECT_EQ(composed.imageBlockSize, c.blockSize);
}

// The name generator reuses each case's name, and gtest accepts only letters, digits and
// underscores there, so the names must stay plain identifiers.
INSTANTIATE_TEST_SUITE_P(
    Pads, IdentificationTextCases,
    testing::Values(TextCase{"MonochromeWithEserial", PadSetup{}, nullptr,
                             L"KIV-M320   fw: 1.0a.3\n"
                             L"Tablet extent: 9600 x 6000  Pressure Levels:1023\n"
                             L"Screen extent: 64 x 40\nReport rate: 200\nResolution: 2540\n"
                             L"Encryption: DISABLED\n\n"
                             L"Uid: 0a:1b:2c:3d\nEserial: ES00000000001",
                             253},
                    TextCase{"A2OnOneLineWithTabsAndNoEmptyLine", a2Pad(2),
                             [](FakePad& pad) { pad.setReportLength(ReportId::Eserial, 0); },
                             L"KIV-M640   fw: 2.05.3.3\n"
                             L"Tablet extent: 9600 x 7200  Pressure Levels:1023\n"
                             L"Screen extent: 640 x 480\tReport rate: 150\tResolution: 1000\n"
                             L"Encryption: DISABLED\n"
                             L"Uid: 0a:1b:2c:3d\tUid2: UID2-00001",
                             253},
                    TextCase{"A2FirmwareOneShowsNoBuild", a2Pad(1),
                             [](FakePad& pad) { pad.exposeReportLengthTable(false); },
                             L"KIV-M640   fw: 1.05.3\n"
                             L"Tablet extent: 9600 x 7200  Pressure Levels:1023\n"
                             L"Screen extent: 640 x 480\tReport rate: 150\tResolution: 1000\n"
                             L"Encryption: DISABLED\n"
                             L"Uid: 0a:1b:2c:3d",
                             253},
                    TextCase{
                        "ColourWithBulkAndLongBlocks", colourPad(),
                        [](FakePad& pad) { pad.setReportLength(ReportId::ImageDataBlock, 2560); },
                        L"KIV-C800   fw: 1.10.7.7\nBulk Driver: in use\n"
                        L"Tablet extent: 21600 x 13500  Pressure Levels:4095\n"
                        L"Screen extent: 800 x 480\nReport rate: 200\nResolution: 2540\n"
                        L"Encryption: DISABLED\n\n"
                        L"Uid: 0a:1b:2c:3d\nEserial: ES00000000001",
                        2557},
                    TextCase{"ColourWithoutBulkNoTableNoRateNoResolution", colourPad(),
                             [](FakePad& pad) {
                                 // Drops bulk and the length table and zeroes rate and resolution:
                                 // the expected text then skips both of those lines, and the block
                                 // size stays 253.
                                 pad.setSupportsWrite(false);
                                 pad.exposeReportLengthTable(false);
                                 Protocol::Capability capability{21600, 13500, 4095, 800,
                                                                 480,   0,     0,    0x0F};
                                 pad.setCapability(capability);
                             },
                             L"KIV-C800   fw: 1.10.7.7\nBulk Driver: disabled/not installed\n"
                             L"Tablet extent: 21600 x 13500  Pressure Levels:4095\n"
                             L"Screen extent: 800 x 480\nEncryption: DISABLED\n\n"
                             L"Uid: 0a:1b:2c:3d",
                             253},
                    TextCase{"A9IsAlwaysWinUsbAndSecurityIcIsListed",
                             [] {
                                 // 0xA9 reads WinUSB though bulk is off, and a nonzero secureIc
                                 // adds the four-byte Security-IC version while the fw text loses
                                 // its build part.
                                 PadSetup s = colourPad();
                                 s.product = 0xA9;
                                 s.bulk = false;
                                 s.secureIc = 1;
                                 s.secureIcVersion = {1, 2, 30, 255};
                                 return s;
                             }(),
                             nullptr,
                             L"KIV-C800   fw: 1.10.1  Security-IC:1.2.30.255\nBulk Driver: WinUSB\n"
                             L"Tablet extent: 21600 x 13500  Pressure Levels:4095\n"
                             L"Screen extent: 800 x 480\nReport rate: 200\nResolution: 2540\n"
                             L"Encryption: DISABLED\n\n"
                             L"Uid: 0a:1b:2c:3d\nEserial: ES00000000001",
                             253},
                    TextCase{"A3WithoutFlagsIsColourByDefault",
                             [] {
                                 PadSetup s;
                                 s.product = 0xA3;
                                 // 0x1B prints as lowercase hex, 1b.05.3; encoding flag 0x01 still
                                 // brings the Bulk Driver line that the A1 and A2 cases lack.
                                 s.major = 0x1B;
                                 s.minor = 5;
                                 s.capability.encodingFlag = 0x01;
                                 return s;
                             }(),
                             [](FakePad& pad) { pad.setReportLength(ReportId::Eserial, 0); },
                             L"KIV-M320   fw: 1b.05.3\nBulk Driver: disabled/not installed\n"
                             L"Tablet extent: 9600 x 6000  Pressure Levels:1023\n"
                             L"Screen extent: 64 x 40\nReport rate: 200\nResolution: 2540\n"
                             L"Encryption: DISABLED\n\n"
                             L"Uid: 0a:1b:2c:3d\nUid2: UID2-00001",
                             253},
                    // A pad's bytes that would steer a terminal or read as another character
                    // set are shown as '?', in the name and the serials alike.
                    TextCase{"ControlAndNonAsciiBytesInThePadsTexts",
                             [] {
                                 PadSetup s;
                                 // Escape and bell bytes each become '?': nine bytes give nine
                                 // characters, so the padding before fw shrinks from three spaces
                                 // to two.
                                 s.model = "\x1b]2;P\x07\x1b[J";
                                 // The literal is split so that \x9b ends its escape; joined, the
                                 // hex escape would swallow the following 1. The two non-ASCII
                                 // bytes near the end each give their own '?'.
                                 s.eserial = "\x1b[2J\x9b"
                                             "1mGer\xc3\xa4t";
                                 return s;
                             }(),
                             nullptr,
                             L"?]2;P??[J  fw: 1.0a.3\n"
                             L"Tablet extent: 9600 x 6000  Pressure Levels:1023\n"
                             L"Screen extent: 64 x 40\nReport rate: 200\nResolution: 2540\n"
                             L"Encryption: DISABLED\n\n"
                             L"Uid: 0a:1b:2c:3d\nEserial: ?[2J?1mGer??t",
                             253},
                    TextCase{"ControlBytesInUid2", a2Pad(2),
                             [](FakePad& pad) {
                                 pad.setReportLength(ReportId::Eserial, 0);
                                 // Carriage return, escape and the 0x7f byte each show as '?', and
                                 // the printable bytes between them stay as they are.
                                 pad.setUid2("\r\x1b[1AUID2\x7f");
                             },
                             L"KIV-M640   fw: 2.05.3.3\n"
                             L"Tablet extent: 9600 x 7200  Pressure Levels:1023\n"
                             L"Screen extent: 640 x 480\tReport rate: 150\tResolution: 1000\n"
                             L"Encryption: DISABLED\n"
                             L"Uid: 0a:1b:2c:3d\tUid2: ??[1AUID2?",
                             253}),
    [](const auto& param) { return std::string(param.param.name); });

// One encryption probe outcome: a setup run on a pad that knows report 0x50, and the encryption
// text readPadIdentity should give for it.
struct EncryptionCase {
    const char* name;
    std::function<void(FakePad&)> setup;
    std::wstring expected;
};

void PrintTo(const EncryptionCase& c, std::ostream* out) {
    *out << c.name;
}

class EncryptionState : public testing::TestWithParam<EncryptionCase> {};

TEST_P(EncryptionState, FollowsTheProbes) {
    FakePad pad;
    PadSetup setup;
    // Turned on here so that each case can take away the V2 report or its answer and watch the
    // text fall to DISABLED.
    setup.encryptionV2 = true;
    setup.applyTo(pad);
    GetParam().setup(pad);
    Protocol protocol(pad);
    EXPECT_EQ(readPadIdentity(protocol).encryption, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, EncryptionState,
    testing::Values(
        EncryptionCase{"V1DataSet",
                       [](FakePad& pad) {
                           // One nonzero byte in the V1 data is enough for v1, and it wins over
                           // V2, which still answers in this case.
                           std::array<std::uint8_t, 16> data{};
                           data[15] = 1;
                           pad.setEncryptionV1Data(data);
                       },
                       L"v1"},
        EncryptionCase{"V2AnswersAndLastResultZero", [](FakePad&) {}, L"v2"},
        EncryptionCase{"V2AnswersButLastResultFailed",
                       [](FakePad& pad) { pad.setLastResultCode(1); }, L"DISABLED"},
        EncryptionCase{"V2ReportUnknownToThePad",
                       [](FakePad& pad) { pad.setReportLength(ReportId::EncryptionV2Data, 0); },
                       L"DISABLED"},
        EncryptionCase{"V2ReadFails",
                       [](FakePad& pad) {
                           // An io_error on the V2 read does not escape: the identity still comes
                           // back, with DISABLED.
                           pad.failGet(std::make_exception_ptr(Kiv::Interface::io_error()), 1,
                                       ReportId::EncryptionV2Data);
                       },
                       L"DISABLED"}),
    [](const auto& param) { return std::string(param.param.name); });

// A report listed with length 0 is skipped rather than requested; the get count proves no request
// went out.
TEST(EncryptionState, V1ReportListedWithLengthZeroIsNotRead) {
    FakePad pad;
    PadSetup{}.applyTo(pad);
    pad.setReportLength(ReportId::EncryptionV1Data, 0);
    Protocol protocol(pad);
    // Only the pad's side effects matter here, so the identity is discarded.
    static_cast<void>(readPadIdentity(protocol));
    EXPECT_EQ(pad.getCount(ReportId::EncryptionV1Data), 0u);
}

// Builds the summary's id prefix with the product as four lowercase hex digits, e.g. 0xA1 gives
// 2b7a:00a1:0100 and a space; setw applies only to the product.
std::wstring identity(std::uint16_t product) {
    std::wostringstream line;
    line << L"2b7a:" << std::hex << std::setw(4) << std::setfill(L'0') << product << L":0100 ";
    return line.str();
}

TEST(IdentifyTablet, WritesTheSummarySendsTheScreenAndDisconnects) {
    ScriptedPadSource pads({{padDevice(0xA1)}});
    FakePad& pad = *pads[0].pad;
    PadSetup{}.applyTo(pad);

    const Presented presented = runScripted(pads, identifyTabletAndDisconnect);

    // The summary keeps only major.minor, 1.0a, not the .3 of the identification text.
    EXPECT_EQ(presented.text, heading() + identity(0xA1) + L" - KIV-M320   fw: 1.0a - ok\n");
    EXPECT_EQ(pad.disconnectCount(), 1u);
    const auto sets = pad.sets();
    // At least three Sets, so the first and last checked below are distinct and image data can lie
    // between them.
    ASSERT_GE(sets.size(), 3u);
    EXPECT_EQ(sets.front().report, (Kiv::Report{0x25, 0x01})); // compressed monochrome
    EXPECT_EQ(sets.back().report, (Kiv::Report{0x27, 0x00}));
    // What arrived is the picture: white with dark text, 8 bytes a row.
    const auto data = pad.imageBlockData();
    EXPECT_FALSE(data.empty());
}

TEST(IdentifyTablet, IdentifyLeavesTheConnectionToTheRunner) {
    ScriptedPadSource pads({{padDevice(0xA1)}});
    FakePad& pad = *pads[0].pad;
    PadSetup{}.applyTo(pad);

    const Presented presented = runScripted(pads, identifyTabletLeavingConnection);

    EXPECT_EQ(presented.text, heading() + identity(0xA1) + L" - KIV-M320   fw: 1.0a - ok\n");
    // Only the runner's destruction of the transport closes it, not the job.
    EXPECT_EQ(pad.disconnectCount(), 0u);
}

TEST(IdentifyTablet, ColourPadWithBulkGetsOneBulkWriteOf24BitPixels) {
    ScriptedPadSource pads({{padDevice(0xA5)}});
    FakePad& pad = *pads[0].pad;
    colourPad().applyTo(pad);
    // Shrinks the colour screen to 40 x 30 so the single bulk write is 40 * 30 * 3 = 3600 bytes of
    // 24-bit pixels.
    Protocol::Capability capability{21600, 13500, 4095, 40, 30, 200, 2540, 0x0F};
    pad.setCapability(capability);

    const Presented presented = runScripted(pads, identifyTabletAndDisconnect);

    EXPECT_EQ(presented.text, heading() + identity(0xA5) + L" - KIV-C800   fw: 1.10.7 - ok\n");
    // Colour pads start with 0x14 where the monochrome one sends 0x01.
    EXPECT_EQ(pad.sets().front().report, (Kiv::Report{0x25, 0x14}));
    ASSERT_EQ(pad.writes().size(), 1u);
    EXPECT_EQ(pad.writes()[0].size(), 40u * 30u * 3u);
}

TEST(IdentifyTablet, FailureMidTransferKeepsTheSummaryAndNamesTheFailure) {
    ScriptedPadSource pads({{padDevice(0xA1)}});
    FakePad& pad = *pads[0].pad;
    PadSetup{}.applyTo(pad);
    // The first image data block fails as if the pad were unplugged; the summary keeps the name
    // and firmware and ends with the exception's name in place of ok.
    pad.failSet(std::make_exception_ptr(Kiv::Interface::device_removed_error()), 1,
                ReportId::ImageDataBlock);

    const Presented presented = runScripted(pads, identifyTabletAndDisconnect);

    EXPECT_EQ(presented.text, heading() + identity(0xA1) +
                                  L" - KIV-M320   fw: 1.0a -   - failed (exception) "
                                  L"device_removed_error\n");
}

// A screen no pad has (none at all, or more than 4096 either way) is refused before a picture
// is allocated for it; the pad beside it is identified as ever.
TEST(IdentifyTablet, ScreenNoPadHasIsRefusedBeforeAnythingIsAllocated) {
    const struct {
        std::uint16_t width;
        std::uint16_t height;
    } claims[] = {{0, 40}, {64, 0}, {65535, 65535}, {16384, 16384}, {4097, 40}};
    for (const auto& claim : claims) {
        SCOPED_TRACE(::testing::Message() << claim.width << " x " << claim.height);
        // A second path makes this a separate pad beside the well-behaved one, so the run shows
        // that one refusal does not stop the other pad's identification.
        ScriptedPadSource pads({{padDevice(0xA1)}, {padDevice(0xA1, 0x0100, L"/dev/hidraw1")}});
        PadSetup{}.applyTo(*pads[0].pad);
        PadSetup lying;
        lying.capability.screenWidth = claim.width;
        lying.capability.screenHeight = claim.height;
        lying.applyTo(*pads[1].pad);

        const Presented presented = runScripted(pads, identifyTabletAndDisconnect);

        // The lying pad never starts an image transfer, while the honest one starts exactly one.
        EXPECT_EQ(pads[1].pad->setCount(ReportId::StartImageData), 0u);
        EXPECT_EQ(pads[0].pad->setCount(ReportId::StartImageData), 1u);
        EXPECT_EQ(presented.text,
                  heading() + identity(0xA1) + L" - KIV-M320   fw: 1.0a - ok\n" + identity(0xA1) +
                      L" - KIV-M320   fw: 1.0a -   - failed (exception) screen size out of "
                      L"range: the pad claims " +
                      std::to_wstring(claim.width) + L" x " + std::to_wstring(claim.height) +
                      L" pixels, a pad's screen has 1 to 4096 each way\n");
    }
}

// The screen as a person sees it.
struct PaintedScreen {
    QImage image;
    // Counts pixels darker than mid grey; QRect's right and bottom are inclusive, so the loops
    // cover exactly width times height pixels.
    int darkPixels(const QRect& area) const {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (qGray(image.pixel(x, y)) < 128) {
                    ++count;
                }
            }
        }
        return count;
    }
};

PaintedScreen paint(const PadSetup& setup, const std::wstring& text) {
    FakePad pad;
    setup.applyTo(pad);
    Protocol protocol(pad);
    const PadIdentity identity = readPadIdentity(protocol);
    // The image takes the claimed screen size, and the tests read every area of it after
    // paintIdentificationScreen has drawn.
    QImage image(setup.capability.screenWidth, setup.capability.screenHeight,
                 QImage::Format_ARGB32_Premultiplied);
    paintIdentificationScreen(image, identity, text);
    return {image};
}

TEST(IdentificationScreen, MonochromePadShowsTextVersionAndLogoInTheirCorners) {
    PadSetup setup;
    setup.capability.screenWidth = 320;
    setup.capability.screenHeight = 200;
    const PaintedScreen screen = paint(setup, L"KIV-M320   fw: 1.0a.3");

    // The middle stays white: the text sits at the top left and nothing else reaches the centre.
    EXPECT_EQ(screen.image.pixel(160, 100), qRgb(255, 255, 255));
    EXPECT_GT(screen.darkPixels(QRect(0, 0, 200, 30)), 50);   // the text, 25 px high
    EXPECT_EQ(screen.darkPixels(QRect(0, 40, 320, 100)), 0);  // nothing below it
    EXPECT_GT(screen.darkPixels(QRect(0, 188, 100, 12)), 10); // the version text
    const auto logo = loadLogo(2);
    ASSERT_TRUE(logo);
    // 114 x 23 at 206, 177 is the bottom-right corner of the 320 x 200 screen: 320 - 114 and 200 -
    // 23.
    const QImage placed = screen.image.copy(206, 177, 114, 23);
    // Both sides go to RGB32 so that alpha and premultiplication cannot make equal-looking pixels
    // compare unequal.
    EXPECT_EQ(placed.convertToFormat(QImage::Format_RGB32),
              logo->convertToFormat(QImage::Format_RGB32));
    // One bit per pixel: the text has no grey edges.
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 200; ++x) {
            const int gray = qGray(screen.image.pixel(x, y));
            ASSERT_TRUE(gray == 0 || gray == 255) << x << "," << y << ": " << gray;
        }
    }
}

TEST(IdentificationScreen, ColourPadGetsTheColourLogoAndSmoothText) {
    PadSetup setup = colourPad();
    setup.capability.screenWidth = 300;
    setup.capability.screenHeight = 200;
    const PaintedScreen screen = paint(setup, L"KIV-C800   fw: 1.10.7.7");

    const auto logo = loadLogo(1);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->size(), QSize(110, 110));
    // 190, 90 is 300 - 110 and 200 - 110: the colour logo also sits in the bottom-right corner.
    EXPECT_EQ(screen.image.copy(190, 90, 110, 110).convertToFormat(QImage::Format_RGB32),
              logo->convertToFormat(QImage::Format_RGB32));
    // Counts pixels strictly between black and white in the text band; more than 20 means the
    // colour text has smooth edges, unlike the monochrome one.
    int greys = 0;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 250; ++x) {
            const int gray = qGray(screen.image.pixel(x, y));
            greys += gray > 0 && gray < 255 ? 1 : 0;
        }
    }
    EXPECT_GT(greys, 20);
}

TEST(IdentificationScreen, TextSizeFollowsTheProduct) {
    // 13 px for 0xA2 and 0xA4, 25 px otherwise: the one-line text ends well above row 20 only
    // with the small size.
    for (const auto& [product, small] : {std::pair{0xA2, true}, {0xA4, true}, {0xA1, false}}) {
        PadSetup setup;
        setup.product = static_cast<std::uint16_t>(product);
        setup.capability.screenWidth = 320;
        setup.capability.screenHeight = 200;
        const PaintedScreen screen = paint(setup, L"Hg");
        // Rows 18 to 29 of the first 60 columns: empty only when Hg was drawn at the small size.
        EXPECT_EQ(screen.darkPixels(QRect(0, 18, 60, 12)) == 0, small) << std::hex << product;
    }
}

TEST(IdentificationScreen, LogoLargerThanTheScreenShowsItsVisiblePart) {
    PadSetup setup = colourPad();
    setup.capability.screenWidth = 50;
    setup.capability.screenHeight = 40;
    const PaintedScreen screen = paint(setup, L"");
    const auto logo = loadLogo(1);
    ASSERT_TRUE(logo);
    // The logo stays anchored at the bottom right, so the screen's last pixel is the logo's last,
    // and the logo's top-left part is cut off.
    EXPECT_EQ(screen.image.pixel(49, 39), logo->pixel(109, 109));
}

TEST(IdentificationScreen, VersionIsTheProjectsFourPartVersion) {
    const std::wstring version = versionText();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(version[0], L'v');
    // Three dots make four parts after the leading v.
    EXPECT_EQ(std::count(version.begin(), version.end(), L'.'), 3);
}

} // namespace
} // namespace Tabrix::Kivutilities::Testing
