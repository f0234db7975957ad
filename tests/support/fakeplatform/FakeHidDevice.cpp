/*
 * Plays a HID pad: FakeHidDevice keeps scripted attributes, value caps, feature reports or
 * handlers and a queue of read steps under one mutex, and open hands out FakeHidHandle objects
 * that forward each platform call to it. Each handle holds the device through a shared_ptr and
 * gives back its OpenCount slot when destroyed. Feature calls take the handler and silence flag
 * under the lock but run or wait outside it, so handlers and the test thread can call into the
 * device meanwhile. read blocks on the caller's stop event and on changed_, which each queued step
 * and unplug sets.
 */
#include "tests/support/fakeplatform/FakeHidDevice.h"

#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace Tabrix::Testing {

namespace {

using Win32::make_win32api_error;

// An opened handle: closing it is its destruction.
class FakeHidHandle : public Platform::HidDevice {
public:
    explicit FakeHidHandle(std::shared_ptr<FakeHidDevice> device) : device_(std::move(device)) {}
    // Giving the slot back here keeps openHandles and later exclusive opens in step with live
    // handles.
    ~FakeHidHandle() override { device_->closeHandle(); }
    FakeHidHandle(const FakeHidHandle&) = delete;
    FakeHidHandle& operator=(const FakeHidHandle&) = delete;

private:
    std::error_code platformAttributes(Platform::HidAttributes& attributes) override {
        return device_->attributes(attributes);
    }
    std::error_code platformValueCaps(Platform::HidReportKind kind,
                                      std::vector<Platform::HidValueCap>& out) override {
        return device_->valueCaps(kind, out);
    }
    std::error_code platformGetFeature(std::uint8_t* buffer, std::size_t length,
                                       std::size_t& received,
                                       const Platform::StopEvent* stop) override {
        return device_->getFeature(buffer, length, received, stop);
    }
    std::error_code platformSetFeature(const std::uint8_t* buffer, std::size_t length,
                                       std::size_t& sent,
                                       const Platform::StopEvent* stop) override {
        // The device's setFeature reports no count, so a set counts as wholly sent on success and
        // as nothing on error.
        const auto error = device_->setFeature(buffer, length, stop);
        sent = error ? 0 : length;
        return error;
    }
    Platform::HidReadResult platformRead(std::uint8_t* buffer, std::size_t capacity,
                                         const Platform::StopEvent& stop) override {
        return device_->read(buffer, capacity, stop);
    }

    std::shared_ptr<FakeHidDevice> device_;
};

} // namespace

std::error_code OpenCount::tryOpen(bool exclusive) {
    const std::lock_guard lock(mutex_);
    // Example: two shared opens succeed with a count of 2; an exclusive one then fails, and once
    // the count is 0 an exclusive open succeeds and blocks every later one.
    if (count_ > 0 && (exclusive || exclusive_)) {
        return make_win32api_error(Win32::ERROR_SHARING_VIOLATION_CODE);
    }
    ++count_;
    exclusive_ = exclusive;
    return {};
}

void OpenCount::close() {
    const std::lock_guard lock(mutex_);
    // A close at zero is ignored rather than wrapping the count; the exclusive mark clears only
    // with the last close.
    if (count_ > 0 && --count_ == 0) {
        exclusive_ = false;
    }
}

std::size_t OpenCount::count() const {
    const std::lock_guard lock(mutex_);
    return count_;
}

FakeHidDevice::FakeHidDevice(Platform::HidAttributes attributes) : attributes_(attributes) {}

void FakeHidDevice::setAttributes(Platform::HidAttributes attributes) {
    const std::lock_guard lock(mutex_);
    attributes_ = attributes;
}

void FakeHidDevice::failAttributes(std::uint32_t win32Code) {
    const std::lock_guard lock(mutex_);
    attributesFailure_ = win32Code;
}

void FakeHidDevice::setValueCaps(Platform::HidReportKind kind,
                                 std::vector<Platform::HidValueCap> caps) {
    const std::lock_guard lock(mutex_);
    caps_[kind] = std::move(caps);
}

void FakeHidDevice::failValueCaps(Platform::HidReportKind kind, std::uint32_t ntstatus) {
    const std::lock_guard lock(mutex_);
    capsFailures_[kind] = ntstatus;
}

void FakeHidDevice::setFeatureReport(Bytes report) {
    const std::lock_guard lock(mutex_);
    // at throws on an empty report; a report with an id already stored replaces it.
    const std::uint8_t id = report.at(0);
    featureReports_[id] = std::move(report);
}

void FakeHidDevice::onGetFeature(FeatureHandler handler) {
    const std::lock_guard lock(mutex_);
    getHandler_ = std::move(handler);
}

void FakeHidDevice::onSetFeature(FeatureHandler handler) {
    const std::lock_guard lock(mutex_);
    setHandler_ = std::move(handler);
}

std::vector<Bytes> FakeHidDevice::featureSets() const {
    const std::lock_guard lock(mutex_);
    return featureSets_;
}

void FakeHidDevice::queueRead(Bytes chunk) {
    pushReadStep({std::move(chunk), {}});
}

void FakeHidDevice::queueReadFailure(std::uint32_t win32Code, Platform::IoStage stage) {
    pushReadStep({{}, make_win32api_error(win32Code), stage});
}

void FakeHidDevice::pushReadStep(ReadStep step) {
    const std::lock_guard lock(mutex_);
    reads_.push_back(std::move(step));
    changed_.set();
}

void FakeHidDevice::unplug() {
    const std::lock_guard lock(mutex_);
    unplugged_ = true;
    // Waking changed_ lets a blocked read notice the unplug.
    changed_.set();
}

bool FakeHidDevice::isUnplugged() const {
    const std::lock_guard lock(mutex_);
    return unplugged_;
}

std::error_code FakeHidDevice::open(bool exclusive, std::unique_ptr<Platform::HidDevice>& out) {
    // Unplugging leaves existing opens counted; only new opens are refused.
    if (isUnplugged()) {
        return make_win32api_error(Win32::ERROR_FILE_NOT_FOUND_CODE);
    }
    if (const auto error = opens_.tryOpen(exclusive)) {
        return error;
    }
    // shared_from_this needs the device itself to be owned by a shared_ptr.
    out = std::make_unique<FakeHidHandle>(shared_from_this());
    return {};
}

std::error_code FakeHidDevice::attributes(Platform::HidAttributes& attributes) {
    const std::lock_guard lock(mutex_);
    if (attributesFailure_) {
        return make_win32api_error(*attributesFailure_);
    }
    attributes = attributes_;
    return {};
}

std::error_code FakeHidDevice::valueCaps(Platform::HidReportKind kind,
                                         std::vector<Platform::HidValueCap>& out) {
    const std::lock_guard lock(mutex_);
    if (const auto failure = capsFailures_.find(kind); failure != capsFailures_.end()) {
        return Win32::make_NTSTATUS_error(failure->second);
    }
    const auto found = caps_.find(kind);
    out = found == caps_.end() ? std::vector<Platform::HidValueCap>() : found->second;
    return {};
}

namespace {

// What a request to a pad that does not answer comes to.
std::error_code unanswered(const Platform::StopEvent* stop) {
    // Without a stop event the descriptor is -1, which poll ignores, so the call simply sleeps out
    // the limit; an interrupted poll restarts with the full limit.
    constexpr int answerLimitMs = 5000;
    pollfd wake{stop != nullptr ? stop->fd() : -1, POLLIN, 0};
    while (::poll(&wake, 1, answerLimitMs) < 0 && errno == EINTR) {
    }
    return make_win32api_error((wake.revents & POLLIN) != 0 ? Win32::ERROR_OPERATION_ABORTED_CODE
                                                            : Win32::ERROR_SEM_TIMEOUT_CODE);
}

} // namespace

void FakeHidDevice::silence(bool silent) {
    const std::lock_guard lock(mutex_);
    silent_ = silent;
}

std::error_code FakeHidDevice::getFeature(std::uint8_t* buffer, std::size_t length,
                                          std::size_t& received, const Platform::StopEvent* stop) {
    FeatureHandler handler;
    bool silent = false;
    {
        const std::lock_guard lock(mutex_);
        if (unplugged_) {
            return make_win32api_error(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE);
        }
        silent = silent_;
        if (!silent && !getHandler_) {
            // The caller's first byte picks the report; order of precedence is unplugged, silent,
            // handler, then this table.
            const auto found = featureReports_.find(buffer[0]);
            if (found == featureReports_.end()) {
                return make_win32api_error(Win32::ERROR_INVALID_PARAMETER_CODE);
            }
            // Example: an 8-byte buffer with a 5-byte report receives 5; a 3-byte buffer receives
            // the first 3.
            received = std::min(length, found->second.size());
            std::copy_n(found->second.begin(), received, buffer);
            return {};
        }
        // Copied so the handler runs without the lock and may call back into this device.
        handler = getHandler_;
    }
    if (silent) { // waited for without the lock: the test may unplug the pad meanwhile
        received = 0;
        return unanswered(stop);
    }
    // A handler answers in full or fails.
    const auto error = handler(buffer, length);
    received = error ? 0 : length;
    return error;
}

std::error_code FakeHidDevice::setFeature(const std::uint8_t* buffer, std::size_t length,
                                          const Platform::StopEvent* stop) {
    FeatureHandler handler;
    bool silent = false;
    {
        const std::lock_guard lock(mutex_);
        if (unplugged_) {
            return make_win32api_error(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE);
        }
        silent = silent_;
        if (!silent) {
            // Recorded before the handler runs, so a set that the handler rejects still appears in
            // featureSets; silent and unplugged sets do not.
            featureSets_.emplace_back(buffer, buffer + length);
        }
        handler = setHandler_;
    }
    if (silent) {
        return unanswered(stop);
    }
    if (!handler) {
        return {};
    }
    // The handler takes a writable buffer, so it gets a copy rather than the caller's const data.
    Bytes copy(buffer, buffer + length);
    return handler(copy.data(), copy.size());
}

Platform::HidReadResult FakeHidDevice::read(std::uint8_t* buffer, std::size_t capacity,
                                            const Platform::StopEvent& stop) {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (!reads_.empty()) {
                // The queue drains before unplug is reported, so chunks queued before an unplug
                // are still delivered.
                ReadStep step = std::move(reads_.front());
                reads_.pop_front();
                if (step.failure) {
                    return {step.failure, 0, false, step.stage};
                }
                // Bytes past the capacity are dropped, not kept for the next read.
                const std::size_t count = std::min(capacity, step.chunk.size());
                std::copy_n(step.chunk.begin(), count, buffer);
                return {{}, count, false};
            }
            if (unplugged_) {
                return {make_win32api_error(Win32::ERROR_DEVICE_NOT_CONNECTED_CODE), 0, false};
            }
            // Nothing to return yet: reset under the lock so that no push is missed.
            changed_.reset();
        }
        // Waits with no time limit until the stop event or a change fires, then loops to look at
        // the queue again.
        std::array<pollfd, 2> events{{{stop.fd(), POLLIN, 0}, {changed_.fd(), POLLIN, 0}}};
        if (::poll(events.data(), events.size(), -1) < 0 && errno != EINTR) {
            return {make_win32api_error(Win32::ERROR_INVALID_HANDLE_CODE), 0, false};
        }
        // A stop is noticed only after the queue was found empty, so data queued before the call
        // is still returned first.
        if (stop.isSet()) {
            return {{}, 0, true};
        }
    }
}

} // namespace Tabrix::Testing
