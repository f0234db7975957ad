// kiv_umockdev_bridge SIMDIR: shows the pads of the kivsim serving SIMDIR to programs run
// under umockdev's preload library, as the kernel would: a USB device with its HID interface,
// the HID device and its hidraw node, for a composite pad its bulk interface and usbfs node,
// and for a TLS pad its vendor interface and usbfs node. Every hidraw call, and every usbfs request
// libusb makes, is answered by the pad in kivsim, through the simulator backend, so kivsim still
// draws the screens and takes its control commands; a pad kivsim unplugs or plugs again comes and
// goes with its uevents.
//
// Prints the testbed's root directory (UMOCKDEV_DIR for the programs) on the first line of
// standard output once the pads are laid out; runs until SIGTERM or SIGINT. Bulk and TLS
// interfaces are tagged in <root>/run/udev/data, the programs' KIV_UDEV_DATA_DIR.
//
// A hidraw node is a pseudo-terminal whose slave side the program opens: so fstat sees a
// character device (whose numbers /sys/dev/char leads back to the pad), flock locks a real
// shared file, and poll waits on what the bridge writes to the master side, one byte per
// input report it holds for the program. umockdev forwards the node's ioctl and read calls
// here; closing the master side hangs the node up, as an unplugged device's node is.

#include "sdk/usb/Discovery.h"
#include "umockdev/BridgeCommon.h"
#include "umockdev/HidrawNode.h"
#include "umockdev/UsbfsNode.h"
#include "utility/cpp/platform/HidReportDescriptor.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/platform/StopEvent.h"
#include "utility/cpp/platform/linux/SysfsDeviceTree.h"
#include "utility/cpp/platform/sim/SimPlatform.h"
#include "utility/cpp/unique_handle.h"

#include <glib-unix.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tabrix::Testing::Umockdev {
namespace {

namespace fs = std::filesystem;

std::optional<PadIdentity> parseHardwareId(const std::wstring& id) {
    PadIdentity identity;
    unsigned interface = 0;
    const int fields =
        std::swscanf(id.c_str(), L"%*[A-Z]\\VID_%4x&PID_%4x&REV_%4x&MI_%2x", &identity.vendor,
                     &identity.product, &identity.release, &interface);
    if (fields < 3) {
        return std::nullopt;
    }
    if (fields == 4) {
        identity.interface = interface;
    }
    return identity;
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

class Bridge;

// One pad as sysfs and /dev show it.
struct PadNode {
    std::wstring simPath;
    PadIdentity identity;
    unsigned hidrawNumber = 0;
    unsigned usbNumber = 0;            // the USB device's number on bus 1
    std::string devnode;               // "/dev/hidrawN"
    std::vector<std::string> syspaths; // the hidraw node first, the USB device last
    std::shared_ptr<NodeTerminal> terminal;
    std::vector<fs::path> files; // a composite pad's udev entry and usbfs node
    std::unique_ptr<UsbfsNode> usbfs;
    bool gone = false;
};

// The handler of one device node name, and the programs that opened it. It outlives the pad
// it stands for: a replugged pad gets the lowest free hidraw number again, as in the kernel.
struct NodeSlot {
    Bridge* bridge = nullptr;
    std::string devnode;
    GObjectPtr<UMockdevIoctlBase> handler;
    PadNode* pad = nullptr; // the pad plugged in under this name now, if any
    struct Client {
        GObjectPtr<UMockdevIoctlClient> connection; // keeps the key from being reused
        std::unique_ptr<NodeClient> node;
        PadNode* pad; // the pad it opened
    };
    std::map<UMockdevIoctlClient*, Client> clients;
};

class Bridge {
public:
    explicit Bridge(const fs::path& simulator)
        : platform_(Platform::makeSimPlatform(simulator)), testbed_(umockdev_testbed_new()),
          root_(GString(umockdev_testbed_get_root_dir(testbed_.get())).get()) {
        const GString hub(umockdev_testbed_add_device(
            testbed_.get(), "usb", "usb1", nullptr, "idVendor", "1d6b", "idProduct", "0002",
            "bcdDevice", "0601", "busnum", "1", "devnum", "1", "bNumInterfaces", " 1", nullptr,
            "DEVTYPE", "usb_device", "DEVNAME", "bus/usb/001/001", nullptr));
        if (!hub) {
            throw std::runtime_error("the testbed has no USB root hub");
        }
        rootHub_ = hub.get();
        changes_ = platform_->watchDeviceChanges();
        synchronise();
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge() {
        {
            const std::lock_guard lock(mutex_);
            for (auto& [path, pad] : pads_) {
                removeNode(*pad, false);
            }
            slots_.clear();
            pads_.clear();
            retired_.clear();
        }
        testbed_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] const std::string& root() const { return root_; }
    // Where the udev entries go: umockdev does not redirect /run, so programs are told.
    [[nodiscard]] fs::path udevDatabase() const { return fs::path(root_) / "run/udev/data"; }
    [[nodiscard]] int changeDescriptor() const { return changes_->descriptor(); }

    void onDeviceChanges() {
        if (changes_->takeNotices()) {
            const std::lock_guard lock(mutex_);
            synchronise();
        }
    }

    // umockdev does not tell of a program that closed its node: it only stops counting the
    // client as connected. Its pad is closed in kivsim here.
    void closeVanishedClients() {
        const std::lock_guard lock(mutex_);
        for (auto& [name, slot] : slots_) {
            std::erase_if(slot->clients, [](const auto& entry) {
                return !umockdev_ioctl_client_get_connected(entry.second.connection.get());
            });
        }
        const auto closeUsbfs = [](PadNode& pad) {
            if (pad.usbfs) {
                pad.usbfs->closeVanishedClients();
            }
        };
        for (auto& [path, pad] : pads_) {
            closeUsbfs(*pad);
        }
        for (auto& pad : retired_) {
            closeUsbfs(*pad);
        }
    }

private:
    // Lays out the pads kivsim has now and takes away the ones it no longer has.
    void synchronise() {
        std::vector<Platform::PresentInterface> hid;
        std::vector<Platform::PresentInterface> tls;
        try {
            hid = platform_->deviceTree().presentInterfaces(Platform::Linux::HidClassGuid);
            tls = platform_->deviceTree().presentInterfaces(Kiv::TlsInterfaceGuid);
        } catch (const std::system_error& error) {
            std::cerr << "kiv_umockdev_bridge: kivsim's device list: " << error.what() << '\n';
            return;
        }
        const auto present = [&](const std::wstring& path) {
            const auto same = [&path](const auto& pad) {
                return pad.path == path;
            };
            return std::any_of(hid.begin(), hid.end(), same) ||
                   std::any_of(tls.begin(), tls.end(), same);
        };
        for (auto it = pads_.begin(); it != pads_.end();) {
            if (present(it->first)) {
                ++it;
            } else {
                removeNode(*it->second, true);
                retired_.push_back(std::move(it->second));
                it = pads_.erase(it);
            }
        }
        for (const auto* list : {&hid, &tls}) {
            for (const auto& pad : *list) {
                if (pads_.count(pad.path) != 0 || pad.hardwareIds.empty()) {
                    continue;
                }
                if (const auto identity = parseHardwareId(pad.hardwareIds.front())) {
                    if (list == &hid) {
                        addNode(pad.path, *identity);
                    } else {
                        addTlsNode(pad.path, *identity);
                    }
                }
            }
        }
    }

    // A TLS pad: one vendor-specific interface with the class our udev rules give it, and
    // the usbfs node through which libusb reaches its pipes and control transfers.
    void addTlsNode(const std::wstring& simPath, const PadIdentity& identity) {
        auto pad = std::make_unique<PadNode>();
        pad->simPath = simPath;
        pad->identity = identity;
        pad->hidrawNumber = std::numeric_limits<unsigned>::max();
        pad->usbNumber = nextUsbDevice_++;
        const unsigned device = pad->usbNumber;
        const auto [portEntry, newPort] =
            ports_.try_emplace(simPath, static_cast<unsigned>(ports_.size() + 1));
        const std::string port = "1-" + std::to_string(portEntry->second);
        const std::string busDevice =
            "bus/usb/001/" + std::string(device < 10 ? "00" : "0") + std::to_string(device);
        const GString usb(umockdev_testbed_add_device(
            testbed_.get(), "usb", port.c_str(), rootHub_.c_str(), "idVendor",
            hex4(identity.vendor).c_str(), "idProduct", hex4(identity.product).c_str(), "bcdDevice",
            hex4(identity.release).c_str(), "busnum", "1", "devnum", std::to_string(device).c_str(),
            "bNumInterfaces", " 1", "dev", ("189:" + std::to_string(device - 1)).c_str(), nullptr,
            "DEVTYPE", "usb_device", "DEVNAME", busDevice.c_str(), nullptr));
        const std::string name = port + ":1.0";
        const GString interface(umockdev_testbed_add_device(
            testbed_.get(), "usb", name.c_str(), usb.get(), "bInterfaceNumber", "00",
            "bAlternateSetting", " 0", "bInterfaceClass", "ff", "bNumEndpoints", "02", nullptr,
            "DEVTYPE", "usb_interface", "INTERFACE", "255/0/0", nullptr));
        pad->syspaths = {interface.get(), usb.get()};
        addUsbfsNode(*pad, name, Kiv::TlsInterfaceGuid, busDevice, simPath, true);
        pads_.emplace(simPath, std::move(pad));
    }

    void addNode(const std::wstring& simPath, const PadIdentity& identity) {
        auto pad = std::make_unique<PadNode>();
        pad->simPath = simPath;
        pad->identity = identity;
        // As the kernel does on a plug, the USB device gets the bus's next number.
        pad->hidrawNumber = 0;
        while (std::any_of(pads_.begin(), pads_.end(), [&](const auto& entry) {
            return entry.second->hidrawNumber == pad->hidrawNumber;
        })) {
            ++pad->hidrawNumber;
        }
        pad->usbNumber = nextUsbDevice_++;
        pad->terminal = std::make_shared<NodeTerminal>();
        const unsigned device = pad->usbNumber;
        // A pad keeps its port, so a replugged pad is the same sysfs device again.
        const auto [portEntry, newPort] =
            ports_.try_emplace(simPath, static_cast<unsigned>(ports_.size() + 1));
        const std::string port = "1-" + std::to_string(portEntry->second);
        const std::string busDevice =
            "bus/usb/001/" + std::string(device < 10 ? "00" : "0") + std::to_string(device);
        const bool composite = identity.interface.has_value();
        const std::string interfaceNumber = hex4(identity.interface.value_or(0)).substr(2);
        auto* testbed = testbed_.get();

        const GString usb(umockdev_testbed_add_device(
            testbed, "usb", port.c_str(), rootHub_.c_str(), "idVendor",
            hex4(identity.vendor).c_str(), "idProduct", hex4(identity.product).c_str(), "bcdDevice",
            hex4(identity.release).c_str(), "busnum", "1", "devnum", std::to_string(device).c_str(),
            "bNumInterfaces", composite ? " 2" : " 1", "dev",
            ("189:" + std::to_string(device - 1)).c_str(), nullptr, "DEVTYPE", "usb_device",
            "DEVNAME", busDevice.c_str(), "PRODUCT",
            (hex4(identity.vendor) + "/" + hex4(identity.product)).c_str(), nullptr));
        const std::string interfaceName =
            port + ":1." + std::to_string(identity.interface.value_or(0));
        const GString interface(umockdev_testbed_add_device(
            testbed, "usb", interfaceName.c_str(), usb.get(), "bInterfaceNumber",
            interfaceNumber.c_str(), "bAlternateSetting", " 0", "bInterfaceClass", "03",
            "bNumEndpoints", "01", nullptr, "DEVTYPE", "usb_interface", "INTERFACE", "3/0/0",
            nullptr));
        char hidName[32];
        std::snprintf(hidName, sizeof hidName, "0003:%04X:%04X.%04X", identity.vendor,
                      identity.product, ++hidDevices_);
        const GString hid(umockdev_testbed_add_device(
            testbed, "hid", hidName, interface.get(), nullptr, "HID_ID",
            ("0003:0000" + hex4(identity.vendor) + ":0000" + hex4(identity.product)).c_str(),
            nullptr));
        const std::string hidrawName = "hidraw" + std::to_string(pad->hidrawNumber);
        const GString hidraw(umockdev_testbed_add_device(
            testbed, "hidraw", hidrawName.c_str(), hid.get(), "dev",
            pad->terminal->majorMinor().c_str(), nullptr, "DEVNAME", hidrawName.c_str(), nullptr));
        pad->syspaths = {hidraw.get(), hid.get(), interface.get()};
        pad->devnode = "/dev/" + hidrawName;

        std::error_code error;
        if (composite) {
            addBulkInterface(*pad, usb.get(), port, busDevice);
        }
        pad->syspaths.push_back(usb.get());
        fs::create_directories(fs::path(root_) / "dev", error);
        fs::create_symlink(pad->terminal->name(), fs::path(root_) / "dev" / hidrawName, error);
        if (error) {
            std::cerr << "kiv_umockdev_bridge: " << pad->devnode << ": " << error.message() << '\n';
        }

        auto& slot = slots_[pad->devnode];
        if (!slot) {
            slot = std::make_unique<NodeSlot>();
            slot->bridge = this;
            slot->devnode = pad->devnode;
            attach(*slot);
        }
        slot->pad = pad.get();
        pads_.emplace(simPath, std::move(pad));
    }

    // A composite pad's interface 1, vendor-specific, with the class our udev rules give it,
    // and the USB device's usbfs node, whose requests go to the pad's bulk pipes in kivsim.
    // Each open is written to <root>/usbfs-opens, so a test sees that the interface was
    // found even when the program then cannot use it.
    void addBulkInterface(PadNode& pad, const char* usb, const std::string& port,
                          const std::string& busDevice) {
        const std::string name = port + ":1.1";
        const GString bulk(umockdev_testbed_add_device(
            testbed_.get(), "usb", name.c_str(), usb, "bInterfaceNumber", "01", "bAlternateSetting",
            " 0", "bInterfaceClass", "ff", "bNumEndpoints", "02", nullptr, "DEVTYPE",
            "usb_interface", "INTERFACE", "255/0/0", nullptr));
        pad.syspaths.push_back(bulk.get());
        std::wstring bulkPath = pad.simPath;
        bulkPath.replace(bulkPath.rfind(L"/hid"), std::wstring::npos, L"/bulk");
        addUsbfsNode(pad, name, Kiv::BulkInterfaceGuid, busDevice, bulkPath, false);
    }

    // The udev entry of a vendor interface and the USB device's usbfs node.
    void addUsbfsNode(PadNode& pad, const std::string& interfaceName, const Platform::Guid& type,
                      const std::string& busDevice, std::wstring pipesPath, bool tls) {
        std::error_code error;
        fs::create_directories(udevDatabase(), error);
        const fs::path entry = udevDatabase() / ("+usb:" + interfaceName);
        std::ofstream(entry) << "E:KIV_INTERFACE_CLASS=" << type.toString() << "\n";
        const fs::path node = fs::path(root_) / "dev" / busDevice;
        fs::create_directories(node.parent_path(), error);
        std::ofstream(node).flush();
        pad.files = {entry, node};

        const std::string devnode = "/dev/" + busDevice;
        pad.usbfs = std::make_unique<UsbfsNode>(mutex_, *platform_, fs::path(root_) / "usbfs-opens",
                                                std::move(pipesPath), pad.identity, pad.usbNumber,
                                                tls, pad.gone);
        GError* failure = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_.get(), devnode.c_str(), pad.usbfs->handler(),
                                           &failure)) {
            std::cerr << "kiv_umockdev_bridge: attach " << devnode << ": " << failure->message
                      << '\n';
            g_error_free(failure);
        }
    }

    void attach(NodeSlot& slot) {
        slot.handler.reset(umockdev_ioctl_base_new());
        auto* handler = slot.handler.get();
        g_signal_connect(handler, "client-connected", G_CALLBACK(&Bridge::connected), &slot);
        g_signal_connect(handler, "client-vanished", G_CALLBACK(&Bridge::vanished), &slot);
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Bridge::ioctl), &slot);
        g_signal_connect(handler, "handle-read", G_CALLBACK(&Bridge::read), &slot);
        GError* failure = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed_.get(), slot.devnode.c_str(), handler,
                                           &failure)) {
            std::cerr << "kiv_umockdev_bridge: attach " << slot.devnode << ": " << failure->message
                      << '\n';
            g_error_free(failure);
        }
    }

    // Unplugged: programs see the node hang up and the remove uevents, children first. The
    // node's handler stays: a program that still holds the node gets ENODEV from its calls,
    // as from a gone device, where a detached handler would end it.
    void removeNode(PadNode& pad, bool announce) {
        if (pad.terminal) {
            pad.terminal->hangUp();
        }
        pad.gone = true;
        if (const auto slot = slots_.find(pad.devnode); slot != slots_.end()) {
            slot->second->pad = nullptr;
            std::erase_if(slot->second->clients,
                          [&pad](const auto& entry) { return entry.second.pad == &pad; });
        }
        std::error_code ignored;
        if (!pad.devnode.empty()) {
            fs::remove(fs::path(root_) / pad.devnode.substr(1), ignored);
        }
        for (const auto& file : pad.files) {
            fs::remove(file, ignored);
        }
        // A udev monitor hears of a removal once the device has left sysfs; umockdev can only
        // announce a device it still has, so the links that enumeration follows go first.
        const fs::path sys = fs::path(root_) / "sys";
        for (const auto& syspath : pad.syspaths) {
            const auto name = fs::path(syspath).filename();
            for (const char* listing : {"class/hidraw", "bus/hid/devices", "bus/usb/devices"}) {
                fs::remove(sys / listing / name, ignored);
            }
        }
        for (const auto& syspath : pad.syspaths) {
            if (announce) {
                umockdev_testbed_uevent(testbed_.get(), syspath.c_str(), "remove");
            }
        }
        for (const auto& syspath : pad.syspaths) {
            umockdev_testbed_remove_device(testbed_.get(), syspath.c_str());
        }
    }

    static void connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, NodeSlot* slot) {
        const std::lock_guard lock(slot->bridge->mutex_);
        PadNode* const pad = slot->pad;
        std::unique_ptr<Platform::HidDevice> device;
        // The node's own lock decides sharing; kivsim is asked for a shared open every time.
        if (pad == nullptr || slot->bridge->platform_->openHid(pad->simPath, false, device)) {
            return; // every call of this client then fails as on a device that has gone
        }
        slot->clients[client] = {GObjectPtr<UMockdevIoctlClient>(
                                     static_cast<UMockdevIoctlClient*>(g_object_ref(client))),
                                 std::make_unique<NodeClient>(std::move(device), pad->terminal),
                                 pad};
    }

    static void vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, NodeSlot* slot) {
        const std::lock_guard lock(slot->bridge->mutex_);
        slot->clients.erase(client);
    }

    // The client's open of a pad that is still there, or nothing.
    static NodeSlot::Client* clientOf(NodeSlot* slot, UMockdevIoctlClient* client) {
        const auto it = slot->clients.find(client);
        return it == slot->clients.end() || it->second.pad->gone ? nullptr : &it->second;
    }

    // The memory the ioctl's argument points to, `length` bytes of it.
    static UMockdevIoctlData* argument(UMockdevIoctlClient* client, std::size_t length) {
        GError* failure = nullptr;
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, length, &failure);
        if (data == nullptr) {
            g_error_free(failure);
        }
        return data;
    }

    static gboolean ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, NodeSlot* slot) {
        const std::lock_guard lock(slot->bridge->mutex_);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        const auto* const opened = clientOf(slot, client);
        if (opened == nullptr) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        NodeClient* const node = opened->node.get();
        const PadNode* const pad = opened->pad;
        const auto complete = [client](long result, int error) {
            umockdev_ioctl_client_complete(client, result, error);
            return TRUE;
        };
        if (request == HIDIOCGRAWINFO) {
            auto* data = argument(client, sizeof(hidraw_devinfo));
            if (data == nullptr) {
                return complete(-1, EFAULT);
            }
            hidraw_devinfo info{};
            info.bustype = 3; // BUS_USB
            info.vendor = static_cast<std::int16_t>(pad->identity.vendor);
            info.product = static_cast<std::int16_t>(pad->identity.product);
            std::memcpy(data->data, &info, sizeof info);
            return complete(0, 0);
        }
        if (request == HIDIOCGRDESCSIZE) {
            auto* data = argument(client, sizeof(int));
            if (data == nullptr) {
                return complete(-1, EFAULT);
            }
            const int size = static_cast<int>(node->descriptor().size());
            std::memcpy(data->data, &size, sizeof size);
            return complete(0, 0);
        }
        if (request == HIDIOCGRDESC) {
            auto* data = argument(client, sizeof(hidraw_report_descriptor));
            if (data == nullptr) {
                return complete(-1, EFAULT);
            }
            hidraw_report_descriptor descriptor{};
            std::memcpy(&descriptor.size, data->data, sizeof descriptor.size);
            const auto& bytes = node->descriptor();
            if (descriptor.size > HID_MAX_DESCRIPTOR_SIZE) {
                return complete(-1, EINVAL);
            }
            const auto count = std::min<std::size_t>(descriptor.size, bytes.size());
            std::memcpy(data->data + sizeof descriptor.size, bytes.data(), count);
            return complete(0, 0);
        }
        const unsigned type = _IOC_TYPE(request);
        const unsigned number = _IOC_NR(request);
        const std::size_t length = _IOC_SIZE(request);
        if (type == 'H' && (number == 0x06 || number == 0x07) && length > 0) {
            // The feature ioctls take the buffer itself, report id in its first byte.
            UMockdevIoctlData* const data = argument(client, length);
            if (data == nullptr) {
                return complete(-1, EFAULT);
            }
            std::vector<std::uint8_t> buffer(data->data, data->data + length);
            std::error_code error;
            if (number == 0x07) {
                error = node->device().getFeature(buffer.data(), buffer.size());
            } else {
                error = node->device().setFeature(buffer.data(), buffer.size());
            }
            if (error) {
                return complete(-1, error.value() == 1167 || error.value() == 2 ? ENODEV : EPIPE);
            }
            if (number == 0x07) {
                std::memcpy(data->data, buffer.data(), length);
            }
            return complete(static_cast<long>(length), 0);
        }
        return complete(-1, ENOTTY);
    }

    static gboolean read(UMockdevIoctlBase*, UMockdevIoctlClient* client, NodeSlot* slot) {
        const std::lock_guard lock(slot->bridge->mutex_);
        auto* const opened = clientOf(slot, client);
        UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
        bool gone = opened == nullptr;
        auto report = gone ? std::nullopt : opened->node->takeInput(gone);
        if (!report) {
            umockdev_ioctl_client_complete(client, -1, gone ? EIO : EAGAIN);
            return TRUE;
        }
        const auto count =
            std::min<std::size_t>(report->size(), static_cast<std::size_t>(buffer->data_len));
        std::memcpy(buffer->data, report->data(), count);
        umockdev_ioctl_client_complete(client, static_cast<long>(count), 0);
        return TRUE;
    }

    // umockdev calls the handlers on a thread of its own.
    std::mutex mutex_;
    std::unique_ptr<Platform::Platform> platform_;
    GObjectPtr<UMockdevTestbed> testbed_;
    std::string root_;
    std::string rootHub_;
    std::unique_ptr<Platform::DeviceChangeNotifier> changes_;
    std::map<std::wstring, std::unique_ptr<PadNode>> pads_;
    // Unplugged pads stay, so that a client's pad pointer stays valid; they are few.
    std::vector<std::unique_ptr<PadNode>> retired_;
    std::map<std::string, std::unique_ptr<NodeSlot>> slots_;
    std::map<std::wstring, unsigned> ports_;
    unsigned hidDevices_ = 0;    // the kernel numbers every HID device it ever added
    unsigned nextUsbDevice_ = 2; // 1 is the root hub
};

} // namespace
} // namespace Tabrix::Testing::Umockdev

int main(int argc, char** argv) {
    using Tabrix::Testing::Umockdev::Bridge;
    if (argc != 2) {
        std::cerr << "usage: kiv_umockdev_bridge SIMDIR\n";
        return 2;
    }
    try {
        Bridge bridge(argv[1]);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        const auto quit = [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        };
        g_unix_signal_add(SIGTERM, quit, loop);
        g_unix_signal_add(SIGINT, quit, loop);
        g_unix_fd_add(
            bridge.changeDescriptor(), G_IO_IN,
            [](gint, GIOCondition, gpointer data) -> gboolean {
                static_cast<Bridge*>(data)->onDeviceChanges();
                return G_SOURCE_CONTINUE;
            },
            &bridge);
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                static_cast<Bridge*>(data)->closeVanishedClients();
                return G_SOURCE_CONTINUE;
            },
            &bridge);
        std::cout << bridge.root() << std::endl;
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
    } catch (const std::exception& error) {
        std::cerr << "kiv_umockdev_bridge: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
