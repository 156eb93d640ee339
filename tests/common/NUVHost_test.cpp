// What hosts and host groups hold without a directory: the slots of their
// operations after the base's, and the rewriting of a host flags text.
#include <iosfwd>
#include <string>

#include <gtest/gtest.h>

#include "NUVHost.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::NextSlot;
using nuvtest::Slot;
using nuvtest::SlotIn;

namespace {

typedef std::string Str;

#define HOST_SLOT(n, name, type) {n, #name, SlotIn<CNUVHost, type>(&CNUVHost::name)}
#define GROUP_SLOT(n, name, type) {n, #name, SlotIn<CNUVHostGroup, type>(&CNUVHostGroup::name)}

// The base's operations keep their slots (1 to 22, the destructor 23 and
// 24); each kind's own follow.
const Slot kHost[] = {
    HOST_SLOT(3, InternalGet, void(Str, nuv_info_level, bool)),
    HOST_SLOT(4, ProcessEntity, bool(bool)),
    HOST_SLOT(6, EnsureEntity, void()),
    HOST_SLOT(14, Clear, void()),
    HOST_SLOT(15, CheckRemoval, bool(bool)),
    HOST_SLOT(20, ValidateProperty, bool(int, const void*, Str*, bool)),
    HOST_SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
    HOST_SLOT(25, Create, void(const Str&, const Str&)),
    HOST_SLOT(26, Update, void(const Str&)),
    HOST_SLOT(27, SetFlags, void(const Str&, uint32_t)),
};

const Slot kHostGroup[] = {
    GROUP_SLOT(3, InternalGet, void(Str, nuv_info_level, bool)),
    GROUP_SLOT(9, InternalUpdate, void(unsigned, nuv_attr_changes&, void*)),
    GROUP_SLOT(13, IsSystemObject, bool()),
    GROUP_SLOT(20, ValidateProperty, bool(int, const void*, Str*, bool)),
    GROUP_SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
    GROUP_SLOT(25, Create, void(const Str&, const Str&)),
    GROUP_SLOT(26, Update, void(unsigned, const Str&, const Str&, const nuv_string_list&)),
};

#undef HOST_SLOT
#undef GROUP_SLOT

TEST(HostSlots, AddedOperationsFollowTheBase)
{
    for (const Slot& slot : kHost)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    EXPECT_EQ(NextSlot<CNUVHost>(), 28);
    for (const Slot& slot : kHostGroup)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    EXPECT_EQ(NextSlot<CNUVHostGroup>(), 27);
}

TEST(HostFlags, RewritingKeepsTheOrderPCFD)
{
    struct Case {
        const char* flags;
        char letter;
        bool set;
        const char* result;
    };
    const Case cases[] = {
        {"[]", 'D', true, "[D]"},
        {"[PCFD]", 'D', false, "[PCF]"},
        {"[CP]", 'F', true, "[PCF]"},
        {"[PC]", 'X', true, "[PC]"},
        {"[DFCP]", 'X', false, "[PCFD]"},
        {"[PC]", 'P', true, "[PC]"},
        {"[F]", 'C', false, "[F]"},
        // Letters are looked for anywhere; what is no flag is dropped.
        {"junk F P", 'C', true, "[PCF]"},
        {"", 'P', false, "[]"},
        // Flags are upper case only.
        {"[pc]", 'f', true, "[]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModHostFlags(c.flags, c.letter, c.set), c.result)
            << c.flags << " " << c.letter << " " << c.set;
}

} // namespace
