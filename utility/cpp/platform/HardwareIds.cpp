/*
 * Spells the USB hardware ids of a device interface from its vendor, product and release numbers,
 * each as four uppercase hex digits.
 */
#include "utility/cpp/platform/HardwareIds.h"

#include <cstdio>

namespace Tabrix::Platform {

std::wstring vidPid(const UsbIdentity& id) {
    wchar_t text[32];
    std::swprintf(text, 32, L"VID_%04X&PID_%04X", id.vendor, id.product);
    return text;
}

std::vector<std::wstring> hardwareIds(const std::wstring& enumerator, const UsbIdentity& id) {
    const std::wstring device = enumerator + L"\\" + vidPid(id);
    wchar_t revision[16];
    std::swprintf(revision, 16, L"&REV_%04X", id.release);
    std::wstring interface;
    if (id.composite) {
        wchar_t number[16];
        std::swprintf(number, 16, L"&MI_%02X", id.interfaceNumber);
        interface = number;
    }
    // Example: enumerator HID, vendor 0x1234, product 0x00AB, release 0x0100 and interface 2 of a
    // composite device give HID\VID_1234&PID_00AB&REV_0100&MI_02 and HID\VID_1234&PID_00AB&MI_02.
    return {device + revision + interface, device + interface};
}

} // namespace Tabrix::Platform
