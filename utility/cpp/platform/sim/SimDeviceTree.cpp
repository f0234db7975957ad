#include "utility/cpp/platform/sim/SimBackend.h"

#include "utility/cpp/platform/Hints.h"

#include <cerrno>

namespace Tabrix::Platform::SimBackend {
namespace {

// Decodes a reply: its code (passed to onError when not ok), then the rest.
template <typename OnError, typename Decode>
auto decode(const Frame& reply, OnError onError, Decode decodeRest) {
    try {
        Reader in(reply.payload);
        const auto code = in.u32();
        if (code != SimWire::Code::ok) {
            onError(code);
        }
        auto result = decodeRest(in);
        in.end();
        return result;
    } catch (const SimWire::WireError& error) {
        Win32::throw_win32api_error(Win32::ERROR_GEN_FAILURE_CODE,
                                    std::string("kivsim reply: ") + error.what());
    }
}

class SimDeviceTree final : public DeviceTree {
public:
    explicit SimDeviceTree(fs::path socket) : socket_(std::move(socket)) {}

    std::vector<PresentInterface> presentInterfaces(const Guid& interfaceClass) override {
        Writer request;
        request.guid(interfaceClass);
        Frame reply;
        if (!ask(Type::listInterfaces, request.take(), reply)) {
            return {}; // no simulator: no pads
        }
        return decode(
            reply, [](std::uint32_t code) { Win32::throw_win32api_error(code); },
            [](Reader& in) {
                std::vector<PresentInterface> result;
                for (auto& record : SimWire::readInterfaceRecords(in)) {
                    result.push_back(
                        {std::move(record.path), record.devInst, std::move(record.hardwareIds)});
                }
                return result;
            });
    }

    DevInst parent(DevInst node) override { return nodeQuestion(Type::parent, node); }
    DevInst nextSibling(DevInst node) override { return nodeQuestion(Type::nextSibling, node); }

    std::wstring instanceId(DevInst node) override {
        Writer request;
        request.u32(node);
        Frame reply;
        if (!ask(Type::instanceId, request.take(), reply)) {
            Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE);
        }
        return decode(reply, configretError, [](Reader& in) { return in.wide(); });
    }

    std::vector<std::wstring> interfacesOf(const Guid& interfaceClass,
                                           const std::wstring& instanceId) override {
        Writer request;
        request.guid(interfaceClass).wide(instanceId);
        Frame reply;
        if (!ask(Type::interfacesOf, request.take(), reply)) {
            return {};
        }
        return decode(reply, configretError, [](Reader& in) { return in.wideList(); });
    }

    PowerState powerState(DevInst node) override {
        Writer request;
        request.u32(node);
        Frame reply;
        if (!ask(Type::powerState, request.take(), reply)) {
            powerQueryError(Win32::CR_NO_SUCH_DEVNODE_CODE);
        }
        const auto state = decode(reply, powerQueryError, [](Reader& in) { return in.u32(); });
        return state <= 4 ? static_cast<PowerState>(state) : PowerState::unspecified;
    }

private:
    [[noreturn]] static void configretError(std::uint32_t code) {
        Win32::throw_CONFIGRET_error(code);
    }
    // kivsim fails a power-state query only for a node it does not know or no longer has.
    [[noreturn]] static void powerQueryError(std::uint32_t code) {
        Win32::throw_CONFIGRET_error(code, PowerQueryStep::deviceIdSize);
    }

    bool ask(Type type, const std::vector<std::uint8_t>& payload, Frame& reply) const {
        auto channel = Channel::connect(socket_);
        if (!channel) {
            const int reason = errno;
            debug("no simulator answers at " + socket_.string());
            const auto directory = socket_.parent_path();
            Hints::process().give(
                HintKind::noSimulator,
                noSimulatorHint(directory, noSimulatorReason(directory, socket_, reason)));
            return false;
        }
        return channel->call(type, payload, reply, Clock::now() + treeTimeout) == Outcome::frame;
    }

    DevInst nodeQuestion(Type type, DevInst node) const {
        Writer request;
        request.u32(node);
        Frame reply;
        if (!ask(type, request.take(), reply)) {
            Win32::throw_CONFIGRET_error(Win32::CR_NO_SUCH_DEVNODE_CODE);
        }
        return decode(reply, configretError, [](Reader& in) { return in.u32(); });
    }

    fs::path socket_;
};

} // namespace

std::unique_ptr<DeviceTree> makeDeviceTree(fs::path socket) {
    return std::make_unique<SimDeviceTree>(std::move(socket));
}

} // namespace Tabrix::Platform::SimBackend
