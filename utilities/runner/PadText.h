#pragma once

#include "sdk/protocol/Protocol.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>

// Pieces of a pad's text that several tools write the same way.
namespace Tabrix::Kivutilities {

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t build = 0;
    bool showBuild = false;
};

// The newer products (0xA4 on, and 0xA2 from firmware 2) number their builds.
bool firmwareShowsBuild(std::uint16_t productId, std::uint8_t major) noexcept;

// The version in `information`; the first security-IC version byte doubles as the build.
FirmwareVersion firmwareVersion(const Kiv::Protocol::Information& information,
                                std::uint16_t productId) noexcept;

// "1.0a", "2.05.3": major in hexadecimal, minor in two hexadecimal digits, build in decimal.
// The stream's fill is kept; its base is decimal afterwards.
void writeFirmwareVersion(std::wostream& text, const FirmwareVersion& version);

// A text field of the pad's own (model name, Uid2, Eserial) as the programs show it: up to its
// first NUL, every byte that is not printable ASCII as '?'. A pad's bytes are outside input:
// they must not steer a terminal, break a file format or be taken for another character set.
std::string padText(std::span<const char> bytes);

// The pad's serial number as the identification screen shows it: Eserial when the pad's
// report-length table lists it, else Uid2; nothing when it lists neither.
struct PadSerial {
    enum class Source { eserial, uid2 };
    Source source = Source::eserial;
    std::string text; // as padText shows it
};
std::optional<PadSerial> readPadSerial(Kiv::Protocol& protocol, const Kiv::ReportLengths& lengths);

// The model name as padText shows it, widened.
std::wstring modelName(const Kiv::Protocol::Information& information);

// The model name left-justified in 9 places, "  fw: " and the firmware version.
void writeModelAndFirmware(std::wostream& text, const Kiv::Protocol::Information& information,
                           std::uint16_t productId);

} // namespace Tabrix::Kivutilities
