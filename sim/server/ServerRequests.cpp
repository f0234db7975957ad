/*
 * Answers the requests of device clients. The loop hands each frame to handle, which catches
 * failures, and dispatch routes the frame by type to device-tree queries, HID sessions or
 * bulk-pipe sessions. openSession turns a fresh connection into a session bound to a pad, that
 * pad's generation and a random token. A second connection joins that session by its token. live()
 * compares the stored generation with the pad's, so once a pad is unplugged or plugged back in,
 * its old sessions get "gone" codes. The bus helpers at the end write the devices file, unplug
 * pads and fan input reports out to the listening connections.
 */
#include "sim/server/ServerImpl.h"

#include "sdk/usb/discovery.h"
#include "utility/cpp/platform/HidReportDescriptor.h"
#include "utility/cpp/win32_error.h"

#include <algorithm>
#include <cwctype>
#include <fstream>

namespace Tabrix::Kivsim {
namespace {

namespace fs = std::filesystem;
using Wire::Reader;
using Wire::Type;
using Wire::Writer;
namespace Code = Wire::Code;

// Compares case-insensitively, one character at a time, after an equal-length check, so
// L"\\?\HID#X" matches L"\\?\hid#x".
bool sameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(static_cast<wint_t>(x)) ==
                      std::towupper(static_cast<wint_t>(y));
           });
}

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
    // Reached only by a value outside the four named results; such a value is reported as refused.
    return Code::refused;
}

} // namespace

// The reply carries the request's sequence so the client can pair answers with requests. It is
// only queued here, not written.
void Server::Impl::reply(Connection& connection, std::uint32_t sequence,
                         const std::vector<std::uint8_t>& payload) {
    connection.queue(Wire::encodeFrame(Type::reply, sequence, payload));
}

void Server::Impl::replyCode(Connection& connection, std::uint32_t sequence, std::uint32_t code) {
    Writer out;
    out.u32(code);
    reply(connection, sequence, out.take());
}

// Any exception from decoding or serving marks only this connection dead; the server and every
// other client carry on.
void Server::Impl::handle(Connection& connection, Wire::Frame& frame) {
    Reader in(frame.payload);
    try {
        dispatch(connection, frame, in);
    } catch (const Wire::WireError& error) {
        log("", std::string("dropping a client: ") + error.what());
        connection.dead = true;
    } catch (const std::exception& error) {
        // One request must never take the simulator down with it.
        log("", std::string("dropping a client whose request failed: ") + error.what());
        connection.dead = true;
    }
}

// Each request type returns from inside the switch. The types kivsim itself sends, and any value
// that matches no case, fall through to the drop below.
void Server::Impl::dispatch(Connection& connection, Wire::Frame& frame, Reader& in) {
    {
        switch (frame.type) {
        case Type::listInterfaces:
        case Type::parent:
        case Type::nextSibling:
        case Type::instanceId:
        case Type::interfacesOf:
        case Type::powerState:
            deviceTree(connection, frame, in);
            return;
        case Type::openHid:
            openHid(connection, frame, in);
            return;
        case Type::attachInput:
            attachToSession(connection, frame, in, Connection::Role::hid, Connection::Role::input,
                            Code::hidGone);
            return;
        case Type::attributes:
        case Type::valueCaps:
        case Type::getFeature:
        case Type::setFeature:
            hidRequest(connection, frame, in);
            return;
        case Type::openPipes:
            openPipes(connection, frame, in);
            return;
        case Type::attachPipeReads:
            attachToSession(connection, frame, in, Connection::Role::pipes,
                            Connection::Role::pipeReads, Code::pipeGone);
            return;
        case Type::writePipe:
        case Type::readPipe:
        case Type::controlTransfer:
        case Type::resetPipe:
        case Type::abortPipe:
        case Type::flushPipe:
            pipeRequest(connection, frame, in);
            return;
        case Type::reply:
        case Type::inputReport:
        case Type::gone:
            break;
        }
        log("", "dropping a client that sent a message only kivsim sends");
        connection.dead = true;
    }
}

void Server::Impl::deviceTree(Connection& connection, const Wire::Frame& frame, Reader& in) {
    Writer out;
    // Both listings walk only present pads. An unknown interface GUID matches nothing and still
    // answers ok with an empty list.
    if (frame.type == Type::listInterfaces || frame.type == Type::interfacesOf) {
        const auto guid = in.guid();
        std::optional<std::wstring> instance;
        if (frame.type == Type::interfacesOf) {
            instance = in.wide();
        }
        in.end();
        std::vector<Wire::InterfaceRecord> records;
        for (const auto& pad : pads_) {
            if (!pad->present()) {
                continue;
            }
            // With an instance id, only the pad whose node has that id (compared
            // case-insensitively) contributes. A bulk record appears only for pads that have a
            // bulk interface.
            if (guid == Kiv::HidInterfaceGuid &&
                (!instance || sameText(*instance, pad->instanceIdOf(pad->hidNode())))) {
                records.push_back({pad->hidPath(), pad->hidNode(), pad->hidHardwareIds()});
            }
            if (guid == Kiv::BulkInterfaceGuid && pad->hasBulk() &&
                (!instance || sameText(*instance, pad->instanceIdOf(pad->bulkInterfaceNode())))) {
                records.push_back(
                    {pad->bulkPath(), pad->bulkInterfaceNode(), pad->bulkHardwareIds()});
            }
        }
        out.u32(Code::ok);
        // interfacesOf answers only the paths; listInterfaces answers the full records with node
        // and hardware ids.
        if (instance) {
            std::vector<std::wstring> paths;
            for (const auto& record : records) {
                paths.push_back(record.path);
            }
            out.wideList(paths);
        } else {
            Wire::write(out, records);
        }
        reply(connection, frame.sequence, out.take());
        return;
    }

    // The node queries look for the node's owner among all pads; a node that no pad owns is
    // answered noSuchDevnode.
    const auto node = in.u32();
    in.end();
    const auto owner = std::find_if(pads_.begin(), pads_.end(),
                                    [node](const auto& pad) { return pad->ownsNode(node); });
    if (owner == pads_.end()) {
        replyCode(connection, frame.sequence, Code::noSuchDevnode);
        return;
    }
    const auto& pad = **owner;
    std::optional<Platform::DevInst> related;
    switch (frame.type) {
    case Type::parent:
        related = pad.parentOf(node);
        break;
    case Type::nextSibling:
        related = pad.nextSiblingOf(node);
        break;
    case Type::instanceId:
        out.u32(Code::ok).wide(pad.instanceIdOf(node));
        reply(connection, frame.sequence, out.take());
        return;
    // Only powerState gets here, because dispatch sends deviceTree just these six types. The
    // answer is the power fault setting, converted to a number.
    default: // power state
        out.u32(Code::ok).u32(static_cast<std::uint32_t>(pad.faults().power));
        reply(connection, frame.sequence, out.take());
        return;
    }
    // A node without a parent or a next sibling gets the same code as an unknown node.
    if (!related) {
        replyCode(connection, frame.sequence, Code::noSuchDevnode);
        return;
    }
    out.u32(Code::ok).u32(*related);
    reply(connection, frame.sequence, out.take());
}

// Two opens without exclusive coexist. If either the new opener or an existing holder asked for
// exclusive access, the open is held off. Only holders that are not dead, have the same role, the
// same pad and a current generation count.
bool Server::Impl::conflicts(const PadRuntime& pad, Connection::Role role, bool exclusive) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const auto& other = *entry.second;
        return !other.dead && other.role == role && other.pad == &pad && other.live() &&
               (exclusive || other.exclusive);
    });
}

// Opens a session of `role` on the present pad that `matches` the requested path, with the
// real system's sharing rules. Replies and answers null when it cannot.
PadRuntime* Server::Impl::openSession(Connection& connection, const Wire::Frame& frame, Reader& in,
                                      Connection::Role role, const PathMatch& matches) {
    // The whole payload is decoded and checked before the role test, so a malformed open drops the
    // client even if its connection already has a session.
    const auto request = Wire::readOpenRequest(in);
    in.end();
    // A connection carries at most one session; a second open on it is refused.
    if (connection.role != Connection::Role::fresh) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return nullptr;
    }
    const auto pad = std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) {
        return p->present() && matches(*p, request.path);
    });
    if (pad == pads_.end()) {
        replyCode(connection, frame.sequence, Code::missingPath);
        return nullptr;
    }
    if (conflicts(**pad, role, request.exclusive)) {
        replyCode(connection, frame.sequence, Code::held);
        return nullptr;
    }
    connection.role = role;
    connection.pad = pad->get();
    // The generation recorded here is what later makes live() false once the pad is unplugged or
    // plugged back in.
    connection.generation = (*pad)->generation();
    connection.exclusive = request.exclusive;
    // Zero is drawn again because attachToSession rejects a zero token.
    do {
        connection.token = random_();
    } while (connection.token == 0);
    return pad->get();
}

void Server::Impl::openHid(Connection& connection, const Wire::Frame& frame, Reader& in) {
    PadRuntime* const opened = openSession(connection, frame, in, Connection::Role::hid,
                                           [](const PadRuntime& pad, const std::wstring& path) {
                                               return sameText(pad.hidPath(), path);
                                           });
    if (opened == nullptr) {
        return;
    }
    // The lengths a host's HID parser finds in the pad's descriptor travel with the open.
    const auto descriptor =
        Platform::HidReportDescriptor::parse(opened->model().reportDescriptor());
    Writer out;
    out.u32(Code::ok).u64(connection.token);
    for (const auto kind : {Platform::HidReportKind::input, Platform::HidReportKind::output,
                            Platform::HidReportKind::feature}) {
        Wire::write(out, descriptor.valueCaps(kind));
    }
    reply(connection, frame.sequence, out.take());
}

// A second connection of a session (input reports, pipe reads) joins it by the session's
// token, so that its blocking traffic never holds up the session's requests.
void Server::Impl::attachToSession(Connection& connection, const Wire::Frame& frame, Reader& in,
                                   Connection::Role sessionRole, Connection::Role attachedRole,
                                   std::uint32_t goneCode) {
    const auto token = in.u64();
    in.end();
    // The token must belong to a connection of the session role that is not dead; any other match
    // is refused as badRequest below.
    const auto owner = std::find_if(connections_.begin(), connections_.end(), [&](const auto& e) {
        return e.second->role == sessionRole && e.second->token == token && !e.second->dead;
    });
    if (connection.role != Connection::Role::fresh || token == 0 || owner == connections_.end()) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return;
    }
    const auto& session = *owner->second;
    // The session exists, but its pad has gone or come back since it opened, so the answer is the
    // role's gone code rather than badRequest.
    if (!session.live()) {
        replyCode(connection, frame.sequence, goneCode);
        return;
    }
    connection.role = attachedRole;
    // Copying the pad and generation makes the attached connection go stale together with its
    // session.
    connection.pad = session.pad;
    connection.generation = session.generation;
    connection.token = token;
    replyCode(connection, frame.sequence, Code::ok);
}

void Server::Impl::hidRequest(Connection& connection, const Wire::Frame& frame, Reader& in) {
    if (connection.role != Connection::Role::hid) {
        replyCode(connection, frame.sequence, Code::badRequest);
        return;
    }
    if (!connection.live()) {
        replyCode(connection, frame.sequence, Code::hidGone);
        return;
    }
    auto& pad = *connection.pad;
    auto& faults = pad.faults();
    Writer out;
    switch (frame.type) {
    case Type::attributes: {
        in.end();
        out.u32(Code::ok);
        Wire::write(out, Platform::HidAttributes{pad.spec().vendorId, pad.spec().productId,
                                                 pad.spec().release});
        break;
    }
    case Type::getFeature: {
        const auto id = in.u8();
        const auto length = in.u32();
        in.end();
        // A negative silentReport silences every report id, any other value one id. No reply is
        // queued and afterPadRequest is skipped. This check comes before the length check, so even
        // an invalid length goes unanswered.
        if (faults.silentReport && (*faults.silentReport < 0 || *faults.silentReport == id)) {
            return; // the pad never answers
        }
        // The accepted lengths are 1 to 65535.
        if (length == 0 || length > maxFeatureLength) {
            replyCode(connection, frame.sequence, Code::badRequest);
            return;
        }
        auto answer = pad.model().getFeature(id, length);
        // The faults change only successful answers. A short report is cut to shortLength, and a
        // garbled one has each byte XORed, so 0x02 becomes 0xA7.
        if (answer.result == ReportResult::ok && faults.shortReport == id) {
            answer.report.resize(std::min(answer.report.size(), faults.shortLength));
        }
        if (answer.result == ReportResult::ok && faults.garbledReport == id) {
            for (auto& byte : answer.report) {
                byte ^= 0xA5; // the id byte too: a malformed answer
            }
        }
        out.u32(codeOf(answer.result)).bytes(answer.report);
        break;
    }
    case Type::setFeature: {
        const auto report = in.bytes(maxFeatureLength);
        in.end();
        // For a set, the report id is the first byte. An empty report is silenced only by a
        // negative setting.
        if (faults.silentReport &&
            (*faults.silentReport < 0 || (!report.empty() && *faults.silentReport == report[0]))) {
            return;
        }
        out.u32(codeOf(pad.model().setFeature(report)));
        break;
    }
    // Only valueCaps reaches here. Its single id byte is consumed so that in.end() still checks
    // the frame.
    default: // value capabilities travel with the open; asking again is harmless
        in.u8();
        in.end();
        out.u32(Code::badRequest);
        break;
    }
    reply(connection, frame.sequence, out.take());
    // Runs after every answered HID request, so that feature writes that change the screen or ask
    // for a restart take effect.
    afterPadRequest(pad);
}

void Server::Impl::afterPadRequest(PadRuntime& pad) {
    pad.saveScreenIfChanged();
    // A restart request takes the pad off the bus now and schedules it to return after
    // restartTime. That makes every open session on it stale.
    if (pad.model().takeRestartRequest()) {
        unplug(pad);
        pad.plugAt(SteadyClock::now() + pad.spec().restartTime);
    }
}

void Server::Impl::openPipes(Connection& connection, const Wire::Frame& frame, Reader& in) {
    const auto matchesBulk = [](const PadRuntime& pad, const std::wstring& path) {
        return pad.hasBulk() && sameText(pad.bulkPath(), path);
    };
    if (openSession(connection, frame, in, Connection::Role::pipes, matchesBulk) == nullptr) {
        return;
    }
    // A fixed layout of one interface and one bulk pipe, 0x01, which is the only pipe that the
    // write and reset paths accept.
    Wire::PipeLayout layout;
    layout.interface = {1, 0, 1, 0xFF, 0x00, 0x00};
    layout.pipes.push_back({Platform::UsbdPipeType::Bulk, 0x01, 512, 0});
    Writer out;
    out.u32(Code::ok).u64(connection.token);
    Wire::write(out, layout);
    reply(connection, frame.sequence, out.take());
}

void Server::Impl::pipeRequest(Connection& connection, const Wire::Frame& frame, Reader& in) {
    constexpr std::uint8_t bulkOut = 0x01;
    Writer out;
    // Only the session connection may write, reset or send control transfers; a pipeReads
    // connection may only read.
    const bool usable = connection.role == Connection::Role::pipes;
    switch (frame.type) {
    case Type::writePipe: {
        const auto pipe = in.u8();
        auto data = in.bytes(Wire::maxBulkChunk);
        in.end();
        // The checks run in order, so a wrong role is reported before a stale pad, and a stale pad
        // before a wrong pipe number.
        auto code = !usable              ? Code::badRequest
                    : !connection.live() ? Code::pipeGone
                    : pipe != bulkOut    ? Code::badRequest
                                         : Code::ok;
        // With refuseBulk set, the first write halts the pipe, and this same write then answers
        // pipeStalled. The halt stays until a resetPipe.
        if (code == Code::ok && connection.pad->faults().refuseBulk) {
            connection.pad->haltBulk(true);
            log(connection.pad->name(), "bulk write refused: the pipe halts until reset");
        }
        if (code == Code::ok && connection.pad->bulkHalted()) {
            code = Code::pipeStalled; // the data never reaches the pad
        }
        out.u32(code).u32(code == Code::ok ? static_cast<std::uint32_t>(data.size()) : 0);
        // With a rate set, the delay is size × 1,000,000 / rate µs: 4096 bytes at 8192 B/s gives
        // 500,000 µs. The data and sequence are kept in connection.delayed. Nothing is replied or
        // handed to the pad here, and afterPadRequest is skipped.
        const auto rate = usable ? connection.pad->faults().bulkBytesPerSecond : 0;
        if (code == Code::ok && rate > 0) {
            const auto delay = std::chrono::microseconds(data.size() * 1'000'000 / rate);
            connection.delayed =
                Connection::Delayed{SteadyClock::now() + delay, frame.sequence, std::move(data)};
            return;
        }
        if (code == Code::ok) {
            connection.pad->model().bulkData(data);
        }
        break;
    }
    case Type::readPipe: {
        in.u8();
        in.u32();
        in.end();
        // No pad played yet has a bulk IN pipe.
        const bool reads = usable || connection.role == Connection::Role::pipeReads;
        out.u32(!reads               ? Code::badRequest
                : !connection.live() ? Code::pipeGone
                                     : Code::badRequest)
            .bytes({});
        break;
    }
    case Type::controlTransfer: {
        // The setup packet and data are read only so that in.end() can check the frame; a live pad
        // always stalls the transfer.
        Wire::readSetupPacket(in);
        in.bytes(0xFFFF);
        in.end();
        // No vendor request is known to these pads: the device stalls.
        out.u32(!usable              ? Code::badRequest
                : !connection.live() ? Code::pipeGone
                                     : Code::pipeStalled)
            .u32(0)
            .bytes({});
        break;
    }
    default: { // reset, abort, flush
        const auto pipe = in.u8();
        in.end();
        const auto code = !usable              ? Code::badRequest
                          : !connection.live() ? Code::pipeGone
                          : pipe != bulkOut    ? Code::badRequest
                                               : Code::ok;
        // Only a reset clears a halt. Abort and flush just answer ok on the bulk pipe.
        if (code == Code::ok && frame.type == Type::resetPipe && connection.pad->bulkHalted()) {
            connection.pad->haltBulk(false);
            log(connection.pad->name(), "bulk pipe reset: the halt is cleared");
        }
        out.u32(code);
        break;
    }
    }
    reply(connection, frame.sequence, out.take());
    // Runs only when the request came from a session connection whose pad is still current.
    if (usable && connection.live()) {
        afterPadRequest(*connection.pad);
    }
}

// ---- the bus ------------------------------------------------------------------------------

PadRuntime* Server::Impl::padByName(const std::string& name) const {
    // Linear search by name; the first pad with that name wins, and null means none.
    const auto pad =
        std::find_if(pads_.begin(), pads_.end(), [&](const auto& p) { return p->name() == name; });
    return pad == pads_.end() ? nullptr : pad->get();
}

// True when at least one connection that is not dead is reading input reports from the current
// generation of this pad.
bool Server::Impl::listening(const PadRuntime& pad) const {
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
        const auto& c = *entry.second;
        return c.role == Connection::Role::input && c.pad == &pad && !c.dead && c.live();
    });
}

void Server::Impl::publishDevices() const {
    std::string text;
    for (const auto& pad : pads_) {
        // One line per present pad: its name and HID path, plus the bulk path when it has one.
        // With no pad present, the file becomes empty.
        if (pad->present()) {
            text += pad->name() + " " + narrow(pad->hidPath()) +
                    (pad->hasBulk() ? " " + narrow(pad->bulkPath()) : "") + "\n";
        }
    }
    // Replaced by a rename, so that a watcher of the directory sees each change at once and
    // a reader never sees half a file.
    const auto path = options_.directory / Wire::devicesFileName;
    auto temporary = path;
    temporary += ".tmp";
    {
        // The inner scope closes the stream before the rename so the whole text is in the file.
        // Only a failed rename is logged.
        std::ofstream file(temporary, std::ios::trunc);
        file << text;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        log("", "cannot write " + path.string() + ": " + error.message());
    }
}

void Server::Impl::unplug(PadRuntime& pad) {
    pad.unplug();
    log(pad.name(), "off the bus");
    publishDevices();
    // Only input connections get a gone frame (sequence 0) and are closed once it is sent. Session
    // connections stay open and see hidGone or pipeGone through live().
    for (auto& [id, connection] : connections_) {
        if (connection->pad == &pad && connection->role == Connection::Role::input) {
            connection->queue(Wire::encodeFrame(Type::gone, 0, {}));
            connection->closeAfterFlush = true;
            flush(*connection);
        }
    }
}

void Server::Impl::deliverInput(PadRuntime& pad, const std::vector<std::uint8_t>& report) {
    Writer payload;
    payload.bytes(report);
    // The frame is encoded once and copied into each listening connection's queue.
    const auto frame = Wire::encodeFrame(Type::inputReport, 0, payload.take());
    for (auto& [id, connection] : connections_) {
        if (connection->role != Connection::Role::input || connection->pad != &pad ||
            connection->dead || !connection->live()) {
            continue;
        }
        // Past 1 MiB of unsent output, a report is counted in droppedReports instead of queued,
        // and the connection stays open.
        if (connection->pending() > maxPendingInput) {
            ++connection->droppedReports; // the host does not read: like a full HID buffer
            continue;
        }
        connection->queue(frame);
        flush(*connection);
    }
}

// ---- control ------------------------------------------------------------------------------

} // namespace Tabrix::Kivsim
