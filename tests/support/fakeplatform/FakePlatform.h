#pragma once

// An in-process platform for unit tests: a scripted device tree, HID pads and bulk
// interfaces addressed by path, and a USB binding that can be made unloadable.

#include "tests/support/fakeplatform/FakeBulkDevice.h"
#include "tests/support/fakeplatform/FakeDeviceTree.h"
#include "tests/support/fakeplatform/FakeHidDevice.h"
#include "utility/cpp/platform/Platform.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tabrix::Testing {

// Inside a class derived from Platform::Platform, "Platform" names the class.
namespace Seam = ::Tabrix::Platform;

class FakePlatform : public Platform::Platform {
public:
    FakeDeviceTree& tree() { return tree_; }

    // Registers a device at `path` (replacing any earlier one) and returns it for scripting.
    std::shared_ptr<FakeHidDevice> addHidDevice(const std::wstring& path,
                                                Seam::HidAttributes attributes = {});
    std::shared_ptr<FakeBulkDevice> addBulkDevice(const std::wstring& path);

    // Whether bindings made from now on load (the pipe library is installed).
    void setBindingLoadable(bool loadable) { bindingLoadable_ = loadable; }
    [[nodiscard]] std::size_t bindingsMade() const { return bindingsMade_; }
    [[nodiscard]] std::size_t bindingLoads() const { return bindingLoads_; }
    [[nodiscard]] std::size_t bindingsAlive() const { return bindingsAlive_; }

    Seam::DeviceTree& deviceTree() override { return tree_; }
    std::error_code openHid(const std::wstring& path, bool exclusive,
                            std::unique_ptr<Seam::HidDevice>& out) override;
    std::shared_ptr<Seam::UsbBinding> makeUsbBinding() override;
    // Notifiers that wake when the test calls notifyDeviceChange.
    std::unique_ptr<Seam::DeviceChangeNotifier> watchDeviceChanges() override;
    void notifyDeviceChange();

    // Used by the bindings this platform makes.
    [[nodiscard]] std::shared_ptr<FakeBulkDevice> bulkDevice(const std::wstring& path) const;
    [[nodiscard]] bool bindingLoadable() const { return bindingLoadable_; }
    void countLoad() { ++bindingLoads_; }
    void countBindingGone() { --bindingsAlive_; }

private:
    FakeDeviceTree tree_;
    mutable std::mutex mutex_;
    std::map<std::wstring, std::shared_ptr<FakeHidDevice>> hidDevices_;
    std::map<std::wstring, std::shared_ptr<FakeBulkDevice>> bulkDevices_;
    std::atomic<bool> bindingLoadable_{true};
    std::atomic<std::size_t> bindingsMade_{0};
    std::atomic<std::size_t> bindingLoads_{0};
    std::atomic<std::size_t> bindingsAlive_{0};
    std::vector<int> changeDescriptors_; // eventfds of the live notifiers, under mutex_

    friend class FakeDeviceChangeNotifier;
};

} // namespace Tabrix::Testing
