#include "sdk/protocol/Protocol.h"

#include <thread>

namespace Tabrix::Kiv::ProtocolHelper {

namespace {

// Reads after the first one; 26 reads and 25 pauses in all.
constexpr int statusRetries = 25;

void sleepThread(std::chrono::milliseconds delay) {
    std::this_thread::sleep_for(delay);
}

// Reads the status until `allows` accepts it. Nothing is locked here, so the pauses hold
// up no other thread.
template <typename Allows>
void pollStatus(Protocol& protocol, std::chrono::milliseconds delay, const Sleep& sleep,
                Allows&& allows) {
    const Sleep threadSleep = sleepThread;
    const Sleep& pauseFor = sleep ? sleep : threadSleep;
    for (int retries = statusRetries;; --retries) {
        if (allows(protocol.getStatus().statusCode)) {
            return;
        }
        if (retries == 0) {
            throw Interface::timeout_error();
        }
        pauseFor(delay);
    }
}

} // namespace

void waitForStatusToSend(Protocol& protocol, std::uint8_t reportId, opDirection direction,
                         std::chrono::milliseconds delay, const Sleep& sleep) {
    const auto mask = statusMask(reportId, direction);
    pollStatus(protocol, delay, sleep,
               [mask](Protocol::Status status) { return (statusBit(status) & mask) != 0; });
}

void waitForReady(Protocol& protocol, std::chrono::milliseconds delay, const Sleep& sleep) {
    // Codes outside the status table are not rejected here: they are simply not ready.
    pollStatus(protocol, delay, sleep,
               [](Protocol::Status status) { return status == Protocol::Status::ready; });
}

void eraseScreen(Protocol& protocol, std::chrono::milliseconds delay, const Sleep& sleep) {
    protocol.setEraseScreen();
    waitForReady(protocol, delay, sleep);
}

void softReset(Protocol& protocol, std::chrono::milliseconds delay, const Sleep& sleep) {
    protocol.setReset(ResetKind::soft);
    waitForReady(protocol, delay, sleep);
}

void hardwareReset(Protocol& protocol) {
    protocol.setReset(ResetKind::hardware);
}

void requestRichestPenReports(Protocol& protocol) {
    try {
        protocol.setPenReportMode(3);
    } catch (const std::exception&) {
        try {
            protocol.setPenReportMode(1);
        } catch (const std::exception&) {
        }
    }
}

} // namespace Tabrix::Kiv::ProtocolHelper
