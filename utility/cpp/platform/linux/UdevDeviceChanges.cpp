/*
 * Wraps a libudev context and netlink monitor as a DeviceChangeNotifier for the hidraw and usb
 * subsystems. The constructor builds the context, then the monitor from it, adds both filters and
 * enables receiving, throwing std::system_error that names the failing call at any step. A caller
 * polls descriptor() and, when it is readable, calls takeNotices() to drain the queue; it learns
 * only whether any event came, not what it was.
 */
#include "utility/cpp/platform/linux/UdevDeviceChanges.h"

#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/unique_handle.h"

#include <libudev.h>

#include <cerrno>

namespace Tabrix::Platform::Linux {
namespace {

struct udev_traits {
    using pointer = udev*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer context) noexcept { udev_unref(context); }
};

struct udev_monitor_traits {
    using pointer = udev_monitor*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer monitor) noexcept { udev_monitor_unref(monitor); }
};

struct udev_device_traits {
    using pointer = udev_device*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    static void close(pointer device) noexcept { udev_device_unref(device); }
};

// libudev reports failures as a negative errno, or as a null result with errno set.
[[noreturn]] void throwUdevFailure(int error, const char* call) {
    // A negative return such as -ENOMEM and a plain errno such as ENOMEM are the same failure, so
    // the sign is dropped before translation.
    throw std::system_error(Win32::errorFromErrno(error < 0 ? -error : error), call);
}

class UdevDeviceChangeNotifier final : public DeviceChangeNotifier {
public:
    UdevDeviceChangeNotifier() {
        context_.reset(udev_new());
        if (!context_) {
            throwUdevFailure(errno, "udev_new");
        }
        // Events after udev has processed them, so the device nodes exist when we look.
        monitor_.reset(udev_monitor_new_from_netlink(context_.get(), "udev"));
        if (!monitor_) {
            throwUdevFailure(errno, "udev_monitor_new_from_netlink");
        }
        // A null devtype matches every device type within the subsystem.
        for (const char* subsystem : {"hidraw", "usb"}) {
            if (const int result = udev_monitor_filter_add_match_subsystem_devtype(
                    monitor_.get(), subsystem, nullptr);
                result < 0) {
                throwUdevFailure(result, "udev_monitor_filter_add_match_subsystem_devtype");
            }
        }
        if (const int result = udev_monitor_enable_receiving(monitor_.get()); result < 0) {
            throwUdevFailure(result, "udev_monitor_enable_receiving");
        }
    }

    int descriptor() const noexcept override { return udev_monitor_get_fd(monitor_.get()); }

    bool takeNotices() override {
        // The monitor's socket does not block: this ends when the queue is empty.
        bool any = false;
        // Each device is released as soon as its handle leaves scope; the loop ends when receive
        // returns null.
        while (const unique_handle<udev_device_traits> device{
            udev_monitor_receive_device(monitor_.get())}) {
            any = true;
        }
        return any;
    }

private:
    // Declared before monitor_, so destruction unrefs the monitor first and the context last.
    unique_handle<udev_traits> context_;
    unique_handle<udev_monitor_traits> monitor_;
};

} // namespace

std::unique_ptr<DeviceChangeNotifier> makeUdevDeviceChangeNotifier() {
    return std::make_unique<UdevDeviceChangeNotifier>();
}

} // namespace Tabrix::Platform::Linux
