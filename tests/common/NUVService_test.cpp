// What the service kinds hold without a directory: the slots of their
// overrides and of what they add after the base's.
#include <iosfwd>
#include <string>

#include <gtest/gtest.h>

#include "NUVService.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::NextSlot;
using nuvtest::Slot;
using nuvtest::SlotIn;

namespace {

typedef std::string Str;

#define SLOT(n, name, type) {n, #name, SlotIn<CNUVService, type>(&CNUVService::name)}

// The base's operations keep their slots (1 to 22, the destructor 23 and
// 24); the service's follow.
const Slot kService[] = {
    SLOT(1, InternalSave, void(std::ostream&, bool)),
    SLOT(2, InternalLoad, int(std::istream&, unsigned long&, Str&, bool)),
    SLOT(3, InternalGet, void(Str, nuv_info_level, bool)),
    SLOT(4, ProcessEntity, bool(bool)),
    SLOT(6, EnsureEntity, void()),
    SLOT(7, InternalRemove, void(bool, void*)),
    SLOT(8, InternalCreate, void(void*)),
    SLOT(14, Clear, void()),
    SLOT(21, Remove, void(bool)),
    SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
    SLOT(25, Create, void(const Str&)),
};

#undef SLOT
#define SLOT(n, name, type) {n, #name, SlotIn<CNUVSvcGroup, type>(&CNUVSvcGroup::name)}

// A service group adds no operation.
const Slot kSvcGroup[] = {
    SLOT(1, InternalSave, void(std::ostream&, bool)),
    SLOT(2, InternalLoad, int(std::istream&, unsigned long&, Str&, bool)),
    SLOT(3, InternalGet, void(Str, nuv_info_level, bool)),
    SLOT(4, ProcessEntity, bool(bool)),
    SLOT(15, CheckRemoval, bool(bool)),
    SLOT(20, ValidateProperty, bool(int, const void*, Str*, bool)),
    SLOT(21, Remove, void(bool)),
    SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
};

#undef SLOT

TEST(ServiceSlots, AddedOperationsFollowTheBase)
{
    for (const Slot& slot : kService)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    EXPECT_EQ(NextSlot<CNUVService>(), 26);
    for (const Slot& slot : kSvcGroup)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    EXPECT_EQ(NextSlot<CNUVSvcGroup>(), 25);
}

} // namespace
