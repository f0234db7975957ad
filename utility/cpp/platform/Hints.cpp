/*
 * Builds the texts of user hints about a missing simulator, a denied device node and an interface
 * without its udev mark, and passes each kind of hint on only once. Hints::process is the
 * process-wide instance and delivers through Diagnostics::hint. On a thread with a diagnostics
 * route, that instance asks the route whether a kind is new instead of using its own mask.
 */
#include "utility/cpp/platform/Hints.h"

#include "utility/cpp/Diagnostics.h"

#include <cerrno>
#include <cstring>

namespace Tabrix::Platform {

namespace {

// Where a person gets the rules, whether they built from source or installed the package.
constexpr const char* RulesAdvice =
    "the udev rules 70-kiv-pads.rules give the signed-in user access to the pads and mark "
    "their bulk and TLS interfaces: install the kiv-tools package, or copy "
    "packaging/70-kiv-pads.rules to /etc/udev/rules.d/ and run "
    "\"udevadm control --reload && udevadm trigger\"";

} // namespace

void Hints::give(HintKind kind, const std::string& line) {
    // Each kind is one bit of a 32-bit mask, so kind values must stay below 32.
    const std::uint32_t bit = 1u << static_cast<unsigned>(kind);
    // A routed thread's hints go to its owner, who hears each kind once.
    if (const auto route = Diagnostics::currentRoute(); route && this == &process()) {
        if (route->firstTime(bit)) {
            deliver_(line);
        }
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        // Testing and setting the bit under the lock makes two threads that race with the same
        // kind deliver it only once.
        if ((given_ & bit) != 0) {
            return;
        }
        given_ |= bit;
    }
    // Delivered after the lock is released, so a delivery that gives another hint on this object
    // does not deadlock on mutex_.
    deliver_(line);
}

Hints& Hints::process() {
    static Hints hints(Diagnostics::hint);
    return hints;
}

// The checks go from the directory to the socket file to the connect error, and the first that
// applies is the reason. The error_code overloads turn filesystem errors into false rather than
// throwing.
std::string noSimulatorReason(const std::filesystem::path& directory,
                              const std::filesystem::path& socket, int connectErrno) {
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        return "the directory does not exist";
    }
    if (!std::filesystem::exists(socket, error)) {
        return "it has no kivsim socket";
    }
    if (connectErrno == ECONNREFUSED) {
        return "nothing answers on its socket (the kivsim that served it has stopped)";
    }
    if (connectErrno == ENAMETOOLONG) {
        return "its socket's path is too long for a Unix socket; use a shorter directory";
    }
    return std::string("connecting to its socket failed: ") + std::strerror(connectErrno);
}

std::string noSimulatorHint(const std::filesystem::path& directory, const std::string& reason) {
    return "kiv: no simulator serves KIV_SIM_DIR=" + directory.string() + ": " + reason +
           ". Start one with \"kivsim --dir " + directory.string() +
           "\", or unset KIV_SIM_DIR to use real pads.";
}

std::string noAccessHint(const std::filesystem::path& node) {
    return "kiv: no access to " + node.string() + " (permission denied); " + RulesAdvice + ".";
}

std::string unmarkedInterfaceHint(const std::filesystem::path& usbInterface) {
    return "kiv: the pad's vendor interface " + usbInterface.filename().string() +
           " has no KIV_INTERFACE_CLASS in the udev database, so its bulk or TLS interface "
           "cannot be found; " +
           RulesAdvice + ".";
}

} // namespace Tabrix::Platform
