#pragma once

// kivsim's log: one line per event on standard error, unless told to be quiet. The latest
// lines are also kept, quiet or not, so that "wait log TEXT" can tell that an event happened.

#include <cstdio>
#include <deque>
#include <iostream>
#include <string>
#include <string_view>

namespace Tabrix::Kivsim {

class ServerLog {
public:
    explicit ServerLog(bool quiet) : quiet_(quiet) {}

    // `pad` empty: a line about the server itself.
    void operator()(const std::string& pad, const std::string& text) const {
        std::string line = (pad.empty() ? "" : pad + ": ") + text;
        if (!quiet_) {
            std::cerr << "kivsim: " << line << std::endl;
        }
        if (kept_.size() == keptLines) {
            kept_.pop_front();
        }
        kept_.push_back(std::move(line));
    }

    // Whether one of the kept lines (without the "kivsim: " in front) contains `text`.
    [[nodiscard]] bool contains(std::string_view text) const {
        for (const auto& line : kept_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static constexpr std::size_t keptLines = 10'000;

private:
    bool quiet_;
    // The log is called from const parts of the server; keeping lines is not their state.
    mutable std::deque<std::string> kept_;
};

// Wide paths and ids are ASCII here; for logs and listings.
inline std::string narrow(const std::wstring& text) {
    return {text.begin(), text.end()};
}

inline std::string hex(unsigned value, int width = 2) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", width, value);
    return text;
}

} // namespace Tabrix::Kivsim
