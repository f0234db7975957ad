/*
 * Replaces the global new and delete with malloc and free so that freed blocks can be inspected.
 * Every delete overload passes its block to inspect first. While watchingFreedBlocks is set,
 * inspect hands the block to freedBlockHoldsMark and counts each match in markedFrees.
 */
#include "tests/support/freedblocks/FreedBlocks.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace Tabrix::Testing {

std::atomic<bool> watchingFreedBlocks{false};
std::atomic<int> markedFrees{0};

} // namespace Tabrix::Testing

namespace {

void inspect(void* block) noexcept {
    using namespace Tabrix::Testing;
    if (block == nullptr || !watchingFreedBlocks.load(std::memory_order_relaxed)) {
        return;
    }
    // The whole usable size is checked, which can exceed the requested size.
    if (freedBlockHoldsMark(block, ::malloc_usable_size(block))) {
        markedFrees.fetch_add(1);
    }
}

void* allocate(std::size_t size) {
    // A zero-size request asks for one byte so that a non-null block comes back.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t /*size*/) noexcept {
    inspect(block);
    std::free(block);
}
