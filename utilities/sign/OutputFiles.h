#pragma once

// Output files that appear whole or not at all: each is written to a temporary name in its own
// directory (".NAME.XXXXXX"), and only once every one is written are they renamed into place.
// Whatever is not committed is removed when this object goes, so a failure, a cancel or a
// signal never leaves a partial or stray file. "-" is standard output, written at commit.

#include <filesystem>
#include <ostream>
#include <string>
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
    void stage(const std::string& path, const std::string& bytes);
    // Flushes every staged file to the disk, renames each into place, then writes what goes to
    // `standardOutput`. std::system_error naming fsync, rename or the failed write; after a
    // failed fsync no file is renamed, after a failed rename the files renamed before stay.
    void commit(std::ostream& standardOutput);

private:
    struct Staged {
        std::filesystem::path target;
        std::filesystem::path temporary;
    };
    std::vector<Staged> staged_;
    std::string standardOutput_;
    bool toStandardOutput_ = false;
};

} // namespace Tabrix::Kivutilities::Sign
