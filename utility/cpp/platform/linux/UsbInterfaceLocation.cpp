/*
 * Maps a USB interface's sysfs directory to the usbfs node of its device and the interface number.
 * The number is read as hex from bInterfaceNumber, the node name from DEVNAME in the parent
 * directory's uevent, and the root is every path part before the first "sys" that is followed by
 * "devices". A missing file, an unparsable or too-large number, or an absent DEVNAME gives
 * nothing.
 */
#include "utility/cpp/platform/linux/UsbInterfaceLocation.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace Tabrix::Win32 {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    return line;
}

} // namespace

std::optional<InterfaceLocation> locateUsbInterface(const fs::path& interfacePath) {
    const auto number = firstLine(interfacePath / "bInterfaceNumber");
    if (!number) {
        return std::nullopt;
    }
    unsigned interfaceNumber = 0;
    try {
        std::size_t used = 0;
        // sysfs writes the number in hex, so "0a" gives 10; non-numeric or out-of-range text
        // throws, and both exceptions derive from logic_error.
        interfaceNumber = static_cast<unsigned>(std::stoul(*number, &used, 16));
        if (used == 0 || interfaceNumber > 0xFF) {
            return std::nullopt;
        }
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
    std::optional<std::string> deviceName;
    std::ifstream uevent(interfacePath.parent_path() / "uevent");
    for (std::string line; std::getline(uevent, line);) {
        if (line.rfind("DEVNAME=", 0) == 0) {
            deviceName = line.substr(8);
        }
    }
    if (!deviceName || deviceName->empty()) {
        return std::nullopt;
    }
    fs::path root;
    // For "/r/sys/devices/.../1-2:1.1" with DEVNAME=bus/usb/001/002, root collects "/" and "r",
    // giving "/r/dev/bus/usb/001/002".
    for (auto part = interfacePath.begin(); part != interfacePath.end(); ++part) {
        if (*part == "sys" && std::next(part) != interfacePath.end() &&
            *std::next(part) == "devices") {
            return InterfaceLocation{root / "dev" / *deviceName,
                                     static_cast<std::uint8_t>(interfaceNumber)};
        }
        root /= *part;
    }
    return std::nullopt;
}

} // namespace Tabrix::Win32
