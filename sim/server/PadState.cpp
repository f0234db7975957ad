/*
 * Builds the outside view of pads. countOpens tallies the live connections in the ConnectionTable
 * that point at a pad, and activeFaults turns the fault settings of the pad and its model into
 * command-style words. padsAsJson writes every pad as one JSON object through writePad, which
 * calls both. quoted escapes every string value that goes into the JSON.
 */
#include "sim/server/PadState.h"

#include "sim/server/ServerLog.h"

#include <sstream>

namespace Tabrix::Kivsim {
namespace {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // The unsigned copy keeps bytes above 0x7F from comparing as negative, and so below 0x20,
        // where char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Writes one pad as a JSON object. Open counts, status and pen mode appear only while the pad is
// present, and each transport path and the TLS fields appear only when the pad has that interface.
// faults is always an array, and signer is either the script's step texts or null.
void writePad(std::ostream& json, PadRuntime& pad, const ConnectionTable& connections) {
    auto& model = pad.model();
    const auto& spec = pad.spec();
    json << "{\"name\":" << quoted(pad.name())
         << ",\"model\":" << quoted(escapedPadText(spec.modelName))
         << ",\"kind\":" << quoted(kindName(spec.kind)) << ",\"vendorId\":" << spec.vendorId
         << ",\"productId\":" << spec.productId << ",\"screen\":[" << spec.screenWidth << ","
         << spec.screenHeight << "],\"present\":" << (pad.present() ? "true" : "false");
    if (pad.present()) {
        const auto opens = countOpens(connections, pad);
        json << ",\"status\":" << int(model.peekStatus()) << ",\"penMode\":" << int(model.penMode())
             << ",\"hidOpens\":" << opens.hid << ",\"pipeOpens\":" << opens.pipe
             << ",\"pendingReads\":" << opens.pendingReads
             << ",\"slowWrites\":" << opens.slowWrites;
    }
    if (pad.hasHid()) {
        json << ",\"hidPath\":" << quoted(narrow(pad.hidPath()));
    }
    if (pad.hasBulk()) {
        json << ",\"bulkPath\":" << quoted(narrow(pad.bulkPath()));
    }
    if (const auto* tls = pad.tls()) {
        json << ",\"tlsPath\":" << quoted(narrow(pad.tlsPath()))
             << ",\"outOfBandStatus\":" << tls->status()
             << ",\"session\":" << (tls->established() ? "true" : "false")
             << ",\"sessions\":" << tls->sessionsServed()
             << ",\"records\":" << quoted(recordModeName(tls->recordMode()));
    }
    json << ",\"screenFile\":" << quoted(pad.screenPath().string())
         << ",\"shows\":" << quoted(model.screenDescription())
         << ",\"lastImageRejected\":" << quoted(model.lastImageError()) << ",\"faults\":[";
    const auto faults = activeFaults(pad);
    // A comma goes before every element but the first, so an empty list gives [].
    for (std::size_t i = 0; i < faults.size(); ++i) {
        json << (i == 0 ? "" : ",") << quoted(faults[i]);
    }
    json << "],\"signer\":";
    if (const auto* const script = pad.script()) {
        json << "[";
        for (std::size_t i = 0; i < script->steps().size(); ++i) {
            json << (i == 0 ? "" : ",") << quoted(script->steps()[i].what);
        }
        json << "]";
    } else {
        json << "null";
    }
    json << "}";
}

} // namespace

// Each callback adds a bool, so a matching session counts 1: it must point at this very pad
// object, its link must be live and its connection not dead. HID sessions go to hid, while plain
// and TLS pipe sessions both go to pipe and their held writes to slowWrites. Only TLS pipe readers
// feed pendingReads.
PadOpens countOpens(const ConnectionTable& connections, const PadRuntime& pad) {
    PadOpens opens;
    // Returns a counting callback bound to one field, so the same rule serves all three session
    // types, each passed as a PadSession.
    const auto count = [&pad](int& into) {
        return [&pad, &into](const Connection& connection, const PadSession& session) {
            into += session.link.pad == &pad && session.link.live() && !connection.dead;
        };
    };
    connections.forEachWith<HidSession>(count(opens.hid));
    connections.forEachWith<PipeSession>(count(opens.pipe));
    connections.forEachWith<PipeSession>(
        [&](const Connection& connection, const PipeSession& session) {
            opens.slowWrites += session.link.pad == &pad && session.link.live() &&
                                !connection.dead && session.slowWrite.has_value();
        });
    connections.forEachWith<TlsPipeSession>(count(opens.pipe));
    connections.forEachWith<TlsPipeSession>(
        [&](const Connection& connection, const TlsPipeSession& session) {
            opens.slowWrites += session.link.pad == &pad && session.link.live() &&
                                !connection.dead && session.slowWrite.has_value();
        });
    connections.forEachWith<TlsPipeReader>(
        [&](const Connection& connection, const TlsPipeReader& reader) {
            opens.pendingReads += reader.link.pad == &pad && reader.link.live() &&
                                  !connection.dead && reader.pending.has_value();
        });
    return opens;
}

// Faults are listed in a fixed order: the model's held status, then each refused report id, then
// the pad's fault switches, and last an armed unplug trigger.
std::vector<std::string> activeFaults(PadRuntime& pad) {
    auto& model = pad.model();
    std::vector<std::string> faults;
    if (model.heldStatus()) {
        faults.push_back("busy " + hex(*model.heldStatus()));
    }
    for (const auto id : model.refusedReports()) {
        faults.push_back("refuse " + hex(id));
    }
    const auto& f = pad.faults();
    if (f.refuseBulk) {
        faults.push_back("refuse bulk");
    }
    if (pad.bulkHalted()) {
        faults.push_back("bulk pipe halted");
    }
    if (f.silentHandshake) {
        faults.push_back("silent handshake");
    }
    if (f.silentReport) {
        // A negative report id means every report is silenced and gives "silent all"; any other id
        // is written in hex.
        faults.push_back(*f.silentReport < 0 ? "silent all" : "silent " + hex(*f.silentReport));
    }
    if (f.shortReport) {
        // The report id in hex comes first, then the cut length in decimal, so a shortLength of 3
        // ends the text with " 3".
        faults.push_back("short " + hex(*f.shortReport) + " " + std::to_string(f.shortLength));
    }
    if (f.garbledReport) {
        faults.push_back("garble " + hex(*f.garbledReport));
    }
    if (f.bulkBytesPerSecond > 0) {
        faults.push_back("slow " + std::to_string(f.bulkBytesPerSecond));
    }
    if (f.stallOut) {
        faults.push_back("stall out");
    }
    if (f.badLength) {
        faults.push_back("badlength");
    }
    if (f.power != Platform::PowerState::D0) {
        faults.push_back("power D3");
    }
    if (model.unplugTrigger().armed()) {
        faults.push_back("unplug " + model.unplugTrigger().describe());
    }
    return faults;
}

// Each pad object starts on a new line after "[" or a comma, and the closing "]" gets its own
// line. An empty pad list yields "[", a newline, "]" and a newline.
std::string padsAsJson(const std::vector<std::unique_ptr<PadRuntime>>& pads,
                       const ConnectionTable& connections) {
    std::ostringstream json;
    json << "[";
    for (std::size_t i = 0; i < pads.size(); ++i) {
        json << (i == 0 ? "\n" : ",\n");
        writePad(json, *pads[i], connections);
    }
    json << "\n]\n";
    return json.str();
}

} // namespace Tabrix::Kivsim
