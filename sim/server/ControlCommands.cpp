#include "sim/server/ControlCommands.h"

#include "sim/server/PadState.h"

#include <array>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Tabrix::Kivsim {
namespace {

constexpr std::size_t maxControlLine = 4096;

// Hexadecimal digits, two a byte.
std::vector<std::uint8_t> parseHexBytes(const std::string& text) {
    if (text.empty() || text.size() % 2 != 0 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        throw std::runtime_error("expected bytes as pairs of hexadecimal digits, found \"" + text +
                                 "\"");
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::uint64_t parseNumber(const std::string& text, std::uint64_t max, const char* what) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || value > max) {
        throw std::runtime_error(std::string("expected ") + what + ", found \"" + text + "\"");
    }
    return value;
}

} // namespace

ControlCommands::ControlCommands(Bus& bus, ConnectionTable& connections, InputFanOut& input,
                                 const ServerLog& log, std::function<void()> stop)
    : bus_(bus), connections_(connections), input_(input), log_(log), stop_(std::move(stop)),
      tlsReads_(connections), waits_(bus, connections, log) {}

void ControlCommands::receive(Connection& connection, ControlSession& session,
                              std::span<const std::uint8_t> data) {
    if (session.wait) {
        return; // one command a connection
    }
    session.text.append(data.begin(), data.end());
    const auto end = session.text.find('\n');
    if (end != std::string::npos) {
        answer(connection, session, session.text.substr(0, end));
    } else if (session.text.size() > maxControlLine) {
        connection.queueText("error: command line too long\n");
        connection.closeAfterFlush = true;
    }
}

void ControlCommands::runTimers(SteadyClock::time_point now) {
    connections_.forEachWith<ControlSession>(
        [now](Connection& connection, const ControlSession& session) {
            if (!connection.closeAfterFlush && !session.wait && session.lineDeadline <= now) {
                connection.dead = true;
            }
        });
    waits_.settle(now);
}

std::optional<SteadyClock::time_point>
ControlCommands::nextDeadline(SteadyClock::time_point now) const {
    std::optional<SteadyClock::time_point> next = waits_.nextDeadline(now);
    connections_.forEachWith<ControlSession>(
        [&next](const Connection& connection, const ControlSession& session) {
            if (!connection.closeAfterFlush && !session.wait &&
                (!next || session.lineDeadline < *next)) {
                next = session.lineDeadline;
            }
        });
    return next;
}

void ControlCommands::answer(Connection& connection, ControlSession& session,
                             const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    std::string text;
    try {
        if (!words.empty() && words[0] == "wait") {
            const auto now = SteadyClock::now();
            session.wait = waits_.parse({words.begin() + 1, words.end()}, now);
            waits_.settle(now); // it may hold already
            return;
        }
        text = "ok\n" + run(words);
    } catch (const std::exception& error) {
        text = std::string("error: ") + error.what() + "\n";
    }
    connection.queueText(text);
    connection.closeAfterFlush = true;
    connection.flush();
}

std::string ControlCommands::run(const std::vector<std::string>& words) {
    if (words.empty()) {
        throw std::runtime_error("empty command; try \"help\"");
    }
    const auto& command = words[0];
    if (command == "help") {
        return "list | stop | unplug PAD | plug PAD | replug PAD [MS] | busy PAD [STATUS|off]\n"
               "refuse PAD ID|bulk [off] | silent PAD [ID|off] | short PAD ID [BYTES]\n"
               "short PAD off | garble PAD ID|off | slow PAD BYTES_PER_SECOND|off\n"
               "power PAD D0|D3 | heal PAD | screen PAD | stall PAD out [off]\n"
               "badlength PAD [off]\n"
               "silent PAD handshake | records PAD single|packed|split | event PAD HEX18\n"
               "input PAD HEX | unplug PAD after ID N|bulk BYTES|handshake\n"
               "list --json | wait closed|opened|reading|writing|idle PAD [MS]\n"
               "wait present|absent PAD [MS] | wait status PAD S [MS] | wait log TEXT [MS]\n";
    }
    if (command == "list" && words.size() == 2 && words[1] == "--json") {
        return padsAsJson(bus_.pads(), connections_);
    }
    if (command == "list") {
        std::string text;
        for (const auto& pad : bus_.pads()) {
            text += describe(*pad);
        }
        return text;
    }
    if (command == "stop") {
        log_("", "stopping");
        stop_();
        return "";
    }
    static const std::set<std::string> padCommands{
        "unplug", "plug", "replug", "busy",    "refuse", "silent", "short", "garble",   "slow",
        "power",  "heal", "screen", "records", "event",  "input",  "stall", "badlength"};
    if (padCommands.count(command) == 0) {
        throw std::runtime_error("unknown command \"" + command + "\"; try \"help\"");
    }
    if (words.size() < 2) {
        throw std::runtime_error("\"" + command + "\" needs a pad name");
    }
    auto* pad = bus_.padByName(words[1]);
    if (pad == nullptr) {
        throw std::runtime_error("no pad named \"" + words[1] + "\"");
    }
    const std::string argument = words.size() > 2 ? words[2] : "";
    const bool off = argument == "off";
    auto& faults = pad->faults();
    if (command == "unplug" && argument == "after") {
        armUnplug(*pad, words);
    } else if (command == "unplug") {
        bus_.unplug(*pad);
    } else if (command == "plug") {
        bus_.plug(*pad);
    } else if (command == "replug") {
        const auto ms = argument.empty() ? 500 : parseNumber(argument, 600'000, "milliseconds");
        bus_.unplug(*pad);
        pad->plugAt(SteadyClock::now() + std::chrono::milliseconds(ms));
    } else if (command == "busy") {
        pad->model().holdStatus(
            off ? std::nullopt
                : std::optional(static_cast<std::uint8_t>(
                      argument.empty() ? 2 : parseNumber(argument, 255, "a status"))));
    } else if (command == "refuse") {
        if (argument.empty()) {
            throw std::runtime_error("refuse needs a report id or \"bulk\"");
        }
        const bool refuse = !(words.size() > 3 && words[3] == "off");
        if (argument == "bulk") {
            if (!takesBulkImages(pad->spec().kind)) {
                throw std::runtime_error("pad \"" + pad->name() + "\" has no bulk pipe");
            }
            faults.refuseBulk = refuse; // a halt that happened stays until the host resets
        } else {
            const auto id = static_cast<std::uint8_t>(parseNumber(argument, 255, "a report id"));
            pad->model().refuseReport(id, refuse);
        }
    } else if (command == "silent" && argument == "handshake") {
        if (pad->tls() == nullptr) {
            throw std::runtime_error("pad \"" + pad->name() + "\" is not a TLS pad");
        }
        faults.silentHandshake = true;
    } else if (command == "silent") {
        if (off) {
            faults.silentHandshake = false;
        }
        faults.silentReport =
            off ? std::nullopt
                : std::optional<int>(
                      argument.empty() || argument == "all"
                          ? -1
                          : static_cast<int>(parseNumber(argument, 255, "a report id")));
    } else if (command == "short") {
        if (off) {
            faults.shortReport.reset();
        } else {
            if (argument.empty()) {
                throw std::runtime_error("short needs a report id");
            }
            const auto id = static_cast<std::uint8_t>(parseNumber(argument, 255, "a report id"));
            const auto length = pad->model().reports().featureLength(id);
            faults.shortReport = id;
            faults.shortLength = words.size() > 3 ? parseNumber(words[3], 65535, "a byte count")
                                                  : std::size_t{length} / 2;
        }
    } else if (command == "garble") {
        if (argument.empty()) {
            throw std::runtime_error("garble needs a report id");
        }
        faults.garbledReport = off ? std::nullopt
                                   : std::optional(static_cast<std::uint8_t>(
                                         parseNumber(argument, 255, "a report id")));
    } else if (command == "slow") {
        faults.bulkBytesPerSecond = off ? 0 : parseNumber(argument, 1ull << 40, "bytes per second");
    } else if (command == "stall") {
        if (argument != "out" || words.size() > 4 || (words.size() == 4 && words[3] != "off")) {
            throw std::runtime_error("expected \"stall PAD out\" or \"stall PAD out off\"");
        }
        if (pad->tls() == nullptr && !takesBulkImages(pad->spec().kind)) {
            throw std::runtime_error("pad \"" + pad->name() + "\" has no bulk OUT pipe");
        }
        faults.stallOut = words.size() == 3; // a write it holds ends at the next turn
    } else if (command == "badlength") {
        if (pad->tls() == nullptr) {
            throw std::runtime_error("pad \"" + pad->name() + "\" is not a TLS pad");
        }
        if (!argument.empty() && !off) {
            throw std::runtime_error("expected \"badlength PAD\" or \"badlength PAD off\"");
        }
        faults.badLength = !off;
    } else if (command == "power") {
        if (argument == "D0" || argument == "d0") {
            faults.power = Platform::PowerState::D0;
        } else if (argument == "D3" || argument == "d3") {
            faults.power = Platform::PowerState::D3;
        } else {
            throw std::runtime_error("expected D0 or D3");
        }
    } else if (command == "heal") {
        faults = TransportFaults{};
        pad->model().unplugTrigger().disarm();
        pad->haltBulk(false);
        pad->model().holdStatus(std::nullopt);
        for (const auto id : std::set<std::uint8_t>(pad->model().refusedReports())) {
            pad->model().refuseReport(id, false);
        }
    } else if (command == "screen") {
        return pad->screenPath().string() + "\n";
    } else if (command == "input" || (command == "event" && pad->hasHid())) {
        hidInput(*pad, command, argument);
    } else if (command == "records" || command == "event") {
        tlsCommand(*pad, command, argument);
    } else {
        throw std::runtime_error("unknown command \"" + command + "\"; try \"help\"");
    }
    if (command != "screen") {
        std::string text = "control: " + command; // the pad's name starts the log line
        for (std::size_t i = 2; i < words.size(); ++i) {
            text += " " + words[i];
        }
        log_(pad->name(), text);
    }
    return "";
}

void ControlCommands::armUnplug(PadRuntime& pad, const std::vector<std::string>& words) {
    // unplug PAD after ID N | after bulk BYTES | after handshake
    const std::string moment = words.size() > 3 ? words[3] : "";
    auto& trigger = pad.model().unplugTrigger();
    if (moment == "handshake" && words.size() == 4) {
        if (pad.tls() == nullptr) {
            throw std::runtime_error("pad \"" + pad.name() + "\" is not a TLS pad");
        }
        trigger.arm(UnplugTrigger::Moment::handshake, 1);
    } else if (moment == "bulk" && words.size() == 5) {
        if (!takesBulkImages(pad.spec().kind)) {
            throw std::runtime_error("pad \"" + pad.name() + "\" has no bulk pipe");
        }
        trigger.arm(UnplugTrigger::Moment::bulk, parseNumber(words[4], 1ull << 40, "a byte count"));
    } else if (!moment.empty() && moment != "bulk" && moment != "handshake" && words.size() == 5) {
        const auto id = static_cast<std::uint8_t>(parseNumber(moment, 255, "a report id"));
        const auto count = parseNumber(words[4], 1'000'000, "a request count");
        if (count == 0) {
            throw std::runtime_error("expected a request count from 1, found 0");
        }
        trigger.arm(UnplugTrigger::Moment::report, count, id);
    } else {
        throw std::runtime_error("expected \"unplug PAD after ID N\", \"unplug PAD after bulk "
                                 "BYTES\" or \"unplug PAD after handshake\"");
    }
}

void ControlCommands::tlsCommand(PadRuntime& pad, const std::string& command,
                                 const std::string& argument) {
    auto* const tls = pad.tls();
    if (tls == nullptr) {
        throw std::runtime_error("pad \"" + pad.name() + "\" is not a TLS pad");
    }
    if (command == "records") {
        if (argument == "single") {
            tls->setRecordMode(RecordMode::single);
        } else if (argument == "packed") {
            tls->setRecordMode(RecordMode::packed);
        } else if (argument == "split") {
            tls->setRecordMode(RecordMode::split);
        } else {
            throw std::runtime_error("expected single, packed or split");
        }
        return;
    }
    std::array<std::uint8_t, 9> event{};
    if (argument.size() != 2 * event.size()) {
        throw std::runtime_error("expected the 9 event bytes as 18 hexadecimal digits");
    }
    for (std::size_t i = 0; i < event.size(); ++i) {
        event[i] = static_cast<std::uint8_t>(
            parseNumber("0x" + argument.substr(2 * i, 2), 255, "hexadecimal digits"));
    }
    if (!tls->established()) {
        throw std::runtime_error("pad \"" + pad.name() + "\" has no TLS session");
    }
    tls->sendEvent(event);
    tlsReads_.serve(pad);
}

void ControlCommands::hidInput(PadRuntime& pad, const std::string& command,
                               const std::string& argument) {
    if (!pad.hasHid()) {
        throw std::runtime_error("pad \"" + pad.name() + "\" has no HID interface");
    }
    auto report = parseHexBytes(argument);
    if (command == "event") {
        if (report.size() != 9) {
            throw std::runtime_error("expected the 9 event bytes as 18 hexadecimal digits");
        }
        report.insert(report.begin(), InputReport::event);
    }
    const auto length = pad.model().reports().inputLength(report[0]);
    if (length == 0) {
        throw std::runtime_error("pad \"" + pad.name() + "\" has no input report " +
                                 hex(report[0]));
    }
    if (report.size() != length) {
        throw std::runtime_error("input report " + hex(report[0]) + " of pad \"" + pad.name() +
                                 "\" is " + std::to_string(length) + " bytes long, not " +
                                 std::to_string(report.size()));
    }
    if (!pad.present()) {
        throw std::runtime_error("pad \"" + pad.name() + "\" is not on the bus");
    }
    input_.send(pad, report);
}

std::string ControlCommands::describeTls(PadRuntime& pad) const {
    const auto& tls = *pad.tls();
    std::ostringstream text;
    if (pad.present()) {
        text << "  status " << hex(pad.model().peekStatus()) << ", pen mode "
             << int(pad.model().penMode()) << ", pipe opens " << countOpens(connections_, pad).pipe
             << "\n";
        text << "  out-of-band status " << tls.status() << " ("
             << (tls.established()                 ? "session"
                 : tls.status() == OobStatus::idle ? "idle"
                                                   : "opening")
             << "), sessions " << tls.sessionsServed() << ", records "
             << recordModeName(tls.recordMode()) << "\n";
    }
    text << "  tls path: " << narrow(pad.tlsPath()) << "\n";
    std::size_t number = tls.sessionsServed() - tls.clients().size();
    for (const auto& client : tls.clients()) {
        text << "  client certificate " << ++number << ": " << client.describe() << "\n";
    }
    return text.str();
}

std::string ControlCommands::describe(PadRuntime& pad) const {
    auto& model = pad.model(); // reading the status may end an expired busy period
    const auto& spec = pad.spec();
    std::ostringstream text;
    text << pad.name() << ": " << spec.modelName << ", " << kindName(spec.kind) << ", vid "
         << hex(spec.vendorId, 4) << " pid " << hex(spec.productId, 4) << ", " << spec.screenWidth
         << "x" << spec.screenHeight;
    if (spec.reportedScreen) {
        text << " (claims " << spec.reportedScreen->first << "x" << spec.reportedScreen->second
             << ")";
    }
    text << ", " << (pad.present() ? "present" : "absent") << "\n";
    if (pad.tls() != nullptr) {
        text << describeTls(pad);
    } else if (pad.present()) {
        const auto opens = countOpens(connections_, pad);
        text << "  status " << hex(model.peekStatus()) << ", pen mode " << int(model.penMode())
             << ", HID opens " << opens.hid;
        if (pad.hasBulk()) {
            text << ", pipe opens " << opens.pipe;
        }
        text << "\n";
    }
    if (pad.hasHid()) {
        text << "  hid path: " << narrow(pad.hidPath()) << "\n";
    }
    if (pad.hasBulk()) {
        text << "  bulk path: " << narrow(pad.bulkPath()) << "\n";
    }
    text << "  screen: " << pad.screenPath().string() << " (" << model.screenDescription() << ")\n";
    if (!model.lastImageError().empty()) {
        text << "  last image rejected: " << model.lastImageError() << "\n";
    }
    const auto faults = activeFaults(pad);
    if (!faults.empty()) {
        text << "  faults:";
        for (const auto& fault : faults) {
            text << " " << fault << ";";
        }
        text << "\n";
    }
    return text.str();
}

} // namespace Tabrix::Kivsim
