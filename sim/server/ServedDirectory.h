#pragma once

// The simulator's directory, held through its lock file so that one kivsim at a time serves
// it. On release the sockets, the devices list and the lock file go, whatever made them.

#include "utility/cpp/unique_handle.h"

#include <filesystem>

namespace Tabrix::Kivsim {

class ServedDirectory {
public:
    // Creates the directory when needed and takes its lock; StartError says why it cannot.
    explicit ServedDirectory(std::filesystem::path directory);
    ~ServedDirectory();
    ServedDirectory(const ServedDirectory&) = delete;
    ServedDirectory& operator=(const ServedDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return directory_; }

private:
    std::filesystem::path directory_;
    unique_fd lock_;
};

} // namespace Tabrix::Kivsim
