/*
 * Defines five std::error_category types for failures numbered the Windows way (win32api,
 * NTSTATUS, CONFIGRET, HRESULT and Gdiplus), and the throw helpers for them. Each category is a
 * function-local static, so the process has exactly one object per category. The win32api category
 * reads texts from a small table and maps some codes onto generic std::errc conditions through a
 * sorted table. The HRESULT category has its own text table and otherwise prints the code in
 * hexadecimal. The other three print only the number. Every throw helper goes through throwIn,
 * which builds the std::system_error.
 */
#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <array>
#include <iomanip>
#include <sstream>
#include <utility>

namespace Tabrix::Win32 {
namespace {

// Texts for the codes our backends produce; any other code reads as its number.
constexpr std::array<std::pair<std::uint32_t, const char*>, 23> win32Texts{{
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {23, "Data error (cyclic redundancy check)."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {50, "The request is not supported."},
    {87, "The parameter is incorrect."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {259, "No more data is available."},
    {995, "The I/O operation has been aborted because of either a thread exit or an "
          "application request."},
    {997, "Overlapped I/O operation is in progress."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
}};

// Texts for the HRESULTs that image loading and fitting produce.
constexpr std::array<std::pair<std::uint32_t, const char*>, 10> hresultTexts{{
    {0x80004003, "Invalid pointer."},
    {0x80070002, "The system cannot find the file specified."},
    {0x80070003, "The system cannot find the path specified."},
    {0x80070005, "Access is denied."},
    {0x8007001E, "The system cannot read from the specified device."},
    {0x80070057, "The parameter is incorrect."},
    {0x800705B4, "This operation returned because the timeout period expired."},
    {0x88982F50, "The component cannot be found."},
    {0x88982F51, "The image size is out of range."},
    {0x88982F60, "The image is unrecognized or its data is damaged."},
}};

// This table must stay sorted by code, because default_error_condition searches it with
// lower_bound. For example, code 5 maps to permission_denied, so a win32api:5 error_code compares
// equal to std::errc::permission_denied. A code that is not listed keeps a condition in its own
// category.
constexpr std::array<std::pair<int, std::errc>, 44> win32Conditions{{
    {1, std::errc::invalid_argument},
    {2, std::errc::no_such_file_or_directory},
    {3, std::errc::no_such_file_or_directory},
    {4, std::errc::too_many_files_open},
    {5, std::errc::permission_denied},
    {6, std::errc::bad_file_descriptor},
    {7, std::errc::not_enough_memory},
    {8, std::errc::not_enough_memory},
    {9, std::errc::not_enough_memory},
    {10, std::errc::argument_list_too_long},
    {11, std::errc::executable_format_error},
    {12, std::errc::invalid_argument},
    {13, std::errc::invalid_argument},
    {15, std::errc::no_such_file_or_directory},
    {16, std::errc::permission_denied},
    {17, std::errc::cross_device_link},
    {18, std::errc::no_such_file_or_directory},
    {33, std::errc::permission_denied},
    {53, std::errc::no_such_file_or_directory},
    {65, std::errc::permission_denied},
    {67, std::errc::no_such_file_or_directory},
    {80, std::errc::file_exists},
    {82, std::errc::permission_denied},
    {83, std::errc::permission_denied},
    {87, std::errc::invalid_argument},
    {89, std::errc::resource_unavailable_try_again},
    {108, std::errc::permission_denied},
    {109, std::errc::broken_pipe},
    {112, std::errc::no_space_on_device},
    {114, std::errc::bad_file_descriptor},
    {128, std::errc::no_child_process},
    {129, std::errc::no_child_process},
    {130, std::errc::bad_file_descriptor},
    {131, std::errc::invalid_argument},
    {132, std::errc::permission_denied},
    {145, std::errc::directory_not_empty},
    {158, std::errc::permission_denied},
    {161, std::errc::no_such_file_or_directory},
    {164, std::errc::resource_unavailable_try_again},
    {167, std::errc::permission_denied},
    {183, std::errc::file_exists},
    {206, std::errc::no_such_file_or_directory},
    {215, std::errc::resource_unavailable_try_again},
    {1816, std::errc::not_enough_memory},
}};
// If an entry is inserted out of order, compilation stops here instead of lower_bound silently
// missing codes.
static_assert(std::is_sorted(win32Conditions.begin(), win32Conditions.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// Reads the bits as int32, so a status with its top bit set prints as a negative number; for
// example, 0xFFFFFFFF prints as "-1".
std::string signedDecimal(int value) {
    return std::to_string(static_cast<std::int32_t>(value));
}
// Reads the same bits as uint32, so -1 prints as "4294967295".
std::string unsignedDecimal(int value) {
    return std::to_string(static_cast<std::uint32_t>(value));
}

class win32api_error_category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32api"; }

    // A linear search over the 23 entries. Comparing as uint32 matches codes whatever their sign.
    // For example, 1 gives "Incorrect function.", while 40 is not listed and gives "40".
    std::string message(int code) const override {
        const auto value = static_cast<std::uint32_t>(code);
        const auto* found =
            std::find_if(win32Texts.begin(), win32Texts.end(),
                         [value](const auto& entry) { return entry.first == value; });
        return found != win32Texts.end() ? found->second : unsignedDecimal(code);
    }

    // A binary search over the sorted table. On a hit the result is the generic condition; on a
    // miss it is {code, *this}, which equals only a win32api condition with the same number.
    std::error_condition default_error_condition(int code) const noexcept override {
        const auto* found =
            std::lower_bound(win32Conditions.begin(), win32Conditions.end(), code,
                             [](const auto& entry, int wanted) { return entry.first < wanted; });
        if (found != win32Conditions.end() && found->first == code) {
            return std::make_error_condition(found->second);
        }
        return {code, *this};
    }

    // Code 2 also counts as no_such_device_or_address and no_such_device, on top of its table
    // mapping to no_such_file_or_directory. A test for either device condition therefore matches a
    // win32api:2 code. Every other code goes through the default mapping alone.
    bool equivalent(int code, const std::error_condition& condition) const noexcept override {
        if (code == 2 && (condition == std::errc::no_such_device_or_address ||
                          condition == std::errc::no_such_device)) {
            return true;
        }
        return default_error_condition(code) == condition;
    }
};

class NTSTATUS_error_category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "NTSTATUS"; }
    std::string message(int code) const override { return signedDecimal(code); }
};

class CONFIGRET_error_category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "CONFIGRET"; }
    std::string message(int code) const override { return unsignedDecimal(code); }
};

class HRESULT_error_category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "HRESULT"; }
    // The table comes first. An unlisted value prints in hexadecimal with its 0x prefix; for
    // example, 0x80004005 prints as "0x80004005". Hex output shows the bit pattern, so the cast to
    // int32 does not put a minus sign on failure codes.
    std::string message(int code) const override {
        const auto value = static_cast<std::uint32_t>(code);
        const auto* found =
            std::find_if(hresultTexts.begin(), hresultTexts.end(),
                         [value](const auto& entry) { return entry.first == value; });
        if (found != hresultTexts.end()) {
            return found->second;
        }
        std::ostringstream text;
        text << std::showbase << std::setfill('0') << std::setw(8) << std::hex
             << static_cast<std::int32_t>(code);
        return text.str();
    }
};

class Gdiplus_error_category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "Gdiplus"; }
    std::string message(int code) const override { return signedDecimal(code); }
};

// The uint32 value is stored in the int code with the same bits. Values above INT_MAX, such as
// failure HRESULTs, survive the cast, and message() turns them back into uint32.
[[noreturn]] void throwIn(const std::error_category& category, std::uint32_t value,
                          const std::string& text) {
    // libstdc++ writes ": " before the message even for an empty text.
    if (text.empty()) {
        throw std::system_error(static_cast<int>(value), category);
    }
    throw std::system_error(static_cast<int>(value), category, text);
}

} // namespace

// std::error_category compares by address, so each accessor must hand out one static instance. If
// a second instance were made, error_code comparisons between them would fail.
const std::error_category& win32api_category() noexcept {
    static const win32api_error_category_impl instance;
    return instance;
}
const std::error_category& NTSTATUS_category() noexcept {
    static const NTSTATUS_error_category_impl instance;
    return instance;
}
const std::error_category& CONFIGRET_category() noexcept {
    static const CONFIGRET_error_category_impl instance;
    return instance;
}
const std::error_category& HRESULT_category() noexcept {
    static const HRESULT_error_category_impl instance;
    return instance;
}
const std::error_category& Gdiplus_category() noexcept {
    static const Gdiplus_error_category_impl instance;
    return instance;
}

// A non-empty text becomes the prefix of what(), ahead of the category's message. An empty text
// gives the message alone.
void throw_win32api_error(std::uint32_t code, const std::string& text) {
    throwIn(win32api_category(), code, text);
}
// NTSTATUS and Gdiplus failures never carry a text, so their what() is the bare number.
void throw_NTSTATUS_error(std::uint32_t status) {
    throwIn(NTSTATUS_category(), status, {});
}
void throw_CONFIGRET_error(std::uint32_t code, const std::string& text) {
    throwIn(CONFIGRET_category(), code, text);
}
void throw_HRESULT_error(std::uint32_t value, const std::string& text) {
    throwIn(HRESULT_category(), value, text);
}
void throw_Gdiplus_error(std::int32_t status) {
    throwIn(Gdiplus_category(), static_cast<std::uint32_t>(status), {});
}

} // namespace Tabrix::Win32
