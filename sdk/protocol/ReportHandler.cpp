/*
 * Gives every slot of ReportHandlerBase an empty default and makes decrypt a no-op. It decodes
 * event payloads by the kind in byte 0 and routes plain and sealed events to their slots. Sealed
 * events are wrapped in WipedAfter, so the decoded copy handed to a slot is wiped once the slot
 * returns or throws. isKnownId lets handleReport tell an id it has no case for from a known report
 * cut short.
 */
#include "sdk/protocol/ReportHandler.h"

#include <cstring>

namespace Tabrix::Kiv::ProtocolHelper {

ReportHandlerBase::~ReportHandlerBase() = default;
void ReportHandlerBase::onSealedEventByte(const SealedEventByte&) {}
void ReportHandlerBase::onSealedEventBytes(const SealedEventBytes&) {}
void ReportHandlerBase::onSealedEventNibbles(const SealedEventNibbles&) {}
void ReportHandlerBase::onSealedEvent(const SealedEvent&) {}
void ReportHandlerBase::onEventByte(const EventByte&) {}
void ReportHandlerBase::onEventWord(const EventWord&) {}
void ReportHandlerBase::onEventNibbles(const EventNibbles&) {}
void ReportHandlerBase::onEncryptionV2Data(const EncryptionV2Data&) {}
void ReportHandlerBase::onRawBlock16(const RawBlock16&) {}
void ReportHandlerBase::onPenSampleCounts(const PenSampleCounts&) {}
void ReportHandlerBase::onPenSamplePairCounts(const PenSamplePairCounts&) {}
void ReportHandlerBase::onPenSamplePair(const PenSamplePair&) {}
void ReportHandlerBase::onPenSampleTimeCountSequence(const PenSampleTimeCountSequence&) {}
void ReportHandlerBase::onPenSampleTimeCount(const PenSampleTimeCount&) {}
void ReportHandlerBase::onPenSample(const PenSample&) {}
// Left as is, sealed payloads are decoded without any change.
void ReportHandlerBase::decrypt(std::span<std::uint8_t>) {}

EventNibbles eventNibbles(const EventPayload& payload) noexcept {
    EventNibbles record;
    record.first = payload[1];
    for (std::size_t digit = 0; digit < record.digits.size(); ++digit) {
        // Two digits per byte, high nibble first, starting at payload[2]: 0x4A gives 4 then 10.
        const std::uint8_t byte = payload[2 + digit / 2];
        record.digits[digit] = static_cast<std::uint8_t>(digit % 2 == 0 ? byte >> 4 : byte & 0x0F);
    }
    return record;
}

EventWord eventWord(const EventPayload& payload) noexcept {
    // Little-endian: 0x34 then 0x12 gives 0x1234.
    return EventWord{static_cast<std::uint16_t>(payload[1] | (payload[2] << 8))};
}

EventByte eventByte(const EventPayload& payload) noexcept {
    return EventByte{payload[1]};
}

// Lists the ids handleHid has cases for, so a false walk result means an id with no case, not a
// report cut short.
bool ReportHandler::isKnownId(std::uint8_t id) noexcept {
    switch (id) {
    case InputReportId::PenData:
    case InputReportId::PenDataEncrypted:
    case InputReportId::RawBlock:
    case InputReportId::PenDataTimeCount:
    case InputReportId::PenDataEncryptedCounts:
    case InputReportId::PenDataCountsEncrypted:
    case InputReportId::PenDataTimeCountSequence:
    case InputReportId::EncryptionV2Data:
    case InputReportId::Event:
    case InputReportId::EventEncrypted:
        return true;
    default:
        return false;
    }
}

void ReportHandler::dispatchEvent(const EventPayload& payload) {
    switch (payload[0]) {
    case EventKind::nibbles:
        onEventNibbles(eventNibbles(payload));
        break;
    case EventKind::word:
        onEventWord(eventWord(payload));
        break;
    case EventKind::byte:
        onEventByte(eventByte(payload));
        break;
    // Other kinds are dropped without a call.
    default:
        break;
    }
}

namespace {

// Wipes a record made from decrypted bytes once the handler is done with it, also when the
// handler throws.
template <typename Record> class WipedAfter {
public:
    explicit WipedAfter(Record record) noexcept : record_(record) {}
    WipedAfter(const WipedAfter&) = delete;
    WipedAfter& operator=(const WipedAfter&) = delete;
    // Also runs during unwinding, so a throwing slot still leaves record_ wiped.
    ~WipedAfter() { wipe(&record_, sizeof record_); }
    const Record& get() const noexcept { return record_; }

private:
    Record record_;
};

} // namespace

void ReportHandler::onSealedEvent(const SealedEvent& record) {
    const auto& payload = record.payload;
    switch (payload[0]) {
    case EventKind::nibbles: {
        // record.value is carried along unchanged for each kind.
        const WipedAfter event(SealedEventNibbles{eventNibbles(payload), record.value});
        onSealedEventNibbles(event.get());
        break;
    }
    case EventKind::word: {
        // The two bytes stay in payload order, not joined into a word as eventWord does.
        const WipedAfter event(SealedEventBytes{{payload[1], payload[2]}, record.value});
        onSealedEventBytes(event.get());
        break;
    }
    case EventKind::byte: {
        const WipedAfter event(SealedEventByte{payload[1], record.value});
        onSealedEventByte(event.get());
        break;
    }
    default:
        break;
    }
}

} // namespace Tabrix::Kiv::ProtocolHelper
