#pragma once

// What a TLS pad adds to the firmware: the out-of-band control items on the default pipe
// (information, status, command), the TLS session on the bulk pipes with the packets inside
// it, and the bytes waiting for the host's bulk IN reads. The handler only routes to it.
//
// Out-of-band status (item 2): 1 idle (no session), 0 waiting for a ClientHello after
// command 0, 2 handshake under way, 3 session established; a held status (`busy`) wins.

#include "sim/model/PadModel.h"
#include "sim/model/TlsPackets.h"
#include "sim/server/ClientCertificateCheck.h"
#include "sim/server/TlsIdentity.h"
#include "sim/server/TlsSession.h"
#include "sim/server/TransportFaults.h"
#include "utility/cpp/platform/Platform.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Tabrix::Kivsim {

namespace OobStatus {
inline constexpr std::uint16_t waitingForHello = 0;
inline constexpr std::uint16_t idle = 1;
inline constexpr std::uint16_t handshaking = 2;
inline constexpr std::uint16_t established = 3;
} // namespace OobStatus

// How the pad cuts its packets into TLS records.
enum class RecordMode {
    single, // one packet per record
    packed, // pen frames wait for the next packet and share its record
    split,  // every packet over two records
};

struct ControlAnswer {
    std::uint32_t code = 0;         // a win32api code, as the wire carries it
    std::uint32_t transferred = 0;  // bytes taken (to the pad)
    std::vector<std::uint8_t> data; // bytes given (to the host)
};

class TlsPad {
public:
    using Log = PadModel::Log;

    TlsPad(PadModel& model, const TransportFaults& faults, std::string name, Log log);

    // A vendor control transfer on the default pipe: the items, or a stall (win32api 23).
    ControlAnswer control(const Platform::SetupPacket& setup, std::span<const std::uint8_t> data);
    // Bytes of a bulk OUT write.
    void hostWrote(std::span<const std::uint8_t> bytes);
    // A pen frame while a session is established; dropped when the host reads none.
    void sendPen(const PenSample& sample, std::uint16_t timeCount, std::uint16_t sequence);
    void sendEvent(const std::array<std::uint8_t, 9>& event);
    // Bytes sent in the session as they are, whether or not they make a well-formed packet.
    void sendRaw(std::vector<std::uint8_t> bytes);
    // Faults of an established session: the pad asks for a new handshake inside it (which a
    // host must refuse), or ends it with a close_notify alert.
    void renegotiate();
    void closeSession();

    // Up to `max` of the bytes waiting for bulk IN.
    std::vector<std::uint8_t> takeOutbound(std::size_t max);
    [[nodiscard]] bool hasOutbound() const noexcept { return !outbound_.empty(); }

    // Power-up, or leaving the bus: the session and its bytes are gone; the pad's key stays.
    void reset();

    [[nodiscard]] bool established() const noexcept;
    [[nodiscard]] std::uint16_t status() const;
    void setRecordMode(RecordMode mode) noexcept { recordMode_ = mode; }
    [[nodiscard]] RecordMode recordMode() const noexcept { return recordMode_; }
    // The host certificates of the last sessions, oldest first.
    [[nodiscard]] const std::deque<ClientCertificateReport>& clients() const noexcept {
        return clients_;
    }
    [[nodiscard]] std::size_t sessionsServed() const noexcept { return sessionsServed_; }
    [[nodiscard]] std::size_t droppedPenFrames() const noexcept { return droppedPen_; }

private:
    ControlAnswer controlIn(std::uint8_t item, std::uint16_t length);
    ControlAnswer controlOut(std::uint8_t item, std::span<const std::uint8_t> data);
    void startSession();
    void handle(const TlsPacket& packet);
    std::optional<std::vector<std::uint8_t>> answer(const TlsPacket& packet);
    std::vector<std::uint8_t> information() const;
    void emit(std::vector<std::uint8_t> packet, bool penFrame);
    void collectOutput();
    void endSession(const std::string& why);
    void log(const std::string& text) const;

    PadModel& model_;
    const TransportFaults& faults_;
    Log log_;
    TlsIdentity identity_;
    std::unique_ptr<TlsSession> session_;
    bool waitingForHello_ = false;
    bool swallowLogged_ = false;
    TlsPacketCutter cutter_;
    std::vector<std::uint8_t> heldPen_; // packed records: a pen frame waiting for company
    std::deque<std::uint8_t> outbound_;
    std::deque<ClientCertificateReport> clients_;
    std::size_t sessionsServed_ = 0;
    std::size_t droppedPen_ = 0;
    RecordMode recordMode_ = RecordMode::single;
};

std::string_view recordModeName(RecordMode mode) noexcept;

} // namespace Tabrix::Kivsim
