// Decrypted pen data must not stay in memory once it has been used: a capture against
// kivsim's TLS pad, then every writable byte of this process is searched for the pen frames
// it received, while the session still exists (OpenSSL's buffers are alive) and after it was
// freed. kivsim is another process, so every copy found is the host's.

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/TlsInterface.h"
#include "support/simprocess/SimProcess.h"
#include "tests/tls/PlaintextScan.h"
#include "utility/cpp/Wipe.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace Tabrix::Kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tabrix::Testing::findPlaintextPenFrames;
using Tabrix::Testing::SimProcess;

constexpr int CapturedFrames = 50;

bool isPenFrame(const Report& packet) {
    return packet.size() == 16 && packet[4] == 0x01 && packet[5] == 0x04;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

class PlaintextInMemory : public testing::Test {
protected:
    PlaintextInMemory() : platform_(Platform::makeSimPlatform(sim_.directory())) {}

    void SetUp() override {
        // Its shadow memory is terabytes of mappings to walk; `make check` runs this binary from
        // the optimised tree of the package instead.
        if (addressSanitizer) {
            GTEST_SKIP() << "the memory search is not run under AddressSanitizer";
        }
    }

    // Connects and takes CapturedFrames pen frames as a program would, wiping its own copy.
    std::unique_ptr<TlsInterface> capture() {
        auto tls = std::make_unique<TlsInterface>(*platform_);
        const auto error = tls->connect(L"kivsim/t0/tls");
        EXPECT_FALSE(error) << error.message();
        Protocol(*tls).setPenReportMode(1);
        InterfaceQueue queue = tls->interfaceQueue();
        Report item;
        int frames = 0;
        const auto deadline = Clock::now() + 10s;
        while (frames < CapturedFrames &&
               queue.wait_pop_until(item, deadline) == std::cv_status::no_timeout) {
            frames += isPenFrame(item) ? 1 : 0;
        }
        Tabrix::wipe(item);
        EXPECT_EQ(frames, CapturedFrames);
        return tls;
    }

    SimProcess sim_{{"tls,name=t0,penrate=500"}};
    std::unique_ptr<Platform::Platform> platform_;
};

// However the pad cuts its packets into records: one a record, a pen frame sharing the next
// packet's record, or every packet over two records (the framer joins the halves).
TEST_F(PlaintextInMemory, NoPenFrameIsLeftAfterACaptureWhileTheSessionLivesNorAfterItIsFreed) {
    for (const char* records : {"single", "packed", "split"}) {
        SCOPED_TRACE(records);
        sim_.control(std::string("records t0 ") + records);
        auto tls = capture();
        tls->disconnect();
        const auto kept = findPlaintextPenFrames();
        EXPECT_EQ(kept.copies, 0U) << "the session still allocated: " << kept.describe();
        tls.reset();
        const auto freed = findPlaintextPenFrames();
        EXPECT_EQ(freed.copies, 0U) << "the session freed: " << freed.describe();
    }
}

// The search itself: a copy that nobody wipes is found, in the heap and on a stack.
TEST_F(PlaintextInMemory, TheSearchFindsACopyLeftInMemory) {
    auto tls = capture();
    Report item;
    {
        InterfaceQueue queue = tls->interfaceQueue();
        while (queue.wait_pop_until(item, Clock::now() + 10s) == std::cv_status::no_timeout &&
               !isPenFrame(item)) {
        }
    }
    ASSERT_TRUE(isPenFrame(item));
    tls.reset();
    std::array<std::uint8_t, 16> onStack{};
    std::copy(item.begin(), item.end(), onStack.begin());
    asm volatile("" : : "r"(onStack.data()) : "memory"); // stored before the search, not after
    const auto found = findPlaintextPenFrames();
    EXPECT_GE(found.copies, 2U) << found.describe();
    EXPECT_EQ(found.sequences.size(), 1U) << found.describe();
    Tabrix::wipe(item);
    Tabrix::wipe(onStack.data(), onStack.size());
}

} // namespace
} // namespace Tabrix::Kiv
