// Sending to the pads on scripted pads: the mode and the border each kind of pad gets under
// each option, the block size, the visiting rules (skipping, one failure ends the visit) and
// clearing.

#include "padcast/PictureFiles.h"
#include "runner/ScriptedPads.h"
#include "sdk/protocol/ImageEncoding.h"
#include "utilities/padcast/PictureSource.h"
#include "utilities/padcast/Sending.h"
#include "utility/cpp/Win32Error.h"

#include <QImage>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::Testing::FakePad;
using Testing::padDevice;
using Testing::ScriptedPad;
using Testing::ScriptedPadSource;
namespace ReportId = Kiv::ReportId;

// The screen most pads here report. received() inflates monochrome data assuming this size, so
// pads expected to answer mode 0x01 must keep these defaults.
constexpr int screenWidth = 40;
constexpr int screenHeight = 20;

// A red band four times as wide as high: fitted to 40 x 20 it leaves borders of 5 rows above
// and below.
std::shared_ptr<const PictureSource> band() {
    QImage picture(64, 16, QImage::Format_RGB32);
    picture.fill(qRgb(255, 0, 0));
    return std::make_shared<const PictureSource>(picture);
}

// Sets what a FakePad reports about itself: screen size and encoding flags through its Capability,
// its product id, and whether it accepts bulk writes. The size defaults to 40 x 20.
void describePad(FakePad& pad, std::uint8_t flags, std::uint16_t product, bool bulk,
                 std::uint16_t width = screenWidth, std::uint16_t height = screenHeight) {
    Kiv::Protocol::Capability capability;
    capability.screenWidth = width;
    capability.screenHeight = height;
    capability.encodingFlag = flags;
    pad.setCapability(capability);
    pad.setProductId(product);
    pad.setSupportsWrite(bulk);
}

// Options that send band() with every other option left at its default. The optional change then
// adjusts them; an empty function leaves the defaults untouched.
ImageOptions optionsWith(const std::function<void(ImageOptions&)>& change = {}) {
    ImageOptions options;
    options.frame = band();
    if (change) {
        change(options);
    }
    return options;
}

// The address space from now on: what the process uses plus `room` bytes.
void limitAddressSpace(long room) {
    // The first field of /proc/self/statm is the process's total size in pages. With 4096-byte
    // pages, 10000 pages and room = 32 MiB, the limit becomes 40960000 + 33554432 bytes.
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    statm >> pages;
    const auto bytes = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + room);
    // Soft and hard limits are equal, so the process cannot raise the limit again afterwards.
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

// Decompresses zlib data into a buffer of exactly size bytes. zlib fails with Z_BUF_ERROR if the
// data would need more room, and the EXPECT_EQ reports that.
std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& compressed, std::size_t size) {
    std::vector<std::uint8_t> pixels(size);
    auto length = static_cast<uLongf>(size);
    EXPECT_EQ(uncompress(pixels.data(), &length, compressed.data(),
                         static_cast<uLong>(compressed.size())),
              Z_OK);
    return pixels;
}

struct Received {
    // 0xEE is left in place when the pad never received StartImageData, and no case expects that
    // mode.
    std::uint8_t mode = 0xEE;
    std::vector<std::uint8_t> pixels; // uncompressed
    bool bulk = false;
};

// Takes the mode from byte 1 of the last StartImageData report set. The data comes from the first
// bulk write if there was one, else from the image data blocks. Mode 0x01 data is inflated as one
// bit per pixel: (40 / 8) * 20 = 100 bytes.
Received received(const FakePad& pad) {
    Received result;
    for (const auto& record : pad.sets()) {
        if (record.reportId() == ReportId::StartImageData) {
            result.mode = record.report.at(1);
        }
    }
    result.bulk = !pad.writes().empty();
    const auto data = result.bulk ? pad.writes().at(0) : pad.imageBlockData();
    result.pixels = result.mode == 0x01 ? inflate(data, (screenWidth / 8) * screenHeight) : data;
    return result;
}

enum class Seen { white, black };

// The colour of the top left pixel, in the stream's own format.
Seen borderOf(const Received& stream) {
    // The top-left byte lies in the border, because band() leaves 5 empty rows above the picture.
    // Only 0xFF or 0x00 is accepted there.
    const bool white = stream.pixels.at(0) == 0xFF;
    EXPECT_TRUE(white || stream.pixels.at(0) == 0x00);
    return white ? Seen::white : Seen::black;
}

TEST(PadcastDeliverToPad, ModeAndBorderForEachKindOfPad) {
    const struct {
        const char* what;
        std::uint8_t flags;
        std::uint16_t product;
        bool bulk;
        std::function<void(ImageOptions&)> options;
        std::uint8_t mode;
        Seen border;
    } cases[] = {
        {"monochrome pad", 0x02, 0xA1, false, {}, 0x01, Seen::white},
        {"24-bit pad with its pipe", 0x0F, 0xA5, true, {}, 0x14, Seen::black},
        {"24-bit pad, forceNB", 0x0F, 0xA5, true, [](ImageOptions& o) { o.forceNB = true; }, 0x04,
         Seen::black},
        {"24-bit pad without its pipe", 0x0F, 0xA5, false, {}, 0x04, Seen::black},
        {"24-bit pad, force16bit", 0x0F, 0xA5, true, [](ImageOptions& o) { o.force16bit = true; },
         0x12, Seen::black},
        {"24-bit pad, force16bit and forceNB", 0x0F, 0xA5, true,
         [](ImageOptions& o) { o.force16bit = o.forceNB = true; }, 0x02, Seen::black},
        // Left with no colour: monochrome with a white border, not the product's default.
        {"24-bit only, force16bit", 0x08, 0xA5, true, [](ImageOptions& o) { o.force16bit = true; },
         0x01, Seen::white},
        {"flags from the product id", 0x00, 0xA3, false, {}, 0x02, Seen::black},
        {"border:black on a monochrome pad", 0x02, 0xA1, false,
         [](ImageOptions& o) {
             o.borderAuto = false;
             o.border = BorderColour::black;
         },
         0x01, Seen::black},
        {"border:white on a colour pad", 0x0F, 0xA5, true,
         [](ImageOptions& o) {
             o.borderAuto = false;
             o.border = BorderColour::white;
         },
         0x14, Seen::white},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        FakePad pad;
        describePad(pad, entry.flags, entry.product, entry.bulk);

        deliverToPad(optionsWith(entry.options), pad);

        const Received stream = received(pad);
        EXPECT_EQ(stream.mode, entry.mode);
        // Bit 0x10 of the mode is set exactly when the picture travelled over the bulk pipe. For
        // example, 0x14 is bulk and 0x04 is not.
        EXPECT_EQ(stream.bulk, (entry.mode & 0x10) != 0);
        EXPECT_EQ(borderOf(stream), entry.border);
        EXPECT_FALSE(pad.isConnected()) << "disconnected after the picture";
        // The Capability read waited for a status that allows it, the picture for ready.
        EXPECT_GE(pad.getCount(ReportId::Status), 3u);
    }
}

TEST(PadcastDeliverToPad, ThePictureLandsWhereItWasFitted) {
    FakePad pad;
    describePad(pad, 0x0F, 0xA5, true);
    deliverToPad(optionsWith(), pad);
    const auto pixels = received(pad).pixels;
    // A 24-bit stream holds 3 bytes per pixel: 40 * 20 * 3 = 2400.
    ASSERT_EQ(pixels.size(), std::size_t{screenWidth * screenHeight * 3});
    const auto pixel = [&pixels](int x, int y) {
        const auto at = static_cast<std::size_t>((y * screenWidth + x) * 3);
        return std::vector<std::uint8_t>(pixels.begin() + at, pixels.begin() + at + 3);
    };
    const std::vector<std::uint8_t> red{0, 0, 255}; // blue, green, red
    const std::vector<std::uint8_t> black{0, 0, 0};
    // The 64 x 16 band scaled to 40 wide is 10 high, centred in 20 rows. That puts it in rows 5 to
    // 14, so rows 4 and 15 are border.
    EXPECT_EQ(pixel(0, 4), black);
    EXPECT_EQ(pixel(0, 5), red);
    EXPECT_EQ(pixel(39, 14), red);
    EXPECT_EQ(pixel(39, 15), black);
}

TEST(PadcastDeliverToPad, BlocksFollowTheReportLengthTable) {
    const struct {
        const char* what;
        // Each case gives whether the pad exposes its report length table, the ImageDataBlock
        // report length, and the largest block payload expected. That payload is the report length
        // less 3, or 253 when there is no table even though the report is 2560 long.
        bool table;
        std::uint16_t blockReport;
        std::size_t largest;
    } cases[] = {
        {"no table", false, 2560, 253},
        {"short block report", true, 256, 253},
        {"long block report", true, 2560, 2557},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        FakePad pad;
        describePad(pad, 0x0F, 0xA5, false, 100, 40);
        pad.setReportLength(ReportId::ImageDataBlock, entry.blockReport);
        pad.exposeReportLengthTable(entry.table);

        deliverToPad(optionsWith(), pad);

        std::size_t largest = 0;
        std::size_t total = 0;
        for (const auto& record : pad.sets()) {
            if (record.reportId() == ReportId::ImageDataBlock) {
                // Bytes 1 and 2 of each block report hold its payload length, low byte first; byte
                // 0 is the report id.
                const std::size_t length = record.report[1] | (record.report[2] << 8);
                largest = std::max(largest, length);
                total += length;
            }
        }
        // The payloads add up to the whole 24-bit picture: 100 * 40 * 3 = 12000 bytes.
        EXPECT_EQ(total, std::size_t{100 * 40 * 3});
        EXPECT_EQ(largest, entry.largest);
    }
}

// A 24-bit pad with a bulk pipe and the default 40 x 20 screen. It answers mode 0x14.
ScriptedPad colourPad(const wchar_t* path) {
    ScriptedPad pad{padDevice(0xA5, 0x0100, path)};
    describePad(*pad.pad, 0x0F, 0xA5, true);
    return pad;
}

TEST(PadcastVisit, SkipsPadsThatCannotBeConnectedAndServesTheRest) {
    std::vector<ScriptedPad> scripted{colourPad(L"/dev/hidraw0"), colourPad(L"/dev/hidraw1"),
                                      colourPad(L"/dev/hidraw2")};
    // Only the second pad fails to connect. It gets no report and no Capability read, yet the pads
    // on both sides of it are served and every pad was asked for exclusively.
    scripted[1].connectError = std::error_code(32, std::system_category());
    ScriptedPadSource pads(std::move(scripted));

    deliverToAllPads(optionsWith(), pads.source());

    EXPECT_EQ(received(*pads[0].pad).mode, 0x14);
    EXPECT_TRUE(pads[1].pad->sets().empty());
    EXPECT_EQ(pads[1].pad->getCount(ReportId::Capability), 0u);
    EXPECT_EQ(received(*pads[2].pad).mode, 0x14);
    EXPECT_EQ(pads.exclusiveRequests(), (std::vector<bool>{true, true, true}));
}

TEST(PadcastVisit, AFailureEndsTheVisitAtOnce) {
    ScriptedPadSource pads({colourPad(L"/dev/hidraw0"), colourPad(L"/dev/hidraw1")});
    pads[0].pad->failWrite(std::make_exception_ptr(Kiv::Interface::device_removed_error()));

    EXPECT_THROW(deliverToAllPads(optionsWith(), pads.source()),
                 Kiv::Interface::device_removed_error);

    // Every pad was asked for its screen before the first picture; the second got none.
    EXPECT_EQ(pads.exclusiveRequests().size(), 2u);
    EXPECT_TRUE(pads[1].pad->sets().empty());
    EXPECT_TRUE(pads[1].pad->writes().empty());
}

// A pad that claims a screen no pad has gets nothing, and nothing is allocated for it; the
// other pads get their picture, and the failure names the claim.
TEST(PadcastVisit, APadClaimingAnImpossibleScreenIsLeftOutAndNamed) {
    const struct {
        std::uint16_t width;
        std::uint16_t height;
    } claims[] = {{65535, 65535}, {16384, 16384}, {0, 480}, {800, 0}, {4097, 480}, {800, 4097}};
    for (const auto& claim : claims) {
        SCOPED_TRACE(::testing::Message() << claim.width << " x " << claim.height);
        ScriptedPadSource pads(
            {colourPad(L"/dev/hidraw0"), colourPad(L"/dev/hidraw1"), colourPad(L"/dev/hidraw2")});
        describePad(*pads[1].pad, 0x0F, 0xA5, true, claim.width, claim.height);
        try {
            // The failure is thrown only after the good pads are served, which the received()
            // checks below confirm.
            deliverToAllPads(optionsWith(), pads.source());
            ADD_FAILURE() << "no failure";
        } catch (const Kiv::screen_size_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "screen size out of range: the pad claims " + std::to_string(claim.width) +
                          " x " + std::to_string(claim.height) +
                          " pixels, a pad's screen has 1 to 4096 each way");
        }
        EXPECT_EQ(received(*pads[0].pad).mode, 0x14);
        EXPECT_EQ(received(*pads[2].pad).mode, 0x14);
        EXPECT_TRUE(pads[1].pad->sets().empty());
        EXPECT_TRUE(pads[1].pad->writes().empty());
        EXPECT_FALSE(pads[1].pad->isConnected());

        // deliverToPad on its own also refuses the claim before setting any report.
        FakePad alone;
        describePad(alone, 0x02, 0xA1, false, claim.width, claim.height);
        EXPECT_THROW(deliverToPad(optionsWith(), alone), Kiv::screen_size_error);
        EXPECT_TRUE(alone.sets().empty());
    }
}

TEST(PadcastVisit, SeveralImpossibleScreensAreNamedOneALine) {
    ScriptedPadSource pads({colourPad(L"/dev/hidraw0"), colourPad(L"/dev/hidraw1")});
    // Both pads claim an impossible screen. The one message must name both claims on separate
    // lines.
    describePad(*pads[0].pad, 0x0F, 0xA5, true, 0, 0);
    describePad(*pads[1].pad, 0x0F, 0xA5, true, 5000, 5000);
    try {
        deliverToAllPads(optionsWith(), pads.source());
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("claims 0 x 0 pixels"), std::string::npos) << text;
        EXPECT_NE(text.find("\n"), std::string::npos) << text;
        EXPECT_NE(text.find("claims 5000 x 5000 pixels"), std::string::npos) << text;
    }
}

// The file is decoded once for every pad: one rewritten while the pads are served changes
// no pad's picture.
TEST(PadcastVisit, EveryPadGetsThePictureOfOneDecode) {
    const Testing::Files files;
    QImage red(3400, 2550, QImage::Format_RGB32); // decoded for its uses, not when opened
    red.fill(qRgb(255, 0, 0));
    const std::string path = files.write("photo.jpg", Testing::encoded(red, "JPEG"));
    ImageOptions options;
    options.frame = PictureSource::open(path);

    ScriptedPadSource pads({colourPad(L"/dev/hidraw0"), colourPad(L"/dev/hidraw1")});
    PadSource source = pads.source();
    // The original connect function is copied before it is replaced. The wrapper calls that copy,
    // so it does not call itself.
    const PadSource::ConnectUsbPad connect = source.connectUsbPad;
    int connected = 0;
    source.connectUsbPad = [&](const Kiv::UsbPadDevice& device, bool exclusive,
                               std::unique_ptr<Kiv::Interface>& transport) {
        // The file is rewritten as blue just before the second pad connects. Identical pixels on
        // both pads show that the second pad did not get a fresh decode.
        if (++connected == 2) {
            QImage blue(red.size(), QImage::Format_RGB32);
            blue.fill(qRgb(0, 0, 255));
            files.write("photo.jpg", Testing::encoded(blue, "JPEG"));
        }
        return connect(device, exclusive, transport);
    };

    deliverToAllPads(options, source);

    const auto first = received(*pads[0].pad).pixels;
    ASSERT_EQ(first.size(), std::size_t{screenWidth * screenHeight * 3});
    EXPECT_EQ(received(*pads[1].pad).pixels, first);
}

// Memory runs out here through the address-space limit, which AddressSanitizer's own
// reservations and its abort on a failed allocation take out of play.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
constexpr bool addressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool addressSanitizer = false;
#endif

// A conversion that cannot be allocated is OutOfMemory before the pad hears of a picture.
TEST(PadcastSendingDeathTest, AConversionWithoutMemorySendsNothing) {
    if (addressSanitizer) {
        GTEST_SKIP() << "the address space is AddressSanitizer's";
    }
    // The threadsafe style runs the test body in a re-executed child process, so the address-space
    // limit and the _Exit calls stay in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        FakePad pad;
        describePad(pad, 0x0F, 0xA5, true, 4096, 4096);
        // The screen's size already, so that the conversion to 24 bits is the first copy.
        QImage picture(4096, 4096, QImage::Format_RGB32);
        picture.fill(qRgb(0, 128, 255));
        ImageOptions options;
        options.frame = std::make_shared<const PictureSource>(picture);
        // Room for the program as it is, not for another picture of the screen's size.
        limitAddressSpace(32 << 20);
        try {
            deliverToPad(options, pad);
        } catch (const std::system_error& error) {
            const bool outOfMemory =
                error.code().category() == Win32::Gdiplus_category() && error.code().value() == 3;
            // Exit 0 only when the failure is the Gdiplus category value 3 and the pad received
            // neither a report nor a write. Codes 2 to 5 distinguish the other outcomes in the
            // failure output. _Exit skips destructors and exit handlers in the child.
            std::_Exit(outOfMemory && pad.sets().empty() && pad.writes().empty() ? 0 : 2);
        } catch (...) {
            std::_Exit(3);
        }
        std::_Exit(pad.setCount(ReportId::StartImageData) == 0 ? 4 : 5);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(PadcastVisit, ClearingErasesEveryPadOnceItMay) {
    ScriptedPadSource pads({colourPad(L"/dev/hidraw0"), colourPad(L"/dev/hidraw1")});
    // The first pad is still busy for two reads; the erase keeps it busy for one more.
    pads[0].pad->scriptStatus({0x02, 0x02, 0x00});
    pads[0].pad->scriptStatusAfterSet(ReportId::EraseScreen, {0x03, 0x00});

    clearAllPads(pads.source());

    for (std::size_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const auto sets = pads[index].pad->sets();
        ASSERT_EQ(sets.size(), 1u);
        // The erase is the single report 0x20, 0x00, and clearing reads no Capability.
        EXPECT_EQ(sets[0].report, (Kiv::Report{0x20, 0x00}));
        EXPECT_EQ(sets[0].lastStatusRead, 0x00) << "erased only when ready";
        EXPECT_EQ(pads[index].pad->getCount(ReportId::Capability), 0u);
    }
    // Five status reads: two busy and one ready before the erase, one busy and one ready after it.
    EXPECT_EQ(pads[0].pad->getCount(ReportId::Status), 5u) << "waited for ready after the erase";
}

} // namespace
} // namespace Tabrix::Kivutilities
