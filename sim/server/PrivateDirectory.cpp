/*
 * Opens and checks the simulator's private directory, then makes files in it through a held O_PATH
 * descriptor. claim walks the absolute path one component at a time from /. It checks each
 * directory's owner and write bits before leaving it, creates missing directories with mode 0700
 * and expands symbolic links in place, so the descriptor it keeps is the directory that was
 * checked. The other members work relative to that descriptor with *at calls, so a later rename of
 * the path does not redirect them. Failures throw DirectoryRefused, or std::system_error from
 * replace, with the path in the text.
 */
#include "sim/server/PrivateDirectory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Tabrix::Kivsim {
namespace {

namespace fs = std::filesystem;

constexpr int maxLinks = 40; // the kernel's own limit on one path

std::string uidText(uid_t uid) {
    return "uid " + std::to_string(uid);
}

// Keeps the permission bits together with setuid, setgid and sticky, printed as four octal digits:
// a st_mode of 041777 gives "mode 1777".
std::string modeText(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool othersMayWrite(const struct stat& status) {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Root and this user can change anything of this user's anyway.
bool trusted(uid_t owner) {
    // Root counts as well as the effective user, so a root-owned / or /tmp passes the owner check.
    return owner == 0 || owner == ::geteuid();
}

std::string notYours(const std::string& what, uid_t owner) {
    return what + " belongs to " + uidText(owner) + ", not to you (" + uidText(::geteuid()) + ")";
}

// This is fstat on a held descriptor, so the status is that of the opened object, not of whatever
// the path names now.
struct stat statOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw DirectoryRefused(std::string("fstat: ") + std::strerror(errno));
    }
    return status;
}

// Why `name` in `directory` did not open as asked: what it is when that says it, else errno.
std::string whyNotOpened(int directory, const std::string& name, int error) {
    // Looks at the entry itself without following it, so a link is reported as a link whatever
    // errno says. If this lookup fails, only the errno text is given.
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) {
            return "is a symbolic link, which kivsim does not follow";
        }
        if (error == ENOTDIR) {
            return "is not a directory";
        }
    }
    return std::strerror(error);
}

// relative_path drops the leading /, so /run/user/x gives run, user, x. A trailing slash yields an
// empty last element, which claim skips.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path.relative_path()) {
        names.push_back(part.string());
    }
    return names;
}

unique_fd openRoot() {
    unique_fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        throw DirectoryRefused(std::string("cannot open /: ") + std::strerror(errno));
    }
    return root;
}

} // namespace

PrivateDirectory PrivateDirectory::claim(const fs::path& wanted) {
    // absolute prefixes the working directory without resolving links or .., so the walk below
    // sees every component.
    const auto path = fs::absolute(wanted);
    const auto refuse = [&path](const std::string& why) {
        return DirectoryRefused("cannot use " + path.string() +
                                " as the simulator directory: " + why);
    };
    // Walked one entry at a time from the root, through descriptors: what is checked is
    // what is used, and every link on the way is seen.
    std::deque<std::string> left;
    for (auto& name : components(path)) {
        left.push_back(std::move(name));
    }
    unique_fd at = openRoot();
    fs::path where = "/"; // for the messages
    int links = 0;
    while (!left.empty()) {
        const auto name = left.front();
        left.pop_front();
        if (name.empty() || name == ".") {
            continue;
        }
        // Whoever may write in a directory on the way may swap what comes next in it.
        const auto passed = statOf(at.get());
        if (!trusted(passed.st_uid)) {
            throw refuse(notYours(where.string(), passed.st_uid));
        }
        const bool shared = othersMayWrite(passed);
        if (shared && (passed.st_mode & S_ISVTX) == 0) {
            throw refuse(where.string() + " may be written by others and is not sticky (" +
                         modeText(passed.st_mode) + ")");
        }
        if (name == "..") {
            // Going up uses the held descriptor; where only follows along for messages.
            at.reset(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            where = where.parent_path();
            if (!at) {
                throw refuse(std::string("cannot open ..: ") + std::strerror(errno));
            }
            continue;
        }
        const auto next = where / name;
        struct stat entry {};
        if (::fstatat(at.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                throw refuse(next.string() + ": " + std::strerror(errno));
            }
            // EEXIST is allowed because the entry can appear between the lookup and the mkdir. The
            // second fstatat then reads whatever stands there, and the checks below apply to it.
            if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                throw refuse("cannot create " + next.string() + ": " + std::strerror(errno));
            }
            if (::fstatat(at.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                throw refuse(next.string() + ": " + std::strerror(errno));
            }
        }
        // In a sticky directory that others may write, only the owner of an entry (or root)
        // can change it.
        if (shared && !trusted(entry.st_uid)) {
            throw refuse(notYours(next.string(), entry.st_uid));
        }
        if (S_ISLNK(entry.st_mode)) {
            if (!trusted(entry.st_uid)) {
                throw refuse(next.string() + " is a symbolic link of " + uidText(entry.st_uid));
            }
            if (++links > maxLinks) {
                throw refuse("more than " + std::to_string(maxLinks) + " symbolic links");
            }
            // The buffer is two bytes over st_size, so a result that fills it means the link
            // changed after the fstatat; such a link is refused rather than cut.
            std::vector<char> target(static_cast<std::size_t>(entry.st_size) + 2);
            const auto length = ::readlinkat(at.get(), name.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                throw refuse("cannot read the link " + next.string());
            }
            const fs::path leadsTo(std::string(target.data(), static_cast<std::size_t>(length)));
            const auto more = components(leadsTo);
            // The target's components go before the remaining ones. The walk restarts at / for an
            // absolute target, while a relative target resolves from the directory that holds the
            // link.
            left.insert(left.begin(), more.begin(), more.end());
            if (leadsTo.is_absolute()) {
                at = openRoot();
                where = "/";
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            throw refuse(next.string() + " is not a directory");
        }
        // O_NOFOLLOW with O_DIRECTORY makes a link swapped in after the check fail to open instead
        // of being entered.
        unique_fd inner(
            ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) {
            throw refuse(next.string() + " " + whyNotOpened(at.get(), name, errno));
        }
        at = std::move(inner);
        where = next;
    }
    // The end directory must belong to this very user (root is not enough) and must not be
    // writable by group or others, sticky or not.
    const auto own = statOf(at.get());
    if (own.st_uid != ::geteuid()) {
        throw refuse(notYours("it", own.st_uid));
    }
    if (othersMayWrite(own)) {
        throw refuse("others may write in it (" + modeText(own.st_mode) + ")");
    }
    return {path, std::move(at)};
}

PrivateDirectory PrivateDirectory::folder(const std::string& name) const {
    const auto path = path_ / name;
    // An existing directory is kept, but unlike in claim no sticky case applies: it must be this
    // user's and not writable by group or others.
    if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        throw DirectoryRefused("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    unique_fd fd(::openat(fd_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw DirectoryRefused(path.string() + " " + whyNotOpened(fd_.get(), name, errno));
    }
    const auto status = statOf(fd.get());
    if (status.st_uid != ::geteuid()) {
        throw DirectoryRefused(notYours(path.string(), status.st_uid));
    }
    if (othersMayWrite(status)) {
        throw DirectoryRefused(path.string() + " may be written by others (" +
                               modeText(status.st_mode) + ")");
    }
    return {path, std::move(fd)};
}

unique_fd PrivateDirectory::lockFile(const std::string& name) const {
    const auto path = (path_ / name).string();
    // Not blocking: a planted FIFO must not hold the start up.
    unique_fd fd(::openat(fd_.get(), name.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        const int error = errno;
        throw DirectoryRefused(path + " " + whyNotOpened(fd_.get(), name, error));
    }
    const auto status = statOf(fd.get());
    // Without O_EXCL an existing file is opened, so its type, owner and link count are checked on
    // the descriptor after the open. A st_nlink of 2 means another name shares the file, and it is
    // refused.
    if (!S_ISREG(status.st_mode)) {
        throw DirectoryRefused(path + " is not a plain file");
    }
    if (status.st_uid != ::geteuid()) {
        throw DirectoryRefused(notYours(path, status.st_uid));
    }
    if (status.st_nlink != 1) {
        throw DirectoryRefused(path + " has " + std::to_string(status.st_nlink) +
                               " names (hard links): it may be another file");
    }
    return fd;
}

void PrivateDirectory::replace(const std::string& name, std::span<const std::uint8_t> bytes) const {
    const auto temporary = name + ".tmp";
    const auto fail = [this](const std::string& file) {
        return std::system_error(errno, std::generic_category(),
                                 "cannot write " + (path_ / file).string());
    };
    // Whatever stands at the temporary name (a leftover, a link) goes first, so that the
    // exclusive create below makes a new file of ours.
    if (::unlinkat(fd_.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
        throw fail(temporary);
    }
    {
        // O_EXCL with O_NOFOLLOW fails if anything reappeared at the name, so data goes only into
        // a file created here.
        unique_fd file(::openat(fd_.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            throw fail(temporary);
        }
        // Writes until every byte is out: EINTR retries, a short write continues from done, and a
        // zero count is reported as EIO.
        for (std::size_t done = 0; done < bytes.size();) {
            const auto count = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                if (count == 0) {
                    errno = EIO;
                }
                // The error is built before unlinkat so that the errno it carries is the failed
                // write's, not unlinkat's.
                const auto error = fail(temporary);
                ::unlinkat(fd_.get(), temporary.c_str(), 0);
                throw error;
            }
            done += static_cast<std::size_t>(count);
        }
    }
    // Both names are relative to the same descriptor, so the rename stays within this directory
    // and replaces what is at name in one step.
    if (::renameat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str()) != 0) {
        const auto error = fail(name);
        ::unlinkat(fd_.get(), temporary.c_str(), 0);
        throw error;
    }
}

// The result is ignored, so a missing name or any other failure goes unreported.
void PrivateDirectory::remove(const std::string& name) const noexcept {
    ::unlinkat(fd_.get(), name.c_str(), 0);
}

std::string PrivateDirectory::pathThroughDescriptor(const std::string& name) const {
    // On Linux this /proc entry resolves through the open descriptor, so the path works only while
    // this object holds fd_.
    return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
}

} // namespace Tabrix::Kivsim
