#include "utilities/clear-reset/ClearResetActions.h"

#include "sdk/protocol/Protocol.h"
#include "sdk/tls/InterfaceTLS.h"

#include <exception>
#include <stdexcept>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::Protocol;
namespace ProtocolHelper = Kiv::ProtocolHelper;
using ProtocolHelper::statusRetryDelay;

// The pad that is reset out of band, by its out-of-band command 4.
constexpr std::uint16_t outOfBandResetProduct = 0xA9;

// A refused erase says only that the pad refused it. A pad left in the middle of a picture (by a
// program that ended without ending it) refuses everything but the rest of the picture, until
// a soft reset; that is named instead.
void eraseNamingAPictureLeftOpen(Protocol& protocol) {
    try {
        ProtocolHelper::eraseScreen(protocol, statusRetryDelay);
    } catch (const Kiv::Interface::device_removed_error&) {
        throw;
    } catch (const std::exception&) {
        const std::exception_ptr refusal = std::current_exception();
        bool receivingAPicture = false;
        try {
            receivingAPicture = protocol.getStatus().statusCode == Protocol::Status::image;
        } catch (const std::exception&) { // the refusal is the failure to report
        }
        if (receivingAPicture) {
            throw std::runtime_error("EraseScreen refused: the pad is in the middle of a "
                                     "picture (status 1, image) until a soft reset");
        }
        std::rethrow_exception(refusal);
    }
}

} // namespace

void clearAction(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    Protocol protocol(*transport);
    ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Information, Kiv::opDirection::Get,
                                        statusRetryDelay);
    const Protocol::Information information = protocol.getInformation();
    writeModelAndFirmware(text, information, transport->getProductId());
    text << L" - ";

    eraseNamingAPictureLeftOpen(protocol);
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
