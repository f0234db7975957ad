#include "utilities/sign/OutputFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Tabrix::Kivutilities::Sign {
namespace {

[[noreturn]] void throwCall(const std::string& call, const std::filesystem::path& file, int error) {
    throw std::system_error(error, std::generic_category(), call + "(" + file.string() + ")");
}

std::string callFailure(const std::string& call, const std::filesystem::path& file, int error) {
    return call + "(" + file.string() + "): " + std::strerror(error);
}

// What `path` names now, when it is there and not a regular file (a link followed).
std::optional<std::string> notRegular(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return path.string() + " is not a regular file";
}

// A file's temporary name beside it, for mkstemp.
std::string temporaryPattern(const std::filesystem::path& target) {
    return (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
}

bool writeAll(int fd, std::string_view bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

// Where a path lies: its file when it exists, else its folder's and its name.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name; // empty for an existing file
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return FileIdentity{status.st_dev, status.st_ino, {}};
    }
    const std::filesystem::path folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (::stat(folder.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino, path.filename().string()};
}

} // namespace

OutputFiles::~OutputFiles() {
    for (const Staged& file : staged_) {
        ::unlink(file.temporary.c_str());
    }
}

void OutputFiles::stage(const std::string& path, std::string_view bytes) {
    if (path == "-") {
        toStandardOutput_ = true;
        standardOutput_ += bytes;
        return;
    }
    const std::filesystem::path target(path);
    const std::string pattern = temporaryPattern(target);
    std::string temporary = pattern; // mkstemp writes over the X's, failing or not
    // mkstemp makes the file 0600 whatever the umask says.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throwCall("mkstemp", pattern, errno);
    }
    // Registered before anything else can fail, so that it is removed whatever happens next.
    staged_.push_back({target, temporary});
    if (!writeAll(fd, bytes)) {
        const int error = errno;
        ::close(fd);
        throwCall("write", temporary, error);
    }
    if (::close(fd) != 0) {
        throwCall("close", temporary, errno);
    }
}

void OutputFiles::commit(std::ostream& standardOutput) {
    // Every file is on the disk before any takes its name. The waits for the disk overlap:
    // one after another they cost about as much as drawing the picture.
    std::vector<std::future<int>> syncs;
    syncs.reserve(staged_.size());
    for (const Staged& file : staged_) {
        syncs.push_back(std::async(std::launch::async, [path = file.temporary] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return errno;
            }
            const int error = ::fsync(fd) == 0 ? 0 : errno;
            ::close(fd);
            return error;
        }));
    }
    std::vector<int> errors;
    for (auto& sync : syncs) {
        errors.push_back(sync.get());
    }
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (errors[i] != 0) {
            throwCall("fsync", staged_[i].temporary, errors[i]);
        }
    }
    while (!staged_.empty()) {
        const Staged& file = staged_.front();
        // Checked before anyone signed; checked again, since the name may have changed since.
        if (const auto problem = notRegular(file.target)) {
            throw std::system_error(EEXIST, std::generic_category(),
                                    "rename(" + file.target.string() + "): " + *problem);
        }
        if (std::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
            throwCall("rename", file.target, errno);
        }
        staged_.erase(staged_.begin());
    }
    if (toStandardOutput_) {
        standardOutput.write(standardOutput_.data(),
                             static_cast<std::streamsize>(standardOutput_.size()));
        standardOutput.flush();
        if (!standardOutput) {
            throw std::system_error(EIO, std::generic_category(), "write(standard output)");
        }
    }
}

std::optional<std::string> outputProblem(const std::string& path) {
    if (path == "-") {
        return std::nullopt;
    }
    const std::filesystem::path target(path);
    if (auto problem = notRegular(target)) {
        return problem;
    }
    // A file made and dropped where the temporary one will go: its folder is there, takes new
    // files and has room for a byte.
    const std::string pattern = temporaryPattern(target);
    std::string probe = pattern;
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        return callFailure("mkstemp", pattern, errno);
    }
    std::optional<std::string> problem;
    if (!writeAll(fd, "\n")) {
        problem = callFailure("write", probe, errno);
    }
    if (::close(fd) != 0 && !problem) {
        problem = callFailure("close", probe, errno);
    }
    ::unlink(probe.c_str());
    return problem;
}

std::optional<std::string> sameFileProblem(const std::vector<std::string>& paths) {
    std::vector<std::pair<std::string, FileIdentity>> seen;
    for (const std::string& path : paths) {
        if (path == "-") {
            continue;
        }
        const auto identity = identityOf(path);
        if (!identity) {
            continue; // its folder is missing: outputProblem says so
        }
        for (const auto& [earlier, earlierIdentity] : seen) {
            if (earlierIdentity == *identity) {
                return earlier + " and " + path + " are the same file";
            }
        }
        seen.emplace_back(path, *identity);
    }
    return std::nullopt;
}

} // namespace Tabrix::Kivutilities::Sign
