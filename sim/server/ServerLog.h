#pragma once

// kivsim's log: one line per event on standard error, unless told to be quiet.

#include <cstdio>
#include <iostream>
#include <string>

namespace Tabrix::Kivsim {

class ServerLog {
public:
    explicit ServerLog(bool quiet) : quiet_(quiet) {}

    // `pad` empty: a line about the server itself.
    void operator()(const std::string& pad, const std::string& text) const {
        if (!quiet_) {
            std::cerr << "kivsim: " << (pad.empty() ? "" : pad + ": ") << text << std::endl;
        }
    }

private:
    bool quiet_;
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
