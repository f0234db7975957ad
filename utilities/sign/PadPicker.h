#pragma once

// Which pad a capture goes to, and what `sign --list` tells of every pad. A pad is named by
// its path, by the ids rollcall prints for a HID pad ("2b7a:00a1:0100", or without the
// release) or by its serial number. A pad that another program holds is passed over for the
// next free one unless it was named.

#include "utilities/runner/DeviceActions.h"
#include "utilities/sign/PadSession.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

struct PadChoice {
    DeviceKind kind = DeviceKind::hid;
    Kiv::UsbPadDevice usb{0, 0, 0, {}, {}, 0}; // a HID pad
    std::wstring tlsPath;                      // a TLS pad

    [[nodiscard]] std::wstring path() const {
        return kind == DeviceKind::hid ? usb.fileName : tlsPath;
    }
    // As the capture's session names it.
    [[nodiscard]] PadOrigin origin() const;
};

// A pad as discovery finds it, before it is opened.
struct FoundPad {
    PadChoice choice;
    [[nodiscard]] std::string path() const;
    // "hid", "composite" (a HID pad with a bulk pipe) or "tls".
    [[nodiscard]] std::string kind() const;
    // "2b7a:00a1:0100" for a HID pad; a TLS pad's ids are not known before it is opened.
    [[nodiscard]] std::optional<std::string> ids() const;
};

// HID pads first, then TLS pads. What listing throws comes through.
std::vector<FoundPad> findPads(const PadSource& source);

// A pad opened, or why not.
struct OpenedPad {
    std::unique_ptr<Kiv::Interface> transport; // set once it is open
    bool busy = false;                         // another program holds it
    bool removed = false;                      // it left while being opened
    std::string failure;                       // what failed, naming the call
};

// Opens the pad (a TLS pad with its session); exclusively unless `shared`.
OpenedPad openPad(const PadSource& source, const PadChoice& pad, bool shared = false);

// What the pad says of itself, read without writing anything on it.
struct PadNames {
    std::string model;
    std::optional<std::string> serial; // none when the pad lists neither Eserial nor Uid2
};
PadNames readPadNames(Kiv::Interface& transport);

// The pad a capture goes to, already open.
struct PickedPad {
    PadChoice choice;
    std::unique_ptr<Kiv::Interface> transport;
};
// Why there is none: sign's exit status and the line it says.
struct NoPick {
    int status = 1;
    std::string message;
};

// `wanted` empty: the first pad that opens, busy ones passed over. Otherwise the pad of that
// path, ids or serial; two pads that fit are refused, naming both.
std::variant<PickedPad, NoPick> pickPad(const PadSource& source, const std::string& wanted);

// One pad as `sign --list` shows it.
struct ListedPad {
    FoundPad pad;
    std::optional<bool> busy; // none when it could not be told
    std::optional<PadNames> names;
    // A TLS pad's product id, told once it is open (its out-of-band information).
    std::optional<std::uint16_t> tlsProductId;
    std::string failure; // what failed while reading it, empty when nothing did
};

// Every pad, each opened only to read its names: exclusively first, to tell whether another
// program holds it, then shared when one does. Nothing is written on any pad.
std::vector<ListedPad> listPads(const PadSource& source);

// One line a pad, the fields separated by tabs: path, kind, ids, model, serial and "free",
// "busy" or "failed: WHAT"; "-" for a field not known.
std::string listText(const std::vector<ListedPad>& pads);
// An array of objects: path, kind, ids, vendorId, productId, release, model, serial, busy,
// error (null when known to be none). A TLS pad has a productId only.
std::string listJson(const std::vector<ListedPad>& pads);

} // namespace Tabrix::Kivutilities::Sign
