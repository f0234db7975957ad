/*
 * Turns pad specs of the form "PRESET,key=value,..." into PadDescription values. A spec is split
 * on commas and trimmed, an optional preset comes first, and each key is then looked up in a
 * static options table. Each table entry carries its help line and an apply function that checks
 * the value with the shared parsers below and writes the fields; any failure throws
 * PadDescriptionError naming the key and value. The same table yields the help text and the key
 * list. Presets build on one another: tls starts from colour, and tls-a8 from tls. escapedPadText
 * writes decoded bytes back in the form padBytes reads.
 */
#include "sim/model/PadDescription.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <sstream>

namespace Tabrix::Kivsim {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so lines from a file with CRLF endings
// parse; text that is all blanks gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Every separator yields a part, so "a,,b" gives three parts with an empty middle one, and empty
// text gives one empty part. The parts view the input and live only as long as it does.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(trim(text.substr(start, end - start)));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Being noreturn lets the parsers end a failing branch without a value; the message names the
// option as written, e.g. "pad option rate=300: larger than 255".
[[noreturn]] void fail(std::string_view key, std::string_view value, std::string_view why) {
    throw PadDescriptionError("pad option " + std::string(key) + "=" + std::string(value) + ": " +
                              std::string(why));
}

// Decimal, or hexadecimal with 0x.
std::uint64_t number(std::string_view key, std::string_view value, std::uint64_t max) {
    // A 0x prefix counts only with digits after it: "0x" alone is read as decimal, stops at the x
    // and fails. from_chars takes no sign for an unsigned result, so "-1" fails, and a value past
    // 64 bits fails as out of range before max is checked.
    int base = 10;
    std::string_view digits = value;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    std::uint64_t result = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), result, base);
    // Every character must be used: "12a" fails rather than reading 12.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        fail(key, value, "not a number");
    }
    if (result > max) {
        fail(key, value, "larger than " + std::to_string(max));
    }
    return result;
}

// Product and vendor ids read as hexadecimal, with or without 0x, like USB tools print them.
std::uint16_t hexId(std::string_view key, std::string_view value) {
    // The prefix is optional, so "a5" and "0xA5" both give 0x00A5. At most four digits may remain,
    // which keeps the value within 16 bits; leading zeros as in "00A5" are fine.
    std::string_view digits = value;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
    }
    unsigned result = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), result, 16);
    if (digits.empty() || digits.size() > 4 || error != std::errc() ||
        end != digits.data() + digits.size()) {
        fail(key, value, "not a hexadecimal 16-bit id");
    }
    return static_cast<std::uint16_t>(result);
}

// WIDTHxHEIGHT, each 1..max, or 0..max where a pad is to claim nonsense.
std::pair<std::uint16_t, std::uint16_t> dimensions(std::string_view key, std::string_view value,
                                                   std::uint64_t max, bool zeroAllowed = false) {
    // The split is at the first 'x' and both halves go through number, so "800x480" gives 800 and
    // 480, while "800x" fails as not a number.
    const auto x = value.find('x');
    if (x == std::string_view::npos) {
        fail(key, value, "expected WIDTHxHEIGHT");
    }
    const auto width = number(key, value.substr(0, x), max);
    const auto height = number(key, value.substr(x + 1), max);
    // Only reportedscreen passes zeroAllowed; screen and tablet refuse a zero side.
    if (!zeroAllowed && (width == 0 || height == 0)) {
        fail(key, value, "must not be 0");
    }
    return {static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

bool printableAscii(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F;
}

// A pad's text field: printable ASCII, with "\xHH" for any byte (a control byte, a byte from
// 0x80, a NUL, a comma) and "\\" for a backslash; at most maxLength bytes once decoded.
std::string padBytes(std::string_view key, std::string_view value, std::size_t maxLength) {
    std::string bytes;
    // Walks the text byte by byte. A printable byte is copied, a doubled backslash becomes one
    // backslash, and a backslash, x and two hexadecimal digits become that byte; "A\x2cB" decodes
    // to three bytes with a comma in the middle.
    for (std::size_t at = 0; at < value.size(); ++at) {
        const char c = value[at];
        if (!printableAscii(c)) {
            fail(key, value, "printable ASCII only; write other bytes as \\xHH");
        }
        if (c != '\\') {
            bytes += c;
            continue;
        }
        // The doubled backslash is tested first, so "\\x41" yields a backslash followed by the
        // text x41, not the byte 0x41.
        if (value.substr(at + 1, 1) == "\\") {
            bytes += '\\';
            ++at;
            continue;
        }
        unsigned byte = 0;
        // min keeps substr from throwing when the backslash is last; a short or missing digit pair
        // then fails the size check below.
        const std::string_view digits = value.substr(std::min(at + 2, value.size()), 2);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), byte, 16);
        if (value.substr(at + 1, 1) != "x" || digits.size() != 2 || error != std::errc() ||
            end != digits.data() + digits.size()) {
            fail(key, value, "a backslash starts \\xHH (two hexadecimal digits) or \\\\");
        }
        bytes += static_cast<char>(byte);
        // Together with the loop's own increment this moves four bytes, past the backslash, the x
        // and both digits.
        at += 3;
    }
    // The limit counts decoded bytes, so nine escapes (36 characters of text) still fit the
    // model's 9 bytes.
    if (bytes.size() > maxLength) {
        fail(key, value, "at most " + std::to_string(maxLength) + " bytes");
    }
    return bytes;
}

// Numbers joined by '+', each checked against max. Duplicates merge in the set, so "0x0F+0x0B+15"
// gives {0x0B, 0x0F}; an empty value or "none" gives an empty set.
std::set<std::uint8_t> idList(std::string_view key, std::string_view value, std::uint64_t max) {
    std::set<std::uint8_t> ids;
    if (value.empty() || value == "none") {
        return ids;
    }
    for (const auto item : split(value, '+')) {
        ids.insert(static_cast<std::uint8_t>(number(key, item, max)));
    }
    return ids;
}

// Pairs of hexadecimal digits, one pair a byte.
std::vector<std::uint8_t> hexBytes(std::string_view key, std::string_view value,
                                   std::size_t maxBytes) {
    // An odd length is refused before parsing so that each pair is a whole byte, and the size
    // limit is checked before any byte is stored.
    if (value.empty() || value.size() % 2 != 0) {
        fail(key, value, "expected pairs of hexadecimal digits");
    }
    if (value.size() / 2 > maxBytes) {
        fail(key, value, "more than " + std::to_string(maxBytes) + " bytes");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < value.size(); at += 2) {
        unsigned byte = 0;
        const auto [end, error] =
            std::from_chars(value.data() + at, value.data() + at + 2, byte, 16);
        // from_chars stops at a non-digit, so a pair like "0g" parses one digit and fails here.
        if (error != std::errc() || end != value.data() + at + 2) {
            fail(key, value, "expected pairs of hexadecimal digits");
        }
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

// Only these six lower-case spellings are accepted; "Yes" fails.
bool yesNo(std::string_view key, std::string_view value) {
    if (value == "yes" || value == "1" || value == "true") {
        return true;
    }
    if (value == "no" || value == "0" || value == "false") {
        return false;
    }
    fail(key, value, "expected yes or no");
}

// One pad key: its help line and how a value is applied. apply receives the key so that failures
// can name it.
struct Option {
    const char* help;
    std::function<void(PadDescription&, std::string_view key, std::string_view value)> apply;
};

// Built once, on the first call, and shared by parsing, help and the key list. std::less<> lets a
// string_view key be looked up without building a string; the map keeps keys sorted, which is the
// order help lists them in.
const std::map<std::string, Option, std::less<>>& options() {
    static const std::map<std::string, Option, std::less<>> table{
        {"name",
         {"directory and handle of the pad: letters, digits, '-' and '_'",
          [](PadDescription& pad, auto key, auto value) {
              // The name allows 1 to 32 ASCII letters, digits, '-' or '_', so it carries no path
              // separator or dot; "c2" passes, "my pad" fails.
              const bool good = !value.empty() && value.size() <= 32 &&
                                std::all_of(value.begin(), value.end(), [](char c) {
                                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                           (c >= '0' && c <= '9') || c == '-' || c == '_';
                                });
              if (!good) {
                  fail(key, value, "1 to 32 letters, digits, '-' or '_'");
              }
              pad.name = std::string(value);
          }}},
        {"kind",
         {"hid (plain HID), composite (HID with a bulk interface for images) or tls (no HID: "
          "reports, images and pen data inside a TLS session on two bulk pipes)",
          [](PadDescription& pad, auto key, auto value) {
              if (value == "hid") {
                  pad.kind = PadKind::hid;
              } else if (value == "composite") {
                  pad.kind = PadKind::composite;
              } else if (value == "tls") {
                  pad.kind = PadKind::tls;
              } else {
                  fail(key, value, "expected hid, composite or tls");
              }
          }}},
        {"vendor",
         {"USB vendor id, hexadecimal",
          [](PadDescription& pad, auto key, auto value) {
              // Read by hexId, so "vendor=1234" means 0x1234, while decimal-first keys such as uid
              // read "1234" as one thousand two hundred and thirty-four.
              pad.vendorId = hexId(key, value);
          }}},
        {"product",
         {"USB product id, hexadecimal",
          [](PadDescription& pad, auto key, auto value) {
              pad.productId = hexId(key, value);
          }}},
        {"release",
         {"device release (BCD), hexadecimal",
          [](PadDescription& pad, auto key, auto value) {
              pad.release = hexId(key, value);
          }}},
        {"model",
         {"model name, up to 9 bytes (\\xHH any byte, \\\\ a backslash)",
          [](PadDescription& pad, auto key, auto value) {
              pad.modelName = padBytes(key, value, 9);
          }}},
        {"fw",
         {"firmware MAJOR.MINOR[.BUILD], each 0..255 (0x.. allowed)",
          [](PadDescription& pad, auto key, auto value) {
              // Each part is read by number, so "1.0x10" gives major 1 and minor 16; a third part
              // is stored in the first byte of secureIcVersion.
              const auto parts = split(value, '.');
              if (parts.size() < 2 || parts.size() > 3) {
                  fail(key, value, "expected MAJOR.MINOR or MAJOR.MINOR.BUILD");
              }
              pad.firmwareMajor = static_cast<std::uint8_t>(number(key, parts[0], 255));
              pad.firmwareMinor = static_cast<std::uint8_t>(number(key, parts[1], 255));
              if (parts.size() == 3) {
                  pad.secureIcVersion[0] = static_cast<std::uint8_t>(number(key, parts[2], 255));
              }
          }}},
        {"secureic",
         {"security-IC flag, yes or no",
          [](PadDescription& pad, auto key, auto value) {
              pad.secureIc = yesNo(key, value) ? 1 : 0;
          }}},
        {"screen",
         {"screen size in pixels, WIDTHxHEIGHT (up to 4096)",
          [](PadDescription& pad, auto key, auto value) {
              // Both sides are limited to 4096 and neither may be 0.
              std::tie(pad.screenWidth, pad.screenHeight) = dimensions(key, value, 4096);
          }}},
        {"reportedscreen",
         {"screen size the Capability report claims, WIDTHxHEIGHT, each 0..65535 (a pad that "
          "lies); the real screen stays as screen= says, and pictures of another size are refused",
          [](PadDescription& pad, auto key, auto value) {
              // Once set, claimedScreen returns this pair instead of the real screen size.
              pad.reportedScreen = dimensions(key, value, 65535, true);
          }}},
        {"tablet",
         {"tablet maximum X and Y, XxY",
          [](PadDescription& pad, auto key, auto value) {
              std::tie(pad.tabletMaxX, pad.tabletMaxY) = dimensions(key, value, 65535);
          }}},
        {"pressure",
         {"maximum pressure, up to 4095",
          [](PadDescription& pad, auto key, auto value) {
              pad.maxPressure = static_cast<std::uint16_t>(number(key, value, 4095));
          }}},
        {"rate",
         {"pen reports per second, 0..255 (0: none)",
          [](PadDescription& pad, auto key, auto value) {
              // rate and penrate write the same field, so the later one in a spec wins; only
              // penrate goes past 255.
              pad.reportRate = static_cast<std::uint16_t>(number(key, value, 255));
          }}},
        {"penrate",
         {"pen reports per second, 0..1000; Capability says at most 255",
          [](PadDescription& pad, auto key, auto value) {
              pad.reportRate = static_cast<std::uint16_t>(number(key, value, 1000));
          }}},
        {"clock",
         {"the pen reports' time count at power-up, 0..65535: it counts milliseconds when the "
          "pad samples and wraps at 65536 (default 0)",
          [](PadDescription& pad, auto key, auto value) {
              // clockGiven tells an explicit clock=0 apart from the default.
              pad.clockStart = static_cast<std::uint16_t>(number(key, value, 65535));
              pad.clockGiven = true;
          }}},
        {"resolution",
         {"resolution, 0..65535",
          [](PadDescription& pad, auto key, auto value) {
              pad.resolution = static_cast<std::uint16_t>(number(key, value, 65535));
          }}},
        {"flags",
         {"encoding flags: 0x02 monochrome, 0x04 16-bit, 0x08 24-bit colour",
          [](PadDescription& pad, auto key, auto value) {
              // Any byte value is taken; the help names only some of the bits.
              pad.encodingFlags = static_cast<std::uint8_t>(number(key, value, 255));
          }}},
        {"uid",
         {"32-bit Uid",
          [](PadDescription& pad, auto key, auto value) {
              pad.uid = static_cast<std::uint32_t>(number(key, value, 0xFFFFFFFF));
          }}},
        {"uid2",
         {"Uid2, up to 10 bytes (escaped as model)",
          [](PadDescription& pad, auto key, auto value) {
              pad.uid2 = padBytes(key, value, 10);
          }}},
        {"eserial",
         {"Eserial, up to 13 bytes (escaped as model)",
          [](PadDescription& pad, auto key, auto value) {
              pad.eserial = padBytes(key, value, 13);
          }}},
        {"encryption",
         {"none, v1 or v2: which encryption probe answers",
          [](PadDescription& pad, auto key, auto value) {
              if (value == "none") {
                  pad.encryption = Encryption::none;
              } else if (value == "v1") {
                  pad.encryption = Encryption::v1;
              } else if (value == "v2") {
                  pad.encryption = Encryption::v2;
              } else {
                  fail(key, value, "expected none, v1 or v2");
              }
          }}},
        {"sealedpen",
         {"yes: with encryption v1 or v2, the pen goes out sealed (0x10) until a PenReportMode "
          "Set picks a plain mode",
          [](PadDescription& pad, auto key, auto value) {
              pad.sealedPen = yesNo(key, value);
          }}},
        {"table",
         {"answers the report-length table 0xFF, yes or no",
          [](PadDescription& pad, auto key, auto value) {
              pad.hasLengthTable = yesNo(key, value);
          }}},
        {"block",
         {"full length of the long ImageDataBlock report: 256 or 2560 as pads have it, or any "
          "other from 4 to 2560 for a pad whose table and descriptor list an odd one",
          [](PadDescription& pad, auto key, auto value) {
              // number caps the value at 2560 and this test adds the lower bound: "3" fails, "300"
              // is accepted.
              const auto length = number(key, value, 2560);
              if (length < 4) {
                  fail(key, value, "expected 4 to 2560 (256 or 2560 as pads have it)");
              }
              pad.imageBlockLength = static_cast<std::uint16_t>(length);
          }}},
        {"penmodes",
         {"accepted PenReportMode values joined by '+', from 0 (report 0x01), 1 (0x30) and 3 "
          "(0x34)",
          [](PadDescription& pad, auto key, auto value) {
              // Ids up to 3 pass number, 2 is refused, and 0 is always added. So "penmodes=3"
              // accepts 0 and 3, and "penmodes=none" leaves only 0.
              auto modes = idList(key, value, 3);
              if (modes.count(2) != 0) {
                  fail(key, value, "pen mode 2 does not exist");
              }
              modes.insert(0);
              pad.penModes = std::move(modes);
          }}},
        {"without",
         {"catalogue report ids the pad does not know, joined by '+' (e.g. 0x0F+0x0B)",
          [](PadDescription& pad, auto key, auto value) {
              // Status (0x03) is refused; any other catalogue id up to 255 may be listed.
              auto ids = idList(key, value, 255);
              if (ids.count(0x03) != 0) {
                  fail(key, value, "a pad without Status cannot be driven");
              }
              pad.withoutReports = std::move(ids);
          }}},
        {"busyreads",
         {"Status reads that still see busy after a command (default 3)",
          [](PadDescription& pad, auto key, auto value) {
              pad.busyReads = static_cast<unsigned>(number(key, value, 1000));
          }}},
        {"busyms",
         {"or this many milliseconds, whichever ends first (default 200)",
          [](PadDescription& pad, auto key, auto value) {
              // The cap of 600000 ms is ten minutes; restartms has the same cap.
              pad.busyTime = std::chrono::milliseconds(number(key, value, 600000));
          }}},
        {"restartms",
         {"absence after a hardware reset, milliseconds (default 500)",
          [](PadDescription& pad, auto key, auto value) {
              pad.restartTime = std::chrono::milliseconds(number(key, value, 600000));
          }}},
        {"trace",
         {"pen trace file in hid-recorder format (default: built-in signature)",
          [](PadDescription& pad, auto, auto value) {
              // The path is stored as given and is not opened here.
              pad.trace = std::string(value);
          }}},
        {"descriptor",
         {"HID report descriptor the pad hands out, up to 4096 bytes as hexadecimal digits "
          "(default: the one its reports make); the pad's reports stay as they are",
          [](PadDescription& pad, auto key, auto value) {
              // Replaces the descriptor the pad hands out, up to 4096 bytes; without it the pad
              // uses the one built from its reports.
              pad.reportDescriptor = hexBytes(key, value, 4096);
          }}},
    };
    return table;
}

} // namespace

// The names preset accepts, including tls-a8, which defaultPads leaves out.
std::vector<std::string> presetNames() {
    return {"mono", "colour", "a2", "tls", "tls-a8"};
}

namespace {

// The TLS pads: colour 800x480, everything inside the TLS session.
PadDescription tlsPreset(std::string_view name) {
    // Everything not set below, such as tablet, pressure, rate, screen, security-IC fields, flags,
    // pen modes and image block length, comes from the colour preset.
    auto pad = preset("colour");
    pad.name = std::string(name);
    pad.kind = PadKind::tls;
    pad.productId = 0x00A9;
    pad.release = 0x0300;
    pad.modelName = "KIV-T800";
    pad.firmwareMajor = 3;
    pad.firmwareMinor = 0x02;
    pad.uid = 0x4B495609;
    pad.uid2 = "KV00000009";
    pad.eserial = "KIVT800000009";
    pad.encryption = Encryption::none; // the session is the encryption
    return pad;
}

} // namespace

// Starts from PadDescription's defaults with the name set to the preset's own name, so two pads of
// one preset clash in validatePadSet unless one is given name=.
PadDescription preset(std::string_view name) {
    PadDescription pad;
    pad.name = std::string(name);
    if (name == "mono") {
        return pad; // the defaults of PadDescription are the small monochrome pad
    }
    if (name == "colour") {
        pad.kind = PadKind::composite;
        pad.productId = 0x00A5;
        pad.release = 0x0203;
        pad.modelName = "KIV-C800";
        pad.firmwareMajor = 1;
        pad.firmwareMinor = 0x10;
        pad.secureIc = 1;
        pad.secureIcVersion = {7, 1, 0, 2};
        pad.tabletMaxX = 25400;
        pad.tabletMaxY = 15240;
        pad.maxPressure = 4095;
        pad.screenWidth = 800;
        pad.screenHeight = 480;
        pad.reportRate = 200;
        pad.resolution = 2540;
        pad.encodingFlags = 0x0F;
        pad.uid = 0x4B495602;
        pad.uid2 = "KV00000002";
        pad.eserial = "KIVC800000002";
        pad.encryption = Encryption::v2;
        pad.imageBlockLength = 2560;
        pad.penModes = {0, 1, 3};
        return pad;
    }
    if (name == "a2") {
        pad.productId = 0x00A2;
        pad.release = 0x0105;
        pad.modelName = "KIV-M640";
        pad.firmwareMajor = 2;
        pad.firmwareMinor = 5;
        pad.secureIcVersion = {3, 0, 0, 0};
        pad.tabletMaxX = 12800;
        pad.tabletMaxY = 9600;
        pad.maxPressure = 1023;
        pad.screenWidth = 640;
        pad.screenHeight = 480;
        pad.reportRate = 150;
        pad.resolution = 2000;
        pad.encodingFlags = 0x00; // left to the product-id default
        pad.uid = 0x4B495603;
        pad.uid2 = "KV00000003";
        pad.eserial = "KIVM640000003";
        pad.withoutReports = {0x0F}; // only Uid2
        pad.hasLengthTable = false;
        return pad;
    }
    if (name == "tls") {
        return tlsPreset(name);
    }
    if (name == "tls-a8") {
        // Another TLS model: the reset tools reset only 0xA9 out of band; this one would need
        // the Reset report inside a session, which they do not open.
        auto a8 = tlsPreset(name);
        // Only these fields differ; kind, release, firmware and the rest come from the tls preset.
        a8.productId = 0x00A8;
        a8.modelName = "KIV-T640";
        a8.screenWidth = 640;
        a8.screenHeight = 480;
        a8.uid = 0x4B495608;
        a8.uid2 = "KV00000008";
        a8.eserial = "KIVT640000008";
        return a8;
    }
    // Also reached by an empty spec, whose single empty item is taken as a preset name.
    throw PadDescriptionError("unknown pad preset \"" + std::string(name) +
                              "\" (known: mono, colour, a2, tls, tls-a8)");
}

// Four presets in this order; tls-a8 is played only when named.
std::vector<PadDescription> defaultPads() {
    std::vector<PadDescription> pads;
    for (const auto* name : {"mono", "colour", "a2", "tls"}) {
        pads.push_back(preset(name));
    }
    return pads;
}

// Options apply left to right, so a repeated key keeps its last value.
// "colour,name=c2,uid=0x12345678" starts from colour and then replaces its name and uid.
PadDescription parsePadDescription(std::string_view text) {
    auto items = split(trim(text), ',');
    PadDescription pad;
    std::size_t first = 0;
    // The first item is a preset only when it holds no '='; otherwise parsing starts from
    // PadDescription's defaults.
    if (!items.empty() && items[0].find('=') == std::string_view::npos) {
        pad = preset(items[0]);
        first = 1;
    }
    for (std::size_t i = first; i < items.size(); ++i) {
        const auto item = items[i];
        // Catches a stray comma, as in "mono,,rate=5", or a trailing one.
        if (item.empty()) {
            throw PadDescriptionError("empty pad option in \"" + std::string(text) + "\"");
        }
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            throw PadDescriptionError("pad option \"" + std::string(item) +
                                      "\" is not key=value (a preset may only come first)");
        }
        // Key and value are trimmed, so "rate = 5" works; keys stay case-sensitive.
        const auto key = trim(item.substr(0, equals));
        const auto value = trim(item.substr(equals + 1));
        const auto option = options().find(key);
        if (option == options().end()) {
            throw PadDescriptionError("unknown pad option \"" + std::string(key) + "\"");
        }
        option->second.apply(pad, key, value);
    }
    return pad;
}

std::vector<PadDescription> parsePadFile(std::string_view text) {
    std::vector<PadDescription> pads;
    std::size_t lineNumber = 0;
    // Lines arrive trimmed, so an indented '#' still starts a comment, but a '#' later in a line
    // stays part of the spec. Blank lines are counted too, so the reported number matches the
    // file's line.
    for (const auto line : split(text, '\n')) {
        ++lineNumber;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        try {
            pads.push_back(parsePadDescription(line));
        } catch (const PadDescriptionError& error) {
            throw PadDescriptionError("line " + std::to_string(lineNumber) + ": " + error.what());
        }
    }
    return pads;
}

// Only names are compared, and the first repeat throws.
void validatePadSet(const std::vector<PadDescription>& pads) {
    std::set<std::string> names;
    for (const auto& pad : pads) {
        if (!names.insert(pad.name).second) {
            throw PadDescriptionError("two pads are named \"" + pad.name +
                                      "\"; give each a name=... of its own");
        }
    }
}

std::string padDescriptionHelp() {
    std::ostringstream text;
    for (const auto& [key, option] : options()) {
        // Keys are padded to 12 columns so the help lines align; a key of 12 or more characters,
        // such as "reportedscreen", gets a single space.
        text << "  " << key << std::string(key.size() < 12 ? 12 - key.size() : 1, ' ')
             << option.help << '\n';
    }
    return text.str();
}

std::vector<std::string> padDescriptionKeys() {
    std::vector<std::string> keys;
    for (const auto& entry : options()) {
        keys.push_back(entry.first);
    }
    return keys;
}

// What the Capability report is to say: the reportedscreen pair when one was given, else the real
// screen.
std::pair<std::uint16_t, std::uint16_t> claimedScreen(const PadDescription& pad) noexcept {
    return pad.reportedScreen.value_or(std::pair{pad.screenWidth, pad.screenHeight});
}

// The reverse of padBytes: a backslash is doubled and a non-printable byte is written as \x with
// two lower-case digits, so byte 0x1B becomes "\x1b". Reading the result with padBytes gives the
// same bytes back.
std::string escapedPadText(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        if (c == '\\') {
            text += "\\\\";
        } else if (printableAscii(c)) {
            text += c;
        } else {
            // Indexing with the high and then the low four bits writes the two hexadecimal digits
            // of the byte.
            constexpr const char* digits = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0x0F];
        }
    }
    return text;
}

// "?" is returned for a value outside the three enumerators.
std::string_view kindName(PadKind kind) noexcept {
    switch (kind) {
    case PadKind::hid:
        return "hid";
    case PadKind::composite:
        return "composite";
    case PadKind::tls:
        return "tls";
    }
    return "?";
}

// Plain HID pads are the only kind without a bulk path for images.
bool takesBulkImages(PadKind kind) noexcept {
    return kind == PadKind::composite || kind == PadKind::tls;
}

} // namespace Tabrix::Kivsim
