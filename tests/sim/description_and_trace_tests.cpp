// Pad descriptions, pen traces and the descriptor parser.

#include "sim/model/HidDescriptor.h"
#include "sim/model/PadDescription.h"
#include "sim/model/PadModel.h"
#include "sim/model/PenTrace.h"
#include "sim/model/Reports.h"
#include "utility/cpp/platform/HidReportDescriptor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace Tabrix::Kivsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- pad descriptions ----------------------------------------------------------------------

TEST(PadDescription, DefaultSetIsMonochromeColourWithBulkA2AndTls) {
    // defaultPads returns its four pads in a fixed order, and every check below picks a pad by its
    // index, so that order is part of what callers get.
    const auto pads = defaultPads();
    ASSERT_EQ(pads.size(), 4u);
    EXPECT_EQ(pads[0].encodingFlags, 0x02);
    EXPECT_EQ(pads[0].kind, PadKind::hid);
    EXPECT_EQ(pads[1].kind, PadKind::composite);
    // Only bit 0x08 of the composite pad's flags is checked; other bits may be set as well.
    EXPECT_EQ(pads[1].encodingFlags & 0x08, 0x08);
    EXPECT_EQ(pads[2].productId, 0xA2);
    EXPECT_EQ(pads[3].kind, PadKind::tls);
    EXPECT_EQ(pads[3].productId, 0xA9);
    for (const auto& pad : pads) {
        EXPECT_EQ(pad.vendorId, Kiv::KivVendorId);
    }
    // validatePadSet throws PadDescriptionError on a set it refuses, such as two pads of one name
    // (see TwoPadsOfOneNameClash); the default set must pass.
    EXPECT_NO_THROW(validatePadSet(pads));
}

TEST(PadDescription, PresetThenOptions) {
    // The first item may be a bare preset name; each key=value item after it replaces one field of
    // that preset, read left to right.
    const auto pad = parsePadDescription(
        "colour, name=big_1,product=0xa3,release=0210,screen=1024x600,fw=2.5.9,uid=0x01020304,"
        "uid2=ABCDEFGHIJ,eserial=1234567890123,flags=0x04,penmodes=1,table=no,block=256,"
        "without=0x0f+11,busyreads=0,busyms=5,restartms=50,kind=hid,tablet=100x200,pressure=511,"
        "rate=0,resolution=1000,model=SHORT,encryption=v1,vendor=1234,secureic=no");
    EXPECT_EQ(pad.name, "big_1");
    EXPECT_EQ(pad.productId, 0xA3);
    // Ids are read as hexadecimal without a 0x prefix: release=0210 gives 0x0210 and vendor=1234
    // gives 0x1234.
    EXPECT_EQ(pad.release, 0x0210);
    EXPECT_EQ(pad.vendorId, 0x1234);
    EXPECT_EQ(pad.screenWidth, 1024);
    EXPECT_EQ(pad.screenHeight, 600);
    // fw=2.5.9 fills three fields: 2 becomes the major, 5 the minor, and the third part lands in
    // secureIcVersion[0].
    EXPECT_EQ(pad.firmwareMajor, 2);
    EXPECT_EQ(pad.firmwareMinor, 5);
    EXPECT_EQ(pad.secureIcVersion[0], 9);
    EXPECT_EQ(pad.uid, 0x01020304u);
    // penmodes=1 yields the set {0, 1}, so mode 0 sits in the set beside the one listed.
    EXPECT_EQ(pad.penModes, (std::set<std::uint8_t>{0, 1}));
    EXPECT_FALSE(pad.hasLengthTable);
    EXPECT_EQ(pad.imageBlockLength, 256);
    // The without list joins report ids with '+', and each id takes its own base: 0x0f is read as
    // hexadecimal 15, while 11 stays decimal 11.
    EXPECT_EQ(pad.withoutReports, (std::set<std::uint8_t>{0x0F, 11}));
    EXPECT_EQ(pad.busyReads, 0u);
    EXPECT_EQ(pad.kind, PadKind::hid);
    EXPECT_EQ(pad.encryption, Encryption::v1);
    // rate=0 is accepted and kept as 0, not replaced by the preset's rate.
    EXPECT_EQ(pad.reportRate, 0);
}

// A pad may list an odd ImageDataBlock length, down to one data byte a report; the short
// 256-byte report is taken all the same.
TEST(PadDescription, AnOddImageBlockLengthIsTheReportsLength) {
    // 4 is the smallest accepted length (block=3 is refused below) and 2560 the largest; 300 lies
    // between them.
    for (const std::uint16_t length : {4, 300, 2560}) {
        const auto pad = parsePadDescription("block=" + std::to_string(length));
        EXPECT_EQ(pad.imageBlockLength, length);
        // The ReportTable is built from the description alone, so feature 0x26's length follows
        // imageBlockLength.
        const ReportTable reports(pad);
        EXPECT_EQ(reports.featureLength(0x26), length);
        EXPECT_TRUE(reports.lengthFits(0x26, length));
        // Even when the listed block length is 4, a report of 256 bytes still fits.
        EXPECT_TRUE(reports.lengthFits(0x26, 256));
    }
}

// The Capability report has one byte for the rate: a faster pad says 255 there.
TEST(PadDescription, PenRateGoesBeyondWhatCapabilityCanSay) {
    // Each case gives the description, the reportRate kept in the spec, and the value expected in
    // byte 11 of the Capability report.
    const struct {
        const char* text;
        unsigned rate;
        unsigned capability;
    } cases[] = {
        {"rate=120", 120, 120},
        {"penrate=255", 255, 255},
        {"penrate=500", 500, 255},
        {"penrate=1000", 1000, 255},
        {"penrate=700,rate=40", 40, 40},
        {"rate=40,penrate=700", 700, 255},
        {"penrate=0", 0, 0},
    };
    // Options apply left to right, so the later of rate and penrate wins: "penrate=700,rate=40"
    // keeps 40, while "rate=40,penrate=700" keeps 700.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PadModel pad(parsePadDescription(c.text));
        EXPECT_EQ(pad.spec().reportRate, c.rate);
        // getFeature(0x09, 17) asks for feature 0x09 at 17 bytes, and byte 11 of the answer
        // carries the rate capped at 255: a rate of 500 or 1000 shows as 255.
        EXPECT_EQ(pad.getFeature(0x09, 17).report.at(11), c.capability);
    }
}

// A lying pad: Capability claims the reported screen, the real one takes the pictures.
TEST(PadDescription, ReportedScreenIsWhatCapabilityClaims) {
    // Each case gives the description and the width and height that Capability must claim,
    // whatever the real screen is.
    const struct {
        const char* text;
        unsigned claimedWidth;
        unsigned claimedHeight;
    } cases[] = {
        {"colour", 800, 480},
        {"colour,reportedscreen=65535x65535", 65535, 65535},
        {"colour,reportedscreen=16384x16384", 16384, 16384},
        {"colour,reportedscreen=0x480", 0, 480},
        {"mono,reportedscreen=320x0", 320, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto spec = parsePadDescription(c.text);
        PadModel pad(spec);
        const auto capability = pad.getFeature(0x09, 17).report;
        // Both values are big-endian, the width in bytes 7 and 8 and the height in 9 and 10: 800
        // reads as 0x03 0x20, and 65535 as 0xFF 0xFF.
        EXPECT_EQ(unsigned((capability.at(7) << 8) | capability.at(8)), c.claimedWidth);
        EXPECT_EQ(unsigned((capability.at(9) << 8) | capability.at(10)), c.claimedHeight);
        // claimedScreen gives the same pair that Capability carries, so callers can learn the
        // claimed size without building a PadModel.
        EXPECT_EQ(claimedScreen(spec),
                  std::pair(std::uint16_t(c.claimedWidth), std::uint16_t(c.claimedHeight)));
        // The real screen stays within 1 to 4096 even when the reported one is 0 or 65535, since
        // the screen option refuses anything outside that range.
        EXPECT_LE(spec.screenWidth, 4096);
        EXPECT_GT(spec.screenWidth, 0);
    }
}

TEST(PadDescription, TlsPresetsAndKind) {
    const struct {
        const char* text;
        std::uint16_t product;
        std::uint16_t width;
    } cases[] = {
        {"tls", 0xA9, 800},
        {"tls-a8", 0xA8, 640},
        {"kind=tls,name=t", 0xA1, 320}, // mono's identity, reached over TLS
        {"colour,kind=tls,product=a7", 0xA7, 800},
    };
    // "kind=tls,name=t" names no preset, yet it yields product 0xA1 and width 320, so a
    // description without a preset starts from mono's values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto pad = parsePadDescription(c.text);
        EXPECT_EQ(pad.kind, PadKind::tls);
        EXPECT_EQ(pad.productId, c.product);
        EXPECT_EQ(pad.screenWidth, c.width);
        EXPECT_TRUE(takesBulkImages(pad.kind));
        EXPECT_EQ(kindName(pad.kind), "tls");
    }
    // The tls preset gives the pad its own preset name, "tls".
    EXPECT_EQ(parsePadDescription("tls").name, "tls");
    // A kind option after the preset overrides the preset's kind.
    EXPECT_EQ(parsePadDescription("tls,kind=hid").kind, PadKind::hid);
    // Two TLS pads of different names and products can share a set with mono.
    EXPECT_NO_THROW(validatePadSet({preset("tls"), preset("tls-a8"), preset("mono")}));
}

TEST(PadDescription, BadDescriptionsNameTheItem) {
    // Each expected text only has to appear within what(), so a message may say more around it.
    // For example, "mono,colour" fails as "not key=value", because only the first item may be a
    // bare preset name.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"nosuch", "unknown pad preset \"nosuch\""},
        {"mono,colour", "not key=value"},
        {"mono,colour=1", "unknown pad option \"colour\""},
        {"mono,,name=x", "empty pad option"},
        {"name=a/b", "name=a/b"},
        {"name=", "name="},
        {"product=12345", "hexadecimal 16-bit id"},
        {"product=zz", "hexadecimal"},
        {"screen=100", "WIDTHxHEIGHT"},
        {"screen=0x10", "must not be 0"},
        {"screen=5000x10", "larger than 4096"},
        {"reportedscreen=65536x10", "larger than 65535"},
        {"reportedscreen=10", "WIDTHxHEIGHT"},
        {"rate=256", "larger than 255"},
        {"penrate=1001", "larger than 1000"},
        {"uid2=ABCDEFGHIJK", "at most 10"},
        {"model=caf\xc3\xa9", "printable ASCII"},
        {"model=a\\q", "a backslash starts \\xHH"},
        {"model=a\\x1", "a backslash starts \\xHH"},
        {"model=a\\x1g", "a backslash starts \\xHH"},
        {"model=a\\", "a backslash starts \\xHH"},
        {"model=ABCDEFGH\\x00\\x01", "at most 9 bytes"},
        {"eserial=\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b\\x1b",
         "at most 13"},
        {"block=3", "4 to 2560"},
        {"block=2561", "larger than 2560"},
        {"penmodes=2", "mode 2"},
        {"penmodes=7", "larger than 3"},
        {"without=3", "without Status"},
        {"kind=usb", "hid, composite or tls"},
        {"tls-a9", "known: mono, colour, a2, tls, tls-a8"},
        {"fw=1", "MAJOR.MINOR"},
        {"table=maybe", "yes or no"},
        {"uid=-1", "not a number"},
        {"descriptor=", "pairs of hexadecimal digits"},
        {"descriptor=A10", "pairs of hexadecimal digits"},
        {"descriptor=A1 01", "pairs of hexadecimal digits"},
        {"descriptor=0xA1", "pairs of hexadecimal digits"},
        {"descriptor=+1", "pairs of hexadecimal digits"},
    };
    // ADD_FAILURE runs only when parsing returns; an exception of any other type escapes and fails
    // the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parsePadDescription(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const PadDescriptionError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// A pad's texts carry any byte, written \xHH (a backslash as \\), so that a host can be shown
// a pad whose name would steer a terminal; kivsim writes them back the same way.
TEST(PadDescription, PadTextsTakeAnyByteEscaped) {
    // Each case gives the option as written, the raw bytes the field must hold, and how
    // escapedPadText writes them back.
    const struct {
        const char* option;
        std::string bytes;
        std::string shown; // how kivsim writes it back
    } cases[] = {
        {"model=KIV-M320", "KIV-M320", "KIV-M320"},
        {"model=\\x1b]2;P\\x07\\x1B[J", "\x1b]2;P\x07\x1b[J", "\\x1b]2;P\\x07\\x1b[J"},
        {"model=a\\\\b\\x2c\\x20", "a\\b, ", "a\\\\b, "},
        {"model=Ger\\xc3\\xa4t\\xff", "Ger\xc3\xa4t\xff", "Ger\\xc3\\xa4t\\xff"},
        {"model=KIV\\x00junk", std::string("KIV\0junk", 8), "KIV\\x00junk"},
        {"uid2=\\\\r\\x0d", "\\r\r", "\\\\r\\x0d"},
        {"eserial=\\x9b"
         "1mSERIAL",
         "\x9b"
         "1mSERIAL",
         "\\x9b"
         "1mSERIAL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const PadDescription pad = parsePadDescription(c.option);
        // The first four characters of the option pick the field to check: "mode" selects
        // modelName, "uid2" selects uid2, and anything else selects eserial.
        const std::string_view key = std::string_view(c.option).substr(0, 4);
        const std::string& field = key == "mode"   ? pad.modelName
                                   : key == "uid2" ? pad.uid2
                                                   : pad.eserial;
        // The field holds raw bytes, including an embedded NUL: "KIV\x00junk" is 8 bytes long.
        EXPECT_EQ(field, c.bytes);
        // Unprintable bytes come back as lowercase \xhh (\x1B is shown as \x1b), a backslash comes
        // back as \\, and printable bytes written as \x2c or \x20 come back plain, as ',' and ' '.
        EXPECT_EQ(escapedPadText(field), c.shown);
    }
}

// A pad that hands out a descriptor of its own still answers with its report table: the
// host's parsing of what it is handed is what such a pad tests.
TEST(PadDescription, DescriptorKeyReplacesOnlyTheDescriptor) {
    // The descriptor value is pairs of hex digits in either case ("0a", "C0"), so this one turns
    // into six bytes.
    const PadModel pad(parsePadDescription("mono,descriptor=A10185000aC0"));
    EXPECT_EQ(pad.reportDescriptor(),
              (std::vector<std::uint8_t>{0xA1, 0x01, 0x85, 0x00, 0x0A, 0xC0}));
    // Feature 0x03 keeps the plain mono pad's length, because the descriptor option leaves the
    // report table as it was.
    EXPECT_EQ(pad.reports().featureLength(0x03),
              PadModel(preset("mono")).reports().featureLength(0x03));

    // The kernel's limit for a descriptor, and one byte beyond it.
    try {
        // 4097 bytes are written as 8194 digits, one byte past the 4096-byte limit.
        parsePadDescription("descriptor=" + std::string(2 * 4097, '0'));
        ADD_FAILURE() << "accepted";
    } catch (const PadDescriptionError& error) {
        EXPECT_NE(std::string(error.what()).find("more than 4096 bytes"), std::string::npos);
    }
    // Exactly 4096 bytes are accepted; here the descriptor is read from the description's
    // reportDescriptor field rather than from a PadModel.
    EXPECT_EQ(
        parsePadDescription("descriptor=" + std::string(2 * 4096, 'f')).reportDescriptor.size(),
        4096u);
}

TEST(PadDescription, FileSkipsCommentsAndNamesTheBadLine) {
    // Lines starting with '#' and blank lines are skipped, and leading spaces are trimmed, which
    // leaves two pads.
    const auto pads = parsePadFile("# two pads\n\nmono,name=a\n  colour,name=b\n");
    ASSERT_EQ(pads.size(), 2u);
    EXPECT_EQ(pads[1].name, "b");
    try {
        parsePadFile("mono,name=a\n\nmono,rate=x\n");
        ADD_FAILURE();
    } catch (const PadDescriptionError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("line 3: ", 0), 0u) << error.what();
    }
}

TEST(PadDescription, TwoPadsOfOneNameClash) {
    // The same preset given twice produces two pads both named "mono".
    EXPECT_THROW(validatePadSet({preset("mono"), preset("mono")}), PadDescriptionError);
}

// --- pen traces ----------------------------------------------------------------------------

constexpr const char* recording = R"(# recorded from a pad
D: 0
R: 3 06 00 ff
N: Orvane Kiv pad
P: usb-0000:00:14.0-2/input0
I: 3 2b7a 00a5
E: 0.000000 7 01 80 00 00 10 00 20
E: 0.005000 9 30 9f ff 00 00 00 00 12 34
E: 0.005000 4 99 01 02 03
E: 0.010500 11 34 a0 10 01 00 02 00 00 05 00 06
)";

TEST(PenTraceParse, TakesPenSamplesFromThePenReportsWithTheirTimes) {
    // Only E: lines become samples. This recording yields three of them, from reports 0x01, 0x30
    // and 0x34; the 4-byte 0x99 event is too short to be that report of the pad's, so it is
    // skipped.
    const auto trace = parseHidRecording(recording);
    EXPECT_EQ(trace.name, "Orvane Kiv pad");
    ASSERT_EQ(trace.samples.size(), 3u);
    // From 01 80 00 00 10 00 20: byte 0x80 gives the first two fields {1, 0}, 00 00 gives pressure
    // 0, and the last two fields are big-endian, 0x0010 = 16 and 0x0020 = 32.
    EXPECT_EQ(trace.samples[0].sample, (PenSample{1, 0, 0, 16, 32}));
    EXPECT_EQ(trace.samples[1].sample, (PenSample{1, 1, 4095, 0, 0}));
    // A timestamp in seconds becomes microseconds: 0.005000 becomes 5000.
    EXPECT_EQ(trace.samples[1].at, std::chrono::microseconds(5000));
    // Report 0x34 reads the same way as 0x01 once its id is past: a0 10 gives {1, 2, 0x10}, and 01
    // 00 and 02 00 give 256 and 512.
    EXPECT_EQ(trace.samples[2].sample, (PenSample{1, 2, 0x10, 256, 512}));
    EXPECT_EQ(trace.samples[2].at, std::chrono::microseconds(10500));
}

// Events and sealed reports are kept whole, cut to their length, between the pen samples;
// a report of such an id too short to be the pad's is another device's and is skipped.
TEST(PenTraceParse, KeepsThePadsOtherInputReportsWholeInTheirPlace) {
    // This trace holds two pen reports around three others: a 12-byte 0x99 event, a 4-byte 0x9a
    // event too short for that id, and a 21-byte 0x31 event. That gives four entries in all.
    const auto trace = parseHidRecording(
        "E: 0.000000 7 01 80 00 00 10 00 20\n"
        "E: 0.001000 12 99 03 34 12 00 00 00 00 00 00 ee ff\n"
        "E: 0.002000 4 9a 01 02 03\n"
        "E: 0.003000 21 31 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13\n"
        "E: 0.004000 7 01 80 00 00 11 00 21\n");
    ASSERT_EQ(trace.samples.size(), 4u);
    // A pen sample carries an empty report; only the kept non-pen reports carry bytes.
    EXPECT_TRUE(trace.samples[0].report.empty());
    // The 12-byte 0x99 event is cut to the 10 bytes of the pad's report, dropping the trailing ee
    // ff.
    EXPECT_EQ(trace.samples[1].report, (Bytes{0x99, 3, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(trace.samples[1].at, std::chrono::microseconds(1000));
    // The 0x9a event was skipped, so index 2 holds the 0x31 event, kept at all 21 bytes.
    EXPECT_EQ(trace.samples[2].report.size(), 21u);
    EXPECT_EQ(trace.samples[2].report.back(), 0x13);
    EXPECT_EQ(trace.samples[2].at, std::chrono::microseconds(3000));
    EXPECT_TRUE(trace.samples[3].report.empty());
    EXPECT_EQ(trace.samples[3].sample, (PenSample{1, 0, 0, 17, 33}));
}

TEST(PenTraceParse, MalformedLinesAreRejectedWithTheirLineNumber) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"E: 0.000000 7 01 80 00 00 10 00\n", "line 1: byte count says 7 but 6 bytes follow"},
        {"N: x\nE: 0.0 7 01 80 00 00 10 00 2\n", "line 2: expected a two-digit hexadecimal byte"},
        {"E: 0.000000 7 01 80 00 00 10 00 zz\n", "line 1: expected a hexadecimal byte"},
        {"E: now 1 01\n", "line 1: expected a timestamp"},
        {"E: 1.5 1\n", "line 1: byte count says 1 but 0 bytes follow"},
        {"E: 1.0000001 1 01\n", "line 1: expected a timestamp"},
        {"E: 0.5\n", "line 1: expected \"E: SECONDS"},
        {"E: 0.000000 3 01 80 00\n", "line 1: pen report 0x01 needs 7 bytes, has 3"},
        {"E: 0.000000 0\n", "line 1: an event needs at least its report id"},
        {"E: 1.0 7 01 80 00 00 10 00 20\nE: 0.5 7 01 80 00 00 10 00 20\n",
         "line 2: timestamp goes back in time"},
        {"R: 2 06\n", "line 1: byte count says 2 but 1 bytes follow"},
        {"I: 3 2b7a\n", "line 1: expected \"I: bus vendor product\""},
        {"I: 3 2b7a1 00a5\n", "line 1: expected a hexadecimal vendor id"},
        {"D: x\n", "line 1: expected a device index"},
        {"X: 1\n", "line 1: unknown line type \"X:\""},
        {"hello\n", "line 1: unknown line type \"hello\""},
        {"# only a comment\nN: pad\n", "no pen reports"},
        {"E: 0.0 2 99 00\n", "no pen reports"},
        {"E: 0.0 10 99 01 02 03 04 05 06 07 08 09\n", "no pen reports"},
    };
    // A single bad line makes the whole recording fail with a TraceError.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseHidRecording(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const TraceError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(PenTraceParse, TheShippedSampleTraceLoads) {
    // KIV_SOURCE_DIR is a string literal that is glued onto the relative path.
    const auto trace = loadHidRecording(KIV_SOURCE_DIR "/sim/traces/loop.hid.txt");
    EXPECT_EQ(trace.name, "Orvane Kiv pad (sample)");
    ASSERT_EQ(trace.samples.size(), 60u);
    // The 60 samples lie 5000 µs apart starting at 0, so the last one sits at 59 × 5000 = 295000
    // µs.
    EXPECT_EQ(trace.samples.back().at, std::chrono::microseconds(59 * 5000));
    for (const auto& timed : trace.samples) {
        EXPECT_EQ(timed.sample.rdy, 1);
        EXPECT_LE(timed.sample.x, 9600);
        EXPECT_LE(timed.sample.y, 6000);
    }
}

TEST(PenTraceParse, MissingFileIsAClearError) {
    // A file that cannot be opened gives a TraceError rather than a standard-library exception.
    EXPECT_THROW(loadHidRecording("/nonexistent/trace.txt"), TraceError);
}

TEST(PenTraceParse, AFileTooLargeToBeATraceIsRefusedUnread) {
    // The process id in the name keeps test runs in parallel from sharing one file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kivsim-huge-trace-" + std::to_string(::getpid()));
    { std::ofstream{path}; }
    // 64u << 20 is 67108864 bytes; one byte more is the smallest size the size check must refuse
    // before reading anything.
    std::filesystem::resize_file(path, (64u << 20) + 1); // sparse: costs no disk
    try {
        loadHidRecording(path.string());
        ADD_FAILURE() << "a 64 MiB + 1 byte trace was read";
    } catch (const TraceError& error) {
        EXPECT_NE(std::string(error.what()).find("is larger than 64 MiB"), std::string::npos)
            << error.what();
    }
    // The file is removed even after a failed EXPECT or ADD_FAILURE, since neither of them ends
    // the test.
    std::filesystem::remove(path);
}

TEST(BuiltinSignature, StaysOnTheTabletAtTheReportRate) {
    // The arguments are the tablet's width, its height, the pressure limit and the rate; the
    // checks below hold the samples to the first three, and 200 reports a second gives 1000000 /
    // 200 = 5000 µs between samples.
    const auto trace = builtinSignature(9600, 6000, 1023, 200);
    // More than 200 samples at 200 a second means the signature lasts more than one second.
    ASSERT_GT(trace.samples.size(), 200u);
    bool pressed = false;
    bool hovered = false;
    for (std::size_t i = 0; i < trace.samples.size(); ++i) {
        const auto& s = trace.samples[i].sample;
        EXPECT_LE(s.x, 9600);
        EXPECT_LE(s.y, 6000);
        EXPECT_LE(s.pressure, 1023);
        // The signature must include both samples with pressure and hovering samples at zero
        // pressure.
        pressed = pressed || s.pressure > 0;
        hovered = hovered || s.pressure == 0;
        if (i > 0) {
            EXPECT_EQ(trace.samples[i].at - trace.samples[i - 1].at,
                      std::chrono::microseconds(5000));
        }
    }
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(hovered);
}

TEST(PenReport, ModeSelectsTheReport) {
    // The first argument is the pen mode. Mode 0 makes the 7-byte report 0x01; mode 1 makes 0x30
    // with the third argument appended big-endian, 9 bytes; mode 3 makes 0x34 with both extra
    // arguments, 11 bytes.
    const PenSample sample{1, 1, 4095, 0x1234, 0x5678};
    EXPECT_EQ(encodePenReport(0, sample, 0xAABB, 0xCCDD),
              (Bytes{0x01, 0x9F, 0xFF, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(encodePenReport(1, sample, 0xAABB, 0xCCDD),
              (Bytes{0x30, 0x9F, 0xFF, 0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB}));
    EXPECT_EQ(encodePenReport(3, sample, 0xAABB, 0xCCDD),
              (Bytes{0x34, 0x9F, 0xFF, 0x12, 0x34, 0x56, 0x78, 0xAA, 0xBB, 0xCC, 0xDD}));
}

// --- descriptor parser ---------------------------------------------------------------------

// The pad library's parser, which keeps to the kernel's rules, reads each pad's descriptor as
// the pad's report table says.
TEST(ReportDescriptor, TheHostParserReadsThePadsReportLengths) {
    // Every preset is checked, so a new preset is covered without editing this test.
    for (const auto& name : presetNames()) {
        SCOPED_TRACE(name);
        const PadModel pad(preset(name));
        // The descriptor is read by the host-side parser, not by the simulator's own code.
        const auto host = Platform::HidReportDescriptor::parse(pad.reportDescriptor());
        EXPECT_TRUE(host.usesReportIds());
        // Each report kind is paired with the ReportTable member that gives its lengths, and that
        // member is called below through a pointer-to-member with .*.
        for (const auto& [kind, length] :
             {std::pair{Platform::HidReportKind::feature, &ReportTable::featureLength},
              std::pair{Platform::HidReportKind::input, &ReportTable::inputLength}}) {
            const auto caps = host.valueCaps(kind);
            std::size_t known = 0;
            // A length of 0 means the table has no such report, so counting the nonzero lengths
            // over ids 1 to 255 gives how many reports of this kind the table holds.
            for (unsigned id = 1; id < 256; ++id) {
                known += (pad.reports().*length)(static_cast<std::uint8_t>(id)) != 0;
            }
            EXPECT_EQ(caps.size(), known);
            for (const auto& cap : caps) {
                // The table's length is one more than the cap's reportCount, because the id byte
                // that leads each report is counted too; a 17-byte report needs a reportCount of
                // 16.
                EXPECT_EQ(cap.reportCount + 1, (pad.reports().*length)(cap.reportId))
                    << int(cap.reportId);
            }
        }
    }
}

} // namespace
} // namespace Tabrix::Kivsim
