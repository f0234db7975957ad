/*
 * Simulates a pad's TLS transport. Vendor control transfers read its information and status items,
 * start a TLS session or reset the hardware, while bulk bytes from the host go through a
 * TlsSession. hostWrote feeds that session, cuts the decrypted stream into TlsPackets and answers
 * each from the PadModel, and sendPen, sendEvent and sendRaw push the pad's own frames once the
 * session is established. Everything sent passes through emit, which groups records per the record
 * mode, and collectOutput, which moves the session's encrypted output into outbound_ for
 * takeOutbound to drain. Bulk data that arrives before startSession is dropped.
 */
#include "sim/server/TlsPad.h"

#include <algorithm>
#include <cstdio>

namespace Tabrix::Kivsim {
namespace {

constexpr std::uint8_t requestTypeIn = 0xC1;  // device to host, vendor, interface
constexpr std::uint8_t requestTypeOut = 0x41; // host to device, vendor, interface
constexpr std::uint8_t itemRequest = 0xF0;
constexpr std::uint16_t itemIndex = 5;

constexpr std::uint8_t informationItem = 1;
constexpr std::uint8_t statusItem = 2;
constexpr std::uint8_t commandItem = 3;
constexpr std::size_t informationLength = 26;
constexpr std::size_t statusLength = 7;
constexpr std::size_t commandLength = 2;

constexpr std::uint8_t startSessionCommand = 0;
constexpr std::uint8_t hardwareResetCommand = 4;

constexpr std::uint32_t stall = 23; // win32api: the pad stalled the control transfer
constexpr std::uint32_t failedHere = 31;

// Certificates of the four most recent completed handshakes are kept in clients_.
constexpr std::size_t keptClients = 4;
// Pen frames the host does not read are dropped beyond this, as a full endpoint drops them.
constexpr std::size_t maxOutbound = 1 << 20;

// Prints as 0x and two lowercase hex digits: 10 gives "0x0a".
std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// Big-endian: 0x1234 written at 1 sets out[1] to 0x12 and out[2] to 0x34; out must already reach
// at + 2.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
    out[at] = static_cast<std::uint8_t>(value >> 8);
    out[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// Maps a model result to the status carried in a TLS answer; a value outside the four known
// results answers refused.
std::int16_t statusOf(ReportResult result) {
    switch (result) {
    case ReportResult::ok:
        return TlsStatus::ok;
    case ReportResult::unknownReport:
        return TlsStatus::unknownReport;
    case ReportResult::wrongLength:
        return TlsStatus::wrongLength;
    case ReportResult::refused:
        return TlsStatus::refused;
    }
    return TlsStatus::refused;
}

} // namespace

// A value outside the three modes names itself "?".
std::string_view recordModeName(RecordMode mode) noexcept {
    switch (mode) {
    case RecordMode::single:
        return "single";
    case RecordMode::packed:
        return "packed";
    case RecordMode::split:
        return "split";
    }
    return "?";
}

TlsPad::TlsPad(PadModel& model, const TransportFaults& faults, std::string name, Log log)
    : model_(model), faults_(faults), log_(std::move(log)), identity_(std::move(name)) {}

// log_ may be empty, in which case the message is dropped.
void TlsPad::log(const std::string& text) const {
    if (log_) {
        log_(text);
    }
}

// --- out of band ---------------------------------------------------------------------------

ControlAnswer TlsPad::control(const Platform::SetupPacket& setup,
                              std::span<const std::uint8_t> data) {
    // An item transfer needs one of the two request types, the item request and index, and a value
    // under 256, which becomes the item number; anything else stalls.
    const bool in = setup.RequestType == requestTypeIn;
    const bool out = setup.RequestType == requestTypeOut;
    if ((!in && !out) || setup.Request != itemRequest || setup.Index != itemIndex ||
        setup.Value > 0xFF) {
        log("control transfer " + hexByte(setup.RequestType) + "/" + hexByte(setup.Request) +
            " value " + std::to_string(setup.Value) + " index " + std::to_string(setup.Index) +
            " stalled: not an out-of-band item");
        return {stall, 0, {}};
    }
    const auto item = static_cast<std::uint8_t>(setup.Value);
    // The direction decides the handler: in reads with the setup's length as the host's buffer
    // size, out takes the data stage.
    return in ? controlIn(item, setup.Length) : controlOut(item, data);
}

ControlAnswer TlsPad::controlIn(std::uint8_t item, std::uint16_t length) {
    std::vector<std::uint8_t> bytes;
    if (item == informationItem) {
        bytes = information();
    } else if (item == statusItem) {
        bytes.assign(statusLength, 0);
        // Status item: byte 0 is the item id, bytes 1–2 the status big-endian, and the remaining
        // four stay zero.
        bytes[0] = statusItem;
        put16(bytes, 1, status());
    } else {
        log("out-of-band read of item " + std::to_string(item) + " stalled: no such item");
        return {stall, 0, {}};
    }
    // Asked for more, the pad sends what the item holds (a short transfer); asked for less,
    // it stalls rather than cut an item.
    if (length < bytes.size()) {
        log("out-of-band read of item " + std::to_string(item) + " with " + std::to_string(length) +
            " bytes stalled: the item has " + std::to_string(bytes.size()));
        return {stall, 0, {}};
    }
    return {0, 0, std::move(bytes)};
}

ControlAnswer TlsPad::controlOut(std::uint8_t item, std::span<const std::uint8_t> data) {
    if (item != commandItem || data.size() != commandLength) {
        log("out-of-band write of item " + std::to_string(item) + " with " +
            std::to_string(data.size()) + " bytes stalled: only item 3 with 2 bytes is written");
        return {stall, 0, {}};
    }
    // Only the second byte carries the command; the first is not checked.
    const auto command = data[1];
    if (command == startSessionCommand) {
        try {
            // If the identity or session cannot be built, Ssl::Error becomes a failed transfer and
            // the earlier session, if any, stays as it was.
            startSession();
        } catch (const Ssl::Error& error) {
            log(std::string("cannot start a TLS session: ") + error.what());
            return {failedHere, 0, {}};
        }
        // Success reports both bytes of the data stage as transferred.
        return {0, static_cast<std::uint32_t>(data.size()), {}};
    }
    if (command == hardwareResetCommand) {
        log("out-of-band command 4");
        model_.hardwareReset();
        return {0, static_cast<std::uint32_t>(data.size()), {}};
    }
    log("out-of-band command " + std::to_string(command) + " stalled: not known");
    return {stall, 0, {}};
}

std::vector<std::uint8_t> TlsPad::information() const {
    const auto& spec = model_.spec();
    std::vector<std::uint8_t> bytes(informationLength, 0);
    // Layout: byte 0 the item id; 1–4 the uid, high half first; 5–12 vendor, product, release and
    // firmware as big-endian pairs; 13–14 left zero; 15–16 the firmware again as single bytes; 17
    // the secure IC; from 18 its version, which must be at most 8 bytes to fit within 26.
    bytes[0] = informationItem;
    put16(bytes, 1, static_cast<std::uint16_t>(spec.uid >> 16));
    put16(bytes, 3, static_cast<std::uint16_t>(spec.uid & 0xFFFF));
    put16(bytes, 5, spec.vendorId);
    put16(bytes, 7, spec.productId);
    put16(bytes, 9, spec.release);
    // Major goes in the high byte: firmware 2.5 gives 0x0205.
    put16(bytes, 11, static_cast<std::uint16_t>((spec.firmwareMajor << 8) | spec.firmwareMinor));
    bytes[15] = spec.firmwareMajor;
    bytes[16] = spec.firmwareMinor;
    bytes[17] = spec.secureIc;
    std::copy(spec.secureIcVersion.begin(), spec.secureIcVersion.end(), bytes.begin() + 18);
    return bytes;
}

std::uint16_t TlsPad::status() const {
    // A status held by the model overrides the session's own state.
    if (const auto held = model_.heldStatus()) {
        return *held;
    }
    if (!session_) {
        return OobStatus::idle;
    }
    // Checked before the session's state, since a session still waiting for its ClientHello has
    // received nothing yet.
    if (waitingForHello_) {
        return OobStatus::waitingForHello;
    }
    return session_->state() == TlsSession::State::established ? OobStatus::established
                                                               : OobStatus::handshaking;
}

bool TlsPad::established() const noexcept {
    return session_ && session_->state() == TlsSession::State::established;
}

// --- the session ---------------------------------------------------------------------------

void TlsPad::startSession() {
    // The new session is built before session_ is touched, so if the context or session cannot be
    // made, the current one stays in place.
    auto session = std::make_unique<TlsSession>(identity_.context());
    if (session_) {
        log("TLS session dropped for a new one");
    }
    session_ = std::move(session);
    // A fresh session restarts the hello wait, the once-only swallow log, the packet cutter and
    // any held pen frame.
    waitingForHello_ = true;
    swallowLogged_ = false;
    cutter_ = TlsPacketCutter{};
    heldPen_.clear();
    outbound_.clear(); // bytes of an earlier session mean nothing now
    log("TLS session requested: waiting for a ClientHello");
}

// Unlike reset(), this keeps outbound_, so an alert or close already collected still reaches the
// host; an empty reason logs nothing.
void TlsPad::endSession(const std::string& why) {
    if (session_ && !why.empty()) {
        log(why);
    }
    session_.reset();
    waitingForHello_ = false;
    cutter_ = TlsPacketCutter{};
    heldPen_.clear();
}

void TlsPad::reset() {
    endSession("");
    outbound_.clear();
}

void TlsPad::hostWrote(std::span<const std::uint8_t> bytes) {
    if (!session_) {
        log("bulk data without a TLS session dropped (" + std::to_string(bytes.size()) + " bytes)");
        return;
    }
    // With the silent handshake fault, every host write is discarded while the ClientHello is
    // awaited, so the handshake never starts; the notice is logged once per session.
    if (waitingForHello_ && faults_.silentHandshake) {
        if (!swallowLogged_) {
            log("ClientHello swallowed (silent handshake)");
            swallowLogged_ = true;
        }
        return;
    }
    // The flag is cleared before receive, so only the first write after startSession counts as the
    // hello, and clientHelloAnswered runs only after its answer has been queued.
    const bool hello = std::exchange(waitingForHello_, false);
    auto received = session_->receive(bytes);
    collectOutput(); // the handshake's answers, or an alert
    if (hello) {
        model_.clientHelloAnswered();
    }
    if (received.handshakeDone) {
        ++sessionsServed_;
        log("TLS handshake done (" + session_->parameters() + ")");
        const auto& client = *session_->client();
        log("client certificate: " + client.describe());
        // The fifth completed handshake pushes out the oldest kept certificate.
        clients_.push_back(client);
        if (clients_.size() > keptClients) {
            clients_.pop_front();
        }
    }
    // A failed or closed session ends before its plaintext is cut, although collectOutput has
    // already queued its last bytes.
    switch (session_->state()) {
    case TlsSession::State::failed:
        endSession("TLS session failed: " + session_->failure());
        return;
    case TlsSession::State::closed:
        endSession("the host closed the TLS session");
        return;
    default:
        break;
    }
    try {
        // The cutter keeps partial input between writes, so a packet split over two bulk writes is
        // handled once it is complete.
        cutter_.feed(received.plain);
        while (auto packet = cutter_.next()) {
            handle(*packet);
        }
    } catch (const TlsPacketError& error) {
        // A malformed packet ends the session; packets handled before it keep the answers already
        // emitted.
        endSession(std::string("TLS session ended: the host sent ") + error.what());
    }
}

void TlsPad::handle(const TlsPacket& packet) {
    // An empty answer leaves the packet unanswered.
    if (auto reply = answer(packet)) {
        if (faults_.badLength) {
            // Past the largest packet a host takes: it cannot frame anything after it.
            constexpr std::uint32_t outOfRange = 0x00100000;
            // Writes 0x00100000 big-endian into the first four bytes, which hold the answer's
            // length: they become 00 10 00 00.
            for (std::size_t i = 0; i < 4; ++i) {
                (*reply)[i] = static_cast<std::uint8_t>(outOfRange >> (24 - 8 * i));
            }
            log("answer sent with the length field " + std::to_string(outOfRange));
        }
        emit(std::move(*reply), false);
    }
}

// Returns the reply packet for one host packet, or nothing when a silence fault leaves it
// unanswered.
std::optional<std::vector<std::uint8_t>> TlsPad::answer(const TlsPacket& packet) {
    const auto& payload = packet.payload;
    // silentReport either names one report id, silencing gets and sets of it, or is negative,
    // silencing every packet kind below except unknown types.
    const bool silentAll = faults_.silentReport && *faults_.silentReport < 0;
    const auto silent = [&](std::uint8_t id) {
        return silentAll || (faults_.silentReport && *faults_.silentReport == id);
    };
    switch (packet.type) {
    case TlsPacketType::opening: {
        if (silentAll) {
            log("TLS opening request left unanswered (silent)");
            return std::nullopt;
        }
        // An opening request must carry exactly two payload bytes, whatever they hold.
        if (payload.size() != 2) {
            log("TLS opening request with " + std::to_string(payload.size()) +
                " payload bytes refused");
            return tlsAnswer(TlsStatus::badRequest);
        }
        const auto& spec = model_.spec();
        // The answer carries four values: product id, firmware as major and minor, then the
        // claimed screen width and height.
        const auto [width, height] = claimedScreen(spec);
        const std::uint16_t values[] = {
            spec.productId,
            static_cast<std::uint16_t>((spec.firmwareMajor << 8) | spec.firmwareMinor), width,
            height};
        log("TLS opening request answered");
        return tlsOpeningAnswer(1, values);
    }
    case TlsPacketType::getReport: {
        if (payload.size() != 1) {
            log("TLS get with " + std::to_string(payload.size()) + " payload bytes refused");
            return tlsAnswer(TlsStatus::badRequest);
        }
        const auto id = payload[0];
        if (silent(id)) {
            log("TLS get " + hexByte(id) + " left unanswered (silent)");
            return std::nullopt;
        }
        // A featureLength of 0 still asks getFeature for one byte, leaving the model to judge the
        // id.
        const auto length = std::max<std::size_t>(model_.reports().featureLength(id), 1);
        auto got = model_.getFeature(id, length);
        if (got.result != ReportResult::ok) {
            log("TLS get " + hexByte(id) + ": " + std::string(resultName(got.result)));
            return tlsAnswer(statusOf(got.result));
        }
        if (faults_.shortReport == id) {
            // Cut to shortLength only when the report is longer; a shorter report is sent whole
            // but still logged as short.
            got.report.resize(std::min(got.report.size(), faults_.shortLength));
            log("TLS get " + hexByte(id) + " answered with " + std::to_string(got.report.size()) +
                " of " + std::to_string(length) + " bytes (short)");
        }
        if (faults_.garbledReport == id) {
            // Applied after any shortening, flipping the same fixed bits in each byte sent.
            for (auto& byte : got.report) {
                byte ^= 0xA5;
            }
        }
        return tlsAnswer(TlsStatus::ok, got.report);
    }
    case TlsPacketType::setReport: {
        if (payload.empty()) {
            log("TLS set without a report refused");
            return tlsAnswer(TlsStatus::badRequest);
        }
        // A set is silenced by its report id, the first payload byte.
        if (silent(payload[0])) {
            log("TLS set " + hexByte(payload[0]) + " left unanswered (silent)");
            return std::nullopt;
        }
        const auto result = model_.setFeature(payload);
        if (result != ReportResult::ok) {
            log("TLS set " + hexByte(payload[0]) + ": " + std::string(resultName(result)));
        }
        return tlsAnswer(statusOf(result));
    }
    case TlsPacketType::bulkWrite: {
        if (silentAll) {
            log("TLS bulk write left unanswered (silent)");
            return std::nullopt;
        }
        // A refused bulk write never reaches the model.
        if (faults_.refuseBulk) {
            log("TLS bulk write of " + std::to_string(payload.size()) + " bytes refused");
            return tlsAnswer(TlsStatus::refused);
        }
        model_.bulkData(payload);
        return tlsAnswer(TlsStatus::ok);
    }
    default:
        log("TLS packet type " + hexByte(packet.type) + " not known: status -4");
        return tlsAnswer(TlsStatus::badRequest);
    }
}

// --- what the pad sends --------------------------------------------------------------------

void TlsPad::sendPen(const PenSample& sample, std::uint16_t timeCount, std::uint16_t sequence) {
    if (!established()) {
        return;
    }
    // The limit is checked before appending, so outbound_ can pass 1,048,576 bytes by the frames
    // queued afterwards; only pen frames are dropped, each counted in droppedPen_.
    if (outbound_.size() > maxOutbound) {
        ++droppedPen_;
        return;
    }
    emit(tlsPenFrame(sample, timeCount, sequence), true);
}

void TlsPad::sendEvent(const std::array<std::uint8_t, 9>& event) {
    if (established()) {
        emit(tlsEventFrame(event), false);
    }
}

void TlsPad::sendRaw(std::vector<std::uint8_t> bytes) {
    if (established()) {
        emit(std::move(bytes), false);
    }
}

void TlsPad::renegotiate() {
    if (established()) {
        session_->renegotiate();
        collectOutput();
        log("TLS renegotiation asked for");
    }
}

void TlsPad::closeSession() {
    if (established()) {
        session_->close();
        collectOutput();
        endSession("TLS session closed by the pad");
    }
}

void TlsPad::emit(std::vector<std::uint8_t> packet, bool penFrame) {
    // Packed example: pen A is held; pen B then goes out as A and B in one send; an event after a
    // held pen carries it too; a pen arriving with nothing held waits again.
    switch (recordMode_) {
    case RecordMode::packed:
        if (penFrame && heldPen_.empty()) {
            heldPen_ = std::move(packet);
            return; // it goes out with the next packet
        }
        heldPen_.insert(heldPen_.end(), packet.begin(), packet.end());
        session_->send(heldPen_);
        heldPen_.clear();
        break;
    case RecordMode::split: {
        // A pen frame still held from packed mode goes first as its own record, so frame order is
        // kept.
        if (!heldPen_.empty()) {
            session_->send(std::exchange(heldPen_, {}));
        }
        // Each packet becomes two records: a 9-byte packet goes as 4 bytes, then 5.
        const auto half = static_cast<std::ptrdiff_t>(packet.size() / 2);
        session_->send(std::span(packet.begin(), packet.begin() + half));
        session_->send(std::span(packet.begin() + half, packet.end()));
        break;
    }
    case RecordMode::single:
        if (!heldPen_.empty()) {
            session_->send(std::exchange(heldPen_, {}));
        }
        session_->send(packet);
        break;
    }
    collectOutput();
}

void TlsPad::collectOutput() {
    if (!session_) {
        return;
    }
    // Takes all the session's pending output, which is appended after what the host has not yet
    // read.
    const auto bytes = session_->takeOutput();
    outbound_.insert(outbound_.end(), bytes.begin(), bytes.end());
}

// First in, first out: removes at most max bytes from the front, so max 0 or an empty queue gives
// an empty result.
std::vector<std::uint8_t> TlsPad::takeOutbound(std::size_t max) {
    const auto count = std::min(max, outbound_.size());
    std::vector<std::uint8_t> bytes(outbound_.begin(),
                                    outbound_.begin() + static_cast<std::ptrdiff_t>(count));
    outbound_.erase(outbound_.begin(), outbound_.begin() + static_cast<std::ptrdiff_t>(count));
    return bytes;
}

} // namespace Tabrix::Kivsim
