#pragma once

// The simulator's directory, held through its lock file so that one kivsim at a time serves
// it. On release the sockets, the devices list and the lock file go, whatever made them.

#include "sim/server/PrivateDirectory.h"
#include "utility/cpp/unique_handle.h"

#include <filesystem>

namespace Tabrix::Kivsim {

class ServedDirectory {
public:
    // Creates the directory when needed, checks that it is private and takes its lock;
    // StartError says why it cannot.
    explicit ServedDirectory(const std::filesystem::path& directory);
    ~ServedDirectory();
    ServedDirectory(const ServedDirectory&) = delete;
    ServedDirectory& operator=(const ServedDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return directory_.path(); }
    // Where every file of kivsim's is made.
    [[nodiscard]] const PrivateDirectory& files() const noexcept { return directory_; }

private:
    PrivateDirectory directory_;
    unique_fd lock_;
};

} // namespace Tabrix::Kivsim
