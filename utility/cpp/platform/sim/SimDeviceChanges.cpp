// Device changes with kivsim: it renames DIR/devices into place whenever a pad arrives or
// leaves, so an inotify watch on DIR sees every change, and only those concern us.

#include "utility/cpp/ErrorTranslation.h"
#include "utility/cpp/platform/sim/SimBackend.h"
#include "utility/cpp/unique_handle.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace Tabrix::Platform::SimBackend {
namespace {

class SimDeviceChangeNotifier final : public DeviceChangeNotifier {
public:
    explicit SimDeviceChangeNotifier(const fs::path& directory)
        : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!inotify_) {
            throw std::system_error(Win32::errorFromErrno(errno), "inotify_init1");
        }
        // A restarted kivsim writes the file afresh; a stopped one removes it.
        constexpr std::uint32_t events = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE;
        if (::inotify_add_watch(inotify_.get(), directory.c_str(), events) < 0) {
            throw std::system_error(Win32::errorFromErrno(errno), "inotify_add_watch");
        }
    }

    int descriptor() const noexcept override { return inotify_.get(); }

    bool takeNotices() override {
        bool devicesChanged = false;
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t count = ::read(inotify_.get(), buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return devicesChanged; // EAGAIN: nothing more pending
            }
            for (ssize_t at = 0; at < count;) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + at, sizeof event);
                const char* name = buffer.data() + at + sizeof event;
                if (event.len > 0 && std::strcmp(name, SimWire::devicesFileName) == 0) {
                    devicesChanged = true;
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }

private:
    unique_fd inotify_;
};

} // namespace

std::unique_ptr<DeviceChangeNotifier> makeDeviceChangeNotifier(const fs::path& directory) {
    return std::make_unique<SimDeviceChangeNotifier>(directory);
}

} // namespace Tabrix::Platform::SimBackend
