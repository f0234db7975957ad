#pragma once

// The one place where native failures of the Linux backend become Windows-numbered codes
// (win32api category), which is what callers test and users see ("win32api:32").

#include <cstdint>
#include <system_error>

namespace Tabrix::Win32 {

// errno as set by open, flock, ioctl, read and poll on device files. EAGAIN and
// EWOULDBLOCK reach this table only from a refused lock, hence the sharing violation;
// a read that merely finds no data handles them itself. Unknown values give 31.
std::uint32_t win32FromErrno(int error) noexcept;

// libusb's error codes (LIBUSB_ERROR_*, zero or negative). Unknown values give 31.
std::uint32_t win32FromLibusb(int libusbError) noexcept;

// The status of a completed asynchronous libusb transfer (enum libusb_transfer_status).
// Completed is 0 and cancelled is 995, the code of an aborted operation.
std::uint32_t win32FromTransferStatus(int transferStatus) noexcept;

std::error_code errorFromErrno(int error) noexcept;
std::error_code errorFromLibusb(int libusbError) noexcept;

} // namespace Tabrix::Win32
