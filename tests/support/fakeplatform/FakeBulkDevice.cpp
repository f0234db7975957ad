#include "tests/support/fakeplatform/FakeBulkDevice.h"

#include "utility/cpp/win32_error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>

namespace Tabrix::Testing {

namespace {

using Platform::PipeInformation;
using Platform::TransferResult;
using Platform::UsbdPipeType;
using Win32::make_win32api_error;

constexpr std::uint32_t ERROR_NOT_SUPPORTED_CODE = 50;

TransferResult failed(std::uint32_t code) {
    return {make_win32api_error(code), 0, false};
}

// An initialised interface: freeing it is its destruction. It keeps the binding alive,
// as a real one keeps its library loaded.
class FakePipeInterface : public Platform::UsbPipeInterface {
public:
    FakePipeInterface(std::shared_ptr<FakeBulkDevice> device, std::shared_ptr<const void> binding)
        : device_(std::move(device)), binding_(std::move(binding)) {}
    ~FakePipeInterface() override { device_->closeInterface(); }
    FakePipeInterface(const FakePipeInterface&) = delete;
    FakePipeInterface& operator=(const FakePipeInterface&) = delete;

    bool queryInterfaceSettings(std::uint8_t alternate,
                                Platform::UsbInterfaceDescriptor& out) override {
        return device_->queryInterfaceSettings(alternate, out);
    }
    bool queryPipe(std::uint8_t alternate, std::uint8_t index, PipeInformation& out) override {
        return device_->queryPipe(alternate, index, out);
    }
    TransferResult writePipe(std::uint8_t pipeId, const std::uint8_t* data,
                             std::size_t length) override {
        return device_->writePipe(pipeId, data, length);
    }
    TransferResult readPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t capacity,
                            const Platform::StopEvent* stop) override {
        return device_->readPipe(pipeId, buffer, capacity, stop);
    }
    TransferResult controlTransfer(const Platform::SetupPacket& setup,
                                   std::uint8_t* data) override {
        return device_->controlTransfer(setup, data);
    }
    bool resetPipe(std::uint8_t pipeId) override { return device_->resetPipe(pipeId); }
    bool abortPipe(std::uint8_t pipeId) override { return device_->abortPipe(pipeId); }
    bool flushPipe(std::uint8_t /*pipeId*/) override { return true; }

private:
    std::shared_ptr<FakeBulkDevice> device_;
    std::shared_ptr<const void> binding_;
};

} // namespace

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

void FakeBulkDevice::failWrites(std::uint32_t win32Code) {
    const std::lock_guard lock(mutex_);
    writeFailure_ = win32Code;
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

void FakeBulkDevice::unplug() {
    const std::lock_guard lock(mutex_);
    unplugged_ = true;
    changed_.set();
}

std::error_code FakeBulkDevice::open(bool exclusive, std::shared_ptr<const void> binding,
                                     std::unique_ptr<Platform::UsbPipeInterface>& out) {
    {
        const std::lock_guard lock(mutex_);
        if (unplugged_) {
            return make_win32api_error(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        if (initializeFailure_) {
            return make_win32api_error(*initializeFailure_);
        }
    }
    if (const auto error = opens_.tryOpen(exclusive)) {
        return error;
    }
    out = std::make_unique<FakePipeInterface>(shared_from_this(), std::move(binding));
    return {};
}

bool FakeBulkDevice::queryInterfaceSettings(std::uint8_t alternate,
                                            Platform::UsbInterfaceDescriptor& out) {
    const std::lock_guard lock(mutex_);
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
                                         std::size_t length) {
    const std::lock_guard lock(mutex_);
    if (unplugged_) {
        return failed(Win32::ERROR_GEN_FAILURE_CODE);
    }
    if (writeFailure_) {
        return failed(*writeFailure_);
    }
    const std::size_t moved = std::min(length, writeLimit_.value_or(length));
    writes_.push_back({pipeId, Bytes(data, data + moved)});
    return {{}, moved, false};
}

TransferResult FakeBulkDevice::readPipe(std::uint8_t /*pipeId*/, std::uint8_t* buffer,
                                        std::size_t capacity, const Platform::StopEvent* stop) {
    std::uint64_t abortsAtStart = 0;
    {
        const std::lock_guard lock(mutex_);
        abortsAtStart = aborts_;
    }
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (!reads_.empty()) {
                const Bytes chunk = std::move(reads_.front());
                reads_.pop_front();
                const std::size_t count = std::min(capacity, chunk.size());
                std::copy_n(chunk.begin(), count, buffer);
                return {{}, count, false};
            }
            if (unplugged_) {
                return failed(Win32::ERROR_GEN_FAILURE_CODE);
            }
            if (aborts_ != abortsAtStart) {
                return {{}, 0, true};
            }
            changed_.reset();
        }
        std::array<pollfd, 2> events{{{changed_.fd(), POLLIN, 0}, {-1, POLLIN, 0}}};
        if (stop != nullptr) {
            events[1].fd = stop->fd();
        }
        if (::poll(events.data(), events.size(), -1) < 0 && errno != EINTR) {
            return failed(Win32::ERROR_INVALID_HANDLE_CODE);
        }
        if (stop != nullptr && stop->isSet()) {
            return {{}, 0, true};
        }
    }
}

TransferResult FakeBulkDevice::controlTransfer(const Platform::SetupPacket& setup,
                                               std::uint8_t* data) {
    ControlHandler handler;
    {
        const std::lock_guard lock(mutex_);
        if (unplugged_) {
            return failed(Win32::ERROR_GEN_FAILURE_CODE);
        }
        handler = controlHandler_;
    }
    return handler ? handler(setup, data) : failed(ERROR_NOT_SUPPORTED_CODE);
}

bool FakeBulkDevice::resetPipe(std::uint8_t pipeId) {
    const std::lock_guard lock(mutex_);
    resets_.push_back(pipeId);
    return !unplugged_;
}

bool FakeBulkDevice::abortPipe(std::uint8_t /*pipeId*/) {
    const std::lock_guard lock(mutex_);
    ++aborts_;
    changed_.set();
    return true;
}

} // namespace Tabrix::Testing
