#pragma once

// What one simulated pad is: its identity, capabilities, ids and behaviour knobs. A pad is
// described by text, "preset,key=value,..." (the --pad option and the pad files use it).

#include "sdk/usb/Discovery.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Tabrix::Kivsim {

// How the pad shows itself on USB: a HID device, a HID device with a bulk interface for
// images, or one vendor interface whose two bulk pipes carry a TLS session (no HID at all).
enum class PadKind { hid, composite, tls };

// Which of the encryption probes the pad answers positively.
enum class Encryption { none, v1, v2 };

struct PadDescription {
    std::string name = "pad"; // directory name and control-command handle

    PadKind kind = PadKind::hid;
    std::uint16_t vendorId = Kiv::KivVendorId;
    std::uint16_t productId = 0x00A1;
    std::uint16_t release = 0x0100; // BCD, as the device reports it

    std::string modelName = "KIV-M320"; // at most 9 bytes, any bytes
    std::uint8_t firmwareMajor = 1;
    std::uint8_t firmwareMinor = 0x0A;
    std::uint8_t secureIc = 0;
    std::array<std::uint8_t, 4> secureIcVersion{}; // byte 0 doubles as the firmware build

    std::uint16_t tabletMaxX = 9600;
    std::uint16_t tabletMaxY = 6000;
    std::uint16_t maxPressure = 1023;
    std::uint16_t screenWidth = 320;
    std::uint16_t screenHeight = 200;
    // What the Capability report (and a TLS pad's opening answer) claims, when it is not the
    // screen above: a broken pad or a device pretending to be one.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> reportedScreen;
    // Pen reports per second. The Capability report has one byte for it and says at most
    // 255: a faster pad cannot tell its rate there.
    std::uint16_t reportRate = 200;
    // The pen reports' 16-bit time count at power-up; it counts milliseconds from there, as
    // the pad samples, and wraps at 65536.
    std::uint16_t clockStart = 0;
    bool clockGiven = false; // `list` shows the count only for a pad whose clock was set
    std::uint16_t resolution = 2540;
    std::uint8_t encodingFlags = 0x02;

    std::uint32_t uid = 0x4B495601;
    std::string uid2 = "KV00000001";       // 10 bytes, any bytes
    std::string eserial = "KIVM320000001"; // 13 bytes, any bytes
    Encryption encryption = Encryption::none;
    // With encryption: the pad starts in its sealed pen mode, sending its pen as sealed pairs
    // (0x10) that only a host holding the key could read, until a PenReportMode Set picks a
    // plain mode. A reset or power cycle seals it again.
    bool sealedPen = false;

    bool hasLengthTable = true; // answers report 0xFF
    // Full length of the long ImageDataBlock: 256 or 2560, or from 4 up for an odd pad.
    std::uint16_t imageBlockLength = 256;
    std::set<std::uint8_t> penModes{0, 1}; // accepted PenReportMode values (0 is the default)
    std::set<std::uint8_t> withoutReports; // catalogue ids this pad does not know

    unsigned busyReads = 3;                     // Status reads that still see a busy status
    std::chrono::milliseconds busyTime{200};    // or this long, whichever ends first
    std::chrono::milliseconds restartTime{500}; // absence after a hardware reset
    std::string trace;                          // pen trace file; empty: the built-in one
    // The HID report descriptor the pad hands out; empty: the one its report table makes.
    std::vector<std::uint8_t> reportDescriptor;
};

class PadDescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Preset names: the default set first, then the presets played only on request.
std::vector<std::string> presetNames();
// The named preset; PadDescriptionError for an unknown name.
PadDescription preset(std::string_view name);
// The pads kivsim plays when given none: a monochrome pad, a colour pad with a bulk pipe, a
// pad with product id 0xA2 and a colour pad reached over TLS.
std::vector<PadDescription> defaultPads();

// "preset[,key=value]..." or "key=value[,key=value]...". PadDescriptionError names the bad item.
PadDescription parsePadDescription(std::string_view text);
// A pad file: one description per line; blank lines and lines starting with '#' are skipped.
// Errors name the line.
std::vector<PadDescription> parsePadFile(std::string_view text);
// Checks a set of pads for clashes (names, paths); PadDescriptionError names the culprit.
void validatePadSet(const std::vector<PadDescription>& pads);

// The screen size the pad claims: reportedScreen when given, else its real screen.
std::pair<std::uint16_t, std::uint16_t> claimedScreen(const PadDescription& pad) noexcept;

// The keys parsePadDescription knows, with a one-line description each (for --help).
std::string padDescriptionHelp();
// Those keys alone.
std::vector<std::string> padDescriptionKeys();

// A text of the pad's own (model, uid2, eserial) as its pad option writes it: printable ASCII
// as it is, a backslash as "\\", any other byte as "\xHH". kivsim shows a pad's texts this way,
// so that its own output never carries the control bytes a pad may be given.
std::string escapedPadText(std::string_view bytes);

std::string_view kindName(PadKind kind) noexcept;
// Whether the pad takes image data on a bulk pipe (a composite or a TLS pad).
bool takesBulkImages(PadKind kind) noexcept;

} // namespace Tabrix::Kivsim
