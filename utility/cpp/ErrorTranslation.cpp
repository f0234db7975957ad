/*
 * Turns native failures of the Linux backend into Windows-numbered codes by searching three
 * constant tables: errno values, libusb error codes and libusb transfer statuses. The libusb
 * tables give a PipeFailure, a transfer status paired with the code, so callers can tell a stall
 * or a lost device from other failures; win32FromLibusb keeps only the code. Every lookup has a
 * fallback, so no input is rejected.
 */
#include "utility/cpp/ErrorTranslation.h"

#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <libusb-1.0/libusb.h>
#include <utility>

namespace Tabrix::Win32 {
namespace {

// Windows system error numbers of these names, needed by the errno table alongside the
// ERROR_*_CODE constants from the included headers.
constexpr std::uint32_t ERROR_INVALID_FUNCTION_CODE = 1;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND_CODE = 3;
constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES_CODE = 4;
constexpr std::uint32_t ERROR_NOT_SUPPORTED_CODE = 50;

// A USB device that stalls, babbles or garbles a transfer is a device that "is not
// functioning" (31), as WinUSB and the HID class driver report it. EBUSY only comes from
// an interface or node that another opener holds, hence the sharing violation.
constexpr std::array<std::pair<int, std::uint32_t>, 29> errnoTable{{
    {0, ERROR_SUCCESS_CODE},
    {EPERM, ERROR_ACCESS_DENIED_CODE},
    {ENOENT, ERROR_FILE_NOT_FOUND_CODE},
    {EINTR, ERROR_OPERATION_ABORTED_CODE},
    {EIO, ERROR_GEN_FAILURE_CODE},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED_CODE},
    {EBADF, ERROR_INVALID_HANDLE_CODE},
    {EAGAIN, ERROR_SHARING_VIOLATION_CODE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY_CODE},
    {EACCES, ERROR_ACCESS_DENIED_CODE},
    {EFAULT, ERROR_INVALID_USER_BUFFER_CODE},
    {EBUSY, ERROR_SHARING_VIOLATION_CODE},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED_CODE},
    {ENOTDIR, ERROR_PATH_NOT_FOUND_CODE},
    {EISDIR, ERROR_ACCESS_DENIED_CODE},
    {EINVAL, ERROR_INVALID_PARAMETER_CODE},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES_CODE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES_CODE},
    {ENOTTY, ERROR_INVALID_FUNCTION_CODE},
    {EPIPE, ERROR_GEN_FAILURE_CODE},
    {ENOSYS, ERROR_NOT_SUPPORTED_CODE},
    {ETIME, ERROR_SEM_TIMEOUT_CODE},
    {EPROTO, ERROR_GEN_FAILURE_CODE},
    {EOVERFLOW, ERROR_INSUFFICIENT_BUFFER_CODE},
    {EILSEQ, ERROR_GEN_FAILURE_CODE},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED_CODE},
    {ESHUTDOWN, ERROR_DEVICE_NOT_CONNECTED_CODE},
    {ETIMEDOUT, ERROR_SEM_TIMEOUT_CODE},
    {ECANCELED, ERROR_OPERATION_ABORTED_CODE},
}};
// EAGAIN has one row; were the two names different, EWOULDBLOCK would fall to the unknown-value
// code, so the build stops instead.
static_assert(EWOULDBLOCK == EAGAIN, "one entry serves both names");

using Platform::TransferStatus;

// A row of the libusb tables: the libusb value to match and the status and code it stands for.
struct PipeEntry {
    int native;
    PipeFailure failure;
};

// A vanished device is 31, the number WinUSB gives it; a stall has a number of its own (a
// stalled pipe is cleared and used again, a gone device is not), and so has every other
// failure of the bus (1117), so that no failure reads as the device's removal.
constexpr std::array<PipeEntry, 14> libusbTable{{
    {LIBUSB_SUCCESS, {TransferStatus::completed, ERROR_SUCCESS_CODE}},
    {LIBUSB_ERROR_IO, {TransferStatus::failed, ERROR_IO_DEVICE_CODE}},
    {LIBUSB_ERROR_INVALID_PARAM, {TransferStatus::failed, ERROR_INVALID_PARAMETER_CODE}},
    {LIBUSB_ERROR_ACCESS, {TransferStatus::failed, ERROR_ACCESS_DENIED_CODE}},
    {LIBUSB_ERROR_NO_DEVICE, {TransferStatus::deviceGone, ERROR_GEN_FAILURE_CODE}},
    {LIBUSB_ERROR_NOT_FOUND, {TransferStatus::failed, ERROR_FILE_NOT_FOUND_CODE}},
    {LIBUSB_ERROR_BUSY, {TransferStatus::failed, ERROR_SHARING_VIOLATION_CODE}},
    {LIBUSB_ERROR_TIMEOUT, {TransferStatus::failed, ERROR_SEM_TIMEOUT_CODE}},
    {LIBUSB_ERROR_OVERFLOW, {TransferStatus::failed, ERROR_INSUFFICIENT_BUFFER_CODE}},
    {LIBUSB_ERROR_PIPE, {TransferStatus::stalled, ERROR_CRC_CODE}},
    {LIBUSB_ERROR_INTERRUPTED, {TransferStatus::stopped, ERROR_OPERATION_ABORTED_CODE}},
    {LIBUSB_ERROR_NO_MEM, {TransferStatus::failed, ERROR_NOT_ENOUGH_MEMORY_CODE}},
    {LIBUSB_ERROR_NOT_SUPPORTED, {TransferStatus::failed, ERROR_NOT_SUPPORTED_CODE}},
    {LIBUSB_ERROR_OTHER, {TransferStatus::failed, ERROR_IO_DEVICE_CODE}},
}};

// Finished transfers end with these statuses; each shares its status and code with the matching
// libusb error (STALL with ERROR_PIPE, NO_DEVICE with ERROR_NO_DEVICE, CANCELLED with
// ERROR_INTERRUPTED), so a failure reads alike whichever path reports it.
constexpr std::array<PipeEntry, 7> transferStatusTable{{
    {LIBUSB_TRANSFER_COMPLETED, {TransferStatus::completed, ERROR_SUCCESS_CODE}},
    {LIBUSB_TRANSFER_ERROR, {TransferStatus::failed, ERROR_IO_DEVICE_CODE}},
    {LIBUSB_TRANSFER_TIMED_OUT, {TransferStatus::failed, ERROR_SEM_TIMEOUT_CODE}},
    {LIBUSB_TRANSFER_CANCELLED, {TransferStatus::stopped, ERROR_OPERATION_ABORTED_CODE}},
    {LIBUSB_TRANSFER_STALL, {TransferStatus::stalled, ERROR_CRC_CODE}},
    {LIBUSB_TRANSFER_NO_DEVICE, {TransferStatus::deviceGone, ERROR_GEN_FAILURE_CODE}},
    {LIBUSB_TRANSFER_OVERFLOW, {TransferStatus::failed, ERROR_INSUFFICIENT_BUFFER_CODE}},
}};

// The first matching row wins. An unlisted value, such as a code newer than the table, gives
// {failed, ERROR_IO_DEVICE_CODE}.
template <std::size_t N>
PipeFailure lookUpPipe(const std::array<PipeEntry, N>& table, int value) noexcept {
    const auto* found = std::find_if(table.begin(), table.end(),
                                     [value](const auto& entry) { return entry.native == value; });
    return found != table.end() ? found->failure
                                : PipeFailure{TransferStatus::failed, ERROR_IO_DEVICE_CODE};
}

// Unlisted errno values give ERROR_GEN_FAILURE_CODE: ERANGE, absent from the table, gives that,
// while EBUSY gives ERROR_SHARING_VIOLATION_CODE.
template <std::size_t N>
std::uint32_t lookUp(const std::array<std::pair<int, std::uint32_t>, N>& table,
                     int value) noexcept {
    const auto* found = std::find_if(table.begin(), table.end(),
                                     [value](const auto& entry) { return entry.first == value; });
    return found != table.end() ? found->second : ERROR_GEN_FAILURE_CODE;
}

} // namespace

std::uint32_t win32FromErrno(int error) noexcept {
    return lookUp(errnoTable, error);
}
PipeFailure pipeFailureFromLibusb(int libusbError) noexcept {
    return lookUpPipe(libusbTable, libusbError);
}
PipeFailure pipeFailureFromTransferStatus(int transferStatus) noexcept {
    return lookUpPipe(transferStatusTable, transferStatus);
}
// Drops the status: LIBUSB_ERROR_PIPE gives ERROR_CRC_CODE alone, so callers that must tell a
// stall from other failures use pipeFailureFromLibusb instead.
std::uint32_t win32FromLibusb(int libusbError) noexcept {
    return pipeFailureFromLibusb(libusbError).code;
}

// Only an input of 0 reaches ERROR_SUCCESS_CODE here; every other value, listed or not, becomes a
// failure code in the win32api category.
std::error_code errorFromErrno(int error) noexcept {
    return make_win32api_error(win32FromErrno(error));
}
std::error_code errorFromLibusb(int libusbError) noexcept {
    return make_win32api_error(win32FromLibusb(libusbError));
}

} // namespace Tabrix::Win32
