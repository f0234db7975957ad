#include "utility/cpp/platform/sim/SimPlatform.h"

#include "utility/cpp/platform/sim/SimChannel.h"
#include "utility/cpp/win32_error.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace Tabrix::Platform {
namespace {

namespace fs = std::filesystem;
using SimWire::Channel;
using SimWire::Frame;
using SimWire::Reader;
using SimWire::Type;
using SimWire::Writer;
using Outcome = Channel::Outcome;
using Clock = Channel::Clock;

// A pad that does not answer a feature request in this time fails it, as a USB control
// transfer does; the connection stays usable.
constexpr auto answerTimeout = std::chrono::seconds(5);
// kivsim answers device-tree questions at once; this only guards against a hung one.
constexpr auto treeTimeout = std::chrono::seconds(10);

std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

void debug(const std::string& text) {
    static const bool enabled = std::getenv("KIV_DEBUG") != nullptr;
    if (enabled) {
        std::cerr << "kiv sim: " << text << '\n';
    }
}

// Decodes a reply: its code (passed to onError when not ok), then the rest.
template <typename OnError, typename Decode>
auto decode(const Frame& reply, OnError onError, Decode decodeRest) {
    try {
        Reader in(reply.payload);
        const auto code = in.u32();
        if (code != SimWire::Code::ok) {
            onError(code);
        }
        auto result = decodeRest(in);
        in.end();
        return result;
    } catch (const SimWire::WireError& error) {
        Win32::throw_win32api_error(Win32::ERROR_GEN_FAILURE_CODE,
                                    std::string("kivsim reply: ") + error.what());
    }
}

class SimDeviceTree final : public DeviceTree {
public:
    explicit SimDeviceTree(fs::path socket) : socket_(std::move(socket)) {}

    std::vector<PresentInterface> presentInterfaces(const Guid& interfaceClass) override {
        Writer request;
        request.guid(interfaceClass);
        Frame reply;
        if (!ask(Type::listInterfaces, request.take(), reply)) {
            return {}; // no simulator: no pads
        }
        return decode(
            reply, [](std::uint32_t code) { Win32::throw_win32api_error(code); },
            [](Reader& in) {
                std::vector<PresentInterface> result;
                for (auto& record : SimWire::readInterfaceRecords(in)) {
                    result.push_back(
                        {std::move(record.path), record.devInst, std::move(record.hardwareIds)});
                }
                return result;
            });
    }

    DevInst parent(DevInst node) override { return nodeQuestion(Type::parent, node); }
    DevInst nextSibling(DevInst node) override { return nodeQuestion(Type::nextSibling, node); }

    std::wstring instanceId(DevInst node) override {
        Writer request;
        request.u32(node);
        Frame reply;
        if (!ask(Type::instanceId, request.take(), reply)) {
            Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE);
        }
        return decode(reply, configretError, [](Reader& in) { return in.wide(); });
    }

    std::vector<std::wstring> interfacesOf(const Guid& interfaceClass,
                                           const std::wstring& instanceId) override {
        Writer request;
        request.guid(interfaceClass).wide(instanceId);
        Frame reply;
        if (!ask(Type::interfacesOf, request.take(), reply)) {
            return {};
        }
        return decode(reply, configretError, [](Reader& in) { return in.wideList(); });
    }

    PowerState powerState(DevInst node) override {
        Writer request;
        request.u32(node);
        Frame reply;
        if (!ask(Type::powerState, request.take(), reply)) {
            Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE);
        }
        const auto state = decode(reply, configretError, [](Reader& in) { return in.u32(); });
        return state <= 4 ? static_cast<PowerState>(state) : PowerState::unspecified;
    }

private:
    [[noreturn]] static void configretError(std::uint32_t code) {
        Win32::throw_CONFIGRET_error(code);
    }

    bool ask(Type type, const std::vector<std::uint8_t>& payload, Frame& reply) const {
        auto channel = Channel::connect(socket_);
        if (!channel) {
            debug("no simulator answers at " + socket_.string());
            return false;
        }
        return channel->call(type, payload, reply, Clock::now() + treeTimeout) == Outcome::frame;
    }

    DevInst nodeQuestion(Type type, DevInst node) const {
        Writer request;
        request.u32(node);
        Frame reply;
        if (!ask(type, request.take(), reply)) {
            Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE);
        }
        return decode(reply, configretError, [](Reader& in) { return in.u32(); });
    }

    fs::path socket_;
};

// Reads the leading code of a reply; the rest stays for the caller.
std::uint32_t replyCode(Reader& in) {
    return in.u32();
}

class SimHidDevice final : public HidDevice {
public:
    SimHidDevice(Channel requests, Channel input, std::vector<HidValueCap> inputCaps,
                 std::vector<HidValueCap> outputCaps, std::vector<HidValueCap> featureCaps)
        : requests_(std::move(requests)), input_(std::move(input)),
          inputCaps_(std::move(inputCaps)), outputCaps_(std::move(outputCaps)),
          featureCaps_(std::move(featureCaps)) {}

    std::error_code attributes(HidAttributes& attributes) override {
        const std::lock_guard lock(mutex_);
        Frame reply;
        if (const auto error = call(Type::attributes, {}, reply)) {
            return error;
        }
        try {
            Reader in(reply.payload);
            if (const auto code = replyCode(in)) {
                return gone(code);
            }
            attributes = SimWire::readAttributes(in);
            in.end();
            return {};
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
    }

    std::vector<HidValueCap> valueCaps(HidReportKind kind) override {
        switch (kind) {
        case HidReportKind::input:
            return inputCaps_;
        case HidReportKind::output:
            return outputCaps_;
        case HidReportKind::feature:
            return featureCaps_;
        }
        return {};
    }

    std::error_code getFeature(std::uint8_t* buffer, std::size_t length) override {
        if (buffer == nullptr || length == 0 || length > SimWire::maxFrameBody / 2) {
            return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
        }
        const std::lock_guard lock(mutex_);
        Writer request;
        request.u8(buffer[0]).u32(static_cast<std::uint32_t>(length));
        Frame reply;
        if (const auto error = call(Type::getFeature, request.take(), reply)) {
            return error;
        }
        try {
            Reader in(reply.payload);
            if (const auto code = replyCode(in)) {
                return gone(code);
            }
            const auto report = in.bytes(length);
            in.end();
            std::copy(report.begin(), report.end(), buffer);
            // A short answer would leave stale bytes for the decoder: it fails the call.
            if (report.size() < length) {
                return win32(SimWire::Code::shortAnswer);
            }
            return {};
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
    }

    std::error_code setFeature(const std::uint8_t* buffer, std::size_t length) override {
        if (buffer == nullptr || length == 0 || length > SimWire::maxFrameBody / 2) {
            return win32(Win32::ERROR_INVALID_PARAMETER_CODE);
        }
        const std::lock_guard lock(mutex_);
        Writer request;
        request.bytes(std::span(buffer, length));
        Frame reply;
        if (const auto error = call(Type::setFeature, request.take(), reply)) {
            return error;
        }
        try {
            Reader in(reply.payload);
            const auto code = replyCode(in);
            in.end();
            return code == 0 ? std::error_code{} : gone(code);
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
    }

    HidReadResult read(std::uint8_t* buffer, std::size_t capacity, const StopEvent& stop) override {
        const std::lock_guard lock(readMutex_);
        HidReadResult result;
        if (buffer == nullptr || capacity == 0) {
            result.error = win32(Win32::ERROR_INVALID_USER_BUFFER_CODE);
            return result;
        }
        const int wake[] = {stop.fd()};
        // A report kept from the last read comes first; then one blocking wait; then what
        // has already arrived, as long as it fits.
        bool blocking = carry_.empty();
        for (;;) {
            if (!carry_.empty()) {
                if (carry_.size() > capacity - result.count) {
                    if (result.count == 0) { // a report larger than the whole buffer
                        result.error = win32(Win32::ERROR_INSUFFICIENT_BUFFER_CODE);
                        carry_.clear();
                    }
                    return result;
                }
                std::copy(carry_.begin(), carry_.end(), buffer + result.count);
                result.count += carry_.size();
                carry_.clear();
            }
            if (stop.isSet() && result.count == 0) {
                result.stopped = true;
                return result;
            }
            Frame frame;
            const auto outcome =
                input_.receive(frame, blocking ? std::nullopt : std::optional(Clock::now()), wake);
            blocking = false;
            if (outcome == Outcome::timeout) {
                return result;
            }
            if (outcome == Outcome::woken) {
                result.stopped = result.count == 0;
                return result;
            }
            if (outcome == Outcome::closed || frame.type == Type::gone) {
                gone_ = true;
                if (result.count == 0) {
                    result.error = win32(SimWire::Code::hidGone);
                }
                return result;
            }
            if (frame.type != Type::inputReport) {
                continue;
            }
            try {
                Reader in(frame.payload);
                carry_ = in.bytes(SimWire::maxFrameBody);
                in.end();
            } catch (const SimWire::WireError&) {
                carry_.clear();
            }
        }
    }

private:
    // Sends under the lock; the error code when no answer comes.
    std::error_code call(Type type, const std::vector<std::uint8_t>& payload, Frame& reply) {
        if (gone_) {
            return win32(SimWire::Code::hidGone);
        }
        switch (requests_.call(type, payload, reply, Clock::now() + answerTimeout)) {
        case Outcome::frame:
            return {};
        case Outcome::timeout:
            return win32(SimWire::Code::timeout);
        case Outcome::closed:
        case Outcome::woken:
            break;
        }
        gone_ = true;
        return win32(SimWire::Code::hidGone);
    }

    std::error_code gone(std::uint32_t code) {
        if (code == SimWire::Code::hidGone) {
            gone_ = true;
        }
        return win32(code);
    }

    std::mutex mutex_;     // the request connection
    std::mutex readMutex_; // the input connection
    Channel requests_;
    Channel input_;
    std::vector<std::uint8_t> carry_;
    std::atomic<bool> gone_{false};
    const std::vector<HidValueCap> inputCaps_;
    const std::vector<HidValueCap> outputCaps_;
    const std::vector<HidValueCap> featureCaps_;
};

class SimPipeInterface final : public UsbPipeInterface {
public:
    SimPipeInterface(Channel channel, fs::path socket, std::uint64_t token,
                     SimWire::PipeLayout layout)
        : channel_(std::move(channel)), socket_(std::move(socket)), token_(token),
          layout_(std::move(layout)) {}

    bool queryInterfaceSettings(std::uint8_t alternate, UsbInterfaceDescriptor& out) override {
        if (alternate != layout_.interface.bAlternateSetting) {
            return false;
        }
        out = layout_.interface;
        return true;
    }

    bool queryPipe(std::uint8_t alternate, std::uint8_t index, PipeInformation& out) override {
        if (alternate != layout_.interface.bAlternateSetting || index >= layout_.pipes.size()) {
            return false;
        }
        out = layout_.pipes[index];
        return true;
    }

    TransferResult writePipe(std::uint8_t pipeId, const std::uint8_t* data,
                             std::size_t length) override {
        TransferResult result;
        if (data == nullptr && length != 0) {
            result.error = win32(Win32::ERROR_INVALID_PARAMETER_CODE);
            return result;
        }
        const std::lock_guard lock(mutex_);
        std::size_t at = 0;
        do { // a zero-length write is still one transfer
            const std::size_t piece = std::min(length - at, SimWire::maxBulkChunk);
            Writer request;
            request.u8(pipeId).bytes(std::span(data + at, piece));
            Frame reply;
            const auto payload = request.take();
            if (!exchange(Type::writePipe, payload, reply, std::nullopt, nullptr, result)) {
                return result;
            }
            try {
                Reader in(reply.payload);
                const auto code = replyCode(in);
                const auto moved = std::min<std::size_t>(in.u32(), piece);
                in.end();
                result.transferred += moved;
                if (code != 0) {
                    result.error = pipeError(code);
                    return result;
                }
                if (moved < piece) {
                    return result; // the device took less: the caller sees the short count
                }
            } catch (const SimWire::WireError&) {
                result.error = win32(Win32::ERROR_GEN_FAILURE_CODE);
                return result;
            }
            at += piece;
        } while (at < length);
        return result;
    }

    TransferResult readPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t capacity,
                            const StopEvent* stop) override {
        TransferResult result;
        if (buffer == nullptr && capacity != 0) {
            result.error = win32(Win32::ERROR_INVALID_PARAMETER_CODE);
            return result;
        }
        // Reads wait on a connection of their own, so that they never hold up writes.
        const std::lock_guard lock(readMutex_);
        if (!reads_ && !attachReads(result)) {
            return result;
        }
        Writer request;
        request.u8(pipeId).u32(static_cast<std::uint32_t>(
            std::min<std::size_t>(capacity, SimWire::maxFrameBody - 64)));
        Frame reply;
        if (!exchange(*reads_, Type::readPipe, request.take(), reply, std::nullopt, stop, result)) {
            return result;
        }
        try {
            Reader in(reply.payload);
            const auto code = replyCode(in);
            const auto data = in.bytes(capacity);
            in.end();
            std::copy(data.begin(), data.end(), buffer);
            result.transferred = data.size();
            if (code != 0) {
                result.error = pipeError(code);
            }
        } catch (const SimWire::WireError&) {
            result.error = win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
        return result;
    }

    TransferResult controlTransfer(const SetupPacket& setup, std::uint8_t* data) override {
        TransferResult result;
        const bool toHost = (setup.RequestType & 0x80) != 0;
        if (data == nullptr && setup.Length != 0) {
            result.error = win32(Win32::ERROR_INVALID_PARAMETER_CODE);
            return result;
        }
        const std::lock_guard lock(mutex_);
        Writer request;
        SimWire::write(request, setup);
        request.bytes(toHost || data == nullptr
                          ? std::span<const std::uint8_t>{}
                          : std::span<const std::uint8_t>(data, setup.Length));
        Frame reply;
        if (!exchange(Type::controlTransfer, request.take(), reply, Clock::now() + answerTimeout,
                      nullptr, result)) {
            return result;
        }
        try {
            Reader in(reply.payload);
            const auto code = replyCode(in);
            const auto transferred = in.u32();
            const auto answer = in.bytes(toHost ? setup.Length : 0);
            in.end();
            std::copy(answer.begin(), answer.end(), data);
            result.transferred =
                toHost ? answer.size() : std::min<std::size_t>(transferred, setup.Length);
            if (code != 0) {
                result.error = pipeError(code);
            }
        } catch (const SimWire::WireError&) {
            result.error = win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
        return result;
    }

    bool resetPipe(std::uint8_t pipeId) override { return simpleRequest(Type::resetPipe, pipeId); }
    bool flushPipe(std::uint8_t pipeId) override { return simpleRequest(Type::flushPipe, pipeId); }
    bool abortPipe(std::uint8_t pipeId) override {
        abort_.set(); // ends a transfer that waits now; it leaves the lock to us
        const bool done = simpleRequest(Type::abortPipe, pipeId);
        abort_.reset();
        return done;
    }

private:
    // One request and its reply, under the lock; false (with `result` filled) when no
    // reply came.
    bool exchange(Type type, const std::vector<std::uint8_t>& payload, Frame& reply,
                  std::optional<Clock::time_point> deadline, const StopEvent* stop,
                  TransferResult& result) {
        return exchange(channel_, type, payload, reply, deadline, stop, result);
    }
    bool exchange(Channel& channel, Type type, const std::vector<std::uint8_t>& payload,
                  Frame& reply, std::optional<Clock::time_point> deadline, const StopEvent* stop,
                  TransferResult& result) {
        if (gone_) {
            result.error = win32(SimWire::Code::pipeGone);
            return false;
        }
        const int wake[] = {abort_.fd(), stop != nullptr ? stop->fd() : abort_.fd()};
        // The abort request itself must not be cut short by the abort it carries.
        const auto wakeOn =
            type == Type::abortPipe ? std::span<const int>{} : std::span<const int>(wake);
        switch (channel.call(type, payload, reply, deadline, wakeOn)) {
        case Outcome::frame:
            return true;
        case Outcome::woken:
            result.stopped = true;
            result.error = win32(Win32::ERROR_OPERATION_ABORTED_CODE);
            return false;
        case Outcome::timeout:
            result.error = win32(SimWire::Code::timeout);
            return false;
        case Outcome::closed:
            break;
        }
        gone_ = true;
        result.error = win32(SimWire::Code::pipeGone);
        return false;
    }

    // Opens the read connection and binds it to these pipes.
    bool attachReads(TransferResult& result) {
        auto channel = Channel::connect(socket_);
        Writer attach;
        attach.u64(token_);
        Frame reply;
        if (channel && channel->call(Type::attachPipeReads, attach.take(), reply,
                                     Clock::now() + treeTimeout) == Outcome::frame) {
            try {
                Reader in(reply.payload);
                const auto code = replyCode(in);
                in.end();
                if (code == 0) {
                    reads_ = std::move(channel);
                    return true;
                }
                result.error = pipeError(code);
                return false;
            } catch (const SimWire::WireError&) {
            }
        }
        gone_ = true;
        result.error = win32(SimWire::Code::pipeGone);
        return false;
    }

    std::error_code pipeError(std::uint32_t code) {
        if (code == SimWire::Code::pipeGone) {
            gone_ = true;
        }
        return win32(code);
    }

    bool simpleRequest(Type type, std::uint8_t pipeId) {
        const std::lock_guard lock(mutex_);
        Writer request;
        request.u8(pipeId);
        Frame reply;
        TransferResult result;
        if (!exchange(type, request.take(), reply, Clock::now() + answerTimeout, nullptr, result)) {
            return false;
        }
        try {
            Reader in(reply.payload);
            const auto code = replyCode(in);
            in.end();
            return code == 0;
        } catch (const SimWire::WireError&) {
            return false;
        }
    }

    std::mutex mutex_; // writes, control transfers and pipe requests
    Channel channel_;
    std::mutex readMutex_;
    std::optional<Channel> reads_;
    const fs::path socket_;
    const std::uint64_t token_;
    const SimWire::PipeLayout layout_;
    StopEvent abort_;
    std::atomic<bool> gone_{false};
};

class SimUsbBinding final : public UsbBinding {
public:
    explicit SimUsbBinding(fs::path socket) : socket_(std::move(socket)) {}

    // The simulator's pipes need no library: the binding always loads.
    bool load() override {
        loaded_ = true;
        return true;
    }
    [[nodiscard]] bool isLoaded() const override { return loaded_; }

    std::error_code initialize(const std::wstring& path, bool exclusive,
                               std::unique_ptr<UsbPipeInterface>& out) override {
        if (!loaded_) {
            return win32(Win32::ERROR_INVALID_HANDLE_CODE);
        }
        auto channel = Channel::connect(socket_);
        if (!channel) {
            return win32(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        Writer request;
        SimWire::write(request, SimWire::OpenRequest{path, exclusive});
        Frame reply;
        if (channel->call(Type::openPipes, request.take(), reply, Clock::now() + treeTimeout) !=
            Outcome::frame) {
            return win32(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        try {
            Reader in(reply.payload);
            if (const auto code = replyCode(in)) {
                return win32(code);
            }
            const auto token = in.u64();
            auto layout = SimWire::readPipeLayout(in);
            in.end();
            out = std::make_unique<SimPipeInterface>(std::move(*channel), socket_, token,
                                                     std::move(layout));
            return {};
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
    }

private:
    fs::path socket_;
    bool loaded_ = false;
};

class SimPlatform final : public Platform {
public:
    explicit SimPlatform(const fs::path& directory)
        : socket_(directory / SimWire::deviceSocketName), tree_(socket_) {}

    DeviceTree& deviceTree() override { return tree_; }

    std::error_code openHid(const std::wstring& path, bool exclusive,
                            std::unique_ptr<HidDevice>& out) override {
        auto requests = Channel::connect(socket_);
        if (!requests) {
            return win32(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        Writer request;
        SimWire::write(request, SimWire::OpenRequest{path, exclusive});
        Frame reply;
        if (requests->call(Type::openHid, request.take(), reply, Clock::now() + treeTimeout) !=
            Outcome::frame) {
            return win32(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        std::uint64_t token = 0;
        std::vector<HidValueCap> caps[3];
        try {
            Reader in(reply.payload);
            if (const auto code = replyCode(in)) {
                return win32(code);
            }
            token = in.u64();
            for (auto& list : caps) {
                list = SimWire::readValueCaps(in);
            }
            in.end();
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }

        auto input = Channel::connect(socket_);
        if (!input) {
            return win32(SimWire::Code::hidGone);
        }
        Writer attach;
        attach.u64(token);
        Frame attached;
        if (input->call(Type::attachInput, attach.take(), attached, Clock::now() + treeTimeout) !=
            Outcome::frame) {
            return win32(SimWire::Code::hidGone);
        }
        try {
            Reader in(attached.payload);
            if (const auto code = replyCode(in)) {
                return win32(code);
            }
            in.end();
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
        out = std::make_unique<SimHidDevice>(std::move(*requests), std::move(*input),
                                             std::move(caps[0]), std::move(caps[1]),
                                             std::move(caps[2]));
        return {};
    }

    std::shared_ptr<UsbBinding> makeUsbBinding() override {
        return std::make_shared<SimUsbBinding>(socket_);
    }

private:
    fs::path socket_;
    SimDeviceTree tree_;
};

} // namespace

std::unique_ptr<Platform> makeSimPlatform(const std::filesystem::path& simulatorDir) {
    return std::make_unique<SimPlatform>(simulatorDir);
}

} // namespace Tabrix::Platform
