/*
 * Turns the words after "wait" into a PendingWait with a condition, a timeout and a deadline, then
 * answers each control session holding one once the condition holds or the deadline has passed.
 * parse checks names and numbers up front and throws std::runtime_error, so a malformed wait is
 * refused before any session holds it. unmet reads the bus, the connection table and the server
 * log afresh on each call to tell whether the condition holds, or what is seen instead. settle is
 * called repeatedly to answer and close finished sessions, and nextDeadline tells the caller when
 * to call it next.
 */
#include "sim/server/ControlWaits.h"

#include "sim/server/PadState.h"

#include <algorithm>
#include <stdexcept>

namespace Tabrix::Kivsim {
namespace {

using Kind = PendingWait::Kind;

// Digits only and at least one, so a sign, a space or a hex prefix never counts as a timeout.
bool isNumber(const std::string& word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

std::chrono::milliseconds parseTimeout(const std::string& word) {
    const auto longest = ControlWaits::longestTimeout.count();
    // The length check runs before std::stoll, so a long run of digits is refused rather than
    // overflowing; "0" gives an immediate deadline, while "3600001" is over the hour-long limit.
    if (!isNumber(word) || word.size() > 10 || std::stoll(word) > longest) {
        throw std::runtime_error("expected a timeout of 0 to " + std::to_string(longest) +
                                 " milliseconds, found \"" + word + "\"");
    }
    return std::chrono::milliseconds(std::stoll(word));
}

std::uint8_t parseStatus(const std::string& word) {
    std::size_t used = 0;
    // Starts out of range, so a value that std::stoul never sets cannot pass the check below.
    unsigned long value = 256;
    try {
        // Base 0 lets the status be written in hex, octal or decimal: "0x02" and "2" both give 2,
        // but "010" gives 8.
        value = std::stoul(word, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    // The used != size test rejects trailing characters such as "2x"; the '-' test is needed
    // because std::stoul accepts a minus sign and wraps the value.
    if (used != word.size() || word.empty() || word[0] == '-' || value > 255) {
        throw std::runtime_error("expected a status of 0 to 255, found \"" + word + "\"");
    }
    return static_cast<std::uint8_t>(value);
}

} // namespace

const char* ControlWaits::help() {
    return R"(    closed PAD               no host holds the pad open (HID device, pipes)
    opened PAD               a host holds it open
    reading PAD              a host's bulk IN read of the TLS pad waits for data
    writing PAD              a host's bulk write is under way on a slow or stalled
                             pipe
    status PAD S             the pad's Status is S (e.g. 0x02)
    idle PAD                 the pad is present and not busy: its Status is ready
                             (0x00) or image (0x01)
    present PAD | absent PAD the pad is on the bus, or off it
    signed PAD               the steps "sign" gave the pad have all played
    penmode PAD N            the pad sends pen reports of PenReportMode N (0, 1
                             or 3: 0x01, 0x30 or 0x34)
    log TEXT                 a log line has contained TEXT (the rest of the line,
                             spaces included; a last word that is a number is the
                             timeout); the latest 10000 lines count, quiet or not
)";
}

PendingWait ControlWaits::parse(const std::vector<std::string>& words,
                                SteadyClock::time_point now) const {
    if (words.empty()) {
        throw std::runtime_error("wait needs a condition; try \"help\"");
    }
    PendingWait wait;
    wait.timeout = defaultTimeout;
    const auto& what = words[0];
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (what == "log") {
        // A trailing number is a timeout only when text is left before it: "wait log ready 500"
        // waits 500 ms for "ready", while "wait log 500" searches for "500" with the default
        // timeout.
        if (rest.size() > 1 && isNumber(rest.back())) {
            wait.timeout = parseTimeout(rest.back());
            rest.pop_back();
        }
        if (rest.empty()) {
            throw std::runtime_error("wait log needs a text");
        }
        wait.kind = Kind::log;
        // The words are rejoined with one space between each pair, and that string is what the log
        // is searched for.
        for (const auto& word : rest) {
            wait.text += (wait.text.empty() ? "" : " ") + word;
        }
        wait.condition = "log " + wait.text;
    } else {
        static const std::vector<std::pair<std::string, Kind>> padConditions{
            {"closed", Kind::closed},   {"opened", Kind::opened}, {"reading", Kind::reading},
            {"writing", Kind::writing}, {"status", Kind::status}, {"idle", Kind::idle},
            {"present", Kind::present}, {"absent", Kind::absent}, {"signed", Kind::signed_},
            {"penmode", Kind::penMode}};
        const auto found = std::find_if(padConditions.begin(), padConditions.end(),
                                        [&](const auto& entry) { return entry.first == what; });
        if (found == padConditions.end()) {
            throw std::runtime_error("unknown condition \"" + what + "\"; try \"help\"");
        }
        wait.kind = found->second;
        // status and penmode take a value after the pad and both keep it in wait.status; every
        // form may end with one more word, the timeout.
        const bool valued = wait.kind == Kind::status || wait.kind == Kind::penMode;
        const std::size_t arguments = valued ? 2 : 1;
        if (rest.size() != arguments && rest.size() != arguments + 1) {
            throw std::runtime_error("expected \"wait " + what + " PAD" +
                                     (wait.kind == Kind::status ? " STATUS"
                                      : valued                  ? " MODE"
                                                                : "") +
                                     " [MS]\"");
        }
        wait.pad = rest[0];
        // The pad must exist when the wait is made; unmet looks it up by name again on every
        // check.
        if (bus_.padByName(wait.pad) == nullptr) {
            throw std::runtime_error("no pad named \"" + wait.pad + "\"");
        }
        if (valued) {
            wait.status = parseStatus(rest[1]);
        }
        // reading is refused up front for a pad that has no TLS state.
        if (wait.kind == Kind::reading && bus_.padByName(wait.pad)->tls() == nullptr) {
            throw std::runtime_error("pad \"" + wait.pad + "\" is not a TLS pad");
        }
        // With "wait status pad1 0x02 500", rest holds three words, so "500" becomes the timeout.
        if (rest.size() > arguments) {
            wait.timeout = parseTimeout(rest.back());
        }
        // The status is shown in hex and the pen mode in decimal, as the help writes them; this
        // text heads any timeout error.
        wait.condition = what + " " + wait.pad +
                         (wait.kind == Kind::status    ? " " + hex(wait.status)
                          : wait.kind == Kind::penMode ? " " + std::to_string(wait.status)
                                                       : std::string());
    }
    wait.deadline = now + wait.timeout;
    return wait;
}

std::optional<std::string> ControlWaits::unmet(const PendingWait& wait) const {
    if (wait.kind == Kind::log) {
        return log_.contains(wait.text) ? std::nullopt
                                        : std::optional<std::string>("no such log line");
    }
    auto* const pad = bus_.padByName(wait.pad);
    const auto opens = countOpens(connections_, *pad);
    const auto openText =
        "HID opens " + std::to_string(opens.hid) + ", pipe opens " + std::to_string(opens.pipe);
    switch (wait.kind) {
    case Kind::closed:
        return opens.closed() ? std::nullopt : std::optional(openText);
    case Kind::opened:
        return !opens.closed() ? std::nullopt : std::optional(openText);
    case Kind::reading:
        return opens.pendingReads > 0 ? std::nullopt
                                      : std::optional<std::string>("no read pending");
    case Kind::writing:
        return opens.slowWrites > 0 ? std::nullopt
                                    : std::optional<std::string>("no bulk write under way");
    case Kind::status:
    case Kind::idle: {
        if (!pad->present()) {
            return "the pad is absent";
        }
        const auto status = pad->model().peekStatus();
        // idle accepts either ready (0x00) or image (0x01), hence the <= 0x01 test; an absent pad
        // satisfies neither form.
        const bool holds = wait.kind == Kind::status ? status == wait.status : status <= 0x01;
        return holds ? std::nullopt : std::optional("status " + hex(status));
    }
    case Kind::present:
        return pad->present() ? std::nullopt : std::optional<std::string>("the pad is absent");
    case Kind::absent:
        return !pad->present() ? std::nullopt : std::optional<std::string>("the pad is present");
    case Kind::signed_: {
        const auto* const script = pad->script();
        // A pad that was never given steps counts as signed, as does one whose steps have all
        // played.
        if (script == nullptr || script->finished()) {
            return std::nullopt;
        }
        return std::to_string(script->stepsLeft()) + " steps to play, the next \"" +
               script->steps().front().what + "\"";
    }
    case Kind::penMode: {
        const auto mode = pad->model().penMode();
        return mode == wait.status ? std::nullopt
                                   : std::optional("pen mode " + std::to_string(mode));
    }
    // Answered before the switch; listed only so the switch covers every kind.
    case Kind::log:
        break;
    }
    return std::nullopt;
}

void ControlWaits::settle(SteadyClock::time_point now) {
    connections_.forEachWith<ControlSession>([&](Connection& connection, ControlSession& session) {
        if (!session.wait || connection.dead) {
            return;
        }
        const auto& wait = *session.wait;
        const auto missing = unmet(wait);
        // The condition is checked before the deadline, so a wait whose condition holds at the
        // check answers "ok" even when its time is up; only one still unmet at or after the
        // deadline gets the error.
        if (missing && now < wait.deadline) {
            return;
        }
        // A timed-out "closed pad1" with the default timeout answers "error: closed pad1: not so
        // after 10000 ms (HID opens 1, pipe opens 0)".
        connection.queueText(missing ? "error: " + wait.condition + ": not so after " +
                                           std::to_string(wait.timeout.count()) + " ms (" +
                                           *missing + ")\n"
                                     : std::string("ok\n"));
        // The wait is cleared and the connection is set to close once its answer is sent, since a
        // control client gets exactly one answer.
        session.wait.reset();
        connection.closeAfterFlush = true;
        connection.flush();
    });
}

std::optional<SteadyClock::time_point>
ControlWaits::nextDeadline(SteadyClock::time_point now) const {
    std::optional<SteadyClock::time_point> next;
    connections_.forEachWith<ControlSession>(
        [&](const Connection& connection, const ControlSession& session) {
            if (session.wait && !connection.dead) {
                // Capping each deadline at now + recheck wakes the caller every 20 ms while any
                // wait is pending, so conditions that time alone makes true are seen; a 10000 ms
                // wait made at t gives t + 20 ms, not t + 10000 ms.
                const auto at = std::min(session.wait->deadline, now + recheck);
                next = next ? std::min(*next, at) : at;
            }
        });
    // Empty when no live session is waiting.
    return next;
}

} // namespace Tabrix::Kivsim
