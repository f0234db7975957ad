#pragma once

#include "sdk/protocol/Protocol.h"
#include "sdk/usb/Interface.h"
#include "utilities/identify/PadIdentity.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>

// The job of rollcall and Identify: ask each pad who it is, write a summary line, and paint
// the pad's identification screen onto the pad.
namespace Tabrix::Kivutilities {

struct IdentificationText {
    std::wstring text;
    std::uint32_t imageBlockSize = 0;
};

// The multi-line text painted on the pad. Reads the report-length table and, when the pad
// lists them, Eserial or Uid2; the table also fixes the image block size.
IdentificationText composeIdentificationText(Kiv::Protocol& protocol, const PadIdentity& pad);

// The model name padded to 9, "  fw: " and the firmware version; no " - " after it.
void writeSummary(std::wostream& text, const PadIdentity& pad);

// rollcall closes each pad when done; Identify leaves it to the runner, which closes it when
// the run ends.
enum class TransportEnding { disconnect, leaveToRunner };

// The job; a stop of the program's (programStop) ends its waits and its picture.
void identifyTablet(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport,
                    TransportEnding ending);

void identifyTabletAndDisconnect(std::wostream& text, std::unique_ptr<Kiv::Interface>& transport);
void identifyTabletLeavingConnection(std::wostream& text,
                                     std::unique_ptr<Kiv::Interface>& transport);

inline constexpr const wchar_t* identifyCaption = L"Orvane Kiv Series - Identify Tablets";

} // namespace Tabrix::Kivutilities
