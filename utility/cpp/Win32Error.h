/*
 * Declares the error categories through which Windows-numbered failures reach std::error_code and
 * std::system_error, together with the named codes that the backends produce. The throw_ functions
 * raise a std::system_error in the matching category. The make_ functions only build the
 * error_code, for callers that return their failure instead of throwing it.
 */
#pragma once

#include "utility/cpp/Export.h"

#include <cstdint>
#include <string>
#include <system_error>

// Error categories of the platform failures the user sees ("connect failed win32api:32").
// The numbers are the Windows ones; each backend translates its native failures into them.
namespace Tabrix::Win32 {

/// Win32 error codes the backends produce.
inline constexpr std::uint32_t ERROR_SUCCESS_CODE = 0;
// The texts for these codes, and their std::errc mappings, live in the tables of Win32Error.cpp. A
// new code that is not added there reads as its bare number.
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE_CODE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY_CODE = 8;
inline constexpr std::uint32_t ERROR_CRC_CODE = 23; ///< a pipe transfer the device stalled
inline constexpr std::uint32_t ERROR_GEN_FAILURE_CODE = 31;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION_CODE = 32;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER_CODE = 122;
inline constexpr std::uint32_t ERROR_SEM_TIMEOUT_CODE = 121;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS_CODE = 259;
inline constexpr std::uint32_t ERROR_IO_PENDING_CODE = 997;
inline constexpr std::uint32_t ERROR_OPERATION_ABORTED_CODE = 995;
inline constexpr std::uint32_t ERROR_IO_DEVICE_CODE = 1117;
inline constexpr std::uint32_t ERROR_NOT_FOUND_CODE = 1168;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED_CODE = 1167;
inline constexpr std::uint32_t ERROR_INVALID_USER_BUFFER_CODE = 1784;

/// CONFIGRET values.
inline constexpr std::uint32_t CR_SUCCESS_CODE = 0x00;
// CONFIGRET values have no text table, so their messages are the unsigned number.
inline constexpr std::uint32_t CR_FAILURE_CODE = 0x13;
inline constexpr std::uint32_t CR_NO_SUCH_DEVNODE_CODE = 0x0D;
inline constexpr std::uint32_t CR_NO_SUCH_VALUE_CODE = 0x25;

KIV_EXPORT const std::error_category& win32api_category() noexcept;
KIV_EXPORT const std::error_category& NTSTATUS_category() noexcept;
KIV_EXPORT const std::error_category& CONFIGRET_category() noexcept;
KIV_EXPORT const std::error_category& HRESULT_category() noexcept;
KIV_EXPORT const std::error_category& Gdiplus_category() noexcept;

// The default empty text gives an exception whose what() holds only the category's message.
[[noreturn]] KIV_EXPORT void throw_win32api_error(std::uint32_t code, const std::string& text = {});
[[noreturn]] KIV_EXPORT void throw_NTSTATUS_error(std::uint32_t status);
[[noreturn]] KIV_EXPORT void throw_CONFIGRET_error(std::uint32_t code,
                                                   const std::string& text = {});
[[noreturn]] KIV_EXPORT void throw_HRESULT_error(std::uint32_t value, const std::string& text = {});
[[noreturn]] KIV_EXPORT void throw_Gdiplus_error(std::int32_t status);

// The cast keeps the bits, so any uint32 code fits, and nothing is thrown.
inline std::error_code make_win32api_error(std::uint32_t code) noexcept {
    return {static_cast<int>(code), win32api_category()};
}
// Gives the signed decimal text when its message is read.
inline std::error_code make_NTSTATUS_error(std::uint32_t status) noexcept {
    return {static_cast<int>(status), NTSTATUS_category()};
}

} // namespace Tabrix::Win32
