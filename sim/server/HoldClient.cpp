/*
 * Opens a pad's HID device through the simulator's device socket, as a client would. It uses two
 * connections to the same socket. The first sends `openHid` and receives a session token. The
 * second sends `attachInput` with that token. Only when both succeed are they kept together in a
 * `HoldClient`. Each step's failure becomes a status code: no socket means `missingPath`, no reply
 * within the time limit gives a per-step code, and an unreadable reply gives `garbled`.
 */
#include "sim/server/HoldClient.h"

#include <chrono>

namespace Tabrix::Kivsim {
namespace {

namespace Wire = Platform::SimWire;
using Wire::Channel;

constexpr std::uint32_t missingPath = 2;
constexpr std::uint32_t garbled = 31;
// Each `ask` waits up to this long for its reply.
constexpr auto answerTime = std::chrono::seconds(10);

// The reply's code, and the session token after an ok one.
std::uint32_t ask(Channel& channel, Wire::Type type, const std::vector<std::uint8_t>& payload,
                  std::uint32_t whenUnanswered, std::uint64_t* token = nullptr) {
    Wire::Frame reply;
    // Any outcome other than a reply frame (for example a timeout) counts as no answer, and the
    // caller's `whenUnanswered` code is returned.
    if (channel.call(type, payload, reply, Channel::Clock::now() + answerTime) !=
        Channel::Outcome::frame) {
        return whenUnanswered;
    }
    try {
        Wire::Reader in(reply.payload);
        const auto code = in.u32();
        // The token is read only for an ok reply and only when the caller asked for it.
        if (code == Wire::Code::ok && token != nullptr) {
            *token = in.u64(); // the pad's ids and descriptor follow; a holder has no use for them
        }
        return code;
    } catch (const Wire::WireError&) {
        return garbled;
    }
}

} // namespace

std::uint32_t HoldClient::open(const std::filesystem::path& directory, const std::wstring& path,
                               bool exclusive, std::optional<HoldClient>& out) {
    const auto socket = directory / Wire::deviceSocketName;
    auto requests = Channel::connect(socket);
    if (!requests) {
        return missingPath;
    }
    Wire::Writer open;
    Wire::write(open, Wire::OpenRequest{path, exclusive});
    std::uint64_t token = 0;
    // `ok` is zero (as `open`'s header states), so any other code ends the open here. An open that
    // gets no reply counts as `missingPath`. The `requests` channel is destroyed on return.
    if (const auto code = ask(*requests, Wire::Type::openHid, open.take(), missingPath, &token)) {
        return code;
    }
    // The input connection goes to the same socket. If it cannot connect, the open counts as a
    // vanished device.
    auto input = Channel::connect(socket);
    if (!input) {
        return Wire::Code::hidGone;
    }
    Wire::Writer attach;
    attach.u64(token);
    if (const auto code =
            ask(*input, Wire::Type::attachInput, attach.take(), Wire::Code::hidGone)) {
        return code;
    }
    // `out` is set only after both steps succeeded. Both channels move into it and are owned by it
    // from then on.
    out.emplace(HoldClient(std::move(*requests), std::move(*input)));
    return Wire::Code::ok;
}

} // namespace Tabrix::Kivsim
