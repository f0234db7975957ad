/*
 * Builds the text the tools show about a pad from its raw information. The firmware version's
 * build part depends on the product and major version. The serial comes from whichever report the
 * length table lists. Every byte field goes through padText before it is widened.
 * writeModelAndFirmware chains modelName, firmwareVersion and writeFirmwareVersion onto one
 * stream.
 */
#include "utilities/runner/PadText.h"

#include "utilities/runner/WideText.h"

#include <cstring>
#include <iomanip>

namespace Tabrix::Kivutilities {

bool firmwareShowsBuild(std::uint16_t productId, std::uint8_t major) noexcept {
    // For example, product 0xA2 with major 1 gives false, and product 0xA2 with major 2 gives
    // true.
    return productId >= 0xA4 || (productId == 0xA2 && major >= 2);
}

FirmwareVersion firmwareVersion(const Kiv::Protocol::Information& information,
                                std::uint16_t productId) noexcept {
    return {information.firmwareMajor, information.firmwareMinor, information.secureIcVersion[0],
            firmwareShowsBuild(productId, information.firmwareMajor)};
}

void writeFirmwareVersion(std::wostream& text, const FirmwareVersion& version) {
    // The old fill is restored at the end. setw(2) pads only the minor: minor 5 prints as "05",
    // and the major and build are never padded.
    const wchar_t fill = text.fill(L'0');
    text << std::hex << unsigned{version.major} << L'.' << std::setw(2) << unsigned{version.minor}
         << std::dec;
    if (version.showBuild) {
        text << L'.' << unsigned{version.build};
    }
    text.fill(fill);
}

std::optional<PadSerial> readPadSerial(Kiv::Protocol& protocol, const Kiv::ReportLengths& lengths) {
    // Eserial is tried first, so a pad that lists both reports shows its Eserial. A length of 0
    // means the table does not list that report.
    if (lengths[Kiv::ReportId::Eserial] != 0) {
        return PadSerial{PadSerial::Source::eserial, padText(protocol.getEserial())};
    }
    if (lengths[Kiv::ReportId::Uid2] != 0) {
        return PadSerial{PadSerial::Source::uid2, padText(protocol.getUid2())};
    }
    return std::nullopt;
}

std::string padText(std::span<const char> bytes) {
    // strnlen stops at the first NUL or at the span's end, so a field with no NUL is still read
    // only within its bytes. For example, "AB\0C" gives "AB".
    std::string text(bytes.data(), strnlen(bytes.data(), bytes.size()));
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            c = '?';
        }
    }
    return text;
}

std::wstring modelName(const Kiv::Protocol::Information& information) {
    return widen(padText(information.modelName));
}

void writeModelAndFirmware(std::wostream& text, const Kiv::Protocol::Information& information,
                           std::uint16_t productId) {
    constexpr int modelNameWidth = 9;
    // std::right is set again so later insertions on the stream are not left-justified. A name
    // longer than 9 characters is written whole, not cut.
    text << std::left << std::setw(modelNameWidth) << modelName(information) << std::right;
    text << L"  fw: ";
    writeFirmwareVersion(text, firmwareVersion(information, productId));
}

} // namespace Tabrix::Kivutilities
