/*
 * Presents the sysfs device hierarchy under root as a Windows-style device tree: interfaces of a
 * class, parents and siblings, instance ids and power state. Devices are known by DevInst numbers
 * from nodeFor, which records each sysfs path under mutex_ and never forgets it. deviceOf turns a
 * number back into a path and rejects numbers never issued or devices that have since gone. HID
 * interfaces come from class/hidraw and need a USB interface and device above them. Other classes
 * come from USB interfaces whose udev database entry carries a matching class property. Failures
 * are thrown as CONFIGRET or Win32 errors.
 */
#include "utility/cpp/platform/linux/SysfsDeviceTree.h"

#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/HardwareIds.h"
#include "utility/cpp/platform/Hints.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <string_view>

namespace fs = std::filesystem;

namespace Tabrix::Platform::Linux {

// Requests for this class go to the hidraw enumeration; every other class goes to the udev-tagged
// USB interfaces.
const Guid HidClassGuid{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

namespace {

constexpr std::uint32_t CR_INVALID_DEVICE_ID_CODE = 0x1E;
// The udev property name with its '='; database lines carry it after an "E:" prefix.
constexpr std::string_view ClassProperty = "KIV_INTERFACE_CLASS=";
// The vendor whose bulk and TLS interfaces packaging/70-kiv-pads.rules marks.
constexpr std::uint16_t PadVendorId = 0x2B7A;

// Every unknown or vanished node ends here, as a thrown CONFIGRET error.
[[noreturn]] void noSuchNode(const char* text = "") {
    Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE, text);
}

// A sysfs attribute without its trailing newline; nothing when it cannot be read.
std::optional<std::string> readAttribute(const fs::path& file) {
    // Reads up to the first NUL byte or the end of the file, then trims trailing whitespace and
    // leading spaces or tabs: "  1a\n" gives "1a".
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text;
    std::getline(in, text, '\0');
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// The whole text must be a number in the base: "1a" in base 16 gives 26, while "0x1a" stops at the
// x and gives nothing, as does a value too large for unsigned.
std::optional<unsigned> parseNumber(const std::optional<std::string>& text, int base) {
    if (!text || text->empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value, base);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Parsed as bare hex digits; a value above 0xFFFF gives nothing.
std::optional<std::uint16_t> hex16(const fs::path& file) {
    const auto value = parseNumber(readAttribute(file), 16);
    if (!value || *value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

// KEY=value from a uevent file.
std::optional<std::string> ueventValue(const fs::path& device, std::string_view key) {
    // A missing uevent file leaves the stream failed, so the result is empty. The '=' check makes
    // key DEVNAME match "DEVNAME=hidraw3" but not "DEVNAMES=x".
    std::ifstream in(device / "uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

// A directory counts as a device when it holds a uevent file; an error counts as no.
bool isDevice(const fs::path& directory) {
    std::error_code error;
    return fs::is_regular_file(directory / "uevent", error);
}

// Used throughout this file as the test for a USB interface.
bool isUsbInterface(const fs::path& device) {
    std::error_code error;
    return fs::exists(device / "bInterfaceNumber", error);
}

// "hidraw10" after "hidraw9", "1-10:1.0" after "1-2:1.0".
bool naturalLess(const std::string& a, const std::string& b) {
    // Digit runs compare by value with leading zeros dropped: the shorter trimmed run is smaller,
    // then text order. So "9" sorts before "10", and "007" equals "7", after which the comparison
    // goes on. Other characters compare by char value.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digitA && digitB) {
            const auto endA = a.find_first_not_of("0123456789", i);
            const auto endB = b.find_first_not_of("0123456789", j);
            const auto runA = a.substr(i, endA == std::string::npos ? endA : endA - i);
            const auto runB = b.substr(j, endB == std::string::npos ? endB : endB - j);
            const auto trimmedA = runA.substr(std::min(runA.find_first_not_of('0'), runA.size()));
            const auto trimmedB = runB.substr(std::min(runB.find_first_not_of('0'), runB.size()));
            if (trimmedA.size() != trimmedB.size()) {
                return trimmedA.size() < trimmedB.size();
            }
            if (trimmedA != trimmedB) {
                return trimmedA < trimmedB;
            }
            i += runA.size();
            j += runB.size();
        } else {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
        }
    }
    // When one name is used up, the one with less left over is smaller; equal leftovers mean not
    // less.
    return a.size() - i < b.size() - j;
}

// Entries of a directory by natural name order; an absent directory has none.
std::vector<fs::path> sortedEntries(const fs::path& directory) {
    std::vector<fs::path> entries;
    std::error_code error;
    // A missing directory gives an empty list, and other open errors are thrown as Win32 errors.
    // An error part way through keeps the entries read so far.
    fs::directory_iterator it(directory, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            return entries;
        }
        Win32::throw_win32api_error(Win32::win32FromErrno(error.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return naturalLess(a.filename().string(), b.filename().string());
    });
    return entries;
}

// All five attributes must parse, or there is no identity. bInterfaceNumber is read as hex and
// must fit a byte, and the fourth field is true when bNumInterfaces is above 1.
std::optional<UsbIdentity> usbIdentity(const fs::path& usbDevice, const fs::path& usbInterface) {
    const auto vendor = hex16(usbDevice / "idVendor");
    const auto product = hex16(usbDevice / "idProduct");
    const auto release = hex16(usbDevice / "bcdDevice");
    const auto interfaces = parseNumber(readAttribute(usbDevice / "bNumInterfaces"), 10);
    const auto number = hex16(usbInterface / "bInterfaceNumber");
    if (!vendor || !product || !release || !interfaces || !number || *number > 0xFF) {
        return std::nullopt;
    }
    return UsbIdentity{*vendor, *product, *release, *interfaces > 1,
                       static_cast<std::uint8_t>(*number)};
}

} // namespace

// devices_ is made canonical so it matches the canonical paths compared against it; if that fails,
// the lexically normal form is used.
SysfsDeviceTree::SysfsDeviceTree(fs::path root, std::optional<fs::path> udevDatabase, Hints& hints)
    : root_(std::move(root)),
      udevDatabase_(udevDatabase ? std::move(*udevDatabase) : root_ / "run" / "udev" / "data"),
      hints_(hints) {
    std::error_code error;
    const fs::path devices = root_ / "sys" / "devices";
    devices_ = fs::weakly_canonical(devices, error);
    if (error) {
        devices_ = devices.lexically_normal();
    }
}

// Walks up to the first directory with a uevent file, stopping at devices_ or at any path outside
// it. From .../1-2:1.0/<hid device>/hidraw/hidraw3 it skips the plain hidraw directory and returns
// the HID device.
std::optional<fs::path> SysfsDeviceTree::parentDevice(const fs::path& device) const {
    for (fs::path up = device.parent_path(); up != devices_ && up.has_relative_path();
         up = up.parent_path()) {
        const auto relative = up.lexically_relative(devices_);
        // Also catches paths outside devices_, which lexically_relative expresses with "..".
        if (relative.empty() || *relative.begin() == "..") {
            return std::nullopt;
        }
        if (isDevice(up)) {
            return up;
        }
    }
    return std::nullopt;
}

std::wstring SysfsDeviceTree::hidrawPath(const fs::path& node) const {
    // Falls back to the sysfs directory name when uevent has no DEVNAME.
    const auto name = ueventValue(node, "DEVNAME").value_or(node.filename().string());
    return (root_ / "dev" / name).wstring();
}

DevInst SysfsDeviceTree::nodeFor(const fs::path& device) {
    const std::lock_guard lock(mutex_);
    // Numbers start at 1 and follow first sight, and a path seen again keeps its old number; 0 is
    // never issued.
    const auto [it, added] = numbers_.try_emplace(device, static_cast<DevInst>(nodes_.size() + 1));
    if (added) {
        nodes_.push_back(device);
    }
    return it->second;
}

fs::path SysfsDeviceTree::deviceOf(DevInst node, const char* failureText) {
    fs::path device;
    {
        const std::lock_guard lock(mutex_);
        // Numbers never issued are rejected under the lock; the existence check runs after the
        // lock is released.
        if (node == 0 || node > nodes_.size()) {
            noSuchNode(failureText);
        }
        device = nodes_[node - 1];
    }
    if (!isDevice(device)) {
        noSuchNode(failureText); // unplugged since it was numbered
    }
    return device;
}

std::vector<PresentInterface> SysfsDeviceTree::presentInterfaces(const Guid& interfaceClass) {
    return interfaceClass == HidClassGuid ? hidInterfaces() : taggedInterfaces(interfaceClass);
}

std::vector<PresentInterface> SysfsDeviceTree::hidInterfaces() {
    std::vector<PresentInterface> found;
    // Class entries are symlinks; resolving them into /sys/devices lets parentDevice walk up.
    for (const auto& link : sortedEntries(root_ / "sys" / "class" / "hidraw")) {
        std::error_code error;
        const fs::path node = fs::canonical(link, error);
        if (error) {
            continue; // vanished while we looked
        }
        // hidraw node, then HID device, then USB interface, then USB device; the number goes to
        // the HID device, not to the hidraw node.
        const auto hidDevice = parentDevice(node);
        const auto usbInterface = hidDevice ? parentDevice(*hidDevice) : std::nullopt;
        const auto usbDevice = usbInterface ? parentDevice(*usbInterface) : std::nullopt;
        if (!usbDevice || !isUsbInterface(*usbInterface)) {
            continue; // a HID device on another bus is never a pad
        }
        PresentInterface present{hidrawPath(node), nodeFor(*hidDevice), {}};
        // Without a full identity the interface is still listed, with no hardware ids.
        if (const auto id = usbIdentity(*usbDevice, *usbInterface)) {
            present.hardwareIds = hardwareIds(L"HID", *id);
            present.hardwareIds.emplace_back(L"HID_DEVICE");
        }
        found.push_back(std::move(present));
    }
    return found;
}

std::optional<std::string> SysfsDeviceTree::classProperty(const fs::path& usbInterface) const {
    // The database file is named +usb: followed by the interface's sysfs name, e.g. +usb:1-2:1.0.
    std::ifstream database(udevDatabase_ / ("+usb:" + usbInterface.filename().string()));
    std::string line;
    while (std::getline(database, line)) {
        // Only E: lines whose text after the prefix starts with the property count.
        if (line.rfind("E:", 0) == 0 && line.compare(2, ClassProperty.size(), ClassProperty) == 0) {
            return line.substr(2 + ClassProperty.size());
        }
    }
    return std::nullopt;
}

bool SysfsDeviceTree::isTagged(const fs::path& usbInterface, const Guid& interfaceClass) const {
    const auto value = classProperty(usbInterface);
    const std::string wanted = interfaceClass.toString();
    // The whole value is compared with the GUID's text form, ignoring case.
    return value && value->size() == wanted.size() &&
           std::equal(value->begin(), value->end(), wanted.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b));
           });
}

// The case that earns an unmarked-interface hint: interface 0 or 1 of the pad vendor, class ff,
// with no class property from udev.
bool SysfsDeviceTree::isUnmarkedPadInterface(const fs::path& usbInterface) const {
    const auto usbDevice = parentDevice(usbInterface);
    if (!usbDevice || hex16(*usbDevice / "idVendor") != PadVendorId ||
        readAttribute(usbInterface / "bInterfaceClass") != "ff") {
        return false;
    }
    const auto number = hex16(usbInterface / "bInterfaceNumber");
    return (number == 0 || number == 1) && !classProperty(usbInterface);
}

std::vector<PresentInterface> SysfsDeviceTree::taggedInterfaces(const Guid& interfaceClass) {
    std::vector<PresentInterface> found;
    // Lists USB devices and interfaces alike; only interfaces are kept.
    for (const auto& link : sortedEntries(root_ / "sys" / "bus" / "usb" / "devices")) {
        std::error_code error;
        const fs::path usbInterface = fs::canonical(link, error);
        if (error || !isUsbInterface(usbInterface)) {
            continue;
        }
        if (!isTagged(usbInterface, interfaceClass)) {
            if (isUnmarkedPadInterface(usbInterface)) {
                // Only a hint; the interface is still left out.
                hints_.give(HintKind::unmarkedInterface, unmarkedInterfaceHint(usbInterface));
            }
            continue;
        }
        // The sysfs path of the interface itself is the device path; no /dev node is involved.
        PresentInterface present{usbInterface.wstring(), nodeFor(usbInterface), {}};
        if (const auto usbDevice = parentDevice(usbInterface)) {
            if (const auto id = usbIdentity(*usbDevice, usbInterface)) {
                present.hardwareIds = hardwareIds(L"USB", *id);
            }
        }
        found.push_back(std::move(present));
    }
    return found;
}

DevInst SysfsDeviceTree::parent(DevInst node) {
    // Throws for a device with no device above it below devices_.
    const auto above = parentDevice(deviceOf(node));
    if (!above) {
        noSuchNode();
    }
    return nodeFor(*above);
}

DevInst SysfsDeviceTree::nextSibling(DevInst node) {
    const fs::path device = deviceOf(node);
    const auto above = parentDevice(device);
    if (!above) {
        noSuchNode();
    }
    // Siblings are the parent's children of the same kind: the interfaces of one USB
    // device by interface number, other devices of one type by name.
    struct Sibling {
        unsigned order;
        fs::path path;
    };
    std::vector<Sibling> siblings;
    // Interfaces whose number cannot be read are left out. Other devices must share DEVTYPE, and
    // both lacking it counts as a match.
    const bool interface = isUsbInterface(device);
    const auto type = ueventValue(device, "DEVTYPE");
    unsigned position = 0;
    for (const auto& entry : sortedEntries(*above)) {
        std::error_code error;
        // Symlinks such as driver or subsystem, and directories without uevent, are skipped.
        if (fs::is_symlink(entry, error) || !isDevice(entry)) {
            continue;
        }
        if (interface) {
            if (const auto number = hex16(entry / "bInterfaceNumber")) {
                siblings.push_back({*number, entry});
            }
        } else if (!isUsbInterface(entry) && ueventValue(entry, "DEVTYPE") == type) {
            siblings.push_back({position++, entry});
        }
    }
    // stable_sort keeps name order among equal numbers.
    std::stable_sort(siblings.begin(), siblings.end(),
                     [](const Sibling& a, const Sibling& b) { return a.order < b.order; });
    const auto self = std::find_if(siblings.begin(), siblings.end(),
                                   [&](const Sibling& s) { return s.path == device; });
    // The last sibling, or a device missing from the list, has no next sibling.
    if (self == siblings.end() || std::next(self) == siblings.end()) {
        noSuchNode();
    }
    return nodeFor(std::next(self)->path);
}

std::wstring SysfsDeviceTree::instanceId(DevInst node) {
    // The instance id is the path below devices_, e.g. pci0000:00/.../1-2/1-2:1.0; interfacesOf
    // takes this form back.
    return deviceOf(node).lexically_relative(devices_).wstring();
}

std::vector<std::wstring> SysfsDeviceTree::interfacesOf(const Guid& interfaceClass,
                                                        const std::wstring& instanceId) {
    const fs::path relative(instanceId);
    // Empty, absolute and dot-component ids are refused, so the joined path stays textually under
    // devices_.
    if (relative.empty() || relative.is_absolute() ||
        std::any_of(relative.begin(), relative.end(),
                    [](const fs::path& part) { return part == ".." || part == "."; })) {
        Win32::throw_CONFIGRET_error(CR_INVALID_DEVICE_ID_CODE);
    }
    const fs::path device = devices_ / relative;
    if (!isDevice(device)) {
        noSuchNode();
    }
    std::vector<std::wstring> paths;
    if (interfaceClass == HidClassGuid) {
        // For HID, the device's hidraw subdirectory is listed, so the id must name the HID device
        // that nodeFor numbered.
        for (const auto& node : sortedEntries(device / "hidraw")) {
            if (isDevice(node)) {
                paths.push_back(hidrawPath(node));
            }
        }
    } else if (isUsbInterface(device) && isTagged(device, interfaceClass)) {
        paths.push_back(device.wstring());
    }
    return paths;
}

PowerState SysfsDeviceTree::powerState(DevInst node) {
    // The first runtime_status with a known value wins, walking up the ancestors; reaching the top
    // without one counts as D0.
    std::optional<fs::path> device = deviceOf(node, PowerQueryStep::deviceIdSize);
    while (device) {
        const auto status = readAttribute(*device / "power" / "runtime_status");
        if (status == "active") {
            return PowerState::D0;
        }
        if (status == "suspended" || status == "suspending" || status == "resuming") {
            return PowerState::D3;
        }
        if (status == "error") {
            return PowerState::unspecified;
        }
        device = parentDevice(*device); // "unsupported" or absent: its parent decides
    }
    return PowerState::D0;
}

} // namespace Tabrix::Platform::Linux
