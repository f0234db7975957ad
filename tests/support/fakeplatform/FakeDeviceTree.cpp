/*
 * Stands in for the platform device tree: tests fill maps keyed by node number, or by the
 * interface class's toString text, and the overridden queries read them back, all under one mutex.
 * A failure scripted for a class or node takes precedence over anything else set for it. An unset
 * parent, sibling or instance id throws CR_NO_SUCH_DEVNODE, while an unset interface list comes
 * back empty and an unset power state as D0. The set calls replace earlier values, but
 * addInterface and addInterfaceOf append, so answers keep call order.
 */
#include "tests/support/fakeplatform/FakeDeviceTree.h"

#include "utility/cpp/Win32Error.h"

#include <cwchar>

namespace Tabrix::Testing {

using Platform::DevInst;
using Platform::Guid;

// Fields are zero-padded upper-case hex, so vendor 0x12AB, product 0x34, release 0x100 and
// interface 2 give HID\VID_12AB&PID_0034&REV_0100&MI_02; 16-bit values keep the text well inside
// the 64-character buffer.
std::wstring makeHardwareId(std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
                            std::optional<std::uint8_t> interfaceNumber) {
    wchar_t text[64];
    std::swprintf(text, std::size(text), L"HID\\VID_%04X&PID_%04X&REV_%04X", vendor, product,
                  release);
    std::wstring id = text;
    if (interfaceNumber) {
        // The buffer is reused for the suffix only after its first text has been copied into id.
        std::swprintf(text, std::size(text), L"&MI_%02X", *interfaceNumber);
        id += text;
    }
    return id;
}

void FakeDeviceTree::addInterface(const Guid& interfaceClass, Platform::PresentInterface present) {
    const std::lock_guard lock(mutex_);
    interfaces_[interfaceClass.toString()].push_back(std::move(present));
}

void FakeDeviceTree::failEnumeration(const Guid& interfaceClass, std::uint32_t win32Code) {
    const std::lock_guard lock(mutex_);
    // A later call for the same class replaces the code; nothing here removes it again.
    enumerationFailures_[interfaceClass.toString()] = win32Code;
}

void FakeDeviceTree::setParent(DevInst node, DevInst parent) {
    const std::lock_guard lock(mutex_);
    parents_[node] = parent;
}

void FakeDeviceTree::setNextSibling(DevInst node, DevInst sibling) {
    const std::lock_guard lock(mutex_);
    siblings_[node] = sibling;
}

void FakeDeviceTree::setInstanceId(DevInst node, std::wstring instanceId) {
    const std::lock_guard lock(mutex_);
    instanceIds_[node] = std::move(instanceId);
}

void FakeDeviceTree::addInterfaceOf(const Guid& interfaceClass, const std::wstring& instanceId,
                                    std::wstring path) {
    const std::lock_guard lock(mutex_);
    // The key pairs the class text with the exact instance id string, so a differently cased id is
    // a different entry.
    interfacesOf_[{interfaceClass.toString(), instanceId}].push_back(std::move(path));
}

void FakeDeviceTree::setPowerState(DevInst node, Platform::PowerState state) {
    const std::lock_guard lock(mutex_);
    powerStates_[node] = state;
}

void FakeDeviceTree::failNode(DevInst node, std::uint32_t configret) {
    const std::lock_guard lock(mutex_);
    // From now on every query about this node throws, even where a parent, sibling, id or power
    // state was set.
    nodeFailures_[node] = configret;
}

std::size_t FakeDeviceTree::powerStateQueries() const {
    const std::lock_guard lock(mutex_);
    return powerStateQueries_;
}

std::vector<Platform::PresentInterface>
FakeDeviceTree::presentInterfaces(const Guid& interfaceClass) {
    const std::lock_guard lock(mutex_);
    const auto key = interfaceClass.toString();
    // Checked before the registered interfaces, so a failing class throws even when interfaces
    // were added for it.
    if (const auto failure = enumerationFailures_.find(key);
        failure != enumerationFailures_.end()) {
        Win32::throw_win32api_error(failure->second);
    }
    const auto found = interfaces_.find(key);
    // An unknown class is an empty list, not an error; the list is returned as a copy.
    return found == interfaces_.end() ? std::vector<Platform::PresentInterface>() : found->second;
}

// Reads nodeFailures_ without locking, so callers must already hold mutex_, as lookup's callers
// do.
void FakeDeviceTree::throwIfFailing(DevInst node) const {
    if (const auto failure = nodeFailures_.find(node); failure != nodeFailures_.end()) {
        Win32::throw_CONFIGRET_error(failure->second);
    }
}

// A node failure wins over a missing entry; only then does an unset node answer
// CR_NO_SUCH_DEVNODE.
template <typename Value>
Value FakeDeviceTree::lookup(const std::map<DevInst, Value>& table, DevInst node) const {
    throwIfFailing(node);
    const auto found = table.find(node);
    if (found == table.end()) {
        Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE);
    }
    return found->second;
}

DevInst FakeDeviceTree::parent(DevInst node) {
    const std::lock_guard lock(mutex_);
    return lookup(parents_, node);
}

DevInst FakeDeviceTree::nextSibling(DevInst node) {
    const std::lock_guard lock(mutex_);
    return lookup(siblings_, node);
}

std::wstring FakeDeviceTree::instanceId(DevInst node) {
    const std::lock_guard lock(mutex_);
    return lookup(instanceIds_, node);
}

std::vector<std::wstring> FakeDeviceTree::interfacesOf(const Guid& interfaceClass,
                                                       const std::wstring& instanceId) {
    const std::lock_guard lock(mutex_);
    const auto found = interfacesOf_.find({interfaceClass.toString(), instanceId});
    return found == interfacesOf_.end() ? std::vector<std::wstring>() : found->second;
}

Platform::PowerState FakeDeviceTree::powerState(DevInst node) {
    const std::lock_guard lock(mutex_);
    // Counted before the failure check, so failing queries also show in powerStateQueries.
    ++powerStateQueries_;
    if (const auto failure = nodeFailures_.find(node); failure != nodeFailures_.end()) {
        // Unlike lookup, the power query throws with the deviceIdSize step attached.
        Win32::throw_CONFIGRET_error(failure->second, Platform::PowerQueryStep::deviceIdSize);
    }
    const auto found = powerStates_.find(node);
    return found == powerStates_.end() ? Platform::PowerState::D0 : found->second;
}

} // namespace Tabrix::Testing
