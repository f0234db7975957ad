#pragma once

#include "tests/support/fakeplatform/FakeHidDevice.h"
#include "utility/cpp/platform/Platform.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace Tabrix::Testing {

class FakeBulkDevice;

// An opened bulk interface file; it holds its open for as long as it, or the pipe interface
// initialised on it, lives.
class FakeInterfaceFile final : public Platform::UsbInterfaceFile {
public:
    explicit FakeInterfaceFile(std::shared_ptr<FakeBulkDevice> device);
    ~FakeInterfaceFile() override;
    FakeInterfaceFile(const FakeInterfaceFile&) = delete;
    FakeInterfaceFile& operator=(const FakeInterfaceFile&) = delete;
    [[nodiscard]] FakeBulkDevice& device() const { return *device_; }

private:
    std::shared_ptr<FakeBulkDevice> device_;
};

// One scripted WinUSB-style interface (a composite pad's bulk interface).
class FakeBulkDevice : public std::enable_shared_from_this<FakeBulkDevice> {
public:
    using ControlHandler =
        std::function<Platform::TransferResult(const Platform::SetupPacket&, std::uint8_t* data)>;
    // Sees every byte that a write moved, after the write, outside the device's lock: a pad's
    // far side (a TLS server) answers through queueRead.
    using WriteHandler = std::function<void(std::uint8_t pipeId, const Bytes& data)>;
    struct Write {
        std::uint8_t pipeId = 0;
        Bytes data;
        friend bool operator==(const Write&, const Write&) = default;
    };

    // Default: one bulk OUT pipe 0x01 and one bulk IN pipe 0x82.
    FakeBulkDevice();

    // The interface's endpoints in order; bNumEndpoints follows unless overridden.
    void setPipes(std::vector<Platform::PipeInformation> pipes);
    void setEndpointCount(std::uint8_t count);
    void failQueryInterfaceSettings();
    void failQueryPipe(std::uint8_t index);
    void failInitialize(std::uint32_t win32Code);

    // Writes move at most this many bytes (a short write), or fail so.
    void limitWrites(std::size_t maximum);
    void failWrites(Platform::TransferStatus status, std::uint32_t win32Code,
                    Platform::IoStage stage = Platform::IoStage::completion);
    // While set, a write takes nothing and stays under way until the stall is lifted, the
    // device goes, its pipe is aborted (995) or its time-out passes (121).
    void stallWrites(bool stall);
    // Whether a write is held by the stall within `limit`.
    bool waitForStalledWrite(std::chrono::milliseconds limit);
    // The time-out every write was given, in order.
    [[nodiscard]] std::vector<std::chrono::milliseconds> writeTimeouts() const;
    [[nodiscard]] std::vector<std::uint8_t> abortedPipes() const;
    // The endpoint halts: transfers on it stall (23) until resetPipe clears the halt.
    void haltPipe(std::uint8_t pipeId);
    [[nodiscard]] std::vector<Write> writes() const;
    [[nodiscard]] std::vector<std::uint8_t> resets() const;

    // Pipe reads return these chunks in order, whatever the pipe.
    void queueRead(Bytes chunk);
    void onControlTransfer(ControlHandler handler);
    void onWrite(WriteHandler handler);

    // The device goes away: transfers fail as a vanished USB device's do (31), new opens
    // with 2.
    void unplug();
    [[nodiscard]] std::size_t openInterfaces() const { return opens_.count(); }

    std::error_code openFile(bool exclusive, std::unique_ptr<Platform::UsbInterfaceFile>& out);
    std::error_code initialize(std::unique_ptr<FakeInterfaceFile> file,
                               std::shared_ptr<const void> binding,
                               std::unique_ptr<Platform::UsbPipeInterface>& out);

    // The calls of an initialised interface.
    bool queryInterfaceSettings(std::uint8_t alternate, Platform::UsbInterfaceDescriptor& out);
    bool queryPipe(std::uint8_t alternate, std::uint8_t index, Platform::PipeInformation& out);
    Platform::TransferResult writePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                       std::size_t length, std::chrono::milliseconds timeout);
    Platform::TransferResult readPipe(std::uint8_t pipeId, std::uint8_t* buffer,
                                      std::size_t capacity, const Platform::StopEvent* stop);
    Platform::TransferResult controlTransfer(const Platform::SetupPacket& setup,
                                             std::uint8_t* data);
    std::error_code resetPipe(std::uint8_t pipeId);
    std::error_code abortPipe(std::uint8_t pipeId);
    void closeInterface() { opens_.close(); }

private:
    mutable std::mutex mutex_;
    std::vector<Platform::PipeInformation> pipes_;
    std::optional<std::uint8_t> endpointCount_;
    bool queryInterfaceSettingsFails_ = false;
    std::optional<std::uint8_t> failingPipeIndex_;
    std::optional<std::uint32_t> initializeFailure_;
    std::optional<std::size_t> writeLimit_;
    std::optional<Platform::TransferResult> writeFailure_;
    std::set<std::uint8_t> halted_;
    std::vector<Write> writes_;
    std::vector<std::chrono::milliseconds> writeTimeouts_;
    bool stallWrites_ = false;
    unsigned stalledWrites_ = 0;
    std::condition_variable writeChanged_; // stall, unplug, abort, a write held
    std::vector<std::uint8_t> aborted_;
    std::vector<std::uint8_t> resets_;
    std::deque<Bytes> reads_;
    std::uint64_t aborts_ = 0; // a read ends stopped when this moves while it waits
    ControlHandler controlHandler_;
    WriteHandler writeHandler_;
    bool unplugged_ = false;
    Platform::StopEvent changed_;
    OpenCount opens_;
};

} // namespace Tabrix::Testing
