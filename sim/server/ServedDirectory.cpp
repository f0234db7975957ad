#include "sim/server/ServedDirectory.h"

#include "sim/server/Server.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace Tabrix::Kivsim {

namespace fs = std::filesystem;
namespace Wire = Platform::SimWire;

ServedDirectory::ServedDirectory(fs::path directory) : directory_(std::move(directory)) {
    const auto& dir = directory_;
    std::error_code error;
    fs::create_directories(dir, error);
    if (error || !fs::is_directory(dir)) {
        throw StartError("cannot use " + dir.string() + " as the simulator directory" +
                         (error ? ": " + error.message() : ""));
    }
    const auto lockPath = dir / Wire::lockFileName;
    lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock_) {
        throw StartError("cannot create " + lockPath.string() + ": " + std::strerror(errno));
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        const auto count = ::pread(lock_.get(), pid, sizeof pid - 1, 0);
        lock_.reset(); // not ours: leave the file alone
        throw StartError(
            dir.string() + " is already served by another kivsim" +
            (count > 0 ? " (pid " + std::string(pid, std::strcspn(pid, "\n")) + ")" : ""));
    }
    const auto pidText = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_.get(), 0) != 0 ||
        ::pwrite(lock_.get(), pidText.data(), pidText.size(), 0) < 0) {
        // the pid is only informative
    }
}

ServedDirectory::~ServedDirectory() {
    ::unlink((directory_ / Wire::deviceSocketName).c_str());
    ::unlink((directory_ / Wire::controlSocketName).c_str());
    ::unlink((directory_ / Wire::devicesFileName).c_str()); // no pads are left on this bus
    ::unlink((directory_ / Wire::lockFileName).c_str());    // while still holding the lock
}

} // namespace Tabrix::Kivsim
