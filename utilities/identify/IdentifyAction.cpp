/*
 * Reads a pad's identity, writes its summary line, builds the multi-line identification text and
 * sends the painted screen to the pad. identifyTablet fixes the order: readPadIdentity,
 * writeSummary, composeIdentificationText (which may query the report-length table and a serial),
 * then sendIdentificationScreen. The two public wrappers differ only in whether the transport is
 * disconnected at the end.
 */
#include "utilities/identify/IdentifyAction.h"

#include "sdk/protocol/ImageEncoding.h"
#include "utilities/identify/IdentificationScreen.h"
#include "utilities/runner/DeviceActions.h"
#include "utilities/runner/PadText.h"
#include "utilities/runner/ProgramStop.h"
#include "utilities/runner/WideText.h"

#include <iomanip>
#include <sstream>

namespace Tabrix::Kivutilities {
namespace {

using Kiv::Protocol;

constexpr std::uint16_t productA2 = 0xA2;
constexpr std::uint16_t productA9 = 0xA9;

// Writes the Uid as four two-digit lowercase hex bytes, most significant first; 0x0A1B2C3D gives
// 0a:1b:2c:3d. Afterwards the stream is set to decimal with space fill.
void writeUid(std::wostream& text, std::uint32_t uid) {
    text << std::hex << std::setfill(L'0');
    for (int shift = 24; shift >= 0; shift -= 8) {
        text << std::setw(2) << ((uid >> shift) & 0xFF);
        if (shift != 0) {
            text << L':';
        }
    }
    text << std::dec << std::setfill(L' ');
}

} // namespace

void writeSummary(std::wostream& text, const PadIdentity& pad) {
    writeModelAndFirmware(text, pad.information, pad.productId);
}

IdentificationText composeIdentificationText(Protocol& protocol, const PadIdentity& pad) {
    // For product 0xA2, report rate, resolution and serial follow on the same line after a tab
    // rather than on new lines, and the blank line before Uid is left out.
    const bool a2 = pad.productId == productA2;
    const wchar_t separator = a2 ? L'\t' : L'\n';
    const auto& information = pad.information;
    const auto& capability = pad.capability;

    std::wostringstream text;
    writeSummary(text, pad);
    // A nonzero secureIc adds the full four-part Security-IC version; otherwise only the version's
    // first byte is appended after a dot.
    if (information.secureIc != 0) {
        const auto& v = information.secureIcVersion;
        text << L"  Security-IC:" << unsigned{v[0]} << L'.' << unsigned{v[1]} << L'.'
             << unsigned{v[2]} << L'.' << unsigned{v[3]};
    } else {
        // The build may already close the version; it is written again all the same.
        text << L'.' << unsigned{information.secureIcVersion[0]};
    }
    text << L'\n';

    if (pad.colourCapable()) {
        text << L"Bulk Driver: ";
        // Product 0xA9 always shows WinUSB; other colour pads show whether their transport
        // supports bulk writes.
        if (pad.productId == productA9) {
            text << L"WinUSB";
        } else {
            text << (pad.bulkUsable ? L"in use" : L"disabled/not installed");
        }
        text << L'\n';
    }
    text << L"Tablet extent: " << capability.tabletMaxX << L" x " << capability.tabletMaxY
         << L"  Pressure Levels:" << capability.tabletMaxPressure << L'\n';
    text << L"Screen extent: " << capability.screenWidth << L" x " << capability.screenHeight;
    if (capability.maxReportRate != 0) {
        text << separator << L"Report rate: " << unsigned{capability.maxReportRate};
    }
    if (capability.resolution != 0) {
        text << separator << L"Resolution: " << capability.resolution;
    }
    text << L"\nEncryption: " << pad.encryption << L'\n';
    if (!a2) {
        text << L'\n';
    }
    text << L"Uid: ";
    writeUid(text, pad.uid);

    IdentificationText result;
    // This default block size stands unless the pad returns its report-length table; when no
    // serial comes back, the table still sizes the blocks.
    result.imageBlockSize = Kiv::imageBlockSize(nullptr);
    Kiv::ReportLengths lengths{};
    if (protocol.transport().getReportCountLengths(lengths)) {
        if (const auto serial = readPadSerial(protocol, lengths)) {
            text << separator
                 << (serial->source == PadSerial::Source::eserial ? L"Eserial: " : L"Uid2: ")
                 << widen(serial->text);
        }
        result.imageBlockSize = Kiv::imageBlockSize(&lengths);
    }
    result.text = text.str();
    return result;
}

void identifyTablet(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport,
                    TransportEnding ending) {
    Protocol protocol(*transport);
    // The program-wide stop ends both the wait for the pad and the screen transfer.
    const std::stop_token stop = programStop();
    const PadIdentity pad = readPadIdentity(protocol, stop);
    writeSummary(text, pad);
    text << L" - ";

    const IdentificationText identification = composeIdentificationText(protocol, pad);
    const ScreenSent sent = sendIdentificationScreen(protocol, pad, identification, stop);
    if (sent == ScreenSent::sent) {
        text << L"ok";
    } else {
        // Only a picture that could not be allocated reaches here; other failures throw past this
        // function, which then skips the disconnect as well.
        text << L"failed (new Gdiplus::Bitmap)";
        markPadFailed(text);
    }

    if (ending == TransportEnding::disconnect) {
        transport->disconnect();
    }
}

void identifyTabletAndDisconnect(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport) {
    identifyTablet(text, transport, TransportEnding::disconnect);
}

void identifyTabletLeavingConnection(std::wostream& text,
                                     std::unique_ptr<Kiv::Interface>& transport) {
    identifyTablet(text, transport, TransportEnding::leaveToRunner);
}

} // namespace Tabrix::Kivutilities
