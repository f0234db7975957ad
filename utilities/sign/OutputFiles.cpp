#include "utilities/sign/OutputFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throwCall("fsync", temporary, error);
    }
    if (::close(fd) != 0) {
        throwCall("close", temporary, errno);
    }
}

void OutputFiles::commit(std::ostream& standardOutput) {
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
