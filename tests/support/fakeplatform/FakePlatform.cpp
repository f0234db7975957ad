/*
 * Implements the fake platform's device registries, its USB binding and its device-change
 * notifiers. HID and bulk devices sit in path-keyed maps guarded by mutex_; openHid and a
 * binding's open look a path up and then call into the device. Each binding from makeUsbBinding
 * raises bindingsMade_ and bindingsAlive_, and lowers bindingsAlive_ again when destroyed. A
 * binding keeps asking bindingLoadable until one load succeeds. Each notifier registers its
 * eventfd in changeDescriptors_ while it lives, and notifyDeviceChange writes to every registered
 * one.
 */
#include "tests/support/fakeplatform/FakePlatform.h"

#include "utility/cpp/Win32Error.h"
#include "utility/cpp/unique_handle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace Tabrix::Testing {

namespace {

using Win32::make_win32api_error;

// Holds a plain reference to the platform, so the platform must outlive every binding it makes.
// enable_shared_from_this lets initialize give the device a shared owner of this binding, which
// requires the binding to be held by a shared_ptr, as makeUsbBinding does.
class FakeUsbBinding : public Seam::UsbBinding,
                       public std::enable_shared_from_this<FakeUsbBinding> {
public:
    explicit FakeUsbBinding(FakePlatform& platform) : platform_(platform) {}
    ~FakeUsbBinding() override { platform_.countBindingGone(); }
    FakeUsbBinding(const FakeUsbBinding&) = delete;
    FakeUsbBinding& operator=(const FakeUsbBinding&) = delete;

    // Only an unloaded binding counts and asks again: a failed load is retried and counted on the
    // next call, while a success sticks, so setBindingLoadable(false) afterwards does not unload
    // it.
    bool load() override {
        if (!loaded_) {
            platform_.countLoad();
            loaded_ = platform_.bindingLoadable();
        }
        return loaded_;
    }
    [[nodiscard]] bool isLoaded() const override { return loaded_; }

    std::error_code open(const std::wstring& path, bool exclusive,
                         std::unique_ptr<Seam::UsbInterfaceFile>& out) override {
        const auto device = platform_.bulkDevice(path);
        if (!device) {
            // An unregistered path gives the same file-not-found error as openHid.
            return make_win32api_error(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        return device->openFile(exclusive, out);
    }

    std::error_code initialize(std::unique_ptr<Seam::UsbInterfaceFile> file,
                               std::unique_ptr<Seam::UsbPipeInterface>& out) override {
        // Only a file opened by this fake can be initialized. Any other UsbInterfaceFile, or a
        // binding that never loaded, is an invalid handle, and `file` is then destroyed on return.
        auto* const opened = dynamic_cast<FakeInterfaceFile*>(file.get());
        if (!loaded_ || opened == nullptr) {
            return make_win32api_error(Win32::ERROR_INVALID_HANDLE_CODE);
        }
        // Ownership moves from the base-typed pointer to a FakeInterfaceFile-typed one without a
        // delete in between; the released pointer is discarded because `opened` holds the same
        // object.
        static_cast<void>(file.release());
        return opened->device().initialize(std::unique_ptr<FakeInterfaceFile>(opened),
                                           shared_from_this(), out);
    }

private:
    FakePlatform& platform_;
    bool loaded_ = false;
};

} // namespace

// The device is built outside the lock. Replacing an entry drops only the map's reference, so
// whoever still holds the old shared_ptr keeps that device alive.
std::shared_ptr<FakeHidDevice> FakePlatform::addHidDevice(const std::wstring& path,
                                                          Seam::HidAttributes attributes) {
    auto device = std::make_shared<FakeHidDevice>(attributes);
    const std::lock_guard lock(mutex_);
    hidDevices_[path] = device;
    return device;
}

std::shared_ptr<FakeBulkDevice> FakePlatform::addBulkDevice(const std::wstring& path) {
    auto device = std::make_shared<FakeBulkDevice>();
    const std::lock_guard lock(mutex_);
    bulkDevices_[path] = device;
    return device;
}

std::shared_ptr<FakeBulkDevice> FakePlatform::bulkDevice(const std::wstring& path) const {
    const std::lock_guard lock(mutex_);
    const auto found = bulkDevices_.find(path);
    return found == bulkDevices_.end() ? nullptr : found->second;
}

// The shared_ptr is copied out under the lock and the device's open runs after the lock is
// released, so open never runs with mutex_ held.
std::error_code FakePlatform::openHid(const std::wstring& path, bool exclusive,
                                      std::unique_ptr<Seam::HidDevice>& out) {
    std::shared_ptr<FakeHidDevice> device;
    {
        const std::lock_guard lock(mutex_);
        const auto found = hidDevices_.find(path);
        if (found == hidDevices_.end()) {
            return make_win32api_error(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        device = found->second;
    }
    return device->open(exclusive, out);
}

std::shared_ptr<Seam::UsbBinding> FakePlatform::makeUsbBinding() {
    // Counted before construction; the binding's destructor undoes the alive count through
    // countBindingGone.
    ++bindingsMade_;
    ++bindingsAlive_;
    return std::make_shared<FakeUsbBinding>(*this);
}

// An eventfd that notifyDeviceChange makes readable.
class FakeDeviceChangeNotifier final : public Seam::DeviceChangeNotifier {
public:
    explicit FakeDeviceChangeNotifier(FakePlatform& platform)
        : platform_(platform), event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        // A failed eventfd becomes a std::system_error that carries errno.
        if (!event_) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        const std::lock_guard lock(platform_.mutex_);
        // Registered under mutex_ so that a concurrent notifyDeviceChange sees either no
        // descriptor or a live one.
        platform_.changeDescriptors_.push_back(event_.get());
    }
    ~FakeDeviceChangeNotifier() override {
        const std::lock_guard lock(platform_.mutex_);
        auto& descriptors = platform_.changeDescriptors_;
        // The destructor body runs before event_ is closed, so the descriptor leaves the list
        // while it is still open and notifyDeviceChange never writes to it after close.
        descriptors.erase(std::remove(descriptors.begin(), descriptors.end(), event_.get()),
                          descriptors.end());
    }
    FakeDeviceChangeNotifier(const FakeDeviceChangeNotifier&) = delete;
    FakeDeviceChangeNotifier& operator=(const FakeDeviceChangeNotifier&) = delete;

    int descriptor() const noexcept override { return event_.get(); }
    bool takeNotices() override {
        std::uint64_t count = 0;
        // An eventfd read returns the accumulated counter and resets it to zero: three
        // notifyDeviceChange calls since the last read give count 3 and a single true. Because of
        // EFD_NONBLOCK, an empty counter makes read fail, which gives false instead of blocking.
        return ::read(event_.get(), &count, sizeof count) == sizeof count && count > 0;
    }

private:
    FakePlatform& platform_;
    unique_fd event_;
};

std::unique_ptr<Seam::DeviceChangeNotifier> FakePlatform::watchDeviceChanges() {
    return std::make_unique<FakeDeviceChangeNotifier>(*this);
}

void FakePlatform::notifyDeviceChange() {
    const std::lock_guard lock(mutex_);
    for (const int descriptor : changeDescriptors_) {
        const std::uint64_t one = 1;
        // Each write adds 1 to that notifier's counter; the result is ignored.
        static_cast<void>(::write(descriptor, &one, sizeof one));
    }
}

} // namespace Tabrix::Testing
