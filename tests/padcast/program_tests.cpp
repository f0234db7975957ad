// padcast's whole flow on scripted pads: which box (if any) a run shows, with which text, and
// the exit code it answers, for each way a run ends.

#include "padcast/PictureFiles.h"
#include "runner/ScriptedPads.h"
#include "utilities/padcast/CommandLine.h"
#include "utilities/padcast/Program.h"
#include "utility/cpp/Win32Error.h"

#include <gtest/gtest.h>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::Testing::FakePad;
using Testing::Files;
using Testing::padDevice;
using Testing::ScriptedPad;
using Testing::ScriptedPadSource;
namespace ReportId = Kiv::ReportId;

// One box a run asked to show. The defaulted equality lets whole vectors of boxes be compared in a
// single EXPECT_EQ.
struct Box {
    std::wstring text;
    BoxKind kind;
    bool operator==(const Box&) const = default;
};

// GoogleTest finds this through argument-dependent lookup to print a Box in a failure message; any
// kind other than usage is printed as an error box.
void PrintTo(const Box& box, std::ostream* out) {
    *out << (box.kind == BoxKind::usage ? "usage box " : "error box ")
         << ::testing::PrintToString(box.text);
}

class PadcastRun : public ::testing::Test {
protected:
    // Each test starts from the same two scripted pads. Tests that call run more than once replace
    // pads_, so that each run sees pads with no recorded traffic.
    PadcastRun() : pads_(std::make_unique<ScriptedPadSource>(scriptedPads())) {}

    // Both pads report a 32 x 16 screen. The first pad is product 0xA1 with encodingFlag 0x02. The
    // second is product 0xA5 with encodingFlag 0x0F and write support.
    static std::vector<ScriptedPad> scriptedPads() {
        std::vector<ScriptedPad> result{{padDevice(0xA1, 0x0100, L"/dev/hidraw0")},
                                        {padDevice(0xA5, 0x0100, L"/dev/hidraw1")}};
        // One Capability is filled once and given to both pads; only encodingFlag changes between
        // the two setCapability calls.
        Kiv::Protocol::Capability capability;
        capability.screenWidth = 32;
        capability.screenHeight = 16;
        capability.encodingFlag = 0x02;
        result[0].pad->setCapability(capability);
        capability.encodingFlag = 0x0F;
        result[1].pad->setCapability(capability);
        result[1].pad->setProductId(0xA5);
        result[1].pad->setSupportsWrite(true);
        return result;
    }

    // Runs the whole program on the given arguments and answers its exit code. Every box it would
    // show is appended to boxes_ instead of being shown, and its pads come from the current pads_.
    std::int32_t run(const std::vector<std::string>& arguments) {
        return runPadcast(
            arguments,
            [this](const std::wstring& text, BoxKind kind) {
                boxes_.push_back({text, kind});
            },
            pads_->source());
    }

    // Writes a 64 x 16 blue PNG named band.png and answers its path. Each call rewrites the same
    // file.
    std::string picture() const {
        QImage image(64, 16, QImage::Format_RGB32);
        image.fill(qRgb(0, 0, 200));
        return files_.write("band.png", Testing::encoded(image, "PNG"));
    }

    // Counts EraseScreen reports set on one pad, so a clear shows up as 1.
    std::size_t erases(std::size_t pad) {
        return (*pads_)[pad].pad->setCount(ReportId::EraseScreen);
    }
    // Counts EndImageData reports set on one pad, which serves as the count of pictures that pad
    // finished receiving.
    std::size_t pictures(std::size_t pad) {
        return (*pads_)[pad].pad->setCount(ReportId::EndImageData);
    }
    // True when no pad was ever asked for exclusive access, meaning the run stopped before
    // reaching any pad.
    bool untouched() { return pads_->exclusiveRequests().empty(); }

    Files files_;
    std::unique_ptr<ScriptedPadSource> pads_;
    std::vector<Box> boxes_;
};

TEST_F(PadcastRun, WithoutImagePathClearsEveryPadQuietly) {
    // With no image path the run clears both pads, shows no box and answers 0.
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(erases(0), 1u);
    EXPECT_EQ(erases(1), 1u);
}

TEST_F(PadcastRun, UsageComesFirstAndTheRunGoesOn) {
    EXPECT_EQ(run({"-help"}), 0);
    EXPECT_EQ(boxes_, (std::vector<Box>{{usageText(), BoxKind::usage}}));
    EXPECT_EQ(erases(0), 1u);

    // A fresh pad source and empty boxes_, so the second run's counts start from zero.
    pads_ = std::make_unique<ScriptedPadSource>(scriptedPads());
    boxes_.clear();
    // "-?" behaves like "-help": the usage box is still shown, and the picture that follows is
    // sent to both pads.
    EXPECT_EQ(run({"-?", picture()}), 0);
    EXPECT_EQ(boxes_, (std::vector<Box>{{usageText(), BoxKind::usage}}));
    EXPECT_EQ(pictures(0), 1u);
    EXPECT_EQ(pictures(1), 1u);
}

TEST_F(PadcastRun, UnrecognisedOptionIsShownEvenWhenSilent) {
    // The bad option comes after "-silent" in one case and after "-help" in the other. In both
    // cases it is arguments[1], the option the box must name.
    for (const auto& arguments : {std::vector<std::string>{"-silent", "-bogus", picture()},
                                  std::vector<std::string>{"-help", "-Silent"}}) {
        boxes_.clear();
        // An unrecognised option answers 1 and shows its box even with a silent option given.
        EXPECT_EQ(run(arguments), 1);
        ASSERT_FALSE(boxes_.empty());
        // The second line of the box is the offending option, widened one char at a time.
        EXPECT_EQ(boxes_.back(), (Box{L"Error, unrecognised option. See -help for details.\n" +
                                          std::wstring(arguments[1].begin(), arguments[1].end()),
                                      BoxKind::error}));
        EXPECT_TRUE(untouched());
    }
}

TEST_F(PadcastRun, ImageThatCannotBeReadTouchesNoPad) {
    const std::string notes = files_.write("notes.txt", "no picture\n");
    const std::string missing = files_.path("missing.png");
    // The number in this text is the case's exit code 0x80070002 read as a signed 32-bit value:
    // 0x80070002 - 2^32 = -2147024894.
    const std::wstring missingText = L"Error: HRESULT:-2147024894\n"
                                     L"The system cannot find the file specified.\n"
                                     L"CreateDecoderFromFilename";
    const std::wstring notesText =
        L"Unable to read \"" + std::wstring(notes.begin(), notes.end()) + L"\" as an image file.";
    const struct {
        std::vector<std::string> arguments;
        std::int32_t code;
        std::vector<Box> boxes;
    } cases[] = {
        {{notes}, static_cast<std::int32_t>(0x88982F50u), {{notesText, BoxKind::error}}},
        {{notes, "-silent"}, static_cast<std::int32_t>(0x88982F50u), {}},
        {{missing}, static_cast<std::int32_t>(0x80070002u), {{missingText, BoxKind::error}}},
        {{"/silent", missing}, static_cast<std::int32_t>(0x80070002u), {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::PrintToString(entry.arguments));
        boxes_.clear();
        EXPECT_EQ(run(entry.arguments), entry.code);
        EXPECT_EQ(boxes_, entry.boxes);
        // A file that fails to decode stops the run before any pad is asked for.
        EXPECT_TRUE(untouched());
    }
}

TEST_F(PadcastRun, FailureOfAPadEndsTheRunWithItsErrorOrCode) {
    const struct {
        const char* what;
        std::exception_ptr failure;
        std::wstring text;
        std::int32_t silentCode; // with or without "silent"
    } cases[] = {
        {"system error",
         std::make_exception_ptr(
             std::system_error(31, Win32::win32api_category(), "HidD_SetFeature")),
         L"Error: win32api:31\nA device attached to the system is not "
         L"functioning.\nHidD_SetFeature",
         31},
        {"system error without text",
         std::make_exception_ptr(std::system_error(0x100, Win32::win32api_category())),
         L"Error: win32api:256\n256\n", 0x100},
        {"other exception", std::make_exception_ptr(Kiv::Interface::device_removed_error()),
         L"Error: device_removed_error", -1},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        for (const bool silent : {false, true}) {
            // New pads on every pass, so the failure is scripted on the first pad afresh and the
            // second pad's picture count starts at zero.
            pads_ = std::make_unique<ScriptedPadSource>(scriptedPads());
            (*pads_)[0].pad->failSet(entry.failure, 1, ReportId::StartImageData);
            boxes_.clear();
            std::vector<std::string> arguments{picture()};
            if (silent) {
                arguments.push_back("-silent");
            }

            const auto code = run(arguments);

            const std::vector<Box> shown =
                silent ? std::vector<Box>{} : std::vector<Box>{{entry.text, BoxKind::error}};
            // The box or not, the status tells a script what happened.
            EXPECT_EQ(code, entry.silentCode);
            EXPECT_EQ(boxes_, shown);
            EXPECT_EQ(pictures(1), 0u) << "the pad after the failure is not served";
        }
    }
}

} // namespace
} // namespace Tabrix::Kivutilities
