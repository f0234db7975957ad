#pragma once

// The reports a pad knows: the feature catalogue with the statuses each operation may start
// in, and every report's full length (id byte included). The pad's firmware keeps its own
// copy of the catalogue; a host library has its own.

#include "sim/model/PadDescription.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace Tabrix::Kivsim {

enum class Direction { get, set };

// Status codes, and the one bit each has in the masks.
namespace PadStatus {
inline constexpr std::uint8_t ready = 0x00;
inline constexpr std::uint8_t image = 0x01;
inline constexpr std::uint8_t erasing = 0x02;
inline constexpr std::uint8_t drawing = 0x03;
inline constexpr std::uint8_t resetting = 0x04;
inline constexpr std::uint8_t busy5 = 0x05;
inline constexpr std::uint8_t unavailable = 0xFF;
} // namespace PadStatus

// The mask bit of a status code; 0 for a code outside the table (no operation allows it).
std::uint8_t statusBit(std::uint8_t status) noexcept;

struct CatalogueEntry {
    std::uint8_t id;
    std::uint8_t getMask; // 0: no Get
    std::uint8_t setMask; // 0: no Set
    std::uint16_t length; // full length; ImageDataBlock's short form (256)
};

// All 46 ids of the feature catalogue.
const std::vector<CatalogueEntry>& featureCatalogue();
// The catalogue entry of an id, or nothing.
std::optional<CatalogueEntry> catalogueEntry(std::uint8_t id);

// Input reports the pads send. Every HID pad sends events; a pad with encryption also sends
// its pen data, events and key blocks sealed.
namespace InputReport {
inline constexpr std::uint8_t penSample = 0x01;         // 7 bytes
inline constexpr std::uint8_t penSampleTime = 0x30;     // 9 bytes
inline constexpr std::uint8_t penSampleTimeSequ = 0x34; // 11 bytes
inline constexpr std::uint8_t event = 0x99;             // 10 bytes
inline constexpr std::uint8_t sealedPenPair = 0x10;     // 17 bytes, encryption v1 and v2
inline constexpr std::uint8_t sealedPenCounts = 0x31;   // 21 bytes, encryption v1 and v2
inline constexpr std::uint8_t sealedPenSample = 0x33;   // 17 bytes, encryption v1 and v2
inline constexpr std::uint8_t sealedEvent = 0x9A;       // 17 bytes, encryption v1 and v2
inline constexpr std::uint8_t rawBlock = 0x14;          // 17 bytes, encryption v2
inline constexpr std::uint8_t encryptionData = 0x50;    // 17 bytes, encryption v2

// The full length of an input report id any pad may send, 0 for other ids.
std::uint16_t lengthOf(std::uint8_t id) noexcept;
} // namespace InputReport

// One pad's reports: which ids it knows and their lengths.
class ReportTable {
public:
    explicit ReportTable(const PadDescription& pad);

    // Full length of a feature report the pad knows, 0 otherwise. For ImageDataBlock this is
    // the pad's long length; the short 256-byte form is always accepted too.
    [[nodiscard]] std::uint16_t featureLength(std::uint8_t id) const { return feature_[id]; }
    [[nodiscard]] std::uint16_t inputLength(std::uint8_t id) const { return input_[id]; }
    [[nodiscard]] bool knowsFeature(std::uint8_t id) const { return feature_[id] != 0; }
    // Whether a feature transfer of this length fits the report.
    [[nodiscard]] bool lengthFits(std::uint8_t id, std::size_t length) const;
    // The largest input report: every input report is delivered padded to it.
    [[nodiscard]] std::uint16_t maxInputLength() const;

    // Report ids of the pad, ascending.
    [[nodiscard]] std::vector<std::uint8_t> featureIds() const;
    [[nodiscard]] std::vector<std::uint8_t> inputIds() const;

    // The 512 bytes of report 0xFF: big-endian full length of every feature report.
    [[nodiscard]] std::vector<std::uint8_t> lengthTableReport() const;

private:
    std::array<std::uint16_t, 256> feature_{};
    std::array<std::uint16_t, 256> input_{};
};

} // namespace Tabrix::Kivsim
