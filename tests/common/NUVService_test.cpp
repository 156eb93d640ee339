// What the service kind holds without a directory: the slot that its added
// operation takes after the base's.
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
    SLOT(8, InternalCreate, void(void*)),
    SLOT(14, Clear, void()),
    SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
    SLOT(25, Create, void(const Str&)),
};

#undef SLOT

TEST(ServiceSlots, AddedOperationsFollowTheBase)
{
    for (const Slot& slot : kService)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    EXPECT_EQ(NextSlot<CNUVService>(), 26);
}

} // namespace
