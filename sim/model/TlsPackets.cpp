/*
 * Builds the framed packets a pad sends over TLS and cuts the host's byte stream back into
 * packets. Every builder ends in encodeTlsPacket, which writes the total length and the type ahead
 * of the payload. TlsPacketCutter keeps one growing buffer and a start offset: feed appends, and
 * each next consumes one whole packet from the start. The buffer is emptied only once everything
 * in it has been consumed.
 */
#include "sim/model/TlsPackets.h"

#include <string>

namespace Tabrix::Kivsim {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

std::uint32_t read32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | at[3];
}

} // namespace

std::vector<std::uint8_t> encodeTlsPacket(std::uint16_t type,
                                          std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> packet;
    packet.reserve(tlsPacketHeaderLength + payload.size());
    // The length includes the 6-byte header: a 3-byte payload gives 00 00 00 09.
    put32(packet, static_cast<std::uint32_t>(tlsPacketHeaderLength + payload.size()));
    put16(packet, type);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::vector<std::uint8_t> tlsAnswer(std::int16_t status, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> payload;
    // Negative statuses go out as two's complement: refused (-1) becomes FF FF.
    put16(payload, static_cast<std::uint16_t>(status));
    payload.insert(payload.end(), data.begin(), data.end());
    return encodeTlsPacket(TlsPacketType::answer, payload);
}

std::vector<std::uint8_t> tlsOpeningAnswer(std::uint16_t value,
                                           std::span<const std::uint16_t> values) {
    std::vector<std::uint8_t> data;
    put16(data, value);
    for (const auto word : values) {
        put16(data, word);
    }
    return tlsAnswer(TlsStatus::ok, data);
}

std::vector<std::uint8_t> tlsPenFrame(const PenSample& sample, std::uint16_t timeCount,
                                      std::uint16_t sequence) {
    // Report 0x34 without its id byte is the frame's payload.
    const auto report = encodePenReport(3, sample, timeCount, sequence);
    // The 11-byte report minus its id leaves 10 bytes, so the frame is 16 bytes long.
    return encodeTlsPacket(TlsPacketType::penData, std::span(report).subspan(1));
}

std::vector<std::uint8_t> tlsEventFrame(const std::array<std::uint8_t, 9>& event) {
    return encodeTlsPacket(TlsPacketType::event, event);
}

void TlsPacketCutter::feed(std::span<const std::uint8_t> data) {
    // Compacts only when every byte has been consumed; while a packet is still partial, the
    // consumed prefix stays in place until that packet completes.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

std::optional<TlsPacket> TlsPacketCutter::next() {
    const std::size_t available = buffer_.size() - start_;
    if (available < tlsPacketHeaderLength) {
        return std::nullopt;
    }
    const auto* const at = buffer_.data() + start_;
    const std::uint32_t length = read32(at);
    // The length is checked before waiting for the body, so a bad header throws at once. start_
    // does not move, so later calls throw again.
    if (length < tlsPacketHeaderLength || length > maxTlsPacketLength) {
        throw TlsPacketError("a packet of length " + std::to_string(length));
    }
    if (available < length) {
        return std::nullopt;
    }
    TlsPacket packet;
    packet.type = static_cast<std::uint16_t>((at[4] << 8) | at[5]);
    packet.payload.assign(at + tlsPacketHeaderLength, at + length);
    start_ += length;
    return packet;
}

} // namespace Tabrix::Kivsim
