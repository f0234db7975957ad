#include "sdk/tls/TlsInterface.h"

#include "sdk/tls/TlsCredentials.h"
#include "utility/cpp/ReaderThreads.h"
#include "utility/cpp/Win32Error.h"

#include <array>
#include <climits>
#include <future>
#include <stdexcept>
#include <vector>

namespace Tabrix::Kiv {

namespace {

using Platform::TransferStatus;

constexpr std::string_view ReaderThreadName = "TlsInterface::readerThread";
constexpr std::chrono::seconds ReaderStartLimit{5};

constexpr std::uint8_t VendorIn = 0xC1;  // device to host, vendor, interface
constexpr std::uint8_t VendorOut = 0x41; // host to device, vendor, interface
constexpr std::uint8_t OobRequest = 0xF0;
constexpr std::uint16_t OobIndex = 5;

constexpr std::uint32_t ERROR_BAD_COMMAND_CODE = 22;

const char* callOf(Platform::IoStage stage, const char* submit) noexcept {
    return stage == Platform::IoStage::submit ? submit : "WinUsb_GetOverlappedResult";
}

// What everything given up on by abort() fails with.
std::system_error abortedError(const char* call) {
    return {Win32::make_win32api_error(Win32::ERROR_OPERATION_ABORTED_CODE), call};
}

} // namespace

// Ends a handshake whose pad has stopped answering: sets the stop event that the handshake's
// pipe reads wait on once `limit` has passed, unless it is destroyed first.
class HandshakeWatchdog {
public:
    HandshakeWatchdog(Platform::StopEvent& stop, std::chrono::milliseconds limit)
        : thread_([this, &stop, limit] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return cancelled_; })) {
                  fired_ = true;
                  stop.set();
              }
          }) {}
    ~HandshakeWatchdog() {
        {
            const std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    HandshakeWatchdog(const HandshakeWatchdog&) = delete;
    HandshakeWatchdog& operator=(const HandshakeWatchdog&) = delete;

    [[nodiscard]] bool fired() const {
        const std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    bool fired_ = false;
    std::thread thread_; // last: it uses the members above
};

TlsInterface::TlsInterface(Platform::Platform& platform) : binding_(platform.makeUsbBinding()) {}

TlsInterface::~TlsInterface() {
    try {
        TlsInterface::disconnect();
    } catch (...) {
        // Nothing to tell in a destructor; the reader has been joined all the same.
    }
}

std::error_code TlsInterface::connect(const std::wstring& path, ConnectMode mode) {
    return connect(path.c_str(), mode);
}

std::error_code TlsInterface::connect(const wchar_t* path, ConnectMode mode) {
    aborted_ = false;
    disconnect();
    const std::lock_guard guard(lock);
    if (path == nullptr) {
        throw std::logic_error("nullptr passed to TlsInterface::connect");
    }
    try {
        std::unique_ptr<Platform::UsbInterfaceFile> file;
        if (const auto error = binding_->open(path, true, file)) {
            return error;
        }
        if (!binding_->isLoaded() && !binding_->load()) {
            throw std::runtime_error("winusb not loaded");
        }
        std::unique_ptr<Platform::UsbPipeInterface> pipes;
        if (const auto error = binding_->initialize(std::move(file), pipes)) {
            release();
            return error;
        }
        {
            const std::lock_guard pipesGuard(pipesMutex_);
            pipes_ = std::move(pipes);
        }
        open_ = true;
        if (mode == ConnectMode::Tls) {
            openingSequence();
        }
    } catch (const std::system_error& failure) {
        release();
        return failure.code();
    } catch (...) {
        release();
        throw;
    }
    return {};
}

void TlsInterface::abort() {
    aborted_ = true;
    const auto failure = std::make_exception_ptr(abortedError("TlsInterface::abort"));
    failSession(failure);
    // A request waiting for its answer waits on a report queue.
    queueSetException(failure);
    stopEvent_.set(); // the handshake's reads and the reader's wait on it
}

// An abort whose stop event a disconnect cleared is still seen here, before the pad is
// waited for again.
void TlsInterface::throwIfAborted() const {
    if (aborted_) {
        throw abortedError("TlsInterface::connect");
    }
}

void TlsInterface::openingSequence() {
    throwIfAborted();
    // The key takes longest; it is made while the pad starts its side.
    const KeyMaker maker = keyMaker_ ? keyMaker_ : KeyMaker(makeKey);
    auto pendingKey =
        std::async(overlappedKeyGeneration_ ? std::launch::async : std::launch::deferred, maker);

    const std::array<std::uint8_t, 2> start{OobItem::Command, 0x00};
    controlOut(start.data(), static_cast<std::uint16_t>(start.size()));
    waitForOobStatus(0, oobStatusDelay);

    const OpenSSL::Key key = pendingKey.get();
    const OpenSSL::Certificate certificate = makeCertificate(key);
    throwIfAborted();
    {
        const HandshakeWatchdog watchdog(stopEvent_, handshakeLimit_);
        watchdog_ = &watchdog;
        try {
            startTls(key, certificate);
        } catch (...) {
            watchdog_ = nullptr;
            throw;
        }
        watchdog_ = nullptr;
    }
    waitForOobStatus(3, oobStatusDelay);
    startReader();
}

void TlsInterface::startReader() {
    stopReader();
    queueOpen();
    reader_ = routedThread([this] { readerThread(); });
    std::unique_lock startedLock(startedMutex_);
    if (!startedChanged_.wait_for(startedLock, ReaderStartLimit,
                                  [this] { return readerStarted_.load(); })) {
        throw std::runtime_error("The background reader thread failed to start in a timely manner");
    }
}

void TlsInterface::stopReader() {
    stopEvent_.set();
    readerStarted_ = false;
    std::error_code abortFailure;
    if (pipes_) {
        abortFailure = pipes_->abortPipe(readPipeId);
        // A write of the reader's own (an alert) must not hold its join either.
        static_cast<void>(pipes_->abortPipe(writePipeId));
    }
    // Joined whatever the abort said: the stop event ends the read as well.
    if (reader_.joinable()) {
        reader_.join();
    }
    stopEvent_.reset();
    queueClear();
    readerFailure_ = nullptr;
    // A pad that has gone cannot take the command, and its reader has ended anyway.
    if (abortFailure && abortFailure != Win32::make_win32api_error(ERROR_BAD_COMMAND_CODE) &&
        abortFailure != Win32::make_win32api_error(Win32::ERROR_GEN_FAILURE_CODE)) {
        throw std::system_error(abortFailure, "AbortPipe");
    }
}

void TlsInterface::release() noexcept {
    try {
        stopReader();
    } catch (...) {
        // Releasing after a failure: the failure being reported is the one that matters.
    }
    endSession();
    closePipes();
}

void TlsInterface::closePipes() noexcept {
    const std::lock_guard pipesGuard(pipesMutex_);
    pipes_.reset();
    open_ = false;
}

void TlsInterface::abortTransfers() {
    const std::lock_guard pipesGuard(pipesMutex_);
    if (pipes_ && isConnected()) {
        static_cast<void>(pipes_->abortPipe(writePipeId));
    }
}

void TlsInterface::disconnect() {
    // Before the lock: a request holding it may be waiting for a write that the pad does not
    // take. Only a session's writes are ended so: a connect under way is left alone.
    abortTransfers();
    const std::lock_guard guard(lock);
    std::exception_ptr failure;
    try {
        stopReader();
    } catch (...) {
        failure = std::current_exception();
    }
    endSession();
    closePipes();
    queueClose();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool TlsInterface::isOpen() const {
    return open_;
}

std::uint16_t TlsInterface::getProductId() {
    const std::lock_guard guard(lock);
    if (!pipes_) {
        throw not_connected_error();
    }
    return readOobInformation().productId;
}

void TlsInterface::controlIn(std::uint8_t* buffer, std::uint16_t length) {
    const std::lock_guard guard(lock);
    if (!pipes_) {
        throw not_connected_error();
    }
    const std::uint16_t item = (buffer != nullptr && length != 0) ? buffer[0] : 0;
    transferControl({VendorIn, OobRequest, item, OobIndex, length}, buffer);
}

void TlsInterface::controlOut(const std::uint8_t* buffer, std::uint16_t length) {
    const std::lock_guard guard(lock);
    if (!pipes_) {
        throw not_connected_error();
    }
    std::vector<std::uint8_t> data;
    if (buffer != nullptr) {
        data.assign(buffer, buffer + length);
    }
    const std::uint16_t item = data.empty() ? 0 : data[0];
    transferControl({VendorOut, OobRequest, item, OobIndex, length},
                    data.empty() ? nullptr : data.data());
}

void TlsInterface::transferControl(const Platform::SetupPacket& setup, std::uint8_t* data) {
    const auto result = pipes_->controlTransfer(setup, data);
    if (result.status == TransferStatus::deviceGone) {
        throw device_removed_error();
    }
    if (result.status != TransferStatus::completed) {
        throw std::system_error(result.error, "Winusb_ControlTransfer");
    }
    if (result.transferred != setup.Length) {
        throw std::runtime_error("Winusb_ControlTransfer - unexpected transmission loss");
    }
}

int TlsInterface::readPipe(std::uint8_t* buffer, std::size_t length) {
    readError = nullptr;
    try {
        if (!readerStarted_.exchange(true)) {
            const std::lock_guard startedLock(startedMutex_);
            startedChanged_.notify_all();
        }
        const auto result = pipes_->readPipe(readPipeId, buffer, length, &stopEvent_);
        switch (result.status) {
        case TransferStatus::completed:
            return static_cast<int>(std::min<std::size_t>(result.transferred, INT_MAX));
        case TransferStatus::stopped:
            if (watchdog_ != nullptr && watchdog_->fired()) {
                throw timeout_error();
            }
            if (aborted_) {
                throw abortedError(callOf(result.stage, "WinUsb_ReadPipe"));
            }
            return k_bioCallback_read_exception; // asked for: no failure
        case TransferStatus::deviceGone:
            throw device_removed_error();
        default:
            throw std::system_error(result.error, callOf(result.stage, "WinUsb_ReadPipe"));
        }
    } catch (...) {
        readError = std::current_exception();
    }
    return k_bioCallback_read_exception;
}

int TlsInterface::writePipe(const std::uint8_t* buffer, std::size_t length,
                            std::chrono::milliseconds timeout) {
    writeError = nullptr;
    try {
        const auto result = pipes_->writePipe(writePipeId, buffer, length, timeout);
        if (result.status == TransferStatus::deviceGone) {
            throw device_removed_error();
        }
        if (result.timedOut()) {
            throw timeout_error(); // the pad has stopped taking data; it has not gone
        }
        if (result.status != TransferStatus::completed) {
            throw std::system_error(result.error, callOf(result.stage, "WinUsb_WritePipe"));
        }
        if (result.transferred != length) {
            throw io_error(); // a record cut short cannot be finished later
        }
        return static_cast<int>(length);
    } catch (...) {
        writeError = std::current_exception();
    }
    return k_bioCallback_write_exception;
}

// Runs without the interface lock, so that disconnect can join it while holding the lock.
void TlsInterface::readerThread() {
    try {
        nameThisThread(ReaderThreadName);
        raiseThisThreadPriority();
        readRecords([this] { return stopEvent_.isSet(); });
        return;
    } catch (...) {
        readerFailure_ = std::current_exception();
    }
    // Stored before the consumers hear of it, so that whatever they do next sees it.
    failSession(readerFailure_);
    // Kept until the reader is joined: the reader never drops the last reference to a failure
    // that subscribers may still be reading.
    queueSetException(readerFailure_);
    queueClose();
}

} // namespace Tabrix::Kiv
