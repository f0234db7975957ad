#pragma once

// The pads a context finds, how one is connected, and the facts a connected pad tells.

#include "sdk/capi/include/kiv/kiv.h"

#include "sdk/usb/Discovery.h"
#include "sdk/usb/Interface.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace Tabrix::Capi {

// A pad as discovery finds it, before it is opened.
struct PadEntry {
    std::string path; // UTF-8
    kiv_pad_kind kind = KIV_PAD_HID;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0; // 0 for a TLS pad until it is opened
    std::uint16_t release = 0;
    std::optional<Kiv::UsbPadDevice> usb; // the HID pads'
};

std::vector<PadEntry> presentPads(Platform::Platform& platform);

// The entry's path, kind and ids in `info`, every other field cleared.
void describeEntry(const PadEntry& entry, kiv_pad_info& info);

// A connection held exclusively: the HID or TLS transport, with its abort for close.
class PadConnection {
public:
    // Throws what the connect meets: ApiError for a code it answers, as kiv_status.
    PadConnection(Platform::Platform& platform, const PadEntry& entry);
    ~PadConnection();
    PadConnection(const PadConnection&) = delete;
    PadConnection& operator=(const PadConnection&) = delete;

    [[nodiscard]] Kiv::Interface& transport() const noexcept { return *transport_; }
    // Whether its input is TLS frames rather than HID reports.
    [[nodiscard]] bool secure() const noexcept { return secure_; }
    // Ends every request under way and makes later ones fail at once; from any thread.
    void abort() noexcept;

private:
    std::unique_ptr<Kiv::Interface> transport_;
    bool secure_ = false;
};

// Reads the pad's facts (ids, model, firmware, serial, screen, tablet) as rollcall does.
kiv_pad_info readFacts(PadConnection& connection, const PadEntry& entry, std::stop_token stop);

// Copies `text` into a fixed field; ApiError when it does not fit.
void copyText(char* field, std::size_t size, const std::string& text, const char* what);

} // namespace Tabrix::Capi
