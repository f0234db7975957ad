/*
 * Encodes a report table as a HID report descriptor. It opens one vendor-page application
 * collection whose global items fix every field at 8 bits ranging 0 to 255. Then it adds one
 * report per table entry, inputs before features, each giving its id, a usage equal to its id, its
 * field count and its main item.
 */
#include "sim/model/HidDescriptor.h"

namespace Tabrix::Kivsim {
namespace {

// Short-item prefixes: tag << 4 | type << 2 | size code.
constexpr std::uint8_t usagePage16 = 0x06;
constexpr std::uint8_t usage8 = 0x09;
constexpr std::uint8_t collection = 0xA1;
constexpr std::uint8_t endCollection = 0xC0;
constexpr std::uint8_t logicalMinimum8 = 0x15;
constexpr std::uint8_t logicalMaximum16 = 0x26;
constexpr std::uint8_t reportSize8 = 0x75;
constexpr std::uint8_t reportId8 = 0x85;
constexpr std::uint8_t reportCount16 = 0x96;
constexpr std::uint8_t input8 = 0x81;
constexpr std::uint8_t feature8 = 0xB1;
constexpr std::uint8_t dataVariableAbsolute = 0x02;

// Writes the prefix followed by the 16-bit value low byte first, so item16(out, usagePage16,
// 0xFF00) appends 06 00 FF.
void item16(std::vector<std::uint8_t>& out, std::uint8_t prefix, std::uint16_t value) {
    out.insert(out.end(), {prefix, static_cast<std::uint8_t>(value & 0xFF),
                           static_cast<std::uint8_t>(value >> 8)});
}

void report(std::vector<std::uint8_t>& out, std::uint8_t id, std::uint16_t length,
            std::uint8_t mainItem) {
    out.insert(out.end(), {reportId8, id, usage8, id});
    // The count leaves out the report id byte: input 0x30 of length 9 becomes 85 30 09 30 96 08 00
    // 81 02.
    item16(out, reportCount16, static_cast<std::uint16_t>(length - 1));
    out.insert(out.end(), {mainItem, dataVariableAbsolute});
}

} // namespace

std::vector<std::uint8_t> buildReportDescriptor(const ReportTable& reports) {
    std::vector<std::uint8_t> out;
    item16(out, usagePage16, 0xFF00); // vendor-defined
    out.insert(out.end(), {usage8, 0x01, collection, 0x01 /* application */});
    out.insert(out.end(), {logicalMinimum8, 0x00});
    // A two-byte maximum, because HID logical values are signed and a one-byte 0xFF would read as
    // -1.
    item16(out, logicalMaximum16, 0x00FF);
    out.insert(out.end(), {reportSize8, 0x08});
    for (const auto id : reports.inputIds()) {
        report(out, id, reports.inputLength(id), input8);
    }
    for (const auto id : reports.featureIds()) {
        report(out, id, reports.featureLength(id), feature8);
    }
    out.push_back(endCollection);
    return out;
}

} // namespace Tabrix::Kivsim
