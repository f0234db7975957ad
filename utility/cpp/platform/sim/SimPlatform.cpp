/*
 * Implements the platform seam over a running simulator, reached through one device socket in a
 * given directory. The device tree and USB bindings are built from that socket path, and change
 * watching from the directory. Opening a HID device takes two connections. The first sends openHid
 * and gets back a session token and the device's HidFacts. The second sends attachInput with that
 * token so that it receives the pushed input reports. Both connections go into the returned
 * HidDevice; on any failure a win32-style code is returned and the out parameter is left as it
 * was.
 */
#include "utility/cpp/platform/sim/SimPlatform.h"

#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/platform/HostReportDescriptor.h"
#include "utility/cpp/platform/sim/SimBackend.h"

namespace Tabrix::Platform {

void SimBackend::debug(const std::string& text) {
    Diagnostics::debug("kiv sim: " + text);
}

namespace {

using namespace SimBackend;

class SimPlatform final : public Platform {
public:
    // tree_ is built from socket_, so this relies on socket_ being declared before tree_;
    // reordering the members would hand makeDeviceTree an empty path.
    explicit SimPlatform(const fs::path& directory)
        : directory_(directory), socket_(directory / SimWire::deviceSocketName),
          tree_(makeDeviceTree(socket_)) {}

    DeviceTree& deviceTree() override { return *tree_; }

    std::error_code openHid(const std::wstring& path, bool exclusive,
                            std::unique_ptr<HidDevice>& out) override {
        auto requests = Channel::connect(socket_);
        if (!requests) {
            return win32(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        Writer request;
        SimWire::write(request, SimWire::OpenRequest{path, exclusive});
        Frame reply;
        // A timeout, a closed connection or any other outcome than a reply frame counts as no such
        // device.
        if (requests->call(Type::openHid, request.take(), reply, Clock::now() + treeTimeout) !=
            Outcome::frame) {
            return win32(Win32::ERROR_FILE_NOT_FOUND_CODE);
        }
        std::uint64_t token = 0;
        SimWire::HidFacts facts;
        try {
            Reader in(reply.payload);
            // A nonzero code from the simulator is passed on unchanged as the win32 error, for
            // example 32 when another holder has the pad exclusively.
            if (const auto code = replyCode(in)) {
                return win32(code);
            }
            token = in.u64();
            facts = SimWire::readHidFacts(in);
            // Trailing bytes make the reply malformed, reported as a general failure rather than
            // ignored.
            in.end();
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }

        // Parsed before the input connection joins the session, so that the first read finds
        // the reports sent since then rather than a backlog.
        auto parsed = HostReportDescriptor::parseAhead(facts.reportDescriptor);

        auto input = Channel::connect(socket_);
        if (!input) {
            // The open has already succeeded here, so a failed second connection is reported as
            // the device having left. Returning drops the request connection, and closing it
            // releases the session.
            return win32(SimWire::Code::hidGone);
        }
        Writer attach;
        attach.u64(token);
        Frame attached;
        if (input->call(Type::attachInput, attach.take(), attached, Clock::now() + treeTimeout) !=
            Outcome::frame) {
            return win32(SimWire::Code::hidGone);
        }
        try {
            Reader in(attached.payload);
            if (const auto code = replyCode(in)) {
                return win32(code);
            }
            in.end();
        } catch (const SimWire::WireError&) {
            return win32(Win32::ERROR_GEN_FAILURE_CODE);
        }
        // Both connections move into the device, whose lifetime now holds the session open.
        out = makeHidDevice(std::move(*requests), std::move(*input), std::move(facts),
                            std::move(parsed));
        return {};
    }

    std::shared_ptr<UsbBinding> makeUsbBinding() override {
        return SimBackend::makeUsbBinding(socket_);
    }

    std::unique_ptr<DeviceChangeNotifier> watchDeviceChanges() override {
        return makeDeviceChangeNotifier(directory_);
    }

private:
    fs::path directory_;
    fs::path socket_;
    std::unique_ptr<DeviceTree> tree_;
};

} // namespace

std::unique_ptr<Platform> makeSimPlatform(const std::filesystem::path& simulatorDir) {
    return std::make_unique<SimPlatform>(simulatorDir);
}

} // namespace Tabrix::Platform
