#pragma once

// A fake sysfs and udev database in a temporary directory, laid out the way the Linux
// platform backend reads them, so device-tree and discovery tests run without hardware:
//
//   sys/devices/pci0000:00/0000:00:14.0/usb1                  root hub (bus 1)
//   sys/devices/.../usb1/1-<port>                             a USB device
//   sys/devices/.../usb1/1-<port>/1-<port>:1.<n>              its interface n
//   .../1-<port>:1.<n>/0003:VVVV:PPPP.<seq>/hidraw/hidraw<k>  HID device and hidraw node
//   sys/class/hidraw/hidraw<k>, sys/bus/usb/devices/<name>    the kernel's symlinks
//   run/udev/data/+usb:<interface>                            E:KIV_INTERFACE_CLASS={GUID}
//   dev/hidraw<k>, dev/bus/usb/001/<devnum>                   empty regular files
//
// Use: SysfsTree tree; auto pad = tree.addCompositePad(0x00A1, BulkInterfaceGuid);
//      auto platform = makeLinuxPlatform(tree.root()); ... compare with pad.hidPath.
// The directory is removed when the tree is destroyed.

#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tabrix::Testing {

inline constexpr std::uint16_t PadVendorId = 0x2B7A;
inline constexpr std::uint8_t HidClass = 0x03;
inline constexpr std::uint8_t VendorSpecificClass = 0xFF;

struct UsbInterfaceSpec {
    std::uint8_t number = 0;
    std::uint8_t interfaceClass = HidClass; // HID interfaces get a HID device and a hidraw node
    std::optional<Platform::Guid> classTag; // written to the udev database when set
};

struct UsbDeviceSpec {
    std::uint16_t vendor = PadVendorId;
    std::uint16_t product = 0x00A1;
    std::uint16_t release = 0x0100;
    std::vector<UsbInterfaceSpec> interfaces; // in any order; numbers must differ
};

// What one added device looks like to the backend.
struct AddedUsbDevice {
    std::filesystem::path device;                  // sys/devices/.../1-<port>
    std::vector<std::filesystem::path> interfaces; // in the order the description gives
    std::vector<std::filesystem::path> hidDevices; // one per HID interface, in that order
    std::vector<std::wstring> hidPaths;            // "<root>/dev/hidraw<k>", in that order
    std::vector<std::wstring> taggedPaths;         // tagged interfaces' sysfs paths, in that order

    // The first HID path, the first tagged interface path; empty when there is none.
    [[nodiscard]] std::wstring hidPath() const;
    [[nodiscard]] std::wstring taggedPath() const;
};

class SysfsTree {
public:
    SysfsTree(); // a fresh temporary directory with an empty bus 1
    ~SysfsTree();
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

    // Any USB device; ports and hidraw numbers are handed out in call order.
    AddedUsbDevice addUsbDevice(const UsbDeviceSpec& spec);

    // HID interface 0 plus a vendor-specific interface 1 tagged with `bulkClass`.
    AddedUsbDevice addCompositePad(std::uint16_t product, const Platform::Guid& bulkClass,
                                   std::uint16_t vendor = PadVendorId);
    // A single HID interface: no "MI_" in its hardware id.
    AddedUsbDevice addPlainPad(std::uint16_t product, std::uint16_t vendor = PadVendorId);
    // HID interface 0 plus an untagged vendor-specific interface 1 (bulk driver missing).
    AddedUsbDevice addCompositePadWithoutBulk(std::uint16_t product);
    // One vendor-specific interface tagged with `tlsClass`; no HID.
    AddedUsbDevice addTlsPad(std::uint16_t product, const Platform::Guid& tlsClass);
    // A hidraw node whose HID device sits on another bus (I2C): never a USB pad.
    std::wstring addNonUsbHidraw();

    // power/runtime_status of a device directory ("active", "suspended", ...).
    void setRuntimeStatus(const std::filesystem::path& device, std::string_view status);
    // Unplugs a device: its directories, symlinks and database entries go away.
    void remove(const AddedUsbDevice& device);

private:
    std::filesystem::path addHidDevice(const std::filesystem::path& parent, std::uint16_t busType,
                                       std::uint16_t vendor, std::uint16_t product,
                                       std::wstring& hidPath);

    std::filesystem::path root_;
    std::filesystem::path bus_; // the root hub's directory
    unsigned nextPort_ = 1;
    unsigned nextHidraw_ = 0;
    unsigned nextHidSequence_ = 1;
};

} // namespace Tabrix::Testing
