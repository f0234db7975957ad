// The library reports through the sink a program installs and never writes to the process's
// streams itself.

#include "utility/cpp/Diagnostics.h"
#include "utility/cpp/platform/Hints.h"
#include "utility/cpp/platform/sim/SimPlatform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Tabrix::Diagnostics::Kind;
using Tabrix::Diagnostics::ScopedSink;
using Line = std::pair<Kind, std::string>;

// Every line a sink is handed while it is installed.
class CapturingSink {
public:
    CapturingSink()
        : installed_([this](Kind kind, const std::string& line) {
              const std::lock_guard lock(mutex_);
              lines_.emplace_back(kind, line);
          }) {}

    std::vector<Line> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    ScopedSink installed_; // last: removed before the lines go
};

TEST(DiagnosticsSink, EachLineReachesTheInstalledSinkWithItsKind) {
    const CapturingSink sink;
    Tabrix::Diagnostics::hint("kiv: a hint");
    Tabrix::Diagnostics::debug("kiv: a debug line");
    EXPECT_EQ(sink.lines(),
              (std::vector<Line>{{Kind::hint, "kiv: a hint"}, {Kind::debug, "kiv: a debug line"}}));
}

TEST(DiagnosticsSink, ASinkForAScopeGivesTheOneItReplacedBack) {
    const CapturingSink outer;
    {
        const CapturingSink inner;
        Tabrix::Diagnostics::hint("inner");
        EXPECT_EQ(inner.lines().size(), 1u);
    }
    Tabrix::Diagnostics::hint("outer");
    EXPECT_EQ(outer.lines(), (std::vector<Line>{{Kind::hint, "outer"}}));
}

TEST(DiagnosticsSink, WithoutASinkNothingIsWritten) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Tabrix::Diagnostics::hint("kiv: a hint nobody asked for");
    Tabrix::Diagnostics::debug("kiv: a debug line nobody asked for");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DiagnosticsSink, ASinkMayReportItself) {
    std::vector<std::string> seen;
    const ScopedSink sink([&seen](Kind, const std::string& line) {
        seen.push_back(line);
        if (seen.size() == 1) {
            Tabrix::Diagnostics::debug("from the sink");
        }
    });
    Tabrix::Diagnostics::hint("first");
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "from the sink"}));
}

// A backend's hint and debug line, the ones the sim backend gives when no kivsim serves its
// directory, go to the sink; stderr stays as it was. The process's hints are given once, so
// this is the binary's only test that asks the backend.
TEST(LibraryDiagnostics, ASimulatorNobodyServesIsReportedToTheSinkAlone) {
    const fs::path directory = fs::path(testing::TempDir()) / "kiv-diagnostics-no-simulator";
    fs::remove_all(directory);
    const auto platform = Tabrix::Platform::makeSimPlatform(directory);
    const Tabrix::Platform::Guid anyClass{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

    testing::internal::CaptureStderr();
    std::vector<Line> captured;
    {
        const CapturingSink sink;
        EXPECT_TRUE(platform->deviceTree().presentInterfaces(anyClass).empty());
        captured = sink.lines();
    }
    // No sink now: the debug line, which comes at every failed question, is dropped.
    EXPECT_TRUE(platform->deviceTree().presentInterfaces(anyClass).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].first, Kind::debug);
    EXPECT_EQ(captured[0].second.rfind("kiv sim: no simulator answers at " + directory.string(), 0),
              0u)
        << captured[0].second;
    EXPECT_EQ(captured[1].first, Kind::hint);
    EXPECT_EQ(captured[1].second.rfind("kiv: no simulator serves KIV_SIM_DIR=" +
                                           directory.string() + ": the directory does not exist",
                                       0),
              0u)
        << captured[1].second;
}

// Catches a print added anywhere in the library, on a path no test takes: no object of the
// library's archives refers to the standard streams or to the calls that write to them.
TEST(LibraryDiagnostics, TheLibraryArchivesReferToNoStandardStream) {
    const std::set<std::string> printing{"_ZSt4cout",  "_ZSt4cerr",  "_ZSt4clog", "_ZSt5wcout",
                                         "_ZSt5wcerr", "_ZSt5wclog", "stdout",    "stderr",
                                         "printf",     "vprintf",    "puts",      "putchar",
                                         "perror",     "wprintf",    "psignal",   "psiginfo"};
    std::istringstream archives(KIV_LIBRARY_ARCHIVES); // separated by colons
    for (std::string archive; std::getline(archives, archive, ':');) {
        SCOPED_TRACE(archive);
        ASSERT_TRUE(fs::exists(archive));
        const std::string command = "nm -u -P " + archive + " 2>&1";
        const std::unique_ptr<FILE, int (*)(FILE*)> nm(::popen(command.c_str(), "r"), ::pclose);
        ASSERT_NE(nm, nullptr);
        std::string listing;
        char buffer[4096];
        for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, nm.get())) > 0;) {
            listing.append(buffer, count);
        }
        ASSERT_NE(listing.find(" U"), std::string::npos) << "no symbols read: " << listing;
        std::istringstream lines(listing);
        std::string member;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == ':') {
                member = line;
                continue;
            }
            const std::string symbol = line.substr(0, line.find(' '));
            EXPECT_EQ(printing.count(symbol), 0u) << member << " refers to " << symbol;
        }
    }
}

} // namespace
