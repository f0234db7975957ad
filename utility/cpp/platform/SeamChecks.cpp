// The rules every backend shares, applied once above them.

#include "utility/cpp/platform/Platform.h"

#include "utility/cpp/win32_error.h"

namespace Tabrix::Platform {
namespace {

std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

} // namespace

std::error_code HidDevice::attributes(HidAttributes& attributes) {
    return platformAttributes(attributes);
}

std::error_code HidDevice::valueCaps(HidReportKind kind, std::vector<HidValueCap>& out) {
    std::vector<HidValueCap> caps;
    if (const auto error = platformValueCaps(kind, caps)) {
        return error;
    }
    out = std::move(caps);
    return {};
}

std::error_code HidDevice::getFeature(std::uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr || length == 0) {
        return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
    }
    std::size_t received = 0;
    if (const auto error = platformGetFeature(buffer, length, received)) {
        return error;
    }
    return received < length ? win32(Win32::ERROR_GEN_FAILURE_CODE) : std::error_code{};
}

std::error_code HidDevice::setFeature(const std::uint8_t* buffer, std::size_t length) {
    if (buffer == nullptr || length == 0) {
        return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
    }
    std::size_t sent = 0;
    if (const auto error = platformSetFeature(buffer, length, sent)) {
        return error;
    }
    return sent < length ? win32(Win32::ERROR_GEN_FAILURE_CODE) : std::error_code{};
}

HidReadResult HidDevice::read(std::uint8_t* buffer, std::size_t capacity, const StopEvent& stop) {
    if (buffer == nullptr || capacity == 0) {
        HidReadResult refused;
        refused.error = win32(Win32::ERROR_INVALID_USER_BUFFER_CODE);
        refused.stage = IoStage::submit;
        return refused;
    }
    return platformRead(buffer, capacity, stop);
}

} // namespace Tabrix::Platform
