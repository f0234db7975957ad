/*
 * Parses a HID report descriptor in one pass. For each report kind and report id it finds how many
 * payload bits the report carries; it also records whether report ids are used, and the usage page
 * and usage of the first top-level application collection. HidReportDescriptor::parse builds a
 * HidDescriptorParser over the bytes and runs it; run splits the bytes into items with nextItem
 * and hands each to mainItem, globalItem or localItem by its type. Global items set the report
 * size, count and id that later Input, Output and Feature items add to the totals; local items
 * count usages until the next main item clears them. The first broken limit throws malformed with
 * the item's byte offset, and valueCaps turns the bit totals into byte lengths.
 */
#include "utility/cpp/platform/HidReportDescriptor.h"

#include <algorithm>
#include <optional>
#include <string>

namespace Tabrix::Platform {

namespace {

// The two type bits of a short item's prefix; run skips reserved items.
enum class ItemType : std::uint8_t { main = 0, global = 1, local = 2, reserved = 3 };

namespace MainTag {
constexpr std::uint8_t input = 0x8;
constexpr std::uint8_t output = 0x9;
constexpr std::uint8_t collection = 0xA;
constexpr std::uint8_t feature = 0xB;
constexpr std::uint8_t endCollection = 0xC;
} // namespace MainTag

namespace GlobalTag {
constexpr std::uint8_t usagePage = 0x0;
constexpr std::uint8_t reportSize = 0x7;
constexpr std::uint8_t reportId = 0x8;
constexpr std::uint8_t reportCount = 0x9;
constexpr std::uint8_t push = 0xA;
constexpr std::uint8_t pop = 0xB;
} // namespace GlobalTag

namespace LocalTag {
constexpr std::uint8_t usage = 0x0;
constexpr std::uint8_t usageMinimum = 0x1;
constexpr std::uint8_t usageMaximum = 0x2;
} // namespace LocalTag

// A prefix byte that starts a long item, whose next two bytes give its data size and its tag.
constexpr std::uint8_t LongItemPrefix = 0xFE;
constexpr std::uint32_t ApplicationCollection = 0x01;

// One short item as nextItem decodes it; data holds the unsigned little-endian value and is never
// sign-extended.
struct Item {
    ItemType type;
    std::uint8_t tag;
    std::uint8_t size; // data bytes: 0, 1, 2 or 4
    std::uint32_t data;
};

// The global state that Push and Pop save and restore.
struct Globals {
    std::uint16_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint8_t reportId = 0;
};

std::size_t kindIndex(HidReportKind kind) {
    return static_cast<std::size_t>(kind);
}

} // namespace

// Walks the items once; the state is what the HID item grammar needs and no more.
class HidDescriptorParser {
public:
    explicit HidDescriptorParser(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Each iteration consumes at least the prefix byte, so the loop ends; report lengths build up
    // in result_ as main items arrive.
    HidReportDescriptor run() {
        while (position_ < bytes_.size()) {
            const std::size_t itemStart = position_;
            const auto item = nextItem();
            if (!item) {
                continue; // a long item: none is defined, so it carries nothing for us
            }
            switch (item->type) {
            case ItemType::main:
                mainItem(*item, itemStart);
                break;
            case ItemType::global:
                globalItem(*item, itemStart);
                break;
            case ItemType::local:
                localItem(*item, itemStart);
                break;
            case ItemType::reserved:
                break;
            }
        }
        // Checked only after the last item, so an unclosed collection reports the descriptor's
        // length as its offset.
        if (collectionDepth_ != 0) {
            fail("collection not closed at the end", bytes_.size());
        }
        return std::move(result_);
    }

private:
    [[noreturn]] static void fail(const std::string& what, std::size_t offset) {
        throw HidReportDescriptor::malformed("HID report descriptor: " + what + " at byte " +
                                             std::to_string(offset));
    }

    std::optional<Item> nextItem() {
        const std::size_t start = position_;
        const std::uint8_t prefix = bytes_[position_++];
        if (prefix == LongItemPrefix) {
            // A long item needs its size and tag bytes; the subtraction cannot wrap, because
            // position_ is at most the size here.
            if (bytes_.size() - position_ < 2) {
                fail("truncated long item", start);
            }
            const std::size_t dataSize = bytes_[position_];
            // Skips the size and tag bytes, then the data after them is skipped whole.
            position_ += 2;
            if (bytes_.size() - position_ < dataSize) {
                fail("truncated long item", start);
            }
            position_ += dataSize;
            return std::nullopt;
        }
        const std::uint8_t sizeCode = prefix & 0x03;
        // Size codes 0, 1 and 2 mean that many data bytes, and code 3 means four. Prefix 0x75 has
        // code 1, type (0x75 >> 2) & 3 = 1 (global) and tag 0x75 >> 4 = 7, a one-byte Report Size.
        const std::uint8_t size = sizeCode == 3 ? 4 : sizeCode;
        if (bytes_.size() - position_ < size) {
            fail("truncated item", start);
        }
        std::uint32_t data = 0;
        // Little-endian: the bytes 0x00 0x01 give 0x0100.
        for (std::uint8_t i = 0; i < size; ++i) {
            data |= static_cast<std::uint32_t>(bytes_[position_ + i]) << (8 * i);
        }
        position_ += size;
        return Item{static_cast<ItemType>((prefix >> 2) & 0x03),
                    static_cast<std::uint8_t>(prefix >> 4), size, data};
    }

    void mainItem(const Item& item, std::size_t offset) {
        switch (item.tag) {
        case MainTag::input:
            addField(HidReportKind::input, offset);
            break;
        case MainTag::output:
            addField(HidReportKind::output, offset);
            break;
        case MainTag::feature:
            addField(HidReportKind::feature, offset);
            break;
        case MainTag::collection:
            // Only the first application collection opened at the top level sets the result's
            // usage; nested or later collections only change the depth.
            if (collectionDepth_ == 0 && item.data == ApplicationCollection && !applicationSeen_) {
                applicationSeen_ = true;
                // A four-byte usage's own page takes precedence over the current Usage Page
                // global.
                result_.usagePage_ = usageHasPage_ ? usagePageOfUsage_ : globals_.usagePage;
                result_.usage_ = usage_;
            }
            ++collectionDepth_;
            break;
        case MainTag::endCollection:
            if (collectionDepth_ == 0) {
                fail("end of a collection that was not opened", offset);
            }
            --collectionDepth_;
            break;
        default:
            break; // reserved main tags carry no report data
        }
        // Local items apply to the next main item only.
        usage_ = 0;
        // The reset runs after every main item, including collections, end of collection and
        // reserved tags.
        usageHasPage_ = false;
        usageCount_ = 0;
        usageMinimum_ = 0;
    }

    // Adds reportSize × reportCount bits to the report of the current id, which is slot 0 until a
    // Report ID item comes; a size of 8 and a count of 2 add 16 bits. The sum is taken in 64 bits,
    // so it cannot wrap before the check against 16383 × 8 = 131064 bits.
    void addField(HidReportKind kind, std::size_t offset) {
        auto& bits = result_.bits_[kindIndex(kind)][globals_.reportId];
        const std::uint64_t total =
            bits + static_cast<std::uint64_t>(globals_.reportSize) * globals_.reportCount;
        if (total > HidReportDescriptor::MaxReportPayloadBytes * 8) {
            fail("report longer than " +
                     std::to_string(HidReportDescriptor::MaxReportPayloadBytes) + " bytes",
                 offset);
        }
        bits = static_cast<std::uint32_t>(total);
        // The bits above are counted even here; only the field limit skips items that have no
        // usage.
        if (usageCount_ == 0) {
            return; // padding: the kernel keeps no field for it
        }
        auto& fields = fields_[kindIndex(kind)][globals_.reportId];
        // A report may hold at most 256 fields with usages; the 257th fails.
        if (fields == HidReportDescriptor::MaxFieldsPerReport) {
            fail("more than " + std::to_string(HidReportDescriptor::MaxFieldsPerReport) +
                     " fields in report " + std::to_string(globals_.reportId),
                 offset);
        }
        ++fields;
    }

    void globalItem(const Item& item, std::size_t offset) {
        switch (item.tag) {
        case GlobalTag::usagePage:
            // Only the low 16 bits of the page are kept.
            globals_.usagePage = static_cast<std::uint16_t>(item.data);
            break;
        case GlobalTag::reportSize:
            if (item.data > HidReportDescriptor::MaxReportSizeBits) {
                fail("report size " + std::to_string(item.data) + " too large", offset);
            }
            globals_.reportSize = item.data;
            break;
        case GlobalTag::reportCount:
            if (item.data > HidReportDescriptor::MaxReportCount) {
                fail("report count " + std::to_string(item.data) + " too large", offset);
            }
            globals_.reportCount = item.data;
            break;
        case GlobalTag::reportId:
            // Zero is rejected and one byte holds the id, so only 1 to 255 pass; any Report ID at
            // all marks reports as prefixed by their id.
            if (item.data == 0 || item.data > 255) {
                fail("report id " + std::to_string(item.data) + " out of range", offset);
            }
            globals_.reportId = static_cast<std::uint8_t>(item.data);
            result_.usesReportIds_ = true;
            break;
        case GlobalTag::push:
            // At most four saved states; a fifth Push without a Pop fails.
            if (stack_.size() == HidReportDescriptor::MaxPushDepth) {
                fail("push nested too deep", offset);
            }
            stack_.push_back(globals_);
            break;
        case GlobalTag::pop:
            if (stack_.empty()) {
                fail("pop without push", offset);
            }
            // Pop restores size, count, id and page together.
            globals_ = stack_.back();
            stack_.pop_back();
            break;
        default:
            break; // logical and physical ranges, units: no bearing on lengths
        }
    }

    void localItem(const Item& item, std::size_t offset) {
        switch (item.tag) {
        case LocalTag::usage:
            if (usageCount_ == HidReportDescriptor::MaxUsages) {
                fail("more than " + std::to_string(HidReportDescriptor::MaxUsages) + " usages",
                     offset);
            }
            ++usageCount_;
            // Only the first usage before a main item is kept for the application collection,
            // though every usage counts towards the limit.
            if (usage_ == 0) {
                usage_ = static_cast<std::uint16_t>(item.data);
                // A four-byte usage names its own page in the upper half.
                usageHasPage_ = item.size == 4;
                usagePageOfUsage_ = static_cast<std::uint16_t>(item.data >> 16);
            }
            break;
        case LocalTag::usageMinimum:
            usageMinimum_ = item.data;
            break;
        case LocalTag::usageMaximum: {
            // The kernel cuts a range at the limit; only one that finds no room left fails.
            const std::uint64_t range =
                item.data >= usageMinimum_ ? std::uint64_t{item.data} - usageMinimum_ + 1 : 0;
            // Example: a minimum of 1 and a maximum of 8 give a range of 8, and a maximum below
            // the minimum gives 0. With 12280 usages already counted, room is 8, so a range of 100
            // adds only 8.
            const std::uint32_t room = HidReportDescriptor::MaxUsages - usageCount_;
            if (room == 0) {
                fail("no usage left for a usage range", offset);
            }
            usageCount_ += static_cast<std::uint32_t>(std::min<std::uint64_t>(range, room));
            break;
        }
        default:
            break;
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    HidReportDescriptor result_;
    Globals globals_;
    std::vector<Globals> stack_;
    std::size_t collectionDepth_ = 0;
    bool applicationSeen_ = false;
    std::uint16_t usage_ = 0;
    bool usageHasPage_ = false;
    std::uint16_t usagePageOfUsage_ = 0;
    std::uint32_t usageCount_ = 0; // usages of the next main item
    std::uint32_t usageMinimum_ = 0;
    // Fields with usages per kind and report id.
    std::array<std::array<std::uint16_t, 256>, 3> fields_{};
};

HidReportDescriptor HidReportDescriptor::parse(std::span<const std::uint8_t> bytes) {
    return HidDescriptorParser(bytes).run();
}

// Rounds each report's bits up to whole bytes: 12 bits give (12 + 7) / 8 = 2. Id 0 holds the
// reports sent without a report id.
std::vector<HidValueCap> HidReportDescriptor::valueCaps(HidReportKind kind) const {
    std::vector<HidValueCap> caps;
    const auto& bits = bits_[kindIndex(kind)];
    for (std::size_t id = 0; id < bits.size(); ++id) {
        if (bits[id] != 0) {
            caps.push_back(
                {static_cast<std::uint8_t>(id), static_cast<std::uint16_t>((bits[id] + 7) / 8)});
        }
    }
    return caps;
}

} // namespace Tabrix::Platform
