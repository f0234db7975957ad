/*
 * Checks the tables that turn errno values, libusb error codes and libusb transfer statuses into
 * Win32-style numeric codes, and for libusb errors and transfer statuses also into a pipe-failure
 * status. Each table-driven test walks an array of input and expected pairs and tags every
 * expectation with its input, so one run reports every mismatch rather than stopping at the first.
 * Further tests check that error codes built from these values carry win32api_category and compare
 * equal to std::errc conditions, and that every code the tables can produce has a message text.
 */
#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/Win32Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <libusb-1.0/libusb.h>

namespace {

using namespace Tabrix::Win32;

// Unlisted values at both ends, -1 and 100000, must fall to the same catch-all code 31 that EIO,
// EPIPE and EHOSTDOWN map to.
TEST(ErrorTranslation, Errno) {
    const struct {
        int error;
        std::uint32_t code;
    } cases[] = {
        {0, 0},          {ENOENT, 2},       {ENOTDIR, 3},      {EACCES, 5},
        {EPERM, 5},      {EBADF, 6},        {ENOMEM, 8},       {EIO, 31},
        {EPIPE, 31},     {EPROTO, 31},      {EWOULDBLOCK, 32}, {EBUSY, 32},
        {EINVAL, 87},    {ETIMEDOUT, 121},  {EOVERFLOW, 122},  {ENODEV, 1167},
        {ENXIO, 1167},   {ESHUTDOWN, 1167}, {ENOTTY, 1},       {EMFILE, 4},
        {EINTR, 995},    {ECANCELED, 995},  {EFAULT, 1784},    {EOPNOTSUPP, 50},
        {EHOSTDOWN, 31}, {-1, 31},          {100000, 31},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(win32FromErrno(entry.error), entry.code) << "errno " << entry.error;
    }
}

// A stall, a gone device and every other failure keep numbers of their own.
TEST(ErrorTranslation, Libusb) {
    using enum Tabrix::Platform::TransferStatus;
    const struct {
        int error;
        Tabrix::Platform::TransferStatus status;
        std::uint32_t code;
    } cases[] = {
        {LIBUSB_SUCCESS, completed, 0},
        {LIBUSB_ERROR_IO, failed, 1117},
        {LIBUSB_ERROR_INVALID_PARAM, failed, 87},
        {LIBUSB_ERROR_ACCESS, failed, 5},
        {LIBUSB_ERROR_NO_DEVICE, deviceGone, 31},
        {LIBUSB_ERROR_NOT_FOUND, failed, 2},
        {LIBUSB_ERROR_BUSY, failed, 32},
        {LIBUSB_ERROR_TIMEOUT, failed, 121},
        {LIBUSB_ERROR_OVERFLOW, failed, 122},
        {LIBUSB_ERROR_PIPE, stalled, 23},
        {LIBUSB_ERROR_INTERRUPTED, stopped, 995},
        {LIBUSB_ERROR_NO_MEM, failed, 8},
        {LIBUSB_ERROR_NOT_SUPPORTED, failed, 50},
        {LIBUSB_ERROR_OTHER, failed, 1117},
        {-42, failed, 1117},
    };
    for (const auto& entry : cases) {
        // Each libusb error yields both a status and a code; -42, an unlisted error, must fall to
        // failed with the same code as LIBUSB_ERROR_IO and LIBUSB_ERROR_OTHER.
        const auto failure = pipeFailureFromLibusb(entry.error);
        EXPECT_EQ(failure.status, entry.status) << "libusb " << entry.error;
        EXPECT_EQ(failure.code, entry.code) << "libusb " << entry.error;
        // The same column checks win32FromLibusb, so it and pipeFailureFromLibusb must give the
        // same number for every error.
        EXPECT_EQ(win32FromLibusb(entry.error), entry.code) << "libusb " << entry.error;
    }
}

// Transfer statuses have their own mapping, yet stall, cancel, time-out and overflow must give the
// same codes (23, 995, 121, 122) as the matching libusb errors above; 77 lies outside the enum and
// must become failed.
TEST(ErrorTranslation, TransferStatus) {
    using enum Tabrix::Platform::TransferStatus;
    const struct {
        int status;
        Tabrix::Platform::TransferStatus seam;
        std::uint32_t code;
    } cases[] = {
        {LIBUSB_TRANSFER_COMPLETED, completed, 0}, {LIBUSB_TRANSFER_ERROR, failed, 1117},
        {LIBUSB_TRANSFER_TIMED_OUT, failed, 121},  {LIBUSB_TRANSFER_CANCELLED, stopped, 995},
        {LIBUSB_TRANSFER_STALL, stalled, 23},      {LIBUSB_TRANSFER_NO_DEVICE, deviceGone, 31},
        {LIBUSB_TRANSFER_OVERFLOW, failed, 122},   {77, failed, 1117},
    };
    for (const auto& entry : cases) {
        const auto failure = pipeFailureFromTransferStatus(entry.status);
        EXPECT_EQ(failure.status, entry.seam) << entry.status;
        EXPECT_EQ(failure.code, entry.code) << entry.status;
    }
}

TEST(ErrorTranslation, CodesCarryTheWin32Category) {
    const auto fromErrno = errorFromErrno(EWOULDBLOCK);
    // Categories are compared by address because std::error_category objects are compared by
    // identity.
    EXPECT_EQ(&fromErrno.category(), &win32api_category());
    EXPECT_EQ(fromErrno.value(), 32);
    const auto fromLibusb = errorFromLibusb(LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(&fromLibusb.category(), &win32api_category());
    // Comparing with a std::errc goes through the category's equivalence test, so this checks that
    // win32api_category treats code 5 as permission_denied.
    EXPECT_TRUE(fromLibusb == std::errc::permission_denied);
    EXPECT_TRUE(errorFromErrno(ENOENT) == std::errc::no_such_device);
}

// Every code the tables produce has a text of its own rather than a bare number.
TEST(ErrorTranslation, ProducedCodesHaveTexts) {
    // Values 0 through 139 include errno numbers that no table lists, so the fallback code must
    // have a text too.
    for (int error = 0; error < 140; ++error) {
        const auto code = win32FromErrno(error);
        // A message equal to the bare decimal number counts as a code without text.
        EXPECT_NE(win32api_category().message(static_cast<int>(code)), std::to_string(code))
            << "errno " << error;
    }
    // LIBUSB_ERROR_OTHER is the most negative libusb error, so this walks every value up to
    // LIBUSB_SUCCESS, including the unnamed ones between them.
    for (int error = LIBUSB_ERROR_OTHER; error <= 0; ++error) {
        const auto code = win32FromLibusb(error);
        EXPECT_NE(win32api_category().message(static_cast<int>(code)), std::to_string(code));
    }
    // The transfer statuses from COMPLETED through OVERFLOW are consecutive values, so every named
    // status is covered.
    for (int status = LIBUSB_TRANSFER_COMPLETED; status <= LIBUSB_TRANSFER_OVERFLOW; ++status) {
        const auto code = pipeFailureFromTransferStatus(status).code;
        EXPECT_NE(win32api_category().message(static_cast<int>(code)), std::to_string(code));
    }
}

} // namespace
