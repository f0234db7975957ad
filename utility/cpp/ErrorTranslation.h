#pragma once

#include "utility/cpp/Export.h"

// The one place where native failures of the Linux backend become Windows-numbered codes
// (win32api category), which is what callers test and users see ("win32api:32").

#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <system_error>

namespace Tabrix::Win32 {

/// errno as set by open, flock, ioctl, read and poll on device files. EAGAIN and
/// EWOULDBLOCK reach this table only from a refused lock, hence the sharing violation;
/// a read that merely finds no data handles them itself. Unknown values give 31.
KIV_EXPORT std::uint32_t win32FromErrno(int error) noexcept;

/// What a libusb failure means for a pipe transfer, in the seam's words (Platform.h).
struct PipeFailure {
    Platform::TransferStatus status = Platform::TransferStatus::completed;
    std::uint32_t code = 0; ///< win32api
};

/// libusb's error codes (LIBUSB_ERROR_*, zero or negative), from a call that starts a
/// transfer, handles its events, or opens and claims an interface. Unknown values are an
/// I/O device error (1117).
KIV_EXPORT PipeFailure pipeFailureFromLibusb(int libusbError) noexcept;
/// The status a finished asynchronous transfer ends with (enum libusb_transfer_status).
KIV_EXPORT PipeFailure pipeFailureFromTransferStatus(int transferStatus) noexcept;

/// pipeFailureFromLibusb's number alone, for the calls that are no transfer.
KIV_EXPORT std::uint32_t win32FromLibusb(int libusbError) noexcept;

KIV_EXPORT std::error_code errorFromErrno(int error) noexcept;
KIV_EXPORT std::error_code errorFromLibusb(int libusbError) noexcept;

} // namespace Tabrix::Win32
