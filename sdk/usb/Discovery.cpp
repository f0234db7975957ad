/*
 * Recognises the system's HID interfaces that belong to pads and finds their companion pipes.
 * enumerateDeviceInterfaces walks the present interfaces of one class until its callback answers
 * false. enumerateUsbDevices layers parseHardwareId over that walk, reading only each interface's
 * first hardware id and skipping any it cannot parse. getUsbPadDevices keeps the pads by vendor
 * and product id and, for composite devices, looks up the sibling bulk interface. Every call goes
 * through the DeviceTree it is passed, and the code here holds no state between calls.
 */
#include "sdk/usb/Discovery.h"

#include <cwchar>
#include <optional>
#include <string_view>

namespace Tabrix {

namespace {

// Hardware-id layout: HID\VID_vvvv&PID_pppp&REV_rrrr[&MI_ii...]
constexpr std::size_t VendorPrefixAt = 0;
// Offsets follow from the layout above: "HID\VID_" is 8 characters, so the vendor digits fill
// 8..11. "&PID_" starts at 12 with its digits at 17, "&REV_" starts at 21 with its digits at
// 26..29, and an interface suffix can start at 30.
constexpr std::size_t VendorDigitsAt = 8;
constexpr std::size_t ProductPrefixAt = 12;
constexpr std::size_t ProductDigitsAt = 17;
constexpr std::size_t ReleasePrefixAt = 21;
constexpr std::size_t ReleaseDigitsAt = 26;
constexpr std::size_t InterfacePrefixAt = 30;
// This is checked before any prefix is read. The last prefix character read is at 25, well inside
// 29 characters, while the release digits reach index 29 and rely on parseHex16 stopping at the
// terminator.
constexpr std::size_t ShortestCandidate = 29;

// Folds ASCII letters only, so every comparison here is independent of the locale.
constexpr wchar_t asciiUpper(wchar_t c) noexcept {
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// Case-insensitive match of `prefix` at `at`; the caller guarantees the characters exist.
bool matchesAt(const wchar_t* text, std::size_t at, std::wstring_view prefix) noexcept {
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (asciiUpper(text[at + i]) != asciiUpper(prefix[i])) {
            return false;
        }
    }
    return true;
}

std::optional<unsigned> hexDigit(wchar_t c) noexcept {
    if (c >= L'0' && c <= L'9') {
        return static_cast<unsigned>(c - L'0');
    }
    const wchar_t upper = asciiUpper(c);
    if (upper >= L'A' && upper <= L'F') {
        return static_cast<unsigned>(upper - L'A' + 10);
    }
    return std::nullopt;
}

// Four hex digits, most significant first. A terminator is not a digit, so a digit
// position past the end fails here without reading beyond it.
bool parseHex16(const wchar_t* text, std::size_t at, std::uint16_t& value) noexcept {
    unsigned result = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto digit = hexDigit(text[at + i]);
        if (!digit) {
            return false;
        }
        // Each digit moves the earlier ones up a nibble: "2B7A" gives 0x2, 0x2B, 0x2B7, then
        // 0x2B7A. Four digits never exceed 0xFFFF, so the narrowing below loses nothing.
        result = (result << 4) | *digit;
    }
    value = static_cast<std::uint16_t>(result);
    return true;
}

} // namespace

bool parseHardwareId(const wchar_t* hardwareId, std::uint16_t& idVendor, std::uint16_t& idProduct,
                     std::uint16_t& bcdDevice, bool& hasInterfaceNumber) {
    // Outputs are zeroed first, so every failed parse leaves them at zero; the ids are set only
    // after all three fields parse.
    idVendor = 0;
    idProduct = 0;
    bcdDevice = 0;
    hasInterfaceNumber = false;
    if (hardwareId == nullptr) {
        return false;
    }
    const std::size_t length = std::wcslen(hardwareId);
    if (length < ShortestCandidate) {
        return false;
    }
    // The match ignores case, so a lower-case "hid\vid_2b7a&pid_00a3&rev_0100" passes as well as
    // upper case.
    if (!matchesAt(hardwareId, VendorPrefixAt, L"HID\\VID_") ||
        !matchesAt(hardwareId, ProductPrefixAt, L"&PID_") ||
        !matchesAt(hardwareId, ReleasePrefixAt, L"&REV_")) {
        return false;
    }
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t release = 0;
    if (!parseHex16(hardwareId, VendorDigitsAt, vendor) ||
        !parseHex16(hardwareId, ProductDigitsAt, product) ||
        !parseHex16(hardwareId, ReleaseDigitsAt, release)) {
        return false;
    }
    idVendor = vendor;
    idProduct = product;
    bcdDevice = release;
    constexpr std::wstring_view interfacePrefix = L"&MI_";
    // The length test keeps matchesAt inside the string. For example,
    // "HID\VID_2B7A&PID_00A3&REV_0100&MI_00" gives vendor 0x2B7A, product 0x00A3, release 0x0100
    // and true here; without the "&MI_" suffix this is false.
    hasInterfaceNumber = length >= InterfacePrefixAt + interfacePrefix.size() &&
                         matchesAt(hardwareId, InterfacePrefixAt, interfacePrefix);
    return true;
}

void enumerateDeviceInterfaces(Platform::DeviceTree& tree, const Platform::Guid& interfaceClass,
                               std::function<bool(const Platform::PresentInterface&)> callback) {
    for (const auto& present : tree.presentInterfaces(interfaceClass)) {
        // The first false answer ends the walk over the whole class.
        if (!callback(present)) {
            return;
        }
    }
}

void enumerateUsbDevices(Platform::DeviceTree& tree, std::function<bool(UsbDevice&)> callback) {
    enumerateDeviceInterfaces(
        tree, Kiv::HidInterfaceGuid, [&callback](const Platform::PresentInterface& present) {
            // An interface without a readable or parsable hardware id is not a USB device
            // we can judge: skip it and go on.
            if (present.hardwareIds.empty()) {
                return true;
            }
            UsbDevice device;
            // Only the first hardware id is judged; any later ids in the list are never looked at.
            if (!parseHardwareId(present.hardwareIds.front().c_str(), device.idVendor,
                                 device.idProduct, device.bcdDevice, device.hasInterfaceNumber)) {
                return true;
            }
            device.fileName = present.path;
            device.devInst = present.devInst;
            // The caller's answer decides whether enumeration goes on.
            return callback(device);
        });
}

} // namespace Tabrix

namespace Tabrix::Kiv {

bool isPadProductId(std::uint16_t idProduct) noexcept {
    // Unsigned wrap-around folds both bounds into one comparison. 0x00A1 gives 0 and 0x00AF gives
    // 14, both in range, while 0x00A0 wraps to 0xFFFF and fails.
    return static_cast<std::uint16_t>(idProduct - FirstPadProductId) <=
           LastPadProductId - FirstPadProductId;
}

std::vector<UsbPadDevice> getUsbPadDevices(Platform::DeviceTree& tree) {
    std::vector<UsbPadDevice> pads;
    enumerateUsbDevices(tree, [&](UsbDevice& device) {
        if (device.idVendor == KivVendorId && isPadProductId(device.idProduct)) {
            // Only a composite device has a sibling interface that could carry the pipe.
            std::wstring bulkPath = device.hasInterfaceNumber
                                        ? findBulkInterfacePath(tree, device.devInst)
                                        : std::wstring();
            pads.emplace_back(device.idVendor, device.idProduct, device.bcdDevice,
                              std::move(device.fileName), std::move(bulkPath), device.devInst);
        }
        // Always true, so every HID interface of the class is visited.
        return true;
    });
    return pads;
}

std::vector<std::wstring> getTlsDevicePaths(Platform::DeviceTree& tree) {
    std::vector<std::wstring> paths;
    enumerateDeviceInterfaces(tree, TlsInterfaceGuid,
                              [&paths](const Platform::PresentInterface& present) {
                                  // Every present path of the class is kept, with no check of its
                                  // ids.
                                  paths.push_back(present.path);
                                  return true;
                              });
    return paths;
}

std::wstring findBulkInterfacePath(Platform::DeviceTree& tree, DevInst devInst) {
    // The HID node's parent is its USB interface; the bulk interface is the next one.
    const DevInst usbInterface = tree.parent(devInst);
    const DevInst bulkInterface = tree.nextSibling(usbInterface);
    // The sibling's instance id selects its interfaces of the bulk class. Only the first path is
    // used, and an empty string means the pad has none.
    const auto paths = tree.interfacesOf(BulkInterfaceGuid, tree.instanceId(bulkInterface));
    return paths.empty() ? std::wstring() : paths.front();
}

Platform::PowerState getDevicePowerState(Platform::DeviceTree& tree, DevInst devInst) {
    return tree.powerState(devInst);
}

} // namespace Tabrix::Kiv
