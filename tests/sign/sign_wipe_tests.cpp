// A signature must not outlive its use in memory the heap hands out again. This binary
// replaces the global allocation functions: every block freed while a test watches is
// searched for one pen sample's bytes (as the capture holds it) and for its coordinates as the
// SVG and JSON write them. The samples are all at one point no other bytes of the test show.

#include "tests/support/freedblocks/FreedBlocks.h"
#include "utilities/sign/CaptureControl.h"
#include "utilities/sign/OutputFiles.h"
#include "utilities/sign/Signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <string_view>
#include <tuple>
#include <unistd.h>

namespace {

// x 7919, y 2713, pressure 2651: the capture's samples at that point.
constexpr std::uint16_t markX = 7919;
constexpr std::uint16_t markY = 2713;
constexpr std::uint16_t markPressure = 2651;
// The three as a Sample holds them (little-endian, one after the other).
constexpr std::array<unsigned char, 6> sampleMark{0xEF, 0x1E, 0x99, 0x0A, 0x5B, 0x0A};
// On a tablet as wide as its screen, the SVG draws each point where the tablet has it: a
// stroke that stays at one point, as a dot there.
constexpr std::string_view svgMark = "cx=\"7919\" cy=\"2713\"";
constexpr std::string_view jsonMark = "\"x\":7919,\"y\":2713";
// The integrity value's canonical text and InkML have them as values in a row.
constexpr std::string_view canonicalMark = ",7919,2713,2651,";
constexpr std::string_view inkMlMark = "7919 2713 2651 ";

bool holds(const void* block, std::size_t size, const void* mark, std::size_t length) {
    return ::memmem(block, size, mark, length) != nullptr;
}

} // namespace

bool Tabrix::Testing::freedBlockHoldsMark(const void* block, std::size_t size) noexcept {
    return holds(block, size, sampleMark.data(), sampleMark.size()) ||
           holds(block, size, svgMark.data(), svgMark.size()) ||
           holds(block, size, jsonMark.data(), jsonMark.size()) ||
           holds(block, size, canonicalMark.data(), canonicalMark.size()) ||
           holds(block, size, inkMlMark.data(), inkMlMark.size());
}

namespace Tabrix::Kivutilities::Sign {
namespace {

using ::Tabrix::Testing::markedFrees;
using ::Tabrix::Testing::watchingFreedBlocks;

namespace fs = std::filesystem;

// Standard output that keeps nothing.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char* /*text*/, std::streamsize count) override { return count; }
};

class SignatureWipe : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() /
                     ("sign_wipe_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
        pad_.path = "kivsim/mono/hid";
        pad_.capability.tabletMaxX = 9999;
        pad_.capability.tabletMaxY = 9999;
        pad_.capability.tabletMaxPressure = 4095;
        pad_.capability.screenWidth = 10000;
        pad_.capability.screenHeight = 10000;
        const PromptLayout layout = PromptLayout::forScreen(10000, 10000);
        const TabletMapping mapping{9999, 9999, 10000, 10000};
        ASSERT_FALSE(layout.buttonAt(mapping.toScreen(markX, markY))) << "the mark is no ink";
        control_.begin({mapping, layout, 4095});
        markedFrees = 0;
        watchingFreedBlocks = true;
    }
    void TearDown() override {
        watchingFreedBlocks = false;
        fs::remove_all(directory_);
    }

    // A stroke long enough that it grows several times.
    void sign(int samples) {
        Sample sample;
        sample.x = markX;
        sample.y = markY;
        sample.pressure = markPressure;
        sample.rdy = 1;
        for (int i = 0; i < samples; ++i) {
            sample.timeUs = i;
            control_.add(sample);
            if (i % 50 == 0) {
                control_.takeInk(); // as the window takes it, copies dropped at once
            }
        }
        Sample up;
        control_.add(up);
    }

    fs::path directory_;
    PadDescription pad_;
    CaptureControl control_;
};

TEST_F(SignatureWipe, NoFreedBlockHoldsTheSamplesAfterClearCancelOrWriting) {
    sign(300);
    control_.press(Button::clear);
    EXPECT_EQ(markedFrees, 0) << "after Clear";

    sign(300);
    {
        // As sign makes it: the strokes, every sample kept, and their times.
        Signature signature;
        signature.pad = pad_;
        signature.startTime = "2026-12-17T22:00:00.000Z";
        signature.strokes = control_.strokes();
        std::tie(signature.samples, signature.sampleStroke) = control_.samples();
        assignSampleTimes(signature);
        OutputFiles files;
        stageSignature(signature,
                       {(directory_ / "s.svg").string(), (directory_ / "s.png").string(), 100,
                        std::string("-"), (directory_ / "s.inkml").string()},
                       files);
        Discard discard;
        std::ostream standardOutput(&discard);
        files.commit(standardOutput);
    }
    EXPECT_EQ(markedFrees, 0) << "after writing";

    sign(300);
    control_.press(Button::cancel);
    EXPECT_TRUE(control_.strokes().empty()) << "Cancel keeps the samples";
    EXPECT_EQ(markedFrees, 0) << "after Cancel";
}

// The check itself: blocks that are not wiped are seen, whichever form they hold.
TEST_F(SignatureWipe, AFreedBlockThatHoldsTheSignatureIsSeen) {
    Sample sample;
    sample.x = markX;
    sample.y = markY;
    sample.pressure = markPressure;
    int seen = markedFrees;
    { const std::vector<Sample> copy{sample}; }
    EXPECT_GT(markedFrees, seen) << "a sample";
    seen = markedFrees;
    { const std::string svg = "<path d=\"" + std::string(svgMark) + "1 2\"/>"; }
    EXPECT_GT(markedFrees, seen) << "SVG";
    seen = markedFrees;
    { const std::string json = "{" + std::string(jsonMark) + ",\"pressure\":1}"; }
    EXPECT_GT(markedFrees, seen) << "JSON";
    seen = markedFrees;
    { const std::string canonical = "sample=0,12" + std::string(canonicalMark) + "0,1,null,9"; }
    EXPECT_GT(markedFrees, seen) << "canonical text";
    seen = markedFrees;
    { const std::string inkml = "<trace>" + std::string(inkMlMark) + "12</trace>"; }
    EXPECT_GT(markedFrees, seen) << "InkML";
}

} // namespace
} // namespace Tabrix::Kivutilities::Sign
