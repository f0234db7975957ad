/*
 * Holds one HID report descriptor behind a mutex and parses it at most once, on first need. Both
 * queries lock and call load(), which answers at once when a parse is already held. Otherwise it
 * asks the Read callback for bytes and parses them. Only a successful parse is kept, so a read
 * failure or malformed bytes are tried again at the next query. Each query hands load() its own
 * code for malformed bytes, so the same bad descriptor fails in a different category for each
 * query.
 */
#include "utility/cpp/platform/HostReportDescriptor.h"

#include "utility/cpp/Win32Error.h"

namespace Tabrix::Platform {
namespace {

constexpr std::uint32_t HIDP_STATUS_INVALID_PREPARSED_DATA = 0xC0110001;
constexpr std::uint32_t ERROR_INVALID_DATA_CODE = 13;

} // namespace

HostReportDescriptor::HostReportDescriptor(Read read, std::optional<HidReportDescriptor> parsed)
    : read_(std::move(read)), parsed_(std::move(parsed)) {}

std::optional<HidReportDescriptor>
HostReportDescriptor::parseAhead(std::span<const std::uint8_t> bytes) {
    // A malformed descriptor becomes an empty optional here, so the object reads and parses again
    // on first use and reports the error then.
    try {
        return HidReportDescriptor::parse(bytes);
    } catch (const HidReportDescriptor::malformed&) {
        return std::nullopt;
    }
}

std::error_code HostReportDescriptor::load(std::error_code whenMalformed) {
    if (parsed_) {
        return {};
    }
    std::vector<std::uint8_t> bytes;
    if (const auto error = read_(bytes)) {
        return error;
    }
    try {
        parsed_ = HidReportDescriptor::parse(bytes);
    } catch (const HidReportDescriptor::malformed&) {
        return whenMalformed;
    }
    return {};
}

std::error_code HostReportDescriptor::valueCaps(HidReportKind kind, std::vector<HidValueCap>& out) {
    const std::lock_guard lock(mutex_);
    if (const auto error = load(Win32::make_NTSTATUS_error(HIDP_STATUS_INVALID_PREPARSED_DATA))) {
        return error;
    }
    out = parsed_->valueCaps(kind);
    return {};
}

std::error_code HostReportDescriptor::usesReportIds(bool& out) {
    const std::lock_guard lock(mutex_);
    if (const auto error = load(Win32::make_win32api_error(ERROR_INVALID_DATA_CODE))) {
        return error;
    }
    out = parsed_->usesReportIds();
    return {};
}

} // namespace Tabrix::Platform
