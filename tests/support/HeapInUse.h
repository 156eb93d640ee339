// The bytes a process has allocated and not yet freed, for tests of buffers
// that must be given back: what a sanitizer's allocator holds back after a
// free (its quarantine) is not counted, nor what glibc keeps mapped.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace nuvtest {

inline size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace nuvtest
