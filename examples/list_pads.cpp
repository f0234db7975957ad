// Lists every attached pad with its identity: USB ids (or the TLS interface's path), model
// and firmware. Build: see README.md beside this file.
#include <Kiv.h>

#include <iomanip>
#include <iostream>
#include <string>

using namespace Tabrix;

namespace {

void printIdentity(Kiv::Interface& pad) {
    Kiv::Protocol protocol(pad);
    Kiv::ProtocolHelper::waitForReady(protocol, Kiv::ProtocolHelper::statusRetryDelay);
    const Kiv::Protocol::Information information = protocol.getInformation();
    // The minor version is read in hexadecimal, as the pads' own tools show it: 1.0a, 2.05.
    std::cout << " " << information.modelName.data() << " firmware "
              << int(information.firmwareMajor) << "." << std::hex << std::setfill('0')
              << std::setw(2) << int(information.firmwareMinor) << std::dec << "\n";
}

} // namespace

int main() {
    for (const Kiv::UsbPadDevice& device : Kiv::getUsbPadDevices()) {
        std::cout << std::hex << std::setfill('0') << std::setw(4) << device.idVendor << ":"
                  << std::setw(4) << device.idProduct << std::dec;
        try {
            Kiv::UsbInterface pad;
            if (const std::error_code failed = pad.connect(device, false)) {
                std::cout << " cannot connect: " << failed.message() << "\n";
                continue;
            }
            printIdentity(pad);
        } catch (const std::exception& failure) {
            std::cout << " failed: " << failure.what() << "\n";
        }
    }
    for (const std::wstring& path : Kiv::getTlsDevicePaths()) {
        std::cout << std::string(path.begin(), path.end());
        try {
            Kiv::TlsInterface pad; // needs OpenSSL 3 at run time
            if (const std::error_code failed =
                    Kiv::connectTlsPad(pad, path, Kiv::ConnectMode::Tls)) {
                std::cout << " cannot connect: " << failed.message() << "\n";
                continue;
            }
            printIdentity(pad);
        } catch (const std::exception& failure) {
            std::cout << " failed: " << failure.what() << "\n";
        }
    }
}
