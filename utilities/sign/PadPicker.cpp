/*
 * Finds the pads a PadSource offers (HID first, then TLS), opens them and either picks one for a
 * capture or describes each for a listing. pickPad tries the empty request, then an exact path,
 * then refuses any other text with a slash, then tries a serial for text not shaped as ids, and
 * otherwise an ids prefix. Every opening goes through openPad, which turns thrown exceptions and
 * error codes into an OpenedPad with its busy, removed and failure fields; notOpened maps these to
 * an exit status. listPads opens each pad only to read its names, and listText and listJson render
 * the result.
 */
#include "utilities/sign/PadPicker.h"

#include "sdk/protocol/Protocol.h"
#include "utilities/runner/PadText.h"
#include "utilities/runner/WideText.h"
#include "utilities/sign/CommandLine.h"
#include "utilities/sign/JsonText.h"
#include "utility/cpp/Win32Error.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Tabrix::Kivutilities::Sign {
namespace {

// Puts ", " between the texts, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& text : texts) {
        out += (out.empty() ? "" : ", ") + text;
    }
    return out;
}

// "2b7a:00a1:0100" or "2b7a:00a1", any case.
bool looksLikeIds(const std::string& text) {
    // Only 9 ("vvvv:pppp") or 14 ("vvvv:pppp:rrrr") characters can be ids; i % 5 == 4 puts the
    // colons at 4 and 9, and every other character must be a hex digit.
    if (text.size() != 9 && text.size() != 14) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool colon = i % 5 == 4;
        if (colon ? text[i] != ':' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// ids() prints lowercase hex through %04x, so the wanted text is lowercased before the prefix
// test; "2B7A:00A1" fits "2b7a:00a1:0100" whatever its release. A TLS pad has no ids and never
// fits.
bool idsFit(const FoundPad& pad, const std::string& wanted) {
    const auto ids = pad.ids();
    if (!ids) {
        return false;
    }
    std::string lower = wanted;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ids->starts_with(lower);
}

// Busy is told before removed; only a removal adds "; nothing written", and anything else is a
// plain failure.
NoPick notOpened(const OpenedPad& opened) {
    if (opened.busy) {
        return {ExitStatus::everyPadBusy, opened.failure};
    }
    if (opened.removed) {
        return {ExitStatus::removed, opened.failure + "; nothing written"};
    }
    return {ExitStatus::failure, opened.failure};
}

// A pad named by path or ids is opened even when another program holds it: it is not passed over,
// and its busy state becomes the answer.
std::variant<PickedPad, NoPick> openNamed(const PadSource& source, const FoundPad& pad) {
    OpenedPad opened = openPad(source, pad.choice);
    if (!opened.transport) {
        return notOpened(opened);
    }
    return PickedPad{pad.choice, std::move(opened.transport)};
}

// Busy pads are skipped for the next one, but any other failure ends the search at once with that
// pad's failure. No pads gives noPad, and only busy pads give everyPadBusy with their paths.
std::variant<PickedPad, NoPick> firstFree(const PadSource& source,
                                          const std::vector<FoundPad>& pads) {
    std::vector<std::string> busy;
    for (const FoundPad& pad : pads) {
        OpenedPad opened = openPad(source, pad.choice);
        if (opened.transport) {
            return PickedPad{pad.choice, std::move(opened.transport)};
        }
        if (!opened.busy) {
            return notOpened(opened);
        }
        busy.push_back(pad.path());
    }
    if (busy.empty()) {
        return NoPick{ExitStatus::noPad, "no pad found"};
    }
    return NoPick{ExitStatus::everyPadBusy,
                  "every pad is held by another program: " + joined(busy)};
}

std::variant<PickedPad, NoPick> ambiguous(const std::string& wanted,
                                          const std::vector<std::string>& paths) {
    // Two fitting pads are a usage error rather than a guess, so the caller is told to name one by
    // its path.
    return NoPick{ExitStatus::usage, "--pad " + wanted + " fits " + std::to_string(paths.size()) +
                                         " pads: " + joined(paths) + "; name one by its path"};
}

// Every pad is opened to read its serial; the first that fits is kept open.
std::variant<PickedPad, NoPick> bySerial(const PadSource& source, const std::vector<FoundPad>& pads,
                                         const std::string& wanted) {
    // All pads are read even after one fits, so that a serial shared by two pads is refused; only
    // the first fitting transport is kept, and every other one is destroyed when its `opened`
    // leaves the loop body.
    std::optional<PickedPad> picked;
    std::vector<std::string> fits;
    std::vector<std::string> busy;
    std::vector<std::string> unread;
    for (const FoundPad& pad : pads) {
        OpenedPad opened = openPad(source, pad.choice);
        if (!opened.transport) {
            (opened.busy ? busy : unread).push_back(opened.busy ? pad.path() : opened.failure);
            continue;
        }
        try {
            // A pad with no serial gives nullopt, which never equals `wanted`, so it is passed
            // over.
            if (readPadNames(*opened.transport).serial != wanted) {
                continue;
            }
        } catch (...) {
            unread.push_back("reading the serial of " + pad.path() +
                             " failed: " + failureDescription(std::current_exception()));
            continue;
        }
        fits.push_back(pad.path());
        if (!picked) {
            picked = PickedPad{pad.choice, std::move(opened.transport)};
        }
    }
    // Ambiguity is checked first, so a kept transport is dropped when a second pad also fits.
    if (fits.size() > 1) {
        return ambiguous(wanted, fits);
    }
    if (picked) {
        return std::move(*picked);
    }
    const std::string none = "no pad has the serial " + wanted;
    const std::string unreadText = unread.empty() ? "" : " (" + joined(unread) + ")";
    // When some pad was busy, the serial may be on it, so the answer is everyPadBusy rather than
    // noPad.
    if (!busy.empty()) {
        return NoPick{ExitStatus::everyPadBusy,
                      none + " among the free pads; held by another program: " + joined(busy) +
                          unreadText};
    }
    return NoPick{ExitStatus::noPad, none + unreadText};
}

// Four lowercase hex digits, e.g. 0x00A1 gives "00a1", matching the ids() fields.
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string orDash(const std::optional<std::string>& text) {
    // An empty text counts as unknown too and shows as "-".
    return text && !text->empty() ? *text : "-";
}

void appendJsonValue(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        appendJsonText(out, *text);
    } else {
        out += "null";
    }
}

} // namespace

// The pad's wide path as UTF-8, the form that --pad and the listing compare and print.
std::string FoundPad::path() const {
    return toUtf8(choice.path());
}

std::string FoundPad::kind() const {
    if (choice.kind == DeviceKind::tls) {
        return "tls";
    }
    // A HID pad with a bulk file name is "composite".
    return choice.usb.bulkFileName.empty() ? "hid" : "composite";
}

std::optional<std::string> FoundPad::ids() const {
    if (choice.kind != DeviceKind::hid) {
        return std::nullopt;
    }
    // Three four-digit fields and two colons make 14 characters, which fit the 16-byte buffer with
    // its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x:%04x", choice.usb.idVendor, choice.usb.idProduct,
                  choice.usb.bcdDevice);
    return text;
}

std::vector<FoundPad> findPads(const PadSource& source) {
    std::vector<FoundPad> pads;
    for (const auto& device : source.listUsbPads()) {
        pads.push_back({PadChoice{DeviceKind::hid, device, {}}});
    }
    // listTlsPads may be unset, and then only USB pads are found.
    if (source.listTlsPads) {
        for (const auto& path : source.listTlsPads()) {
            PadChoice choice;
            choice.kind = DeviceKind::tls;
            choice.tlsPath = path;
            pads.push_back({choice});
        }
    }
    return pads;
}

PadOrigin PadChoice::origin() const {
    if (kind == DeviceKind::tls) {
        // A TLS origin carries zero vendor and product ids, since they are not known from its
        // path.
        return {toUtf8(tlsPath), PadOrigin::Kind::tls, 0, 0};
    }
    return {toUtf8(usb.fileName),
            usb.bulkFileName.empty() ? PadOrigin::Kind::hid : PadOrigin::Kind::composite,
            usb.idVendor, usb.idProduct};
}

// The caller gets a transport only on success; on any failure the transport is reset, so a
// half-made connection is never returned.
OpenedPad openPad(const PadSource& source, const PadChoice& pad, bool shared) {
    OpenedPad opened;
    const std::string path = toUtf8(pad.path());
    const std::string connectFailed = "connect(" + path + ") failed: ";
    std::error_code error;
    try {
        if (pad.kind == DeviceKind::hid) {
            // Exclusively: a signature is nobody else's pen data.
            error = source.connectUsbPad(pad.usb, !shared, opened.transport);
        } else if (!source.tlsLibrariesPresent || !source.tlsLibrariesPresent()) {
            // An unset tlsLibrariesPresent counts as missing libraries, and the TLS connect is
            // never tried.
            opened.failure = connectFailed + "the TLS libraries (OpenSSL 3) are missing";
            return opened;
        } else {
            error = source.connectTlsPad(pad.tlsPath, TlsOpening::session, opened.transport);
        }
    } catch (...) {
        opened.transport.reset();
        // A removal thrown while connecting is kept apart from other failures, so that notOpened
        // can give it its own status.
        if (isRemoval(std::current_exception())) {
            opened.removed = true;
            opened.failure = "the pad " + path + " was removed while connecting";
        } else {
            opened.failure = connectFailed + failureDescription(std::current_exception());
        }
        return opened;
    }
    if (error) {
        opened.transport.reset();
        // Only a sharing violation marks the pad busy; every other error code is a plain failure
        // with its category and value.
        opened.busy = error == Win32::make_win32api_error(Win32::ERROR_SHARING_VIOLATION_CODE);
        opened.failure = connectFailed + error.message() + " (" + error.category().name() + ":" +
                         std::to_string(error.value()) + ")";
    }
    return opened;
}

PadNames readPadNames(Kiv::Interface& transport) {
    Kiv::Protocol protocol(transport);
    // Waits until the pad is ready to answer a Get of the Information report before reading it.
    Kiv::ProtocolHelper::waitForStatusToSend(protocol, Kiv::ReportId::Information,
                                             Kiv::opDirection::Get,
                                             Kiv::ProtocolHelper::statusRetryDelay);
    PadNames names;
    names.model = padText(protocol.getInformation().modelName);
    Kiv::ReportLengths lengths{};
    // The serial is read only when the transport knows its report lengths, and stays none when
    // readPadSerial finds none.
    if (transport.getReportCountLengths(lengths)) {
        if (const auto serial = readPadSerial(protocol, lengths)) {
            names.serial = serial->text;
        }
    }
    return names;
}

std::variant<PickedPad, NoPick> pickPad(const PadSource& source, const std::string& wanted) {
    std::vector<FoundPad> pads;
    try {
        // A listing that throws becomes a failure status instead of an exception for the caller.
        pads = findPads(source);
    } catch (...) {
        return NoPick{ExitStatus::failure,
                      "listing the pads failed: " + failureDescription(std::current_exception())};
    }
    if (wanted.empty()) {
        return firstFree(source, pads);
    }
    // An exact path is matched before any other reading of the text, so a path that would also fit
    // ids or a serial wins.
    for (const FoundPad& pad : pads) {
        if (pad.path() == wanted) {
            return openNamed(source, pad);
        }
    }
    // A path has a slash: no pad is opened to look for it as a serial.
    if (wanted.find('/') != std::string::npos) {
        return NoPick{ExitStatus::noPad, "no pad at " + wanted};
    }
    // Anything not shaped as ids is taken as a serial, which opens every pad in turn.
    if (!looksLikeIds(wanted)) {
        return bySerial(source, pads, wanted);
    }
    // Ids are matched on discovery data alone; only the one pad that fits is then opened.
    std::vector<const FoundPad*> fitting;
    for (const FoundPad& pad : pads) {
        if (idsFit(pad, wanted)) {
            fitting.push_back(&pad);
        }
    }
    if (fitting.empty()) {
        return NoPick{ExitStatus::noPad, "no pad has the ids " + wanted};
    }
    if (fitting.size() > 1) {
        std::vector<std::string> paths;
        for (const FoundPad* pad : fitting) {
            paths.push_back(pad->path());
        }
        return ambiguous(wanted, paths);
    }
    return openNamed(source, *fitting.front());
}

std::vector<ListedPad> listPads(const PadSource& source) {
    std::vector<ListedPad> listed;
    // Each pad is opened exclusively first; a busy HID pad is opened again shared to read its
    // names, while a busy TLS pad stays unread.
    for (FoundPad& pad : findPads(source)) {
        ListedPad entry{std::move(pad), std::nullopt, std::nullopt, std::nullopt, {}};
        OpenedPad opened = openPad(source, entry.pad.choice);
        if (opened.busy) {
            entry.busy = true;
            if (entry.pad.choice.kind == DeviceKind::hid) {
                opened = openPad(source, entry.pad.choice, true);
            }
        } else if (opened.transport) {
            // busy stays none when the pad failed to open for another reason, and the failure is
            // shown instead.
            entry.busy = false;
        }
        if (opened.transport) {
            try {
                if (entry.pad.choice.kind == DeviceKind::tls) {
                    // A TLS pad's product id is only known once it is open, so it is read here for
                    // the listing.
                    entry.tlsProductId = opened.transport->getProductId();
                }
                entry.names = readPadNames(*opened.transport);
            } catch (...) {
                entry.failure = "reading the pad's Information and serial failed: " +
                                failureDescription(std::current_exception());
            }
        } else if (!opened.busy) {
            entry.failure = opened.failure;
        }
        listed.push_back(std::move(entry));
    }
    return listed;
}

std::string listText(const std::vector<ListedPad>& pads) {
    std::string out;
    for (const ListedPad& entry : pads) {
        // A failure is shown before busy; every other entry shows as free.
        const std::string state = !entry.failure.empty() ? "failed: " + entry.failure
                                  : entry.busy == true   ? "busy"
                                                         : "free";
        out += entry.pad.path() + '\t' + entry.pad.kind() + '\t' + orDash(entry.pad.ids()) + '\t' +
               orDash(entry.names ? std::optional(entry.names->model) : std::nullopt) + '\t' +
               orDash(entry.names ? entry.names->serial : std::nullopt) + '\t' + state + '\n';
    }
    return out;
}

std::string listJson(const std::vector<ListedPad>& pads) {
    std::string out = "[";
    for (const ListedPad& entry : pads) {
        // A size of 1 means only "[" has been written so far, so the first object gets no comma.
        out += out.size() == 1 ? "\n" : ",\n";
        const auto ids = entry.pad.ids();
        out += "  {\"path\":";
        appendJsonText(out, entry.pad.path());
        out += ",\"kind\":";
        appendJsonText(out, entry.pad.kind());
        out += ",\"ids\":";
        appendJsonValue(out, ids);
        out += ",\"vendorId\":";
        // ids() always gives the 14-character "vvvv:pppp:rrrr", so 0, 5 and 10 start its fields;
        // "2b7a:00a1:0100" gives "2b7a", "00a1" and "0100".
        appendJsonValue(out, ids ? std::optional(ids->substr(0, 4)) : std::nullopt);
        out += ",\"productId\":";
        // A TLS pad has no ids, so its productId comes from the product id read while listing, in
        // the same hex form.
        appendJsonValue(out, ids                  ? std::optional(ids->substr(5, 4))
                             : entry.tlsProductId ? std::optional(hex4(*entry.tlsProductId))
                                                  : std::nullopt);
        out += ",\"release\":";
        appendJsonValue(out, ids ? std::optional(ids->substr(10, 4)) : std::nullopt);
        out += ",\"model\":";
        appendJsonValue(out, entry.names ? std::optional(entry.names->model) : std::nullopt);
        out += ",\"serial\":";
        appendJsonValue(out, entry.names ? entry.names->serial : std::nullopt);
        out += ",\"busy\":";
        // busy is null when it could not be told.
        out += entry.busy ? (*entry.busy ? "true" : "false") : "null";
        out += ",\"error\":";
        appendJsonValue(out, entry.failure.empty() ? std::nullopt : std::optional(entry.failure));
        out += '}';
    }
    // An empty list gives "[]" on one line.
    out += out.size() == 1 ? "]\n" : "\n]\n";
    return out;
}

} // namespace Tabrix::Kivutilities::Sign
