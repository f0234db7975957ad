/*
 * Simulates a USB bulk device in memory for platform tests. openFile hands out a FakeInterfaceFile
 * that holds a shared reference to the device. initialize wraps that file in a FakePipeInterface,
 * which forwards each platform call to the device. Pipes, queued read chunks, recorded writes,
 * halted pipes and an abort counter all sit under one mutex. Blocked reads sleep on the pollable
 * changed_ event and stalled writes on the writeChanged_ condition variable; unplug and abortPipe
 * wake both.
 */
#include "tests/support/fakeplatform/FakeBulkDevice.h"

#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>

namespace Tabrix::Testing {

namespace {

using Platform::IoStage;
using Platform::PipeInformation;
using Platform::TransferResult;
using Platform::TransferStatus;
using Platform::UsbdPipeType;
using Win32::make_win32api_error;

constexpr std::uint32_t ERROR_NOT_SUPPORTED_CODE = 50;

// Every failure result moves zero bytes. The stage defaults to completion, and each helper below
// pairs one status with one fixed Win32 code.
TransferResult ended(TransferStatus status, std::uint32_t code,
                     IoStage stage = IoStage::completion) {
    return {status, make_win32api_error(code), 0, stage};
}
TransferResult gone() {
    return ended(TransferStatus::deviceGone, Win32::ERROR_GEN_FAILURE_CODE);
}
TransferResult stalled() {
    return ended(TransferStatus::stalled, Win32::ERROR_CRC_CODE);
}
TransferResult stopped() {
    return ended(TransferStatus::stopped, Win32::ERROR_OPERATION_ABORTED_CODE);
}
TransferResult moved(std::size_t count) {
    return {TransferStatus::completed, {}, count, IoStage::completion};
}

// An initialised interface: freeing it is its destruction, and its file's. It keeps the
// binding alive, as a real one keeps its library loaded.
class FakePipeInterface : public Platform::UsbPipeInterface {
public:
    // file_ is declared before device_, so it is initialised first and device_ can be bound
    // through it.
    FakePipeInterface(std::unique_ptr<FakeInterfaceFile> file, std::shared_ptr<const void> binding)
        : file_(std::move(file)), device_(file_->device()), binding_(std::move(binding)) {}

private:
    bool platformQueryInterfaceSettings(std::uint8_t alternate,
                                        Platform::UsbInterfaceDescriptor& out) override {
        return device_.queryInterfaceSettings(alternate, out);
    }
    bool platformQueryPipe(std::uint8_t alternate, std::uint8_t index,
                           PipeInformation& out) override {
        return device_.queryPipe(alternate, index, out);
    }
    TransferResult platformWritePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                     std::size_t length,
                                     std::chrono::milliseconds timeout) override {
        return device_.writePipe(pipeId, data, length, timeout);
    }
    TransferResult platformReadPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t capacity,
                                    const Platform::StopEvent* stop) override {
        return device_.readPipe(pipeId, buffer, capacity, stop);
    }
    TransferResult platformControlTransfer(const Platform::SetupPacket& setup,
                                           std::uint8_t* data) override {
        return device_.controlTransfer(setup, data);
    }
    std::error_code platformResetPipe(std::uint8_t pipeId) override {
        return device_.resetPipe(pipeId);
    }
    std::error_code platformAbortPipe(std::uint8_t pipeId) override {
        return device_.abortPipe(pipeId);
    }
    std::error_code platformFlushPipe(std::uint8_t /*pipeId*/) override { return {}; }

    const std::unique_ptr<FakeInterfaceFile> file_;
    FakeBulkDevice& device_;
    std::shared_ptr<const void> binding_;
};

} // namespace

FakeInterfaceFile::FakeInterfaceFile(std::shared_ptr<FakeBulkDevice> device)
    : device_(std::move(device)) {}

// Runs both for a file dropped without being initialised and for one freed along with its
// interface.
FakeInterfaceFile::~FakeInterfaceFile() {
    device_->closeInterface();
}

// The default is one OUT and one IN bulk endpoint, each with 512-byte packets; bit 7 of the
// address marks IN.
FakeBulkDevice::FakeBulkDevice()
    : pipes_{PipeInformation{UsbdPipeType::Bulk, 0x01, 512, 0},
             PipeInformation{UsbdPipeType::Bulk, 0x82, 512, 0}} {}

void FakeBulkDevice::setPipes(std::vector<PipeInformation> pipes) {
    const std::lock_guard lock(mutex_);
    pipes_ = std::move(pipes);
}

void FakeBulkDevice::setEndpointCount(std::uint8_t count) {
    const std::lock_guard lock(mutex_);
    endpointCount_ = count;
}

void FakeBulkDevice::failQueryInterfaceSettings() {
    const std::lock_guard lock(mutex_);
    queryInterfaceSettingsFails_ = true;
}

void FakeBulkDevice::failQueryPipe(std::uint8_t index) {
    const std::lock_guard lock(mutex_);
    failingPipeIndex_ = index;
}

void FakeBulkDevice::failInitialize(std::uint32_t win32Code) {
    const std::lock_guard lock(mutex_);
    initializeFailure_ = win32Code;
}

void FakeBulkDevice::limitWrites(std::size_t maximum) {
    const std::lock_guard lock(mutex_);
    writeLimit_ = maximum;
}

void FakeBulkDevice::failWrites(TransferStatus status, std::uint32_t win32Code, IoStage stage) {
    const std::lock_guard lock(mutex_);
    writeFailure_ = ended(status, win32Code, stage);
}

void FakeBulkDevice::haltPipe(std::uint8_t pipeId) {
    const std::lock_guard lock(mutex_);
    halted_.insert(pipeId);
}

std::vector<FakeBulkDevice::Write> FakeBulkDevice::writes() const {
    const std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::uint8_t> FakeBulkDevice::resets() const {
    const std::lock_guard lock(mutex_);
    return resets_;
}

void FakeBulkDevice::queueRead(Bytes chunk) {
    const std::lock_guard lock(mutex_);
    reads_.push_back(std::move(chunk));
    changed_.set();
}

void FakeBulkDevice::onControlTransfer(ControlHandler handler) {
    const std::lock_guard lock(mutex_);
    controlHandler_ = std::move(handler);
}

void FakeBulkDevice::onWrite(WriteHandler handler) {
    const std::lock_guard lock(mutex_);
    writeHandler_ = std::move(handler);
}

void FakeBulkDevice::unplug() {
    const std::lock_guard lock(mutex_);
    unplugged_ = true;
    changed_.set();
    writeChanged_.notify_all();
}

std::error_code FakeBulkDevice::openFile(bool exclusive,
                                         std::unique_ptr<Platform::UsbInterfaceFile>& out) {
    {
        const std::lock_guard lock(mutex_);
        if (unplugged_) {
            return make_win32api_error(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
    }
    // opens_ decides whether this open is allowed, and its error is returned unchanged.
    // shared_from_this requires the device to be owned by a std::shared_ptr.
    if (const auto error = opens_.tryOpen(exclusive)) {
        return error;
    }
    out = std::make_unique<FakeInterfaceFile>(shared_from_this());
    return {};
}

std::error_code FakeBulkDevice::initialize(std::unique_ptr<FakeInterfaceFile> file,
                                           std::shared_ptr<const void> binding,
                                           std::unique_ptr<Platform::UsbPipeInterface>& out) {
    {
        const std::lock_guard lock(mutex_);
        // On failure, the file parameter is destroyed on return, which calls closeInterface.
        if (initializeFailure_) {
            return make_win32api_error(*initializeFailure_);
        }
    }
    out = std::make_unique<FakePipeInterface>(std::move(file), std::move(binding));
    return {};
}

bool FakeBulkDevice::queryInterfaceSettings(std::uint8_t alternate,
                                            Platform::UsbInterfaceDescriptor& out) {
    const std::lock_guard lock(mutex_);
    // Only alternate 0 exists. The endpoint count comes from setEndpointCount when it was set,
    // otherwise from the pipe count, so the descriptor can disagree with the pipes. Class 0xFF is
    // the USB vendor-specific class.
    if (queryInterfaceSettingsFails_ || alternate != 0) {
        return false;
    }
    out = {};
    out.bNumEndpoints = endpointCount_.value_or(static_cast<std::uint8_t>(pipes_.size()));
    out.bInterfaceClass = 0xFF;
    return true;
}

bool FakeBulkDevice::queryPipe(std::uint8_t alternate, std::uint8_t index, PipeInformation& out) {
    const std::lock_guard lock(mutex_);
    if (alternate != 0 || index >= pipes_.size() || failingPipeIndex_ == index) {
        return false;
    }
    out = pipes_[index];
    return true;
}

TransferResult FakeBulkDevice::writePipe(std::uint8_t pipeId, const std::uint8_t* data,
                                         std::size_t length, std::chrono::milliseconds timeout) {
    WriteHandler handler;
    Bytes written;
    {
        std::unique_lock lock(mutex_);
        // Every call's timeout is recorded, including writes that later fail.
        writeTimeouts_.push_back(timeout);
        // A stalled write counts itself in stalledWrites_ and wakes waitForStalledWrite. It then
        // waits until stalling is turned off, the device is unplugged, or an abort arrives after
        // the write began. If the timeout runs out, the write fails as a semaphore timeout. An
        // abort stops it unless an unplug also happened, in which case it falls through to the
        // device-gone result.
        if (stallWrites_) {
            const auto abortsAtStart = aborts_;
            ++stalledWrites_;
            writeChanged_.notify_all();
            const bool released = writeChanged_.wait_for(lock, timeout, [&] {
                return !stallWrites_ || unplugged_ || aborts_ != abortsAtStart;
            });
            --stalledWrites_;
            if (!released) {
                return ended(TransferStatus::failed, Win32::ERROR_SEM_TIMEOUT_CODE);
            }
            if (!unplugged_ && aborts_ != abortsAtStart) {
                return stopped();
            }
        }
        // The checks run in this order: unplugged, halted pipe, injected failure. Only a write
        // that passes all three is recorded.
        if (unplugged_) {
            return gone();
        }
        if (halted_.count(pipeId) != 0) {
            return stalled();
        }
        if (writeFailure_) {
            return *writeFailure_;
        }
        // A limit truncates the transfer: with limitWrites(100), a 256-byte write records and
        // reports 100 bytes.
        const std::size_t count = std::min(length, writeLimit_.value_or(length));
        written.assign(data, data + count);
        writes_.push_back({pipeId, written});
        handler = writeHandler_;
    }
    // The handler was copied under the lock and runs after release, so it can call back into the
    // device without deadlocking on the non-recursive mutex.
    if (handler) {
        handler(pipeId, written);
    }
    return moved(written.size());
}

TransferResult FakeBulkDevice::readPipe(std::uint8_t pipeId, std::uint8_t* buffer,
                                        std::size_t capacity, const Platform::StopEvent* stop) {
    // Aborts counted before this read started are ignored, so only a later abortPipe stops it.
    std::uint64_t abortsAtStart = 0;
    {
        const std::lock_guard lock(mutex_);
        abortsAtStart = aborts_;
    }
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (halted_.count(pipeId) != 0) {
                return stalled();
            }
            // Queued chunks serve any pipe id and come before the unplug check, so data queued
            // before an unplug is still read. A chunk larger than the buffer is cut: 100 bytes
            // into a 64-byte buffer returns 64, and the other 36 are dropped.
            if (!reads_.empty()) {
                const Bytes chunk = std::move(reads_.front());
                reads_.pop_front();
                const std::size_t count = std::min(capacity, chunk.size());
                std::copy_n(chunk.begin(), count, buffer);
                return moved(count);
            }
            if (unplugged_) {
                return gone();
            }
            if (aborts_ != abortsAtStart) {
                return stopped();
            }
            // The event is reset under the lock after the checks. A setter then has to wait for
            // the lock and leaves the descriptor readable for poll, so no wake-up is lost.
            changed_.reset();
        }
        // poll ignores a negative descriptor, so without a stop event only changed_ is watched,
        // with no timeout. An interrupted poll simply loops back to the checks.
        std::array<pollfd, 2> events{{{changed_.fd(), POLLIN, 0}, {-1, POLLIN, 0}}};
        if (stop != nullptr) {
            events[1].fd = stop->fd();
        }
        if (::poll(events.data(), events.size(), -1) < 0 && errno != EINTR) {
            return ended(TransferStatus::failed, Win32::ERROR_INVALID_HANDLE_CODE);
        }
        if (stop != nullptr && stop->isSet()) {
            return stopped();
        }
    }
}

TransferResult FakeBulkDevice::controlTransfer(const Platform::SetupPacket& setup,
                                               std::uint8_t* data) {
    ControlHandler handler;
    {
        const std::lock_guard lock(mutex_);
        if (unplugged_) {
            return gone();
        }
        handler = controlHandler_;
    }
    // Without a handler, the transfer fails at the submit stage. The handler runs outside the
    // lock, as in writePipe.
    return handler ? handler(setup, data)
                   : ended(TransferStatus::failed, ERROR_NOT_SUPPORTED_CODE, IoStage::submit);
}

std::error_code FakeBulkDevice::resetPipe(std::uint8_t pipeId) {
    const std::lock_guard lock(mutex_);
    // The reset is recorded even when the device is gone; in that case the device-gone error is
    // returned and the halt stays in place.
    resets_.push_back(pipeId);
    if (unplugged_) {
        return gone().error;
    }
    halted_.erase(pipeId);
    return {};
}

std::error_code FakeBulkDevice::abortPipe(std::uint8_t pipeId) {
    const std::lock_guard lock(mutex_);
    // In-flight reads and stalled writes compare against this counter, so both wake-up mechanisms
    // fire.
    ++aborts_;
    aborted_.push_back(pipeId);
    changed_.set();
    writeChanged_.notify_all();
    return {};
}

void FakeBulkDevice::stallWrites(bool stall) {
    const std::lock_guard lock(mutex_);
    stallWrites_ = stall;
    writeChanged_.notify_all();
}

bool FakeBulkDevice::waitForStalledWrite(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns true as soon as any write is blocked in the stall, and false if none arrives within
    // limit.
    return writeChanged_.wait_for(lock, limit, [this] { return stalledWrites_ > 0; });
}

std::vector<std::chrono::milliseconds> FakeBulkDevice::writeTimeouts() const {
    const std::lock_guard lock(mutex_);
    return writeTimeouts_;
}

std::vector<std::uint8_t> FakeBulkDevice::abortedPipes() const {
    const std::lock_guard lock(mutex_);
    return aborted_;
}

} // namespace Tabrix::Testing
