#pragma once

// A HID device's report descriptor as the host holds it: read from the device on first use,
// parsed by our own parser, and kept. Every backend that reads a descriptor from its device
// answers with it, so a descriptor that does not parse fails alike everywhere.

#include "utility/cpp/platform/HidReportDescriptor.h"

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace Tabrix::Platform {

class HostReportDescriptor {
public:
    // Reads the raw descriptor from the device; its error code is passed on, and it is
    // asked again at the next use.
    using Read = std::function<std::error_code(std::vector<std::uint8_t>& bytes)>;

    explicit HostReportDescriptor(Read read, std::optional<HidReportDescriptor> parsed = {});

    // `bytes` parsed, for a backend that has them before its first use; nothing when they do
    // not parse, which their first use then reports.
    static std::optional<HidReportDescriptor> parseAhead(std::span<const std::uint8_t> bytes);

    // The value capabilities; NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA for a descriptor
    // that does not parse.
    std::error_code valueCaps(HidReportKind kind, std::vector<HidValueCap>& out);
    // Whether reports start with their id byte, for a read; win32api ERROR_INVALID_DATA for
    // a descriptor that does not parse.
    std::error_code usesReportIds(bool& out);

private:
    // Empty once the descriptor is parsed; `whenMalformed` when it does not parse.
    std::error_code load(std::error_code whenMalformed);

    Read read_;
    std::mutex mutex_;
    std::optional<HidReportDescriptor> parsed_;
};

} // namespace Tabrix::Platform
