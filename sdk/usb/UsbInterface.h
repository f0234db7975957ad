#pragma once

#include "utility/cpp/Export.h"

#include "sdk/usb/Discovery.h"
#include "sdk/usb/Interface.h"
#include "utility/cpp/platform/Platform.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace Tabrix::Kiv {

/// The transport to one pad over HID, with an optional bulk pipe for images.
class KIV_EXPORT UsbInterface : public Interface {
public:
    /// The default is the process's platform, evaluated by the caller.
    explicit UsbInterface(Platform::Platform& platform = Platform::currentPlatform());
    ~UsbInterface() override;

    /// Failures of the system while opening come back as the code; nothing is thrown
    /// for them. A pad whose device node has gone since discovery throws
    /// device_removed_error, as a read on a gone pad does; other power-state failures escape
    /// as std::system_error.
    std::error_code connect(const UsbPadDevice& device, bool exclusive);

    /// Gives up on the pad, from any thread and without waiting: a feature request under way
    /// ends, and every later one fails at once, with std::system_error win32api 995, until
    /// the next connect. A thread waiting for a pad that does not answer is let go (the
    /// Linux backend cannot leave a request under way, which ends at the kernel's limit).
    void abort();

    void disconnect() override;
    bool isConnected() const override;
    void get(std::uint8_t* buffer, std::uint32_t length) override;
    void set(const std::uint8_t* buffer, std::uint32_t length) override;
    bool supportsWrite() const override;
    void write(const std::uint8_t* data, std::uint32_t length) override;
    bool getReportCountLengths(ReportLengths& lengths) override;
    std::uint16_t getProductId() override;

    /// How long a connect waits for a pad that was not in D0, and how it waits; tests
    /// shorten the delay or record the wait instead of sleeping.
    using WakeWait = std::function<void(std::chrono::milliseconds)>;
    /// How long a connect waits for a pad that was not in D0 (1 s by default).
    void setWakeDelay(std::chrono::milliseconds delay) { wakeDelay_ = delay; }
    /// How that wait is made; empty (the default) sleeps the connecting thread.
    void setWakeWait(WakeWait wait) { wakeWait_ = std::move(wait); }

private:
    bool isWaking(DevInst node);
    std::error_code open(bool waking, const std::wstring& fileName,
                         const std::wstring& bulkFileName, bool exclusive);
    std::error_code readAttributesAndInputLengths();
    void openBulk(const std::wstring& bulkFileName, bool exclusive);
    void startReader();
    void stopReader();
    void release() noexcept;
    void readerThread();
    void readLoop();
    void deliverReports(const std::uint8_t* buffer, std::size_t count,
                        std::chrono::steady_clock::time_point arrival);

    Platform::Platform& platform_;
    std::mutex mutex_; ///< connect, disconnect and every device call but the two state queries
    std::unique_ptr<Platform::HidDevice> hid_;
    /// Declared before the pipe interface so that the pipe is freed while its binding lives.
    const std::shared_ptr<Platform::UsbBinding> binding_;
    std::unique_ptr<Platform::UsbPipeInterface> bulk_;
    std::uint8_t bulkOutPipeId_ = 0;
    Platform::StopEvent stopEvent_;
    Platform::StopEvent abortEvent_; ///< set by abort, cleared by connect
    std::thread reader_;
    std::exception_ptr readerFailure_; ///< the reader's; read or dropped only after its join
    /// Written only while no reader runs; the reader reads them without the lock.
    ReportLengths inputReportLengths_{};
    std::uint16_t maxInputReportLength_ = 0;
    std::uint16_t productId_ = 0;
    /// The two state queries take no lock.
    std::atomic<bool> connected_{false};
    std::atomic<bool> writable_{false};
    std::chrono::milliseconds wakeDelay_{1000};
    WakeWait wakeWait_;
};

} // namespace Tabrix::Kiv
