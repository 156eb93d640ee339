// The global operator new and delete of programs that watch freed blocks.
#include "FreedBlocks.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic, so a delete in any thread sees the watcher that another thread set.
std::atomic<nuvtest::FreedBlockWatcher> g_watcher{nullptr};

void FreeWatched(void* block)
{
    // The watcher is loaded once, so a reset to null between the check and the call cannot matter.
    if (block != nullptr)
        if (const nuvtest::FreedBlockWatcher watcher = g_watcher.load())
            watcher(block, malloc_usable_size(block));
    std::free(block);
}

} // namespace

void nuvtest::WatchFreedBlocks(FreedBlockWatcher watcher) { g_watcher = watcher; }

void* operator new(size_t size)
{
    // A request of 0 bytes asks malloc for 1, so new(0) still returns a block.
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept { FreeWatched(block); }
// The size is ignored; the watcher gets malloc_usable_size instead.
void operator delete(void* block, size_t) noexcept { FreeWatched(block); }
