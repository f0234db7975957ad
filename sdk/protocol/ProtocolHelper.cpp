/*
 * Polls the pad's Status report until a test on its code passes, pausing between reads, and builds
 * the device commands on the Protocol setters. Both waits share pollStatus: 26 reads at most, then
 * Interface::timeout_error, so with 50 ms pauses a wait gives up after about 1.25 s. The overloads
 * without a stop_token pass an empty one, which can never be stopped; eraseScreen and softReset
 * use those.
 */
#include "sdk/protocol/Protocol.h"

#include <condition_variable>
#include <mutex>

namespace Tabrix::Kiv::ProtocolHelper {

namespace {

// Reads after the first one; 26 reads and 25 pauses in all.
constexpr int statusRetries = 25;

// The thread's pause, cut short by `stop`.
void sleepUnlessStopped(std::chrono::milliseconds delay, const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate never holds, so the wait lasts the whole delay unless a stop is requested; the
    // next throwIfStopped in the loop then throws.
    woken.wait_for(lock, stop, delay, [] { return false; });
}

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw stopped_error();
    }
}

// Reads the status until `allows` accepts it. Nothing is locked here, so the pauses hold
// up no other thread.
template <typename Allows>
void pollStatus(Protocol& protocol, std::chrono::milliseconds delay, const Sleep& sleep,
                const std::stop_token& stop, Allows&& allows) {
    for (int retries = statusRetries;; --retries) {
        throwIfStopped(stop);
        if (allows(protocol.getStatus().statusCode)) {
            return;
        }
        // retries counts down from 25, so the 26th failed read throws here before any 26th pause.
        if (retries == 0) {
            throw Interface::timeout_error();
        }
        if (sleep) {
            sleep(delay);
        } else {
            sleepUnlessStopped(delay, stop);
        }
    }
}

} // namespace

void waitForStatusToSend(Protocol& protocol, std::uint8_t reportId, opDirection direction,
                         std::chrono::milliseconds delay, const Sleep& sleep) {
    waitForStatusToSend(protocol, reportId, direction, delay, sleep, {});
}

void waitForStatusToSend(Protocol& protocol, std::uint8_t reportId, opDirection direction,
                         std::chrono::milliseconds delay, const Sleep& sleep,
                         std::stop_token stop) {
    const auto mask = statusMask(reportId, direction);
    pollStatus(protocol, delay, sleep, stop,
               [mask](Protocol::Status status) { return (statusBit(status) & mask) != 0; });
}

void waitForReady(Protocol& protocol, std::chrono::milliseconds delay, const Sleep& sleep) {
    waitForReady(protocol, delay, sleep, {});
}

void waitForReady(Protocol& protocol, std::chrono::milliseconds delay, const Sleep& sleep,
                  std::stop_token stop) {
    // Codes outside the status table are not rejected here: they are simply not ready.
    pollStatus(protocol, delay, sleep, stop,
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
        // Only std::exception is caught, and a failure of the fallback mode is dropped as well.
        protocol.setPenReportMode(3);
    } catch (const std::exception&) {
        try {
            protocol.setPenReportMode(1);
        } catch (const std::exception&) {
        }
    }
}

} // namespace Tabrix::Kiv::ProtocolHelper
