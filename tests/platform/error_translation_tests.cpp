#include "utility/cpp/error_translation.h"
#include "utility/cpp/win32_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <libusb-1.0/libusb.h>

namespace {

using namespace Tabrix::Win32;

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

TEST(ErrorTranslation, Libusb) {
    const struct {
        int error;
        std::uint32_t code;
    } cases[] = {
        {LIBUSB_SUCCESS, 0},
        {LIBUSB_ERROR_IO, 31},
        {LIBUSB_ERROR_INVALID_PARAM, 87},
        {LIBUSB_ERROR_ACCESS, 5},
        {LIBUSB_ERROR_NO_DEVICE, 31},
        {LIBUSB_ERROR_NOT_FOUND, 2},
        {LIBUSB_ERROR_BUSY, 32},
        {LIBUSB_ERROR_TIMEOUT, 121},
        {LIBUSB_ERROR_OVERFLOW, 122},
        {LIBUSB_ERROR_PIPE, 31},
        {LIBUSB_ERROR_INTERRUPTED, 995},
        {LIBUSB_ERROR_NO_MEM, 8},
        {LIBUSB_ERROR_NOT_SUPPORTED, 50},
        {LIBUSB_ERROR_OTHER, 31},
        {-42, 31},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(win32FromLibusb(entry.error), entry.code) << "libusb " << entry.error;
    }
}

TEST(ErrorTranslation, TransferStatus) {
    const struct {
        int status;
        std::uint32_t code;
    } cases[] = {
        {LIBUSB_TRANSFER_COMPLETED, 0},   {LIBUSB_TRANSFER_ERROR, 31},
        {LIBUSB_TRANSFER_TIMED_OUT, 121}, {LIBUSB_TRANSFER_CANCELLED, 995},
        {LIBUSB_TRANSFER_STALL, 31},      {LIBUSB_TRANSFER_NO_DEVICE, 31},
        {LIBUSB_TRANSFER_OVERFLOW, 122},  {77, 31},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(win32FromTransferStatus(entry.status), entry.code) << entry.status;
    }
}

TEST(ErrorTranslation, CodesCarryTheWin32Category) {
    const auto fromErrno = errorFromErrno(EWOULDBLOCK);
    EXPECT_EQ(&fromErrno.category(), &win32api_category());
    EXPECT_EQ(fromErrno.value(), 32);
    const auto fromLibusb = errorFromLibusb(LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(&fromLibusb.category(), &win32api_category());
    EXPECT_TRUE(fromLibusb == std::errc::permission_denied);
    EXPECT_TRUE(errorFromErrno(ENOENT) == std::errc::no_such_device);
}

// Every code the tables produce has a text of its own rather than a bare number.
TEST(ErrorTranslation, ProducedCodesHaveTexts) {
    for (int error = 0; error < 140; ++error) {
        const auto code = win32FromErrno(error);
        EXPECT_NE(win32api_category().message(static_cast<int>(code)), std::to_string(code))
            << "errno " << error;
    }
    for (int error = LIBUSB_ERROR_OTHER; error <= 0; ++error) {
        const auto code = win32FromLibusb(error);
        EXPECT_NE(win32api_category().message(static_cast<int>(code)), std::to_string(code));
    }
}

} // namespace
