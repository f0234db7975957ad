// The packets of a TLS pad: what the host library's decoder makes of the frames the pad
// sends, and how the pad cuts the host's stream into requests.

#include "sdk/protocol/ReportHandler.h"
#include "sim/model/TlsPackets.h"

#include <gtest/gtest.h>

namespace Tabrix::Kivsim {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace Helper = Kiv::ProtocolHelper;

// Checks that the pad's TLS frames decode correctly in the host library and that its packet cutter
// splits a byte stream correctly. Recorder overrides two ReportHandler callbacks and stores each
// pen record and event word it receives. One pen frame and one event frame are joined into one
// buffer, so a single handleReport call must consume both, back to back. Answers are compared byte
// for byte. The cutter is fed the same two packets in pieces of several sizes, and it must reject
// lengths that make no sense.
class Recorder : public Helper::ReportHandler {
public:
    void onPenSampleTimeCountSequence(const Helper::PenSampleTimeCountSequence& record) override {
        pens.push_back(record);
    }
    void onEventWord(const Helper::EventWord& record) override { words.push_back(record.value); }
    std::vector<Helper::PenSampleTimeCountSequence> pens;
    std::vector<std::uint16_t> words;
};

TEST(TlsPackets, TheHostsDecoderReadsThePadsFrames) {
    // Fields run rdy, sw, pressure, x, y, matching the order the checks below read them back.
    const PenSample sample{1, 5, 0x0ABC, 25000, 15000};
    // 0x1234 comes back as timeCount and 0xBEEF as sequence.
    auto stream = tlsPenFrame(sample, 0x1234, 0xBEEF);
    ASSERT_EQ(stream.size(), 16u);
    const auto event = tlsEventFrame({3, 0x34, 0x12, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(event.size(), 15u);
    stream.insert(stream.end(), event.begin(), event.end());

    Recorder host;
    const auto [end, ok] = host.handleReport(stream.begin(), stream.end(), true);
    EXPECT_TRUE(ok);
    EXPECT_EQ(end, stream.end()) << "every byte used";
    ASSERT_EQ(host.pens.size(), 1u);
    const auto& pen = host.pens[0];
    EXPECT_EQ(pen.rdy, 1);
    EXPECT_EQ(pen.sw, 5);
    EXPECT_EQ(pen.pressure, 0x0ABC);
    EXPECT_EQ(pen.x, 25000);
    EXPECT_EQ(pen.y, 15000);
    EXPECT_EQ(pen.timeCount, 0x1234);
    EXPECT_EQ(pen.sequence, 0xBEEF);
    // The event frame carries 0x34 then 0x12, so the word reads low byte first as 0x1234.
    EXPECT_EQ(host.words, std::vector<std::uint16_t>{0x1234});
}

TEST(TlsPackets, AnswersCarryTheirStatusAndTheOpeningAnswerIsWellFormed) {
    // The leading four bytes give the whole packet's length, header included: 4 length + 2 type
    // 0x0080 + 2 status = 8. A status of -2 is written as 0xFFFE.
    EXPECT_EQ(tlsAnswer(-2), (Bytes{0, 0, 0, 8, 0x00, 0x80, 0xFF, 0xFE}));
    EXPECT_EQ(tlsAnswer(0, Bytes{0x03, 0x00}), (Bytes{0, 0, 0, 10, 0x00, 0x80, 0, 0, 0x03, 0x00}));
    const std::uint16_t values[] = {0xA9, 0x0302};
    const auto opening = tlsOpeningAnswer(1, values);
    // The 1 appears as the two bytes 0, 1, and each value follows as two bytes, high byte first.
    EXPECT_EQ(opening, (Bytes{0, 0, 0, 14, 0x00, 0x80, 0, 0, 0, 1, 0, 0xA9, 0x03, 0x02}));
}

TEST(TlsPackets, TheCutterFollowsPacketsAcrossAnySplit) {
    const auto first = encodeTlsPacket(0x0102, Bytes{0x08});
    const auto second = encodeTlsPacket(0x0106, Bytes(3000, 0x5A));
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    // Pieces of 1, 5 and 7 bytes cut through the length and type fields. The whole stream at once
    // must yield both packets from one feed.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        TlsPacketCutter cutter;
        std::vector<TlsPacket> packets;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            const auto end = std::min(stream.size(), at + piece);
            cutter.feed(std::span(stream).subspan(at, end - at));
            while (auto packet = cutter.next()) {
                packets.push_back(std::move(*packet));
            }
        }
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].type, 0x0102);
        EXPECT_EQ(packets[0].payload, Bytes{0x08});
        EXPECT_EQ(packets[1].type, 0x0106);
        EXPECT_EQ(packets[1].payload, Bytes(3000, 0x5A));
    }
}

TEST(TlsPackets, ALengthTheStreamCannotHoldIsAnError) {
    // A length of 5 is shorter than the 6 bytes of length and type. 0xFF000000 is far larger than
    // the six bytes fed.
    for (const Bytes& bad : {Bytes{0, 0, 0, 5, 0x01, 0x02}, Bytes{0xFF, 0, 0, 0, 0x01, 0x02}}) {
        TlsPacketCutter cutter;
        cutter.feed(bad);
        EXPECT_THROW(cutter.next(), TlsPacketError);
    }
}

} // namespace
} // namespace Tabrix::Kivsim
