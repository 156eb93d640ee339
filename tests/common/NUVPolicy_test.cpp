// What the policy kind holds without a directory: the slots of its
// overrides and of the operations it adds after the base's.
#include <iosfwd>
#include <string>

#include <gtest/gtest.h>

#include "NUVPolicy.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::NextSlot;
using nuvtest::Slot;
using nuvtest::SlotIn;

namespace {

typedef std::string Str;
typedef unsigned U;

#define SLOT(n, name, type) {n, #name, SlotIn<CNUVPolicy, type>(&CNUVPolicy::name)}

// The base's operations keep their slots (1 to 22, the destructor 23 and
// 24); the policy's follow.
const Slot kPolicy[] = {
    SLOT(1, InternalSave, void(std::ostream&, bool)),
    SLOT(2, InternalLoad, int(std::istream&, unsigned long&, Str&, bool)),
    SLOT(3, InternalGet, void(Str, nuv_info_level, bool)),
    SLOT(4, ProcessEntity, bool(bool)),
    SLOT(6, EnsureEntity, void()),
    SLOT(7, InternalRemove, void(bool, void*)),
    SLOT(8, InternalCreate, void(void*)),
    SLOT(9, InternalUpdate, void(unsigned, nuv_attr_changes&, void*)),
    SLOT(10, InternalNotice, void(aoOperation, const Str&, const Str&)),
    SLOT(13, IsSystemObject, bool()),
    SLOT(14, Clear, void()),
    SLOT(15, CheckRemoval, bool(bool)),
    SLOT(19, CheckConsistency, bool(Str&)),
    SLOT(21, Remove, void(bool)),
    SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
    SLOT(25, Create, void(const Str&, U, U, U, U, U, U, U, U)),
    SLOT(26, Update, void(U, U, U, U, U, U, U, U, U)),
    SLOT(27, Recreate, void(const Str&)),
};

#undef SLOT

TEST(PolicySlots, AddedOperationsFollowTheBase)
{
    for (const Slot& slot : kPolicy)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    EXPECT_EQ(NextSlot<CNUVPolicy>(), 28);
}

} // namespace
