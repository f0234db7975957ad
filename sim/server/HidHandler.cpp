/*
 * Serves a pad's HID device to host connections. `openHid` uses the session desk to find a pad
 * with HID whose path matches, then replies with a session token, the pad's ids and its report
 * descriptor. `attachInput` joins a second connection to that session as its input reader. Feature
 * get and set requests need a connection that is already a HID session whose pad is still live.
 * They are passed to the pad model with the pad's transport faults applied. Every request that
 * gets an answer is followed by `bus_.afterRequest`.
 */
#include "sim/server/HidHandler.h"

#include <algorithm>

namespace Tabrix::Kivsim {
namespace {

using Wire::Type;
namespace Code = Wire::Code;

// The upper bound for a feature read's requested length and for a feature write's payload.
constexpr std::size_t maxFeatureLength = 65535;

std::uint32_t codeOf(ReportResult result) {
    switch (result) {
    case ReportResult::ok:
        return Code::ok;
    case ReportResult::unknownReport:
        return Code::unknownReport;
    case ReportResult::wrongLength:
        return Code::wrongLength;
    case ReportResult::refused:
        return Code::refused;
    }
    // Reached only by a value outside the enum's four cases.
    return Code::refused;
}

} // namespace

// The connection plays no part: the frame type alone decides.
bool HidHandler::handles(const Connection& /*connection*/, const Wire::Frame& frame) const {
    switch (frame.type) {
    case Type::openHid:
    case Type::attachInput:
    case Type::getFeature:
    case Type::setFeature:
        return true;
    default:
        return false;
    }
}

void HidHandler::handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    switch (frame.type) {
    case Type::openHid:
        open(connection, frame, in);
        return;
    case Type::attachInput:
        // `hidGone` is the code the attach fails with when the session it names is no longer
        // usable.
        sessions_.attach<HidSession, InputReader>(connection, frame, in, Code::hidGone);
        return;
    default:
        request(connection, frame, in);
        return;
    }
}

void HidHandler::open(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    const auto* const session = sessions_.open<HidSession>(
        connection, frame, in, [](const PadRuntime& pad, const std::wstring& path) {
            return pad.hasHid() && sameText(pad.hidPath(), path);
        });
    // With no session, nothing more is sent from here.
    if (session == nullptr) {
        return;
    }
    // The pad's ids and its raw report descriptor travel with the open; the host parses it.
    const auto& pad = *session->link.pad;
    Wire::Writer out;
    // The token is what a later `attachInput` sends to join this session.
    out.u32(Code::ok).u64(session->token);
    Wire::write(out, Wire::HidFacts{{pad.spec().vendorId, pad.spec().productId, pad.spec().release},
                                    pad.model().reportDescriptor()});
    connection.reply(frame.sequence, out.take());
}

void HidHandler::request(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    // A connection that never opened a HID session cannot send feature requests.
    const auto* const session = connection.as<HidSession>();
    if (session == nullptr) {
        connection.replyCode(frame.sequence, Code::badRequest);
        return;
    }
    if (!session->link.live()) {
        connection.replyCode(frame.sequence, Code::hidGone);
        return;
    }
    auto& pad = *session->link.pad;
    auto& faults = pad.faults();
    Wire::Writer out;
    switch (frame.type) {
    case Type::getFeature: {
        const auto id = in.u8();
        const auto length = in.u32();
        in.end();
        // A negative `silentReport` silences every id. Otherwise only the matching id is silenced.
        // No reply is sent and `afterRequest` is skipped. This check comes before the length
        // check, so a silenced id never gets `badRequest`.
        if (faults.silentReport && (*faults.silentReport < 0 || *faults.silentReport == id)) {
            return; // the pad never answers
        }
        if (length == 0 || length > maxFeatureLength) {
            connection.replyCode(frame.sequence, Code::badRequest);
            return;
        }
        auto answer = pad.model().getFeature(id, length);
        // Truncation can only shorten. For example, a 64-byte answer with `shortLength` 8 goes out
        // as 8 bytes, and with `shortLength` 100 it stays 64.
        if (answer.result == ReportResult::ok && faults.shortReport == id) {
            answer.report.resize(std::min(answer.report.size(), faults.shortLength));
        }
        // Applied after any truncation, so a report can be both short and garbled.
        if (answer.result == ReportResult::ok && faults.garbledReport == id) {
            for (auto& byte : answer.report) {
                byte ^= 0xA5; // the id byte too: a malformed answer
            }
        }
        // The model's bytes are sent even when the result is not ok.
        out.u32(codeOf(answer.result)).bytes(answer.report);
        break;
    }
    case Type::setFeature: {
        const auto report = in.bytes(maxFeatureLength);
        in.end();
        if (faults.silentReport &&
            (*faults.silentReport < 0 || (!report.empty() && *faults.silentReport == report[0]))) {
            return;
        }
        out.u32(codeOf(pad.model().setFeature(report)));
        break;
    }
    default:
        // Unreachable through `handle`'s routing. If it is reached, no reply is sent.
        return;
    }
    connection.reply(frame.sequence, out.take());
    // Runs only after a reply was sent, never for a silenced request.
    bus_.afterRequest(pad);
}

} // namespace Tabrix::Kivsim
