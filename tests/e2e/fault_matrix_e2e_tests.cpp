// The fault matrix: every program against every fault kivsim injects, each at the moment that
// hurts most, one table row a cell. A cell bounds the program's time (a hang fails it),
// compares what the program prints or shows with its specified text and exit status, and then
// checks the simulator: no pad left open by the program or a holder, and once healed the
// pads serve the next program.

#include "e2e/InkviewTable.h"
#include "e2e/ProgramRun.h"
#include "e2e/ProgramText.h"
#include "support/simprocess/SimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Tabrix::Kivutilities::Testing {
namespace {

using namespace std::chrono_literals;
using Tabrix::Testing::SimProcess;
using Clock = std::chrono::steady_clock;

// --- the pads a cell plays, and their lines ------------------------------------------------

const std::string monoId = "2b7a:00a1:0100  - ";
const std::string colourId = "2b7a:00a5:0203  - ";
const std::string tlsId = "kivsim/tls/tls - ";
const std::string monoModel = "KIV-M320   fw: 1.0a - ";
const std::string colourModel = "KIV-C800   fw: 1.10.7 - ";
const std::string tlsModel = "KIV-T800   fw: 3.02.7 - ";
const std::string failed = "  - failed (exception) ";
const std::string removed = failed + "device_removed_error";
const std::string timedOut = failed + "timeout_error";
const std::string notFunctioning =
    failed + "HidD_SetFeature: A device attached to the system is not functioning.";
const std::string semaphoreTimeout =
    failed + "HidD_GetFeature: The semaphore timeout period has expired.";
const std::string shortAnswer =
    failed + "HidD_GetFeature: A device attached to the system is not functioning.";
const std::string garbledAnswer = failed + "report id doesn't match the id asked for";
const std::string connectHeld = "connect failed win32api:32";
// A pad whose model would retitle the operator's terminal, and whose Eserial (painted on its
// screen) would clear it; the programs show every such byte as '?'.
const std::string hostileMono = "mono,model=\\x1b]2;P\\x07\\x1b[J,eserial=\\x1b[2J\\x1b]2;PWN\\x07";
const std::string hostileModel = "?]2;P??[J  fw: 1.0a - ";
const std::string noTlsLibraries = "cannot connect as TLS dll not present: kivsim/tls/tls";

const std::string tinyBlock = failed + "image block size 1 is too small (a pad takes at least 253)";

// A cell's pad is a preset, or a preset with keys after it ("mono,block=4"): its name is the
// preset's.
std::string padName(const std::string& description) {
    return description.substr(0, description.find(','));
}

// What wipecon prints for each pad once the pad is healed.
std::string wipedLine(const std::string& description) {
    if (description == hostileMono) {
        return monoId + hostileModel + "done";
    }
    const std::string pad = padName(description);
    if (pad == "mono") {
        return monoId + monoModel + "done";
    }
    if (pad == "colour") {
        return colourId + colourModel + "done";
    }
    return tlsId + tlsModel + "done";
}

// --- the table ----------------------------------------------------------------------------

enum class Kind { console, window, padcast, inkview, sign };

struct Program {
    const char* name = "";
    Kind kind = Kind::console;
    const char* caption = ""; // runner programs
};

const Program rollcall{"rollcall", Kind::console, "Orvane Kiv Series - Identify Tablets"};
const Program identify{"Identify", Kind::window, "Orvane Kiv Series - Identify Tablets"};
const Program wipecon{"wipecon", Kind::console, "Orvane Kiv Series - Clear Tablet Screens"};
const Program wipe{"wipe", Kind::window, "Orvane Kiv Series - Clear Tablet Screens"};
const Program refreshcon{"refreshcon", Kind::console, "Orvane Kiv Series - Soft Reset"};
const Program refresh{"refresh", Kind::window, "Orvane Kiv Series - Soft Reset"};
const Program rebootcon{"rebootcon", Kind::console, "Orvane Kiv Series - Hardware Reset"};
const Program reboot{"reboot", Kind::window, "Orvane Kiv Series - Hardware Reset"};
const Program padcast{"padcast", Kind::padcast, ""};
const Program inkview{"inkview", Kind::inkview, ""};
const Program sign{"sign", Kind::sign, ""};

struct Cell {
    Program program;
    std::string fault;             // the test's name after the program's
    std::vector<std::string> pads; // kivsim --pad descriptions
    // `kivsim ctl` commands before the program starts (an armed unplug fires at its moment);
    // for inkview, `during` ones once every row shows pen data.
    std::vector<std::string> before;
    std::vector<std::string> during;
    std::string heldExclusively; // a HID path another process holds while the program runs
    bool withoutTls = false;     // the TLS libraries hidden
    // What the program says: runner programs, each pad's line; padcast, its boxes
    // ("box TITLE: TEXT (ICON)") then each pad's screen ("NAME: DESCRIPTION"); inkview, each
    // row's device and status cells at the end ("DEVICE | STATUS"); sign, its lines on
    // standard error.
    std::vector<std::string> expected;
    int exitCode = 0;
    std::chrono::seconds limit = 20s;
};

// A row: the fault's name, the pads, the `kivsim ctl` commands before the run, what the
// program says; the helpers below add the rest.
Cell row(std::string fault, std::vector<std::string> pads, std::vector<std::string> before,
         std::vector<std::string> expected, int exitCode = 0) {
    Cell cell;
    cell.fault = std::move(fault);
    cell.pads = std::move(pads);
    cell.before = std::move(before);
    cell.expected = std::move(expected);
    cell.exitCode = exitCode;
    return cell;
}

Cell heldExclusively(Cell cell, std::string path) {
    cell.heldExclusively = std::move(path);
    return cell;
}

Cell withoutTls(Cell cell) {
    cell.withoutTls = true;
    return cell;
}

// A pad whose pen starts sealed and that refuses every pen mode, so its pen stays sealed.
const std::string sealedMono = "mono,encryption=v1,sealedpen=yes";

// The looping trace (0.3 s) twenty times over, as signer steps.
std::string sealedSigner() {
    std::string command = std::string("sign mono ") + KIV_LOOP_TRACE;
    for (int i = 1; i < 20; ++i) {
        command += std::string(" then ") + KIV_LOOP_TRACE;
    }
    return command;
}

// inkview's faults that come once the pen data flows.
Cell duringPen(Cell cell, std::vector<std::string> during) {
    cell.during = std::move(during);
    return cell;
}

void PrintTo(const Cell& cell, std::ostream* out) {
    *out << cell.program.name << " " << cell.fault;
}

// Rows of one program, or of a console and window pair that do the same to each pad.
class Rows {
public:
    Rows(std::vector<Cell>& cells, std::vector<Program> programs)
        : cells_(cells), programs_(std::move(programs)) {}
    void operator()(const Cell& cell) const {
        for (const auto& program : programs_) {
            cells_.push_back(cell);
            cells_.back().program = program;
        }
    }

private:
    std::vector<Cell>& cells_;
    std::vector<Program> programs_;
};

const std::string mono = "mono";
const std::string heldMono = "kivsim/mono/hid";
// A pad whose report-length table lists a 4-byte ImageDataBlock: one byte a report.
const std::string tinyBlockMono = "mono,block=4";

// The runner programs' status when a pad's line says it failed.
constexpr int padFailed = 1;

std::vector<Cell> identifyCells() {
    std::vector<Cell> cells;
    const Rows add(cells, {rollcall, identify});
    add(row("UnplugMidImageBlocks", {mono}, {"unplug mono after 0x26 3"},
            {monoId + monoModel + removed}, padFailed));
    add(row("UnplugMidBulkImage", {"colour"}, {"unplug colour after bulk 100000"},
            {colourId + colourModel + removed}, padFailed));
    add(row("UnplugMidTlsHandshake", {"tls"}, {"unplug tls after handshake"},
            {"kivsim/tls/tls" + removed}, padFailed));
    add(row("UnplugMidTlsImage", {"tls"}, {"unplug tls after bulk 100000"},
            {tlsId + tlsModel + removed}, padFailed));
    add(row("StatusStuckBusy", {mono}, {"busy mono"}, {monoId + monoModel + timedOut}, padFailed));
    // A TLS pad's out-of-band status stays busy too: the session never opens.
    add(row("TlsStatusStuckBusy", {"tls"}, {"busy tls"}, {"kivsim/tls/tls" + timedOut}, padFailed));
    // The cut-off picture is ended: once healed, the pad serves the next program.
    add(row("RefusedImageBlock", {mono}, {"refuse mono 0x26"},
            {monoId + monoModel + notFunctioning}, padFailed));
    add(row("TinyImageBlock", {tinyBlockMono}, {}, {monoId + monoModel + tinyBlock}, padFailed));
    // The picture is given up after its first 64 KiB write's bound: 1 s plus 0.66 s.
    add(row("StalledBulkPipe", {"colour"}, {"stall colour out"},
            {colourId + colourModel + timedOut}, padFailed));
    add(row("SilentCapability", {mono}, {"silent mono 0x09"}, {monoId + semaphoreTimeout},
            padFailed));
    // A TLS request is given up after its answer time.
    add(row("TlsSilentCapability", {"tls"}, {"silent tls 0x09"}, {tlsId + timedOut}, padFailed));
    add(row("ShortCapability", {mono}, {"short mono 0x09"}, {monoId + shortAnswer}, padFailed));
    add(row("GarbledCapability", {mono}, {"garble mono 0x09"}, {monoId + garbledAnswer},
            padFailed));
    add(row("SlowBulkPipe", {"colour"}, {"slow colour 400000"}, {colourId + colourModel + "ok"}));
    // The pad takes none of the handshake's records: the write is given up after its bound,
    // and the other pad is served meanwhile.
    add(row("TlsStalledOut", {mono, "tls"}, {"stall tls out"},
            {monoId + monoModel + "ok", "kivsim/tls/tls" + timedOut}, padFailed));
    add(heldExclusively(row("HeldByAnotherProcess", {mono}, {}, {monoId + connectHeld}, padFailed),
                        heldMono));
    add(withoutTls(row("TlsLibrariesMissing", {mono, "tls"}, {},
                       {monoId + monoModel + "ok", noTlsLibraries}, padFailed)));
    add(row("ControlBytesInPadTexts", {hostileMono}, {}, {monoId + hostileModel + "ok"}));
    return cells;
}

std::vector<Cell> clearCells() {
    std::vector<Cell> cells;
    const Rows add(cells, {wipecon, wipe});
    add(row("UnplugAfterTheErase", {mono}, {"unplug mono after 0x20 1"},
            {monoId + monoModel + removed}, padFailed));
    add(row("UnplugMidTlsHandshake", {"tls"}, {"unplug tls after handshake"},
            {"kivsim/tls/tls" + removed}, padFailed));
    // The Information Get passes in any status; the pad refuses the erase while it is busy.
    add(row("StatusStuckBusy", {mono}, {"busy mono"}, {monoId + monoModel + notFunctioning},
            padFailed));
    add(row("RefusedErase", {mono}, {"refuse mono 0x20"}, {monoId + monoModel + notFunctioning},
            padFailed));
    add(row("SilentInformation", {mono}, {"silent mono 0x08"}, {monoId + semaphoreTimeout},
            padFailed));
    add(row("ShortInformation", {mono}, {"short mono 0x08"}, {monoId + shortAnswer}, padFailed));
    add(row("GarbledInformation", {mono}, {"garble mono 0x08"}, {monoId + garbledAnswer},
            padFailed));
    add(row("TlsStalledOut", {mono, "tls"}, {"stall tls out"},
            {monoId + monoModel + "done", "kivsim/tls/tls" + timedOut}, padFailed));
    add(heldExclusively(row("HeldByAnotherProcess", {mono}, {}, {monoId + connectHeld}, padFailed),
                        heldMono));
    add(withoutTls(row("TlsLibrariesMissing", {mono, "tls"}, {},
                       {monoId + monoModel + "done", noTlsLibraries}, padFailed)));
    add(row("ControlBytesInPadTexts", {hostileMono}, {}, {monoId + hostileModel + "done"}));
    return cells;
}

std::vector<Cell> softResetCells() {
    std::vector<Cell> cells;
    const Rows add(cells, {refreshcon, refresh});
    add(row("UnplugDuringTheReadyWait", {mono}, {"unplug mono after 0x04 1"}, {monoId + removed},
            padFailed));
    add(row("UnplugMidTlsHandshake", {"tls"}, {"unplug tls after handshake"},
            {"kivsim/tls/tls" + removed}, padFailed));
    add(row("StatusStuckBusy", {mono}, {"busy mono"}, {monoId + timedOut}, padFailed));
    add(row("RefusedReset", {mono}, {"refuse mono 0x04"}, {monoId + notFunctioning}, padFailed));
    add(row("SilentStatus", {mono}, {"silent mono 0x03"}, {monoId + semaphoreTimeout}, padFailed));
    add(row("ShortStatus", {mono}, {"short mono 0x03"}, {monoId + shortAnswer}, padFailed));
    add(row("GarbledStatus", {mono}, {"garble mono 0x03"}, {monoId + garbledAnswer}, padFailed));
    add(heldExclusively(row("HeldByAnotherProcess", {mono}, {}, {monoId + connectHeld}, padFailed),
                        heldMono));
    add(withoutTls(row("TlsLibrariesMissing", {mono, "tls"}, {}, {monoId + "done", noTlsLibraries},
                       padFailed)));
    return cells;
}

std::vector<Cell> hardwareResetCells() {
    std::vector<Cell> cells;
    const Rows add(cells, {rebootcon, reboot});
    // A reset makes the pad leave the bus: one pulled as it takes the reset reads as reset.
    add(row("UnplugAtTheReset", {mono}, {"unplug mono after 0x04 1"}, {monoId + "done"}));
    // The reset is taken in every status, and nothing is read before it.
    add(row("StatusStuckBusy", {mono}, {"busy mono"}, {monoId + "done"}));
    add(row("ShortStatus", {mono}, {"short mono 0x03"}, {monoId + "done"}));
    add(row("GarbledStatus", {mono}, {"garble mono 0x03"}, {monoId + "done"}));
    add(row("RefusedReset", {mono}, {"refuse mono 0x04"}, {monoId + notFunctioning}, padFailed));
    add(row("SilentReset", {mono}, {"silent mono 0x04"},
            {monoId + failed + "HidD_SetFeature: The semaphore timeout period has expired."},
            padFailed));
    add(heldExclusively(row("HeldExclusively", {mono}, {}, {monoId + connectHeld}, padFailed),
                        heldMono));
    add(withoutTls(row("TlsLibrariesMissing", {mono, "tls"}, {}, {monoId + "done", noTlsLibraries},
                       padFailed)));
    return cells;
}

std::string padcastBox(const std::string& text) {
    return "box padcast: " + text + " (error)";
}

std::vector<Cell> padcastCells() {
    const std::string white = "white";
    const std::string removedBox = padcastBox("Error: device_removed_error");
    std::vector<Cell> cells;
    const Rows add(cells, {padcast});
    // A failure's status is its code's low byte; -1 (any other failure) gives 255.
    add(row("UnplugMidImageBlocks", {mono}, {"unplug mono after 0x26 3"},
            {removedBox, "mono: " + white}, 255));
    add(row("UnplugMidBulkImage", {"colour"}, {"unplug colour after bulk 100000"},
            {removedBox, "colour: " + white}, 255));
    add(row("UnplugMidTlsHandshake", {"tls"}, {"unplug tls after handshake"},
            {removedBox, "tls: " + white}, 255));
    add(row("UnplugMidTlsImage", {"tls"}, {"unplug tls after bulk 100000"},
            {removedBox, "tls: " + white}, 255));
    add(row("StatusStuckBusy", {mono}, {"busy mono"},
            {padcastBox("Error: timeout_error"), "mono: " + white}, 255));
    add(row("TlsStatusStuckBusy", {"tls"}, {"busy tls"},
            {padcastBox("Error: timeout_error"), "tls: " + white}, 255));
    add(row("TlsSilentCapability", {"tls"}, {"silent tls 0x09"},
            {padcastBox("Error: timeout_error"), "tls: " + white}, 255));
    add(row("RefusedImageBlock", {mono}, {"refuse mono 0x26"},
            {padcastBox("Error: win32api:31\nA device attached to the system is not functioning.\n"
                        "HidD_SetFeature"),
             "mono: " + white},
            31));
    add(row("TinyImageBlock", {tinyBlockMono}, {},
            {padcastBox("Error: image block size 1 is too small (a pad takes at least 253)"),
             "mono: " + white},
            255));
    add(row("SilentCapability", {mono}, {"silent mono 0x09"},
            {padcastBox(
                 "Error: win32api:121\nThe semaphore timeout period has expired.\nHidD_GetFeature"),
             "mono: " + white},
            121));
    add(row("ShortCapability", {mono}, {"short mono 0x09"},
            {padcastBox("Error: win32api:31\nA device attached to the system is not functioning.\n"
                        "HidD_GetFeature"),
             "mono: " + white},
            31));
    add(row("GarbledCapability", {mono}, {"garble mono 0x09"},
            {padcastBox("Error: report id doesn't match the id asked for"), "mono: " + white},
            255));
    add(row("SlowBulkPipe", {"colour"}, {"slow colour 400000"},
            {"colour: picture in 24-bit colour over bulk"}));
    // The picture is given up after its first 64 KiB write's bound: 1 s plus 0.66 s.
    add(row("StalledBulkPipe", {"colour"}, {"stall colour out"},
            {padcastBox("Error: timeout_error"), "colour: " + white}, 255));
    add(row("TlsStalledOut", {"tls"}, {"stall tls out"},
            {padcastBox("Error: timeout_error"), "tls: " + white}, 255));
    add(heldExclusively(row("HeldByAnotherProcess", {mono}, {}, {"mono: " + white}), heldMono));
    add(withoutTls(row("TlsLibrariesMissing", {mono, "tls"}, {},
                       {"mono: picture in monochrome zlib", "tls: " + white})));
    return cells;
}

std::vector<Cell> inkviewCells() {
    const std::string getNotFunctioning =
        "system error: HidD_GetFeature: A device attached to the system is not functioning. "
        "win32api:31 A device attached to the system is not functioning.";
    std::vector<Cell> cells;
    const Rows add(cells, {inkview});
    add(duringPen(row("UnplugMidPenStream", {mono}, {}, {"KIV-M320 | removed"}), {"unplug mono"}));
    add(row("UnplugMidTlsHandshake", {"tls"}, {"unplug tls after handshake"},
            {"kivsim/tls/tls | removed"}));
    add(duringPen(row("UnplugMidTlsPenStream", {"tls"}, {}, {"KIV-T800 | removed"}),
                  {"unplug tls"}));
    add(row("StatusStuckBusy", {mono}, {"busy mono"}, {"KIV-M320 | connected"}));
    add(row("TlsStatusStuckBusy", {"tls"}, {"busy tls"},
            {"kivsim/tls/tls | runtime error: timeout_error"}));
    add(row("TlsStalledOut", {mono, "tls"}, {"stall tls out"},
            {"KIV-M320 | connected", "kivsim/tls/tls | runtime error: timeout_error"}));
    // Only the Information report is needed: without the capability or a pen mode the pen
    // data still comes.
    add(row("RefusedInformation", {mono}, {"refuse mono 0x08"},
            {"2b7a:00a1:0100 | " + getNotFunctioning}));
    add(row("SilentInformation", {mono}, {"silent mono 0x08"},
            {"2b7a:00a1:0100 | system error: HidD_GetFeature: The semaphore timeout period has "
             "expired. win32api:121 The semaphore timeout period has expired."}));
    add(row("ShortInformation", {mono}, {"short mono 0x08"},
            {"2b7a:00a1:0100 | " + getNotFunctioning}));
    add(row("GarbledInformation", {mono}, {"garble mono 0x08"},
            {"2b7a:00a1:0100 | runtime error: report id doesn't match the id asked for"}));
    add(row("RefusedPenModeAndSilentCapability", {mono}, {"refuse mono 0x32", "silent mono 0x09"},
            {"KIV-M320 | connected"}));
    // Its pen cells say "sealed" (inkview's own tests look at them).
    add(row("SealedPenMode", {sealedMono}, {"refuse mono 0x32"}, {"KIV-M320 | connected"}));
    add(heldExclusively(row("HeldByAnotherProcess", {mono}, {},
                            {"2b7a:00a1:0100 | connect failed: The process cannot access the "
                             "file because it is being used by another process."}),
                        heldMono));
    add(withoutTls(row("TlsLibrariesMissing", {mono, "tls"}, {},
                       {"KIV-M320 | connected", "kivsim/tls/tls | No OpenSSL libraries"})));
    add(row("ControlBytesInPadTexts", {hostileMono}, {}, {"?]2;P??[J | connected"}));
    // A pen frame of 8 bytes, too short for its sample.
    add(duringPen(row("ShortTlsPenFrame", {"tls"}, {},
                      {"KIV-T800 | runtime error: decodeReport(): the ForwardIterator did not "
                       "have enough elements to decode the requested InputReport"}),
                  {"frame tls 0000000801040000"}));
    return cells;
}

// sign, headless on the cell's first pad, without a signer (the pad's pen plays a pause and
// is then away), its SVG asked for: no cell writes it.
constexpr const char* signTimeout = "6";

std::vector<Cell> signCells() {
    const std::string said = "sign: ";
    const std::string monoGone = said + "the pad kivsim/mono/hid was removed; nothing written";
    const std::string setNotFunctioning =
        "HidD_SetFeature: A device attached to the system is not functioning. (win32api:31)";
    const std::string clearFailed =
        said + "clearing the pad's screen (EraseScreen) failed: " + setNotFunctioning;
    const std::string readFailed =
        said + "reading the pad's Capability, Information and Uid failed: ";
    const std::string tlsConnectTimeout = said + "connect(kivsim/tls/tls) failed: timeout_error";
    std::vector<Cell> cells;
    const Rows add(cells, {sign});
    add(row("NoSignature", {mono}, {},
            {said + "no OK within " + signTimeout + " s; nothing written"}, 4));
    add(row("UnplugMidPenStream", {mono}, {"unplug mono after 0x32 1"}, {monoGone}, 5));
    add(row("UnplugMidImageBlocks", {mono}, {"unplug mono after 0x26 1"}, {monoGone}, 5));
    add(row("UnplugMidTlsHandshake", {"tls"}, {"unplug tls after handshake"},
            {said + "the pad kivsim/tls/tls was removed while connecting; nothing written"}, 5));
    add(row("UnplugMidTlsPenStream", {"tls"}, {"unplug tls after 0x32 1"},
            {said + "the pad kivsim/tls/tls was removed; nothing written"}, 5));
    add(row("StatusStuckBusy", {mono}, {"busy mono"},
            {said + "sending the prompt screen failed: timeout_error", clearFailed}, 1));
    add(row("TlsStatusStuckBusy", {"tls"}, {"busy tls"}, {tlsConnectTimeout}, 1));
    add(row("TlsStalledOut", {"tls"}, {"stall tls out"}, {tlsConnectTimeout}, 1));
    add(row("RefusedCapability", {mono}, {"refuse mono 0x09"},
            {readFailed + "HidD_GetFeature: A device attached to the system is not functioning. "
                          "(win32api:31)"},
            1));
    add(row("GarbledInformation", {mono}, {"garble mono 0x08"},
            {readFailed + "report id doesn't match the id asked for"}, 1));
    // The record names the pad by its serial: a pad that refuses it gets no prompt.
    add(row("RefusedEserial", {mono}, {"refuse mono 0x0F"},
            {said + "reading the pad's serial (Eserial or Uid2) failed: HidD_GetFeature: A "
                    "device attached to the system is not functioning. (win32api:31)"},
            1));
    // The cut-off picture is ended, so the pad takes the clearing after it.
    add(row("RefusedImageBlock", {mono}, {"refuse mono 0x26"},
            {said + "sending the prompt screen failed: " + setNotFunctioning}, 1));
    add(row("TinyImageBlock", {tinyBlockMono}, {},
            {said + "sending the prompt screen failed: image block size 1 is too small (a pad "
                    "takes at least 253)"},
            1));
    add(row("StalledBulkPipe", {"colour"}, {"stall colour out"},
            {said + "sending the prompt screen failed: timeout_error"}, 1));
    // Without a pen mode the plain pen reports still come: the capture runs until its time.
    add(row("RefusedPenMode", {mono}, {"refuse mono 0x32"},
            {said + "no OK within " + signTimeout + " s; nothing written"}, 4));
    // A pen that stays sealed is no signature: the first sealed report ends the capture.
    // Six seconds of pen: a shorter one could all come while the prompt is still being sent
    // (slow under the sanitizers), before the pen mode is asked for, and be skipped as stale.
    add(row("SealedPenMode", {sealedMono}, {"refuse mono 0x32", sealedSigner()},
            {said + "reading pen data failed: the pad sends its pen data sealed "
                    "(report 0x10) and it cannot be decrypted here"},
            1));
    // Named by --pad, a held pad is not passed over: every pad it may take is busy.
    add(heldExclusively(row("HeldByAnotherProcess", {mono}, {},
                            {said + "connect(kivsim/mono/hid) failed: The process cannot access "
                                    "the file because it is being used by another process. "
                                    "(win32api:32)"},
                            7),
                        heldMono));
    add(row("PadUnplugged", {mono}, {"unplug mono"}, {said + "no pad at kivsim/mono/hid"}, 6));
    add(withoutTls(row("TlsLibrariesMissing", {"tls"}, {},
                       {said + "connect(kivsim/tls/tls) failed: the TLS libraries (OpenSSL 3) "
                               "are missing"},
                       1)));
    return cells;
}

std::vector<Cell> allCells() {
    std::vector<Cell> cells;
    for (auto part : {identifyCells(), clearCells(), softResetCells(), hardwareResetCells(),
                      padcastCells(), inkviewCells(), signCells()}) {
        cells.insert(cells.end(), part.begin(), part.end());
    }
    return cells;
}

// --- running a cell -----------------------------------------------------------------------

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The screen description `list` gives a pad: "white", "picture in ...".
std::string screenOf(const std::string& list, const std::string& pad) {
    const auto start = list.find(pad + "/screen.png (");
    if (start == std::string::npos) {
        return "no screen line";
    }
    const auto open = list.find('(', start);
    const auto close = list.rfind(')', list.find('\n', open));
    return list.substr(open + 1, close - open - 1);
}

// inkview's tables, as its report hook writes them: each row's cells.
std::vector<std::vector<std::vector<std::string>>>
inkviewTables(const std::filesystem::path& path) {
    std::vector<std::vector<std::vector<std::string>>> tables;
    for (const auto& table : readInkviewTables(path)) {
        auto& rows = tables.emplace_back();
        for (const auto& row : table) {
            rows.push_back(row.cells);
        }
    }
    return tables;
}

std::vector<std::string> deviceAndStatus(const std::vector<std::vector<std::string>>& table) {
    std::vector<std::string> rows;
    for (const auto& cells : table) {
        rows.push_back(cells.size() > 1 ? cells[0] + " | " + cells[1] : "(short row)");
    }
    return rows;
}

bool showsPen(const std::vector<std::vector<std::string>>& table, std::size_t rows) {
    if (table.size() != rows) {
        return false;
    }
    for (const auto& cells : table) {
        if (cells.size() < 4 || cells[3].empty()) { // the X cell
            return false;
        }
    }
    return true;
}

class FaultMatrix : public testing::TestWithParam<Cell> {
protected:
    EnvironmentChanges environment(const SimProcess& sim, const ScratchFile& report) const {
        EnvironmentChanges changes = consoleEnvironment(sim.directory());
        const Cell& cell = GetParam();
        if (cell.withoutTls) {
            std::filesystem::create_directories(noTls_.path());
            changes["KIV_OPENSSL_DIR"] = noTls_.path().string();
        }
        if (cell.program.kind != Kind::console && cell.program.kind != Kind::sign) {
            changes["QT_QPA_PLATFORM"] = "offscreen";
            changes["KIV_MESSAGEBOX_REPORT"] = report.path().string();
        }
        if (cell.program.kind == Kind::inkview) {
            changes["KIV_MESSAGEBOX_REPORT"] = std::nullopt;
            changes["KIV_INKVIEW_REPORT"] = report.path().string();
            changes["KIV_INKVIEW_CLOSE_MS"] = std::nullopt;
        }
        return changes;
    }

    // Runs the program and compares what it said; the holder, if any, lets go after.
    void runProgramAndCompare(const SimProcess& sim) {
        const Cell& cell = GetParam();
        std::optional<SimProcess::Holder> holder;
        if (!cell.heldExclusively.empty()) {
            holder.emplace(sim.hold(cell.heldExclusively, true));
            ASSERT_EQ(holder->result(), 0);
        }
        for (const auto& command : cell.before) {
            sim.control(command);
        }
        const ScratchFile report(cell.program.kind == Kind::inkview ? "table.jsonl" : "box.json");
        std::vector<std::string> arguments;
        if (cell.program.kind == Kind::padcast) {
            arguments.push_back(KIV_DEMO_PICTURE);
        }
        if (cell.program.kind == Kind::sign) {
            const std::string pad = padName(cell.pads.front());
            arguments = {"--headless",
                         "--timeout",
                         signTimeout,
                         "--svg",
                         report.path().string(),
                         "--pad",
                         pad == "tls" ? "kivsim/tls/tls" : "kivsim/" + pad + "/hid"};
            // No signer's pen presses a button by chance.
            for (const auto& each : cell.pads) {
                sim.control("sign " + padName(each) + " pause 1");
            }
        }
        const auto started = Clock::now();
        ProgramRun run(cell.program.name, arguments, environment(sim, report));
        ProgramResult result;
        if (cell.program.kind == Kind::inkview) {
            result = watchInkview(sim, run, report.path());
        } else {
            result = run.wait(cell.limit);
        }
        const auto took = Clock::now() - started;
        EXPECT_LT(took, cell.limit) << "the program was killed after its time bound";
        EXPECT_EQ(result.exitCode, cell.exitCode) << result.err;

        switch (cell.program.kind) {
        case Kind::console:
            EXPECT_EQ(result.out, consoleOutput(cell.program.caption, cell.expected));
            EXPECT_EQ(result.err, "");
            break;
        case Kind::window: {
            EXPECT_EQ(result.out, "");
            const MessageBoxReport box = readMessageBoxReport(report.path());
            EXPECT_EQ(box.boxes, (std::vector<ShownBox>{{cell.program.caption,
                                                         runText(cell.expected), "information"}}));
            break;
        }
        case Kind::padcast: {
            std::vector<std::string> said;
            if (std::filesystem::exists(report.path())) {
                for (const auto& box : readMessageBoxReport(report.path()).boxes) {
                    said.push_back("box " + box.title + ": " + box.text + " (" + box.icon + ")");
                }
            }
            const std::string list = sim.control("list");
            for (const auto& description : cell.pads) {
                const std::string pad = padName(description);
                said.push_back(pad + ": " + screenOf(list, pad));
            }
            EXPECT_EQ(joined(said), joined(cell.expected));
            break;
        }
        case Kind::sign:
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, joined(cell.expected));
            EXPECT_FALSE(std::filesystem::exists(report.path())) << "sign wrote its SVG";
            break;
        case Kind::inkview: {
            const auto tables = inkviewTables(report.path());
            ASSERT_FALSE(tables.empty()) << "inkview wrote no table";
            // The row as it was when the window closed, before closing ended every pad.
            EXPECT_EQ(joined(beforeClose_), joined(cell.expected));
            for (const auto& row : deviceAndStatus(tables.back())) {
                EXPECT_EQ(row.find("| connected"), std::string::npos)
                    << "a pad not released when the window closed: " << row;
                EXPECT_EQ(row.find("| connecting"), std::string::npos) << row;
            }
            break;
        }
        }
    }

    // inkview runs until its window is closed: the cell's `during` faults come once every row
    // shows pen data, then the table is watched until it shows the expected rows (or the
    // time bound), and the window is closed as its close button does.
    ProgramResult watchInkview(const SimProcess& sim, ProgramRun& run,
                               const std::filesystem::path& report) {
        const Cell& cell = GetParam();
        const auto deadline = Clock::now() + cell.limit - 10s;
        const auto latest = [&] {
            const auto tables = inkviewTables(report);
            return tables.empty() ? std::vector<std::vector<std::string>>{} : tables.back();
        };
        if (!cell.during.empty()) {
            while (!showsPen(latest(), cell.pads.size()) && Clock::now() < deadline) {
                std::this_thread::sleep_for(20ms); // inkview's table file, polled
            }
            EXPECT_TRUE(showsPen(latest(), cell.pads.size())) << joined(deviceAndStatus(latest()));
            for (const auto& command : cell.during) {
                sim.control(command);
            }
        }
        // A connected row is watched until the pen data shows, so that the pad is served.
        const bool connected = joined(cell.expected).find("| connected") != std::string::npos;
        while ((joined(deviceAndStatus(latest())) != joined(cell.expected) ||
                (connected && !showsPen(latest(), cell.pads.size()))) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms); // inkview's table file, polled
        }
        beforeClose_ = deviceAndStatus(latest());
        // A row that failed holds its pad no longer, window open or not (a holder's open
        // is another matter).
        for (std::size_t index = 0; cell.heldExclusively.empty() && index < cell.pads.size() &&
                                    index < beforeClose_.size();
             ++index) {
            const std::string& shown = beforeClose_[index];
            if (shown.find("| connected") == std::string::npos &&
                shown.find("| removed") == std::string::npos) {
                EXPECT_TRUE(sim.waitFor("closed " + cell.pads[index], 5s))
                    << "a failed row still holds its pad: " << shown;
            }
        }
        ::kill(run.pid(), SIGTERM);
        return run.wait(10s);
    }

    // No session or holder left; healed, every pad serves wipecon, which clears its screen.
    static void expectPadsLeftUsable(const SimProcess& sim, const Cell& cell) {
        const auto& pads = cell.pads;
        const std::string list = sim.control("list");
        // No HID handle or pipe of the program or the holder left open. (A TLS pad keeps its
        // session's state once the host has closed the pipes, as a real one does; the next
        // program's opening starts a fresh session.)
        EXPECT_EQ(list.find("opens 1"), std::string::npos) << "a pad left open:\n" << list;
        for (const auto& pad : pads) {
            sim.control("heal " + padName(pad));
            sim.control("plug " + padName(pad));
        }
        // A pad that reset itself comes back after its restart time, and one that was left
        // busy by a command settles.
        for (const auto& pad : pads) {
            EXPECT_TRUE(sim.waitFor("idle " + padName(pad))) << sim.control("list");
        }
        std::vector<std::string> lines;
        for (const auto& pad : pads) {
            lines.push_back(wipedLine(pad));
        }
        ProgramRun next("wipecon", {}, consoleEnvironment(sim.directory()));
        const ProgramResult result = next.wait(20s);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, consoleOutput(wipecon.caption, lines)) << "the next program";
        const std::string after = sim.control("list");
        for (const auto& pad : pads) {
            EXPECT_EQ(screenOf(after, padName(pad)), "white (erased)") << pad << "'s screen";
        }
    }

private:
    ScratchFile noTls_{"no-openssl"};
    std::vector<std::string> beforeClose_;
};

TEST_P(FaultMatrix, SaysWhatHappenedWithinItsTimeAndLeavesThePadsUsable) {
    const Cell& cell = GetParam();
    const SimProcess sim(cell.pads);
    runProgramAndCompare(sim);
    expectPadsLeftUsable(sim, cell);
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, testing::ValuesIn(allCells()),
                         [](const testing::TestParamInfo<Cell>& cell) {
                             return std::string(cell.param.program.name) + "_" + cell.param.fault;
                         });

} // namespace
} // namespace Tabrix::Kivutilities::Testing
