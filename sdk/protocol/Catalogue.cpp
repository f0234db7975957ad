/*
 * Lists, for each pad report and direction, the pad statuses in which that operation may begin.
 * statusMask builds the key as direction OR report id, finds it by linear search and throws
 * logic_error for a pair not listed. statusBit maps a Protocol::Status to the single bit used in
 * those masks, so a status and a mask meet by bitwise AND. Compile-time checks pin the table at 70
 * entries, forbid duplicate keys and keep the unavailable bit out of every mask.
 */
#include "sdk/protocol/Protocol.h"

#include <algorithm>
#include <stdexcept>

namespace Tabrix::Kiv {

namespace {

struct CatalogueEntry {
    std::uint16_t key; // opDirection | report id
    std::uint8_t mask; // statusBit of every status in which the operation may start
};

// Builds keys the same way statusMask does, so table entries and lookups agree.
constexpr std::uint16_t get(std::uint8_t reportId) {
    return static_cast<std::uint16_t>(opDirection::Get) | reportId;
}
constexpr std::uint16_t set(std::uint8_t reportId) {
    return static_cast<std::uint16_t>(opDirection::Set) | reportId;
}

// Masks by status: 0x01 ready, 0x02 image, 0x04..0x20 the busy statuses 2 to 5.
constexpr std::array catalogue{
    CatalogueEntry{get(0x03), 0x3F}, CatalogueEntry{set(0x04), 0x3F},
    CatalogueEntry{get(0x06), 0x3F}, CatalogueEntry{get(0x08), 0x3F},
    CatalogueEntry{get(0x09), 0x3F}, CatalogueEntry{get(0x0A), 0x3F},
    CatalogueEntry{set(0x0A), 0x01}, CatalogueEntry{get(0x0B), 0x3F},
    CatalogueEntry{get(0x0C), 0x3F}, CatalogueEntry{set(0x0C), 0x3F},
    CatalogueEntry{get(0x0D), 0x21}, CatalogueEntry{set(0x0D), 0x21},
    CatalogueEntry{get(0x0E), 0x25}, CatalogueEntry{set(0x0E), 0x25},
    CatalogueEntry{get(0x0F), 0x3F}, CatalogueEntry{get(0x13), 0x1F},
    CatalogueEntry{set(0x13), 0x01}, CatalogueEntry{get(0x14), 0x17},
    CatalogueEntry{set(0x15), 0x01}, CatalogueEntry{set(0x16), 0x04},
    CatalogueEntry{get(0x1A), 0x1F}, CatalogueEntry{set(0x1A), 0x01},
    CatalogueEntry{get(0x1B), 0x1F}, CatalogueEntry{set(0x1B), 0x01},
    CatalogueEntry{set(0x20), 0x01}, CatalogueEntry{get(0x21), 0x3F},
    CatalogueEntry{set(0x21), 0x3F}, CatalogueEntry{get(0x22), 0x3F},
    CatalogueEntry{set(0x22), 0x01}, CatalogueEntry{set(0x23), 0x01},
    CatalogueEntry{set(0x24), 0x01}, CatalogueEntry{set(0x25), 0x01},
    CatalogueEntry{set(0x26), 0x02}, CatalogueEntry{set(0x27), 0x02},
    CatalogueEntry{get(0x28), 0x3F}, CatalogueEntry{set(0x28), 0x3F},
    CatalogueEntry{get(0x29), 0x3F}, CatalogueEntry{set(0x29), 0x3F},
    CatalogueEntry{get(0x2A), 0x1F}, CatalogueEntry{set(0x2A), 0x1F},
    CatalogueEntry{get(0x2B), 0x3F}, CatalogueEntry{set(0x2B), 0x3F},
    CatalogueEntry{get(0x2C), 0x3F}, CatalogueEntry{set(0x2C), 0x05},
    CatalogueEntry{get(0x2D), 0x3F}, CatalogueEntry{set(0x2D), 0x3F},
    CatalogueEntry{get(0x2E), 0x3F}, CatalogueEntry{set(0x2E), 0x3F},
    CatalogueEntry{get(0x2F), 0x3F}, CatalogueEntry{set(0x2F), 0x2F},
    CatalogueEntry{get(0x32), 0x3F}, CatalogueEntry{set(0x32), 0x3F},
    CatalogueEntry{get(0x40), 0x07}, CatalogueEntry{set(0x40), 0x01},
    CatalogueEntry{get(0x50), 0x3F}, CatalogueEntry{set(0x80), 0x3F},
    CatalogueEntry{get(0x92), 0x3F}, CatalogueEntry{set(0x92), 0x3F},
    CatalogueEntry{get(0x93), 0x05}, CatalogueEntry{set(0x93), 0x05},
    CatalogueEntry{set(0x94), 0x01}, CatalogueEntry{get(0x95), 0x05},
    CatalogueEntry{set(0x95), 0x05}, CatalogueEntry{get(0x96), 0x05},
    CatalogueEntry{set(0x96), 0x05}, CatalogueEntry{get(0x97), 0x05},
    CatalogueEntry{set(0x97), 0x05}, CatalogueEntry{get(0x98), 0x05},
    CatalogueEntry{set(0x9B), 0x05}, CatalogueEntry{get(0xFF), 0x3F},
};

// Adding or dropping an entry fails the build until this count is changed with it.
static_assert(catalogue.size() == 70);

// The linear search stops at the first match; a duplicate key would silently shadow a mask.
constexpr bool keysAreUnique() {
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        for (std::size_t j = i + 1; j < catalogue.size(); ++j) {
            if (catalogue[i].key == catalogue[j].key) {
                return false;
            }
        }
    }
    return true;
}
static_assert(keysAreUnique());

// While the pad reports 0xFF no operation may start.
static_assert(std::none_of(catalogue.begin(), catalogue.end(),
                           [](const CatalogueEntry& entry) { return (entry.mask & 0x40) != 0; }));

} // namespace

// An unlisted pair is a programming error, so it throws logic_error rather than answering 0.
std::uint8_t statusMask(std::uint8_t reportId, opDirection direction) {
    const auto key = static_cast<std::uint16_t>(static_cast<std::uint16_t>(direction) | reportId);
    const auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                                    [key](const CatalogueEntry& e) { return e.key == key; });
    if (entry == catalogue.end()) {
        throw std::logic_error("combination of reportId and opDirection is invalid");
    }
    return entry->mask;
}

// Each status maps to exactly one bit from 0x01 to 0x40. The throw after the switch is reached
// only for a value that is none of the listed enumerators.
std::uint8_t statusBit(Protocol::Status status) {
    switch (status) {
    case Protocol::Status::ready:
        return 0x01;
    case Protocol::Status::image:
        return 0x02;
    case Protocol::Status::busy2:
        return 0x04;
    case Protocol::Status::busy3:
        return 0x08;
    case Protocol::Status::busy4:
        return 0x10;
    case Protocol::Status::busy5:
        return 0x20;
    case Protocol::Status::unavailable:
        return 0x40;
    }
    throw std::logic_error("Invalid Protocol::Status value");
}

} // namespace Tabrix::Kiv
