/*
 * Takes device clients' request frames out of each connection's stream and answers them one at a
 * time: the device list is answered here, and every other frame goes to the first transport
 * handler that claims it. A connection moves on to its next frame only when every handler reports
 * it ready, so a slow request holds back the ones behind it, and finishDue restarts the connection
 * once that request's time comes. Malformed frames, a failing request, a backlog of more than 64
 * frames or over 4 MiB of unread answers mark the connection dead.
 */
#include "sim/server/DeviceRequests.h"

#include "sim/server/HidHandler.h"
#include "sim/server/PipeHandler.h"
#include "sim/server/TlsHandler.h"

#include <algorithm>

namespace Tabrix::Kivsim {
namespace {

// 4 << 20 is 4,194,304 bytes of answers queued but not yet taken by the client.
constexpr std::size_t maxPendingOutput = 4 << 20; // a client that stops reading is dropped
// Frames decoded but not yet handled; more than this means the client sends without waiting for
// answers.
constexpr std::size_t maxBacklog = 64;

} // namespace

DeviceRequests::DeviceRequests(Bus& bus, ConnectionTable& connections, const ServerLog& log)
    : bus_(bus), connections_(connections), log_(log), sessions_(bus, connections) {
    // Handlers are asked in this order, and the first that claims a frame gets it.
    transports_.push_back(std::make_unique<HidHandler>(bus, sessions_));
    // Before the bulk interface's handler: the two share the pipe requests.
    transports_.push_back(std::make_unique<TlsHandler>(bus, sessions_, connections));
    transports_.push_back(std::make_unique<PipeHandler>(bus, sessions_, log));
}

void DeviceRequests::serve(Connection& connection) {
    // Frames are taken out of the stream even while a slow request holds the connection, so
    // that an abort of it is seen at once; everything else waits its turn.
    while (!connection.dead && !connection.closeAfterFlush) {
        try {
            // The decoder is drained into the backlog on every pass, even when no frame can be
            // handled yet.
            while (auto frame = connection.decoder.next()) {
                connection.backlog.push_back(std::move(*frame));
            }
        } catch (const Wire::WireError& error) {
            log_("", std::string("dropping a client: ") + error.what());
            connection.dead = true;
            return;
        }
        if (connection.backlog.size() > maxBacklog) {
            log_("", "dropping a client that sends without waiting for answers");
            connection.dead = true;
            return;
        }
        // Any handler still busy with this connection stops the loop; the frames stay queued until
        // finishDue calls serve again.
        if (!readyForNext(connection) || connection.backlog.empty()) {
            return;
        }
        auto frame = std::move(connection.backlog.front());
        connection.backlog.pop_front();
        handle(connection, frame);
        // Checked after each request, so one that queues a large answer can push the connection
        // over the limit; marking it dead ends the loop.
        if (connection.pending() > maxPendingOutput) {
            log_("", "dropping a client that does not read its answers");
            connection.dead = true;
        }
    }
}

void DeviceRequests::finishDue(SteadyClock::time_point now) {
    connections_.forEach([&](Connection& connection) {
        const auto due = nextDue(connection);
        // Only connections with a request due by now are touched.
        if (!due || *due > now) {
            return;
        }
        // Each handler finishes its own due work for the connection, then the answers are flushed
        // and serve handles what was queued behind.
        for (const auto& transport : transports_) {
            transport->finishDue(connection, now);
        }
        connection.flush();
        serve(connection);
    });
}

std::optional<SteadyClock::time_point> DeviceRequests::nextDue() const {
    std::optional<SteadyClock::time_point> next;
    connections_.forEach([&](const Connection& connection) {
        if (const auto at = nextDue(connection); at && (!next || *at < *next)) {
            next = at;
        }
    });
    return next;
}

std::optional<SteadyClock::time_point> DeviceRequests::nextDue(const Connection& connection) const {
    std::optional<SteadyClock::time_point> next;
    for (const auto& transport : transports_) {
        if (const auto at = transport->nextDue(connection); at && (!next || *at < *next)) {
            next = at;
        }
    }
    return next;
}

bool DeviceRequests::readyForNext(Connection& connection) {
    // True only when no handler holds a request in progress for this connection.
    return std::all_of(transports_.begin(), transports_.end(),
                       [&](const auto& transport) { return transport->readyForNext(connection); });
}

void DeviceRequests::handle(Connection& connection, Wire::Frame& frame) {
    Wire::Reader in(frame.payload);
    // Any exception from a request ends only this client's connection, not the loop that serves
    // the others.
    try {
        dispatch(connection, frame, in);
    } catch (const Wire::WireError& error) {
        log_("", std::string("dropping a client: ") + error.what());
        connection.dead = true;
    } catch (const std::exception& error) {
        // One request must never take the simulator down with it.
        log_("", std::string("dropping a client whose request failed: ") + error.what());
        connection.dead = true;
    }
}

void DeviceRequests::dispatch(Connection& connection, const Wire::Frame& frame, Wire::Reader& in) {
    // The device list needs no handler: an ok code, then the bus's list, answered under the
    // request's sequence number.
    if (frame.type == Wire::Type::listDevices) {
        in.end();
        Wire::Writer out;
        out.u32(Wire::Code::ok);
        Wire::write(out, bus_.deviceList());
        connection.reply(frame.sequence, out.take());
        return;
    }
    for (const auto& transport : transports_) {
        if (transport->handles(connection, frame)) {
            transport->handle(connection, frame, in);
            return;
        }
    }
    // A frame no handler claims is of a type clients must not send, so the client is dropped.
    log_("", "dropping a client that sent a message only kivsim sends");
    connection.dead = true;
}

} // namespace Tabrix::Kivsim
