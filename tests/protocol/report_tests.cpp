/*
 * Tests that Protocol turns feature reports read from a scripted FakePad into typed fields, and
 * turns each set call into the exact bytes the pad records. Each fixture builds a fresh FakePad
 * and a Protocol constructed from it. A test first scripts the pad's answers, then calls Protocol,
 * then checks the decoded result or the pad's record of sets and reads. Parameterized suites cover
 * model names, the encryption v1 probe, the two-byte set reports, image block sizing and transport
 * failures. A final pad alters the first byte of every answer, to check that an answer carrying a
 * foreign id is refused.
 */
#include "sdk/protocol/Protocol.h"
#include "support/fakepad/FakePad.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tabrix::Kiv;
using Tabrix::Kiv::Testing::FakePad;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Member order matters: pad is declared before protocol, so it is fully constructed before
// protocol is built from it.
class ProtocolReports : public testing::Test {
protected:
    FakePad pad;
    Protocol protocol{pad};
};

} // namespace

TEST_F(ProtocolReports, StatusCarriesCodeAndLastResult) {
    // The next status read answers 0x05, which must map to Status::busy5. The last result code is
    // scripted separately and must come back unchanged in lastResultCode.
    pad.scriptStatus({0x05});
    pad.setLastResultCode(0x42);
    const auto status = protocol.getStatus();
    EXPECT_EQ(status.statusCode, Protocol::Status::busy5);
    EXPECT_EQ(status.lastResultCode, 0x42);
}

// 0x07 has no named Status value, yet getStatus still returns it through a cast instead of
// failing. Only waitForStatusToSend in the wait tests rejects it.
TEST_F(ProtocolReports, StatusCodeOutsideTheTableIsPassedOn) {
    pad.scriptStatus({0x07});
    EXPECT_EQ(static_cast<int>(protocol.getStatus().statusCode), 0x07);
}

namespace {

struct ModelNameCase {
    // Up to nine bytes; the test pads shorter names with zeros.
    Bytes nameBytes; // bytes 1..9 of the report
    std::string expected;
};

class ModelNames : public ProtocolReports, public testing::WithParamInterface<ModelNameCase> {};

} // namespace

TEST_P(ModelNames, DecodeToATerminatedName) {
    Bytes bytes = GetParam().nameBytes;
    // Zero-padding short names to nine bytes also leaves a full nine-character name with no zero
    // at all. That case can only pass if Protocol writes the terminator at modelName[9] itself.
    bytes.resize(9, 0);
    // After the name come firmware major, firmware minor, the secure IC byte and four version
    // bytes. For "KIV" the body is K I V, six zeros, then these seven bytes: 16 in all.
    bytes.insert(bytes.end(), {0x02, 0x05, 0x01, 0x03, 0x04, 0x05, 0x06});
    pad.setReportContents(ReportId::Information, bytes);

    const auto information = protocol.getInformation();
    // std::string built from data() stops at the first zero, so this compares only the name part.
    EXPECT_EQ(std::string(information.modelName.data()), GetParam().expected);
    EXPECT_EQ(information.modelName[9], '\0');
    EXPECT_EQ(information.firmwareMajor, 0x02);
    EXPECT_EQ(information.firmwareMinor, 0x05);
    EXPECT_EQ(information.secureIc, 0x01);
    EXPECT_EQ(information.secureIcVersion, (std::array<std::uint8_t, 4>{3, 4, 5, 6}));
}

// The cases are a nine-character name with no zero, a short name, a name with an embedded zero,
// and an empty name.
INSTANTIATE_TEST_SUITE_P(
    Information, ModelNames,
    testing::Values(ModelNameCase{{'K', 'I', 'V', '-', 'S', '5', '0', '0', 'X'}, "KIV-S500X"},
                    ModelNameCase{{'K', 'I', 'V'}, "KIV"},
                    // Whatever follows the first zero is not part of the name.
                    ModelNameCase{{'A', 'B', 0, 'C', 'D'}, "AB"}, ModelNameCase{{}, ""}));

// Multi-byte fields are read high byte first: 0x25,0x80 gives 0x2580, 0x03,0x20 gives 800,
// 0x01,0xE0 gives 480, and 0x09,0xEC gives 2540. The single byte 0xC8 is the report rate of 200.
// The trailing 0xAA, 0xBB are never checked.
TEST_F(ProtocolReports, CapabilityFieldsAreBigEndian) {
    pad.setReportContents(ReportId::Capability,
                          Bytes{0x25, 0x80, 0x17, 0x70, 0x03, 0xFF, 0x03, 0x20, 0x01, 0xE0, 0xC8,
                                0x09, 0xEC, 0x0E, 0xAA, 0xBB});
    const auto capability = protocol.getCapability();
    EXPECT_EQ(capability.tabletMaxX, 0x2580);
    EXPECT_EQ(capability.tabletMaxY, 0x1770);
    EXPECT_EQ(capability.tabletMaxPressure, 0x03FF);
    EXPECT_EQ(capability.screenWidth, 800);
    EXPECT_EQ(capability.screenHeight, 480);
    EXPECT_EQ(capability.maxReportRate, 200);
    EXPECT_EQ(capability.resolution, 2540);
    EXPECT_EQ(capability.encodingFlag, 0x0E);
}

TEST_F(ProtocolReports, UidIsBigEndian) {
    // The first byte becomes the most significant, so 0A 1B 2C 3D reads as 0x0A1B2C3D.
    pad.setReportContents(ReportId::Uid, Bytes{0x0A, 0x1B, 0x2C, 0x3D});
    EXPECT_EQ(protocol.getUid(), 0x0A1B2C3Du);
}

TEST_F(ProtocolReports, Uid2AndEserialAreTerminated) {
    // Both reports fill their text fields completely, with no zero byte. The zero at back(), one
    // element past the text, must therefore come from Protocol.
    pad.setReportContents(ReportId::Uid2, Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    pad.setReportContents(ReportId::Eserial,
                          Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'});
    const auto uid2 = protocol.getUid2();
    const auto eserial = protocol.getEserial();
    EXPECT_EQ(std::string(uid2.data()), "0123456789");
    EXPECT_EQ(uid2.back(), '\0');
    EXPECT_EQ(std::string(eserial.data()), "ABCDEFGHIJKLM");
    EXPECT_EQ(eserial.back(), '\0');
}

TEST_F(ProtocolReports, EncryptionV2FieldsComeFromTheirBits) {
    // [2]: B in bits 7..6, C in 5..0; [3] is not interpreted; [8]: E, F, G in bits 2, 1, 0.
    pad.setReportContents(ReportId::EncryptionV2Data,
                          Bytes{0x7E, 0b1011'0011, 0xFF, 0x11, 0x22, 0x33, 0x44, 0b1111'1101});
    // Byte [2] = 0b1011'0011 splits into B = 0b10 from the top two bits and C = 0b110011 from the
    // low six. Byte [8] = 0b1111'1101 gives E=1, F=0, G=1. Its set bits 7..3 must be ignored.
    auto data = protocol.getEncryptionV2Data();
    EXPECT_EQ(data.valueA, 0x7E);
    EXPECT_EQ(data.valueB, 0b10);
    EXPECT_EQ(data.valueC, 0b11'0011);
    EXPECT_EQ(data.valueD, (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(data.flagE, 1);
    EXPECT_EQ(data.flagF, 0);
    EXPECT_EQ(data.flagG, 1);

    // Only bit 1 is set, so every flag flips from the first read. This shows each flag reads its
    // own bit alone, and that reusing data leaves no earlier value behind.
    pad.setReportContents(ReportId::EncryptionV2Data, Bytes{0, 0, 0, 0, 0, 0, 0, 0b0000'0010});
    data = protocol.getEncryptionV2Data();
    EXPECT_EQ(data.flagE, 0);
    EXPECT_EQ(data.flagF, 1);
    EXPECT_EQ(data.flagG, 0);
}

namespace {

struct EncryptionV1Case {
    const char* name;
    bool tableExposed;
    // A length of 0 means the pad's table says it lacks the report.
    std::uint16_t tableLength; // of report 0x1A
    std::size_t nonZeroByte;   // 0: all 16 bytes zero, else the position of a 0x01
    bool expected;
    std::size_t expectedReads;
};

class EncryptionV1Probe : public ProtocolReports,
                          public testing::WithParamInterface<EncryptionV1Case> {};

} // namespace

TEST_P(EncryptionV1Probe, ReadsOnlyWhenThePadMayHaveTheReport) {
    const auto& c = GetParam();
    pad.exposeReportLengthTable(c.tableExposed);
    pad.setReportLength(ReportId::EncryptionV1Data, c.tableLength);
    // With a zero length, no data is scripted at all, because the probe must not read the report.
    if (c.tableLength != 0) {
        std::array<std::uint8_t, 16> data{};
        if (c.nonZeroByte != 0) {
            // nonZeroByte is 1-based so that 0 can mean all zero; for example, 16 sets data[15],
            // the last byte.
            data[c.nonZeroByte - 1] = 0x01;
        }
        pad.setEncryptionV1Data(data);
    }
    // The result is true only when one of the 16 bytes is non-zero.
    EXPECT_EQ(protocol.isEncryptionV1Set(), c.expected);
    // When the table is exposed and gives length 0, the probe must skip the read entirely. Without
    // a table, it reads once whatever the length.
    EXPECT_EQ(pad.getCount(ReportId::EncryptionV1Data), c.expectedReads);
}

// The first and last positions bound the range of bytes the probe must inspect.
INSTANTIATE_TEST_SUITE_P(
    EncryptionV1, EncryptionV1Probe,
    testing::Values(EncryptionV1Case{"TableWithoutTheReport", true, 0, 0, false, 0},
                    EncryptionV1Case{"TableAllZero", true, 17, 0, false, 1},
                    EncryptionV1Case{"TableFirstByteSet", true, 17, 1, true, 1},
                    EncryptionV1Case{"TableLastByteSet", true, 17, 16, true, 1},
                    EncryptionV1Case{"NoTableAllZero", false, 17, 0, false, 1},
                    EncryptionV1Case{"NoTableByteSet", false, 17, 9, true, 1}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ProtocolReports, ReportLengthTableIsBigEndianPerReportId) {
    // The vector holds the report without its id byte, so report byte n sits at bytes[n-1]. The
    // entry for report r is report bytes 2r and 2r+1.
    Bytes bytes(ReportLength::ReportLengthTable - 1, 0);
    // Entry 0 would overlap the id byte and this byte, yet it must read as 0.
    bytes[0] = 0x55;            // byte 1: not interpreted, not entry 0
    bytes[2 * 0x26 - 1] = 0x0A; // bytes 2r, 2r+1 of the report
    // So entry 0x26 is 0x0A00 = 2560, entry 0x03 is 0x0005 and entry 0xFF is 0x0200 = 512.
    bytes[2 * 0x26] = 0x00;     // hold the length of report r
    bytes[2 * 0x03 - 1] = 0x00;
    bytes[2 * 0x03] = 0x05;
    bytes[2 * 0xFF - 1] = 0x02; // the last entry ends at the last byte
    bytes[2 * 0xFF] = 0x00;
    pad.setReportContents(ReportId::ReportLengthTable, bytes);

    const auto lengths = protocol.getReportLengthTable();
    EXPECT_EQ(lengths[0], 0);
    EXPECT_EQ(lengths[0x03], 5);
    EXPECT_EQ(lengths[0x26], 2560);
    EXPECT_EQ(lengths[0xFF], 512);
    // The sum shows that no other entry is non-zero; the 0x55 byte did not leak into any entry.
    EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), 0), 5 + 2560 + 512);
}

namespace {

struct SetCase {
    const char* name;
    // Calls exactly one setter on the Protocol under test.
    std::function<void(Protocol&)> send;
    Bytes expected;
};

class SetReports : public ProtocolReports, public testing::WithParamInterface<SetCase> {};

} // namespace

// Each setter sends one report: its id, then the argument, or 0 when it takes none.
TEST_P(SetReports, SendTheirTwoBytes) {
    GetParam().send(protocol);
    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].report, GetParam().expected);
    EXPECT_EQ(pad.getCount(ReportId::Status), 0u) << "a Protocol operation never waits";
}

// The argument of setReset is sent unchanged as the second byte, so 0 and 1 give distinct reports.
INSTANTIATE_TEST_SUITE_P(
    Protocol, SetReports,
    testing::Values(
        SetCase{"SoftReset", [](Protocol& p) { p.setReset(0); }, {0x04, 0x00}},
        SetCase{"HardwareReset", [](Protocol& p) { p.setReset(1); }, {0x04, 0x01}},
        SetCase{"EraseScreen", [](Protocol& p) { p.setEraseScreen(); }, {0x20, 0x00}},
        SetCase{"StartImage", [](Protocol& p) { p.setStartImageData(0x14); }, {0x25, 0x14}},
        SetCase{"EndImage", [](Protocol& p) { p.setEndImageData(); }, {0x27, 0x00}},
        SetCase{"PenReportMode", [](Protocol& p) { p.setPenReportMode(3); }, {0x32, 0x03}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

namespace {

struct BlockCase {
    std::size_t dataLength;
    // Total size the sent report must have.
    std::size_t reportLength;
};

class ImageDataBlocks : public ProtocolReports, public testing::WithParamInterface<BlockCase> {};

} // namespace

// The report is the id 0x26, a 16-bit length low byte first, the data, then zeros up to 256 or
// 2560 bytes. With this 3-byte header, 253 fills 256 exactly. For example, 300 gives
// report[1]=0x2C and report[2]=0x01, data in bytes 3..302, and zeros from 303 to 2559.
TEST_P(ImageDataBlocks, UseTheShortReportUpTo253Bytes) {
    const auto& c = GetParam();
    Bytes data(c.dataLength);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // i % 251 + 1 spans 1..251, so a stray zero inside the data region cannot be confused with
        // padding.
        data[i] = static_cast<std::uint8_t>(i % 251 + 1); // never zero, so padding shows
    }
    protocol.setImageDataBlock(data);

    const auto sets = pad.sets();
    ASSERT_EQ(sets.size(), 1u);
    const auto& report = sets[0].report;
    ASSERT_EQ(report.size(), c.reportLength);
    EXPECT_EQ(report[0], 0x26);
    EXPECT_EQ(report[1], c.dataLength & 0xFF) << "length low byte first";
    EXPECT_EQ(report[2], c.dataLength >> 8);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), report.begin() + 3));
    EXPECT_TRUE(std::all_of(report.begin() + 3 + static_cast<std::ptrdiff_t>(c.dataLength),
                            report.end(), [](std::uint8_t b) { return b == 0; }));
}

// The cases sit at each boundary: 253/254 switch report size, 2557 fills the long report, and even
// 0 bytes still sends 256.
INSTANTIATE_TEST_SUITE_P(Protocol, ImageDataBlocks,
                         testing::Values(BlockCase{0, 256}, BlockCase{1, 256}, BlockCase{253, 256},
                                         BlockCase{254, 2560}, BlockCase{300, 2560},
                                         BlockCase{2557, 2560}));

// 2558 is one byte more than fits in 2560 with the 3-byte header.
TEST_F(ProtocolReports, ImageDataBlockAbove2557BytesIsRefusedAndNothingSent) {
    const Bytes data(2558, 0xAB);
    try {
        protocol.setImageDataBlock(data);
        FAIL() << "a block of 2558 bytes was accepted";
    } catch (const std::range_error& error) {
        EXPECT_STREQ(error.what(), "length is out of range");
    }
    // No set reached the pad, so the range check runs before anything is sent.
    EXPECT_EQ(pad.setCount(ReportId::ImageDataBlock), 0u);
}

namespace {

struct FailureCase {
    const char* name;
    std::function<void(Protocol&)> operation;
    // Selects whether the pad's get or its set fails.
    bool isGet;
};

class TransportFailures : public ProtocolReports,
                          public testing::WithParamInterface<FailureCase> {};

} // namespace

// Only the exception type is checked: the device_removed_error thrown by the transport must reach
// the caller as that type, not translated into another.
TEST_P(TransportFailures, PassThroughUnchanged) {
    const auto failure = std::make_exception_ptr(Interface::device_removed_error());
    if (GetParam().isGet) {
        pad.failGet(failure);
    } else {
        pad.failSet(failure);
    }
    EXPECT_THROW(GetParam().operation(protocol), Interface::device_removed_error);
}

// Every getter and three setters are covered. The image block of 10 bytes is a valid length, so
// the failure comes from the transport and not from the range check.
INSTANTIATE_TEST_SUITE_P(
    Protocol, TransportFailures,
    testing::Values(FailureCase{"Status", [](Protocol& p) { p.getStatus(); }, true},
                    FailureCase{"Information", [](Protocol& p) { p.getInformation(); }, true},
                    FailureCase{"Capability", [](Protocol& p) { p.getCapability(); }, true},
                    FailureCase{"Uid", [](Protocol& p) { p.getUid(); }, true},
                    FailureCase{"Uid2", [](Protocol& p) { p.getUid2(); }, true},
                    FailureCase{"Eserial", [](Protocol& p) { p.getEserial(); }, true},
                    FailureCase{"EncryptionV1", [](Protocol& p) { p.isEncryptionV1Set(); }, true},
                    FailureCase{"EncryptionV2", [](Protocol& p) { p.getEncryptionV2Data(); }, true},
                    FailureCase{"LengthTable", [](Protocol& p) { p.getReportLengthTable(); }, true},
                    FailureCase{"Reset", [](Protocol& p) { p.setReset(0); }, false},
                    FailureCase{"Erase", [](Protocol& p) { p.setEraseScreen(); }, false},
                    FailureCase{"ImageBlock", [](Protocol& p) { p.setImageDataBlock(Bytes(10)); },
                                false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

namespace {

// A pad whose answers carry another id than the one asked for, as a scrambled answer does.
class WrongIdPad : public FakePad {
public:
    // XOR with 0xA5 always changes a byte's value, so whatever id FakePad wrote, the answer never
    // carries the id asked for.
    void get(std::uint8_t* buffer, std::uint32_t length) override {
        FakePad::get(buffer, length);
        buffer[0] ^= 0xA5;
    }
};

} // namespace

// Its bytes are not the report asked for: a screen size or a status taken from them would be
// nonsense (a scrambled Capability once asked for a picture of 42213 x 42349 pixels).
TEST(ProtocolReportIds, AnAnswerWithAnotherIdIsRefused) {
    // A plain TEST, since this case needs its own pad type instead of the fixture's FakePad.
    WrongIdPad pad;
    Protocol protocol(pad);
    // Each reader must throw this runtime_error. The catch sits inside the loop, so all three are
    // checked even when one fails.
    for (const auto& read : std::vector<std::function<void()>>{[&] { protocol.getStatus(); },
                                                               [&] { protocol.getInformation(); },
                                                               [&] {
                                                                   protocol.getCapability();
                                                               }}) {
        try {
            read();
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "report id doesn't match the id asked for");
        }
    }
}
