/*
 * Checks the status-mask catalogue against a table of its own. For every report id from 0x00 to
 * 0xFF and both directions, statusMask must either return the listed mask or throw a logic_error
 * with one fixed message. statusBit must give each of seven status codes its own bit. A
 * parameterised suite repeats a few pairs by hand, and one test sends direction values that are
 * neither Get nor Set.
 */
#include "sdk/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

using namespace Tabrix::Kiv;

namespace {

// An empty get or set means that direction must be refused for the id. A value is the mask of
// statuses in which the direction may start, one bit per status as statusBit gives it, so 0x21
// allows statuses 0x00 and 0x05.
struct Masks {
    std::optional<std::uint8_t> get;
    std::optional<std::uint8_t> set;
};

// Every report id the pads know, with the statuses in which each direction may start.
const std::map<std::uint8_t, Masks> expectedCatalogue{
    {0x03, {0x3F, {}}},   {0x04, {{}, 0x3F}},   {0x06, {0x3F, {}}},   {0x08, {0x3F, {}}},
    {0x09, {0x3F, {}}},   {0x0A, {0x3F, 0x01}}, {0x0B, {0x3F, {}}},   {0x0C, {0x3F, 0x3F}},
    {0x0D, {0x21, 0x21}}, {0x0E, {0x25, 0x25}}, {0x0F, {0x3F, {}}},   {0x13, {0x1F, 0x01}},
    {0x14, {0x17, {}}},   {0x15, {{}, 0x01}},   {0x16, {{}, 0x04}},   {0x1A, {0x1F, 0x01}},
    {0x1B, {0x1F, 0x01}}, {0x20, {{}, 0x01}},   {0x21, {0x3F, 0x3F}}, {0x22, {0x3F, 0x01}},
    {0x23, {{}, 0x01}},   {0x24, {{}, 0x01}},   {0x25, {{}, 0x01}},   {0x26, {{}, 0x02}},
    {0x27, {{}, 0x02}},   {0x28, {0x3F, 0x3F}}, {0x29, {0x3F, 0x3F}}, {0x2A, {0x1F, 0x1F}},
    {0x2B, {0x3F, 0x3F}}, {0x2C, {0x3F, 0x05}}, {0x2D, {0x3F, 0x3F}}, {0x2E, {0x3F, 0x3F}},
    {0x2F, {0x3F, 0x2F}}, {0x32, {0x3F, 0x3F}}, {0x40, {0x07, 0x01}}, {0x50, {0x3F, {}}},
    {0x80, {{}, 0x3F}},   {0x92, {0x3F, 0x3F}}, {0x93, {0x05, 0x05}}, {0x94, {{}, 0x01}},
    {0x95, {0x05, 0x05}}, {0x96, {0x05, 0x05}}, {0x97, {0x05, 0x05}}, {0x98, {0x05, {}}},
    {0x9B, {{}, 0x05}},   {0xFF, {0x3F, {}}},
};

// Labels a failure: Set and 0x0c give "Set 0x0c". The longest label is 8 characters plus the
// terminator, well inside the 16-byte buffer.
std::string describe(std::uint8_t reportId, opDirection direction) {
    char text[16];
    std::snprintf(text, sizeof text, "%s 0x%02x", direction == opDirection::Get ? "Get" : "Set",
                  static_cast<unsigned>(reportId));
    return text;
}

// Passes only if statusMask throws a logic_error with exactly this message. A return adds a
// failure, and any other exception type escapes and fails the calling test.
void expectInvalidPair(std::uint8_t reportId, opDirection direction) {
    try {
        statusMask(reportId, direction);
        ADD_FAILURE() << describe(reportId, direction) << " has a mask";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "combination of reportId and opDirection is invalid");
    }
}

} // namespace

TEST(Catalogue, EveryPairHasItsMaskOrIsInvalid) {
    // Guards the table itself (46 ids with 70 allowed pairs), so a lost or doubled row shows here
    // before the sweep.
    ASSERT_EQ(expectedCatalogue.size(), 46u);
    int entries = 0;
    // The counter is an int so the loop can reach 0xFF and stop; a uint8_t counter would wrap to 0
    // and never end.
    for (int id = 0; id <= 0xFF; ++id) {
        const auto reportId = static_cast<std::uint8_t>(id);
        const auto found = expectedCatalogue.find(reportId);
        // Ids missing from the table get two empty masks, so each of them must be refused in both
        // directions.
        const Masks masks = found == expectedCatalogue.end() ? Masks{} : found->second;
        for (const auto& [direction, mask] :
             {std::pair{opDirection::Get, masks.get}, std::pair{opDirection::Set, masks.set}}) {
            if (mask) {
                ++entries;
                EXPECT_EQ(statusMask(reportId, direction), *mask) << describe(reportId, direction);
            } else {
                expectInvalidPair(reportId, direction);
            }
        }
    }
    // Counts the pairs that had a mask; the total matches 70 only if every listed pair was
    // visited.
    EXPECT_EQ(entries, 70);
}

namespace {

struct MaskCase {
    std::uint8_t reportId;
    opDirection direction;
    std::optional<std::uint8_t> mask;
};

class CatalogueCases : public testing::TestWithParam<MaskCase> {};

} // namespace

TEST_P(CatalogueCases, LooksUpThePair) {
    const auto& c = GetParam();
    if (c.mask) {
        EXPECT_EQ(statusMask(c.reportId, c.direction), *c.mask);
    } else {
        expectInvalidPair(c.reportId, c.direction);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, CatalogueCases,
    testing::Values(MaskCase{0x03, opDirection::Get, 0x3F}, // status: in every status but 0xFF
                    MaskCase{0x03, opDirection::Set, {}},   // status is read-only
                    MaskCase{0x26, opDirection::Set, 0x02}, // image blocks only in `image`
                    MaskCase{0x20, opDirection::Get, {}},   // erase is write-only
                    MaskCase{0x20, opDirection::Set, 0x01}, MaskCase{0x16, opDirection::Set, 0x04},
                    MaskCase{0x2F, opDirection::Set, 0x2F}, MaskCase{0xFF, opDirection::Get, 0x3F},
                    MaskCase{0x00, opDirection::Get, {}}, MaskCase{0xFF, opDirection::Set, {}}));

// 0x0300 and 0x0000 are cast straight into opDirection, and neither may reach a mask.
TEST(Catalogue, DirectionOtherThanGetOrSetIsInvalid) {
    expectInvalidPair(0x03, static_cast<opDirection>(0x0300));
    expectInvalidPair(0x03, static_cast<opDirection>(0x0000));
}

TEST(StatusBit, EachStatusHasItsOwnBit) {
    // Statuses 0x00 to 0x05 take bits 0x01 to 0x20 in order and 0xFF takes 0x40, which is why a
    // mask of 0x3F covers every status but 0xFF.
    const std::map<std::uint8_t, std::uint8_t> bits{{0x00, 0x01}, {0x01, 0x02}, {0x02, 0x04},
                                                    {0x03, 0x08}, {0x04, 0x10}, {0x05, 0x20},
                                                    {0xFF, 0x40}};
    // All 256 codes are cast into Protocol::Status, so each of the 249 codes outside the map must
    // throw.
    for (int code = 0; code <= 0xFF; ++code) {
        const auto status = static_cast<Protocol::Status>(code);
        if (const auto bit = bits.find(static_cast<std::uint8_t>(code)); bit != bits.end()) {
            EXPECT_EQ(statusBit(status), bit->second) << "status " << code;
        } else {
            try {
                statusBit(status);
                ADD_FAILURE() << "status " << code << " has a bit";
            } catch (const std::logic_error& error) {
                EXPECT_STREQ(error.what(), "Invalid Protocol::Status value");
            }
        }
    }
}
