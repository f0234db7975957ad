/*
 * Routes a TLS pad's pipe requests among three connection roles. A fresh connection opens a
 * TlsPipeSession or attaches as its TlsPipeReader. The session connection carries bulk writes,
 * control transfers and pipe resets, while the reader connection carries only bulk reads.
 * handles() claims a frame, handle() dispatches it by type and role, and the TlsPad behind the
 * session's link does the protocol work. Reads wait in the reader's pending slot until TlsReads
 * serves them from the pad, so each path that may give the pad new output calls serve afterwards,
 * and writes held by a stalled pipe finish later through readyForNext, nextDue and finishDue.
 */
#include "sim/server/TlsHandler.h"

#include "sim/server/HeldWrites.h"

#include <algorithm>

namespace Tabrix::Kivsim {
namespace {

using Wire::Type;
namespace Code = Wire::Code;

// USB endpoint addresses: bit 7 set marks the device-to-host direction, so 0x82 is endpoint 2 in
// and 0x01 is endpoint 1 out.
constexpr std::uint8_t bulkOut = 0x01;
constexpr std::uint8_t bulkIn = 0x82;

} // namespace

bool TlsHandler::handles(const Connection& connection, const Wire::Frame& frame) const {
    if (!Wire::isPipeRequest(frame.type)) {
        return false;
    }
    // Once a connection holds either TLS role, every pipe request it sends comes here, malformed
    // ones included, so this handler must answer them.
    if (connection.as<TlsPipeSession>() != nullptr || connection.as<TlsPipeReader>() != nullptr) {
        return true;
    }
    if (!connection.isFresh()) {
        return false;
    }
    // A fresh connection's open or attach is ours when it addresses a TLS pad; a request
    // that does not parse goes to the bulk interface's handler, which drops the client.
    try {
        // A separate Reader over the payload is used here, so the Reader later passed to handle()
        // still starts at the beginning of the frame.
        Wire::Reader in(frame.payload);
        if (frame.type == Type::openPipes) {
            const auto request = Wire::readOpenRequest(in);
            const auto& pads = bus_.pads();
            return std::any_of(pads.begin(), pads.end(), [&](const auto& pad) {
                return pad->tls() != nullptr && sameText(pad->tlsPath(), request.path);
            });
        }
        if (frame.type == Type::attachPipeReads) {
            // An attach is ours only when its token names a TlsPipeSession in the connection
            // table; an unknown token falls through to false.
            return connections_.session<TlsPipeSession>(in.u64()) != nullptr;
        }
    } catch (const Wire::WireError&) {
    }
    return false;
}

void TlsHandler::handle(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    // Open and attach are tested before the role, because handles() lets them through only from a
    // fresh connection and SessionDesk checks freshness again.
    if (frame.type == Type::openPipes) {
        open(connection, frame, in);
    } else if (frame.type == Type::attachPipeReads) {
        sessions_.attach<TlsPipeSession, TlsPipeReader>(connection, frame, in, Code::pipeGone);
    } else if (auto* const reader = connection.as<TlsPipeReader>()) {
        read(connection, *reader, frame, in);
    } else if (auto* const session = connection.as<TlsPipeSession>()) {
        request(connection, *session, frame, in);
    } else {
        connection.replyCode(frame.sequence, Code::badRequest);
    }
}

void TlsHandler::open(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    // The match accepts only pads that have a TlsPad whose TLS path equals the requested one,
    // ignoring case; on any failure SessionDesk has already replied.
    const auto* const session = sessions_.open<TlsPipeSession>(
        connection, frame, in, [](const PadRuntime& pad, const std::wstring& path) {
            return pad.tls() != nullptr && sameText(pad.tlsPath(), path);
        });
    if (session == nullptr) {
        return;
    }
    Wire::PipeLayout layout;
    layout.interface = {0, 0, 2, 0xFF, 0x00, 0x00};
    layout.pipes.push_back({Platform::UsbdPipeType::Bulk, bulkOut, 512, 0});
    layout.pipes.push_back({Platform::UsbdPipeType::Bulk, bulkIn, 512, 0});
    Wire::Writer out;
    // The reply carries the session token, which a second connection sends in its attach to become
    // this session's reader.
    out.u32(Code::ok).u64(session->token);
    Wire::write(out, layout);
    connection.reply(frame.sequence, out.take());
}

void TlsHandler::read(Connection& connection, TlsPipeReader& reader, const Wire::Frame& frame,
                      Wire::Reader& in) {
    if (frame.type != Type::readPipe) {
        connection.replyCode(frame.sequence, Code::badRequest); // reads only, on this one
        return;
    }
    const auto pipe = in.u8();
    const auto capacity = in.u32();
    in.end();
    // Built before the checks so that a refusal is answered through TlsReads in the same shape as
    // a served read.
    const PendingRead read{frame.sequence, capacity};
    // A departed pad answers pipeGone before any other check; otherwise only the bulk-in pipe with
    // a nonzero capacity is accepted.
    if (!reader.link.live() || pipe != bulkIn || capacity == 0) {
        TlsReads::answer(connection, read, !reader.link.live() ? Code::pipeGone : Code::badRequest,
                         {});
        return;
    }
    // The host waits for one read at a time: an earlier one still here was given up.
    if (reader.pending) {
        TlsReads::answer(connection, *reader.pending, Code::aborted, {});
    }
    reader.pending = read;
    // Asks TlsReads to serve the pad's waiting reads, which may answer this one from bytes the pad
    // already holds.
    reads_.serve(*reader.link.pad);
}

void TlsHandler::request(Connection& connection, TlsPipeSession& session, const Wire::Frame& frame,
                         Wire::Reader& in) {
    const bool live = session.link.live();
    PadRuntime& pad = *session.link.pad;
    Wire::Writer out;
    switch (frame.type) {
    case Type::writePipe: {
        const auto pipe = in.u8();
        const auto data = in.bytes(Wire::maxBulkChunk);
        in.end();
        // A departed pad takes precedence over a wrong pipe: a write that is both answers
        // pipeGone.
        const auto code = !live ? Code::pipeGone : pipe != bulkOut ? Code::badRequest : Code::ok;
        if (code == Code::ok && pad.faults().stallOut) {
            // Nothing is replied now, and serve and afterRequest are skipped; the held write keeps
            // the frame's sequence and bytes so finishDue can deliver and answer it later.
            session.slowWrite = SlowWrite{std::nullopt, frame.sequence, data};
            return; // answered once the stall is lifted, the pad leaves or the host aborts
        }
        if (code == Code::ok) {
            pad.tls()->hostWrote(data);
        }
        // On success the second field reports every byte as written, otherwise zero.
        out.u32(code).u32(code == Code::ok ? static_cast<std::uint32_t>(data.size()) : 0);
        break;
    }
    case Type::controlTransfer: {
        const auto setup = Wire::readSetupPacket(in);
        const auto data = in.bytes(0xFFFF);
        in.end();
        if (!live) {
            // Even a refused control transfer answers with code, length and an empty data block,
            // the same shape as a served one.
            out.u32(Code::pipeGone).u32(0).bytes({});
            break;
        }
        const auto answer = pad.tls()->control(setup, data);
        out.u32(answer.code).u32(answer.transferred).bytes(answer.data);
        break;
    }
    case Type::readPipe: // reads travel on the connection attached for them
        // The fields are still read so in.end() confirms the frame holds nothing more before the
        // request is refused.
        in.u8();
        in.u32();
        in.end();
        out.u32(live ? Code::badRequest : Code::pipeGone).bytes({});
        break;
    default: { // reset, abort, flush
        const auto pipe = in.u8();
        in.end();
        const auto code = !live                               ? Code::pipeGone
                          : pipe != bulkOut && pipe != bulkIn ? Code::badRequest
                                                              : Code::ok;
        // Aborting the in pipe ends the reads waiting under this session's token with aborted.
        if (code == Code::ok && frame.type == Type::abortPipe && pipe == bulkIn) {
            reads_.end(pad, Code::aborted, session.token);
        }
        out.u32(code);
        break;
    }
    }
    // The reply goes out before serve and afterRequest, so a command that resets the hardware is
    // answered before the pad leaves the bus.
    connection.reply(frame.sequence, out.take());
    if (live) {
        // Serves waiting reads, since a write or control transfer may have left the pad new bytes
        // to send.
        reads_.serve(pad);
        bus_.afterRequest(pad); // a hardware reset leaves the bus once it is answered
    }
}

bool TlsHandler::readyForNext(Connection& connection) {
    auto* const session = connection.as<TlsPipeSession>();
    // Only a session holding a stalled write can hold back the connection's next frame; any other
    // connection is always ready.
    return session == nullptr || HeldWrites::readyForNext(connection, session->slowWrite);
}

void TlsHandler::finishDue(Connection& connection, SteadyClock::time_point now) {
    auto* const session = connection.as<TlsPipeSession>();
    if (session == nullptr) {
        return;
    }
    // Nothing is done while takeDue hands back no write for this session.
    const auto write = HeldWrites::takeDue(session->slowWrite, session->link, now);
    if (!write) {
        return;
    }
    const bool live = session->link.live();
    // The held bytes reach the pad only if it is still present; the answer is sent either way,
    // reporting which.
    if (live) {
        session->link.pad->tls()->hostWrote(write->bulk);
    }
    HeldWrites::answer(connection, *write, live);
    if (live) {
        // Same order as in request(): answer first, then serve reads and let a reset take effect.
        reads_.serve(*session->link.pad);
        bus_.afterRequest(*session->link.pad);
    }
}

std::optional<SteadyClock::time_point> TlsHandler::nextDue(const Connection& connection) const {
    const auto* const session = connection.as<TlsPipeSession>();
    // A connection that is not a TLS session has no time at which anything falls due here.
    return session == nullptr ? std::nullopt : HeldWrites::dueAt(session->slowWrite, session->link);
}

} // namespace Tabrix::Kivsim
