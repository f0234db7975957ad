#pragma once

#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tabrix::Testing {

// "HID\VID_vvvv&PID_pppp&REV_rrrr" with "&MI_ii" when an interface number is given.
std::wstring makeHardwareId(std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
                            std::optional<std::uint8_t> interfaceNumber = std::nullopt);

// A scripted configuration manager. Nodes are plain numbers; an unknown parent, sibling
// or instance id answers CR_NO_SUCH_DEVNODE, an unknown power state answers D0.
class FakeDeviceTree : public Platform::DeviceTree {
public:
    void addInterface(const Platform::Guid& interfaceClass, Platform::PresentInterface present);
    // The whole enumeration of that class fails with this win32api code.
    void failEnumeration(const Platform::Guid& interfaceClass, std::uint32_t win32Code);

    void setParent(Platform::DevInst node, Platform::DevInst parent);
    void setNextSibling(Platform::DevInst node, Platform::DevInst sibling);
    void setInstanceId(Platform::DevInst node, std::wstring instanceId);
    void addInterfaceOf(const Platform::Guid& interfaceClass, const std::wstring& instanceId,
                        std::wstring path);
    void setPowerState(Platform::DevInst node, Platform::PowerState state);
    // Every query about this node throws this CONFIGRET code (the power-state query with the
    // text of its first step, as the real backends do for a node that has gone).
    void failNode(Platform::DevInst node, std::uint32_t configret);

    [[nodiscard]] std::size_t powerStateQueries() const;

    std::vector<Platform::PresentInterface>
    presentInterfaces(const Platform::Guid& interfaceClass) override;
    Platform::DevInst parent(Platform::DevInst node) override;
    Platform::DevInst nextSibling(Platform::DevInst node) override;
    std::wstring instanceId(Platform::DevInst node) override;
    std::vector<std::wstring> interfacesOf(const Platform::Guid& interfaceClass,
                                           const std::wstring& instanceId) override;
    Platform::PowerState powerState(Platform::DevInst node) override;

private:
    void throwIfFailing(Platform::DevInst node) const;
    template <typename Value>
    Value lookup(const std::map<Platform::DevInst, Value>& table, Platform::DevInst node) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Platform::PresentInterface>> interfaces_;
    std::map<std::string, std::uint32_t> enumerationFailures_;
    std::map<Platform::DevInst, Platform::DevInst> parents_;
    std::map<Platform::DevInst, Platform::DevInst> siblings_;
    std::map<Platform::DevInst, std::wstring> instanceIds_;
    std::map<std::pair<std::string, std::wstring>, std::vector<std::wstring>> interfacesOf_;
    std::map<Platform::DevInst, Platform::PowerState> powerStates_;
    std::map<Platform::DevInst, std::uint32_t> nodeFailures_;
    std::size_t powerStateQueries_ = 0;
};

} // namespace Tabrix::Testing
