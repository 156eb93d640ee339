// Watches the heap blocks that a test program frees for a secret text, so a
// test can tell whether a buffer that held a password was wiped before it
// was given back. A program links the object library nuv-test-freed-memory,
// which replaces its operator new and delete; blocks that the C library or
// other C code free are not seen.
#pragma once

#include <string>

namespace nuvtest {

// Starts watching for `secret` (at most 127 bytes), forgetting what an
// earlier watch saw.
void WatchFreesFor(const std::string& secret);
// Stops watching; true when a block freed since WatchFreesFor held the
// secret.
bool StopWatchingFrees();

} // namespace nuvtest
