#include "utilities/padcast/Sending.h"

#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/Protocol.h"
#include "utilities/padcast/Fitting.h"
#include "utility/cpp/Win32Error.h"

#include <functional>
#include <memory>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::ProtocolHelper::statusRetryDelay;

constexpr std::uint8_t colour24Flag = 0x08;

void visitAllPads(const PadSource& pads, const std::function<void(Kiv::Interface&)>& serve) {
    for (const Kiv::UsbPadDevice& device : pads.listUsbPads()) {
        std::unique_ptr<Kiv::Interface> transport;
        if (pads.connectUsbPad(device, true, transport) || transport == nullptr) {
            continue;
        }
        serve(*transport);
        transport->disconnect();
    }
    // The TLS pass: without the libraries, or a pad that does not connect, it skips silently.
    if (!pads.listTlsPads) {
        return;
    }
    const std::vector<std::wstring> tlsPaths = pads.listTlsPads();
    if (tlsPaths.empty() || !pads.tlsLibrariesPresent()) {
        return;
    }
    for (const std::wstring& path : tlsPaths) {
        std::unique_ptr<Kiv::Interface> transport;
        if (pads.connectTlsPad(path, TlsOpening::session, transport) || transport == nullptr) {
            continue;
        }
        serve(*transport);
        transport->disconnect();
    }
}

} // namespace

void deliverToAllPads(const ImageOptions& options, const PadSource& pads) {
    visitAllPads(pads, [&options](Kiv::Interface& transport) { deliverToPad(options, transport); });
}

void deliverToPad(const ImageOptions& options, Kiv::Interface& transport) {
    if (options.frame == nullptr) {
        Win32::throw_HRESULT_error(0x80004003); // E_POINTER
    }
    Kiv::Protocol protocol(transport);
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Capability,
                                             Kiv::opDirection::Get, statusRetryDelay);
    const Kiv::Protocol::Capability capability = protocol.getCapability();
    const std::uint16_t productId = transport.getProductId();

    auto flags = Kiv::effectiveEncodingFlags(capability.encodingFlag, productId);
    if (options.force16bit) {
        flags &= static_cast<std::uint8_t>(~colour24Flag);
    }
    const bool bulkAllowed = !options.forceNB && transport.supportsWrite();
    // From the pad's own flags: a pad with 24-bit colour only, under force16bit, is left with
    // no format bit, and must not get the product's default formats back.
    const Kiv::EncodingMode mode = Kiv::chooseEncodingMode(capability.encodingFlag, productId,
                                                           bulkAllowed, !options.force16bit);
    BorderColour border = options.border;
    if (options.borderAuto) {
        border = Kiv::isColourCapable(flags) ? BorderColour::black : BorderColour::white;
    }

    const QSize screen(capability.screenWidth, capability.screenHeight);
    const Kiv::ImageStream stream = Kiv::prepareForTransfer(
        mode, fitAndEncodePicture(*options.frame, screen, mode, options.scale, border,
                                  options.clipAnchor));

    Kiv::ReportLengths lengths{};
    const bool haveLengths = transport.getReportCountLengths(lengths);
    Kiv::transferImage(protocol, stream.mode, Kiv::imageBlockSize(haveLengths ? &lengths : nullptr),
                       stream.data, statusRetryDelay);
    Kiv::ProtocolHelper::waitForReady(protocol, statusRetryDelay);
    transport.disconnect();
}

void clearAllPads(const PadSource& pads) {
    visitAllPads(pads, clearPad);
}

void clearPad(Kiv::Interface& transport) {
    Kiv::Protocol protocol(transport);
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::EraseScreen,
                                             Kiv::opDirection::Set, statusRetryDelay);
    Kiv::ProtocolHelper::eraseScreen(protocol, statusRetryDelay);
}

} // namespace Tabrix::Kivutilities
