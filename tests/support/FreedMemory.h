// Watches the heap blocks that a test program frees, so a test can tell
// whether a buffer that held a secret was wiped before it was given back. A
// program links the object library nuv-test-freed-memory, which replaces its
// operator new and delete (where the buffers of std::string and std::vector
// go); blocks that the C library or other C code free are not seen.
#pragma once

#include <cstddef>
#include <string>

namespace nuvtest {

// Sees one freed block and its usable size; must not allocate.
using FreedBlockWatcher = void (*)(const void* block, size_t size);

// `watcher` sees every block freed through operator delete, in any thread,
// until the watch is set back to null.
void WatchFreedBlocks(FreedBlockWatcher watcher);

// The common watch: starts looking for `secret` (at most 127 bytes),
// forgetting what an earlier watch saw.
void WatchFreesFor(const std::string& secret);
// Stops watching; true when a block freed since WatchFreesFor held the
// secret.
bool StopWatchingFrees();

} // namespace nuvtest
