#pragma once

// Output files that appear whole or not at all: each is written to a temporary name in its own
// directory (".NAME.XXXXXX"), and only once every one is written are they renamed into place.
// Whatever is not committed is removed when this object goes, so a failure, a cancel or a
// signal never leaves a partial or stray file. "-" is standard output, written at commit.
//
// A signature is personal data: the files are made readable by their owner only (0600), and
// only a regular file or a new name is ever replaced, never a device node or a FIFO.

#include "utility/cpp/Wipe.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Tabrix::Kivutilities::Sign {

class OutputFiles {
public:
    OutputFiles() = default;
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;
    ~OutputFiles();

    // Writes `bytes` to the temporary file of `path`. std::system_error naming the call that
    // failed (mkstemp, write, close) and the file.
    void stage(const std::string& path, std::string_view bytes);
    // Flushes every staged file to the disk, renames each into place, then writes what goes to
    // `standardOutput`. std::system_error naming fsync, rename or the failed write, or saying
    // that a name is no longer a regular file; after a failed fsync no file is renamed, after a
    // failed rename the files renamed before stay.
    void commit(std::ostream& standardOutput);

private:
    struct Staged {
        std::filesystem::path target;
        std::filesystem::path temporary;
    };
    std::vector<Staged> staged_;
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> standardOutput_;
    bool toStandardOutput_ = false;
};

// Why `path` could not take an output, checked before anyone signs: it names something that
// is not a regular file, or its folder takes no new file (missing, read-only, full; the call
// that failed is named). Nothing for "-" or a path that can be written.
std::optional<std::string> outputProblem(const std::string& path);

// Two of `paths` (outputs, "-" aside) that are one file: the same device and inode, or, for a
// name not created yet, the same name in the same folder. Nothing when all differ.
std::optional<std::string> sameFileProblem(const std::vector<std::string>& paths);

} // namespace Tabrix::Kivutilities::Sign
