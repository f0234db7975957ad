/*
 * Claims a private directory and holds an exclusive lock on its lock file, so that only one server
 * uses the directory at a time. The constructor turns every refusal into a StartError. A second
 * server that finds the lock taken reports the pid that the holder wrote into the file. The
 * destructor removes the sockets, the devices list and then the lock file.
 */
#include "sim/server/ServedDirectory.h"

#include "sim/server/Server.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace Tabrix::Kivsim {
namespace {

namespace fs = std::filesystem;
namespace Wire = Platform::SimWire;

// Converts the directory's refusal into a StartError, the one error type a failed start reports.
PrivateDirectory claim(const fs::path& directory) {
    try {
        return PrivateDirectory::claim(directory);
    } catch (const DirectoryRefused& refused) {
        throw StartError(refused.what());
    }
}

} // namespace

ServedDirectory::ServedDirectory(const fs::path& directory) : directory_(claim(directory)) {
    const auto& dir = directory_.path();
    try {
        lock_ = directory_.lockFile(Wire::lockFileName);
    } catch (const DirectoryRefused& refused) {
        throw StartError("cannot use " + dir.string() +
                         " as the simulator directory: " + refused.what());
    }
    // LOCK_NB makes a second server fail at once instead of blocking until the first one exits.
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        // Reads at most 31 bytes so the zeroed buffer stays terminated, and strcspn cuts at the
        // newline: a file holding "4711\n" yields " (pid 4711)".
        const auto count = ::pread(lock_.get(), pid, sizeof pid - 1, 0);
        lock_.reset(); // not ours: leave the file alone
        throw StartError(
            dir.string() + " is already served by another kivsim" +
            (count > 0 ? " (pid " + std::string(pid, std::strcspn(pid, "\n")) + ")" : ""));
    }
    // Truncating first matters: writing "99\n" over "12345\n" would otherwise leave a stray "45\n"
    // behind it.
    const auto pidText = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lock_.get(), 0) != 0 ||
        ::pwrite(lock_.get(), pidText.data(), pidText.size(), 0) < 0) {
        // the pid is only informative
    }
}

ServedDirectory::~ServedDirectory() {
    // The body runs before the members are destroyed, so lock_ is still held through all four
    // removals.
    directory_.remove(Wire::deviceSocketName);
    directory_.remove(Wire::controlSocketName);
    directory_.remove(Wire::devicesFileName); // no pads are left on this bus
    directory_.remove(Wire::lockFileName);    // while still holding the lock
}

} // namespace Tabrix::Kivsim
