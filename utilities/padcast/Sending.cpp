#include "utilities/padcast/Sending.h"

#include "sdk/protocol/ImageEncoding.h"
#include "sdk/protocol/Protocol.h"
#include "utilities/padcast/Fitting.h"
#include "utilities/runner/ProgramStop.h"
#include "utility/cpp/Win32Error.h"

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::ProtocolHelper::statusRetryDelay;

constexpr std::uint8_t colour24Flag = 0x08;

// Hands each connected pad's transport to `serve`, which may keep it; a transport left with
// the visit is disconnected before the next pad is connected.
void visitAllPads(const PadSource& pads,
                  const std::function<void(std::unique_ptr<Kiv::Interface>&)>& serve) {
    const auto serveAndRelease = [&serve](std::unique_ptr<Kiv::Interface>& transport) {
        serve(transport);
        if (transport != nullptr) {
            transport->disconnect();
        }
    };
    for (const Kiv::UsbPadDevice& device : pads.listUsbPads()) {
        std::unique_ptr<Kiv::Interface> transport;
        if (pads.connectUsbPad(device, true, transport) || transport == nullptr) {
            continue;
        }
        serveAndRelease(transport);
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
        serveAndRelease(transport);
    }
}

// What a pad is sent: its screen, the mode and the border.
struct PadScreen {
    QSize screen;
    Kiv::EncodingMode mode = Kiv::EncodingMode::monochrome;
    BorderColour border = BorderColour::white;
};

void checkFrame(const ImageOptions& options) {
    if (options.frame == nullptr) {
        Win32::throw_HRESULT_error(0x80004003); // E_POINTER
    }
}

PadScreen readPadScreen(const ImageOptions& options, Kiv::Interface& transport) {
    Kiv::Protocol protocol(transport);
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Capability,
                                             Kiv::opDirection::Get, statusRetryDelay, {},
                                             programStop());
    const Kiv::Protocol::Capability capability = protocol.getCapability();
    const Kiv::ScreenSize screen = Kiv::checkedScreenSize(capability);
    const std::uint16_t productId = transport.getProductId();

    auto flags = Kiv::effectiveEncodingFlags(capability.encodingFlag, productId);
    if (options.force16bit) {
        flags &= static_cast<std::uint8_t>(~colour24Flag);
    }
    const bool bulkAllowed = !options.forceNB && transport.supportsWrite();
    PadScreen pad;
    pad.screen = QSize(screen.width, screen.height);
    // From the pad's own flags: a pad with 24-bit colour only, under force16bit, is left with
    // no format bit, and must not get the product's default formats back.
    pad.mode = Kiv::chooseEncodingMode(capability.encodingFlag, productId, bulkAllowed,
                                       !options.force16bit);
    pad.border = options.border;
    if (options.borderAuto) {
        pad.border = Kiv::isColourCapable(flags) ? BorderColour::black : BorderColour::white;
    }
    return pad;
}

PictureUse useOn(const ImageOptions& options, const PadScreen& pad) {
    return useOf(planFit(options.frame->size(), pad.screen, options.scale, options.clipAnchor));
}

void sendPicture(const ImageOptions& options, const PictureSource& picture,
                 Kiv::Interface& transport, const PadScreen& pad) {
    Kiv::Protocol protocol(transport);
    // Encoded whole before the pad hears of a picture: a failure here sends nothing.
    const Kiv::ImageStream stream = Kiv::prepareForTransfer(
        pad.mode, fitAndEncodePicture(picture, pad.screen, pad.mode, options.scale, pad.border,
                                      options.clipAnchor));

    Kiv::ReportLengths lengths{};
    const bool haveLengths = transport.getReportCountLengths(lengths);
    Kiv::transferImage(protocol, stream.mode, Kiv::imageBlockSize(haveLengths ? &lengths : nullptr),
                       stream.data, statusRetryDelay, {}, programStop());
    Kiv::ProtocolHelper::waitForReady(protocol, statusRetryDelay, {}, programStop());
    transport.disconnect();
}

// A pad waiting for its picture while the others are asked for their screens.
struct WaitingPad {
    std::unique_ptr<Kiv::Interface> transport;
    PadScreen screen;
};

[[noreturn]] void throwRefusals(const std::vector<std::exception_ptr>& refusals) {
    if (refusals.size() == 1) {
        std::rethrow_exception(refusals.front());
    }
    std::string texts;
    for (const std::exception_ptr& refusal : refusals) {
        try {
            std::rethrow_exception(refusal);
        } catch (const std::exception& error) {
            texts += (texts.empty() ? "" : "\n") + std::string(error.what());
        }
    }
    throw std::runtime_error(texts);
}

} // namespace

// Every pad is asked for its screen first, so that the file is decoded once, at the size the
// largest screen needs; a pad whose screen cannot be is left out and named at the end.
void deliverToAllPads(const ImageOptions& options, const PadSource& pads) {
    checkFrame(options);
    std::vector<WaitingPad> waiting;
    std::vector<std::exception_ptr> refusals;
    visitAllPads(pads, [&](std::unique_ptr<Kiv::Interface>& transport) {
        try {
            const PadScreen screen = readPadScreen(options, *transport);
            waiting.push_back({std::move(transport), screen});
        } catch (const Kiv::screen_size_error&) {
            refusals.push_back(std::current_exception());
        }
    });
    std::vector<PictureUse> uses;
    for (const WaitingPad& pad : waiting) {
        uses.push_back(useOn(options, pad.screen));
    }
    const auto picture = options.frame->decodedFor(uses);
    for (WaitingPad& pad : waiting) {
        sendPicture(options, *picture, *pad.transport, pad.screen);
        pad.transport.reset();
    }
    if (!refusals.empty()) {
        throwRefusals(refusals);
    }
}

void deliverToPad(const ImageOptions& options, Kiv::Interface& transport) {
    checkFrame(options);
    const PadScreen pad = readPadScreen(options, transport);
    const PictureUse use = useOn(options, pad);
    sendPicture(options, *options.frame->decodedFor(std::span(&use, 1)), transport, pad);
}

void clearAllPads(const PadSource& pads) {
    visitAllPads(pads, [](std::unique_ptr<Kiv::Interface>& transport) { clearPad(*transport); });
}

void clearPad(Kiv::Interface& transport) {
    Kiv::Protocol protocol(transport);
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::EraseScreen,
                                             Kiv::opDirection::Set, statusRetryDelay, {},
                                             programStop());
    Kiv::ProtocolHelper::eraseScreen(protocol, statusRetryDelay);
}

} // namespace Tabrix::Kivutilities
