// The program's operator new and delete, with a look into every block that
// is freed while a watch is on.
#include "FreedMemory.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace nuvtest {

namespace {

std::atomic<FreedBlockWatcher> g_watcher{nullptr};

// Plain storage: the watch must not use the heap it watches.
char g_secret[128];
size_t g_secretSize = 0;
std::atomic<bool> g_seen{false};

void SeeSecret(const void* block, size_t size)
{
    if (memmem(block, size, g_secret, g_secretSize) != nullptr)
        g_seen = true;
}

void Release(void* block)
{
    if (block != nullptr)
        if (const FreedBlockWatcher watcher = g_watcher.load())
            watcher(block, malloc_usable_size(block));
    std::free(block);
}

} // namespace

void WatchFreedBlocks(FreedBlockWatcher watcher) { g_watcher = watcher; }

void WatchFreesFor(const std::string& secret)
{
    g_watcher = nullptr;
    g_secretSize = std::min(secret.size(), sizeof g_secret);
    std::memcpy(g_secret, secret.data(), g_secretSize);
    g_seen = false;
    if (g_secretSize != 0)
        g_watcher = SeeSecret;
}

bool StopWatchingFrees()
{
    g_watcher = nullptr;
    return g_seen;
}

} // namespace nuvtest

void* operator new(size_t size)
{
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept { nuvtest::Release(block); }
void operator delete(void* block, size_t) noexcept { nuvtest::Release(block); }
