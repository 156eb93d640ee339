// Slot numbers of virtual operations, for tests that pin the vtable order of
// the interfaces that modules and the core call each other through.
#pragma once

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace nuvtest {

// Itanium C++ ABI: a pointer to a virtual member function holds 1 plus the
// byte offset of its slot in the vtable, and an adjustment. Slots count from
// 1; -1 for a function that is not virtual.
template <typename Member>
long SlotOf(Member member)
{
    static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t), "Itanium member pointer");
    std::uintptr_t words[2];
    std::memcpy(words, &member, sizeof words);
    if ((words[0] & 1) == 0)
        return -1;
    return static_cast<long>((words[0] - 1) / sizeof(void*)) + 1;
}

// One expected slot of a table, and the one the compiler gave.
struct Slot {
    long expected;
    const char* name;
    long actual;
};

template <typename Class, typename Function>
using MemberOf = Function Class::*;

// Every operation of the table in its slot; `count` pins the table's length,
// so an operation added to the class and not to the table fails too.
template <size_t N>
void ExpectSlots(const Slot (&table)[N], size_t count)
{
    ASSERT_EQ(N, count);
    for (const Slot& slot : table)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

} // namespace nuvtest

// A table entry for the operation `name` of `Class` with the signature
// `type` (a function type), so that a changed argument or result fails to
// compile.
#define NUV_SLOT(Class, n, name, type) \
    {n, #name, ::nuvtest::SlotOf(static_cast<::nuvtest::MemberOf<Class, type>>(&Class::name))}
