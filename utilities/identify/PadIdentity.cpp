#include "utilities/identify/PadIdentity.h"

#include "sdk/protocol/ImageEncoding.h"
#include "sdk/tls/InterfaceTLS.h"

namespace Tabrix::Kivutilities {
namespace {

using Kiv::Protocol;
namespace ProtocolHelper = Kiv::ProtocolHelper;
namespace ReportId = Kiv::ReportId;
using ProtocolHelper::statusRetryDelay;

// The v2 probe: its report exists and the pad's last command succeeded. A pad without it
// answers with a failure, which only means "no v2".
bool encryptionV2Answers(Protocol& protocol) {
    try {
        static_cast<void>(protocol.getEncryptionV2Data());
        return protocol.getStatus().lastResultCode == 0;
    } catch (...) {
        return false;
    }
}

std::wstring encryptionState(Protocol& protocol) {
    // A TLS session encrypts everything; its pads are not asked the encryption reports.
    if (dynamic_cast<const Kiv::InterfaceTLS*>(&protocol.transport()) != nullptr) {
        return L"TLS";
    }
    if (protocol.isEncryptionV1Set()) {
        return L"v1";
    }
    return encryptionV2Answers(protocol) ? L"v2" : L"DISABLED";
}

} // namespace

bool PadIdentity::colourCapable() const noexcept {
    return Kiv::isColourCapable(capability.encodingFlag);
}

PadIdentity readPadIdentity(Protocol& protocol, std::stop_token stop) {
    Kiv::Interface& transport = protocol.transport();
    PadIdentity pad;
    pad.productId = transport.getProductId();
    ProtocolHelper::waitForStatusToSend(protocol, ReportId::Information, Kiv::opDirection::Get,
                                        statusRetryDelay, {}, std::move(stop));
    pad.capability = protocol.getCapability();
    pad.productId = transport.getProductId();
    pad.capability.encodingFlag =
        Kiv::effectiveEncodingFlags(pad.capability.encodingFlag, pad.productId);
    pad.information = protocol.getInformation();
    pad.encryption = encryptionState(protocol);
    pad.uid = protocol.getUid();
    pad.bulkUsable = transport.supportsWrite();
    return pad;
}

} // namespace Tabrix::Kivutilities
