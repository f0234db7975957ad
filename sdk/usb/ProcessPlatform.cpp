// The entry points bound to the process's own backend. They live apart from the logic so
// that unit tests, which pass a fake platform, link without the real backends.

#include "sdk/usb/UsbInterface.h"
#include "sdk/usb/discovery.h"

namespace Tabrix::Kiv {

std::vector<UsbPadDevice> getUsbPadDevices() {
    return getUsbPadDevices(Platform::currentPlatform().deviceTree());
}

std::vector<std::wstring> getTlsDevicePaths() {
    return getTlsDevicePaths(Platform::currentPlatform().deviceTree());
}

std::wstring findBulkInterfacePath(DevInst devInst) {
    return findBulkInterfacePath(Platform::currentPlatform().deviceTree(), devInst);
}

Platform::PowerState getDevicePowerState(DevInst devInst) {
    return getDevicePowerState(Platform::currentPlatform().deviceTree(), devInst);
}

UsbInterface::UsbInterface() : UsbInterface(Platform::currentPlatform()) {}

} // namespace Tabrix::Kiv
