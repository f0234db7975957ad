#include "utilities/clear-reset/ClearResetActions.h"

#include "sdk/protocol/Protocol.h"

namespace Tabrix::Kivutilities {
namespace {

using Kiv::Protocol;
namespace ProtocolHelper = Kiv::ProtocolHelper;
using ProtocolHelper::statusRetryDelay;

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
    // The TLS pad 0xA9 is reset out of band instead; that branch joins here with its transport.
    Protocol protocol(*transport);
    ProtocolHelper::hardwareReset(protocol);
    text << L"done";
}

} // namespace Tabrix::Kivutilities
