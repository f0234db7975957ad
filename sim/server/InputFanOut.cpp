/*
 * Delivers pen input from pads to hosts. `deliverDue` drains each pad's due samples. For a TLS pad
 * they become pen or event frames on its `TlsPad`, and pending bulk IN reads are then served. For
 * other pads they become padded input reports, sent to every live input reader of that pad.
 * `nextDue` gives the earliest time any pad has a sample due, so the caller can sleep until then.
 * `listening` tells each pad whether a host is taking its input, and the pad's pen pauses when
 * none is. `padLeft` ends pending TLS reads and sends `gone` to the pad's readers.
 */
#include "sim/server/InputFanOut.h"

#include <algorithm>
#include <array>

namespace Tabrix::Kivsim {
namespace {

namespace Wire = Platform::SimWire;

// The limit on unsent bytes queued on one connection, 1 << 20 = 1,048,576. A reader past it loses
// reports.
constexpr std::size_t maxPendingInput = 1 << 20; // pen reports beyond this are lost

} // namespace

void InputFanOut::deliverDue(const Bus& bus, SteadyClock::time_point now) {
    for (const auto& pad : bus.pads()) {
        // Worked out once per pad, before its due samples are drained.
        const bool hostListens = listening(*pad);
        if (auto* const tls = pad->tls()) {
            bool sent = false;
            // Loops until nothing is due, so a late call catches up on every sample that came due
            // meanwhile.
            while (auto tick = pad->nextPenSample(now, hostListens)) {
                if (tick->report.empty()) {
                    tls->sendPen(tick->sample, tick->timeCount, tick->sequence);
                    sent = true;
                } else if (tick->report[0] == InputReport::event) {
                    // A recorded HID event becomes the event frame that carries it over TLS.
                    std::array<std::uint8_t, 9> event{};
                    // The 9 bytes after the report id become the event frame. Recorded reports
                    // with any other id are not sent to a TLS pad.
                    std::copy_n(tick->report.begin() + 1, event.size(), event.begin());
                    tls->sendEvent(event);
                    sent = true;
                }
            }
            // Pending reads are served only when something was sent in this pass.
            if (sent) {
                tlsReads_.serve(*pad);
            }
            // TLS pads never reach the input-reader path below.
            continue;
        }
        while (auto report = pad->nextPenReport(now, hostListens)) {
            deliver(*pad, *report);
        }
    }
}

std::optional<SteadyClock::time_point> InputFanOut::nextDue(const Bus& bus) const {
    std::optional<SteadyClock::time_point> next;
    for (const auto& pad : bus.pads()) {
        // The earliest time across all pads. Pads that have nothing due, or that no host listens
        // to, add nothing.
        if (const auto at = pad->nextPenDue(listening(*pad)); at && (!next || *at < *next)) {
            next = at;
        }
    }
    return next;
}

void InputFanOut::padLeft(PadRuntime& pad) {
    tlsReads_.end(pad, Wire::Code::pipeGone);
    connections_.forEachWith<InputReader>([&](Connection& connection, const InputReader& reader) {
        if (reader.link.pad == &pad) {
            // An unsolicited frame carries sequence 0. The connection closes once the `gone` frame
            // has been written out.
            connection.queue(Wire::encodeFrame(Wire::Type::gone, 0, {}));
            connection.closeAfterFlush = true;
            connection.flush();
        }
    });
}

bool InputFanOut::listening(const PadRuntime& pad) const {
    bool found = false;
    if (const auto* const tls = pad.tls()) {
        // A TLS pad sends while its session is up and a host has its pipes open.
        connections_.forEachWith<TlsPipeSession>([&](const Connection& connection,
                                                     const TlsPipeSession& session) {
            found = found || (session.link.pad == &pad && !connection.dead && session.link.live());
        });
        // A TLS pad also needs its TLS session established, not just an open pipe session.
        return found && tls->established();
    }
    connections_.forEachWith<InputReader>(
        [&](const Connection& connection, const InputReader& reader) {
            found = found || (reader.link.pad == &pad && !connection.dead && reader.link.live());
        });
    return found;
}

bool InputFanOut::send(const PadRuntime& pad, std::span<const std::uint8_t> report) {
    // Rejects a report whose id or length the pad does not define, before anything is sent.
    const auto padded = pad.inputReport(report);
    if (!padded) {
        return false;
    }
    deliver(pad, *padded);
    return true;
}

void InputFanOut::deliver(const PadRuntime& pad, const std::vector<std::uint8_t>& report) {
    Wire::Writer payload;
    payload.bytes(report);
    // Encoded once and queued to every matching reader.
    const auto frame = Wire::encodeFrame(Wire::Type::inputReport, 0, payload.take());
    connections_.forEachWith<InputReader>([&](Connection& connection, InputReader& reader) {
        if (reader.link.pad != &pad || connection.dead || !reader.link.live()) {
            return;
        }
        // Over the limit, the report is counted as dropped instead of queued, and the other
        // readers still get it.
        if (connection.pending() > maxPendingInput) {
            ++reader.droppedReports; // the host does not read: like a full HID buffer
            return;
        }
        connection.queue(frame);
        connection.flush();
    });
}

} // namespace Tabrix::Kivsim
