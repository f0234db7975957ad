// The pad model: reports, status machine, image decoding, descriptors, pad descriptions.

#include "sdk/protocol/Protocol.h"
#include "sim/model/HidDescriptor.h"
#include "sim/model/PadModel.h"
#include "utility/cpp/platform/HidReportDescriptor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

namespace Tabrix::Kivsim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A clock the test moves by hand.
struct FakeClock {
    // Starts at a non-zero time. The function below captures `this`, so the clock must outlive the
    // model it is given to.
    PadModel::Clock::time_point now{std::chrono::seconds(1000)};
    PadModel::Now function() {
        return [this] {
            return now;
        };
    }
};

class PadModelTest : public ::testing::Test {
protected:
    // Mono unless a derived fixture passes another description. `pad` receives `clock.function()`
    // while it is being constructed, which works because `clock` is declared first and so is built
    // first.
    explicit PadModelTest(PadDescription spec = preset("mono"))
        : pad(std::move(spec), clock.function()) {}

    // Reads Status the way the host does: Get 0x03 at length 5, with the status in byte 1. Each
    // call is a Status read and counts down a busy status.
    std::uint8_t readStatus() {
        const auto answer = pad.getFeature(0x03, 5);
        EXPECT_EQ(answer.result, ReportResult::ok);
        return answer.report.at(1);
    }
    ReportResult set(Bytes report) { return pad.setFeature(report); }
    // Splits `data` into 0x26 reports. A block of at most 253 bytes goes in the 256-byte form and
    // a larger one at `reportLength`. The count is stored low byte first in bytes 1 and 2, so 2557
    // becomes 0xFD 0x09. The first result that is not ok ends the loop and is returned.
    ReportResult sendBlocks(const Bytes& data, std::size_t blockSize, std::size_t reportLength) {
        for (std::size_t at = 0; at < data.size(); at += blockSize) {
            const std::size_t count = std::min(blockSize, data.size() - at);
            Bytes report(count <= 253 ? 256 : reportLength, 0);
            report[0] = 0x26;
            report[1] = static_cast<std::uint8_t>(count & 0xFF);
            report[2] = static_cast<std::uint8_t>(count >> 8);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), count, report.begin() + 3);
            if (const auto result = set(report); result != ReportResult::ok) {
                return result;
            }
        }
        return ReportResult::ok;
    }
    // Start, blocks, end; the result of the end.
    ReportResult sendPicture(std::uint8_t mode, const Bytes& data, std::size_t blockSize = 253,
                             std::size_t reportLength = 256) {
        // The start must put the pad into the image status before any data goes in. Bulk modes
        // take their data through bulkData instead of block reports.
        EXPECT_EQ(set({0x25, mode}), ReportResult::ok);
        EXPECT_EQ(readStatus(), PadStatus::image);
        if (isBulkMode(mode)) {
            pad.bulkData(data);
        } else {
            EXPECT_EQ(sendBlocks(data, blockSize, reportLength), ReportResult::ok);
        }
        return set({0x27, 0x00});
    }

    // Declared before `pad` on purpose; see the constructor.
    FakeClock clock;
    PadModel pad;
};

// A preset with its screen resized. The colour tests use 40×30, which keeps their pictures small.
PadDescription sized(const char* base, std::uint16_t width, std::uint16_t height) {
    auto spec = preset(base);
    spec.screenWidth = width;
    spec.screenHeight = height;
    return spec;
}

// --- reports -------------------------------------------------------------------------------

TEST(Catalogue, HasTheFortySixIdsWithTheHostLibrarysMasks) {
    // For each direction, a non-zero mask in the catalogue must equal the host library's
    // statusMask. A zero mask means the direction does not exist, and the library throws
    // std::logic_error for it.
    ASSERT_EQ(featureCatalogue().size(), 46u);
    for (const auto& entry : featureCatalogue()) {
        SCOPED_TRACE(entry.id);
        for (const auto& [mask, direction] : {std::pair{entry.getMask, Kiv::opDirection::Get},
                                              std::pair{entry.setMask, Kiv::opDirection::Set}}) {
            if (mask == 0) {
                EXPECT_THROW(Kiv::statusMask(entry.id, direction), std::logic_error);
            } else {
                EXPECT_EQ(Kiv::statusMask(entry.id, direction), mask);
            }
        }
    }
}

TEST(Catalogue, ReportsWithALayoutHaveItsLength) {
    // Pairs of report id and length, where the length counts the id byte.
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> layouts{
        {0x03, 5},   {0x04, 2},  {0x08, 17}, {0x09, 17}, {0x0A, 5},
        {0x0B, 11},  {0x0F, 14}, {0x1A, 17}, {0x20, 2},  {0x25, 2},
        {0x26, 256}, {0x27, 2},  {0x32, 2},  {0x50, 17}, {0xFF, 512}};
    for (const auto& [id, length] : layouts) {
        EXPECT_EQ(catalogueEntry(id)->length, length) << int(id);
    }
}

TEST_F(PadModelTest, EveryCatalogueIdAnswersWithItsLengthOrRefusesTheDirectionItLacks) {
    for (const auto& entry : featureCatalogue()) {
        SCOPED_TRACE(entry.id);
        // Every catalogue id has a length in mono's table. A Get direction the id lacks is refused
        // even at the right length.
        const auto length = pad.reports().featureLength(entry.id);
        ASSERT_NE(length, 0);
        const auto answer = pad.getFeature(entry.id, length);
        if (entry.getMask == 0) {
            EXPECT_EQ(answer.result, ReportResult::refused);
            continue;
        }
        ASSERT_EQ(answer.result, ReportResult::ok);
        EXPECT_EQ(answer.report.size(), length);
        EXPECT_EQ(answer.report[0], entry.id);
    }
}

TEST_F(PadModelTest, GetOfAnUnknownIdOrWithAWrongLengthIsRefused) {
    // 0x05 is not a report, and 0x01 is an input report, so neither is answered as a feature.
    EXPECT_EQ(pad.getFeature(0x05, 5).result, ReportResult::unknownReport);
    EXPECT_EQ(pad.getFeature(0x01, 7).result, ReportResult::unknownReport); // an input report
    // 0x08 is 17 bytes long, and one byte less or more is refused.
    EXPECT_EQ(pad.getFeature(0x08, 16).result, ReportResult::wrongLength);
    EXPECT_EQ(pad.getFeature(0x08, 18).result, ReportResult::wrongLength);
    EXPECT_EQ(pad.setFeature(Bytes{0x20}), ReportResult::wrongLength);
    // An empty Set is refused as a wrong length; it has no id byte to look up.
    EXPECT_EQ(pad.setFeature(Bytes{}), ReportResult::wrongLength);
    EXPECT_EQ(pad.setFeature(Bytes{0x08, 0, 0}), ReportResult::wrongLength);
}

// Events on every HID pad; sealed pen data and events only where the pad encrypts.
TEST(ReportTable, InputReportsFollowThePenModesAndTheEncryption) {
    // The input report ids each description must give, in ascending order, and the length of the
    // longest of them.
    const struct {
        const char* pad;
        std::vector<std::uint8_t> ids;
        std::uint16_t longest;
    } cases[] = {
        {"penmodes=0", {0x01, 0x99}, 10},
        {"mono", {0x01, 0x30, 0x99}, 10},
        {"mono,penmodes=1+3", {0x01, 0x30, 0x34, 0x99}, 11},
        {"mono,encryption=v1", {0x01, 0x10, 0x30, 0x31, 0x33, 0x99, 0x9A}, 21},
        {"colour", {0x01, 0x10, 0x14, 0x30, 0x31, 0x33, 0x34, 0x50, 0x99, 0x9A}, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pad);
        // Built from a parsed description alone, without a model.
        const ReportTable table(parsePadDescription(c.pad));
        EXPECT_EQ(table.inputIds(), c.ids);
        EXPECT_EQ(table.maxInputLength(), c.longest);
    }
}

TEST(ReportTable, LengthTableDescriptorAndAnswersAgree) {
    for (const auto& name : presetNames()) {
        SCOPED_TRACE(name);
        PadModel pad(preset(name));
        const auto& table = pad.reports();
        const auto parsed = Platform::HidReportDescriptor::parse(pad.reportDescriptor());
        const auto features = parsed.valueCaps(Platform::HidReportKind::feature);
        for (const auto& report : features) {
            // A descriptor's report count leaves out the id byte, hence the +1 when comparing with
            // the table's lengths.
            EXPECT_EQ(report.reportCount + 1, table.featureLength(report.reportId))
                << int(report.reportId);
        }
        for (const auto& report : parsed.valueCaps(Platform::HidReportKind::input)) {
            EXPECT_EQ(report.reportCount + 1, table.inputLength(report.reportId))
                << int(report.reportId);
        }
        // No preset declares output reports, and the descriptor declares exactly as many feature
        // reports as the table holds.
        EXPECT_TRUE(parsed.valueCaps(Platform::HidReportKind::output).empty());
        EXPECT_EQ(features.size(), table.featureIds().size());

        const auto lengths = pad.getFeature(0xFF, 512);
        // A pad without a length table does not know report 0xFF at all.
        if (!pad.spec().hasLengthTable) {
            EXPECT_EQ(lengths.result, ReportResult::unknownReport);
            continue;
        }
        ASSERT_EQ(lengths.result, ReportResult::ok);
        for (unsigned id = 1; id < 256; ++id) {
            // Entries are two bytes each, high byte first, at 2×id. Colour's 0x26, for example, is
            // 0x0A 0x00 at bytes 76 and 77, which is 2560. Id 0 is skipped; its two bytes start
            // with the report id 0xFF.
            const unsigned listed = (lengths.report[2 * id] << 8) | lengths.report[2 * id + 1];
            EXPECT_EQ(listed, table.featureLength(static_cast<std::uint8_t>(id))) << id;
        }
    }
}

TEST(ReportTable, PadWithoutReportsLeavesThemOutEverywhere) {
    // Ids in the list may be written in either case. The left-out reports must vanish both from
    // the answers and from the length table.
    auto spec = parsePadDescription("mono,without=0x0F+0x1a");
    PadModel pad(spec);
    EXPECT_EQ(pad.getFeature(0x0F, 14).result, ReportResult::unknownReport);
    EXPECT_EQ(pad.getFeature(0x1A, 17).result, ReportResult::unknownReport);
    const auto lengths = pad.getFeature(0xFF, 512).report;
    // Only the low byte is checked; 0x0F is listed as 0 while 0x0B keeps its 11.
    EXPECT_EQ(lengths[2 * 0x0F + 1], 0);
    EXPECT_EQ(lengths[2 * 0x0B + 1], 11);
}

TEST(ReportTable, LongImageBlockIsListedAndBothFormsFit) {
    PadModel colour(preset("colour"));
    EXPECT_EQ(colour.reports().featureLength(0x26), 2560);
    // On a pad that lists the long form, the 256-byte form still fits.
    EXPECT_TRUE(colour.reports().lengthFits(0x26, 256));
    EXPECT_TRUE(colour.reports().lengthFits(0x26, 2560));
    PadModel mono(preset("mono"));
    EXPECT_FALSE(mono.reports().lengthFits(0x26, 2560));
}

TEST_F(PadModelTest, IdentityReportsCarryTheDescription) {
    const auto info = pad.getFeature(0x08, 17).report;
    // Bytes 1 to 8 hold the model name, and byte 9 ends it with a zero.
    EXPECT_EQ(std::string(info.begin() + 1, info.begin() + 9), "KIV-M320");
    EXPECT_EQ(info[9], 0); // shorter than 9: ends at a zero
    EXPECT_EQ(info[10], 1);
    EXPECT_EQ(info[11], 0x0A);
    const auto caps = pad.getFeature(0x09, 17).report;
    // Width and height are stored high byte first, in bytes 7–8 and 9–10.
    EXPECT_EQ((caps[7] << 8) | caps[8], 320);
    EXPECT_EQ((caps[9] << 8) | caps[10], 200);
    EXPECT_EQ(caps[11], 200);
    EXPECT_EQ(caps[14], 0x02);
    EXPECT_EQ(pad.getFeature(0x0A, 5).report, (Bytes{0x0A, 0x4B, 0x49, 0x56, 0x01}));
}

TEST_F(PadModelTest, SetReportIsReadBack) {
    EXPECT_EQ(set({0x0C, 1, 2, 3, 4}), ReportResult::ok);
    EXPECT_EQ(pad.getFeature(0x0C, 5).report, (Bytes{0x0C, 1, 2, 3, 4}));
}

// Skips byte 0, the report id, which is never zero.
bool allZero(const Bytes& report) {
    return std::all_of(report.begin() + 1, report.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(Encryption, ProbesAnswerAsTheDescriptionSays) {
    // Per encryption: whether 0x1A holds anything but zeros, and what byte 2 of Status holds on a
    // fresh pad. The Get of 0x50 is answered whatever the encryption.
    for (const auto& [encryption, v1Set, v2ResultCode] :
         {std::tuple{"none", false, 1}, std::tuple{"v1", true, 1}, std::tuple{"v2", false, 0}}) {
        SCOPED_TRACE(encryption);
        PadModel pad(parsePadDescription(std::string("mono,encryption=") + encryption));
        EXPECT_EQ(!allZero(pad.getFeature(0x1A, 17).report), v1Set);
        ASSERT_EQ(pad.getFeature(0x50, 17).result, ReportResult::ok);
        EXPECT_EQ(pad.getFeature(0x03, 5).report[2], v2ResultCode);
    }
}

// --- status machine ------------------------------------------------------------------------

TEST_F(PadModelTest, EraseIsBusyForTheConfiguredReadsThenReady) {
    EXPECT_EQ(readStatus(), PadStatus::ready);
    EXPECT_EQ(set({0x20, 0x00}), ReportResult::ok);
    // Each read inside the loop is one of the busyReads Status reads; the read after the last one
    // finds the pad ready.
    for (unsigned i = 0; i < pad.spec().busyReads; ++i) {
        EXPECT_EQ(readStatus(), PadStatus::erasing) << i;
    }
    EXPECT_EQ(readStatus(), PadStatus::ready);
}

TEST_F(PadModelTest, BusyEndsAfterItsTimeWithoutReads) {
    EXPECT_EQ(set({0x04, 0x00}), ReportResult::ok);
    // Only the clock moves here, and busyTime later the pad is ready without a single Status read.
    EXPECT_EQ(pad.peekStatus(), PadStatus::resetting);
    clock.now += pad.spec().busyTime;
    EXPECT_EQ(pad.peekStatus(), PadStatus::ready);
}

TEST_F(PadModelTest, ImageStatusLastsFromStartToEndThenDrawingIsBusy) {
    // (320+7)/8 rounds each row up to whole bytes, 40 here, so 8000 bytes fill 200 rows; 0xFF is
    // white.
    const Bytes white((320 + 7) / 8 * 200, 0xFF);
    EXPECT_EQ(set({0x25, 0x00}), ReportResult::ok);
    EXPECT_EQ(readStatus(), PadStatus::image);
    EXPECT_EQ(readStatus(), PadStatus::image); // no busy countdown while receiving
    EXPECT_EQ(sendBlocks(white, 253, 256), ReportResult::ok);
    EXPECT_EQ(set({0x27, 0x00}), ReportResult::ok);
    // The read in this EXPECT counts as the first busy read, so the loop reads busyReads−1 more
    // and the next read finds ready.
    EXPECT_EQ(readStatus(), PadStatus::drawing);
    for (unsigned i = 1; i < pad.spec().busyReads; ++i) {
        readStatus();
    }
    EXPECT_EQ(readStatus(), PadStatus::ready);
}

TEST_F(PadModelTest, OperationsTheStatusDoesNotAllowAreRefused) {
    // In ready: no image blocks, no end of image.
    EXPECT_EQ(set(Bytes(256, 0)), ReportResult::unknownReport);
    Bytes block(256, 0);
    block[0] = 0x26;
    EXPECT_EQ(pad.setFeature(block), ReportResult::refused);
    EXPECT_EQ(set({0x27, 0x00}), ReportResult::refused);
    EXPECT_EQ(set({0x16, 0x00}), ReportResult::refused); // only in status 2
    // In image: no erase, no second start, no Set of 0x0D (0 and 5 only); its Get is fine.
    EXPECT_EQ(set({0x25, 0x00}), ReportResult::ok);
    EXPECT_EQ(set({0x20, 0x00}), ReportResult::refused);
    EXPECT_EQ(set({0x25, 0x00}), ReportResult::refused);
    // A Set of 0x0D is refused in the image status while its Get still works.
    EXPECT_EQ(set(Bytes{0x0D, 0, 0, 0, 0, 0, 0, 0, 0}), ReportResult::refused);
    EXPECT_EQ(pad.getFeature(0x0D, 9).result, ReportResult::ok);
    EXPECT_EQ(pad.getFeature(0x08, 17).result, ReportResult::ok);
    // A soft reset is allowed anywhere and ends the transfer.
    EXPECT_EQ(set({0x04, 0x00}), ReportResult::ok);
    EXPECT_EQ(readStatus(), PadStatus::resetting);
    // Resetting is busy but not status 2, so 0x16 stays refused.
    EXPECT_EQ(set({0x16, 0x00}), ReportResult::refused); // busy, but not status 2
    EXPECT_EQ(set({0x25, 0x00}), ReportResult::refused); // busy: no start
}

// The host waits until the status allows one report and may then read another whose Get
// entry lists fewer statuses (the Identify job reads 0x1A after a wait that passes in 5).
TEST_F(PadModelTest, GetsAreAnsweredInEveryStatusAndOnlySetsAreGated) {
    // Every status the model can be held in, including the unavailable 0xFF.
    for (const std::uint8_t held :
         {PadStatus::ready, PadStatus::image, PadStatus::erasing, PadStatus::drawing,
          PadStatus::resetting, PadStatus::busy5, PadStatus::unavailable}) {
        SCOPED_TRACE(int(held));
        // Holding the status keeps it fixed while the Gets below run.
        pad.holdStatus(held);
        for (const auto& entry : featureCatalogue()) {
            if (entry.getMask == 0) {
                continue;
            }
            const auto length = pad.reports().featureLength(entry.id);
            const auto answer = pad.getFeature(entry.id, length);
            ASSERT_EQ(answer.result, ReportResult::ok) << int(entry.id);
            EXPECT_EQ(answer.report.size(), length);
            EXPECT_EQ(answer.report[0], entry.id);
        }
        // 0x16 is the one Set checked here; it passes only while erasing, which is status 2.
        EXPECT_EQ(set({0x16, 0x00}),
                  held == PadStatus::erasing ? ReportResult::ok : ReportResult::refused);
    }
}

TEST_F(PadModelTest, ReportZeroX16IsAcceptedOnlyInStatusTwo) {
    EXPECT_EQ(set({0x20, 0x00}), ReportResult::ok); // erasing is status 2
    EXPECT_EQ(set({0x16, 0x00}), ReportResult::ok);
}

TEST_F(PadModelTest, HeldStatusAndRefusalFaults) {
    // A held status stays until it is released with std::nullopt.
    pad.holdStatus(PadStatus::unavailable);
    EXPECT_EQ(readStatus(), PadStatus::unavailable);
    EXPECT_EQ(pad.getFeature(0x08, 17).result, ReportResult::ok);
    EXPECT_EQ(set({0x04, 0x00}), ReportResult::refused); // no Set starts in 0xFF
    pad.holdStatus(std::nullopt);
    EXPECT_EQ(readStatus(), PadStatus::ready);

    // Refusing one report leaves the others answered; clearing the fault restores it.
    pad.refuseReport(0x08, true);
    EXPECT_EQ(pad.getFeature(0x08, 17).result, ReportResult::refused);
    pad.refuseReport(0x08, false);
    EXPECT_EQ(pad.getFeature(0x08, 17).result, ReportResult::ok);
}

TEST_F(PadModelTest, HardwareResetAsksForARestartAndPowerOnStartsAfresh) {
    EXPECT_EQ(set({0x32, 0x01}), ReportResult::ok);
    // Starting a picture here shows that a hardware reset is accepted even in the image status.
    EXPECT_EQ(set({0x25, 0x00}), ReportResult::ok);
    EXPECT_FALSE(pad.takeRestartRequest());
    EXPECT_EQ(set({0x04, 0x01}), ReportResult::ok);
    // The request is taken only once; the second take finds none.
    EXPECT_TRUE(pad.takeRestartRequest());
    EXPECT_FALSE(pad.takeRestartRequest());
    // Power-on forgets the state: the pen mode set at the start is back to 0 and the status is
    // ready.
    pad.powerOn();
    EXPECT_EQ(readStatus(), PadStatus::ready);
    EXPECT_EQ(pad.penMode(), 0);
    EXPECT_EQ(set({0x04, 0x02}), ReportResult::refused); // no such reset kind
}

TEST_F(PadModelTest, PenReportModesThePadDoesNotHaveAreRefused) {
    // Mono offers pen modes 0 and 1 only.
    EXPECT_EQ(set({0x32, 0x03}), ReportResult::refused); // mono: modes 0 and 1
    EXPECT_EQ(set({0x32, 0x01}), ReportResult::ok);
    EXPECT_EQ(pad.penMode(), 1);
    EXPECT_EQ(pad.getFeature(0x32, 2).report, (Bytes{0x32, 0x01}));
    // A soft reset also returns the pen mode to 0.
    EXPECT_EQ(set({0x04, 0x00}), ReportResult::ok);
    EXPECT_EQ(pad.penMode(), 0);
}

// --- pictures ------------------------------------------------------------------------------

struct MonochromeCase {
    std::uint16_t width;
    // Each row starts on a new byte, so a width of 12 takes two bytes a row.
    Bytes rows;                    // two rows
    std::vector<bool> blackPixels; // row 0 then row 1
};

TEST(DecodePicture, MonochromeRowsStartOnByteBoundariesAndIgnorePaddingBits) {
    // Width 1: 0x7F has bit 7 clear, so its single pixel is black, and the set bits after it are
    // padding. Width 12: 0x5F gives black, white, black, white for pixels 0–3. In row 1, 0xEF has
    // bit 4 clear, which is pixel 11, index 23. The low four bits of each second byte are padding.
    const std::vector<MonochromeCase> cases{
        {1, {0x7F, 0xFF}, {true, false}}, // bit 7 only; the padding bits are 1
        {12, {0x5F, 0xFF, 0xFF, 0xEF}, {true,  false, true,  false, false, false, false, false,
                                        false, false, false, false, false, false, false, false,
                                        false, false, false, false, false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // The plain and the bulk form of each mode must decode alike.
        for (const std::uint8_t mode : {Mode::monochrome, Mode::monochromeBulk}) {
            const auto screen = decodePicture(mode, c.rows, c.width, 2);
            for (std::size_t i = 0; i < c.blackPixels.size(); ++i) {
                const Rgb expected = c.blackPixels[i] ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
                EXPECT_EQ(screen.pixel(i % c.width, i / c.width), expected) << i;
            }
        }
    }
}

TEST(DecodePicture, SixteenBitIsBigEndian565) {
    // Two bytes a pixel, high byte first, in 5-6-5 layout: 0xF800 is red, 0x001F blue, 0x07E0
    // green.
    const Bytes data{0xF8, 0x00, 0x00, 0x1F, 0x07, 0xE0, 0x00, 0x00};
    for (const std::uint8_t mode : {Mode::colour16, Mode::colour16Bulk}) {
        const auto screen = decodePicture(mode, data, 4, 1);
        EXPECT_EQ(screen.pixel(0, 0), (Rgb{255, 0, 0}));
        EXPECT_EQ(screen.pixel(1, 0), (Rgb{0, 0, 255}));
        EXPECT_EQ(screen.pixel(2, 0), (Rgb{0, 255, 0}));
        EXPECT_EQ(screen.pixel(3, 0), (Rgb{0, 0, 0}));
    }
}

TEST(DecodePicture, TwentyFourBitIsBlueGreenRed) {
    // Three bytes a pixel in blue, green, red order; 01 02 03 gives red 3, green 2, blue 1.
    const Bytes data{0x01, 0x02, 0x03, 0xFF, 0x00, 0x00};
    for (const std::uint8_t mode : {Mode::colour24, Mode::colour24Bulk}) {
        const auto screen = decodePicture(mode, data, 1, 2);
        EXPECT_EQ(screen.pixel(0, 0), (Rgb{0x03, 0x02, 0x01}));
        EXPECT_EQ(screen.pixel(0, 1), (Rgb{0x00, 0x00, 0xFF}));
    }
}

Bytes zlib(const Bytes& data, int level = 9) {
    // compressBound sizes the buffer for the worst case, and the resize keeps only the bytes
    // compress2 wrote.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

TEST(DecodePicture, MonochromeZlibInflatesToTheRows) {
    // Row 0 is eight black pixels, then four white ones. Row 1 is eight white pixels, and 0x0F's
    // clear high nibble makes pixels 8–11 black.
    const Bytes rows{0x00, 0xFF, 0xFF, 0x0F}; // width 12, two rows
    const auto screen = decodePicture(Mode::monochromeZlib, zlib(rows), 12, 2);
    EXPECT_EQ(screen.pixel(0, 0), (Rgb{0, 0, 0}));
    EXPECT_EQ(screen.pixel(8, 0), (Rgb{255, 255, 255}));
    EXPECT_EQ(screen.pixel(0, 1), (Rgb{255, 255, 255}));
    EXPECT_EQ(screen.pixel(7, 1), (Rgb{255, 255, 255}));
    EXPECT_EQ(screen.pixel(8, 1), (Rgb{0, 0, 0}));
}

TEST(DecodePicture, BadPicturesAreRejectedWithTheReason) {
    const Bytes rows(4, 0xFF);
    auto corrupt = zlib(rows);
    corrupt[corrupt.size() / 2] ^= 0xFF;
    auto truncated = zlib(rows);
    truncated.resize(truncated.size() - 5);
    auto trailing = zlib(rows);
    trailing.push_back(0);
    // All cases decode at 12×2. Monochrome then needs 2 bytes a row, 4 in all, and 16-bit colour
    // needs 12×2×2 = 48. The zlib cases inflate to 5 or 3 bytes, around the 4 that are needed.
    const struct {
        const char* name;
        std::uint8_t mode;
        Bytes data;
        const char* reason;
    } cases[] = {
        {"short monochrome", Mode::monochrome, Bytes(3, 0xFF), "needs 4 bytes, got 3"},
        {"long colour", Mode::colour16, Bytes(12 * 2 * 2 + 1), "needs 48 bytes, got 49"},
        {"not zlib", Mode::monochromeZlib, Bytes{1, 2, 3, 4}, "corrupt"},
        {"corrupt zlib", Mode::monochromeZlib, corrupt, "zlib"},
        {"truncated zlib", Mode::monochromeZlib, truncated, "truncated"},
        {"too much zlib", Mode::monochromeZlib, zlib(Bytes(5, 0xFF)), "more than"},
        {"too little zlib", Mode::monochromeZlib, zlib(Bytes(3, 0xFF)), "inflates to 3"},
        {"garbage after zlib", Mode::monochromeZlib, trailing, "follow"},
        {"unknown mode", 0x06, Bytes(4), "unknown mode 0x06"},
        {"empty", Mode::colour24, Bytes{}, "got 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodePicture(c.mode, c.data, 12, 2);
            ADD_FAILURE() << "accepted";
        } catch (const BadImage& bad) {
            // Only a fragment of the reason is matched, so the rest of the message may change.
            EXPECT_NE(std::string(bad.what()).find(c.reason), std::string::npos) << bad.what();
        }
    }
}

class ColourPadTest : public PadModelTest {
protected:
    // 40×30 keeps the pictures small: 1200 pixels in all.
    ColourPadTest() : PadModelTest(sized("colour", 40, 30)) {}
};

TEST_F(ColourPadTest, EveryModeReachesTheScreen) {
    const std::size_t pixels = 40 * 30;
    const struct {
        std::uint8_t mode;
        Bytes data;
        Rgb expected;
    } cases[] = {
        {Mode::monochrome, Bytes(5 * 30, 0x00), {0, 0, 0}},
        {Mode::monochromeZlib, zlib(Bytes(5 * 30, 0x00)), {0, 0, 0}},
        {Mode::monochromeBulk, Bytes(5 * 30, 0x00), {0, 0, 0}},
        {Mode::colour16,
         [&] {
             Bytes d;
             for (std::size_t i = 0; i < pixels; ++i)
                 d.insert(d.end(), {0x00, 0x1F});
             return d;
         }(),
         {0, 0, 255}},
        {Mode::colour16Bulk,
         [&] {
             Bytes d;
             for (std::size_t i = 0; i < pixels; ++i)
                 d.insert(d.end(), {0xF8, 0x00});
             return d;
         }(),
         {255, 0, 0}},
        {Mode::colour24,
         [&] {
             Bytes d;
             for (std::size_t i = 0; i < pixels; ++i)
                 d.insert(d.end(), {0x00, 0xFF, 0x00});
             return d;
         }(),
         {0, 255, 0}},
        {Mode::colour24Bulk,
         [&] {
             Bytes d;
             for (std::size_t i = 0; i < pixels; ++i)
                 d.insert(d.end(), {0x10, 0x20, 0x30});
             return d;
         }(),
         {0x30, 0x20, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(modeName(c.mode));
        const auto before = pad.screenVersion();
        // Uses the long block form, 2557 data bytes in 2560-byte reports, as the colour pad lists
        // it.
        ASSERT_EQ(sendPicture(c.mode, c.data, 2557, 2560), ReportResult::ok)
            << pad.lastImageError();
        EXPECT_NE(pad.screenVersion(), before);
        EXPECT_EQ(pad.screen().pixel(0, 0), c.expected);
        EXPECT_EQ(pad.screen().pixel(39, 29), c.expected);
        // A soft reset clears the screen to white between cases.
        EXPECT_EQ(set({0x04, 0x00}), ReportResult::ok); // back to ready, white
        EXPECT_EQ(pad.screen().pixel(0, 0), (Rgb{255, 255, 255}));
        // Lets the reset's busy time run out; a start sent while busy would be refused.
        clock.now += pad.spec().busyTime;
    }
}

TEST_F(ColourPadTest, ARejectedPictureLeavesTheScreenAndSaysWhy) {
    // A valid picture first, so that the later check can see whether the screen changed.
    ASSERT_EQ(sendPicture(Mode::colour24, Bytes(40 * 30 * 3, 0)), ReportResult::ok);
    clock.now += pad.spec().busyTime;
    const auto shown = pad.screenVersion();
    // 17 bytes cannot fill 40×30 in 24 bits, so the end of the picture is refused.
    EXPECT_EQ(sendPicture(Mode::colour24Bulk, Bytes(17, 0)), ReportResult::refused);
    EXPECT_EQ(pad.screenVersion(), shown);
    EXPECT_NE(pad.lastImageError().find("got 17"), std::string::npos);
    EXPECT_EQ(pad.getFeature(0x03, 5).report[1], PadStatus::ready);
    // Status is ready again, while byte 2 records that the last command failed.
    EXPECT_NE(pad.getFeature(0x03, 5).report[2], 0); // the last command failed
}

TEST_F(ColourPadTest, ImageDataBeyondTheScreenIsRefusedAtOnce) {
    EXPECT_EQ(set({0x25, Mode::colour16}), ReportResult::ok);
    // 40×30×2 = 2400 bytes fill the screen exactly; one more byte is refused as soon as it
    // arrives.
    EXPECT_EQ(sendBlocks(Bytes(40 * 30 * 2, 0), 2557, 2560), ReportResult::ok);
    EXPECT_EQ(sendBlocks(Bytes(1, 0), 2557, 2560), ReportResult::refused);
    EXPECT_EQ(set({0x27, 0x00}), ReportResult::refused);
    EXPECT_NE(pad.lastImageError().find("more data"), std::string::npos);
}

TEST_F(ColourPadTest, BlockLengthLargerThanItsReportIsRefused) {
    EXPECT_EQ(set({0x25, Mode::colour16}), ReportResult::ok);
    Bytes report(256, 0);
    report[0] = 0x26;
    // Three header bytes plus 254 data bytes come to 257, more than the report's 256.
    report[1] = 254; // 254 data bytes cannot fit a 256-byte report
    EXPECT_EQ(pad.setFeature(report), ReportResult::refused);
}

TEST_F(PadModelTest, ModesThePadCannotShowAreRefusedAtTheStart) {
    // Colour modes, monochrome bulk and the unknown modes 0x06 and 0x11 are all refused at the
    // start. The status stays ready, so the next start in the loop is not blocked.
    for (const std::uint8_t mode : {Mode::colour16, Mode::colour24, Mode::monochromeBulk,
                                    std::uint8_t{0x06}, std::uint8_t{0x11}}) {
        EXPECT_EQ(set({0x25, mode}), ReportResult::refused) << int(mode);
        EXPECT_EQ(readStatus(), PadStatus::ready);
    }
}

TEST(EncodingFlags, ProductDefaultsApplyWhenTheFlagsNameNoFormat) {
    for (const auto& [product, flags] : {std::pair<std::uint16_t, std::uint8_t>{0xA3, 0x06},
                                         {0xA5, 0x0F},
                                         {0xA8, 0x0F},
                                         {0xA9, 0x0F},
                                         {0xA1, 0x02},
                                         {0xA2, 0x02}}) {
        auto spec = preset("mono");
        // 0x01 names no format, so the effective flags must come from the product id alone.
        spec.encodingFlags = 0x01;
        spec.productId = product;
        EXPECT_EQ(PadModel(spec).effectiveEncodingFlags(), flags) << product;
    }
}

// --- PNG -----------------------------------------------------------------------------------

TEST(Png, HasSignatureHeaderAndChunksWithValidChecksums) {
    // A 3×2 screen with one coloured pixel, at (1, 0).
    Screen screen(3, 2);
    screen.setPixel(1, 0, {10, 20, 30});
    const auto png = encodePng(screen);
    // At least the 8-byte signature, IHDR (12 bytes of framing plus 13 of data) and two chunks of
    // at least 12 bytes each.
    ASSERT_GT(png.size(), 8u + 25 + 12 + 12);
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8),
              (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    std::size_t at = 8;
    std::vector<std::string> chunks;
    Bytes idat;
    // Walks the chunks: a big-endian length, then the type, the data and a CRC taken over type and
    // data.
    while (at + 12 <= png.size()) {
        const std::size_t length =
            (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        const std::string type(png.begin() + at + 4, png.begin() + at + 8);
        const auto crc = crc32(0, png.data() + at + 4, static_cast<uInt>(length + 4));
        const std::size_t crcAt = at + 8 + length;
        const std::uint32_t stored =
            (png[crcAt] << 24) | (png[crcAt + 1] << 16) | (png[crcAt + 2] << 8) | png[crcAt + 3];
        EXPECT_EQ(stored, crc) << type;
        if (type == "IDAT") {
            idat.assign(png.begin() + at + 8, png.begin() + crcAt);
        }
        chunks.push_back(type);
        at = crcAt + 4;
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Each row is one filter byte plus 3 pixels × 3 bytes, so two rows take 20 bytes.
    Bytes rows(2 * (1 + 9));
    uLongf size = rows.size();
    ASSERT_EQ(uncompress(rows.data(), &size, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(rows[0], 0); // filter type
    // Bytes 4 to 6 are pixel 1 of row 0, after the filter byte and pixel 0.
    EXPECT_EQ((Bytes{rows[4], rows[5], rows[6]}), (Bytes{10, 20, 30}));
}

} // namespace
} // namespace Tabrix::Kivsim
