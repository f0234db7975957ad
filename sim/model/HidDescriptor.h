#pragma once

// The pad's HID report descriptor, built from its report table, and the small parser that
// turns a descriptor back into per-report lengths (what a host's HID parser reports as value
// capabilities).

#include "sim/model/Reports.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace Tabrix::Kivsim {

// One vendor-defined collection; each report is one main item of 8-bit fields.
std::vector<std::uint8_t> buildReportDescriptor(const ReportTable& reports);

enum class ReportKind { input, output, feature };

struct DescriptorReport {
    ReportKind kind;
    std::uint8_t id;
    std::uint16_t payloadBytes; // the report's length without its id byte

    friend bool operator==(const DescriptorReport&, const DescriptorReport&) = default;
};

class DescriptorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reports of a descriptor in the order of their first main item. DescriptorError for a
// truncated item, a report larger than 65535 bytes, or unbalanced collections.
std::vector<DescriptorReport> parseReportDescriptor(std::span<const std::uint8_t> descriptor);

} // namespace Tabrix::Kivsim
