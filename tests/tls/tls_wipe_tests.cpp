// Decrypted pen data must not outlive its use in memory the heap hands out again. This binary
// replaces the global allocation functions: every block freed while a test watches is
// searched for the bytes of a pen frame the pad sent. The pad's own side makes no heap copy
// of them (its records are read where the test keeps them), so a block that holds them was
// the host's.

#include "sdk/tls/TlsInterface.h"
#include "tests/support/freedblocks/FreedBlocks.h"
#include "tests/tls/ScriptedTlsPad.h"
#include "utility/cpp/Wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

// Pen sample, time count and sequence number of one frame, as no other bytes look.
constexpr std::array<std::uint8_t, 10> Marker{0x5A, 0xC3, 0x96, 0x3C, 0xA5,
                                              0x69, 0x0F, 0xE1, 0x7B, 0x2D};

} // namespace

bool Tabrix::Testing::freedBlockHoldsMark(const void* block, std::size_t size) noexcept {
    return ::memmem(block, size, Marker.data(), Marker.size()) != nullptr;
}

namespace {

using namespace std::chrono_literals;
using Tabrix::Kiv::Report;
using Tabrix::Kiv::TlsInterface;
using Tabrix::Testing::Bytes;
using Tabrix::Testing::FakePlatform;
using Tabrix::Testing::markedFrees;
using Tabrix::Testing::ScriptedTlsPad;
using Tabrix::Testing::sharedClientKey;
using Tabrix::Testing::watchingFreedBlocks;

class PlaintextWipe : public ::testing::Test {
protected:
    void SetUp() override {
        tls.setKeyMaker(sharedClientKey);
        const auto error = tls.connect(path);
        ASSERT_FALSE(error) << error.value();
        pad.setFeature(0x40, {0x40, 0x01, 0x02});
        markedFrees = 0;
        watchingFreedBlocks = true;
    }
    void TearDown() override { watchingFreedBlocks = false; }

    FakePlatform platform;
    const std::wstring path = L"/sys/devices/fake/tls-pad:1.0";
    ScriptedTlsPad pad{platform, path};
    TlsInterface tls{platform};
    // Two pen frames in one record, ahead of an answer: the request skips them, the queues
    // keep their copies.
    const ScriptedTlsPad::Records frames{[] {
        Bytes both = Tabrix::Kivsim::encodeTlsPacket(0x0104, Bytes(Marker.begin(), Marker.end()));
        const Bytes second = both;
        both.insert(both.end(), second.begin(), second.end());
        return both;
    }()};
};

TEST_F(PlaintextWipe, NoFreedBufferHoldsPenDataAfterARequestOrAfterTheReaderEnds) {
    {
        auto unread = tls.interfaceQueue(); // its copies are dropped unread
        pad.leadAnswersWith(&frames);
        std::array<std::uint8_t, 3> report{0x40};
        tls.get(report.data(), report.size());
        tls.get(report.data(), report.size());
        pad.leadAnswersWith(nullptr);
        EXPECT_EQ(markedFrees, 0) << "after the requests";
    }
    EXPECT_EQ(markedFrees, 0) << "after the queue was dropped";

    // The reader's buffers, the framer's and the queues' go when the reader ends.
    auto unread = tls.interfaceQueue();
    auto witness = tls.interfaceQueue();
    pad.sendRecords(frames);
    Report item;
    ASSERT_EQ(witness.wait_pop_until(item, std::chrono::steady_clock::now() + 10s),
              std::cv_status::no_timeout);
    Tabrix::wipe(item); // the test's own copy
    tls.disconnect();
    EXPECT_EQ(markedFrees, 0) << "after the reader ended";
}

// The check itself: a buffer that is not wiped is seen.
TEST_F(PlaintextWipe, AFreedBufferThatHoldsPenDataIsSeen) {
    { const Bytes copy(frames.front()); }
    EXPECT_GT(markedFrees, 0);
}

} // namespace
