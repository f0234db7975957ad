#pragma once

#include "utility/cpp/platform/Hints.h"
#include "utility/cpp/platform/HostReportDescriptor.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/unique_handle.h"

#include <filesystem>
#include <optional>
#include <system_error>

namespace Tabrix::Platform::Linux {

// Opens a device file for reading and writing (non-blocking, close-on-exec) and takes an
// exclusive or shared advisory lock on it: the share mode of the Windows open. A lock held
// by another opener is the sharing violation (32); open failures go through the errno table.
// A node the user may not open also gives `hints` the advice to install the udev rules.
std::error_code openLockedDeviceFile(const std::filesystem::path& path, bool exclusive,
                                     unique_fd& out, Hints& hints = Hints::process());

// Waits for one read on `fd` together with `stop`. A hang-up, error or end of file means the
// device has gone (1167); a stop set before data arrives wins over the data.
HidReadResult pollRead(int fd, std::uint8_t* buffer, std::size_t capacity, const StopEvent& stop);

// One opened /dev/hidraw* node. Reports look as they do on Windows: byte 0 is the report id,
// 0 for a device without numbered reports.
class HidrawDevice final : public HidDevice {
public:
    // `sysRoot` locates the USB device's release number (bcdDevice) in sysfs. The report
    // descriptor is read from the node on first use unless it is given.
    HidrawDevice(unique_fd fd, std::filesystem::path sysRoot,
                 std::optional<HidReportDescriptor> descriptor = std::nullopt);

private:
    std::error_code platformAttributes(HidAttributes& attributes) override;
    std::error_code platformValueCaps(HidReportKind kind, std::vector<HidValueCap>& out) override;
    // The ioctls cannot be left once under way: the kernel bounds them itself.
    std::error_code platformGetFeature(std::uint8_t* buffer, std::size_t length,
                                       std::size_t& received, const StopEvent* stop) override;
    std::error_code platformSetFeature(const std::uint8_t* buffer, std::size_t length,
                                       std::size_t& sent, const StopEvent* stop) override;
    HidReadResult platformRead(std::uint8_t* buffer, std::size_t capacity,
                               const StopEvent& stop) override;

    // The node's raw report descriptor (HIDIOCGRDESC).
    std::error_code readDescriptor(std::vector<std::uint8_t>& bytes) const;
    [[nodiscard]] std::uint16_t releaseNumber() const;

    unique_fd fd_;
    std::filesystem::path sysRoot_;
    HostReportDescriptor descriptor_;
};

} // namespace Tabrix::Platform::Linux
