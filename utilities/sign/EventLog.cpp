/*
 * Turns the capture's callbacks into JSON lines. Each public method builds its extra fields as
 * text starting with a comma. write wraps those fields with the event name and the milliseconds
 * since start_, and sends the line to the descriptor under the mutex. The first failed write is
 * kept in failure_ and every later line is dropped, so a caller can check failure() once at the
 * end.
 */
#include "utilities/sign/EventLog.h"

#include "utilities/sign/JsonText.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace Tabrix::Kivutilities::Sign {
namespace {

const char* buttonName(Button button) {
    switch (button) {
    case Button::cancel:
        return "cancel";
    case Button::clear:
        return "clear";
    case Button::ok:
        return "ok";
    }
    // Reached only for a value outside the three named buttons.
    return "unknown";
}

} // namespace

void EventLog::padChosen(std::string_view path) {
    std::string fields = ",\"path\":";
    appendJsonText(fields, path);
    write("pad", fields);
}

void EventLog::promptShown() {
    write("prompt", {});
}

void EventLog::strokeStarted() {
    write("penDown", {});
}

void EventLog::strokeEnded(std::size_t samples) {
    write("penUp", ",\"samples\":" + std::to_string(samples));
}

void EventLog::buttonPressed(Button button, bool onPad, bool taken) {
    write("button", std::string(",\"button\":\"") + buttonName(button) + "\",\"on\":\"" +
                        (onPad ? "pad" : "window") + "\",\"taken\":" + (taken ? "true" : "false"));
    // A clear the capture took is logged twice: the button line, then a clear line of its own.
    if (taken && button == Button::clear) {
        write("clear", {});
    }
}

void EventLog::ended(std::string_view reason, int status, std::string_view message) {
    std::string fields = ",\"reason\":";
    appendJsonText(fields, reason);
    fields += ",\"status\":" + std::to_string(status);
    // An empty message leaves the field out rather than writing an empty string.
    if (!message.empty()) {
        fields += ",\"message\":";
        appendJsonText(fields, message);
    }
    write("end", fields);
}

std::optional<std::string> EventLog::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

void EventLog::write(std::string_view event, const std::string& fields) {
    const std::lock_guard lock(mutex_);
    // A default-made log (fd_ is -1) or one that has already failed writes nothing, and no time is
    // taken.
    if (fd_ < 0 || failure_) {
        return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    const std::string line =
        "{\"event\":\"" + std::string(event) + "\",\"t\":" + std::to_string(ms) + fields + "}\n";
    // One write a line where the descriptor allows: a reader sees whole lines as they happen.
    std::size_t written = 0;
    // A short write goes on from where it stopped, so the line still ends up whole and in order.
    while (written < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes also counts as a failure, so the loop cannot spin without
        // progress.
        if (n <= 0) {
            failure_ = "writing the events to descriptor " + std::to_string(fd_) + " failed: " +
                       (n < 0 ? std::system_category().message(errno) : "nothing was written");
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

} // namespace Tabrix::Kivutilities::Sign
