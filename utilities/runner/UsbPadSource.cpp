#include "utilities/runner/DeviceActions.h"

#include "sdk/usb/UsbInterface.h"

namespace Tabrix::Kivutilities {
namespace {

std::error_code connectUsbInterface(Platform::Platform& platform, const Kiv::UsbPadDevice& device,
                                    bool exclusive, std::unique_ptr<Kiv::Interface>& transport) {
    auto usb = std::make_unique<Kiv::UsbInterface>(platform);
    Kiv::UsbInterface& connection = *usb;
    transport = std::move(usb); // owned before connecting, so a throwing connect loses nothing
    return connection.connect(device, exclusive);
}

} // namespace

PadSource usbPadSource() {
    // The platform is chosen when first used, inside the run, where its failure is reported.
    return PadSource{[] { return Kiv::getUsbPadDevices(); },
                     [](const Kiv::UsbPadDevice& device, bool exclusive,
                        std::unique_ptr<Kiv::Interface>& transport) {
                         return connectUsbInterface(Platform::currentPlatform(), device, exclusive,
                                                    transport);
                     }};
}

PadSource usbPadSource(Platform::Platform& platform) {
    return PadSource{[&platform] { return Kiv::getUsbPadDevices(platform.deviceTree()); },
                     [&platform](const Kiv::UsbPadDevice& device, bool exclusive,
                                 std::unique_ptr<Kiv::Interface>& transport) {
                         return connectUsbInterface(platform, device, exclusive, transport);
                     }};
}

} // namespace Tabrix::Kivutilities
