#pragma once

// The packets a TLS pad exchanges with its host inside the TLS stream: a 32-bit total length
// (header included), a 16-bit type and the payload, every number big-endian. No I/O.

#include "sim/model/PenTrace.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace Tabrix::Kivsim {

namespace TlsPacketType {
inline constexpr std::uint16_t opening = 0x0001;
inline constexpr std::uint16_t getReport = 0x0102;
inline constexpr std::uint16_t setReport = 0x0103;
inline constexpr std::uint16_t bulkWrite = 0x0106;
inline constexpr std::uint16_t answer = 0x0080;
inline constexpr std::uint16_t penData = 0x0104;
inline constexpr std::uint16_t event = 0x0105;
} // namespace TlsPacketType

// The answer statuses a pad gives; 0 is success, a refusal is negative.
namespace TlsStatus {
inline constexpr std::int16_t ok = 0;
inline constexpr std::int16_t refused = -1;       // the pad refuses the report now
inline constexpr std::int16_t unknownReport = -2; // an id the pad does not know
inline constexpr std::int16_t wrongLength = -3;   // a Set whose length is not the report's
inline constexpr std::int16_t badRequest = -4;    // a type or payload the pad cannot take
} // namespace TlsStatus

inline constexpr std::size_t tlsPacketHeaderLength = 6;
// Room for a whole picture of the largest screen in one bulk write packet.
inline constexpr std::size_t maxTlsPacketLength = 64u << 20;

struct TlsPacket {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> payload;
};

class TlsPacketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> encodeTlsPacket(std::uint16_t type,
                                          std::span<const std::uint8_t> payload);
// An answer: the status at offset 6, `data` from offset 8.
std::vector<std::uint8_t> tlsAnswer(std::int16_t status, std::span<const std::uint8_t> data = {});
// The answer to the opening request: status 0, `value`, then the 16-bit words of `values`.
std::vector<std::uint8_t> tlsOpeningAnswer(std::uint16_t value,
                                           std::span<const std::uint16_t> values);
// A 16-byte pen frame: the pen sample, time count and sequence number of report 0x34.
std::vector<std::uint8_t> tlsPenFrame(const PenSample& sample, std::uint16_t timeCount,
                                      std::uint16_t sequence);
// A 15-byte event frame carrying the 9-byte event payload of report 0x99.
std::vector<std::uint8_t> tlsEventFrame(const std::array<std::uint8_t, 9>& event);

// Cuts the decrypted byte stream of a host into packets, however the records split it.
// TlsPacketError for a length below the header or beyond maxTlsPacketLength: the stream
// cannot be followed after that.
class TlsPacketCutter {
public:
    void feed(std::span<const std::uint8_t> data);
    std::optional<TlsPacket> next();

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

} // namespace Tabrix::Kivsim
