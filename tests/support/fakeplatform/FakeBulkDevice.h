#pragma once

#include "tests/support/fakeplatform/FakeHidDevice.h"
#include "utility/cpp/platform/Platform.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace Tabrix::Testing {

// One scripted WinUSB-style interface (a composite pad's bulk interface).
class FakeBulkDevice : public std::enable_shared_from_this<FakeBulkDevice> {
public:
    using ControlHandler =
        std::function<Platform::TransferResult(const Platform::SetupPacket&, std::uint8_t* data)>;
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

    // Writes move at most this many bytes (a short write), or fail with this code.
    void limitWrites(std::size_t maximum);
    void failWrites(std::uint32_t win32Code);
    [[nodiscard]] std::vector<Write> writes() const;
    [[nodiscard]] std::vector<std::uint8_t> resets() const;

    // Pipe reads return these chunks in order, whatever the pipe.
    void queueRead(Bytes chunk);
    void onControlTransfer(ControlHandler handler);

    // The device goes away: transfers fail with 31 as a vanished USB device does, new
    // initialisations with 2.
    void unplug();
    [[nodiscard]] std::size_t openInterfaces() const { return opens_.count(); }

    std::error_code open(bool exclusive, std::shared_ptr<const void> binding,
                         std::unique_ptr<Platform::UsbPipeInterface>& out);

    // The calls of an initialised interface.
    bool queryInterfaceSettings(std::uint8_t alternate, Platform::UsbInterfaceDescriptor& out);
    bool queryPipe(std::uint8_t alternate, std::uint8_t index, Platform::PipeInformation& out);
    Platform::TransferResult writePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                       std::size_t length);
    Platform::TransferResult readPipe(std::uint8_t pipeId, std::uint8_t* buffer,
                                      std::size_t capacity, const Platform::StopEvent* stop);
    Platform::TransferResult controlTransfer(const Platform::SetupPacket& setup,
                                             std::uint8_t* data);
    bool resetPipe(std::uint8_t pipeId);
    bool abortPipe(std::uint8_t pipeId);
    void closeInterface() { opens_.close(); }

private:
    mutable std::mutex mutex_;
    std::vector<Platform::PipeInformation> pipes_;
    std::optional<std::uint8_t> endpointCount_;
    bool queryInterfaceSettingsFails_ = false;
    std::optional<std::uint8_t> failingPipeIndex_;
    std::optional<std::uint32_t> initializeFailure_;
    std::optional<std::size_t> writeLimit_;
    std::optional<std::uint32_t> writeFailure_;
    std::vector<Write> writes_;
    std::vector<std::uint8_t> resets_;
    std::deque<Bytes> reads_;
    std::uint64_t aborts_ = 0; // a read ends stopped when this moves while it waits
    ControlHandler controlHandler_;
    bool unplugged_ = false;
    Platform::StopEvent changed_;
    OpenCount opens_;
};

} // namespace Tabrix::Testing
