#pragma once

#include "utility/cpp/Export.h"

#include "sdk/tls/Packets.h"
#include "sdk/usb/Interface.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace Tabrix::Kiv {

/// How a TLS pad is opened. Any value but Tls opens it for out-of-band commands only.
enum class ConnectMode : int { OutOfBandOnly = 1, Tls = 2 };

/// A transport to a TLS pad: the Interface operations, plus the pad's certificate and the
/// out-of-band control transfers beside the TLS stream.
class KIV_EXPORT InterfaceTLS : public Interface {
public:
    /// The pad's certificate from the handshake, DER-encoded; empty without a session.
    virtual std::vector<std::uint8_t> getPeerCertificate() = 0;
    /// The pad's device is open (with or without TLS).
    virtual bool isOpen() const = 0;
    /// Vendor control transfers of one item: byte 0 of `buffer` names the item. controlIn fills
    /// the whole buffer with the pad's answer; controlOut sends it unchanged. not_connected_error
    /// when the device is not open; std::system_error (win32api) "Winusb_ControlTransfer" when
    /// the transfer fails; std::runtime_error "Winusb_ControlTransfer - unexpected transmission
    /// loss" when fewer than `length` bytes moved.
    virtual void controlIn(std::uint8_t* buffer, std::uint16_t length) = 0;
    /// Sends an item to the pad; as controlIn for the errors.
    virtual void controlOut(const std::uint8_t* buffer, std::uint16_t length) = 0;

    /// Reads the out-of-band information item (1): Uid, ids, firmware and the security IC.
    OobInformation readOobInformation();
    /// Polls the out-of-band status until it is `wanted`: 26 reads, `delay` before each but the
    /// first; timeout_error after the last. Answers the status's low byte.
    std::uint8_t waitForOobStatus(std::uint16_t wanted, std::chrono::milliseconds delay);

    /// How waitForOobStatus pauses. An empty one (the default) sleeps the calling thread; a
    /// test may observe or replace the pauses.
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    /// Replaces how waitForOobStatus pauses.
    void setStatusSleep(Sleep sleep) { statusSleep_ = std::move(sleep); }

private:
    Sleep statusSleep_;
};

} // namespace Tabrix::Kiv
