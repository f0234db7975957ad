/*
 * Builds PadSource values whose callbacks list and connect USB and TLS pads. One overload uses the
 * current platform, fetched at each call; the other uses a platform the caller supplies. Both
 * share connectUsbInterface and addTlsPads. Each connect helper stores the new interface in
 * `transport` before connecting, so the caller owns it whether connecting succeeds, fails or
 * throws.
 */
#include "utilities/runner/DeviceActions.h"

#include "sdk/tls/TlsInterface.h"
#include "sdk/tls/TlsPadConnect.h"
#include "sdk/usb/UsbInterface.h"
#include "utility/cpp/OpenSSL.h"

namespace Tabrix::Kivutilities {
namespace {

std::error_code connectUsbInterface(Platform::Platform& platform, const Kiv::UsbPadDevice& device,
                                    bool exclusive, std::unique_ptr<Kiv::Interface>& transport) {
    auto usb = std::make_unique<Kiv::UsbInterface>(platform);
    Kiv::UsbInterface& connection = *usb;
    transport = std::move(usb); // owned before connecting, so a throwing connect loses nothing
    // The answer is the connect's own error code; `transport` keeps the interface in every case.
    return connection.connect(device, exclusive);
}

std::error_code connectTlsInterface(Platform::Platform& platform, const std::wstring& path,
                                    TlsOpening opening,
                                    std::unique_ptr<Kiv::Interface>& transport) {
    auto tls = std::make_unique<Kiv::TlsInterface>(platform);
    Kiv::TlsInterface& connection = *tls;
    transport = std::move(tls);
    // A session opening connects with TLS; any other opening connects out-of-band only.
    return Kiv::connectTlsPad(connection, path,
                              opening == TlsOpening::session ? Kiv::ConnectMode::Tls
                                                             : Kiv::ConnectMode::OutOfBandOnly);
}

void addTlsPads(PadSource& source, std::function<Platform::Platform&()> platform) {
    // `platform` is copied into each callback, so the callbacks stay usable after addTlsPads
    // returns.
    source.listTlsPads = [platform] {
        return Kiv::getTlsDevicePaths(platform().deviceTree());
    };
    source.tlsLibrariesPresent = [] {
        return OpenSSL::tlsLibrariesPresent();
    };
    source.connectTlsPad = [platform](const std::wstring& path, TlsOpening opening,
                                      std::unique_ptr<Kiv::Interface>& transport) {
        return connectTlsInterface(platform(), path, opening, transport);
    };
}

} // namespace

PadSource usbPadSource() {
    // The platform is chosen when first used, inside the run, where its failure is reported.
    PadSource source{[] { return Kiv::getUsbPadDevices(); },
                     [](const Kiv::UsbPadDevice& device, bool exclusive,
                        std::unique_ptr<Kiv::Interface>& transport) {
                         // Platform::currentPlatform() is called at each connect, not when the
                         // source is built.
                         return connectUsbInterface(Platform::currentPlatform(), device, exclusive,
                                                    transport);
                     }};
    addTlsPads(source, []() -> Platform::Platform& { return Platform::currentPlatform(); });
    return source;
}

PadSource usbPadSource(Platform::Platform& platform) {
    // This overload captures `platform` by reference, so the caller's Platform must outlive the
    // returned PadSource and every call made through it.
    PadSource source{[&platform] { return Kiv::getUsbPadDevices(platform.deviceTree()); },
                     [&platform](const Kiv::UsbPadDevice& device, bool exclusive,
                                 std::unique_ptr<Kiv::Interface>& transport) {
                         return connectUsbInterface(platform, device, exclusive, transport);
                     }};
    addTlsPads(source, [&platform]() -> Platform::Platform& { return platform; });
    return source;
}

} // namespace Tabrix::Kivutilities
