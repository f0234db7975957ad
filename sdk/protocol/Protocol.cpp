/*
 * Turns the pad's feature reports into typed values and back, through the Interface a Protocol
 * holds. Each get goes through readReport, which hands the transport a zeroed buffer of the
 * report's fixed length with the id in byte 0, and refuses an answer that carries another id.
 * Fields are then taken at fixed offsets, big-endian except the image block length. Each set
 * builds the whole report and hands it over in one call, and no method waits on the pad's status.
 */
#include "sdk/protocol/Protocol.h"

#include <algorithm>
#include <stdexcept>

namespace Tabrix::Kiv {

namespace {

// The byte at offset is the high one, so 0x01, 0x2C reads as 300; offset + 1 must lie inside the
// report.
std::uint16_t bigEndian16(const Report& report, std::size_t offset) {
    return static_cast<std::uint16_t>((report[offset] << 8) | report[offset + 1]);
}

std::uint32_t bigEndian32(const Report& report, std::size_t offset) {
    return (std::uint32_t{report[offset]} << 24) | (std::uint32_t{report[offset + 1]} << 16) |
           (std::uint32_t{report[offset + 2]} << 8) | std::uint32_t{report[offset + 3]};
}

Report readReport(Interface& transport, std::uint8_t reportId, std::uint32_t length) {
    Report report(length, 0);
    report[0] = reportId;
    transport.get(report.data(), length);
    // A pad answers with the id it was asked for; anything else is not that report, and its
    // bytes (a screen size, a status) must not be taken for it.
    if (report[0] != reportId) {
        throw std::runtime_error("report id doesn't match the id asked for");
    }
    return report;
}

void writeReport(Interface& transport, const Report& report) {
    transport.set(report.data(), static_cast<std::uint32_t>(report.size()));
}

// A two-byte Set whose only content is one byte after the id.
void writeByte(Interface& transport, std::uint8_t reportId, std::uint8_t value) {
    writeReport(transport, Report{reportId, value});
}

// The pad sends fixed-width text without a terminator; the decoded form always has one.
template <std::size_t N> std::array<char, N> terminatedText(const Report& report) {
    std::array<char, N> text{};
    // Copies N - 1 bytes from byte 1 and leaves the last element zero: for the model name, that is
    // report bytes 1 to 9.
    std::copy_n(report.begin() + 1, N - 1, text.begin());
    return text;
}

} // namespace

Protocol::StatusReport Protocol::getStatus() {
    const auto report = readReport(*interface_, ReportId::Status, ReportLength::Status);
    // Byte 1 is cast without a range check, so a code outside the enum comes back as it is.
    return {static_cast<Status>(report[1]), report[2]};
}

void Protocol::setReset(std::uint8_t kind) {
    writeByte(*interface_, ReportId::Reset, kind);
}

Protocol::Information Protocol::getInformation() {
    const auto report = readReport(*interface_, ReportId::Information, ReportLength::Information);
    Information information;
    information.modelName = terminatedText<10>(report);
    information.firmwareMajor = report[10];
    information.firmwareMinor = report[11];
    information.secureIc = report[12];
    std::copy_n(report.begin() + 13, 4, information.secureIcVersion.begin());
    return information;
}

Protocol::Capability Protocol::getCapability() {
    const auto report = readReport(*interface_, ReportId::Capability, ReportLength::Capability);
    Capability capability;
    // Fields lie back to back from byte 1: five 16-bit values in bytes 1–10, the rate in 11,
    // resolution in 12–13 and encodings in 14.
    capability.tabletMaxX = bigEndian16(report, 1);
    capability.tabletMaxY = bigEndian16(report, 3);
    capability.tabletMaxPressure = bigEndian16(report, 5);
    capability.screenWidth = bigEndian16(report, 7);
    capability.screenHeight = bigEndian16(report, 9);
    capability.maxReportRate = report[11];
    capability.resolution = bigEndian16(report, 12);
    capability.encodingFlag = report[14];
    return capability;
}

std::uint32_t Protocol::getUid() {
    return bigEndian32(readReport(*interface_, ReportId::Uid, ReportLength::Uid), 1);
}

Protocol::Uid2 Protocol::getUid2() {
    return terminatedText<11>(readReport(*interface_, ReportId::Uid2, ReportLength::Uid2));
}

Protocol::Eserial Protocol::getEserial() {
    return terminatedText<14>(readReport(*interface_, ReportId::Eserial, ReportLength::Eserial));
}

bool Protocol::isEncryptionV1Set() {
    // A pad whose table lists no such report would only fail the read.
    ReportLengths lengths{};
    // A table that lists length 0 for this report gives false without a read; if the table can't
    // be had, the read is tried anyway.
    if (interface_->getReportCountLengths(lengths) && lengths[ReportId::EncryptionV1Data] == 0) {
        return false;
    }
    const auto report =
        readReport(*interface_, ReportId::EncryptionV1Data, ReportLength::EncryptionV1Data);
    // Set means some byte after the id is nonzero.
    return std::any_of(report.begin() + 1, report.end(), [](std::uint8_t b) { return b != 0; });
}

Protocol::EncryptionV2Data Protocol::getEncryptionV2Data() {
    const auto report =
        readReport(*interface_, ReportId::EncryptionV2Data, ReportLength::EncryptionV2Data);
    EncryptionV2Data data;
    data.valueA = report[1];
    // Byte 2 packs two fields: 0xC5 gives valueB 3 (top two bits) and valueC 5 (low six bits);
    // byte 3 is not read.
    data.valueB = static_cast<std::uint8_t>(report[2] >> 6);
    data.valueC = static_cast<std::uint8_t>(report[2] & 0x3F);
    std::copy_n(report.begin() + 4, 4, data.valueD.begin());
    data.flagE = (report[8] >> 2) & 1;
    data.flagF = (report[8] >> 1) & 1;
    data.flagG = report[8] & 1;
    return data;
}

void Protocol::setEraseScreen() {
    writeByte(*interface_, ReportId::EraseScreen, 0);
}

void Protocol::setStartImageData(std::uint8_t encodingMode) {
    writeByte(*interface_, ReportId::StartImageData, encodingMode);
}

void Protocol::setImageDataBlock(std::span<const std::uint8_t> block) {
    if (block.size() > imageBlockLongCapacity) {
        throw std::range_error("length is out of range");
    }
    // A block of 253 bytes or fewer goes in the 256-byte report, one of 254 or more in the
    // 2560-byte one; unused tail bytes stay zero.
    const auto length = block.size() <= imageBlockShortCapacity ? ReportLength::ImageDataBlockShort
                                                                : ReportLength::ImageDataBlockLong;
    Report report(length, 0);
    report[0] = ReportId::ImageDataBlock;
    // A block of 300 bytes puts 0x2C here and 0x01 next.
    report[1] = static_cast<std::uint8_t>(block.size() & 0xFF); // little-endian, unlike the rest
    report[2] = static_cast<std::uint8_t>(block.size() >> 8);
    std::copy(block.begin(), block.end(), report.begin() + 3);
    writeReport(*interface_, report);
}

void Protocol::setEndImageData() {
    writeByte(*interface_, ReportId::EndImageData, 0);
}

void Protocol::setPenReportMode(std::uint8_t mode) {
    writeByte(*interface_, ReportId::PenReportMode, mode);
}

ReportLengths Protocol::getReportLengthTable() {
    const auto report =
        readReport(*interface_, ReportId::ReportLengthTable, ReportLength::ReportLengthTable);
    ReportLengths lengths{};
    // Entry n sits at bytes 2n and 2n+1, so id 0x1A is read from bytes 52 and 53; the slot for id
    // 0 stays zero.
    for (std::size_t reportId = 1; reportId < lengths.size(); ++reportId) {
        lengths[reportId] = bigEndian16(report, 2 * reportId);
    }
    return lengths;
}

} // namespace Tabrix::Kiv
