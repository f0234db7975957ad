/*
 * Builds a scratch sysfs, /dev and udev-data tree under a temporary root. The constructor lays out
 * one PCI host controller with a root hub on bus 1. addUsbDevice puts each device on the hub's
 * next port, writes its attribute files, interface directories and udev data, and hangs a hidraw
 * node under every HID-class interface through addHidDevice. Links are relative, so the tree
 * resolves under any root. The port, hidraw and HID sequence counters only grow, so numbers freed
 * by remove are not reused. The destructor deletes the whole root.
 */
#include "tests/support/sysfstree/SysfsTree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Tabrix::Testing {
namespace {

constexpr unsigned UsbDeviceMajor = 189;
constexpr unsigned HidrawMajor = 247;
constexpr unsigned Bus = 1;

// Creates missing parents and truncates. A failed open or write throws, naming the file.
void writeFile(const fs::path& file, std::string_view content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

// The kernel's relative links: sys/class/hidraw/hidraw0 -> ../../devices/...
void relativeSymlink(const fs::path& target, const fs::path& link) {
    fs::create_directories(link.parent_path());
    // create_directory_symlink fails when the link already exists, so each link name may be made
    // only once.
    fs::create_directory_symlink(target.lexically_relative(link.parent_path()), link);
}

// Every pattern receives three values, and snprintf ignores the ones it has no conversion for.
// Text past 127 characters is cut.
std::string format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

} // namespace

// The first HID path, or empty for a device without a HID interface.
std::wstring AddedUsbDevice::hidPath() const {
    return hidPaths.empty() ? L"" : hidPaths.front();
}
std::wstring AddedUsbDevice::taggedPath() const {
    return taggedPaths.empty() ? L"" : taggedPaths.front();
}

SysfsTree::SysfsTree() {
    std::string pattern = (fs::temp_directory_path() / "kiv-sysfs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    const fs::path pci = root_ / "sys/devices/pci0000:00";
    writeFile(pci / "uevent", "");
    writeFile(pci / "0000:00:14.0/uevent", "DRIVER=xhci_hcd\nPCI_CLASS=C0330\n");
    bus_ = pci / "0000:00:14.0" / format("usb%u", Bus);
    // With Bus 1, DEVNAME is bus/usb/001/001.
    writeFile(bus_ / "uevent", format("MAJOR=%u\nMINOR=0\nDEVNAME=bus/usb/%03u/001\n"
                                      "DEVTYPE=usb_device\nPRODUCT=1d6b/2/606\n",
                                      UsbDeviceMajor, Bus));
    writeFile(bus_ / "idVendor", "1d6b\n");
    writeFile(bus_ / "idProduct", "0002\n");
    writeFile(bus_ / "bcdDevice", "0606\n");
    // Padded to width 2, matching the %2u that addUsbDevice writes.
    writeFile(bus_ / "bNumInterfaces", " 1\n");
    relativeSymlink(bus_, root_ / "sys/bus/usb/devices" / bus_.filename());
    fs::create_directories(root_ / "sys/class/hidraw");
    fs::create_directories(root_ / "run/udev/data");
}

SysfsTree::~SysfsTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

fs::path SysfsTree::addHidDevice(const fs::path& parent, std::uint16_t busType,
                                 std::uint16_t vendor, std::uint16_t product,
                                 std::wstring& hidPath) {
    // For example, bus type 3, vendor 0x1234, product 0x5678 and sequence 0 give
    // "0003:1234:5678.0000".
    char name[32];
    std::snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", busType, vendor, product,
                  nextHidSequence_++);
    const fs::path hid = parent / name;
    char hidId[64];
    // The same values widened: "HID_ID=0003:00001234:00005678".
    std::snprintf(hidId, sizeof hidId, "HID_ID=%04X:%08X:%08X\n", busType, vendor, product);
    writeFile(hid / "uevent", std::string("DRIVER=hid-generic\n") + hidId + "HID_NAME=Pad\n");
    writeFile(hid / "power/runtime_status", "unsupported\n");

    // The minor is taken before the increment, so it names both the hidrawN node and its
    // major:minor link.
    const unsigned minor = nextHidraw_++;
    const std::string nodeName = format("hidraw%u", minor);
    const fs::path node = hid / "hidraw" / nodeName;
    writeFile(node / "uevent",
              format("MAJOR=%u\nMINOR=%u\nDEVNAME=", HidrawMajor, minor) + nodeName + "\n");
    writeFile(node / "dev", format("%u:%u\n", HidrawMajor, minor));
    relativeSymlink(node, root_ / "sys/class/hidraw" / nodeName);
    relativeSymlink(node, root_ / "sys/dev/char" / format("%u:%u", HidrawMajor, minor));
    // An empty regular file at root/dev/hidrawN is what hidPath points to.
    writeFile(root_ / "dev" / nodeName, "");
    hidPath = (root_ / "dev" / nodeName).wstring();
    return hid;
}

AddedUsbDevice SysfsTree::addUsbDevice(const UsbDeviceSpec& spec) {
    AddedUsbDevice added;
    const unsigned port = nextPort_++;
    // For port 1: name "1-1", devnum 2, minor (1-1)*128+2-1 = 1, and the file dev/bus/usb/001/002.
    const unsigned devnum = port + 1;
    const std::string name = format("%u-%u", Bus, port);
    added.device = bus_ / name;
    // Lowercase hex without padding: vendor 0x1234, product 0x5678, release 0x0100 give
    // "1234/5678/100".
    const std::string productKey = format("%x/%x/%x", spec.vendor, spec.product, spec.release);
    writeFile(added.device / "uevent",
              format("MAJOR=%u\nMINOR=%u\n", UsbDeviceMajor, (Bus - 1) * 128 + devnum - 1) +
                  format("DEVNAME=bus/usb/%03u/%03u\nDEVTYPE=usb_device\n", Bus, devnum) +
                  "DRIVER=usb\nPRODUCT=" + productKey + "\n");
    writeFile(added.device / "dev",
              format("%u:%u\n", UsbDeviceMajor, (Bus - 1) * 128 + devnum - 1));
    writeFile(added.device / "idVendor", format("%04x\n", spec.vendor));
    writeFile(added.device / "idProduct", format("%04x\n", spec.product));
    writeFile(added.device / "bcdDevice", format("%04x\n", spec.release));
    writeFile(added.device / "bNumInterfaces",
              format("%2u\n", static_cast<unsigned>(spec.interfaces.size())));
    writeFile(added.device / "busnum", format("%u\n", Bus));
    writeFile(added.device / "devnum", format("%u\n", devnum));
    writeFile(added.device / "power/runtime_status", "active\n");
    relativeSymlink(added.device, root_ / "sys/bus/usb/devices" / name);
    writeFile(root_ / format("dev/bus/usb/%03u/%03u", Bus, devnum), "");

    for (const auto& interfaceSpec : spec.interfaces) {
        // For interface 0 of device "1-1" this gives "1-1:1.0".
        const std::string interfaceName = name + format(":1.%u", interfaceSpec.number);
        const fs::path interface = added.device / interfaceName;
        writeFile(interface / "uevent",
                  "DEVTYPE=usb_interface\nPRODUCT=" + productKey +
                      format("\nINTERFACE=%u/0/0\n", interfaceSpec.interfaceClass));
        writeFile(interface / "bInterfaceNumber", format("%02x\n", interfaceSpec.number));
        writeFile(interface / "bInterfaceClass", format("%02x\n", interfaceSpec.interfaceClass));
        writeFile(interface / "power/runtime_status", "active\n");
        relativeSymlink(interface, root_ / "sys/bus/usb/devices" / interfaceName);

        // The file is named "+usb:" plus the interface name, and remove deletes it by that name.
        std::string database =
            "I:1000000\nE:ID_USB_INTERFACE_NUM=" + format("%02x\n", interfaceSpec.number);
        // Only interfaces with a class tag get KIV_INTERFACE_CLASS and a place in taggedPaths.
        if (interfaceSpec.classTag) {
            database += "E:KIV_INTERFACE_CLASS=" + interfaceSpec.classTag->toString() + "\n";
            added.taggedPaths.push_back(interface.wstring());
        }
        writeFile(root_ / "run/udev/data" / ("+usb:" + interfaceName), database);
        added.interfaces.push_back(interface);

        // Every HID-class interface gets its own hidraw node, with bus type 3 in its HID name.
        if (interfaceSpec.interfaceClass == HidClass) {
            std::wstring hidPath;
            added.hidDevices.push_back(
                addHidDevice(interface, 0x0003, spec.vendor, spec.product, hidPath));
            added.hidPaths.push_back(std::move(hidPath));
        }
    }
    return added;
}

AddedUsbDevice SysfsTree::addCompositePad(std::uint16_t product, const Platform::Guid& bulkClass,
                                          std::uint16_t vendor) {
    // HID interface 0 plus vendor-specific interface 1 tagged with bulkClass, at release 0x0100.
    return addUsbDevice({vendor,
                         product,
                         0x0100,
                         {{0, HidClass, std::nullopt}, {1, VendorSpecificClass, bulkClass}}});
}

AddedUsbDevice SysfsTree::addPlainPad(std::uint16_t product, std::uint16_t vendor) {
    return addUsbDevice({vendor, product, 0x0100, {{0, HidClass, std::nullopt}}});
}

// Interface 1 is vendor-specific but carries no class tag, so taggedPaths stays empty.
AddedUsbDevice SysfsTree::addCompositePadWithoutBulk(std::uint16_t product) {
    return addUsbDevice({PadVendorId,
                         product,
                         0x0100,
                         {{0, HidClass, std::nullopt}, {1, VendorSpecificClass, std::nullopt}}});
}

// There is no HID interface, so hidPath() is empty and only taggedPath() is set.
AddedUsbDevice SysfsTree::addTlsPad(std::uint16_t product, const Platform::Guid& tlsClass) {
    return addUsbDevice({PadVendorId, product, 0x0100, {{0, VendorSpecificClass, tlsClass}}});
}

// The hidraw hangs under a platform device rather than a USB interface, so walking up from it
// finds no USB device.
std::wstring SysfsTree::addNonUsbHidraw() {
    const fs::path i2c = root_ / "sys/devices/platform/i2c-0" / "i2c-ELAN0001:00";
    writeFile(i2c.parent_path() / "uevent", "");
    writeFile(i2c / "uevent", "DRIVER=i2c_hid_acpi\n");
    std::wstring hidPath;
    addHidDevice(i2c, 0x0018, 0x04F3, 0x3140, hidPath);
    return hidPath;
}

// Overwrites the attribute; `device` can be any directory this tree returned.
void SysfsTree::setRuntimeStatus(const fs::path& device, std::string_view status) {
    writeFile(device / "power/runtime_status", std::string(status) + "\n");
}

void SysfsTree::remove(const AddedUsbDevice& device) {
    // devnum is read back from the tree, so this must run before remove_all deletes the file.
    std::ifstream devnumFile(device.device / "devnum");
    unsigned devnum = 0;
    devnumFile >> devnum;
    fs::remove(root_ / format("dev/bus/usb/%03u/%03u", Bus, devnum));
    fs::remove(root_ / "sys/bus/usb/devices" / device.device.filename());
    for (const auto& interface : device.interfaces) {
        fs::remove(root_ / "sys/bus/usb/devices" / interface.filename());
        fs::remove(root_ / "run/udev/data" / ("+usb:" + interface.filename().string()));
    }
    for (const auto& hidPath : device.hidPaths) {
        const fs::path node = fs::path(hidPath).filename();
        fs::remove(root_ / "sys/class/hidraw" / node);
        fs::remove(root_ / "dev" / node);
        // The digits after "hidraw" rebuild the char-device link: hidraw3 gives
        // sys/dev/char/247:3.
        const std::string number = node.string().substr(std::string_view("hidraw").size());
        fs::remove(root_ / "sys/dev/char" / (std::to_string(HidrawMajor) + ":" + number));
    }
    // Deletes the device directory, taking its interfaces and hidraw subtrees with it.
    fs::remove_all(device.device);
}

} // namespace Tabrix::Testing
