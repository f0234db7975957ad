#pragma once

#include "utility/cpp/Export.h"

// Walks the input bytes a pad sent (HID reports, or TLS frames in secure mode) and hands
// each report it knows to one handler per kind.

#include "sdk/protocol/InputReports.h"
#include "utility/cpp/Wipe.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

namespace Tabrix::Kiv::ProtocolHelper {

// Input report ids and TLS frame types the walk knows.
namespace InputReportId {
inline constexpr std::uint8_t PenData = 0x01;
inline constexpr std::uint8_t PenDataEncrypted = 0x10;
inline constexpr std::uint8_t RawBlock = 0x14;
inline constexpr std::uint8_t PenDataTimeCount = 0x30;
inline constexpr std::uint8_t PenDataEncryptedCounts = 0x31;
inline constexpr std::uint8_t PenDataCountsEncrypted = 0x33;
inline constexpr std::uint8_t PenDataTimeCountSequence = 0x34;
inline constexpr std::uint8_t EncryptionV2Data = 0x50;
inline constexpr std::uint8_t Event = 0x99;
inline constexpr std::uint8_t EventEncrypted = 0x9A;
} // namespace InputReportId

namespace FrameType {
inline constexpr std::uint16_t PenData = 0x0104;
inline constexpr std::uint16_t Event = 0x0105;
} // namespace FrameType

inline constexpr std::size_t frameHeaderLength = 6;

/// Every handler does nothing unless a derived class overrides it. The order of the
/// declarations is the order of the slots and must not change.
class KIV_EXPORT ReportHandlerBase {
public:
    virtual ~ReportHandlerBase();
    ///@{
    /// One per decoded record; each does nothing unless a derived class overrides it.
    virtual void onSealedEventByte(const SealedEventByte& record);
    virtual void onSealedEventBytes(const SealedEventBytes& record);
    virtual void onSealedEventNibbles(const SealedEventNibbles& record);
    virtual void onSealedEvent(const SealedEvent& record);
    virtual void onEventByte(const EventByte& record);
    virtual void onEventWord(const EventWord& record);
    virtual void onEventNibbles(const EventNibbles& record);
    virtual void onEncryptionV2Data(const EncryptionV2Data& record);
    virtual void onRawBlock16(const RawBlock16& record);
    virtual void onPenSampleCounts(const PenSampleCounts& record);
    virtual void onPenSamplePairCounts(const PenSamplePairCounts& record);
    virtual void onPenSamplePair(const PenSamplePair& record);
    virtual void onPenSampleTimeCountSequence(const PenSampleTimeCountSequence& record);
    virtual void onPenSampleTimeCount(const PenSampleTimeCount& record);
    virtual void onPenSample(const PenSample& record);
    ///@}
    /// The sealed payload (16 or 20 bytes) before it is decoded; rewrite it in place.
    virtual void decrypt(std::span<std::uint8_t> payload);

protected:
    ReportHandlerBase() = default;
    ReportHandlerBase(const ReportHandlerBase&) = default;
    ReportHandlerBase& operator=(const ReportHandlerBase&) = default;
};

using Tabrix::wipe;

/// Decodes input reports and calls the slot of each record: derive from it and override the
/// slots you need (onPenSample for plain pen data), then hand it each report that an
/// InterfaceQueue delivers.
///
/// A pad sends its pen data in one kind of report only, the one of its pen mode, and keeps
/// that mode across connections until it is reset or powered off: after another program
/// chose another mode, a handler that overrides onPenSample alone sees nothing. Set the mode
/// whose slots you override (Protocol::setPenReportMode: 0 for onPenSample, 1 for
/// onPenSampleTimeCount, 3 for onPenSampleTimeCountSequence) once connected, or override the
/// slots of every mode.
class KIV_EXPORT ReportHandler : public ReportHandlerBase {
public:
    /// Re-dispatches by the event's kind to the three sealed-event handlers.
    void onSealedEvent(const SealedEvent& record) override;

    /// Handles every report from `begin` on. Returns where the walk stopped (`end` when
    /// every byte was used) and false only when it met a HID report id it does not know.
    template <typename It> std::pair<It, bool> handleReport(It begin, It end, bool secure);

protected:
    /// Hands an event to onEventByte, onEventWord or onEventNibbles by its kind.
    void dispatchEvent(const EventPayload& payload);

private:
    /// Decrypted bytes and what was decoded from them; wiped as soon as each is done with,
    /// and all of it again when the walk ends, however it ends.
    struct Scratch {
        std::array<std::uint8_t, 20> buffer{};
        PenSamplePair pair;
        PenSamplePairCounts pairCounts;
        PenSampleCounts counts;
        SealedEvent sealed;
        PenSampleTimeCountSequence frame; ///< a TLS pen frame: decrypted on the wire
        EventPayload event{};             ///< a TLS event frame

        Scratch() = default;
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        ~Scratch() {
            wipe(buffer.data(), buffer.size());
            wipe(&pair, sizeof pair);
            wipe(&pairCounts, sizeof pairCounts);
            wipe(&counts, sizeof counts);
            wipe(&sealed, sizeof sealed);
            wipe(&frame, sizeof frame);
            wipe(event.data(), event.size());
        }
    };

    static bool isKnownId(std::uint8_t id) noexcept;

    template <typename It> static bool hasBytes(It from, It end, std::size_t count) {
        if constexpr (std::random_access_iterator<It>) {
            return static_cast<std::size_t>(end - from) >= count;
        }
        for (std::size_t i = 0; i < count; ++i, ++from) {
            if (from == end) {
                return false;
            }
        }
        return true;
    }

    template <typename It, typename Record, typename Slot>
    It handleSealed(It payload, std::size_t length, Scratch& scratch, Record& record, Slot slot);

    template <typename It> std::pair<It, bool> handleFrame(It at, It end, Scratch& scratch);
    template <typename It> std::pair<It, bool> handleHid(It at, It end, Scratch& scratch);
};

// `handleFrame` and `handleHid` return the position after the report and true, or the
// report's own position and false when the walk must stop there.

template <typename It, typename Record, typename Slot>
It ReportHandler::handleSealed(It payload, std::size_t length, Scratch& scratch, Record& record,
                               Slot slot) {
    const std::span buffer(scratch.buffer.data(), length);
    It after = payload;
    for (auto& byte : buffer) {
        byte = static_cast<std::uint8_t>(*after);
        ++after;
    }
    decrypt(buffer);
    decodeReport(buffer.begin(), buffer.end(), record);
    wipe(buffer.data(), buffer.size());
    (this->*slot)(record);
    wipe(&record, sizeof record);
    return after;
}

template <typename It>
std::pair<It, bool> ReportHandler::handleFrame(It at, It end, Scratch& scratch) {
    if (!hasBytes(at, end, frameHeaderLength)) {
        return {at, false};
    }
    Decode::ByteReader header(at, end);
    const std::uint32_t totalLength = header.u32();
    const std::uint16_t type = header.u16();
    if (!hasBytes(at, end, totalLength)) {
        return {at, false};
    }
    if (totalLength < frameHeaderLength) {
        throw std::range_error("handleReport(): a TLS frame's length is shorter than its header");
    }
    // A payload is read only up to the frame's own end, and the walk goes on from there: a
    // frame longer than its type needs is skipped whole, one shorter is an error, and neither
    // lets the next frame's bytes be taken for its own.
    const It payload = header.position();
    const It frameEnd = std::next(at, static_cast<std::ptrdiff_t>(totalLength));
    switch (type) {
    case FrameType::PenData:
        decodeReport(payload, frameEnd, scratch.frame);
        onPenSampleTimeCountSequence(scratch.frame);
        wipe(&scratch.frame, sizeof scratch.frame);
        return {frameEnd, true};
    case FrameType::Event:
        decodeReport(payload, frameEnd, scratch.event);
        dispatchEvent(scratch.event);
        wipe(scratch.event.data(), scratch.event.size());
        return {frameEnd, true};
    default:
        return {at, false};
    }
}

template <typename It>
std::pair<It, bool> ReportHandler::handleHid(It at, It end, Scratch& scratch) {
    const auto id = static_cast<std::uint8_t>(*at);
    const It payload = std::next(at);
    // Decodes a plain report of `length` payload bytes and hands it to `slot`.
    const auto plain = [&](std::size_t length, auto record, auto slot) -> std::pair<It, bool> {
        if (!hasBytes(payload, end, length)) {
            return {at, false};
        }
        const It after = decodeReport(payload, end, record);
        (this->*slot)(record);
        return {after, true};
    };
    const auto sealed = [&](std::size_t length, auto& record, auto slot) -> std::pair<It, bool> {
        if (!hasBytes(payload, end, length)) {
            return {at, false};
        }
        return {handleSealed(payload, length, scratch, record, slot), true};
    };
    switch (id) {
    case InputReportId::PenData:
        return plain(6, PenSample{}, &ReportHandler::onPenSample);
    case InputReportId::PenDataTimeCount:
        return plain(8, PenSampleTimeCount{}, &ReportHandler::onPenSampleTimeCount);
    case InputReportId::PenDataTimeCountSequence:
        return plain(10, PenSampleTimeCountSequence{},
                     &ReportHandler::onPenSampleTimeCountSequence);
    case InputReportId::Event:
        return plain(9, EventPayload{}, &ReportHandler::dispatchEvent);
    case InputReportId::RawBlock:
        return plain(16, RawBlock16{}, &ReportHandler::onRawBlock16);
    case InputReportId::EncryptionV2Data:
        return plain(16, EncryptionV2Data{}, &ReportHandler::onEncryptionV2Data);
    case InputReportId::PenDataEncrypted:
        return sealed(16, scratch.pair, &ReportHandler::onPenSamplePair);
    case InputReportId::PenDataEncryptedCounts:
        return sealed(20, scratch.pairCounts, &ReportHandler::onPenSamplePairCounts);
    case InputReportId::PenDataCountsEncrypted:
        return sealed(16, scratch.counts, &ReportHandler::onPenSampleCounts);
    case InputReportId::EventEncrypted:
        return sealed(16, scratch.sealed, &ReportHandler::onSealedEvent);
    default:
        return {at, false};
    }
}

template <typename It>
std::pair<It, bool> ReportHandler::handleReport(It begin, It end, bool secure) {
    Scratch scratch;
    It at = begin;
    while (at != end) {
        if (secure) {
            const auto [after, handled] = handleFrame(at, end, scratch);
            if (!handled) {
                return {at, true};
            }
            at = after;
            continue;
        }
        const auto [after, handled] = handleHid(at, end, scratch);
        if (!handled) {
            return {at, isKnownId(static_cast<std::uint8_t>(*at))};
        }
        at = after;
    }
    return {end, true};
}

} // namespace Tabrix::Kiv::ProtocolHelper
