/*
 * Tests the pad packet codec. Each packet is a four-byte big-endian length that counts the whole
 * packet, then a two-byte type, then a payload. The builders make requests in that form, and
 * requestKeyOf reads back the type and report id they carry. readAnswer and decodeOpeningAnswer
 * check a reply against that key and its own length field. PacketFramer cuts a byte stream into
 * whole packets and hands each one to a callback, keeping any partial packet until the rest
 * arrives.
 */
#include "sdk/tls/Packets.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace Tabrix::Kiv;
using Bytes = std::vector<std::uint8_t>;

TEST(TlsPackets, RequestsAreLengthTypeAndPayload) {
    // Type 0x0102 with report id 0x11 gives 4 + 2 + 1 = 7 bytes, so the length field reads 7.
    EXPECT_EQ(makeGetFeatureRequest(0x11), (Bytes{0x00, 0x00, 0x00, 0x07, 0x01, 0x02, 0x11}));
    EXPECT_EQ(makeOpeningRequest(), (Bytes{0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01}));
    const Bytes report{0x20, 0xAA, 0xBB};
    EXPECT_EQ(makePacket(PacketType::SetFeature, report.data(), report.size()),
              (Bytes{0x00, 0x00, 0x00, 0x09, 0x01, 0x03, 0x20, 0xAA, 0xBB}));
    // A 0x1234-byte payload pushes the length into the third byte: 0x1234 + 6 = 0x123A, read as
    // 0x12 and 0x3A.
    const Bytes image(0x1234, 0x5A);
    const auto write = makePacket(PacketType::Write, image.data(), image.size());
    EXPECT_EQ(Bytes(write.begin(), write.begin() + 6), (Bytes{0x00, 0x00, 0x12, 0x3A, 0x01, 0x06}));
    EXPECT_EQ(write.size(), 0x123Au);
}

// A report id is read from byte 6 only for a get (0x0102) or a set (0x0103). A packet shorter than
// 6 bytes yields no type either.
TEST(TlsPackets, TheRequestKeyNamesTypeAndReportIdWhereThereAreSome) {
    struct Case {
        Bytes request;
        std::uint16_t type;
        std::uint8_t reportId;
    };
    const Case cases[] = {
        {{0, 0, 0, 7, 0x01, 0x02, 0x11}, 0x0102, 0x11},
        {{0, 0, 0, 8, 0x01, 0x03, 0x20, 0x01}, 0x0103, 0x20},
        {{0, 0, 0, 8, 0x01, 0x06, 0x20, 0x01}, 0x0106, 0x00}, // a write has no report id
        {{0, 0, 0, 6, 0x01, 0x02}, 0x0102, 0x00},             // nor a get without its id
        {{0, 0, 0, 5, 0x01}, 0x0000, 0x00},                   // nor anything shorter
    };
    for (const auto& c : cases) {
        const auto key = requestKeyOf(c.request.data(), c.request.size());
        EXPECT_EQ(key.type, c.type) << c.request.size();
        EXPECT_EQ(key.reportId, c.reportId) << c.request.size();
    }
}

// Type 0x0105 is not an answer, so readAnswer returns false and the caller keeps reading; type
// 0x0080 is an answer, and its status sits in bytes 6 and 7.
TEST(TlsPackets, AnAnswerIsTheFirstAnswerTypedPacketWithANonNegativeStatus) {
    const RequestKey key{0x0102, 0x11};
    Answer answer;
    // An input frame is skipped; an answer with a positive status is still an answer.
    EXPECT_FALSE(readAnswer({0, 0, 0, 15, 0x01, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9}, key, answer));
    EXPECT_TRUE(readAnswer({0, 0, 0, 8, 0x00, 0x80, 0x00, 0x03}, key, answer));
    EXPECT_EQ(answer.status, 3);

    // The second packet is 8 bytes long but its length field says 7, so a mismatch between the two
    // is rejected like a short read.
    for (const Bytes& tooShort : {Bytes{0, 0, 0, 7, 0x00, 0x80, 0x00}, // fewer than 8 bytes
                                  Bytes{0, 0, 0, 7, 0x00, 0x80, 0x00, 0x00}}) { // says 7
        try {
            readAnswer(tooShort, key, answer);
            ADD_FAILURE() << "accepted " << tooShort.size() << " bytes";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "unexpected return size");
        }
    }
    // Status 0xFFFE is -2 as a signed 16-bit value. The thrown send_error takes its type and
    // report id from the key, not from the answer.
    try {
        readAnswer({0, 0, 0, 8, 0x00, 0x80, 0xFF, 0xFE}, key, answer);
        ADD_FAILURE() << "a refusal was taken";
    } catch (const Interface::send_error& failure) {
        EXPECT_EQ(failure.status(), -2);
        EXPECT_EQ(failure.type(), 0x0102);
        EXPECT_EQ(failure.reportId(), 0x11);
    }
}

// After the answer header and status, a 16-bit value sits at bytes 8 and 9. Each further pair of
// bytes is one big-endian word in `values`.
TEST(TlsPackets, TheOpeningAnswerCarriesAValueAndTheWordsAfterIt) {
    const auto one = decodeOpeningAnswer({0, 0, 0, 12, 0x00, 0x80, 0, 0, 0x00, 0x05, 0x12, 0x34});
    EXPECT_EQ(one.value, 5);
    EXPECT_EQ(one.values, (std::vector<std::uint16_t>{0x1234}));
    const auto two =
        decodeOpeningAnswer({0, 0, 0, 14, 0x00, 0x80, 0, 0, 0x00, 0x07, 0xAB, 0xCD, 0x00, 0x01});
    EXPECT_EQ(two.values, (std::vector<std::uint16_t>{0xABCD, 0x0001}));

    // A decoded answer needs at least one word, an even tail, and a length field equal to the byte
    // count.
    const Bytes malformed[] = {
        {0, 0, 0, 10, 0x00, 0x80, 0, 0, 0x00, 0x05},                   // too short for a word
        {0, 0, 0, 13, 0x00, 0x80, 0, 0, 0x00, 0x05, 0x12, 0x34, 0x56}, // odd
        {0, 0, 0, 14, 0x00, 0x80, 0, 0, 0x00, 0x05, 0x12, 0x34},       // longer than it is
        {0, 0, 0},
    };
    for (const auto& answer : malformed) {
        try {
            decodeOpeningAnswer(answer);
            ADD_FAILURE() << "accepted " << answer.size() << " bytes";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "unexpected error in packet");
        }
    }
}

// With item[i] = i, each expected number shows its bytes. Byte 0 is skipped, value0 takes bytes 1
// to 4, and the 16-bit fields take pairs from byte 5. Bytes 13 and 14 are skipped, and the 7-byte
// array starts at byte 15.
TEST(TlsPackets, OutOfBandInformationIsBigEndianFields) {
    std::array<std::uint8_t, OobItem::InformationLength> item{};
    for (std::size_t i = 0; i < item.size(); ++i) {
        item[i] = static_cast<std::uint8_t>(i);
    }
    const auto information = decodeOobInformation(item);
    EXPECT_EQ(information.value0, 0x01020304u);
    EXPECT_EQ(information.value1, 0x0506);
    EXPECT_EQ(information.productId, 0x0708);
    EXPECT_EQ(information.value3, 0x090A);
    EXPECT_EQ(information.value4, 0x0B0C);
    EXPECT_EQ(information.bytes, (std::array<std::uint8_t, 7>{15, 16, 17, 18, 19, 20, 21}));
}

class Framing : public ::testing::Test {
protected:
    void feed(const Bytes& bytes) {
        // Each complete packet arrives through the callback as a copy, in stream order.
        framer.feed(bytes.data(), bytes.size(), [this](const Report& p) { packets.push_back(p); });
    }
    PacketFramer framer;
    std::vector<Report> packets;
};

TEST_F(Framing, ARecordWithTwoPacketsGivesTwo) {
    const Bytes frame{0, 0, 0, 15, 0x01, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes answer{0, 0, 0, 8, 0x00, 0x80, 0x00, 0x00};
    Bytes both = frame;
    both.insert(both.end(), answer.begin(), answer.end());
    feed(both);
    EXPECT_EQ(packets, (std::vector<Report>{frame, answer}));
    // Both packets fit exactly in the input, so nothing is left waiting.
    EXPECT_EQ(framer.pending(), 0u);
}

TEST_F(Framing, APacketSplitAcrossRecordsIsJoined) {
    Bytes answer{0, 0, 0, 25, 0x00, 0x80, 0x00, 0x00};
    answer.resize(25, 0x42);
    // Until the 25th byte arrives, the length field says the packet is incomplete, so nothing is
    // delivered.
    for (const auto byte : answer) {
        EXPECT_TRUE(packets.empty());
        feed({byte});
    }
    EXPECT_EQ(packets, (std::vector<Report>{answer}));
    // The next packet's first bytes wait for the rest.
    feed({0, 0, 0, 8, 0x00});
    EXPECT_EQ(packets.size(), 1u);
    // Five bytes, not even a whole header, stay buffered.
    EXPECT_EQ(framer.pending(), 5u);
}

TEST_F(Framing, ALengthFieldOutsideTheFramableRangeEndsTheStream) {
    // A length below 6 cannot hold the header, and 65537 is one past the largest the framer
    // allows. Each case gets a fresh framer so that no earlier state affects it.
    for (const std::uint32_t length : {0u, 5u, 65537u, 0xFFFFFFFFu}) {
        PacketFramer fresh;
        const Bytes bad{static_cast<std::uint8_t>(length >> 24),
                        static_cast<std::uint8_t>(length >> 16),
                        static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length),
                        0x00,
                        0x80};
        EXPECT_THROW(fresh.feed(bad.data(), bad.size(), [](const Report&) {}), std::runtime_error)
            << length;
    }
    // The packets before it were delivered.
    Bytes stream{0, 0, 0, 6, 0x00, 0x80};
    // The length field says 2, so the framer throws only after it has handed over the first 6-byte
    // packet.
    stream.insert(stream.end(), {0, 0, 0, 2});
    EXPECT_THROW(feed(stream), std::runtime_error);
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(Framing, TheLongestPacketPasses) {
    // The length field 0x00010000 is 65536. It matches the buffer's size, so the whole buffer
    // comes out as one packet.
    Bytes longest(PacketFramer::MaximumPacketLength, 0x11);
    longest[0] = 0x00;
    longest[1] = 0x01;
    longest[2] = 0x00;
    longest[3] = 0x00;
    feed(longest);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), PacketFramer::MaximumPacketLength);
}

} // namespace
