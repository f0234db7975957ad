/*
 * Checks the Win32 error categories: their names and single instances, the text each gives for a
 * value, which Win32 codes map to generic std::errc conditions, the throw helpers that build a
 * std::system_error's what(), and how an error_code streams. Each test keeps its cases in a table
 * of structs walked by one loop, so a new code or category is one more row. Values are written as
 * uint32_t and cast to int where an error_code is made, so codes with the top bit set reach the
 * category as negative ints. The expected texts show which categories print that int signed and
 * which print it unsigned.
 */
#include "utility/cpp/Win32Error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

namespace {

using namespace Tabrix::Win32;

// Lets the tables below name a Win32 code by its number alone, written as uint32_t so codes above
// INT_MAX need no cast at the call.
std::error_code win32(std::uint32_t code) {
    return make_win32api_error(code);
}

// Compares each accessor's name() with the expected string and calls the accessor twice to check
// that it hands back the same object by address, which std::error_category equality relies on. The
// last two checks show that one number in two categories makes unequal categories and unequal
// codes.
TEST(ErrorCategories, NamesAndSingleInstances) {
    const struct {
        const std::error_category& (*accessor)() noexcept;
        const char* name;
    } cases[] = {
        {win32api_category, "win32api"},   {NTSTATUS_category, "NTSTATUS"},
        {CONFIGRET_category, "CONFIGRET"}, {HRESULT_category, "HRESULT"},
        {Gdiplus_category, "Gdiplus"},
    };
    for (const auto& entry : cases) {
        EXPECT_STREQ(entry.accessor().name(), entry.name);
        EXPECT_EQ(&entry.accessor(), &entry.accessor()) << entry.name;
    }
    EXPECT_NE(win32api_category(), NTSTATUS_category());
    EXPECT_NE(std::error_code(5, win32api_category()), std::error_code(5, CONFIGRET_category()));
}

// Each row gives a category, a raw value and the exact message(). The value goes through
// static_cast<int> as error_code stores it, so 0xC0000001 arrives as -1073741823, which NTSTATUS
// prints as it is, while win32api and CONFIGRET print 0xFFFFFFFF as the unsigned 4294967295 and
// Gdiplus prints it as -1.
TEST(ErrorCategories, MessagesOfEachCategory) {
    const struct {
        const std::error_category& category;
        std::uint32_t value;
        const char* message;
    } cases[] = {
        {win32api_category(), 0, "The operation completed successfully."},
        {win32api_category(), 5, "Access is denied."},
        {win32api_category(), 32,
         "The process cannot access the file because it is being used by another process."},
        {win32api_category(), 1167, "The device is not connected."},
        // No text of ours: the number, unsigned.
        {win32api_category(), 0x20000001, "536870913"},
        {win32api_category(), 12002, "12002"},
        {win32api_category(), 0xFFFFFFFF, "4294967295"},
        {NTSTATUS_category(), 0xC0000001, "-1073741823"},
        {NTSTATUS_category(), 0x00110000, "1114112"},
        {CONFIGRET_category(), 13, "13"},
        {CONFIGRET_category(), 0xFFFFFFFF, "4294967295"},
        {Gdiplus_category(), 2, "2"},
        {Gdiplus_category(), 0xFFFFFFFF, "-1"},
        {HRESULT_category(), 0x88982F50, "The component cannot be found."},
        {HRESULT_category(), 0x80070002, "The system cannot find the file specified."},
        {HRESULT_category(), 0x88982F51, "The image size is out of range."},
        // Unknown HRESULTs: hexadecimal with the prefix, padded to eight characters before
        // the prefix.
        {HRESULT_category(), 0x80004005, "0x80004005"},
        {HRESULT_category(), 0xC00D36B4, "0xc00d36b4"},
        {HRESULT_category(), 0x1, "000000x1"},
        {HRESULT_category(), 0x00ABCDEF, "0xabcdef"},
    };
    // The category name and raw value in the failure message say which row failed, since the rows
    // carry no other label.
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.category.message(static_cast<int>(entry.value)), entry.message)
            << entry.category.name() << " " << entry.value;
    }
}

// With the top bit set the value already fills eight hex digits, so the text must be the prefix
// plus eight lowercase hex digits, ten characters in all; only the shape is checked, not the exact
// digits.
TEST(ErrorCategories, UnknownNegativeHresultIsTenCharacters) {
    for (const std::uint32_t value : {0x80000000u, 0x8007001Fu, 0xFFFFFFFFu, 0x98765432u}) {
        const std::string text = HRESULT_category().message(static_cast<int>(value));
        EXPECT_EQ(text.size(), 10u) << text;
        EXPECT_EQ(text.substr(0, 2), "0x") << text;
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 2), std::string::npos) << text;
    }
}

// The whole table of Win32 codes that stand for generic conditions.
TEST(ErrorCategories, Win32DefaultConditions) {
    using std::errc;
    // Each row pairs a Win32 code with the std::errc condition that default_error_condition must
    // give; the same code must also compare equal to that errc through error_code's == with an
    // error_condition.
    const struct {
        std::uint32_t code;
        errc condition;
    } mapped[] = {
        {1, errc::invalid_argument},
        {12, errc::invalid_argument},
        {13, errc::invalid_argument},
        {87, errc::invalid_argument},
        {131, errc::invalid_argument},
        {2, errc::no_such_file_or_directory},
        {3, errc::no_such_file_or_directory},
        {15, errc::no_such_file_or_directory},
        {18, errc::no_such_file_or_directory},
        {53, errc::no_such_file_or_directory},
        {67, errc::no_such_file_or_directory},
        {161, errc::no_such_file_or_directory},
        {206, errc::no_such_file_or_directory},
        {4, errc::too_many_files_open},
        {5, errc::permission_denied},
        {16, errc::permission_denied},
        {33, errc::permission_denied},
        {65, errc::permission_denied},
        {82, errc::permission_denied},
        {83, errc::permission_denied},
        {108, errc::permission_denied},
        {132, errc::permission_denied},
        {158, errc::permission_denied},
        {167, errc::permission_denied},
        {6, errc::bad_file_descriptor},
        {114, errc::bad_file_descriptor},
        {130, errc::bad_file_descriptor},
        {7, errc::not_enough_memory},
        {8, errc::not_enough_memory},
        {9, errc::not_enough_memory},
        {1816, errc::not_enough_memory},
        {10, errc::argument_list_too_long},
        {11, errc::executable_format_error},
        {17, errc::cross_device_link},
        {80, errc::file_exists},
        {183, errc::file_exists},
        {89, errc::resource_unavailable_try_again},
        {164, errc::resource_unavailable_try_again},
        {215, errc::resource_unavailable_try_again},
        {109, errc::broken_pipe},
        {112, errc::no_space_on_device},
        {128, errc::no_child_process},
        {129, errc::no_child_process},
        {145, errc::directory_not_empty},
    };
    // Pins the row count at 44, so adding or removing a row fails to build until the count is
    // updated. The second loop probes codes next to mapped ones, such as 14 and 19 beside 13, 15
    // and 18, and 1815 and 1817 around 1816.
    static_assert(std::size(mapped) == 44);
    for (const auto& entry : mapped) {
        const auto code = win32(entry.code);
        EXPECT_EQ(code.default_error_condition(), std::make_error_condition(entry.condition))
            << entry.code;
        EXPECT_TRUE(code == entry.condition) << entry.code;
    }

    // Everything else keeps its own number and category.
    for (const std::uint32_t code : {0u, 14u, 19u, 31u, 32u, 50u, 1167u, 1815u, 1817u}) {
        // An unmapped code gives a condition with its own number in win32api_category, so it
        // matches no generic errc.
        EXPECT_EQ(win32(code).default_error_condition(),
                  std::error_condition(static_cast<int>(code), win32api_category()))
            << code;
    }
}

// Code 2 also equals no_such_device and no_such_device_or_address besides its default condition,
// so the category's equivalent() must accept more than default_error_condition() alone gives. Code
// 3, mapped to the same no_such_file_or_directory, gets no such extra match, and neither does
// 1167.
TEST(ErrorCategories, FileNotFoundAlsoMeansNoSuchDevice) {
    EXPECT_TRUE(win32(2) == std::errc::no_such_file_or_directory);
    EXPECT_TRUE(win32(2) == std::errc::no_such_device);
    EXPECT_TRUE(win32(2) == std::errc::no_such_device_or_address);
    EXPECT_TRUE(win32(3) == std::errc::no_such_file_or_directory);
    EXPECT_FALSE(win32(3) == std::errc::no_such_device);
    EXPECT_FALSE(win32(3) == std::errc::no_such_device_or_address);
    EXPECT_FALSE(win32(1167) == std::errc::no_such_device);
}

// Only win32api maps to generic conditions: NTSTATUS 5 and CONFIGRET 2 share numbers with mapped
// Win32 codes yet match no errc, and CONFIGRET 13 keeps a default condition in its own category.
TEST(ErrorCategories, OtherCategoriesKeepStandardConditions) {
    EXPECT_FALSE(std::error_code(5, NTSTATUS_category()) == std::errc::permission_denied);
    EXPECT_FALSE(std::error_code(2, CONFIGRET_category()) == std::errc::no_such_device);
    EXPECT_EQ(std::error_code(13, CONFIGRET_category()).default_error_condition(),
              std::error_condition(13, CONFIGRET_category()));
}

// Runs raise and returns the system_error it throws. If nothing is thrown, the test is marked
// failed and an empty error_code is returned so the caller's checks still run; an exception of any
// other type passes through and ends the test.
std::system_error caught(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const std::system_error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    return std::system_error(std::error_code());
}

// Each row checks that a throw helper stores its number in the right category and builds what() as
// the optional context, a colon and a space, then the category's message. Without context, what()
// is the message alone, so throw_win32api_error(5) gives Access is denied.
TEST(ErrorCategories, ThrowHelpersComposeWhat) {
    const struct {
        std::function<void()> raise;
        const std::error_category& category;
        std::uint32_t value;
        const char* what;
    } cases[] = {
        {[] { throw_win32api_error(31, "ReadFile"); }, win32api_category(), 31,
         "ReadFile: A device attached to the system is not functioning."},
        {[] { throw_win32api_error(5); }, win32api_category(), 5, "Access is denied."},
        {[] { throw_win32api_error(0x20000001, "WinUsb_Initialize"); }, win32api_category(),
         0x20000001, "WinUsb_Initialize: 536870913"},
        {[] { throw_NTSTATUS_error(0xC0110001); }, NTSTATUS_category(), 0xC0110001, "-1072627711"},
        {[] { throw_CONFIGRET_error(0x0D); }, CONFIGRET_category(), 0x0D, "13"},
        {[] { throw_CONFIGRET_error(0x0D, "CM_Get_Device_ID"); }, CONFIGRET_category(), 0x0D,
         "CM_Get_Device_ID: 13"},
        {[] { throw_HRESULT_error(0x88982F50, "CreateDecoderFromFilename"); }, HRESULT_category(),
         0x88982F50, "CreateDecoderFromFilename: The component cannot be found."},
        {[] { throw_Gdiplus_error(7); }, Gdiplus_category(), 7, "7"},
    };
    for (const auto& entry : cases) {
        const auto error = caught(entry.raise);
        // Categories are compared by address because each accessor returns a single instance.
        EXPECT_EQ(&error.code().category(), &entry.category) << entry.what;
        // Read back as uint32_t, so a row like 0xC0110001 matches even though error_code stored it
        // as a negative int.
        EXPECT_EQ(static_cast<std::uint32_t>(error.code().value()), entry.value) << entry.what;
        EXPECT_STREQ(error.what(), entry.what);
    }
}

// error_code's operator<< writes the category name, a colon and value() as a signed int, so
// NTSTATUS 0xC0000001 shows as -1073741823.
TEST(ErrorCategories, StreamOutputIsNameColonValue) {
    const struct {
        std::error_code code;
        const char* text;
    } cases[] = {
        {win32(32), "win32api:32"},
        {std::error_code(0x0D, CONFIGRET_category()), "CONFIGRET:13"},
        {std::error_code(static_cast<int>(0xC0000001), NTSTATUS_category()),
         "NTSTATUS:-1073741823"},
    };
    for (const auto& entry : cases) {
        std::ostringstream out;
        out << entry.code;
        EXPECT_EQ(out.str(), entry.text);
    }
}

} // namespace
