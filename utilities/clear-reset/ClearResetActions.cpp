#include "utilities/clear-reset/ClearResetActions.h"

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/InterfaceTLS.h"

namespace Tabrix::Kivutilities {
namespace {

using Kiv::Protocol;
namespace ProtocolHelper = Kiv::ProtocolHelper;
using ProtocolHelper::statusRetryDelay;

// The pad that is reset out of band, by its out-of-band command 4.
constexpr std::uint16_t outOfBandResetProduct = 0xA9;

} // namespace

void clearAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    Protocol protocol(*transport);
    ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Information, Kiv::opDirection::Get,
                                        statusRetryDelay);
    const Protocol::Information information = protocol.getInformation();
    writeModelAndFirmware(text, information, transport->getProductId());
    text << L" - ";

    ProtocolHelper::eraseScreen(protocol, statusRetryDelay);
    text << L"done";
}

void softResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    Protocol protocol(*transport);
    ProtocolHelper::softReset(protocol, statusRetryDelay);
    text << L"done";
}

void hardwareResetAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    if (transport->getProductId() == outOfBandResetProduct) {
        // Only a TLS transport has the out-of-band channel: any other raises std::bad_cast.
        auto& tls = dynamic_cast<Kiv::InterfaceTLS&>(*transport);
        const std::uint8_t resetCommand[] = {0x03, 0x04};
        tls.controlOut(resetCommand, sizeof resetCommand);
        text << L"done (via OOB)";
        return;
    }
    Protocol protocol(*transport);
    ProtocolHelper::hardwareReset(protocol);
    text << L"done";
}

} // namespace Tabrix::Kivutilities
