/*
 * Tests how a ReportHandler walks a byte range. handleReport goes from begin to end, decodes each
 * report, passes it to a virtual on... slot, and returns where it stopped and whether the id there
 * was known. Recorder overrides every slot to log one short string per call. Inverting adds a
 * decrypt that flips every byte, so sealed payloads built with inverted() decode right only when
 * the walk decrypts them first. HID tests pass id-prefixed reports with secure false, Secure tests
 * pass length-and-type frames with secure true, and the last test calls decodeReport directly on
 * payload bytes.
 */
#include "sdk/protocol/ReportHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <forward_list>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Tabrix::Kiv::ProtocolHelper;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fields come out in the order rdy, sw, pressure, x, y, comma-separated, which is the shape of
// penText and otherText.
std::string sample(const PenSample& s) {
    return std::to_string(s.rdy) + "," + std::to_string(s.sw) + "," + std::to_string(s.pressure) +
           "," + std::to_string(s.x) + "," + std::to_string(s.y);
}

// Joins any range of integers with single spaces and no trailing space; {1, 2, 3} gives "1 2 3"
// and an empty range gives "".
template <typename Array> std::string list(const Array& values) {
    std::string text;
    for (const auto value : values) {
        text += (text.empty() ? "" : " ") + std::to_string(value);
    }
    return text;
}

// Writes every call as "slot: fields", in the order the walk made them.
class Recorder : public ReportHandler {
public:
    // One entry per slot call, in call order. Number 4 is not used here: the sealed cases show
    // Recorder's inherited onSealedEvent routing to slots 1 to 3, and only the override test logs
    // a 4.
    std::vector<std::string> calls;

    void onSealedEventByte(const SealedEventByte& r) override {
        calls.push_back("1: " + std::to_string(r.event) + " v" + std::to_string(r.value));
    }
    void onSealedEventBytes(const SealedEventBytes& r) override {
        calls.push_back("2: " + list(r.bytes) + " v" + std::to_string(r.value));
    }
    void onSealedEventNibbles(const SealedEventNibbles& r) override {
        // The digits are bracketed apart from first, so a dropped or extra nibble changes the
        // count inside the brackets.
        calls.push_back("3: " + std::to_string(r.event.first) + " [" + list(r.event.digits) +
                        "] v" + std::to_string(r.value));
    }
    void onEventByte(const EventByte& r) override {
        calls.push_back("5: " + std::to_string(r.value));
    }
    void onEventWord(const EventWord& r) override {
        calls.push_back("6: " + std::to_string(r.value));
    }
    void onEventNibbles(const EventNibbles& r) override {
        calls.push_back("7: " + std::to_string(r.first) + " [" + list(r.digits) + "]");
    }
    void onEncryptionV2Data(const EncryptionV2Data& r) override {
        // The three flags are printed with no separator, so 1, 0, 1 reads as "101".
        calls.push_back("8: " + std::to_string(r.valueA) + " " + std::to_string(r.valueB) + " " +
                        std::to_string(r.valueC) + " [" + list(r.valueD) + "] " +
                        std::to_string(r.flagE) + std::to_string(r.flagF) +
                        std::to_string(r.flagG));
    }
    void onRawBlock16(const RawBlock16& r) override { calls.push_back("9: " + list(r.bytes)); }
    void onPenSampleCounts(const PenSampleCounts& r) override {
        calls.push_back("10: " + sample(r.sample) + " c" + std::to_string(r.count1) + "," +
                        std::to_string(r.count2) + " v" + std::to_string(r.value));
    }
    void onPenSamplePairCounts(const PenSamplePairCounts& r) override {
        calls.push_back("11: v" + std::to_string(r.value) + " " + sample(r.first) + " " +
                        sample(r.second) + " c" + std::to_string(r.count1) + "," +
                        std::to_string(r.count2));
    }
    void onPenSamplePair(const PenSamplePair& r) override {
        calls.push_back("12: v" + std::to_string(r.value) + " " + sample(r.first) + " " +
                        sample(r.second));
    }
    void onPenSampleTimeCountSequence(const PenSampleTimeCountSequence& r) override {
        calls.push_back("13: " + sample(r) + " t" + std::to_string(r.timeCount) + " s" +
                        std::to_string(r.sequence));
    }
    void onPenSampleTimeCount(const PenSampleTimeCount& r) override {
        calls.push_back("14: " + sample(r) + " t" + std::to_string(r.timeCount));
    }
    void onPenSample(const PenSample& r) override { calls.push_back("15: " + sample(r)); }

    // Walks `bytes` and checks that the walk used all of them.
    void walkAll(const Bytes& bytes, bool secure = false) {
        const auto [stop, known] = handleReport(bytes.begin(), bytes.end(), secure);
        // The stop must be the end, so a report decoded from too few or too many bytes fails here,
        // not only by its logged text.
        EXPECT_EQ(stop - bytes.begin(), static_cast<std::ptrdiff_t>(bytes.size()));
        EXPECT_TRUE(known);
    }
};

// Inverts every byte, so a test can tell decrypted from raw payloads.
class Inverting : public Recorder {
public:
    void decrypt(std::span<std::uint8_t> payload) override {
        // Works in place on the span the walk hands over; on a payload made with inverted() it
        // restores the original bytes.
        for (auto& byte : payload) {
            byte = static_cast<std::uint8_t>(~byte);
        }
    }
};

// Takes its argument by value and flips each byte of that copy, the same operation
// Inverting::decrypt applies.
Bytes inverted(Bytes bytes) {
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(~byte);
    }
    return bytes;
}

// Appends the parts in the order given; an empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// name feeds SCOPED_TRACE, report holds the id byte and its payload, and call is the single log
// line that report must produce.
struct Case {
    const char* name;
    Bytes report;
    std::string call;
};

// A sample with rdy 1, sw 5, pressure 0x123, x 0x0456, y 0x0789.
const Bytes penBytes{0xD1, 0x23, 0x04, 0x56, 0x07, 0x89};
// 0xD1 holds rdy in its top bit, sw in the next three (101 = 5) and the high nibble of pressure,
// so with 0x23 pressure is 0x123 = 291; x and y are big-endian 0x0456 = 1110 and 0x0789 = 1929.
const std::string penText = "1,5,291,1110,1929";
const Bytes otherPen{0x00, 0x00, 0x12, 0x34, 0xFF, 0xFF};
// Zero first bytes clear rdy, sw and pressure; x is 0x1234 = 4660 and y is all ones, 65535.
const std::string otherText = "0,0,0,4660,65535";

// Built once as a function-local static and returned by reference. Tests index it as [0], [1] and
// [2], so the order of the first three entries matters.
const std::vector<Case>& plainCases() {
    // 0x30 adds a big-endian count, 0xABCD = 43981; 0x34 adds two big-endian words, 0x0010 = 16
    // and 0x0102 = 258. Each 0x99 report is ten bytes: a kind byte, then eight. Kind 1 takes 0x42
    // = 66 and thirteen of the fourteen nibbles, dropping 0xE; kind 3 reads 0x34, 0x12
    // little-endian as 4660. In 0x50 the byte 0b10'000011 splits into 2 and 3, and 0xEE is
    // skipped.
    static const std::vector<Case> cases{
        {"PenSample", concat({{0x01}, penBytes}), "15: " + penText},
        {"PenSampleTimeCount", concat({{0x30}, penBytes, {0xAB, 0xCD}}),
         "14: " + penText + " t43981"},
        {"PenSampleTimeCountSequence", concat({{0x34}, penBytes, {0x00, 0x10, 0x01, 0x02}}),
         "13: " + penText + " t16 s258"},
        {"RawBlock16", Bytes{0x14, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF},
         "9: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 255"},
        {"EncryptionV2Data",
         Bytes{0x50, 0x07, 0b10'000011, 0xEE, 1, 2, 3, 4, 0b1111'1101, 9, 9, 9, 9, 9, 9, 9, 9},
         "8: 7 2 3 [1 2 3 4] 101"},
        {"EventNibbles", Bytes{0x99, 1, 0x42, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE},
         "7: 66 [1 2 3 4 5 6 7 8 9 10 11 12 13]"},
        {"EventWord", Bytes{0x99, 3, 0x34, 0x12, 9, 9, 9, 9, 9, 9}, "6: 4660"},
        {"EventByte", Bytes{0x99, 4, 0xA5, 9, 9, 9, 9, 9, 9, 9}, "5: 165"},
    };
    return cases;
}

// Payloads as the pad sends them: inverted, so only a walk that decrypts reads them right.
const std::vector<Case>& sealedCases() {
    // Values are big-endian 32-bit: {0,0,1,2} = 258, {0,1,0,0} = 65536, {1,0,0,0} = 16777216.
    // Counts are big-endian 16-bit, so {0,7,1,0} gives 7 and 256, and 0x33 skips its two 0xEE
    // bytes. A 0x9A payload is sixteen bytes: the value, a kind byte, then data. Kind 1 drops the
    // final 0xF nibble and kind 3 reports 52 18 as bytes, not a word. Index 4 is used by the
    // override test.
    static const std::vector<Case> cases{
        {"PenSamplePair", concat({{0x10}, inverted(concat({{0, 0, 1, 2}, penBytes, otherPen}))}),
         "12: v258 " + penText + " " + otherText},
        {"PenSamplePairCounts",
         concat({{0x31}, inverted(concat({{0, 1, 0, 0}, otherPen, penBytes, {0, 7, 1, 0}}))}),
         "11: v65536 " + otherText + " " + penText + " c7,256"},
        {"PenSampleCounts",
         concat({{0x33}, inverted(concat({penBytes, {0, 3, 0, 4, 0xEE, 0xEE, 0, 0, 0, 9}}))}),
         "10: " + penText + " c3,4 v9"},
        {"SealedEventNibbles",
         concat(
             {{0x9A},
              inverted({0, 0, 0, 5, 1, 0x07, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x3F, 0, 0, 0})}),
         "3: 7 [15 14 13 12 11 10 9 8 7 6 5 4 3] v5"},
        {"SealedEventBytes",
         concat({{0x9A}, inverted({0, 0, 1, 0, 3, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
         "2: 52 18 v256"},
        {"SealedEventByte",
         concat({{0x9A}, inverted({1, 0, 0, 0, 4, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
         "1: 128 v16777216"},
    };
    return cases;
}

} // namespace

// Each plain report alone gives exactly one call, and walkAll requires that all of its bytes were
// used.
TEST(ReportHandlerHid, EachReportReachesItsSlotDecoded) {
    for (const auto& c : plainCases()) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.walkAll(c.report);
        EXPECT_EQ(recorder.calls, std::vector<std::string>{c.call});
    }
}

// A walk that skipped decrypt would decode the flipped bytes, and every logged string would differ
// from the expected one.
TEST(ReportHandlerHid, SealedReportsAreDecryptedBeforeDecoding) {
    for (const auto& c : sealedCases()) {
        SCOPED_TRACE(c.name);
        Inverting handler;
        handler.walkAll(c.report);
        EXPECT_EQ(handler.calls, std::vector<std::string>{c.call});
    }
}

// Three sample reports back to back. 0x80 sets only rdy; 0x9F 0xFF gives rdy 1, sw 1 and pressure
// 0xFFF = 4095; 0x7F followed by all-ones bytes gives rdy 0, sw 7, pressure 4095 and both words
// 65535. No field's bits spill into its neighbour.
TEST(ReportHandlerHid, PenSampleBitFieldsAtTheirLimits) {
    Recorder recorder;
    recorder.walkAll({0x01, 0x80, 0x00, 0x00, 0x10, 0x00, 0x20, 0x01, 0x9F, 0xFF, 0,
                      0,    0,    0,    0x01, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"15: 1,0,0,16,32", "15: 1,1,4095,0,0",
                                                        "15: 0,7,4095,65535,65535"}));
}

TEST(ReportHandlerHid, EveryKindMixedInOneReadInOrder) {
    Bytes all;
    std::vector<std::string> expected;
    // Plain cases go first, then sealed ones. The decrypt that Inverting applies must touch only
    // the sealed payloads, or the plain calls around them would change.
    for (const auto* cases : {&plainCases(), &sealedCases()}) {
        for (const auto& c : *cases) {
            all.insert(all.end(), c.report.begin(), c.report.end());
            expected.push_back(c.call);
        }
    }
    Inverting handler;
    handler.walkAll(all);
    EXPECT_EQ(handler.calls, expected);
}

TEST(ReportHandlerHid, EventOfAnotherKindIsConsumedSilently) {
    // For kinds 0, 2, 5 and 0xFF the ten-byte 0x99 event makes no call but is still consumed, so
    // the PenSample after it decodes. The sealed 0x9A event with the same kind is also used whole
    // with no call.
    for (const std::uint8_t kind : {0, 2, 5, 0xFF}) {
        Recorder recorder;
        recorder.walkAll(concat({{0x99, kind, 1, 2, 3, 4, 5, 6, 7, 8}, {0x01}, penBytes}));
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"15: " + penText}) << int{kind};
        Inverting sealed;
        sealed.walkAll(
            concat({{0x9A}, inverted({0, 0, 0, 0, kind, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0})}));
        EXPECT_TRUE(sealed.calls.empty()) << int{kind};
    }
}

// Every report cut one byte short: the walk stops at its id, says the id is known, and the
// reports before it were handled.
TEST(ReportHandlerHid, ReportCutShortStopsAtItsId) {
    for (const auto* cases : {&plainCases(), &sealedCases()}) {
        for (const auto& c : *cases) {
            SCOPED_TRACE(c.name);
            // cut starts at 1, so the id is always present, and stops one short of the full
            // report. The expected stop of 7 is the length of the leading 0x01 PenSample.
            for (std::size_t cut = 1; cut < c.report.size(); ++cut) {
                const Bytes bytes =
                    concat({{0x01}, penBytes, Bytes(c.report.begin(), c.report.begin() + cut)});
                Inverting handler;
                const auto [stop, known] = handler.handleReport(bytes.begin(), bytes.end(), false);
                EXPECT_EQ(stop - bytes.begin(), 7) << cut;
                EXPECT_TRUE(known);
                EXPECT_EQ(handler.calls, std::vector<std::string>{"15: " + penText});
            }
        }
    }
}

TEST(ReportHandlerHid, UnknownIdStopsTheWalkThereAndSaysSo) {
    // The stop lands on the id at offset 7, and the second PenSample after it is never decoded, so
    // only one call is logged.
    for (const std::uint8_t id : {0x00, 0x02, 0x32, 0x9B, 0xFF}) {
        const Bytes bytes = concat({{0x01}, penBytes, {id}, {0x01}, penBytes});
        Recorder recorder;
        const auto [stop, known] = recorder.handleReport(bytes.begin(), bytes.end(), false);
        EXPECT_EQ(stop - bytes.begin(), 7) << int{id};
        EXPECT_FALSE(known);
        EXPECT_EQ(recorder.calls.size(), 1U);
    }
}

TEST(ReportHandlerHid, WalksAnyForwardRange) {
    // Report [2] is eleven bytes and [0] is seven, so the stop at 18 is the 0x34 id whose report
    // is cut to one byte. The std::forward_list shows the walk accepts forward-only iterators.
    const Bytes bytes = concat({plainCases()[2].report, plainCases()[0].report, {0x34, 1}});
    const std::forward_list<std::uint8_t> list(bytes.begin(), bytes.end());
    Recorder recorder;
    const auto [stop, known] = recorder.handleReport(list.begin(), list.end(), false);
    EXPECT_EQ(std::distance(list.begin(), stop), 18);
    EXPECT_TRUE(known);
    EXPECT_EQ(recorder.calls,
              (std::vector<std::string>{plainCases()[2].call, plainCases()[0].call}));
}

TEST(ReportHandlerHid, EmptyInputIsAllUsed) {
    const Bytes none;
    Recorder recorder;
    // An empty range stops at its end with known true, so it is not reported as an unknown id.
    const auto [stop, known] = recorder.handleReport(none.begin(), none.end(), false);
    EXPECT_TRUE(stop == none.end());
    EXPECT_TRUE(known);
}

// The 0x30 report's slot throws. The exception leaves handleReport and the third report is never
// reached, so only the first PenSample's call is logged.
TEST(ReportHandlerHid, HandlerExceptionLeavesTheWalk) {
    class Throwing : public Recorder {
        void onPenSampleTimeCount(const PenSampleTimeCount&) override {
            throw std::runtime_error("handler failed");
        }
    };
    Throwing handler;
    const Bytes bytes =
        concat({plainCases()[0].report, plainCases()[1].report, plainCases()[0].report});
    EXPECT_THROW(handler.handleReport(bytes.begin(), bytes.end(), false), std::runtime_error);
    EXPECT_EQ(handler.calls.size(), 1U);
}

// The decrypted bytes are gone before the handler runs, and the decoded record right after it.
// The walk keeps both for its whole length, so a later report's handler may look at them.
TEST(ReportHandlerHid, DecryptedBuffersAndRecordsAreWiped) {
    // Remembers the span passed to decrypt and the address and size of the last pen record. It
    // checks for zeros once inside the sealed slot and again in the trailing PenSample's slot.
    class Peeking : public Inverting {
    public:
        std::span<std::uint8_t> buffer;
        const void* record = nullptr;
        std::size_t recordSize = 0;
        bool bufferWipedBeforeSlot = false;
        bool allWipedLater = false;

        void decrypt(std::span<std::uint8_t> payload) override {
            Inverting::decrypt(payload);
            buffer = payload;
        }
        void onPenSamplePair(const PenSamplePair& r) override { seen(&r, sizeof r); }
        void onPenSamplePairCounts(const PenSamplePairCounts& r) override { seen(&r, sizeof r); }
        void onPenSampleCounts(const PenSampleCounts& r) override { seen(&r, sizeof r); }
        void onPenSample(const PenSample&) override {
            const auto* bytes = static_cast<const std::uint8_t*>(record);
            // This runs after the sealed report's slot has returned, so it checks that the record
            // was zeroed by then and the buffer still is.
            allWipedLater = zero(buffer) && std::all_of(bytes, bytes + recordSize,
                                                        [](std::uint8_t b) { return b == 0; });
        }

    private:
        static bool zero(std::span<const std::uint8_t> bytes) {
            return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
        }
        void seen(const void* r, std::size_t size) {
            // Zeros seen inside the slot mean the decrypted payload was cleared after decoding and
            // before this call.
            bufferWipedBeforeSlot = zero(buffer);
            record = r;
            recordSize = size;
        }
    };
    for (const auto& c : sealedCases()) {
        // Peeking watches only the three pen slots, so the 0x9A cases would record nothing and are
        // left out.
        if (c.report[0] == 0x9A) {
            continue;
        }
        SCOPED_TRACE(c.name);
        Peeking handler;
        handler.walkAll(concat({c.report, {0x01}, penBytes}));
        // decrypt received the whole payload without the id byte: 16, 20 and 16 bytes for the
        // three cases.
        EXPECT_EQ(handler.buffer.size(), c.report.size() - 1);
        EXPECT_TRUE(handler.bufferWipedBeforeSlot);
        EXPECT_TRUE(handler.allWipedLater);
    }
}

// Overriding onSealedEvent takes over the 0x9A report: no slot 1 to 3 call appears. payload holds
// kind 3 and the eight bytes after it, and v256 comes from the leading big-endian value.
TEST(ReportHandlerHid, SealedEventOverrideReplacesItsDispatch) {
    class Sealed : public Inverting {
    public:
        void onSealedEvent(const SealedEvent& r) override {
            calls.push_back("4: " + list(r.payload) + " v" + std::to_string(r.value));
        }
    };
    Sealed handler;
    handler.walkAll(sealedCases()[4].report);
    EXPECT_EQ(handler.calls, std::vector<std::string>{"4: 3 52 18 0 0 0 0 0 0 v256"});
}

namespace {

// A four-byte big-endian length, then a two-byte big-endian type, then the payload. The length
// counts the six header bytes too, as penFrame's 16 = 6 + 10 shows.
Bytes frame(std::uint32_t length, std::uint16_t type, const Bytes& payload) {
    return concat(
        {{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)},
         payload});
}

// Type 0x0104 carries the ten-byte PenSampleTimeCountSequence payload, here count 1 and sequence
// 2.
const Bytes penFrame = frame(16, 0x0104, concat({penBytes, {0, 1, 0, 2}}));
const std::string penFrameCall = "13: " + penText + " t1 s2";

} // namespace

TEST(ReportHandlerSecure, FramesReachTheirSlots) {
    Recorder recorder;
    // Each 0x0105 frame is 15 = 6 + 9 bytes: a kind byte and eight more. Kinds 3, 4 and 1 reach
    // slots 6, 5 and 7 as in HID reports, and kind 2 makes no call.
    recorder.walkAll(concat({penFrame, frame(15, 0x0105, {3, 0x34, 0x12, 0, 0, 0, 0, 0, 0}),
                             frame(15, 0x0105, {4, 9, 0, 0, 0, 0, 0, 0, 0}),
                             frame(15, 0x0105, {1, 2, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE}),
                             frame(15, 0x0105, {2, 9, 9, 9, 9, 9, 9, 9, 9})}),
                     true);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{penFrameCall, "6: 4660", "5: 9",
                                                        "7: 2 [1 2 3 4 5 6 7 8 9 10 11 12 13]"}));
}

// A frame stops the walk, at its first byte and without an error, when its header is cut,
// when the bytes left are fewer than its length says, or when its type is unknown.
TEST(ReportHandlerSecure, FramesThatCannotBeHandledStopTheWalk) {
    // The cut header keeps five of six bytes, and length 17 is one more than the sixteen bytes
    // present. An HID report's first four bytes read as a length far past the seven bytes it has.
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"cut header", Bytes(penFrame.begin(), penFrame.begin() + 5)},
        {"length beyond the end", frame(17, 0x0104, concat({penBytes, {0, 1, 0, 2}}))},
        {"unknown type", frame(16, 0x0106, concat({penBytes, {0, 1, 0, 2}}))},
        {"HID report", concat({{0x01}, penBytes})},
    };
    for (const auto& [name, tail] : cases) {
        SCOPED_TRACE(name);
        const Bytes bytes = concat({penFrame, tail});
        Recorder recorder;
        const auto [stop, known] = recorder.handleReport(bytes.begin(), bytes.end(), true);
        // 16 is the end of penFrame, so the frame before each bad tail is still handled.
        EXPECT_EQ(stop - bytes.begin(), 16);
        EXPECT_TRUE(known);
        EXPECT_EQ(recorder.calls, std::vector<std::string>{penFrameCall});
    }
}

// A header whose length fits but whose payload is shorter than its type needs is an error.
TEST(ReportHandlerSecure, ShortPayloadInsideItsLengthRaises) {
    // Length 6 declares a header with no payload, though the type needs ten bytes and nine follow;
    // length 7 leaves one byte where an event needs nine. Both raise before any slot runs.
    for (const auto& bytes :
         {frame(6, 0x0104, {1, 2, 3, 4, 5, 6, 7, 8, 9}), frame(7, 0x0105, {4, 1, 2})}) {
        Recorder recorder;
        try {
            recorder.handleReport(bytes.begin(), bytes.end(), true);
            ADD_FAILURE() << "no error";
        } catch (const std::range_error& error) {
            EXPECT_STREQ(error.what(), "decodeReport(): the ForwardIterator did not have enough "
                                       "elements to decode the requested InputReport");
        }
        EXPECT_TRUE(recorder.calls.empty());
    }
}

// Each frame ends where its length says: a longer one is skipped whole, and a length shorter
// than the type needs, or than the header, is an error before any handler sees the next
// frame's bytes.
TEST(ReportHandlerSecure, FramesAreWalkedByTheirDeclaredLength) {
    // Length 20 = 6 + 14, so the four 0xEE bytes past the ten the type needs are skipped. The next
    // penFrame is then decoded from offset 20, and walkAll checks that all 36 bytes were used.
    const Bytes longPen =
        frame(20, 0x0104, concat({penBytes, {0, 1, 0, 2, 0xEE, 0xEE, 0xEE, 0xEE}}));
    Recorder longer;
    longer.walkAll(concat({longPen, penFrame}), true);
    EXPECT_EQ(longer.calls, (std::vector<std::string>{penFrameCall, penFrameCall}));

    // Length 12 leaves six payload bytes against the ten needed; reading on would take them from
    // the penFrame that follows. Length 4 is shorter than the header itself.
    const std::vector<std::pair<const char*, Bytes>> refused{
        {"shorter than its type", concat({frame(12, 0x0104, penBytes), penFrame})},
        {"shorter than its header", concat({frame(4, 0x0104, {}), penFrame})},
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        Recorder recorder;
        EXPECT_THROW(recorder.handleReport(bytes.begin(), bytes.end(), true), std::range_error);
        EXPECT_TRUE(recorder.calls.empty());
    }
}

// The session decrypted every frame: the pen record decoded from one is wiped right after its
// handler. The walk keeps it for its whole length, so the next frame's handler may look.
TEST(ReportHandlerSecure, DecodedPenFramesAreWipedAfterTheirHandler) {
    // Keeps the address of the pen record passed to its slot, and reads it from the next frame's
    // byte-event slot.
    class Peeking : public Recorder {
    public:
        const PenSampleTimeCountSequence* record = nullptr;
        bool wipedBeforeTheNextFrame = false;

        void onPenSampleTimeCountSequence(const PenSampleTimeCountSequence& r) override {
            Recorder::onPenSampleTimeCountSequence(r);
            record = &r;
        }
        void onEventByte(const EventByte& r) override {
            Recorder::onEventByte(r);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
            wipedBeforeTheNextFrame =
                std::all_of(bytes, bytes + sizeof *record, [](std::uint8_t b) { return b == 0; });
        }
    };
    Peeking handler;
    handler.walkAll(concat({penFrame, frame(15, 0x0105, {4, 9, 0, 0, 0, 0, 0, 0, 0})}), true);
    EXPECT_EQ(handler.calls, (std::vector<std::string>{penFrameCall, "5: 9"}));
    EXPECT_TRUE(handler.wipedBeforeTheNextFrame);
}

TEST(ReportDecoding, UsesExactlyItsBytesOrRaises) {
    const Bytes eleven = concat({penBytes, {0, 1, 0, 2, 0x77}});
    PenSampleTimeCountSequence record;
    // Only the ten bytes the record needs are used, leaving 0x77, and sequence reads big-endian
    // {0, 2} as 2. decodeReport starts at the payload and takes no id or header.
    EXPECT_EQ(decodeReport(eleven.begin(), eleven.end(), record) - eleven.begin(), 10);
    EXPECT_EQ(record.sequence, 2);
    EXPECT_THROW(decodeReport(eleven.begin(), eleven.begin() + 9, record), std::range_error);
    SealedEvent sealed;
    // Eleven bytes are fewer than a SealedEvent needs, so it raises rather than decoding part of
    // one.
    EXPECT_THROW(decodeReport(eleven.begin(), eleven.end(), sealed), std::range_error);
}
