// Lets a test look at the heap blocks freed through operator delete (where
// the buffers of std::string and std::vector go), so that it can tell
// whether a buffer that held a secret was wiped before it went back. A
// program that calls WatchFreedBlocks gets the global operator new and
// delete of FreedBlocks.cpp in place of the C++ library's.
#pragma once

#include <cstddef>

namespace nuvtest {

// Sees one freed block and its usable size; must not allocate.
using FreedBlockWatcher = void (*)(const void* block, size_t size);

// `watcher` sees every block freed through operator delete, in any thread,
// until the watch is set back to null.
void WatchFreedBlocks(FreedBlockWatcher watcher);

} // namespace nuvtest
