// The vtable slot of a virtual operation, for tests that pin the order of an
// interface that modules built separately call through.
#pragma once

#include <cstdint>
#include <cstring>

namespace nuvtest {

// Itanium C++ ABI: a pointer to a virtual member function holds 1 plus the
// byte offset of its slot in the vtable, and an adjustment. Slots count
// from 1; -1 for a function that is not virtual.
template <typename Member>
long SlotOf(Member member)
{
    static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t), "Itanium member pointer");
    std::uintptr_t words[2];
    std::memcpy(words, &member, sizeof words);
    if ((words[0] & 1) == 0)
        return -1; // not virtual
    return static_cast<long>((words[0] - 1) / sizeof(void*)) + 1;
}

// One row of a table of an interface's operations.
struct Slot {
    long expected;
    const char* name;
    long actual;
};

} // namespace nuvtest
