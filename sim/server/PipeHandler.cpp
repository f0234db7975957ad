/*
 * Serves the pipe requests of a pad's bulk interface on one connection. handle passes opens and
 * reader attachments to SessionDesk and every transfer to request. request answers at once, unless
 * a stall or slow-pipe fault parks the write in the session's slowWrite. The server then uses
 * readyForNext, nextDue and finishDue, together with HeldWrites, to deliver and answer a parked
 * write later.
 */
#include "sim/server/PipeHandler.h"

#include "sim/server/HeldWrites.h"

#include <algorithm>

namespace Tabrix::Kivsim {
namespace {

using Wire::Type;
namespace Code = Wire::Code;

// This is the only pipe in the opened layout, and the only one that writes and pipe controls
// accept.
constexpr std::uint8_t bulkOut = 0x01;

} // namespace

bool PipeHandler::handles(const Connection& /*connection*/, const Wire::Frame& frame) const {
    return Wire::isPipeRequest(frame.type);
}

void PipeHandler::handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    switch (frame.type) {
    case Type::openPipes:
        open(connection, frame, in);
        return;
    case Type::attachPipeReads:
        sessions_.attach<PipeSession, PipeReader>(connection, frame, in, Code::pipeGone);
        return;
    default:
        request(connection, frame, in);
        return;
    }
}

void PipeHandler::open(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    const auto matchesBulk = [](const PadRuntime& pad, const std::wstring& path) {
        return pad.hasBulk() && sameText(pad.bulkPath(), path);
    };
    // The matcher picks the pad whose bulk path equals the requested one; with no session, nothing
    // more is written here.
    const auto* const session = sessions_.open<PipeSession>(connection, frame, in, matchesBulk);
    if (session == nullptr) {
        return;
    }
    Wire::PipeLayout layout;
    layout.interface = {1, 0, 1, 0xFF, 0x00, 0x00};
    layout.pipes.push_back({Platform::UsbdPipeType::Bulk, 0x01, 512, 0});
    Wire::Writer out;
    // The reply is ok, then the session's token, then a layout with one interface and one bulk
    // pipe at bulkOut.
    out.u32(Code::ok).u64(session->token);
    Wire::write(out, layout);
    connection.reply(frame.sequence, out.take());
}

// Reader connections carry no pad here, so only a session is usable for writes and controls. live
// comes from whichever kind the connection is, and pad stays null unless usable.
void PipeHandler::request(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    auto* const session = connection.as<PipeSession>();
    const auto* const reader = connection.as<PipeReader>();
    const bool usable = session != nullptr;
    const bool live = usable ? session->link.live() : reader != nullptr && reader->link.live();
    PadRuntime* const pad = usable ? session->link.pad : nullptr;
    Wire::Writer out;
    switch (frame.type) {
    case Type::writePipe: {
        const auto pipe = in.u8();
        auto data = in.bytes(Wire::maxBulkChunk);
        in.end();
        // The first failing check wins: a non-session gets badRequest before a gone link gets
        // pipeGone, and only then is the pipe number checked.
        auto code = !usable           ? Code::badRequest
                    : !live           ? Code::pipeGone
                    : pipe != bulkOut ? Code::badRequest
                                      : Code::ok;
        // refuseBulk halts the pipe on this very write, so the check below already answers
        // pipeStalled. Every later write then stalls until a resetPipe clears the halt.
        if (code == Code::ok && pad->faults().refuseBulk) {
            pad->haltBulk(true);
            log_(pad->name(), "bulk write refused: the pipe halts until reset");
        }
        if (code == Code::ok && pad->bulkHalted()) {
            code = Code::pipeStalled; // the data never reaches the pad
        }
        if (code == Code::ok && pad->faults().stallOut) {
            // With no due time the write stays parked with no reply, and returning here also skips
            // afterRequest.
            session->slowWrite = SlowWrite{std::nullopt, frame.sequence, std::move(data)};
            log_(pad->name(), "bulk write held: the pad takes no data");
            return;
        }
        out.u32(code).u32(code == Code::ok ? static_cast<std::uint32_t>(data.size()) : 0);
        const auto rate = usable ? pad->faults().bulkBytesPerSecond : 0;
        if (code == Code::ok && rate > 0) {
            // The write finishes after size divided by rate seconds: 4096 bytes at 1024 bytes per
            // second give 4,000,000 microseconds. The reply built in out is dropped, and
            // HeldWrites answers when the time comes.
            const auto delay = std::chrono::microseconds(data.size() * 1'000'000 / rate);
            session->slowWrite =
                SlowWrite{SteadyClock::now() + delay, frame.sequence, std::move(data)};
            return;
        }
        if (code == Code::ok) {
            pad->model().bulkData(data);
        }
        break;
    }
    case Type::readPipe: {
        in.u8();
        in.u32();
        in.end();
        // No pad played yet has a bulk IN pipe.
        const bool reads = usable || reader != nullptr;
        // The pipe number and length are read only to consume the request; the reply carries no
        // data.
        out.u32(!reads ? Code::badRequest : !live ? Code::pipeGone : Code::badRequest).bytes({});
        break;
    }
    case Type::controlTransfer: {
        Wire::readSetupPacket(in);
        in.bytes(0xFFFF);
        in.end();
        // No vendor request is known to these pads: the device stalls.
        out.u32(!usable ? Code::badRequest
                : !live ? Code::pipeGone
                        : Code::pipeStalled)
            .u32(0)
            .bytes({});
        break;
    }
    default: { // reset, abort, flush
        const auto pipe = in.u8();
        in.end();
        const auto code = !usable           ? Code::badRequest
                          : !live           ? Code::pipeGone
                          : pipe != bulkOut ? Code::badRequest
                                            : Code::ok;
        // Only resetPipe clears a halt; abort and flush answer ok and leave the halt as it is.
        if (code == Code::ok && frame.type == Type::resetPipe && pad->bulkHalted()) {
            pad->haltBulk(false);
            log_(pad->name(), "bulk pipe reset: the halt is cleared");
        }
        out.u32(code);
        break;
    }
    }
    connection.reply(frame.sequence, out.take());
    // Readers never reach afterRequest, since pad is set only for sessions.
    if (usable && live) {
        bus_.afterRequest(*pad);
    }
}

// A connection without a pipe session never holds a write, so it is always ready; otherwise
// HeldWrites decides from slowWrite.
bool PipeHandler::readyForNext(Connection& connection) {
    auto* const session = connection.as<PipeSession>();
    return session == nullptr || HeldWrites::readyForNext(connection, session->slowWrite);
}

void PipeHandler::finishDue(Connection& connection, SteadyClock::time_point now) {
    auto* const session = connection.as<PipeSession>();
    if (session == nullptr) {
        return;
    }
    // takeDue yields the parked write only when it is due for this link; otherwise nothing
    // happens.
    const auto write = HeldWrites::takeDue(session->slowWrite, session->link, now);
    if (!write) {
        return;
    }
    const bool live = session->link.live(); // the pad may have left while the data crawled
    if (live) {
        session->link.pad->model().bulkData(write->bulk);
    }
    // The held request is answered either way, and live tells HeldWrites whether the pad is still
    // there.
    HeldWrites::answer(connection, *write, live);
    if (live) {
        bus_.afterRequest(*session->link.pad);
    }
}

std::optional<SteadyClock::time_point> PipeHandler::nextDue(const Connection& connection) const {
    const auto* const session = connection.as<PipeSession>();
    return session == nullptr ? std::nullopt : HeldWrites::dueAt(session->slowWrite, session->link);
}

} // namespace Tabrix::Kivsim
