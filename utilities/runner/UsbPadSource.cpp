#include "utilities/runner/DeviceActions.h"

#include "sdk/usb/UsbInterface.h"

namespace Tabrix::Kivutilities {
namespace {

std::error_code connectUsbInterface(const Kiv::UsbPadDevice& device, bool exclusive,
                                    std::unique_ptr<Kiv::Interface>& transport) {
    auto usb = std::make_unique<Kiv::UsbInterface>();
    Kiv::UsbInterface& connection = *usb;
    transport = std::move(usb); // owned before connecting, so a throwing connect loses nothing
    return connection.connect(device, exclusive);
}

} // namespace

PadSource usbPadSource() {
    return PadSource{[] { return Kiv::getUsbPadDevices(); }, connectUsbInterface};
}

void runDeviceActions(const std::wstring& caption, const DeviceJob& job, bool sharedAccess,
                      const Present& present) {
    runDeviceActions(caption, job, sharedAccess, present, usbPadSource());
}

} // namespace Tabrix::Kivutilities
