#pragma once

// The pad's HID report descriptor, built from its report table. The pad library's parser
// (Platform::HidReportDescriptor) reads it back, as a host's HID parser would.

#include "sim/model/Reports.h"

#include <cstdint>
#include <vector>

namespace Tabrix::Kivsim {

// One vendor-defined collection; each report is one main item of 8-bit fields.
std::vector<std::uint8_t> buildReportDescriptor(const ReportTable& reports);

} // namespace Tabrix::Kivsim
