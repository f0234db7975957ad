/*
 * Gives each pad its set of HID reports and their lengths. One static catalogue, built on first
 * use, feeds catalogueEntry lookups and each ReportTable's constructor. After construction a table
 * only reads its two 256-slot arrays, where length 0 means the id is unknown. statusBit gives the
 * bit that the catalogue's Get and Set masks test.
 */
#include "sim/model/Reports.h"

#include <algorithm>

namespace Tabrix::Kivsim {

// Codes 0 to 5 give bits 0x01 to 0x20 (drawing, 3, gives 0x08), so mask 0x3F allows all of them;
// unavailable gives 0x40, which no catalogue mask holds.
std::uint8_t statusBit(std::uint8_t status) noexcept {
    if (status <= 5) {
        return static_cast<std::uint8_t>(1u << status);
    }
    return status == PadStatus::unavailable ? 0x40 : 0;
}

// Entries read id, Get mask, Set mask, length: {0x04, 0, 0x3F, 2} has no Get and may be Set in any
// status 0 to 5.
const std::vector<CatalogueEntry>& featureCatalogue() {
    // Lengths of ids whose contents no host relies on are this firmware's own choice.
    static const std::vector<CatalogueEntry> catalogue{
        {0x03, 0x3F, 0, 5},     {0x04, 0, 0x3F, 2},     {0x06, 0x3F, 0, 9},
        {0x08, 0x3F, 0, 17},    {0x09, 0x3F, 0, 17},    {0x0A, 0x3F, 0x01, 5},
        {0x0B, 0x3F, 0, 11},    {0x0C, 0x3F, 0x3F, 5},  {0x0D, 0x21, 0x21, 9},
        {0x0E, 0x25, 0x25, 17}, {0x0F, 0x3F, 0, 14},    {0x13, 0x1F, 0x01, 3},
        {0x14, 0x17, 0, 17},    {0x15, 0, 0x01, 2},     {0x16, 0, 0x04, 2},
        {0x1A, 0x1F, 0x01, 17}, {0x1B, 0x1F, 0x01, 17}, {0x20, 0, 0x01, 2},
        {0x21, 0x3F, 0x3F, 3},  {0x22, 0x3F, 0x01, 5},  {0x23, 0, 0x01, 9},
        {0x24, 0, 0x01, 9},     {0x25, 0, 0x01, 2},     {0x26, 0, 0x02, 256},
        {0x27, 0, 0x02, 2},     {0x28, 0x3F, 0x3F, 9},  {0x29, 0x3F, 0x3F, 9},
        {0x2A, 0x1F, 0x1F, 17}, {0x2B, 0x3F, 0x3F, 3},  {0x2C, 0x3F, 0x05, 9},
        {0x2D, 0x3F, 0x3F, 17}, {0x2E, 0x3F, 0x3F, 17}, {0x2F, 0x3F, 0x2F, 9},
        {0x32, 0x3F, 0x3F, 2},  {0x40, 0x07, 0x01, 33}, {0x50, 0x3F, 0, 17},
        {0x80, 0, 0x3F, 9},     {0x92, 0x3F, 0x3F, 9},  {0x93, 0x05, 0x05, 65},
        {0x94, 0, 0x01, 65},    {0x95, 0x05, 0x05, 65}, {0x96, 0x05, 0x05, 65},
        {0x97, 0x05, 0x05, 65}, {0x98, 0x05, 0, 65},    {0x9B, 0, 0x05, 65},
        {0xFF, 0x3F, 0, 512},
    };
    return catalogue;
}

std::optional<CatalogueEntry> catalogueEntry(std::uint8_t id) {
    const auto& catalogue = featureCatalogue();
    // Ids in the catalogue are unique, so the first match is the only one; the entry is returned
    // by value.
    const auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                                    [id](const CatalogueEntry& e) { return e.id == id; });
    if (entry == catalogue.end()) {
        return std::nullopt;
    }
    return *entry;
}

std::uint16_t InputReport::lengthOf(std::uint8_t id) noexcept {
    switch (id) {
    case penSample:
        return 7;
    case penSampleTime:
        return 9;
    case penSampleTimeSequ:
        return 11;
    case event:
        return 10;
    case sealedPenCounts:
        return 21;
    case sealedPenPair:
    case sealedPenSample:
    case sealedEvent:
    case rawBlock:
    case encryptionData:
        return 17;
    default:
        return 0;
    }
}

// 0x26 takes the pad's long length instead of 256, and 0xFF needs hasLengthTable. Inputs 0x01 and
// 0x99 are always added, 0x30 and 0x34 by pen mode, the four sealed ids with any encryption, and
// 0x14 and 0x50 only with v2.
ReportTable::ReportTable(const PadDescription& pad) {
    for (const auto& entry : featureCatalogue()) {
        if (pad.withoutReports.count(entry.id) != 0) {
            continue;
        }
        if (entry.id == 0xFF && !pad.hasLengthTable) {
            continue;
        }
        feature_[entry.id] = entry.id == 0x26 ? pad.imageBlockLength : entry.length;
    }
    const auto add = [this](std::uint8_t id) {
        input_[id] = InputReport::lengthOf(id);
    };
    add(InputReport::penSample);
    if (pad.penModes.count(1) != 0) {
        add(InputReport::penSampleTime);
    }
    if (pad.penModes.count(3) != 0) {
        add(InputReport::penSampleTimeSequ);
    }
    add(InputReport::event);
    if (pad.encryption != Encryption::none) {
        for (const auto id : {InputReport::sealedPenPair, InputReport::sealedPenCounts,
                              InputReport::sealedPenSample, InputReport::sealedEvent}) {
            add(id);
        }
    }
    if (pad.encryption == Encryption::v2) {
        add(InputReport::rawBlock);
        add(InputReport::encryptionData);
    }
}

// A known id fits only at its exact length, except that 0x26 also fits at 256: a pad with long
// length L takes L or 256 bytes.
bool ReportTable::lengthFits(std::uint8_t id, std::size_t length) const {
    if (feature_[id] == 0) {
        return false;
    }
    // Image blocks of up to 253 bytes travel in the short report on every pad.
    return length == feature_[id] || (id == 0x26 && length == 256);
}

std::uint16_t ReportTable::maxInputLength() const {
    // Zero slots take part, but 0x01 and 0x99 are always present, so the result is at least 10,
    // and 21 with encryption.
    return *std::max_element(input_.begin(), input_.end());
}

std::vector<std::uint8_t> ReportTable::featureIds() const {
    std::vector<std::uint8_t> ids;
    for (unsigned id = 1; id < 256; ++id) {
        if (feature_[id] != 0) {
            ids.push_back(static_cast<std::uint8_t>(id));
        }
    }
    return ids;
}

std::vector<std::uint8_t> ReportTable::inputIds() const {
    std::vector<std::uint8_t> ids;
    for (unsigned id = 1; id < 256; ++id) {
        if (input_[id] != 0) {
            ids.push_back(static_cast<std::uint8_t>(id));
        }
    }
    return ids;
}

std::vector<std::uint8_t> ReportTable::lengthTableReport() const {
    // Id n sits big-endian at bytes 2n and 2n+1: 0x03 of length 5 fills bytes 6 and 7 with 0x00
    // 0x05, and 0xFF ends at byte 511. Unknown ids stay 0x0000.
    std::vector<std::uint8_t> report(512, 0);
    report[0] = 0xFF;
    for (unsigned id = 1; id < 256; ++id) {
        report[2 * id] = static_cast<std::uint8_t>(feature_[id] >> 8);
        report[2 * id + 1] = static_cast<std::uint8_t>(feature_[id] & 0xFF);
    }
    return report;
}

} // namespace Tabrix::Kivsim
