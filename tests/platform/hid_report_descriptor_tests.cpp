/*
 * Tests HidReportDescriptor::parse on hand-written descriptors and compares the per-kind value
 * caps it yields, each reduced by caps to its report ID and reportCount. In these tests
 * reportCount holds a report's payload length in whole bytes rather than the Report Count item.
 * The tests cover short, long and four-byte items, Push and Pop, fields summed across collections,
 * the usage page and usage of the top collection, and the size, count and nesting limits past
 * which parse throws HidReportDescriptor::malformed.
 */
#include "utility/cpp/platform/HidReportDescriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {

using Tabrix::Platform::HidReportDescriptor;
using Tabrix::Platform::HidReportKind;
using Tabrix::Platform::HidValueCap;
using Bytes = std::vector<std::uint8_t>;

// The defaulted == and operator<< let gtest compare and print vectors of caps.
struct Cap {
    std::uint8_t reportId;
    std::uint16_t bytes;
    friend bool operator==(const Cap&, const Cap&) = default;
};

std::ostream& operator<<(std::ostream& out, const Cap& cap) {
    return out << "{id " << int(cap.reportId) << ", " << cap.bytes << " bytes}";
}

// reportCount is a byte length here: the pad's report 1 has 7 fields of 8 bits and gives 7, and
// the keyboard's 6 output bits give 1.
std::vector<Cap> caps(const HidReportDescriptor& descriptor, HidReportKind kind) {
    std::vector<Cap> result;
    for (const HidValueCap& cap : descriptor.valueCaps(kind)) {
        result.push_back({cap.reportId, cap.reportCount});
    }
    return result;
}

// A pad's shape: vendor page, one application collection, numbered feature reports of
// several lengths (one with a two-byte count) and one input report.
const Bytes padDescriptor = {
    0x06, 0x00, 0xFF,                   // Usage Page (vendor 0xFF00)
    0x09, 0x01,                         // Usage (1)
    0xA1, 0x01,                         // Collection (Application)
    0x15, 0x00, 0x26, 0xFF, 0x00,       //   Logical 0..255
    0x75, 0x08,                         //   Report Size (8)
    0x85, 0x01, 0x09, 0x01, 0x95, 0x07, //   Report ID 1, Usage, Count 7
    0xB1, 0x02,                         //   Feature
    0x85, 0x02, 0x09, 0x02, 0x95, 0x3F, //   Report ID 2, Count 63
    0xB1, 0x02,                         //   Feature
    0x85, 0x03, 0x09, 0x03,             //   Report ID 3
    0x96, 0x00, 0x01,                   //   Report Count (256), two data bytes
    0xB1, 0x02,                         //   Feature
    0x85, 0x10, 0x09, 0x10, 0x95, 0x09, //   Report ID 0x10, Count 9
    0x81, 0x02,                         //   Input
    0x85, 0x02, 0x09, 0x04, 0x95, 0x05, //   Report ID 2 again, Count 5
    0x91, 0x02,                         //   Output
    0xC0,                               // End Collection
};

// Report ID 2 appears as feature (63) and as output (5); caps are kept per kind, so the two do not
// add up. Report 3's count 256 comes from a two-byte little-endian item.
TEST(HidReportDescriptor, PadWithNumberedFeatureAndInputReports) {
    const auto descriptor = HidReportDescriptor::parse(padDescriptor);
    EXPECT_TRUE(descriptor.usesReportIds());
    EXPECT_EQ(caps(descriptor, HidReportKind::feature),
              (std::vector<Cap>{{1, 7}, {2, 63}, {3, 256}}));
    EXPECT_EQ(caps(descriptor, HidReportKind::input), (std::vector<Cap>{{0x10, 9}}));
    EXPECT_EQ(caps(descriptor, HidReportKind::output), (std::vector<Cap>{{2, 5}}));
    EXPECT_EQ(descriptor.usagePage(), 0xFF00);
    EXPECT_EQ(descriptor.usage(), 0x01);
}

// Without a Report ID item, caps carry ID 0. Input is 3 button bits, 5 padding bits and 24 axis
// bits: 32 bits, 4 bytes, so padding counts towards the length.
TEST(HidReportDescriptor, BootMouseWithoutReportIds) {
    const Bytes mouse = {
        0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, // page 1, mouse, pointer
        0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, // buttons 1..3
        0x95, 0x03, 0x75, 0x01, 0x81, 0x02,                         // 3 x 1 bit
        0x95, 0x01, 0x75, 0x05, 0x81, 0x03,                         // 5 bits padding
        0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38,             // X, Y, wheel
        0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, // 3 x 8 bits
        0xC0, 0xC0,
    };
    const auto descriptor = HidReportDescriptor::parse(mouse);
    EXPECT_FALSE(descriptor.usesReportIds());
    EXPECT_EQ(caps(descriptor, HidReportKind::input), (std::vector<Cap>{{0, 4}}));
    EXPECT_TRUE(caps(descriptor, HidReportKind::feature).empty());
    EXPECT_EQ(descriptor.usagePage(), 0x01);
    EXPECT_EQ(descriptor.usage(), 0x02);
}

// Input is 8 + 8 + 48 = 64 bits, 8 bytes; output is 5 + 1 = 6 bits, which rounds up to 1 byte.
TEST(HidReportDescriptor, KeyboardOutputBitsRoundUpToBytes) {
    const Bytes keyboard = {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, // keyboard
        0x75, 0x01, 0x95, 0x08, 0x81, 0x02, // modifiers
        0x75, 0x08, 0x95, 0x01, 0x81, 0x01, // reserved byte
        0x75, 0x01, 0x95, 0x05, 0x91, 0x02, // 5 LEDs
        0x75, 0x01, 0x95, 0x01, 0x91, 0x01, // 1 bit: 6 bits so far
        0x75, 0x08, 0x95, 0x06, 0x81, 0x00, // 6 key codes
        0xC0,
    };
    const auto descriptor = HidReportDescriptor::parse(keyboard);
    EXPECT_EQ(caps(descriptor, HidReportKind::input), (std::vector<Cap>{{0, 8}}));
    EXPECT_EQ(caps(descriptor, HidReportKind::output), (std::vector<Cap>{{0, 1}}));
}

// Pop restores the report ID along with size and count, so the later input and feature belong to
// report 1. Caps come out sorted by report ID: report 2 was declared first but is listed second.
TEST(HidReportDescriptor, PushAndPopRestoreSizeCountAndReportId) {
    const Bytes descriptor = {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
        0x85, 0x01, 0x75, 0x08, 0x95, 0x04, // id 1, 4 x 8 bits
        0xA4,                               // Push
        0x85, 0x02, 0x75, 0x10, 0x95, 0x03, //   id 2, 3 x 16 bits
        0x81, 0x02,                         //   Input id 2: 6 bytes
        0xB4,                               // Pop: back to id 1, 4 x 8 bits
        0x81, 0x02,                         // Input id 1: 4 bytes
        0xB1, 0x02,                         // Feature id 1: 4 bytes
        0xC0,
    };
    const auto parsed = HidReportDescriptor::parse(descriptor);
    EXPECT_EQ(caps(parsed, HidReportKind::input), (std::vector<Cap>{{1, 4}, {2, 6}}));
    EXPECT_EQ(caps(parsed, HidReportKind::feature), (std::vector<Cap>{{1, 4}}));
}

// Report 7 adds 4 + 12 + 32 + 5 = 53 bits, rounded up to 7 bytes; ending the physical collection
// does not close the report.
TEST(HidReportDescriptor, FieldsOfOneReportAddUpAcrossCollections) {
    const Bytes descriptor = {
        0x05, 0x0D, 0x09, 0x02, 0xA1, 0x01,             // digitizer, pen
        0x85, 0x07,                                     // id 7
        0x09, 0x20, 0xA1, 0x00,                         // stylus, physical collection
        0x75, 0x01, 0x95, 0x04, 0x81, 0x02,             //   4 bits
        0x75, 0x0C, 0x95, 0x01, 0x81, 0x02,             //   12 bits: 16 so far
        0x75, 0x10, 0x95, 0x02, 0x81, 0x02,             //   X, Y
        0xC0,                                           // end physical
        0x09, 0x30, 0x75, 0x05, 0x95, 0x01, 0x81, 0x02, // pressure, 5 bits: 53 in all
        0xC0,
    };
    const auto parsed = HidReportDescriptor::parse(descriptor);
    EXPECT_EQ(caps(parsed, HidReportKind::input), (std::vector<Cap>{{7, 7}}));
    EXPECT_EQ(parsed.usagePage(), 0x0D);
    EXPECT_EQ(parsed.usage(), 0x02);
}

// The four-byte usage carries its page in the upper 16 bits; the long item is skipped whole, and
// four-byte Report Size and Count read like short ones, giving 2 x 8 bits, 2 bytes.
TEST(HidReportDescriptor, LongItemsExtendedUsagesAndFourByteData) {
    const Bytes descriptor = {
        0x0B, 0x01, 0x00, 0x00, 0xFF,       // Usage (page 0xFF00, usage 1), four bytes
        0xA1, 0x01,                         // Collection (Application)
        0xFE, 0x03, 0x42, 0xAA, 0xBB, 0xCC, // long item, three data bytes
        0x77, 0x08, 0x00, 0x00, 0x00,       // Report Size (8), four data bytes
        0x97, 0x02, 0x00, 0x00, 0x00,       // Report Count (2), four data bytes
        0xB1, 0x02, 0xC0,
    };
    const auto parsed = HidReportDescriptor::parse(descriptor);
    EXPECT_EQ(caps(parsed, HidReportKind::feature), (std::vector<Cap>{{0, 2}}));
    EXPECT_EQ(parsed.usagePage(), 0xFF00);
    EXPECT_EQ(parsed.usage(), 0x01);
}

// Empty input, a collection with no main items and an Input with Report Count 0 all yield no caps
// of any kind.
TEST(HidReportDescriptor, EmptyAndFieldlessDescriptorsHaveNoReports) {
    for (const Bytes& bytes : {Bytes{}, Bytes{0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0},
                               Bytes{0x75, 0x08, 0x95, 0x00, 0x81, 0x02}}) {
        const auto parsed = HidReportDescriptor::parse(bytes);
        for (const auto kind :
             {HidReportKind::input, HidReportKind::output, HidReportKind::feature}) {
            EXPECT_TRUE(parsed.valueCaps(kind).empty());
        }
    }
}

// 8191 x 16 = 131056 bits is 16382 bytes, and one byte more makes 16383; a further bit makes
// 131065 bits, past 16383 x 8 = 131064.
TEST(HidReportDescriptor, ReportsAtTheSizeLimit) {
    // 16383 payload bytes is the largest report; one more bit is too many.
    const Bytes largest = {
        0x85, 0x01, 0x75, 0x10, 0x96, 0xFF, 0x1F, 0xB1, 0x02, // 8191 x 16 bits
        0x75, 0x08, 0x95, 0x01, 0xB1, 0x02,                   // one byte more
    };
    EXPECT_EQ(caps(HidReportDescriptor::parse(largest), HidReportKind::feature),
              (std::vector<Cap>{{1, 16383}}));
    Bytes oneBitMore = largest;
    oneBitMore.insert(oneBitMore.end(), {0x75, 0x01, 0x95, 0x01, 0xB1, 0x02});
    EXPECT_THROW(HidReportDescriptor::parse(oneBitMore), HidReportDescriptor::malformed);
}

// Each case breaks one rule: an item cut short at each data size, unbalanced collections, Pop
// without Push, a report ID outside 1 to 255, a size over 256 bits, a count over 12288, or 256
// bits times 12288 fields in one report.
TEST(HidReportDescriptor, MalformedDescriptorsAreRejected) {
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"item cut off", {0x75, 0x08, 0x95}},
        {"two-byte item with one byte", {0x96, 0x01}},
        {"four-byte item with three bytes", {0x77, 0x08, 0x00, 0x00}},
        {"long item header cut off", {0xFE, 0x02}},
        {"long item data cut off", {0xFE, 0x04, 0x01, 0xAA, 0xBB}},
        {"end collection without collection", {0xC0}},
        {"collection left open", {0xA1, 0x01, 0xA1, 0x00, 0xC0}},
        {"pop without push", {0xB4}},
        {"report id 0", {0x85, 0x00}},
        {"report id 256", {0x86, 0x00, 0x01}},
        {"report size 257 bits", {0x76, 0x01, 0x01}},
        {"report count 12289", {0x96, 0x01, 0x30}},
        {"field beyond the largest report", {0x76, 0x00, 0x01, 0x96, 0x00, 0x30, 0x81, 0x02}},
    };
    for (const auto& entry : cases) {
        EXPECT_THROW(HidReportDescriptor::parse(entry.bytes), HidReportDescriptor::malformed)
            << entry.what;
    }
}

TEST(HidReportDescriptor, PushDepthIsBounded) {
    // MaxPushDepth Push items are accepted with no matching Pop; one more is rejected.
    Bytes bytes(HidReportDescriptor::MaxPushDepth, 0xA4);
    EXPECT_NO_THROW(HidReportDescriptor::parse(bytes));
    bytes.push_back(0xA4);
    EXPECT_THROW(HidReportDescriptor::parse(bytes), HidReportDescriptor::malformed);
}

// `item` `count` times.
Bytes repeated(const Bytes& item, std::size_t count) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), item.begin(), item.end());
    }
    return bytes;
}

// Concatenates the parts in order.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// The kernel's numbers (hid-core.c), written out: a descriptor a kernel would refuse never
// reaches a hidraw node, and kivsim must not build one.
TEST(HidReportDescriptor, LimitsAreTheKernels) {
    const Bytes usage = {0x09, 0x01};
    const Bytes oneByteInput = {0x75, 0x08, 0x95, 0x01, 0x81, 0x02};
    const Bytes field = {0x09, 0x01, 0x81, 0x02}; // Usage, Input: one field
    const Bytes padding = {0x81, 0x03};           // Input without a usage: no field
    const Bytes oneBitFields = {0x85, 0x01, 0x75, 0x01, 0x95, 0x01};
    // A usage range from 1 to 12287 is counted as 12287 usages, so one more plain usage reaches
    // the 12288 limit and a range to 12288 with one more usage passes it.
    const Bytes usages1To12287 = {0x19, 0x01, 0x2A, 0xFF, 0x2F};
    const Bytes usages1To12288 = {0x19, 0x01, 0x2A, 0x00, 0x30};
    // Each case pairs a descriptor at a limit with one a step beyond it. In the padding case, 300
    // padding items sit on both sides and only the 257th field with a usage is rejected, whichever
    // comes first.
    const struct {
        const char* what;
        Bytes accepted;
        Bytes rejected;
    } cases[] = {
        {"global stack: 4 pushes", repeated({0xA4}, 4), repeated({0xA4}, 5)},
        {"usages of one main item: 12288", joined({repeated(usage, 12288), oneByteInput}),
         joined({repeated(usage, 12289), oneByteInput})},
        {"a usage range counts its usages", joined({usages1To12287, usage, oneByteInput}),
         joined({usages1To12288, usage, oneByteInput})},
        {"no room left for a usage range", joined({usages1To12288, oneByteInput}),
         joined({usages1To12288, usages1To12287, oneByteInput})},
        {"fields with usages in one report: 256", joined({oneBitFields, repeated(field, 256)}),
         joined({oneBitFields, repeated(field, 257)})},
        {"padding is no field",
         joined({oneBitFields, repeated(field, 256), repeated(padding, 300)}),
         joined({oneBitFields, repeated(padding, 300), repeated(field, 257)})},
        {"report size: 256 bits",
         {0x76, 0x00, 0x01, 0x95, 0x01, 0x81, 0x02},
         {0x76, 0x01, 0x01, 0x95, 0x01, 0x81, 0x02}},
        {"report count: 12288",
         {0x75, 0x01, 0x96, 0x00, 0x30, 0x81, 0x02},
         {0x75, 0x01, 0x96, 0x01, 0x30, 0x81, 0x02}},
        // The kernel grows its collection stack: only an unclosed collection fails.
        {"collections nest deeper than 4",
         joined({repeated({0xA1, 0x00}, 32), repeated({0xC0}, 32)}),
         joined({repeated({0xA1, 0x00}, 32), repeated({0xC0}, 31)})},
    };
    for (const auto& entry : cases) {
        EXPECT_NO_THROW(HidReportDescriptor::parse(entry.accepted)) << entry.what;
        EXPECT_THROW(HidReportDescriptor::parse(entry.rejected), HidReportDescriptor::malformed)
            << entry.what;
    }
}

// The offset is the first byte of the failing item: the two-byte Usage Page takes bytes 0 and 1,
// so Pop is at 2.
TEST(HidReportDescriptor, MalformedTextNamesTheOffset) {
    try {
        HidReportDescriptor::parse(Bytes{0x05, 0x01, 0xB4});
        // Reached only if parse returned instead of throwing.
        FAIL() << "accepted";
    } catch (const HidReportDescriptor::malformed& error) {
        EXPECT_STREQ(error.what(), "HID report descriptor: pop without push at byte 2");
    }
}

} // namespace
