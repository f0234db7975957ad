#pragma once

#include "utility/cpp/platform/Hints.h"
#include "utility/cpp/platform/Platform.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Platform::Linux {

// The system's HID device interface class: every hidraw node of a USB HID interface.
extern const Guid HidClassGuid;

// The device tree read from sysfs and the udev database as files under one root.
//
// - HID class: each sys/class/hidraw/hidrawN on a USB interface; path "<root>/dev/hidrawN";
//   node = the HID device; hardware ids "HID\VID_xxxx&PID_xxxx&REV_xxxx[&MI_xx]",
//   "HID\VID_xxxx&PID_xxxx[&MI_xx]", "HID_DEVICE" (MI_ only on a composite device).
// - Any other class: each USB interface whose udev entry +usb:<name> in the udev database
//   (<root>/run/udev/data unless named) holds KIV_INTERFACE_CLASS=<the class as {GUID}>;
//   path = its sysfs directory, node = it.
// - Nodes are sysfs devices; a DevInst stays valid for the tree's life. parent is the
//   nearest device directory above; nextSibling of a USB interface is the next interface
//   of its USB device by interface number; instance id is the path below sys/devices.
// - Power: the first "active" (D0) or "suspended", "suspending", "resuming" (D3) on the way
//   up from the node; a device without runtime power management counts as D0.
class SysfsDeviceTree final : public DeviceTree {
public:
    // `udevDatabase` replaces <root>/run/udev/data; `hints` hears of pads whose interfaces
    // the udev rules have not marked.
    explicit SysfsDeviceTree(std::filesystem::path root,
                             std::optional<std::filesystem::path> udevDatabase = std::nullopt,
                             Hints& hints = Hints::process());

    std::vector<PresentInterface> presentInterfaces(const Guid& interfaceClass) override;
    DevInst parent(DevInst node) override;
    DevInst nextSibling(DevInst node) override;
    std::wstring instanceId(DevInst node) override;
    std::vector<std::wstring> interfacesOf(const Guid& interfaceClass,
                                           const std::wstring& instanceId) override;
    PowerState powerState(DevInst node) override;

private:
    std::vector<PresentInterface> hidInterfaces();
    std::vector<PresentInterface> taggedInterfaces(const Guid& interfaceClass);
    // The interface's KIV_INTERFACE_CLASS from the udev database, which our udev rules set.
    [[nodiscard]] std::optional<std::string>
    classProperty(const std::filesystem::path& usbInterface) const;
    [[nodiscard]] bool isTagged(const std::filesystem::path& usbInterface,
                                const Guid& interfaceClass) const;
    // A pad's vendor interface that the rules would have marked: they are not installed.
    [[nodiscard]] bool isUnmarkedPadInterface(const std::filesystem::path& usbInterface) const;
    [[nodiscard]] std::optional<std::filesystem::path>
    parentDevice(const std::filesystem::path& device) const;
    [[nodiscard]] std::wstring hidrawPath(const std::filesystem::path& node) const;

    DevInst nodeFor(const std::filesystem::path& device);
    // CR_NO_SUCH_DEVNODE, with `failureText`, for a node that is unknown or gone.
    std::filesystem::path deviceOf(DevInst node, const char* failureText = "");

    std::filesystem::path root_;
    std::filesystem::path udevDatabase_;
    std::filesystem::path devices_; // <root>/sys/devices, resolved
    Hints& hints_;

    // Node table: DevInst n names nodes_[n - 1]; kept for the tree's life so that
    // numbers handed out earlier keep naming the same device.
    std::mutex mutex_;
    std::vector<std::filesystem::path> nodes_;
    std::map<std::filesystem::path, DevInst> numbers_;
};

} // namespace Tabrix::Platform::Linux
