// The device tree of kivsim's pads, built by the host from kivsim's device list as the
// system's configuration manager builds it from what the kernel reports: node numbers,
// parents, siblings, instance ids and hardware ids are the host's, as with the Linux backend.

#include "utility/cpp/platform/HardwareIds.h"
#include "utility/cpp/platform/Hints.h"
#include "utility/cpp/platform/sim/SimBackend.h"

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <optional>

namespace Tabrix::Platform::SimBackend {
namespace {

using SimWire::DeviceFacts;
using SimWire::InterfaceFacts;

// Instance ids compare without regard to case, as the system's do.
bool sameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) ==
                      std::towupper(static_cast<wint_t>(y));
           });
}

// The nodes of the devices of one device list. The device at port P is node P << 12. On a
// composite device interface N is node +1 + 2N under it; on a single-interface device the
// device node is its interface's. A HID interface's HID device is node +2 + 2N below the
// interface's node.
class SimTree {
public:
    explicit SimTree(std::vector<DeviceFacts> devices) : devices_(std::move(devices)) {}

    [[nodiscard]] std::vector<PresentInterface> present(const Guid& interfaceClass) const {
        std::vector<PresentInterface> found;
        for (const auto& device : devices_) {
            for (const auto& interface : device.interfaces) {
                if (interface.interfaceClass == interfaceClass) {
                    found.push_back({interface.path, registeredNode(device, interface),
                                     hardwareIds(isHid(interface) ? L"HID" : L"USB",
                                                 identity(device, interface))});
                }
            }
        }
        return found;
    }

    [[nodiscard]] std::vector<std::wstring> pathsOf(const Guid& interfaceClass,
                                                    const std::wstring& instance) const {
        std::vector<std::wstring> paths;
        for (const auto& device : devices_) {
            for (const auto& interface : device.interfaces) {
                const Node node{&device, &interface, isHid(interface)};
                if (interface.interfaceClass == interfaceClass &&
                    sameText(instanceIdOf(node), instance)) {
                    paths.push_back(interface.path);
                }
            }
        }
        return paths;
    }

    [[nodiscard]] std::optional<DevInst> parent(DevInst number) const {
        const auto node = find(number);
        if (!node || node->interface == nullptr) {
            return std::nullopt;
        }
        if (node->hid) {
            return interfaceNode(*node->device, *node->interface);
        }
        return composite(*node->device) ? std::optional(base(*node->device)) : std::nullopt;
    }

    [[nodiscard]] std::optional<DevInst> nextSibling(DevInst number) const {
        const auto node = find(number);
        if (!node || node->hid || node->interface == nullptr || !composite(*node->device)) {
            return std::nullopt;
        }
        const auto& interfaces = node->device->interfaces;
        const auto next = std::next(interfaces.begin(), node->interface - interfaces.data() + 1);
        if (next == interfaces.end()) {
            return std::nullopt;
        }
        return interfaceNode(*node->device, *next);
    }

    [[nodiscard]] std::optional<std::wstring> instanceId(DevInst number) const {
        const auto node = find(number);
        return node ? std::optional(instanceIdOf(*node)) : std::nullopt;
    }

    [[nodiscard]] std::optional<PowerState> powerState(DevInst number) const {
        const auto node = find(number);
        return node ? std::optional(node->device->power) : std::nullopt;
    }

private:
    // A device node: the device itself (no interface), an interface of a composite device,
    // or the HID device of an interface.
    struct Node {
        const DeviceFacts* device = nullptr;
        const InterfaceFacts* interface = nullptr;
        bool hid = false;
    };

    static bool isHid(const InterfaceFacts& interface) {
        return interface.usbClass == SimWire::usbClassHid;
    }
    static bool composite(const DeviceFacts& device) { return device.interfaces.size() > 1; }
    static DevInst base(const DeviceFacts& device) { return device.port << 12; }
    static DevInst interfaceNode(const DeviceFacts& device, const InterfaceFacts& interface) {
        return composite(device) ? base(device) + 1 + 2 * DevInst{interface.number} : base(device);
    }
    static DevInst hidNode(const DeviceFacts& device, const InterfaceFacts& interface) {
        return base(device) + 2 + 2 * DevInst{interface.number};
    }
    // The node an interface of a class is registered at.
    static DevInst registeredNode(const DeviceFacts& device, const InterfaceFacts& interface) {
        return isHid(interface) ? hidNode(device, interface) : interfaceNode(device, interface);
    }
    static UsbIdentity identity(const DeviceFacts& device, const InterfaceFacts& interface) {
        return {device.vendorId, device.productId, device.release, composite(device),
                interface.number};
    }

    // "USB\VID_xxxx&PID_xxxx\SERIAL" for a device; an interface's or HID device's id is its
    // hardware id without the release, then the serial and the interface number.
    static std::wstring instanceIdOf(const Node& node) {
        const auto& device = *node.device;
        if (node.interface == nullptr || (!node.hid && !composite(device))) {
            return L"USB\\" + vidPid({device.vendorId, device.productId}) + L"\\" + device.serial;
        }
        const auto ids = hardwareIds(node.hid ? L"HID" : L"USB", identity(device, *node.interface));
        return ids.back() + L"\\" + device.serial + L"-" + std::to_wstring(node.interface->number);
    }

    [[nodiscard]] std::optional<Node> find(DevInst number) const {
        for (const auto& device : devices_) {
            if (number == base(device)) {
                return Node{&device,
                            composite(device) || device.interfaces.empty()
                                ? nullptr
                                : &device.interfaces.front(),
                            false};
            }
            for (const auto& interface : device.interfaces) {
                if (composite(device) && number == interfaceNode(device, interface)) {
                    return Node{&device, &interface, false};
                }
                if (isHid(interface) && number == hidNode(device, interface)) {
                    return Node{&device, &interface, true};
                }
            }
        }
        return std::nullopt;
    }

    std::vector<DeviceFacts> devices_;
};

class SimDeviceTree final : public DeviceTree {
public:
    explicit SimDeviceTree(fs::path socket) : socket_(std::move(socket)) {}

    std::vector<PresentInterface> presentInterfaces(const Guid& interfaceClass) override {
        const auto tree = ask();
        return tree ? tree->present(interfaceClass) : std::vector<PresentInterface>{};
    }

    DevInst parent(DevInst node) override { return existing(ask(), &SimTree::parent, node); }
    DevInst nextSibling(DevInst node) override {
        return existing(ask(), &SimTree::nextSibling, node);
    }
    std::wstring instanceId(DevInst node) override {
        return existing(ask(), &SimTree::instanceId, node);
    }

    std::vector<std::wstring> interfacesOf(const Guid& interfaceClass,
                                           const std::wstring& instanceId) override {
        const auto tree = ask();
        return tree ? tree->pathsOf(interfaceClass, instanceId) : std::vector<std::wstring>{};
    }

    // A node that is unknown or gone fails at the query's first step.
    PowerState powerState(DevInst node) override {
        return existing(ask(), &SimTree::powerState, node, PowerQueryStep::deviceIdSize);
    }

private:
    // The answer of `question` about `node`; CR_NO_SUCH_DEVNODE, with `failureText`, when
    // there is none or no simulator answers.
    template <typename Answer>
    static Answer existing(const std::optional<SimTree>& tree,
                           std::optional<Answer> (SimTree::*question)(DevInst) const, DevInst node,
                           const char* failureText = "") {
        auto answer = tree ? ((*tree).*question)(node) : std::nullopt;
        if (!answer) {
            Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE, failureText);
        }
        return std::move(*answer);
    }

    // kivsim's devices now; nothing when no simulator answers.
    [[nodiscard]] std::optional<SimTree> ask() const {
        auto channel = Channel::connect(socket_);
        if (!channel) {
            const int reason = errno;
            debug("no simulator answers at " + socket_.string());
            const auto directory = socket_.parent_path();
            Hints::process().give(
                HintKind::noSimulator,
                noSimulatorHint(directory, noSimulatorReason(directory, socket_, reason)));
            return std::nullopt;
        }
        Frame reply;
        if (channel->call(Type::listDevices, {}, reply, Clock::now() + treeTimeout) !=
            Outcome::frame) {
            return std::nullopt;
        }
        try {
            Reader in(reply.payload);
            if (const auto code = replyCode(in)) {
                Win32::throw_win32api_error(code);
            }
            auto devices = SimWire::readDeviceList(in);
            in.end();
            return SimTree(std::move(devices));
        } catch (const SimWire::WireError& error) {
            Win32::throw_win32api_error(Win32::ERROR_GEN_FAILURE_CODE,
                                        std::string("kivsim reply: ") + error.what());
        }
    }

    fs::path socket_;
};

} // namespace

std::unique_ptr<DeviceTree> makeDeviceTree(fs::path socket) {
    return std::make_unique<SimDeviceTree>(std::move(socket));
}

} // namespace Tabrix::Platform::SimBackend
