/*
 * Emulates a Linux usbfs device node in a umockdev testbed, answering a libusb client's reads and
 * ioctls from a kivsim pad's pipes. Each connection to the node gets its own Client, with its own
 * pipe binding, descriptor bytes and completion queue, kept in a map; every umockdev callback
 * takes the caller's mutex before touching it. Control and bulk OUT URBs are carried out at once
 * on umockdev's thread, while each bulk IN URB gets a reader thread. Their results go to the
 * client's completion queue, except a bulk OUT that finds the device gone, and
 * USBDEVFS_REAPURBNDELAY hands them back oldest first. The caller-owned `gone` flag makes most
 * ioctls fail with ENODEV once the pad is removed.
 */
#pragma once

#include "umockdev/BridgeCommon.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/platform/StopEvent.h"

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <linux/usbdevice_fs.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Testing::Umockdev {

namespace fs = std::filesystem;

// The usbfs node of a composite or TLS pad, as libusb uses it through libusb_wrap_sys_device:
// the descriptors by read, the connection and capability queries, claiming, and URBs on the
// pad's vendor interface, forwarded to its pipes in kivsim. A bulk OUT or control URB
// completes when kivsim has answered it; a bulk IN URB when kivsim sends data, on a thread of
// its own, or when it is discarded. Completed URBs are reaped with USBDEVFS_REAPURBNDELAY; the
// node is a regular file, so libusb's poll for POLLOUT always finds it ready and reaps until
// EAGAIN.
class UsbfsNode {
public:
    // `tls`: the vendor interface is interface 0 and the only one; else interface 1 beside
    // the HID interface.
    UsbfsNode(std::mutex& mutex, Platform::Platform& platform, fs::path opensLog,
              std::wstring pipesPath, const PadIdentity& identity, unsigned deviceNumber, bool tls,
              const bool& gone)
        : mutex_(mutex), platform_(platform), opensLog_(std::move(opensLog)),
          pipesPath_(std::move(pipesPath)), identity_(identity), deviceNumber_(deviceNumber),
          tls_(tls), gone_(gone), handler_(umockdev_ioctl_base_new()) {
        // The node passes itself as the signals' user data, so it must not be moved once
        // constructed, or the static handlers would reach a stale pointer.
        g_signal_connect(handler_.get(), "client-connected", G_CALLBACK(&UsbfsNode::connected),
                         this);
        g_signal_connect(handler_.get(), "handle-ioctl", G_CALLBACK(&UsbfsNode::ioctl), this);
        g_signal_connect(handler_.get(), "handle-read", G_CALLBACK(&UsbfsNode::read), this);
    }

    [[nodiscard]] UMockdevIoctlBase* handler() const { return handler_.get(); }

    // Under the bridge's lock.
    void closeVanishedClients() {
        // Destroying a Client sets every reader's stop and joins its thread, so this call blocks
        // until those reads have ended.
        std::erase_if(clients_, [](const auto& entry) {
            return !umockdev_ioctl_client_get_connected(entry.second->connection.get());
        });
    }

private:
    // One URB waiting to be reaped; the reference on the program's URB data lets reap write the
    // status, length and answer back through it later.
    struct Urb {
        GObjectPtr<UMockdevIoctlData> urb; // the program's struct usbdevfs_urb
        int status = 0;
        int actual = 0;
        std::size_t dataOffset = 0;     // where the answer goes in the URB's buffer
        std::vector<std::uint8_t> data; // an IN transfer's answer
    };
    // URBs that ended, filled by handlers and reader threads alike.
    struct Completions {
        // A lock separate from the bridge's, because reader threads push completions without
        // holding the bridge's lock.
        std::mutex mutex;
        std::deque<Urb> done;
        void push(Urb urb) {
            const std::lock_guard lock(mutex);
            done.push_back(std::move(urb));
        }
    };
    // One bulk IN URB in flight: `address` is the program's URB address, which DISCARDURB matches.
    // `finished` is set by the thread after it has queued its completion, so joining it then does
    // not block.
    struct Reader {
        gulong address;
        std::shared_ptr<Platform::StopEvent> stop;
        std::shared_ptr<std::atomic<bool>> finished;
        std::thread thread;
    };
    struct Client {
        Client() = default;
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        // Every stop is set before any join, so the readers wind down together rather than one
        // after another.
        ~Client() {
            for (auto& reader : readers) {
                reader.stop->set();
            }
            for (auto& reader : readers) {
                reader.thread.join();
            }
        }
        GObjectPtr<UMockdevIoctlClient> connection;
        std::shared_ptr<Platform::UsbPipeInterface> pipes; // empty: the pipes failed
        std::vector<std::uint8_t> descriptors;
        bool descriptorsRead = false;
        // Reader threads capture their own copies of this pointer and of `pipes`.
        std::shared_ptr<Completions> completions = std::make_shared<Completions>();
        std::vector<Reader> readers; // bulk IN URBs under way
    };

    // How long a bulk OUT write waits for kivsim to take the data.
    static constexpr std::chrono::seconds UrbWriteLimit{10};
    static constexpr std::size_t UrbSize = sizeof(usbdevfs_urb);
    // The 8-byte setup packet at the start of a control URB's buffer, as usbfs lays it out.
    static constexpr std::size_t SetupSize = 8;

    // Turns a pipe result into the negative errno usbfs leaves in an URB's status; any status not
    // listed becomes -EPROTO.
    static int urbStatus(const Platform::TransferResult& result) {
        switch (result.status) {
        case Platform::TransferStatus::completed:
            return 0;
        case Platform::TransferStatus::stopped:
            return -ENOENT;
        case Platform::TransferStatus::stalled:
            return -EPIPE;
        case Platform::TransferStatus::deviceGone:
            return -ENODEV;
        default:
            return -EPROTO;
        }
    }

    // Runs on each open of the node. It logs the node path, binds a fresh pipe connection to
    // kivsim for this client and builds the descriptors from it. The reference taken on `client`
    // keeps the map key alive, and a client pointer seen again replaces, and so destroys, the
    // earlier state.
    static void connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, UsbfsNode* node) {
        const std::lock_guard lock(node->mutex_);
        std::ofstream(node->opensLog_, std::ios::app)
            << umockdev_ioctl_client_get_devnode(client) << '\n';
        auto state = std::make_unique<Client>();
        state->connection.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
        auto binding = node->platform_.makeUsbBinding();
        std::unique_ptr<Platform::UsbInterfaceFile> file;
        std::unique_ptr<Platform::UsbPipeInterface> pipes;
        if (!binding->open(node->pipesPath_, true, file) && binding->load()) {
            binding->initialize(std::move(file), pipes);
        }
        state->pipes = std::move(pipes);
        // When the pipes are empty, the vendor interface is described with no endpoints.
        state->descriptors = node->descriptors(state->pipes.get());
        node->clients_[client] = std::move(state);
    }

    // The device, its one configuration and its interfaces, the vendor one with the pipes
    // kivsim's pad has.
    std::vector<std::uint8_t> descriptors(Platform::UsbPipeInterface* pipes) const {
        // USB descriptor fields are little-endian, low byte first.
        const auto lo = [](unsigned value) {
            return static_cast<std::uint8_t>(value & 0xFF);
        };
        const auto hi = [](unsigned value) {
            return static_cast<std::uint8_t>(value >> 8);
        };
        std::vector<std::uint8_t> vendorEndpoints;
        Platform::PipeInformation pipe;
        // Endpoints of interface 0 are queried by index until queryPipe fails. Each becomes a
        // 7-byte endpoint descriptor; a 512-byte packet size, for example, gives 0x00, 0x02.
        for (std::uint8_t index = 0; pipes != nullptr && pipes->queryPipe(0, index, pipe);
             ++index) {
            vendorEndpoints.insert(vendorEndpoints.end(),
                                   {7, 5, pipe.PipeId, static_cast<std::uint8_t>(pipe.PipeType),
                                    lo(pipe.MaximumPacketSize), hi(pipe.MaximumPacketSize),
                                    pipe.Interval});
        }
        std::vector<std::uint8_t> interfaces;
        if (!tls_) {
            // Interface 0 with one endpoint and class 3, then its interrupt IN endpoint 0x81 with
            // 64-byte packets and interval 1.
            interfaces = {9, 4, 0, 0, 1, 3, 0, 0, 0, 7, 5, 0x81, 3, 64, 0, 1}; // HID
        }
        // The vendor interface descriptor: interface number, endpoint count as bytes / 7, class
        // 0xFF.
        const std::vector<std::uint8_t> vendor{
            9,
            4,
            static_cast<std::uint8_t>(tls_ ? 0 : 1),
            0,
            static_cast<std::uint8_t>(vendorEndpoints.size() / 7),
            0xFF,
            0,
            0,
            0};
        interfaces.insert(interfaces.end(), vendor.begin(), vendor.end());
        interfaces.insert(interfaces.end(), vendorEndpoints.begin(), vendorEndpoints.end());
        // wTotalLength counts the 9-byte configuration descriptor plus everything after it. A TLS
        // pad with two endpoints gives 9 + 9 + 14 = 32.
        const unsigned total = 9 + static_cast<unsigned>(interfaces.size());
        // An 18-byte device descriptor (bcdUSB 0x0200, 64-byte control packets, string indices 1
        // and 2, one configuration), then the configuration: value 1, attributes 0x80, bMaxPower
        // 50 in 2 mA units.
        std::vector<std::uint8_t> out{
            18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(identity_.vendor), hi(identity_.vendor),
            lo(identity_.product), hi(identity_.product), lo(identity_.release),
            hi(identity_.release), 1, 2, 0, 1,
            // the configuration
            9, 2, lo(total), hi(total), static_cast<std::uint8_t>(tls_ ? 1 : 2), 1, 0, 0x80, 50};
        out.insert(out.end(), interfaces.begin(), interfaces.end());
        return out;
    }

    // The first read on a connection returns the descriptors, truncated to the buffer's length.
    // Later reads, and reads from an unknown client, return 0, which is end of file.
    static gboolean read(UMockdevIoctlBase*, UMockdevIoctlClient* client, UsbfsNode* node) {
        const std::lock_guard lock(node->mutex_);
        const auto it = node->clients_.find(client);
        UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
        if (it == node->clients_.end() || it->second->descriptorsRead) {
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        const auto& bytes = it->second->descriptors;
        const auto count =
            std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(buffer->data_len));
        std::memcpy(buffer->data, bytes.data(), count);
        it->second->descriptorsRead = true;
        umockdev_ioctl_client_complete(client, static_cast<long>(count), 0);
        return TRUE;
    }

    // Maps `length` bytes at `offset` of the program's memory; on failure the GError is freed and
    // null comes back, which callers answer with EFAULT.
    static UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset,
                                      std::size_t length) {
        GError* failure = nullptr;
        UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &failure);
        if (child == nullptr) {
            g_error_free(failure);
        }
        return child;
    }

    static gboolean ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, UsbfsNode* node) {
        const std::lock_guard lock(node->mutex_);
        const auto complete = [client](long result, int error) {
            umockdev_ioctl_client_complete(client, result, error);
            return TRUE;
        };
        const auto it = node->clients_.find(client);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        // As usbfs does, URBs that ended can still be reaped and discarded once the device
        // has gone; then reaping fails with ENODEV.
        const bool afterRemoval =
            request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_DISCARDURB;
        // An unknown client, or any request other than reaping or discarding once the pad is gone,
        // fails with ENODEV.
        if (it == node->clients_.end() || (node->gone_ && !afterRemoval)) {
            return complete(-1, ENODEV);
        }
        Client& state = *it->second;
        UMockdevIoctlData* const arg = umockdev_ioctl_client_get_arg(client);
        switch (request) {
        case USBDEVFS_CONNECTINFO: {
            auto* info = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
            if (info == nullptr) {
                return complete(-1, EFAULT);
            }
            // The fields are the device number and the slow flag, which is 0.
            usbdevfs_connectinfo value{node->deviceNumber_, 0};
            std::memcpy(info->data, &value, sizeof value);
            return complete(0, 0);
        }
        case USBDEVFS_GET_CAPABILITIES: {
            auto* caps = resolve(arg, 0, sizeof(std::uint32_t));
            if (caps == nullptr) {
                return complete(-1, EFAULT);
            }
            const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(caps->data, &value, sizeof value);
            return complete(0, 0);
        }
        case USBDEVFS_GET_SPEED:
            return complete(3, 0); // USB_SPEED_HIGH
        case USBDEVFS_CONTROL: {
            auto* control = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
            if (control == nullptr) {
                return complete(-1, EFAULT);
            }
            usbdevfs_ctrltransfer transfer{};
            std::memcpy(&transfer, control->data, sizeof transfer);
            // Only GET_CONFIGURATION (bRequest 8, wLength 1) is answered synchronously; any other
            // control transfer here stalls with EPIPE, while URB control transfers go to kivsim.
            if (transfer.bRequest != 8 || transfer.wLength != 1) {
                return complete(-1, EPIPE);
            }
            // The transfer's data field is a pointer into the program's memory, resolved as a
            // child at its offset.
            auto* data = resolve(control, offsetof(usbdevfs_ctrltransfer, data), 1);
            if (data == nullptr) {
                return complete(-1, EFAULT);
            }
            data->data[0] = 1; // GET_CONFIGURATION: configuration 1 is active
            return complete(1, 0);
        }
        // Interfaces are not tracked; claiming and releasing always succeed.
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
            return complete(0, 0);
        case USBDEVFS_CLEAR_HALT: {
            // The argument is the endpoint address as an unsigned int.
            auto* endpoint = resolve(arg, 0, sizeof(unsigned));
            if (endpoint == nullptr || !state.pipes) {
                return complete(-1, endpoint == nullptr ? EFAULT : ENODEV);
            }
            unsigned value = 0;
            std::memcpy(&value, endpoint->data, sizeof value);
            return complete(state.pipes->resetPipe(static_cast<std::uint8_t>(value)) ? -1 : 0,
                            EPIPE);
        }
        case USBDEVFS_SUBMITURB:
            return submit(state, arg, complete);
        case USBDEVFS_REAPURBNDELAY:
            return reap(state, arg, node->gone_, complete);
        case USBDEVFS_DISCARDURB: {
            // Finished readers are joined first, so an ended URB whose memory the program has
            // reused is not matched; discarding it then gives EINVAL.
            joinFinishedReaders(state);
            gulong address = 0;
            // The argument is the URB's own address in the program, the same value a reader
            // records from client_addr.
            std::memcpy(
                &address, arg->data,
                std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
            const auto found =
                std::find_if(state.readers.begin(), state.readers.end(),
                             [address](const Reader& reader) { return reader.address == address; });
            if (found == state.readers.end()) {
                return complete(-1, EINVAL);
            }
            found->stop->set(); // its thread reports it as ended by the stop
            return complete(0, 0);
        }
        default:
            return complete(-1, ENOTTY);
        }
    }

    // A program reuses an URB's memory, so a finished reader must not answer for its address.
    static void joinFinishedReaders(Client& state) {
        std::erase_if(state.readers, [](Reader& reader) {
            if (!reader.finished->load()) {
                return false;
            }
            reader.thread.join();
            return true;
        });
    }

    // The program learns which URB ended from the address written to its pointer; that URB's
    // status, length and answer are written through it in the same call.
    template <typename Complete>
    static gboolean reap(Client& state, UMockdevIoctlData* arg, bool gone,
                         const Complete& complete) {
        // The oldest completion is taken under the completions lock; readers are joined after the
        // lock is released.
        std::optional<Urb> ended;
        {
            const std::lock_guard lock(state.completions->mutex);
            if (!state.completions->done.empty()) {
                ended = std::move(state.completions->done.front());
                state.completions->done.pop_front();
            }
        }
        joinFinishedReaders(state);
        if (!ended) {
            // EAGAIN tells libusb nothing is left to reap; once the pad is gone it is ENODEV.
            return complete(-1, gone ? ENODEV : EAGAIN);
        }
        // The argument is the program's pointer slot; the URB's address written there names the
        // URB that ended.
        auto* where = resolve(arg, 0, sizeof(gulong));
        if (where == nullptr) {
            return complete(-1, EFAULT);
        }
        const gulong address = ended->urb->client_addr;
        std::memcpy(where->data, &address, sizeof address);
        // The URB is resolved through the pointer just written, and its status and actual_length
        // fields are patched in place.
        auto* reaped = resolve(where, 0, UrbSize);
        if (reaped == nullptr) {
            return complete(-1, EFAULT);
        }
        std::memcpy(reaped->data + offsetof(usbdevfs_urb, status), &ended->status,
                    sizeof ended->status);
        std::memcpy(reaped->data + offsetof(usbdevfs_urb, actual_length), &ended->actual,
                    sizeof ended->actual);
        if (!ended->data.empty()) {
            // For a control IN, the answer goes after the setup packet: an 18-byte answer resolves
            // 8 + 18 = 26 bytes and fills bytes 8 to 25.
            auto* buffer = resolve(reaped, offsetof(usbdevfs_urb, buffer),
                                   ended->dataOffset + ended->data.size());
            if (buffer == nullptr) {
                return complete(-1, EFAULT);
            }
            std::memcpy(buffer->data + ended->dataOffset, ended->data.data(), ended->data.size());
        }
        return complete(0, 0);
    }

    template <typename Complete>
    static gboolean submit(Client& state, UMockdevIoctlData* arg, const Complete& complete) {
        // The URB header is copied out; only bulk and control types are served, and any other type
        // is EINVAL.
        auto* urbData = resolve(arg, 0, UrbSize);
        if (urbData == nullptr) {
            return complete(-1, EFAULT);
        }
        usbdevfs_urb urb{};
        std::memcpy(&urb, urbData->data, UrbSize);
        const bool control = urb.type == USBDEVFS_URB_TYPE_CONTROL;
        if ((urb.type != USBDEVFS_URB_TYPE_BULK && !control) || urb.buffer_length < 0) {
            return complete(-1, EINVAL);
        }
        if (!state.pipes) {
            return complete(-1, ENODEV);
        }
        const auto length = static_cast<std::size_t>(urb.buffer_length);
        auto* buffer = resolve(urbData, offsetof(usbdevfs_urb, buffer), length);
        // A control buffer shorter than the setup packet is EINVAL.
        if (buffer == nullptr || (control && length < SetupSize)) {
            return complete(-1, buffer == nullptr ? EFAULT : EINVAL);
        }
        Urb entry{
            GObjectPtr<UMockdevIoctlData>(static_cast<UMockdevIoctlData*>(g_object_ref(urbData))),
            0,
            0,
            0,
            {}};
        if (control) {
            Platform::SetupPacket setup;
            const std::uint8_t* bytes = buffer->data;
            setup.RequestType = bytes[0];
            setup.Request = bytes[1];
            // Setup fields are little-endian: bytes 0x12, 0x00 give 18.
            setup.Value = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
            setup.Index = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
            setup.Length = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
            // The bytes after the setup are resized to wLength, padded with zeros or cut. A
            // 26-byte buffer with wLength 18 gives 18 bytes, and a buffer of only 8 bytes gives 18
            // zeros.
            std::vector<std::uint8_t> data(bytes + SetupSize, bytes + length);
            data.resize(setup.Length);
            const auto result = state.pipes->controlTransfer(setup, data.data());
            entry.status = urbStatus(result);
            entry.actual = static_cast<int>(result.transferred);
            // Bit 7 of bmRequestType marks device-to-host; only then is an answer kept, trimmed to
            // the bytes transferred.
            if ((setup.RequestType & 0x80) != 0) {
                data.resize(result.transferred);
                entry.dataOffset = SetupSize;
                entry.data = std::move(data);
            }
            // The control transfer has already ended on this thread; queuing it makes the next
            // reap return it.
            state.completions->push(std::move(entry));
            return complete(0, 0);
        }
        // An endpoint address with bit 7 set is IN. The thread owns the URB entry and its own
        // copies of the pipes, the completions and the stop.
        if ((urb.endpoint & 0x80) != 0) {
            auto stop = std::make_shared<Platform::StopEvent>();
            auto finished = std::make_shared<std::atomic<bool>>(false);
            state.readers.push_back(
                {urbData->client_addr, stop, finished,
                 std::thread([pipes = state.pipes, completions = state.completions, stop, finished,
                              endpoint = urb.endpoint, length, entry = std::move(entry)]() mutable {
                     // The read may take up to buffer_length bytes; the answer is then trimmed to
                     // what arrived.
                     entry.data.resize(length);
                     const auto result =
                         pipes->readPipe(endpoint, entry.data.data(), length, stop.get());
                     entry.status = urbStatus(result);
                     entry.actual = static_cast<int>(result.transferred);
                     entry.data.resize(result.transferred);
                     completions->push(std::move(entry));
                     // Set only after the push, so a reader that is joined has already queued its
                     // completion.
                     finished->store(true);
                 })});
            return complete(0, 0);
        }
        // Served here, in order: libusb splits a transfer into URBs submitted at once, and
        // umockdev serves every ioctl of the node on this one thread. A pad that takes
        // nothing holds the node up to the bridge's own bound; libusb's time-out of the
        // transfer cannot end it sooner.
        const auto result =
            state.pipes->writePipe(urb.endpoint, buffer->data, length, UrbWriteLimit);
        // A write that finds the device gone fails the submit itself, and nothing is queued.
        if (result.status == Platform::TransferStatus::deviceGone) {
            return complete(-1, ENODEV);
        }
        entry.status = urbStatus(result);
        entry.actual = static_cast<int>(result.transferred);
        state.completions->push(std::move(entry));
        return complete(0, 0);
    }

    // The caller's lock, held by every handler and expected to be held around
    // closeVanishedClients.
    std::mutex& mutex_;
    Platform::Platform& platform_;
    fs::path opensLog_;
    std::wstring pipesPath_;
    PadIdentity identity_;
    unsigned deviceNumber_;
    bool tls_;
    // Set by the caller when the pad is removed, and read by the ioctl handler under `mutex_`.
    const bool& gone_;
    GObjectPtr<UMockdevIoctlBase> handler_;
    // Per-connection state, keyed by umockdev's client pointer.
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients_;
};

} // namespace Tabrix::Testing::Umockdev
