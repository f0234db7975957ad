#pragma once

// What kivsim shows on a pad's screen, as the tests read it.

#include <filesystem>

namespace Tabrix::Kivutilities::Testing {

// Every pixel of the screen file white; a file that does not read is a test failure too.
bool isWhite(const std::filesystem::path& screen);

} // namespace Tabrix::Kivutilities::Testing
