#include "utility/cpp/platform/sim/SimBackend.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace Tabrix::Platform::SimBackend {
namespace {

// A reply's code in the seam's words: the one place where this backend decides what became
// of a transfer. The wire carries the numbers of Platform.h.
TransferResult pipeResult(std::uint32_t code, IoStage stage, std::size_t transferred) {
    TransferResult result{TransferStatus::completed, {}, transferred, stage};
    if (code == SimWire::Code::ok) {
        return result;
    }
    result.error = win32(code);
    result.status = code == SimWire::Code::pipeGone      ? TransferStatus::deviceGone
                    : code == SimWire::Code::pipeStalled ? TransferStatus::stalled
                    : code == SimWire::Code::aborted     ? TransferStatus::stopped
                                                         : TransferStatus::failed;
    return result;
}

// A reply that does not parse: kivsim said something, but not what.
TransferResult garbled() {
    return pipeResult(Win32::ERROR_IO_DEVICE_CODE, IoStage::completion, 0);
}

// The pipes' connection to kivsim, opened with its sharing rules but not yet initialised.
class SimInterfaceFile final : public UsbInterfaceFile {
public:
    SimInterfaceFile(Channel connection, std::uint64_t sessionToken, SimWire::PipeLayout pipes)
        : channel(std::move(connection)), token(sessionToken), layout(std::move(pipes)) {}
    Channel channel;
    const std::uint64_t token;
    SimWire::PipeLayout layout;
};

class SimPipeInterface final : public UsbPipeInterface {
public:
    SimPipeInterface(Channel channel, fs::path socket, std::uint64_t token,
                     SimWire::PipeLayout layout)
        : channel_(std::move(channel)), socket_(std::move(socket)), token_(token),
          layout_(std::move(layout)) {}

private:
    bool platformQueryInterfaceSettings(std::uint8_t alternate,
                                        UsbInterfaceDescriptor& out) override {
        if (alternate != layout_.interface.bAlternateSetting) {
            return false;
        }
        out = layout_.interface;
        return true;
    }

    bool platformQueryPipe(std::uint8_t alternate, std::uint8_t index,
                           PipeInformation& out) override {
        if (alternate != layout_.interface.bAlternateSetting || index >= layout_.pipes.size()) {
            return false;
        }
        out = layout_.pipes[index];
        return true;
    }

    TransferResult platformWritePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                     std::size_t length,
                                     std::chrono::milliseconds timeout) override {
        const std::lock_guard lock(mutex_);
        const auto deadline = Clock::now() + timeout;
        TransferResult result;
        std::size_t at = 0;
        do { // a zero-length write is still one transfer
            const std::size_t piece = std::min(length - at, SimWire::maxBulkChunk);
            Writer request;
            request.u8(pipeId).bytes(std::span(data + at, piece));
            Frame reply;
            const auto payload = request.take();
            const std::size_t movedSoFar = result.transferred;
            if (!exchange(Type::writePipe, payload, reply, deadline, nullptr, result)) {
                if (result.timedOut()) {
                    // The pad still holds the write; it is cancelled there, as a timed-out
                    // transfer is, so that it holds up nothing after it.
                    static_cast<void>(requestLocked(Type::abortPipe, pipeId));
                }
                result.transferred = movedSoFar;
                return result;
            }
            try {
                Reader in(reply.payload);
                const auto code = replyCode(in);
                const auto moved = std::min<std::size_t>(in.u32(), piece);
                in.end();
                result =
                    pipeResult(noteGone(code), IoStage::completion, result.transferred + moved);
                if (code != 0 || moved < piece) {
                    return result; // a short count is the caller's to see
                }
            } catch (const SimWire::WireError&) {
                return garbled();
            }
            at += piece;
        } while (at < length);
        return result;
    }

    // A read given up by its stop event (or an abort) is still pending in kivsim, and the
    // bytes it may yet bring have left the pad: the next read takes that reply up instead of
    // asking again, so that nothing the pad sent is lost. An abort's own answer (995) to it
    // only ends it.
    TransferResult platformReadPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t capacity,
                                    const StopEvent* stop) override {
        TransferResult result;
        // Reads wait on a connection of their own, so that they never hold up writes.
        const std::lock_guard lock(readMutex_);
        if (!leftover_.empty()) {
            return takeLeftover(buffer, capacity);
        }
        if (!reads_ && !attachReads(result)) {
            return result;
        }
        for (;;) {
            const bool resumed = unanswered_.has_value();
            if (!resumed) {
                if (gone_) {
                    return pipeResult(SimWire::Code::pipeGone, IoStage::submit, 0);
                }
                Writer request;
                request.u8(pipeId).u32(static_cast<std::uint32_t>(
                    std::min<std::size_t>(capacity, SimWire::maxFrameBody - 64)));
                unanswered_ = reads_->request(Type::readPipe, request.take());
                if (!unanswered_) {
                    gone_ = true;
                    return pipeResult(SimWire::Code::pipeGone, IoStage::submit, 0);
                }
            }
            Frame reply;
            const int wake[] = {abort_.fd(), stop != nullptr ? stop->fd() : abort_.fd()};
            switch (reads_->awaitReply(*unanswered_, reply, std::nullopt, wake)) {
            case Outcome::frame:
                break;
            case Outcome::woken:
                return pipeResult(SimWire::Code::aborted, IoStage::completion, 0);
            case Outcome::timeout:
            case Outcome::closed:
                unanswered_.reset();
                gone_ = true;
                return pipeResult(SimWire::Code::pipeGone, IoStage::completion, 0);
            }
            unanswered_.reset();
            try {
                Reader in(reply.payload);
                const auto code = replyCode(in);
                auto data = in.bytes(SimWire::maxFrameBody);
                in.end();
                if (resumed && code == SimWire::Code::aborted) {
                    continue; // the end of a read given up earlier: ask anew
                }
                leftover_ = std::move(data);
                if (code != SimWire::Code::ok) {
                    leftover_.clear();
                    return pipeResult(noteGone(code), IoStage::completion, 0);
                }
                return takeLeftover(buffer, capacity);
            } catch (const SimWire::WireError&) {
                return garbled();
            }
        }
    }

    // Bytes a read brought beyond what its caller had room for go to the next read.
    TransferResult takeLeftover(std::uint8_t* buffer, std::size_t capacity) {
        const auto count = std::min(capacity, leftover_.size());
        std::copy_n(leftover_.begin(), count, buffer);
        leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(count));
        return pipeResult(SimWire::Code::ok, IoStage::completion, count);
    }

    TransferResult platformControlTransfer(const SetupPacket& setup, std::uint8_t* data) override {
        TransferResult result;
        const bool toHost = (setup.RequestType & 0x80) != 0;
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
            return pipeResult(noteGone(code), IoStage::completion,
                              toHost ? answer.size()
                                     : std::min<std::size_t>(transferred, setup.Length));
        } catch (const SimWire::WireError&) {
            return garbled();
        }
    }

    std::error_code platformResetPipe(std::uint8_t pipeId) override {
        return simpleRequest(Type::resetPipe, pipeId);
    }
    std::error_code platformFlushPipe(std::uint8_t pipeId) override {
        return simpleRequest(Type::flushPipe, pipeId);
    }
    std::error_code platformAbortPipe(std::uint8_t pipeId) override {
        abort_.set(); // ends a transfer that waits now; it leaves the lock to us
        const auto error = simpleRequest(Type::abortPipe, pipeId);
        abort_.reset();
        return error;
    }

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
            result = pipeResult(SimWire::Code::pipeGone, IoStage::submit, 0);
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
            result = pipeResult(SimWire::Code::aborted, IoStage::completion, 0);
            return false;
        case Outcome::timeout:
            result = pipeResult(SimWire::Code::timeout, IoStage::completion, 0);
            return false;
        case Outcome::closed:
            break;
        }
        gone_ = true;
        result = pipeResult(SimWire::Code::pipeGone, IoStage::completion, 0);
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
                result = pipeResult(noteGone(code), IoStage::submit, 0);
                return false;
            } catch (const SimWire::WireError&) {
            }
        }
        gone_ = true;
        result = pipeResult(SimWire::Code::pipeGone, IoStage::submit, 0);
        return false;
    }

    // Passes a reply's code on, remembering a gone device for the calls to come.
    std::uint32_t noteGone(std::uint32_t code) {
        if (code == SimWire::Code::pipeGone) {
            gone_ = true;
        }
        return code;
    }

    std::error_code simpleRequest(Type type, std::uint8_t pipeId) {
        const std::lock_guard lock(mutex_);
        return requestLocked(type, pipeId);
    }

    std::error_code requestLocked(Type type, std::uint8_t pipeId) {
        Writer request;
        request.u8(pipeId);
        Frame reply;
        TransferResult result;
        if (!exchange(type, request.take(), reply, Clock::now() + answerTimeout, nullptr, result)) {
            return result.error;
        }
        try {
            Reader in(reply.payload);
            const auto code = replyCode(in);
            in.end();
            return code == 0 ? std::error_code{} : win32(noteGone(code));
        } catch (const SimWire::WireError&) {
            return garbled().error;
        }
    }

    std::mutex mutex_; // writes, control transfers and pipe requests
    Channel channel_;
    std::mutex readMutex_;
    std::optional<Channel> reads_;
    std::optional<std::uint32_t> unanswered_; // a read whose caller stopped waiting
    std::vector<std::uint8_t> leftover_;
    const fs::path socket_;
    const std::uint64_t token_;
    const SimWire::PipeLayout layout_;
    StopEvent abort_;
    std::atomic<bool> gone_{false};
};

class SimUsbBinding final : public UsbBinding {
public:
    explicit SimUsbBinding(fs::path socket) : socket_(std::move(socket)) {}

    // kivsim applies the sharing rules when the pipes are opened, as a device file's open
    // does; no library is needed for that.
    std::error_code open(const std::wstring& path, bool exclusive,
                         std::unique_ptr<UsbInterfaceFile>& out) override {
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
            out = std::make_unique<SimInterfaceFile>(std::move(*channel), token, std::move(layout));
            return {};
        } catch (const SimWire::WireError&) {
            return garbled().error;
        }
    }

    // The simulator's pipes need no library: the binding always loads.
    bool load() override {
        loaded_ = true;
        return true;
    }
    [[nodiscard]] bool isLoaded() const override { return loaded_; }

    std::error_code initialize(std::unique_ptr<UsbInterfaceFile> file,
                               std::unique_ptr<UsbPipeInterface>& out) override {
        auto* const opened = dynamic_cast<SimInterfaceFile*>(file.get());
        if (!loaded_ || opened == nullptr) {
            return win32(Win32::ERROR_INVALID_HANDLE_CODE);
        }
        out = std::make_unique<SimPipeInterface>(std::move(opened->channel), socket_, opened->token,
                                                 std::move(opened->layout));
        return {};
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
