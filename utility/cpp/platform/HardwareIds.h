#pragma once

// The hardware ids of a USB device's interface, as the system's HID and USB enumerators write
// them. Every backend that builds them from the device's own ids uses this one spelling.

#include <cstdint>
#include <string>
#include <vector>

namespace Tabrix::Platform {

struct UsbIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t release = 0;
    bool composite = false; // more than one interface
    std::uint8_t interfaceNumber = 0;
};

// Most specific first: "ENUMERATOR\VID_xxxx&PID_xxxx&REV_xxxx[&MI_xx]" and
// "ENUMERATOR\VID_xxxx&PID_xxxx[&MI_xx]", the interface only on a composite device.
std::vector<std::wstring> hardwareIds(const std::wstring& enumerator, const UsbIdentity& id);

// "VID_xxxx&PID_xxxx", the part of every id that names the device.
std::wstring vidPid(const UsbIdentity& id);

} // namespace Tabrix::Platform
