/*
 * Parses and runs the control socket's text commands against the bus and its pads. receive gathers
 * a connection's bytes into a line. answer splits it into words, and run looks up the first word
 * in a static table whose rows carry usage, help text, member function and target. Server commands
 * are called as they are; pad commands first resolve the second word to a pad and, on success, are
 * logged under that pad. A connection gets one answer and then closes once it has been written,
 * except a wait, which waits_ answers later. runTimers and nextDeadline drop connections that do
 * not send their line in time.
 */
#include "sim/server/ControlCommands.h"

#include "sim/server/PadState.h"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <stdexcept>

namespace Tabrix::Kivsim {
namespace {

// A connection whose buffered text passes this many bytes without a newline gets an error answer
// and is closed.
constexpr std::size_t maxControlLine = 4096;

// Hexadecimal digits, two a byte.
std::vector<std::uint8_t> parseHexBytes(const std::string& text) {
    // Empty, odd-length or non-hex text is refused up front, so each two-character substr below is
    // valid and stoul cannot fail. For example, "0aFF" gives the bytes 0x0a and 0xff.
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

// Accepts a whole-string unsigned number in any base stoull detects with base 0: "10", "0x10" and
// "010" give 10, 16 and 8.
std::uint64_t parseNumber(const std::string& text, std::uint64_t max, const char* what) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        // A failed or out-of-range parse sets used to 0, so the check below reports it with the
        // same message as any other bad number.
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // Every character must be consumed. A leading '-' is refused because stoull would wrap "-1" to
    // the largest value. For example, "300" with max 255 fails as: expected a report id, found
    // "300".
    if (used != text.size() || text.empty() || text[0] == '-' || value > max) {
        throw std::runtime_error(std::string("expected ") + what + ", found \"" + text + "\"");
    }
    return value;
}

// Returns the pad's TLS side, or throws a message naming the pad, for commands that only a TLS pad
// understands.
TlsPad& requireTls(PadRuntime& pad) {
    if (pad.tls() == nullptr) {
        throw std::runtime_error("pad \"" + pad.name() + "\" is not a TLS pad");
    }
    return *pad.tls();
}

// Like requireTls, but also requires an established session, for commands that send something
// inside one.
TlsPad& requireSession(PadRuntime& pad) {
    auto& tls = requireTls(pad);
    if (!tls.established()) {
        throw std::runtime_error("pad \"" + pad.name() + "\" has no TLS session");
    }
    return tls;
}

} // namespace

// waits_ and tlsReads_ work on the same connection table the loop serves. stop_ is the callback
// the "stop" command invokes.
ControlCommands::ControlCommands(Bus& bus, ConnectionTable& connections, InputFanOut& input,
                                 const ServerLog& log, std::function<void()> stop)
    : bus_(bus), connections_(connections), input_(input), log_(log), stop_(std::move(stop)),
      tlsReads_(connections), waits_(bus, connections, log) {}

void ControlCommands::receive(Connection& connection, ControlSession& session,
                              std::span<const std::uint8_t> data) {
    if (session.wait) {
        return; // one command a connection
    }
    // A line runs as soon as a newline is in the buffer. Without one, the whole buffer, not just
    // the current chunk, is measured against maxControlLine.
    session.text.append(data.begin(), data.end());
    const auto end = session.text.find('\n');
    if (end != std::string::npos) {
        answer(connection, session, session.text.substr(0, end));
    } else if (session.text.size() > maxControlLine) {
        connection.queueText("error: command line too long\n");
        connection.closeAfterFlush = true;
    }
}

// Marks dead each control connection whose line deadline has passed while it is neither closing
// after an answer nor holding a wait. waits_ then settles any wait whose condition holds or whose
// time is up.
void ControlCommands::runTimers(SteadyClock::time_point now) {
    connections_.forEachWith<ControlSession>(
        [now](Connection& connection, const ControlSession& session) {
            if (!connection.closeAfterFlush && !session.wait && session.lineDeadline <= now) {
                connection.dead = true;
            }
        });
    waits_.settle(now);
}

// Earliest of waits_' next deadline and the line deadlines of connections that still owe a
// command. It uses the same filter as runTimers, so a poll timeout from it wakes the loop for what
// runTimers acts on. Returns nullopt when there is none.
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

// Splits the line on whitespace and runs it. It then queues either "ok\n" followed by the
// command's output, or "error: " followed by the exception's message. This is the shape
// controlRequest parses.
void ControlCommands::answer(Connection& connection, ControlSession& session,
                             const std::string& line) {
    std::istringstream stream(line);
    Words words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    std::string text;
    try {
        text = "ok\n" + run(Call{words, session});
        // A wait queues nothing and leaves the connection open; its answer comes from waits_ when
        // the condition holds or its timeout passes.
        if (session.wait) {
            waits_.settle(SteadyClock::now()); // it may hold already
            return;
        }
    } catch (const std::exception& error) {
        text = std::string("error: ") + error.what() + "\n";
    }
    connection.queueText(text);
    // After its one answer, the connection closes once the queued text has been written.
    connection.closeAfterFlush = true;
    connection.flush();
}

// One row per usage form. Several rows share a name (list, unplug, refuse, silent, sign), point at
// the same member, and that member tells the forms apart by their words. run takes the first row
// whose name matches, so that row's target decides how every form of the name is dispatched. A
// '\n' in help text starts a continuation line, which help() indents.
const std::vector<ControlCommands::Command>& ControlCommands::table() {
    using C = ControlCommands;
    static const std::vector<Command> commands{
        {"list", "", "every pad: state, status, paths, screen, faults", &C::list, Target::server},
        {"list", "--json",
         "the same as a JSON array, one object a pad (name, model,\n"
         "kind, vendorId, productId, screen, present, status,\n"
         "penMode, hidOpens, pipeOpens, pendingReads, paths,\n"
         "TLS state, screenFile, shows, lastImageRejected, faults,\n"
         "signer: null while the trace loops, else the steps to play)",
         &C::list, Target::server},
        {"unplug", "PAD",
         "take a pad off the bus; a TLS pad's session is gone and\n"
         "pending reads end with 31",
         &C::unplug, Target::pad},
        {"plug", "PAD", "bring an unplugged pad back on the bus, freshly powered", &C::plug,
         Target::pad},
        {"replug", "PAD [MS]", "off the bus for MS milliseconds (default 500)", &C::replug,
         Target::pad},
        {"unplug", "PAD after ID N",
         "the pad leaves the bus right after it has answered its\n"
         "Nth Get or Set of report ID (counted from now), e.g.\n"
         "\"after 0x26 3\": mid-picture, after the third data block",
         &C::unplug, Target::pad},
        {"unplug", "PAD after bulk BYTES",
         "... once its bulk pipe (a TLS pad: its bulk write\n"
         "packets) has taken BYTES bytes of image data in all",
         &C::unplug, Target::pad},
        {"unplug", "PAD after handshake",
         "a TLS pad leaves once it has answered the host's\n"
         "ClientHello, in the middle of the handshake\n"
         "An armed unplug fires once; \"list\" shows it under faults\n"
         "and \"heal\" disarms it",
         &C::unplug, Target::pad},
        {"busy", "PAD [STATUS|off]",
         "hold the Status at STATUS (default 2) until \"off\"; Gets\n"
         "are still answered, Sets STATUS does not allow refused;\n"
         "a TLS pad's out-of-band status is held too",
         &C::busy, Target::pad},
        {"refuse", "PAD ID [off]",
         "the pad stalls every transfer of report ID (a TLS pad\n"
         "answers status -1)",
         &C::refuse, Target::pad},
        {"refuse", "PAD bulk [off]",
         "the pad refuses bulk writes: a refused write stalls\n"
         "(win32api 23) and halts the bulk pipe, which then\n"
         "fails every transfer with 23 until the host resets\n"
         "the pipe, even after \"off\". A TLS pad answers its\n"
         "bulk write packets with status -1 instead",
         &C::refuse, Target::pad},
        {"silent", "PAD [ID|all|off]",
         "feature requests (of ID) are never answered; a host\n"
         "gives up after 5 s with win32api 121. A TLS pad leaves\n"
         "its requests (get and set of ID) unanswered",
         &C::silent, Target::pad},
        {"silent", "PAD handshake",
         "a TLS pad swallows the ClientHello: the handshake never\n"
         "completes and the host's read waits (off: \"silent PAD off\")",
         &C::silent, Target::pad},
        {"short", "PAD ID [BYTES]|off",
         "Get of report ID answers BYTES bytes (default: half),\n"
         "over TLS an answer of BYTES + 8 bytes",
         &C::shorten, Target::pad},
        {"garble", "PAD ID|off",
         "Get of report ID answers at full length, every byte\n"
         "scrambled (the id byte too)",
         &C::garble, Target::pad},
        {"slow", "PAD BYTES_PER_SECOND|off", "pace the bulk pipe", &C::slow, Target::pad},
        {"stall", "PAD out [off]",
         "the pad stops taking bulk OUT data (a TLS pad's records,\n"
         "a composite pad's pictures): each write stays under way\n"
         "until \"off\", \"heal\", the pad leaving (31) or the host\n"
         "aborting the pipe (995); a host that bounds its writes\n"
         "gives up with win32api 121",
         &C::stall, Target::pad},
        {"badlength", "PAD [off]",
         "a TLS pad answers every request with a packet whose\n"
         "length field (0x100000) is out of range, after which\n"
         "a host cannot frame the stream",
         &C::badLength, Target::pad},
        {"power", "PAD D0|D3", "the power state the device tree reports", &C::power, Target::pad},
        {"heal", "PAD", "end every fault of a pad (and a halt of its bulk pipe)", &C::heal,
         Target::pad},
        {"screen", "PAD", "print the path of the pad's screen file", &C::screen,
         Target::padQuietly},
        {"records", "PAD single|packed|split",
         "how a TLS pad cuts its packets into records: one\n"
         "a record; a pen frame shares the next packet's record;\n"
         "every packet over two records",
         &C::records, Target::pad},
        {"event", "PAD HEX",
         "the pad sends an event with the 9 bytes given as 18\n"
         "hexadecimal digits: a TLS pad as frame 0x0105, a HID\n"
         "pad as input report 0x99",
         &C::event, Target::pad},
        {"frame", "PAD HEX",
         "a TLS pad sends the bytes given as hexadecimal digits\n"
         "in its session as they are: one packet as the host\n"
         "frames them (a 32-bit length, header included, a\n"
         "16-bit type, the payload), true to its type or not,\n"
         "e.g. \"frame tls 0000000801040000\": a pen frame of 8\n"
         "bytes, too short for its sample",
         &C::frame, Target::pad},
        {"input", "PAD HEX",
         "a HID pad sends the input report given as hexadecimal\n"
         "digits, id first; the pad must have that input report\n"
         "and the bytes must be its full length",
         &C::input, Target::pad},
        {"renegotiate", "PAD",
         "a TLS pad asks its host for a new handshake inside the\n"
         "session (a HelloRequest); a host that refuses ends it",
         &C::renegotiate, Target::pad},
        {"endsession", "PAD",
         "a TLS pad ends its session with a close_notify alert;\n"
         "its pipes stay open and its status is 1 (idle) again",
         &C::endSession, Target::pad},
        {"sign", "PAD STEP [then STEP]...",
         "a signer: the pad's pen plays the steps once, in\n"
         "order, instead of its looping trace, and is away\n"
         "once they have played. Steps wait while no host\n"
         "listens (a HID host reading input, a TLS host with\n"
         "its session up); one a host stopped listening to\n"
         "starts over. Later steps queue behind (at most 64).\n"
         "STEP is one of:\n"
         "  FILE      a pen trace (as --trace), played once\n"
         "  tap X,Y   the pen touches screen pixel X,Y (at the\n"
         "            centre of its tablet area) with half the\n"
         "            maximum pressure and the tip switch for\n"
         "            about 100 ms, then lifts and leaves\n"
         "  pause MS  the pen is away for MS milliseconds\n"
         "e.g. \"sign colour sig.hid.txt then tap 700,440\"",
         &C::sign, Target::pad},
        {"sign", "PAD off",
         "back to the looping trace; the steps still to play\n"
         "are dropped. Unplugging a pad drops them too",
         &C::sign, Target::pad},
        {"stop", "", "stop serving", &C::stop, Target::server},
        {"wait", "CONDITION [MS]",
         "answer once CONDITION holds (\"ok\", exit status 0),\n"
         "or fail after MS milliseconds (default 10000, at most\n"
         "3600000) saying what held instead:",
         &C::wait, Target::server},
        {"help", "", "the commands and their arguments, one form a line", &C::commandHelp,
         Target::server},
    };
    return commands;
}

// Lays out each row as its usage padded to a column, then its help lines, with later lines
// indented to that column. The wait row is followed by the conditions ControlWaits lists.
std::string ControlCommands::help() {
    constexpr std::size_t helpColumn = 29;
    std::string text;
    for (const auto& command : table()) {
        std::string usage = "  " + std::string(command.name);
        if (!command.arguments.empty()) {
            usage += " " + std::string(command.arguments);
        }
        // The usage is padded to 29 characters but always gets at least two spaces. For example, "
        // unplug PAD after bulk BYTES" is 29 characters long and becomes 31, so its help starts
        // past the column.
        usage.resize(std::max(usage.size() + 2, helpColumn), ' ');
        text += usage;
        // Walks the help line by line. For the last line, find returns npos, which min turns into
        // the size, and at then passes the size and ends the loop.
        for (std::size_t at = 0; at < command.help.size();) {
            const auto end = std::min(command.help.find('\n', at), command.help.size());
            if (at > 0) {
                text += std::string(helpColumn, ' ');
            }
            text += std::string(command.help.substr(at, end - at)) + "\n";
            at = end + 1;
        }
        if (command.name == "wait") {
            text += ControlWaits::help(); // the conditions
        }
    }
    return text;
}

// Distinct command names in table order, each listed once although several rows share it.
std::vector<std::string_view> ControlCommands::names() {
    std::vector<std::string_view> names;
    for (const auto& command : table()) {
        if (std::find(names.begin(), names.end(), command.name) == names.end()) {
            names.push_back(command.name);
        }
    }
    return names;
}

// A line of only whitespace yields no words and fails here.
std::string ControlCommands::run(const Call& call) {
    if (call.words.empty()) {
        throw std::runtime_error("empty command; try \"help\"");
    }
    const auto& name = call.words[0];
    const auto& commands = table();
    const auto command = std::find_if(commands.begin(), commands.end(),
                                      [&name](const Command& row) { return row.name == name; });
    if (command == commands.end()) {
        throw std::runtime_error("unknown command \"" + name + "\"; try \"help\"");
    }
    // Server commands take the words unchanged. Every other target needs a second word naming a
    // pad on the bus, which is passed on in the Call.
    if (command->target == Target::server) {
        return (this->*command->run)(call);
    }
    if (call.words.size() < 2) {
        throw std::runtime_error("\"" + name + "\" needs a pad name");
    }
    auto* pad = bus_.padByName(call.words[1]);
    if (pad == nullptr) {
        throw std::runtime_error("no pad named \"" + call.words[1] + "\"");
    }
    const auto answer = (this->*command->run)(Call{call.words, call.session, pad});
    // Only Target::pad commands are logged, so "screen" (padQuietly) leaves no log line. A command
    // that throws never reaches this point and is not logged. The text keeps the words after the
    // pad name, e.g. "control: replug 200".
    if (command->target == Target::pad) {
        std::string text = "control: " + name; // the pad's name starts the log line
        for (std::size_t i = 2; i < call.words.size(); ++i) {
            text += " " + call.words[i];
        }
        log_(pad->name(), text);
    }
    return answer;
}

// One line per table row: the name, followed by its argument pattern when it has one.
std::vector<std::string> ControlCommands::usages() {
    std::vector<std::string> usages;
    for (const auto& command : table()) {
        usages.push_back(std::string(command.name) +
                         (command.arguments.empty() ? "" : " " + std::string(command.arguments)));
    }
    return usages;
}

std::string ControlCommands::commandHelp(const Call&) {
    std::string text;
    for (const auto& usage : usages()) {
        text += usage + "\n";
    }
    return text;
}

// Only exactly "list --json" gives JSON; any other extra words fall through to the text form.
std::string ControlCommands::list(const Call& call) {
    if (call.words.size() == 2 && call.words[1] == "--json") {
        return padsAsJson(bus_.pads(), connections_);
    }
    std::string text;
    for (const auto& pad : bus_.pads()) {
        text += describe(*pad);
    }
    return text;
}

// After the stop callback returns, answer still queues "ok\n" for this connection.
std::string ControlCommands::stop(const Call&) {
    log_("", "stopping");
    stop_();
    return "";
}

// Hands the words after "wait" to waits_.parse with the current time. A parse error becomes the
// error answer. A stored wait makes answer leave the connection open.
std::string ControlCommands::wait(const Call& call) {
    call.session.wait =
        waits_.parse({call.words.begin() + 1, call.words.end()}, SteadyClock::now());
    return "";
}

// With "after" as the argument, the unplug is armed for a later moment; any other argument unplugs
// the pad now.
std::string ControlCommands::unplug(const Call& call) {
    if (call.argument() == "after") {
        armUnplug(*call.pad, call.words);
    } else {
        bus_.unplug(*call.pad);
    }
    return "";
}

std::string ControlCommands::plug(const Call& call) {
    bus_.plug(*call.pad);
    return "";
}

// The default is 500 ms and the maximum 600000. The pad leaves the bus at once and is given a time
// to return, e.g. "replug PAD 200" sets it to now plus 200 ms.
std::string ControlCommands::replug(const Call& call) {
    const auto argument = call.argument();
    const auto ms = argument.empty() ? 500 : parseNumber(argument, 600'000, "milliseconds");
    bus_.unplug(*call.pad);
    call.pad->plugAt(SteadyClock::now() + std::chrono::milliseconds(ms));
    return "";
}

// "off" clears a held status. No argument holds 2; otherwise any value from 0 to 255 is held.
std::string ControlCommands::busy(const Call& call) {
    const auto argument = call.argument();
    call.pad->model().holdStatus(
        argument == "off" ? std::nullopt
                          : std::optional(static_cast<std::uint8_t>(
                                argument.empty() ? 2 : parseNumber(argument, 255, "a status"))));
    return "";
}

// The second argument is a report id (0 to 255) or "bulk".
std::string ControlCommands::refuse(const Call& call) {
    auto& pad = *call.pad;
    const auto argument = call.argument();
    if (argument.empty()) {
        throw std::runtime_error("refuse needs a report id or \"bulk\"");
    }
    // Only a fourth word "off" lifts the refusal; no fourth word, or any other, sets it.
    const bool refuse = !(call.words.size() > 3 && call.words[3] == "off");
    if (argument == "bulk") {
        // Refusing bulk writes needs a pad kind that takes bulk images.
        if (!takesBulkImages(pad.spec().kind)) {
            throw std::runtime_error("pad \"" + pad.name() + "\" has no bulk pipe");
        }
        pad.faults().refuseBulk = refuse; // a halt that happened stays until the host resets
    } else {
        const auto id = static_cast<std::uint8_t>(parseNumber(argument, 255, "a report id"));
        pad.model().refuseReport(id, refuse);
    }
    return "";
}

// "handshake" sets only the handshake fault, on a TLS pad, and leaves silentReport as it was.
std::string ControlCommands::silent(const Call& call) {
    auto& faults = call.pad->faults();
    const auto argument = call.argument();
    if (argument == "handshake") {
        requireTls(*call.pad);
        faults.silentHandshake = true;
        return "";
    }
    // "off" clears both faults. No argument or "all" stores -1, which covers every report;
    // otherwise the report id is stored.
    const bool off = argument == "off";
    if (off) {
        faults.silentHandshake = false;
    }
    faults.silentReport =
        off ? std::nullopt
            : std::optional<int>(argument.empty() || argument == "all"
                                     ? -1
                                     : static_cast<int>(parseNumber(argument, 255, "a report id")));
    return "";
}

// "short PAD off" clears the fault. Otherwise a report id is required, and the optional fourth
// word gives a length up to 65535.
std::string ControlCommands::shorten(const Call& call) {
    auto& faults = call.pad->faults();
    const auto argument = call.argument();
    if (argument == "off") {
        faults.shortReport.reset();
        return "";
    }
    if (argument.empty()) {
        throw std::runtime_error("short needs a report id");
    }
    const auto id = static_cast<std::uint8_t>(parseNumber(argument, 255, "a report id"));
    // Without an explicit length, half the feature report's length is used. For example, a 64-byte
    // report is answered with 32 bytes.
    const auto length = call.pad->model().reports().featureLength(id);
    faults.shortReport = id;
    faults.shortLength = call.words.size() > 3 ? parseNumber(call.words[3], 65535, "a byte count")
                                               : std::size_t{length} / 2;
    return "";
}

// The empty check comes before "off", so a bare "garble PAD" is an error rather than turning the
// fault off.
std::string ControlCommands::garble(const Call& call) {
    const auto argument = call.argument();
    if (argument.empty()) {
        throw std::runtime_error("garble needs a report id");
    }
    call.pad->faults().garbledReport =
        argument == "off"
            ? std::nullopt
            : std::optional(static_cast<std::uint8_t>(parseNumber(argument, 255, "a report id")));
    return "";
}

// "off" stores 0. A number may go up to 2^40 bytes per second, and a literal 0 stores the same
// value as "off".
std::string ControlCommands::slow(const Call& call) {
    const auto argument = call.argument();
    call.pad->faults().bulkBytesPerSecond =
        argument == "off" ? 0 : parseNumber(argument, 1ull << 40, "bytes per second");
    return "";
}

// Only "stall PAD out" (three words) and "stall PAD out off" (four words) get through. The word
// count then chooses on or off.
std::string ControlCommands::stall(const Call& call) {
    const auto& words = call.words;
    auto& pad = *call.pad;
    if (call.argument() != "out" || words.size() > 4 || (words.size() == 4 && words[3] != "off")) {
        throw std::runtime_error("expected \"stall PAD out\" or \"stall PAD out off\"");
    }
    // A TLS pad is accepted whatever its kind; any other pad needs a kind that takes bulk images.
    if (pad.tls() == nullptr && !takesBulkImages(pad.spec().kind)) {
        throw std::runtime_error("pad \"" + pad.name() + "\" has no bulk OUT pipe");
    }
    pad.faults().stallOut = words.size() == 3; // a write it holds ends at the next turn
    return "";
}

// TLS pads only. No argument turns the fault on, "off" turns it off, and anything else is an
// error.
std::string ControlCommands::badLength(const Call& call) {
    requireTls(*call.pad);
    const auto argument = call.argument();
    const bool off = argument == "off";
    if (!argument.empty() && !off) {
        throw std::runtime_error("expected \"badlength PAD\" or \"badlength PAD off\"");
    }
    call.pad->faults().badLength = !off;
    return "";
}

// Accepts D0 or D3, with the letter in either case.
std::string ControlCommands::power(const Call& call) {
    const auto argument = call.argument();
    auto& faults = call.pad->faults();
    if (argument == "D0" || argument == "d0") {
        faults.power = Platform::PowerState::D0;
    } else if (argument == "D3" || argument == "d3") {
        faults.power = Platform::PowerState::D3;
    } else {
        throw std::runtime_error("expected D0 or D3");
    }
    return "";
}

// Resets every transport fault to its default, disarms an armed unplug, lifts a bulk halt,
// releases a held status and clears each report refusal.
std::string ControlCommands::heal(const Call& call) {
    auto& pad = *call.pad;
    pad.faults() = TransportFaults{};
    pad.model().unplugTrigger().disarm();
    pad.haltBulk(false);
    pad.model().holdStatus(std::nullopt);
    // The loop walks a copy, so lifting refusals cannot disturb the collection being iterated.
    for (const auto id : std::set<std::uint8_t>(pad.model().refusedReports())) {
        pad.model().refuseReport(id, false);
    }
    return "";
}

// Its target is padQuietly, so printing the path leaves no log line.
std::string ControlCommands::screen(const Call& call) {
    return call.pad->screenPath().string() + "\n";
}

// TLS pads only; the argument must be one of the three record modes.
std::string ControlCommands::records(const Call& call) {
    auto& tls = requireTls(*call.pad);
    const auto argument = call.argument();
    if (argument == "single") {
        tls.setRecordMode(RecordMode::single);
    } else if (argument == "packed") {
        tls.setRecordMode(RecordMode::packed);
    } else if (argument == "split") {
        tls.setRecordMode(RecordMode::split);
    } else {
        throw std::runtime_error("expected single, packed or split");
    }
    return "";
}

// A pad with a HID interface gets the digits through hidInput, as an input report prefixed with
// InputReport::event. Any other pad must be TLS and have an established session.
std::string ControlCommands::event(const Call& call) {
    auto& pad = *call.pad;
    const auto argument = call.argument();
    if (pad.hasHid()) {
        hidInput(pad, "event", argument);
        return "";
    }
    requireTls(pad);
    std::array<std::uint8_t, 9> event{};
    // Exactly 18 digits are required. Each pair is prefixed with "0x" so parseNumber reads it as
    // hexadecimal: "ff" becomes "0xff", which is 255. A pair that is not hex fails there.
    if (argument.size() != 2 * event.size()) {
        throw std::runtime_error("expected the 9 event bytes as 18 hexadecimal digits");
    }
    for (std::size_t i = 0; i < event.size(); ++i) {
        event[i] = static_cast<std::uint8_t>(
            parseNumber("0x" + argument.substr(2 * i, 2), 255, "hexadecimal digits"));
    }
    // The event goes into the session, then tlsReads_.serve runs for the pad, as after every
    // command here that sends into a session (frame, renegotiate, endsession).
    requireSession(pad).sendEvent(event);
    tlsReads_.serve(pad);
    return "";
}

// The parsed bytes go into the session as one raw packet, with no check against their type; an
// established session is required.
std::string ControlCommands::frame(const Call& call) {
    auto& tls = requireSession(*call.pad);
    tls.sendRaw(parseHexBytes(call.argument()));
    tlsReads_.serve(*call.pad);
    return "";
}

// The HID checks and the send are shared with "event" through hidInput.
std::string ControlCommands::input(const Call& call) {
    hidInput(*call.pad, "input", call.argument());
    return "";
}

std::string ControlCommands::renegotiate(const Call& call) {
    requireSession(*call.pad).renegotiate();
    tlsReads_.serve(*call.pad);
    return "";
}

std::string ControlCommands::endSession(const Call& call) {
    requireSession(*call.pad).closeSession();
    tlsReads_.serve(*call.pad);
    return "";
}

// "sign PAD off" stops signing. Otherwise the pad must have a nonzero report rate. The words after
// the pad name are split at each "then" into steps, e.g. "sign p a.txt then tap 10,20" gives a
// trace step and a tap step.
std::string ControlCommands::sign(const Call& call) {
    auto& pad = *call.pad;
    const auto& words = call.words;
    if (words.size() == 3 && words[2] == "off") {
        pad.stopSigning();
        return "";
    }
    if (pad.spec().reportRate == 0) {
        throw std::runtime_error("pad \"" + pad.name() + "\" sends no pen reports (rate 0)");
    }
    const auto geometry = pad.penGeometry();
    std::vector<PenScript::Step> steps;
    // at runs up to words.size() inclusive. After the last step, end is words.size(), so at
    // becomes size + 1 and the loop ends. A trailing "then", or no step at all, leaves an empty
    // step, which falls to the error branch.
    for (std::size_t at = 2; at <= words.size();) {
        const auto end =
            std::find(words.begin() + static_cast<std::ptrdiff_t>(at), words.end(), "then") -
            words.begin();
        const std::vector<std::string> step(words.begin() + static_cast<std::ptrdiff_t>(at),
                                            words.begin() + end);
        if (step.size() == 2 && step[0] == "tap") {
            const auto comma = step[1].find(',');
            if (comma == std::string::npos) {
                throw std::runtime_error("expected \"tap X,Y\", got \"tap " + step[1] + "\"");
            }
            const auto x = parseNumber(step[1].substr(0, comma), 65535, "a screen x");
            const auto y = parseNumber(step[1].substr(comma + 1), 65535, "a screen y");
            try {
                steps.push_back(PenScript::tapStep(static_cast<std::uint16_t>(x),
                                                   static_cast<std::uint16_t>(y), geometry));
            } catch (const std::invalid_argument& error) {
                throw std::runtime_error(error.what());
            }
        } else if (step.size() == 2 && step[0] == "pause") {
            steps.push_back(PenScript::pauseStep(
                std::chrono::milliseconds(parseNumber(step[1], 600'000, "milliseconds"))));
        } else if (step.size() == 1 && step[0] != "tap" && step[0] != "pause" && step[0] != "off") {
            steps.push_back(PenScript::traceStep(loadHidRecording(step[0]), geometry.reportRate));
        } else {
            std::string text;
            for (const auto& word : step) {
                text += (text.empty() ? "" : " ") + word;
            }
            throw std::runtime_error("expected a step (FILE, \"tap X,Y\" or \"pause MS\"), got \"" +
                                     text + "\"");
        }
        at = static_cast<std::size_t>(end) + 1;
    }
    pad.sign(std::move(steps));
    return "";
}

// Tells the three forms apart by the fourth word and the word count. "handshake" takes four words,
// is TLS only and is armed with count 1. "bulk" takes five words and a byte count up to 2^40. A
// report id takes five words and a request count from 1 to 1000000. Any other shape gets the usage
// message.
void ControlCommands::armUnplug(PadRuntime& pad, const Words& words) {
    // unplug PAD after ID N | after bulk BYTES | after handshake
    const std::string moment = words.size() > 3 ? words[3] : "";
    auto& trigger = pad.model().unplugTrigger();
    if (moment == "handshake" && words.size() == 4) {
        requireTls(pad);
        trigger.arm(UnplugTrigger::Moment::handshake, 1);
    } else if (moment == "bulk" && words.size() == 5) {
        if (!takesBulkImages(pad.spec().kind)) {
            throw std::runtime_error("pad \"" + pad.name() + "\" has no bulk pipe");
        }
        trigger.arm(UnplugTrigger::Moment::bulk, parseNumber(words[4], 1ull << 40, "a byte count"));
    } else if (!moment.empty() && moment != "bulk" && moment != "handshake" && words.size() == 5) {
        const auto id = static_cast<std::uint8_t>(parseNumber(moment, 255, "a report id"));
        // Zero is in parseNumber's range, so it is refused separately: a trigger must count at
        // least one request.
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

// Checks in order that the pad has a HID interface, that the bytes are hex, that "event" has
// exactly 9 bytes with the event id put in front, that the pad defines an input report with the
// first byte as id, that the lengths match, and that the pad is on the bus. Only then does input_
// send it.
void ControlCommands::hidInput(PadRuntime& pad, const std::string& command,
                               const std::string& argument) {
    if (!pad.hasHid()) {
        throw std::runtime_error("pad \"" + pad.name() + "\" has no HID interface");
    }
    auto report = parseHexBytes(argument);
    // For "event", 9 given bytes become 10 with the id in front, and those 10 must equal that
    // report's input length.
    if (command == "event") {
        if (report.size() != 9) {
            throw std::runtime_error("expected the 9 event bytes as 18 hexadecimal digits");
        }
        report.insert(report.begin(), InputReport::event);
    }
    const auto length = pad.model().reports().inputLength(report[0]);
    // A length of 0 means the pad has no input report with this id.
    if (length == 0) {
        throw std::runtime_error("pad \"" + pad.name() + "\" has no input report " +
                                 hex(report[0]));
    }
    if (report.size() != length) {
        throw std::runtime_error("input report " + hex(report[0]) + " of pad \"" + pad.name() +
                                 "\" is " + std::to_string(length) + " bytes long, not " +
                                 std::to_string(report.size()));
    }
    // Presence is checked last, so a report with the wrong shape is refused even while the pad is
    // off the bus.
    if (!pad.present()) {
        throw std::runtime_error("pad \"" + pad.name() + "\" is not on the bus");
    }
    input_.send(pad, report);
}

// Status, pen mode, pipe opens and the out-of-band state appear only while the pad is present. The
// TLS path and the client certificates are always listed.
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
    // Numbers the kept client certificates so that the last one gets sessionsServed. With 5
    // sessions served and 2 certificates kept, they are numbered 4 and 5.
    std::size_t number = tls.sessionsServed() - tls.clients().size();
    for (const auto& client : tls.clients()) {
        text << "  client certificate " << ++number << ": " << client.describe() << "\n";
    }
    return text.str();
}

// Writes a header line (name, model, kind, ids, screen size, any claimed size, presence), then
// indented lines for status, paths, screen, signer and faults.
std::string ControlCommands::describe(PadRuntime& pad) const {
    auto& model = pad.model(); // reading the status may end an expired busy period
    const auto& spec = pad.spec();
    std::ostringstream text;
    text << pad.name() << ": " << escapedPadText(spec.modelName) << ", " << kindName(spec.kind)
         << ", vid " << hex(spec.vendorId, 4) << " pid " << hex(spec.productId, 4) << ", "
         << spec.screenWidth << "x" << spec.screenHeight;
    if (spec.reportedScreen) {
        text << " (claims " << spec.reportedScreen->first << "x" << spec.reportedScreen->second
             << ")";
    }
    text << ", " << (pad.present() ? "present" : "absent") << "\n";
    // A TLS pad's details come from describeTls. Another pad gets a status line only while
    // present, with pipe opens only if it has a bulk pipe.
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
    // The pen clock is shown only when the spec gives one and the pad is present.
    if (spec.clockGiven && pad.present()) {
        text << "  pen clock: " << pad.timeCountNow() << " (time count now, ms, from "
             << spec.clockStart << " at power-up)\n";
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
    // The signer line gives the steps still to play and names each step that the script's steps()
    // returns.
    if (const auto* const script = pad.script()) {
        text << "  signer: " << script->stepsLeft() << " steps to play";
        for (const auto& step : script->steps()) {
            text << "; " << step.what;
        }
        text << "\n";
    }
    // The faults line is left out when activeFaults returns none.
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
