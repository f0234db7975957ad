#pragma once

#include <atomic>
#include <cstddef>

namespace Tabrix::Testing {

// A test binary that compiles FreedBlocks.cpp has its global allocation functions replaced:
// while `watchingFreedBlocks` is set, every block freed is first handed to
// `freedBlockHoldsMark`, which that binary defines, and `markedFrees` counts the blocks it
// recognised. So a test sees whether data it must not leave behind went back to the heap
// unwiped.
extern std::atomic<bool> watchingFreedBlocks;
extern std::atomic<int> markedFrees;

// Defined by the test binary: whether a block about to be freed holds what it looks for.
bool freedBlockHoldsMark(const void* block, std::size_t size) noexcept;

} // namespace Tabrix::Testing
