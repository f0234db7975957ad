#pragma once

// The USB pipe library bound at run time: libusb-1.0, found by dlopen, so that every
// program starts and serves HID pads on a system without it. All functions or none.

#include "utility/cpp/noncopyable.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/unique_handle.h"

#include <libusb-1.0/libusb.h>

#include <memory>
#include <string>

namespace Tabrix::Win32 {

// The libusb functions we call, by their exact names.
struct LibusbFunctions {
    decltype(&::libusb_init) libusb_init = nullptr;
    decltype(&::libusb_exit) libusb_exit = nullptr;
    decltype(&::libusb_set_option) libusb_set_option = nullptr;
    decltype(&::libusb_wrap_sys_device) libusb_wrap_sys_device = nullptr;
    decltype(&::libusb_close) libusb_close = nullptr;
    decltype(&::libusb_get_device) libusb_get_device = nullptr;
    decltype(&::libusb_get_active_config_descriptor) libusb_get_active_config_descriptor = nullptr;
    decltype(&::libusb_free_config_descriptor) libusb_free_config_descriptor = nullptr;
    decltype(&::libusb_claim_interface) libusb_claim_interface = nullptr;
    decltype(&::libusb_release_interface) libusb_release_interface = nullptr;
    decltype(&::libusb_clear_halt) libusb_clear_halt = nullptr;
    decltype(&::libusb_alloc_transfer) libusb_alloc_transfer = nullptr;
    decltype(&::libusb_free_transfer) libusb_free_transfer = nullptr;
    decltype(&::libusb_submit_transfer) libusb_submit_transfer = nullptr;
    decltype(&::libusb_cancel_transfer) libusb_cancel_transfer = nullptr;
    decltype(&::libusb_handle_events_timeout_completed) libusb_handle_events_timeout_completed =
        nullptr;
    decltype(&::libusb_interrupt_event_handler) libusb_interrupt_event_handler = nullptr;
};

// An open libusb device handle; closed through the bound library.
struct device_handle_traits {
    using pointer = libusb_device_handle*;
    static constexpr pointer invalid() noexcept { return nullptr; }
    decltype(&::libusb_close) closeHandle = nullptr;
    void close(pointer handle) const noexcept { closeHandle(handle); }
};
using unique_device_handle = unique_handle<device_handle_traits>;

// Implements the USB pipes face of the platform on libusb.
//
// Paths: the sysfs directory of a USB interface, as the Linux device tree lists bulk and
// TLS interfaces ("/sys/devices/.../1-2/1-2:1.1"). open opens the USB device's node below
// the same root ("<root>/dev/bus/usb/001/002") without the library; initialize hands it to
// libusb and claims the interface. Claiming is exclusive on Linux whatever `exclusive`
// asks, and an interface claimed elsewhere is the sharing violation (32).
//
// Every pipe interface holds a shared reference to its binding, so the library and its
// context outlive the handles; `create` is the only way to make one, so that it is always
// owned by a std::shared_ptr.
class WinusbDll final : public Platform::UsbBinding,
                        public std::enable_shared_from_this<WinusbDll>,
                        private Tabrix::noncopyable {
    struct CreateKey {
        explicit CreateKey() = default;
    };

public:
    static constexpr const char* DefaultLibrary = "libusb-1.0.so.0";

    // Not loaded; no system call.
    static std::shared_ptr<WinusbDll> create(std::string libraryName = DefaultLibrary);
    WinusbDll(CreateKey, std::string libraryName);
    ~WinusbDll() override;

    // True when loaded afterwards (already, or by this call). A library without every
    // function, or whose context cannot be made, is unloaded again and false returned.
    bool load() override;
    [[nodiscard]] bool isLoaded() const override { return module_.valid(); }
    std::error_code open(const std::wstring& path, bool exclusive,
                         std::unique_ptr<Platform::UsbInterfaceFile>& out) override;
    std::error_code initialize(std::unique_ptr<Platform::UsbInterfaceFile> file,
                               std::unique_ptr<Platform::UsbPipeInterface>& out) override;

    // Valid while loaded.
    [[nodiscard]] const LibusbFunctions& functions() const noexcept { return functions_; }
    [[nodiscard]] libusb_context* context() const noexcept { return context_.get(); }

private:
    struct module_traits {
        using pointer = void*;
        static constexpr pointer invalid() noexcept { return nullptr; }
        static void close(pointer module) noexcept;
    };
    struct context_traits {
        using pointer = libusb_context*;
        static constexpr pointer invalid() noexcept { return nullptr; }
        decltype(&::libusb_exit) exit = nullptr;
        void close(pointer context) const noexcept { exit(context); }
    };

    void unload() noexcept;

    std::string libraryName_;
    unique_handle<module_traits> module_;
    LibusbFunctions functions_;
    unique_handle<context_traits> context_; // exited before the module is closed
};

} // namespace Tabrix::Win32
