#include "sim/model/HidDescriptor.h"

#include <algorithm>
#include <string>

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

void item16(std::vector<std::uint8_t>& out, std::uint8_t prefix, std::uint16_t value) {
    out.insert(out.end(), {prefix, static_cast<std::uint8_t>(value & 0xFF),
                           static_cast<std::uint8_t>(value >> 8)});
}

void report(std::vector<std::uint8_t>& out, std::uint8_t id, std::uint16_t length,
            std::uint8_t mainItem) {
    out.insert(out.end(), {reportId8, id, usage8, id});
    item16(out, reportCount16, static_cast<std::uint16_t>(length - 1));
    out.insert(out.end(), {mainItem, dataVariableAbsolute});
}

} // namespace

std::vector<std::uint8_t> buildReportDescriptor(const ReportTable& reports) {
    std::vector<std::uint8_t> out;
    item16(out, usagePage16, 0xFF00); // vendor-defined
    out.insert(out.end(), {usage8, 0x01, collection, 0x01 /* application */});
    out.insert(out.end(), {logicalMinimum8, 0x00});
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

std::vector<DescriptorReport> parseReportDescriptor(std::span<const std::uint8_t> descriptor) {
    struct Globals {
        std::uint32_t reportSize = 0;
        std::uint32_t reportCount = 0;
        std::uint8_t reportId = 0;
    };
    struct Bits {
        ReportKind kind;
        std::uint8_t id;
        std::uint64_t bits;
    };
    std::vector<Globals> stack;
    Globals globals;
    std::vector<Bits> reports;
    int depth = 0;

    std::size_t position = 0;
    while (position < descriptor.size()) {
        const std::uint8_t prefix = descriptor[position];
        if (prefix == 0xFE) { // long item: size byte, tag byte, data
            if (position + 2 >= descriptor.size()) {
                throw DescriptorError("truncated long item at byte " + std::to_string(position));
            }
            position += 3u + descriptor[position + 1];
            if (position > descriptor.size()) {
                throw DescriptorError("truncated long item");
            }
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (position + 1 + size > descriptor.size()) {
            throw DescriptorError("truncated item at byte " + std::to_string(position));
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value |= static_cast<std::uint32_t>(descriptor[position + 1 + i]) << (8 * i);
        }
        const unsigned type = (prefix >> 2) & 3;
        const unsigned tag = prefix >> 4;
        position += 1 + size;

        if (type == 0) { // main
            std::optional<ReportKind> kind;
            if (tag == 0x8) {
                kind = ReportKind::input;
            } else if (tag == 0x9) {
                kind = ReportKind::output;
            } else if (tag == 0xB) {
                kind = ReportKind::feature;
            } else if (tag == 0xA) {
                ++depth;
            } else if (tag == 0xC) {
                if (--depth < 0) {
                    throw DescriptorError("End Collection without a Collection");
                }
            }
            if (kind) {
                const std::uint64_t bits =
                    std::uint64_t{globals.reportSize} * std::uint64_t{globals.reportCount};
                auto existing = std::find_if(reports.begin(), reports.end(), [&](const Bits& r) {
                    return r.kind == *kind && r.id == globals.reportId;
                });
                if (existing == reports.end()) {
                    reports.push_back({*kind, globals.reportId, bits});
                } else {
                    existing->bits += bits;
                }
            }
        } else if (type == 1) { // global
            if (tag == 0x7) {
                globals.reportSize = value;
            } else if (tag == 0x8) {
                if (value == 0 || value > 255) {
                    throw DescriptorError("report id " + std::to_string(value) + " out of range");
                }
                globals.reportId = static_cast<std::uint8_t>(value);
            } else if (tag == 0x9) {
                globals.reportCount = value;
            } else if (tag == 0xA) {
                stack.push_back(globals);
            } else if (tag == 0xB) {
                if (stack.empty()) {
                    throw DescriptorError("Pop without Push");
                }
                globals = stack.back();
                stack.pop_back();
            }
        }
    }
    if (depth != 0) {
        throw DescriptorError("unbalanced collections");
    }

    std::vector<DescriptorReport> result;
    for (const auto& r : reports) {
        const std::uint64_t bytes = (r.bits + 7) / 8;
        if (bytes > 65535) {
            throw DescriptorError("report " + std::to_string(r.id) + " is larger than 65535 bytes");
        }
        result.push_back({r.kind, r.id, static_cast<std::uint16_t>(bytes)});
    }
    return result;
}

} // namespace Tabrix::Kivsim
