#pragma once

// One line of advice when the programs' own output cannot say why nothing works: "none" for a
// simulator directory nobody serves, "connect failed win32api:5" for a pad the user may not
// open. The programs' specified output stays as it is; each kind of hint is given once per
// process, so a rescanning viewer does not repeat it. The process's hints go to the
// diagnostics sink (utility/cpp/Diagnostics.h), which the programs point at stderr.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace Tabrix::Platform {

enum class HintKind : std::uint8_t {
    noSimulator,       // KIV_SIM_DIR names a directory that no kivsim serves
    noAccess,          // a pad's device node is not open to this user
    unmarkedInterface, // a pad's vendor interface lacks the udev rules' mark
};

class Hints {
public:
    using Deliver = std::function<void(const std::string& line)>;

    explicit Hints(Deliver deliver) : deliver_(std::move(deliver)) {}
    Hints(const Hints&) = delete;
    Hints& operator=(const Hints&) = delete;

    // Delivers `line` unless a hint of this kind was already given.
    void give(HintKind kind, const std::string& line);

    // The process's hints, handed to the diagnostics sink.
    static Hints& process();

private:
    std::mutex mutex_;
    const Deliver deliver_;
    std::uint32_t given_ = 0;
};

// Why a simulator directory has no simulator behind it, from what is on disk and the
// connect call's errno.
std::string noSimulatorReason(const std::filesystem::path& directory,
                              const std::filesystem::path& socket, int connectErrno);
std::string noSimulatorHint(const std::filesystem::path& directory, const std::string& reason);
std::string noAccessHint(const std::filesystem::path& node);
std::string unmarkedInterfaceHint(const std::filesystem::path& usbInterface);

} // namespace Tabrix::Platform
