#pragma once

// The pieces of the simulator backend: each face of the seam over kivsim's sockets, and the
// few rules they share (time limits, how a reply starts, how failures are numbered).

#include "utility/cpp/Win32Error.h"
#include "utility/cpp/platform/HidReportDescriptor.h"
#include "utility/cpp/platform/Platform.h"
#include "utility/cpp/platform/sim/SimChannel.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tabrix::Platform::SimBackend {

namespace fs = std::filesystem;
using SimWire::Channel;
using SimWire::Frame;
using SimWire::Reader;
using SimWire::Type;
using SimWire::Writer;
using Outcome = Channel::Outcome;
using Clock = Channel::Clock;

// A pad that does not answer a feature request in this time fails it, as a USB control
// transfer does; the connection stays usable.
inline constexpr auto answerTimeout = std::chrono::seconds(5);
// kivsim answers device-tree questions at once; this only guards against a hung one.
inline constexpr auto treeTimeout = std::chrono::seconds(10);

inline std::error_code win32(std::uint32_t code) {
    return Win32::make_win32api_error(code);
}

// A debug line for the diagnostics sink.
void debug(const std::string& text);

// Reads the leading code of a reply; the rest stays for the caller.
inline std::uint32_t replyCode(Reader& in) {
    return in.u32();
}

std::unique_ptr<DeviceTree> makeDeviceTree(fs::path socket);
// `facts` came with the open; the device parses their report descriptor itself, unless
// `parsed` already holds it.
std::unique_ptr<HidDevice> makeHidDevice(Channel requests, Channel input, SimWire::HidFacts facts,
                                         std::optional<HidReportDescriptor> parsed);
std::shared_ptr<UsbBinding> makeUsbBinding(fs::path socket);
// Wakes whenever kivsim's devices file in `directory` is replaced or removed.
std::unique_ptr<DeviceChangeNotifier> makeDeviceChangeNotifier(const fs::path& directory);

} // namespace Tabrix::Platform::SimBackend
