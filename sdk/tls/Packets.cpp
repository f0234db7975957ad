/*
 * Requests are built by makePacket, answers are checked by readAnswer and decodeOpeningAnswer, and
 * PacketFramer reassembles the decrypted byte stream into whole packets, handing each to a
 * callback. The out-of-band information item is decoded from fixed offsets.
 */
#include "sdk/tls/Packets.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace Tabrix::Kiv {

namespace {

// The high byte comes first, so the bytes {0x01, 0x02} give 0x0102.
std::uint16_t bigEndian16(const std::uint8_t* bytes) noexcept {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t bigEndian32(const std::uint8_t* bytes) noexcept {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) |
           (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

void putBigEndian32(std::uint8_t* bytes, std::uint32_t value) noexcept {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

} // namespace

// A null or shorter-than-header packet yields the zero key. The report id is the first payload
// byte, and it is taken only for feature requests that carry one; any other type keeps reportId 0.
RequestKey requestKeyOf(const std::uint8_t* packet, std::size_t length) {
    RequestKey key;
    if (packet == nullptr || length < PacketHeaderSize) {
        return key;
    }
    key.type = bigEndian16(packet + 4);
    if (length > PacketHeaderSize &&
        (key.type == PacketType::GetFeature || key.type == PacketType::SetFeature)) {
        key.reportId = packet[PacketHeaderSize];
    }
    return key;
}

Report makePacket(std::uint16_t type, const std::uint8_t* payload, std::size_t length) {
    // The check is done before adding, so the sum cannot overflow the 32-bit length field, which
    // counts the header too.
    if (length > std::numeric_limits<std::uint32_t>::max() - PacketHeaderSize) {
        throw std::length_error("packet too long");
    }
    Report packet(PacketHeaderSize + length);
    putBigEndian32(packet.data(), static_cast<std::uint32_t>(packet.size()));
    packet[4] = static_cast<std::uint8_t>(type >> 8);
    packet[5] = static_cast<std::uint8_t>(type);
    if (length != 0) {
        std::copy_n(payload, length, packet.begin() + PacketHeaderSize);
    }
    return packet;
}

Report makeGetFeatureRequest(std::uint8_t reportId) {
    // This gives seven bytes: a length field of 7, the GetFeature type, then the report id.
    return makePacket(PacketType::GetFeature, &reportId, 1);
}

Report makeOpeningRequest() {
    constexpr std::array<std::uint8_t, 2> one{0x00, 0x01};
    return makePacket(PacketType::Opening, one.data(), one.size());
}

bool readAnswer(const Report& packet, const RequestKey& key, Answer& answer) {
    // Both the bytes present and the length field must reach the 8-byte answer header. The type is
    // checked only afterwards, so a short packet of any type throws.
    if (packet.size() < AnswerHeaderSize || bigEndian32(packet.data()) < AnswerHeaderSize) {
        throw std::runtime_error("unexpected return size");
    }
    if (bigEndian16(packet.data() + 4) != PacketType::Answer) {
        return false;
    }
    // Bytes 6 and 7 are read as a signed word, so 0xFFFF becomes -1 and throws send_error.
    const auto status = static_cast<std::int16_t>(bigEndian16(packet.data() + 6));
    if (status < 0) {
        throw Interface::send_error(status, key.type, key.reportId);
    }
    answer.status = status;
    return true;
}

OpeningAnswer decodeOpeningAnswer(const Report& answer) {
    constexpr std::uint32_t ShortestAnswer = 12;
    const std::uint32_t length = answer.size() >= AnswerHeaderSize ? bigEndian32(answer.data()) : 0;
    // A length of 14 with 14 bytes present passes, while 13 fails as odd and 10 as too short.
    if (length < ShortestAnswer || length % 2 != 0 || answer.size() < length) {
        throw std::runtime_error("unexpected error in packet");
    }
    OpeningAnswer decoded;
    // The first word after the header is value. With a 14-byte packet, the loop then adds the
    // words at offsets 10 and 12.
    decoded.value = bigEndian16(answer.data() + AnswerHeaderSize);
    // The words run to the end of the packet, as the pad sent it.
    for (std::size_t offset = AnswerHeaderSize + 2; offset + 1 < answer.size(); offset += 2) {
        decoded.values.push_back(bigEndian16(answer.data() + offset));
    }
    return decoded;
}

OobInformation
decodeOobInformation(const std::array<std::uint8_t, OobItem::InformationLength>& item) {
    OobInformation information;
    // Offsets start at 1 because byte 0 holds the item number. The last 7 bytes, from offset 15,
    // fill bytes.
    information.value0 = bigEndian32(&item[1]);
    information.value1 = bigEndian16(&item[5]);
    information.productId = bigEndian16(&item[7]);
    information.value3 = bigEndian16(&item[9]);
    information.value4 = bigEndian16(&item[11]);
    std::copy_n(item.begin() + 15, information.bytes.size(), information.bytes.begin());
    return information;
}

void PacketFramer::feed(const std::uint8_t* data, std::size_t length, const Deliver& deliver) {
    buffer_.insert(buffer_.end(), data, data + length);
    std::size_t start = 0;
    // start marks the first unconsumed byte. A packet is cut out only once its length field and
    // its whole body are buffered.
    while (buffer_.size() - start >= 4) {
        const std::uint32_t packetLength = bigEndian32(buffer_.data() + start);
        // With a bad length there is nowhere to resume framing, so the buffer is wiped and cleared
        // before the throw.
        if (packetLength < PacketHeaderSize || packetLength > MaximumPacketLength) {
            wipe(buffer_.data(), buffer_.size());
            buffer_.clear();
            throw std::runtime_error("TLS packet with a length field of " +
                                     std::to_string(packetLength) + " (not 6 to 65536)");
        }
        if (buffer_.size() - start < packetLength) {
            break;
        }
        Report packet(buffer_.begin() + static_cast<std::ptrdiff_t>(start),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(start + packetLength));
        deliver(packet);
        // Each delivered copy is wiped after the callback returns, so deliver must copy anything
        // it keeps.
        wipe(packet);
        start += packetLength;
    }
    // The consumed bytes are wiped before the unfinished packet moves over them.
    wipe(buffer_.data(), start);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
}

} // namespace Tabrix::Kiv
