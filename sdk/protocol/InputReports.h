#pragma once

#include "utility/cpp/Export.h"

// The input reports a pad sends on its own, and their decoding from bytes.

#include "sdk/protocol/Protocol.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace Tabrix::Kiv::ProtocolHelper {

/// One pen sample: proximity (`rdy`), switch, pressure and position in tablet units.
struct PenSample {
    std::uint8_t rdy = 0;       ///< 1 while the pen is in range
    std::uint8_t sw = 0;        ///< 1 while the pen tip is down
    std::uint16_t pressure = 0; ///< 0 up to Capability::tabletMaxPressure
    std::uint16_t x = 0;        ///< 0 up to Capability::tabletMaxX
    std::uint16_t y = 0;        ///< 0 up to Capability::tabletMaxY
    friend bool operator==(const PenSample&, const PenSample&) = default;
};

/// A pen sample with the pad's time count.
struct PenSampleTimeCount : PenSample {
    std::uint16_t timeCount = 0;
    friend bool operator==(const PenSampleTimeCount&, const PenSampleTimeCount&) = default;
};

/// A pen sample with time count and sequence number (TLS pads' pen frames).
struct PenSampleTimeCountSequence : PenSampleTimeCount {
    std::uint16_t sequence = 0;
    friend bool operator==(const PenSampleTimeCountSequence&,
                           const PenSampleTimeCountSequence&) = default;
};

/// Two pen samples from one encrypted report, with its value.
struct PenSamplePair {
    std::uint32_t value = 0;
    PenSample first;
    PenSample second;
    friend bool operator==(const PenSamplePair&, const PenSamplePair&) = default;
};

/// Two pen samples from one encrypted report, with its value and counters.
struct PenSamplePairCounts {
    std::uint32_t value = 0;
    PenSample first;
    PenSample second;
    std::uint16_t count1 = 0;
    std::uint16_t count2 = 0;
    friend bool operator==(const PenSamplePairCounts&, const PenSamplePairCounts&) = default;
};

/// A pen sample from an encrypted report, with its counters and value.
struct PenSampleCounts {
    PenSample sample;
    std::uint16_t count1 = 0;
    std::uint16_t count2 = 0;
    std::uint32_t value = 0;
    friend bool operator==(const PenSampleCounts&, const PenSampleCounts&) = default;
};

/// A raw 16-byte input block, passed on undecoded.
struct RawBlock16 {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const RawBlock16&, const RawBlock16&) = default;
};

/// Laid out as the feature report of the same id.
using EncryptionV2Data = Protocol::EncryptionV2Data;

/// An event of kind EventKind::nibbles: a first byte and 13 digits.
struct EventNibbles {
    std::uint8_t first = 0;
    std::array<std::uint8_t, 13> digits{};
    friend bool operator==(const EventNibbles&, const EventNibbles&) = default;
};

/// An event of kind EventKind::word.
struct EventWord {
    std::uint16_t value = 0;
    friend bool operator==(const EventWord&, const EventWord&) = default;
};

/// An event of kind EventKind::byte.
struct EventByte {
    std::uint8_t value = 0;
    friend bool operator==(const EventByte&, const EventByte&) = default;
};

/// An event as it arrives: byte 0 says which kind.
using EventPayload = std::array<std::uint8_t, 9>;

/// An encrypted event report after decryption, before its kind is decoded.
struct SealedEvent {
    EventPayload payload{};
    std::uint32_t value = 0;
    friend bool operator==(const SealedEvent&, const SealedEvent&) = default;
};

/// A decrypted event of kind EventKind::nibbles, with the report's value.
struct SealedEventNibbles {
    EventNibbles event;
    std::uint32_t value = 0;
    friend bool operator==(const SealedEventNibbles&, const SealedEventNibbles&) = default;
};

/// A decrypted event of kind EventKind::word as its two bytes, with the report's value.
struct SealedEventBytes {
    std::array<std::uint8_t, 2> bytes{};
    std::uint32_t value = 0;
    friend bool operator==(const SealedEventBytes&, const SealedEventBytes&) = default;
};

/// A decrypted event of kind EventKind::byte, with the report's value.
struct SealedEventByte {
    std::uint8_t event = 0;
    std::uint32_t value = 0;
    friend bool operator==(const SealedEventByte&, const SealedEventByte&) = default;
};

// Event kinds, byte 0 of an event payload.
namespace EventKind {
inline constexpr std::uint8_t nibbles = 1;
inline constexpr std::uint8_t word = 3;
inline constexpr std::uint8_t byte = 4;
} // namespace EventKind

namespace Decode {

inline constexpr const char* tooShort = "decodeReport(): the ForwardIterator did not have enough "
                                        "elements to decode the requested InputReport";

/// Reads bytes from a forward range, failing with the decoder's range_error at its end.
/// The range is never measured first: a forward iterator only learns its end by walking.
template <typename It> class ByteReader {
public:
    ByteReader(It first, It last) : at_(first), last_(last) {}

    std::uint8_t u8() {
        if (at_ == last_) {
            throw std::range_error(tooShort);
        }
        const auto value = static_cast<std::uint8_t>(*at_);
        ++at_;
        return value;
    }
    std::uint16_t u16() {
        const auto high = u8();
        return static_cast<std::uint16_t>((high << 8) | u8());
    }
    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return (high << 16) | u16();
    }
    void skip(int count) {
        for (int i = 0; i < count; ++i) {
            u8();
        }
    }
    template <std::size_t N> void bytes(std::array<std::uint8_t, N>& out) {
        for (auto& byte : out) {
            byte = u8();
        }
    }
    PenSample penSample() {
        PenSample sample;
        const auto head = u8();
        sample.rdy = static_cast<std::uint8_t>(head >> 7);
        sample.sw = static_cast<std::uint8_t>((head >> 4) & 0x07);
        sample.pressure = static_cast<std::uint16_t>(((head & 0x0F) << 8) | u8());
        sample.x = u16();
        sample.y = u16();
        return sample;
    }
    It position() const { return at_; }

private:
    It at_;
    It last_;
};

} // namespace Decode

/// Each decodes the payload that starts at `first` (after the report id or frame header) and
/// returns the position after the bytes it used; std::range_error when `last` comes first.
template <typename It> It decodeReport(It first, It last, PenSample& record) {
    Decode::ByteReader in(first, last);
    record = in.penSample();
    return in.position();
}

template <typename It> It decodeReport(It first, It last, PenSampleTimeCount& record) {
    Decode::ByteReader in(first, last);
    static_cast<PenSample&>(record) = in.penSample();
    record.timeCount = in.u16();
    return in.position();
}

template <typename It> It decodeReport(It first, It last, PenSampleTimeCountSequence& record) {
    Decode::ByteReader in(first, last);
    static_cast<PenSample&>(record) = in.penSample();
    record.timeCount = in.u16();
    record.sequence = in.u16();
    return in.position();
}

template <typename It> It decodeReport(It first, It last, PenSamplePair& record) {
    Decode::ByteReader in(first, last);
    record.value = in.u32();
    record.first = in.penSample();
    record.second = in.penSample();
    return in.position();
}

template <typename It> It decodeReport(It first, It last, PenSamplePairCounts& record) {
    Decode::ByteReader in(first, last);
    record.value = in.u32();
    record.first = in.penSample();
    record.second = in.penSample();
    record.count1 = in.u16();
    record.count2 = in.u16();
    return in.position();
}

template <typename It> It decodeReport(It first, It last, PenSampleCounts& record) {
    Decode::ByteReader in(first, last);
    record.sample = in.penSample();
    record.count1 = in.u16();
    record.count2 = in.u16();
    in.skip(2);
    record.value = in.u32();
    return in.position();
}

template <typename It> It decodeReport(It first, It last, RawBlock16& record) {
    Decode::ByteReader in(first, last);
    in.bytes(record.bytes);
    return in.position();
}

template <typename It> It decodeReport(It first, It last, EncryptionV2Data& record) {
    Decode::ByteReader in(first, last);
    record.valueA = in.u8();
    const auto bc = in.u8();
    record.valueB = static_cast<std::uint8_t>(bc >> 6);
    record.valueC = static_cast<std::uint8_t>(bc & 0x3F);
    in.skip(1);
    in.bytes(record.valueD);
    const auto flags = in.u8();
    record.flagE = static_cast<std::uint8_t>((flags >> 2) & 1);
    record.flagF = static_cast<std::uint8_t>((flags >> 1) & 1);
    record.flagG = static_cast<std::uint8_t>(flags & 1);
    in.skip(8);
    return in.position();
}

template <typename It> It decodeReport(It first, It last, EventPayload& record) {
    Decode::ByteReader in(first, last);
    in.bytes(record);
    return in.position();
}

template <typename It> It decodeReport(It first, It last, SealedEvent& record) {
    Decode::ByteReader in(first, last);
    record.value = in.u32();
    in.bytes(record.payload);
    in.skip(3);
    return in.position();
}

/// The records inside an event payload; the payload has its full 9 bytes by then.
KIV_EXPORT EventNibbles eventNibbles(const EventPayload& payload) noexcept;
KIV_EXPORT EventWord eventWord(const EventPayload& payload) noexcept;
KIV_EXPORT EventByte eventByte(const EventPayload& payload) noexcept;

} // namespace Tabrix::Kiv::ProtocolHelper
