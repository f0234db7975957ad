#pragma once

// A directory that only this user may write, held by its descriptor. Every file kivsim makes
// is made through it: never through a symbolic link, never over a file that someone else
// planted, and in this very directory even if its path is renamed meanwhile.

#include "utility/cpp/unique_handle.h"

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>

namespace Tabrix::Kivsim {

// Why a directory, or a file in it, is not safe to use; the text names it and says why.
class DirectoryRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PrivateDirectory {
public:
    // Follows `path` from the root, making the directories that are missing (mode 0700).
    // Refused: a directory that another user owns or that group or others may write, and a
    // path that passes through a directory or link another user could change (a directory
    // others may write in is passed only when it is sticky, as /tmp is, and only to an entry
    // of this user's or root's).
    static PrivateDirectory claim(const std::filesystem::path& path);

    // A folder inside, made when missing and refused as above.
    [[nodiscard]] PrivateDirectory folder(const std::string& name) const;

    // A lock file inside, opened for reading and writing and made (0600) when missing.
    // Refused: a link, anything but a plain file of this user's, a file with a second name.
    [[nodiscard]] unique_fd lockFile(const std::string& name) const;

    // Writes `name` through a fresh temporary (NAME.tmp, 0600) renamed into place, so that a
    // reader never sees half a file and whatever stood at either name is replaced, not
    // written through. Throws std::system_error naming the file.
    void replace(const std::string& name, std::span<const std::uint8_t> bytes) const;

    // Removes `name` (a link itself, not what it leads to); a missing one is no error.
    void remove(const std::string& name) const noexcept;

    // A path to `name` for calls that take only paths (bind): it leads through the held
    // descriptor, so it is in this directory whatever happens to its path.
    [[nodiscard]] std::string pathThroughDescriptor(const std::string& name) const;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    PrivateDirectory(std::filesystem::path path, unique_fd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    unique_fd fd_;
};

} // namespace Tabrix::Kivsim
