#pragma once

// The packets inside the TLS stream, and the out-of-band items beside it: building requests,
// checking answers, and cutting the decrypted stream into packets. No I/O here.
//
// A packet: a 4-byte big-endian total length (header included), a 2-byte big-endian type,
// then the payload.

#include "sdk/usb/Interface.h"
#include "utility/cpp/Wipe.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace Tabrix::Kiv {

namespace PacketType {
inline constexpr std::uint16_t Opening = 0x0001;
inline constexpr std::uint16_t GetFeature = 0x0102;
inline constexpr std::uint16_t SetFeature = 0x0103;
inline constexpr std::uint16_t Write = 0x0106;
inline constexpr std::uint16_t Answer = 0x0080;
inline constexpr std::uint16_t PenFrame = 0x0104;
inline constexpr std::uint16_t EventFrame = 0x0105;
} // namespace PacketType

inline constexpr std::size_t PacketHeaderSize = 6;
inline constexpr std::size_t AnswerHeaderSize = 8;

/// What a failed request was, for send_error.
struct RequestKey {
    std::uint16_t type = 0;
    std::uint8_t reportId = 0;
};
RequestKey requestKeyOf(const std::uint8_t* packet, std::size_t length);

/// A request of `type` carrying `payload`; std::length_error when it would not fit the length
/// field.
Report makePacket(std::uint16_t type, const std::uint8_t* payload, std::size_t length);
Report makeGetFeatureRequest(std::uint8_t reportId);
Report makeOpeningRequest();

/// The status of a request's answer packet.
struct Answer {
    std::int16_t status = 0;
};
/// The first answer among the packets that arrive after a request:
///   std::runtime_error "unexpected return size" for a packet shorter than an answer header
///   (or whose length field says so); std::nullopt-like `false` for a packet of another type
///   (an input frame), which the waiter skips; send_error(status, key) for a negative status.
/// Returns true and fills `answer` for an answer packet.
bool readAnswer(const Report& packet, const RequestKey& key, Answer& answer);

/// What the pad answers the opening request: a value and its list of values.
struct OpeningAnswer {
    std::uint16_t value = 0;
    std::vector<std::uint16_t> values;
};
/// std::runtime_error "unexpected error in packet" unless the length field is above 11, even,
/// and covered by the packet.
OpeningAnswer decodeOpeningAnswer(const Report& answer);

/// Item 1 of the out-of-band channel.
struct OobInformation {
    std::uint32_t value0 = 0;
    std::uint16_t value1 = 0;
    std::uint16_t productId = 0;
    std::uint16_t value3 = 0;
    std::uint16_t value4 = 0;
    std::array<std::uint8_t, 7> bytes{};
};

namespace OobItem {
inline constexpr std::uint8_t Information = 1;
inline constexpr std::uint8_t Status = 2;
inline constexpr std::uint8_t Command = 3;
inline constexpr std::uint16_t InformationLength = 26;
inline constexpr std::uint16_t StatusLength = 7;
} // namespace OobItem

/// `item` is the 26 bytes of item 1.
OobInformation
decodeOobInformation(const std::array<std::uint8_t, OobItem::InformationLength>& item);

/// Cuts the decrypted stream into packets by each packet's own length field: a record that
/// holds two packets gives two, a packet split across records is joined. A length field below
/// the header size or above MaximumPacketLength cannot be framed past, so it throws
/// std::runtime_error and the framer is spent.
class PacketFramer {
public:
    static constexpr std::size_t MaximumPacketLength = 64 * 1024;

    using Deliver = std::function<void(const Report&)>;
    void feed(const std::uint8_t* data, std::size_t length, const Deliver& deliver);
    /// Bytes of an unfinished packet.
    [[nodiscard]] std::size_t pending() const noexcept { return buffer_.size(); }

private:
    SecretBytes buffer_; ///< decrypted pad data
};

} // namespace Tabrix::Kiv
