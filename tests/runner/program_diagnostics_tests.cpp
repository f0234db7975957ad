#include "utilities/runner/ProgramDiagnostics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Tabrix::Diagnostics::Kind;
using Tabrix::Kivutilities::streamSink;

// What the programs write on standard error for each kind of line, with KIV_DEBUG and without.
TEST(ProgramDiagnostics, HintsAlwaysAndDebugLinesOnlyWhenWanted) {
    struct Case {
        Kind kind;
        bool withDebugLines;
        const char* written;
    };
    const Case cases[] = {
        {Kind::hint, false, "kiv: line\n"},
        {Kind::hint, true, "kiv: line\n"},
        {Kind::debug, false, ""},
        {Kind::debug, true, "kiv: line\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + (c.withDebugLines ? " debug" : ""));
        std::ostringstream out;
        streamSink(out, c.withDebugLines)(c.kind, "kiv: line");
        EXPECT_EQ(out.str(), c.written);
    }
}

} // namespace
