#include "utility/cpp/platform/sim/SimBackend.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace Tabrix::Platform::SimBackend {
namespace {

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

} // namespace

std::shared_ptr<UsbBinding> makeUsbBinding(fs::path socket) {
    return std::make_shared<SimUsbBinding>(std::move(socket));
}

} // namespace Tabrix::Platform::SimBackend
