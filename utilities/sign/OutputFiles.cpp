#include "utilities/sign/OutputFiles.h"

#include <cerrno>
#include <cstdio>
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

} // namespace

OutputFiles::~OutputFiles() {
    for (const Staged& file : staged_) {
        ::unlink(file.temporary.c_str());
    }
}

void OutputFiles::stage(const std::string& path, const std::string& bytes) {
    if (path == "-") {
        toStandardOutput_ = true;
        standardOutput_ += bytes;
        return;
    }
    const std::filesystem::path target(path);
    const std::filesystem::path directory = target.parent_path();
    const std::string pattern =
        (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    std::string temporary = pattern; // mkstemp writes over the X's, failing or not
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throwCall("mkstemp", pattern, errno);
    }
    // Registered before anything else can fail, so that it is removed whatever happens next.
    staged_.push_back({target, temporary});
    // mkstemp makes it 0600; an output file is made as any other file would be.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            throwCall("write", temporary, error);
        }
        written += static_cast<std::size_t>(count);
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
        if (std::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
            throwCall("rename", file.target, errno);
        }
        staged_.erase(staged_.begin());
    }
    if (toStandardOutput_) {
        standardOutput << standardOutput_;
        standardOutput.flush();
        if (!standardOutput) {
            throw std::system_error(EIO, std::generic_category(), "write(standard output)");
        }
    }
}

} // namespace Tabrix::Kivutilities::Sign
