#pragma once

#include "utility/cpp/Export.h"

// Where the library's own remarks go. The library never writes to the process's streams: it
// hands each line to the sink that the program installed. Without one every line is dropped,
// hints included, so a program that links the library and installs nothing hears nothing; the
// pad tools install theirs (standard error) as they start.

#include <cstdint>
#include <functional>
#include <string>

namespace Tabrix::Diagnostics {

enum class Kind : std::uint8_t {
    hint,  ///< advice for the person at the program: why nothing works and what to do about it
    debug, ///< a developer's trace of a failure that the caller also hears of in its own words
};

/// Takes one line, without a line break. Called from any thread, by several at once.
using Sink = std::function<void(Kind kind, const std::string& line)>;

/// Makes `sink` the process's sink and answers the one it replaces (empty: none was).
KIV_EXPORT Sink install(Sink sink);

KIV_EXPORT void hint(const std::string& line);
KIV_EXPORT void debug(const std::string& line);

/// A sink for one scope; the replaced one comes back at its end.
class ScopedSink {
public:
    /// Installs `sink` until this object goes.
    explicit ScopedSink(Sink sink) : previous_(install(std::move(sink))) {}
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;
    ~ScopedSink() { install(std::move(previous_)); }

private:
    Sink previous_;
};

} // namespace Tabrix::Diagnostics
