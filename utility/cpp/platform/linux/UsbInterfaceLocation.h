#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace Tabrix::Win32 {

// Where libusb finds a USB interface that the device tree lists by its sysfs directory.
struct InterfaceLocation {
    std::filesystem::path deviceNode; // the usbfs node of the interface's device
    std::uint8_t interfaceNumber = 0;
};

// "<root>/sys/devices/.../1-2/1-2:1.1" -> "<root>/dev/bus/usb/001/002", interface 1; nothing
// when the directory is not a USB interface's.
std::optional<InterfaceLocation> locateUsbInterface(const std::filesystem::path& interfacePath);

} // namespace Tabrix::Win32
