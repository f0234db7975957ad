#pragma once

#include "utility/cpp/unique_handle.h"

#include <filesystem>
#include <thread>

namespace Tabrix::Kivutilities::Testing {

// A simulator directory whose device socket answers every question with "access denied", as
// a device manager that refuses to list devices would: discovery itself fails.
class BrokenSimulator {
public:
    BrokenSimulator();
    BrokenSimulator(const BrokenSimulator&) = delete;
    BrokenSimulator& operator=(const BrokenSimulator&) = delete;
    ~BrokenSimulator();

    [[nodiscard]] const std::filesystem::path& directory() const noexcept { return directory_; }

private:
    void serve();
    void answer(int connection);

    std::filesystem::path directory_;
    unique_fd listener_;
    unique_fd stop_; // an eventfd
    std::thread server_;
};

} // namespace Tabrix::Kivutilities::Testing
