#pragma once

#include "utility/cpp/Export.h"

#include "sdk/tls/TlsInterfaceImpl.h"
#include "utility/cpp/platform/Platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace Tabrix::Kiv {

class HandshakeWatchdog;

/// The transport to one TLS pad over its USB pipes: bulk OUT 0x01 and bulk IN 0x82 carry the
/// TLS records, vendor control transfers the out-of-band items.
class KIV_EXPORT TlsInterface : public TlsInterfaceImpl {
public:
    /// The default is the process's platform, evaluated by the caller. OpenSSL::LoaderError
    /// when the OpenSSL libraries are not there.
    explicit TlsInterface(Platform::Platform& platform = Platform::currentPlatform());
    ~TlsInterface() override;

    /// Opens the pad at a TLS interface path; in Tls mode also runs the out-of-band start, the
    /// handshake and the reader. Failures of the system while opening (the device, its
    /// pipes, OpenSSL) come back as the code; everything else is thrown: std::logic_error for
    /// a null path, std::runtime_error "winusb not loaded", timeout_error when the pad's status
    /// never comes or the handshake stalls. A failed connect leaves the interface closed.
    std::error_code connect(const wchar_t* path, ConnectMode mode = ConnectMode::Tls);
    /// As connect(const wchar_t*, ConnectMode).
    std::error_code connect(const std::wstring& path, ConnectMode mode = ConnectMode::Tls);

    /// Gives up on the pad, from any thread and without waiting: a connect under way ends
    /// (returning win32api 995) once its current out-of-band step is done, a handshake at
    /// once; requests fail at once with std::system_error win32api 995, also one waiting for
    /// its answer, and so does the reader. Until the next connect.
    void abort();

    void disconnect() override;
    /// Over the out-of-band channel: works without TLS.
    std::uint16_t getProductId() override;
    bool isOpen() const override;
    void controlIn(std::uint8_t* buffer, std::uint16_t length) override;
    void controlOut(const std::uint8_t* buffer, std::uint16_t length) override;

    /// Where the connection's key comes from (makeKey by default); tests share one.
    using KeyMaker = std::function<OpenSSL::Key()>;
    /// Replaces where the connection's key comes from.
    void setKeyMaker(KeyMaker maker) { keyMaker_ = std::move(maker); }
    /// Whether the key is made on a worker while the out-of-band start runs (the default), or
    /// after it, on the connecting thread.
    void setOverlappedKeyGeneration(bool overlapped) { overlappedKeyGeneration_ = overlapped; }
    /// How long the handshake may wait for any one of the pad's records (5 s by default).
    void setHandshakeTimeLimit(std::chrono::milliseconds limit) { handshakeLimit_ = limit; }

    static constexpr std::chrono::milliseconds oobStatusDelay{50};

protected:
    int readPipe(std::uint8_t* buffer, std::size_t length) override;
    int writePipe(const std::uint8_t* buffer, std::size_t length,
                  std::chrono::milliseconds timeout) override;
    void readerThread() override;
    void stopReader() override;

private:
    void openingSequence();
    void throwIfAborted() const;
    void startReader();
    void release() noexcept;
    void closePipes() noexcept;
    /// Ends the transfers under way on both pipes: a write the pad does not take holds the
    /// lock that disconnect needs.
    void abortTransfers();
    void transferControl(const Platform::SetupPacket& setup, std::uint8_t* data);

    /// Declared before the pipes so that they are freed while their binding lives.
    const std::shared_ptr<Platform::UsbBinding> binding_;
    std::unique_ptr<Platform::UsbPipeInterface> pipes_; ///< changes only while no reader runs
    std::mutex pipesMutex_; ///< held while pipes_ changes, and by disconnect's early abort
    std::atomic<bool> open_{false};
    Platform::StopEvent stopEvent_;
    std::thread reader_;
    std::exception_ptr readerFailure_; ///< the reader's; read or dropped only after its join
    std::mutex startedMutex_;
    std::condition_variable startedChanged_;
    std::atomic<bool> readerStarted_{false};
    std::atomic<bool> aborted_{false};            ///< set by abort, cleared by connect
    const HandshakeWatchdog* watchdog_ = nullptr; ///< while the handshake runs

    KeyMaker keyMaker_;
    bool overlappedKeyGeneration_ = true;
    std::chrono::milliseconds handshakeLimit_{5000};
};

} // namespace Tabrix::Kiv
