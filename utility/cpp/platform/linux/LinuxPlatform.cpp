/*
 * Puts the Linux backend behind the Platform interface. Enumeration comes from a SysfsDeviceTree
 * rooted at root_, and HID opens go through a locked hidraw node. USB pipes use the libusb binding
 * loaded at run time, and device-change notices come from udev. Tests can point the udev database
 * elsewhere; otherwise the tree looks under root.
 */
#include "utility/cpp/platform/linux/LinuxPlatform.h"

#include "utility/cpp/WinusbDll.h"
#include "utility/cpp/platform/linux/HidrawDevice.h"
#include "utility/cpp/platform/linux/SysfsDeviceTree.h"
#include "utility/cpp/platform/linux/UdevDeviceChanges.h"

#include <cstdlib>
#include <optional>

namespace Tabrix::Platform {
namespace {

// Test setting: umockdev shows a test's own /sys and /dev to a program, but not /run.
std::optional<std::filesystem::path> udevDatabase() {
    // An unset or empty variable leaves the tree to use run/udev/data under root.
    const char* directory = std::getenv("KIV_UDEV_DATA_DIR");
    if (directory == nullptr || *directory == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(directory);
}

class LinuxPlatform final : public Platform {
public:
    explicit LinuxPlatform(std::filesystem::path root)
        : root_(std::move(root)), tree_(root_, udevDatabase()) {}

    DeviceTree& deviceTree() override { return tree_; }

    std::error_code openHid(const std::wstring& path, bool exclusive,
                            std::unique_ptr<HidDevice>& out) override {
        unique_fd fd;
        if (const auto error =
                Linux::openLockedDeviceFile(std::filesystem::path(path), exclusive, fd)) {
            return error;
        }
        // The device gets root_ so it reads the USB release number from the same tree that
        // enumerated it.
        out = std::make_unique<Linux::HidrawDevice>(std::move(fd), root_);
        return {};
    }

    std::shared_ptr<UsbBinding> makeUsbBinding() override { return Win32::WinusbDll::create(); }

    std::unique_ptr<DeviceChangeNotifier> watchDeviceChanges() override {
        return Linux::makeUdevDeviceChangeNotifier();
    }

private:
    std::filesystem::path root_;
    Linux::SysfsDeviceTree tree_;
};

} // namespace

std::unique_ptr<Platform> makeLinuxPlatform(const std::filesystem::path& root) {
    return std::make_unique<LinuxPlatform>(root);
}

} // namespace Tabrix::Platform
