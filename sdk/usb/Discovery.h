#pragma once

#include "utility/cpp/Export.h"

#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tabrix {

using Platform::DevInst;

/// One HID interface whose first hardware id parses.
struct UsbDevice {
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    bool hasInterfaceNumber = false;
    std::wstring fileName;
    DevInst devInst = 0;
};

KIV_EXPORT bool parseHardwareId(const wchar_t* hardwareId, std::uint16_t& idVendor,
                                std::uint16_t& idProduct, std::uint16_t& bcdDevice,
                                bool& hasInterfaceNumber);

KIV_EXPORT void
enumerateDeviceInterfaces(Platform::DeviceTree& tree, const Platform::Guid& interfaceClass,
                          std::function<bool(const Platform::PresentInterface&)> callback);
KIV_EXPORT void enumerateUsbDevices(Platform::DeviceTree& tree,
                                    std::function<bool(UsbDevice&)> callback);

} // namespace Tabrix

namespace Tabrix::Kiv {

/// Pads' vendor id (ours to choose) and the three interface classes.
inline constexpr std::uint16_t KivVendorId = 0x2B7A;
inline constexpr std::uint16_t FirstPadProductId = 0x00A1;
inline constexpr std::uint16_t LastPadProductId = 0x00AF;
KIV_EXPORT extern const Platform::Guid HidInterfaceGuid;
KIV_EXPORT extern const Platform::Guid BulkInterfaceGuid;
KIV_EXPORT extern const Platform::Guid TlsInterfaceGuid;

KIV_EXPORT bool isPadProductId(std::uint16_t idProduct) noexcept;

/// One HID pad found by getUsbPadDevices(): its USB ids, HID path, bulk interface path (empty
/// without one) and device node; what UsbInterface::connect takes.
struct UsbPadDevice {
    /// The pad as discovery finds it.
    UsbPadDevice(std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
                 std::wstring hidPath, std::wstring bulkPath, DevInst node)
        : idVendor(vendor), idProduct(product), bcdDevice(release), fileName(std::move(hidPath)),
          bulkFileName(std::move(bulkPath)), devInst(node) {}

    std::uint16_t idVendor;    ///< USB vendor id (KivVendorId)
    std::uint16_t idProduct;   ///< USB product id
    std::uint16_t bcdDevice;   ///< USB release number
    std::wstring fileName;     ///< the HID interface's path
    std::wstring bulkFileName; ///< the bulk interface's path; empty without one
    DevInst devInst;           ///< the pad's device node
};

/// Each call enumerates afresh; nothing stays open. Without a tree, the process's platform is
/// asked (the default is evaluated by the caller, so only callers that use it link a backend).
KIV_EXPORT std::vector<UsbPadDevice>
getUsbPadDevices(Platform::DeviceTree& tree = Platform::currentPlatform().deviceTree());
KIV_EXPORT std::vector<std::wstring>
getTlsDevicePaths(Platform::DeviceTree& tree = Platform::currentPlatform().deviceTree());
KIV_EXPORT std::wstring findBulkInterfacePath(Platform::DeviceTree& tree, DevInst devInst);
KIV_EXPORT Platform::PowerState getDevicePowerState(Platform::DeviceTree& tree, DevInst devInst);

} // namespace Tabrix::Kiv
