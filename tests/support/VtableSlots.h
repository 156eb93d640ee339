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

// The slot of `member` taken as a member of Class of the type Function, so
// that a table names each operation with its full signature: an overload or
// a changed signature fails to compile.
template <typename Class, typename Function>
long SlotIn(Function Class::*member)
{
    return SlotOf(member);
}

// The first slot that a class derived from `Base` would add: what follows
// the interface's own operations (and a destructor declared after them).
template <typename Base>
long NextSlot()
{
    struct Derived : Base {
        virtual void Probe() {}
    };
    return SlotOf(&Derived::Probe);
}

// One row of a table of an interface's operations.
struct Slot {
    long expected;
    const char* name;
    long actual;
};

} // namespace nuvtest
