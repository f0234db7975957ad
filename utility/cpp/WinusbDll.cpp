/*
 * Binds libusb at run time and drives it for USB interfaces. load opens the library with dlopen,
 * fills every function slot by name, turns off device discovery and creates a context. Any failure
 * in load unloads everything again. open needs no library: it resolves a path to an interface's
 * device node and opens that node with plain open(). initialize, which needs load to have
 * succeeded, wraps that descriptor in a libusb handle. It then reads the active configuration for
 * the interface's settings, claims the interface, and moves the handle, descriptor and settings
 * into a pipe interface that holds a shared reference to this binding. Failures come back as
 * error_codes rather than exceptions.
 */
#include "utility/cpp/WinusbDll.h"

#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/Hints.h"
#include "utility/cpp/platform/linux/LibusbPipes.h"
#include "utility/cpp/platform/linux/UsbInterfaceLocation.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>

namespace Tabrix::Win32 {

namespace fs = std::filesystem;

namespace {

// This code's text in Win32Error.cpp is "The request is not supported."; initialize returns it
// when load has not succeeded.
constexpr std::uint32_t ERROR_NOT_SUPPORTED_CODE = 50;

// The device node of a USB interface, opened; libusb takes it over at initialisation.
class LibusbInterfaceFile final : public Platform::UsbInterfaceFile {
public:
    // Holds the open descriptor and the interface number until initialize moves the descriptor
    // into the pipe interface. initialize accepts only this type.
    LibusbInterfaceFile(unique_fd file, std::uint8_t number)
        : deviceFile(std::move(file)), interfaceNumber(number) {}
    unique_fd deviceFile;
    const std::uint8_t interfaceNumber;
};

} // namespace

void WinusbDll::module_traits::close(pointer module) noexcept {
    ::dlclose(module);
}

// CreateKey is private, so only create can build a binding, and every binding is owned by a
// shared_ptr. initialize depends on that ownership, because it calls shared_from_this.
std::shared_ptr<WinusbDll> WinusbDll::create(std::string libraryName) {
    return std::make_shared<WinusbDll>(CreateKey{}, std::move(libraryName));
}

WinusbDll::WinusbDll(CreateKey, std::string libraryName) : libraryName_(std::move(libraryName)) {}

WinusbDll::~WinusbDll() {
    unload();
}

// The context must exit first, while libusb_exit is still mapped. Then the slots are cleared and
// the module is closed last. load also calls this on a half-bound library.
void WinusbDll::unload() noexcept {
    context_.reset();
    functions_ = {};
    module_.reset();
}

// RTLD_NOW resolves the library's own dependencies here, so a broken install fails in load instead
// of on a later call. RTLD_LOCAL keeps libusb's symbols out of the global namespace.
bool WinusbDll::load() {
    if (isLoaded()) {
        return true;
    }
    module_.reset(::dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!module_) {
        return false;
    }
    bool complete = true;
    // Casts each dlsym result to the slot's own type. After a miss it keeps binding, so complete
    // ends up reflecting all 17 names, and a single null slot makes load unload and fail.
    const auto bind = [&](auto& slot, const char* name) {
        slot =
            reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(module_.get(), name));
        complete = complete && slot != nullptr;
    };
    auto& f = functions_;
    bind(f.libusb_init, "libusb_init");
    bind(f.libusb_exit, "libusb_exit");
    bind(f.libusb_set_option, "libusb_set_option");
    bind(f.libusb_wrap_sys_device, "libusb_wrap_sys_device");
    bind(f.libusb_close, "libusb_close");
    bind(f.libusb_get_device, "libusb_get_device");
    bind(f.libusb_get_active_config_descriptor, "libusb_get_active_config_descriptor");
    bind(f.libusb_free_config_descriptor, "libusb_free_config_descriptor");
    bind(f.libusb_claim_interface, "libusb_claim_interface");
    bind(f.libusb_release_interface, "libusb_release_interface");
    bind(f.libusb_clear_halt, "libusb_clear_halt");
    bind(f.libusb_alloc_transfer, "libusb_alloc_transfer");
    bind(f.libusb_free_transfer, "libusb_free_transfer");
    bind(f.libusb_submit_transfer, "libusb_submit_transfer");
    bind(f.libusb_cancel_transfer, "libusb_cancel_transfer");
    bind(f.libusb_handle_events_timeout_completed, "libusb_handle_events_timeout_completed");
    bind(f.libusb_interrupt_event_handler, "libusb_interrupt_event_handler");
    if (!complete) {
        unload();
        return false;
    }
    // We open devices by their nodes; libusb need not scan the bus or watch hot-plugging.
    f.libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
    libusb_context* context = nullptr;
    // Both a failing return and a success with a null context count as failure, and both leave
    // nothing loaded.
    if (f.libusb_init(&context) != LIBUSB_SUCCESS || context == nullptr) {
        unload();
        return false;
    }
    // The deleter captures the bound libusb_exit pointer, so the context is exited through the
    // library that made it.
    context_ = unique_handle<context_traits>(context, context_traits{f.libusb_exit});
    return true;
}

// exclusive is ignored, because claiming is exclusive on Linux anyway. A path that
// locateUsbInterface cannot resolve reads as file-not-found (2).
std::error_code WinusbDll::open(const std::wstring& path, bool /*exclusive*/,
                                std::unique_ptr<Platform::UsbInterfaceFile>& out) {
    const auto location = locateUsbInterface(fs::path(path));
    if (!location) {
        return make_win32api_error(ERROR_FILE_NOT_FOUND_CODE);
    }
    unique_fd deviceFile(::open(location->deviceNode.c_str(), O_RDWR | O_CLOEXEC));
    if (!deviceFile) {
        // errno is saved first, because the hint call could overwrite it. An access refusal also
        // records a hint naming the node.
        const int reason = errno;
        if (reason == EACCES || reason == EPERM) {
            Platform::Hints::process().give(Platform::HintKind::noAccess,
                                            Platform::noAccessHint(location->deviceNode));
        }
        return errorFromErrno(reason);
    }
    out = std::make_unique<LibusbInterfaceFile>(std::move(deviceFile), location->interfaceNumber);
    return {};
}

std::error_code WinusbDll::initialize(std::unique_ptr<Platform::UsbInterfaceFile> file,
                                      std::unique_ptr<Platform::UsbPipeInterface>& out) {
    if (!isLoaded()) {
        return make_win32api_error(ERROR_NOT_SUPPORTED_CODE);
    }
    // A file from any other binding fails the cast and reads as invalid handle (6).
    auto* const opened = dynamic_cast<LibusbInterfaceFile*>(file.get());
    if (opened == nullptr) {
        return make_win32api_error(ERROR_INVALID_HANDLE_CODE);
    }
    const auto& f = functions_;
    unique_device_handle handle(nullptr, device_handle_traits{f.libusb_close});
    // A success that still leaves the handle null is reported as LIBUSB_ERROR_OTHER, so a failure
    // is never returned as success.
    if (const int wrapped =
            f.libusb_wrap_sys_device(context(), opened->deviceFile.get(), handle.out());
        wrapped != LIBUSB_SUCCESS || !handle) {
        return errorFromLibusb(wrapped != LIBUSB_SUCCESS ? wrapped : LIBUSB_ERROR_OTHER);
    }

    libusb_config_descriptor* config = nullptr;
    if (const int read =
            f.libusb_get_active_config_descriptor(f.libusb_get_device(handle.get()), &config);
        read != LIBUSB_SUCCESS || config == nullptr) {
        return errorFromLibusb(read != LIBUSB_SUCCESS ? read : LIBUSB_ERROR_OTHER);
    }
    // The settings are taken before the descriptor is freed. An empty result means the interface
    // number is not in the active configuration, which reads as file-not-found (2).
    auto settings = settingsOf(*config, opened->interfaceNumber);
    f.libusb_free_config_descriptor(config);
    if (settings.empty()) {
        return make_win32api_error(ERROR_FILE_NOT_FOUND_CODE);
    }
    // On failure the handle closes through its traits on return, and the descriptor stays in the
    // file, which is destroyed with the parameter.
    if (const int claimed = f.libusb_claim_interface(handle.get(), opened->interfaceNumber);
        claimed != LIBUSB_SUCCESS) {
        return errorFromLibusb(claimed);
    }
    // Everything that must outlive this call is moved out here. shared_from_this keeps the library
    // and its context alive for as long as the pipe interface exists.
    out = makeLibusbPipeInterface(shared_from_this(), std::move(handle),
                                  std::move(opened->deviceFile), opened->interfaceNumber,
                                  std::move(settings));
    return {};
}

} // namespace Tabrix::Win32
