// What the user and group kinds hold without a directory: the slots that
// their added operations take after the base's, and the text form of the
// Linux capabilities.
#include <iosfwd>
#include <string>

#include <gtest/gtest.h>

#include "NUVUser.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::NextSlot;
using nuvtest::Slot;
using nuvtest::SlotIn;

namespace {

// Keeps the member signatures in the slot tables short.
typedef std::string Str;

// Builds a Slot from the expected number, the member's name as text and the slot it really takes;
// the explicit function type picks out the one overload that is meant.
#define SLOT(n, name, type) {n, #name, SlotIn<CNUVUser, type>(&CNUVUser::name)}

// The base's operations keep their slots (1 to 22, the destructor 23 and
// 24); the user's follow.
const Slot kUser[] = {
    SLOT(1, InternalSave, void(std::ostream&, bool)),
    SLOT(3, InternalGet, void(Str, nuv_info_level, bool)),
    SLOT(4, ProcessEntity, bool(bool)),
    SLOT(6, EnsureEntity, void()),
    SLOT(10, InternalNotice, void(aoOperation, const Str&, const Str&)),
    SLOT(14, Clear, void()),
    SLOT(19, CheckConsistency, bool(Str&)),
    SLOT(20, ValidateProperty, bool(int, const void*, Str*, bool)),
    SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
    SLOT(25, Create,
         void(const Str&, const Str&, const Str&, const Str&, const Str&, const Str&, const Str&,
              const Str&, const Str&, const Str&, const Str&, gid_t, uid_t, bool)),
    SLOT(26, Update,
         void(unsigned, const Str&, const Str&, const Str&, const Str&, const Str&, const Str&,
              const Str&, const Str&, const Str&, gid_t, uid_t, bool)),
    SLOT(27, ChangePwd, void(const Str&)),
};

#undef SLOT
// The same macro, aimed at the group class.
#define SLOT(n, name, type) {n, #name, SlotIn<CNUVGroup, type>(&CNUVGroup::name)}

// The group overrides a different set of the base's operations (loading, updating, system objects,
// removal checks and Remove), and its own operations begin at 25.
const Slot kGroup[] = {
    SLOT(1, InternalSave, void(std::ostream&, bool)),
    SLOT(2, InternalLoad, int(std::istream&, unsigned long&, Str&, bool)),
    SLOT(3, InternalGet, void(Str, nuv_info_level, bool)),
    SLOT(4, ProcessEntity, bool(bool)),
    SLOT(9, InternalUpdate, void(unsigned, nuv_attr_changes&, void*)),
    SLOT(10, InternalNotice, void(aoOperation, const Str&, const Str&)),
    SLOT(13, IsSystemObject, bool()),
    SLOT(14, Clear, void()),
    SLOT(15, CheckRemoval, bool(bool)),
    SLOT(20, ValidateProperty, bool(int, const void*, Str*, bool)),
    SLOT(21, Remove, void(bool)),
    SLOT(22, Get, bool(const Str&, nuv_info_level, bool)),
    SLOT(25, Create, void(const Str&, const Str&, const nuv_string_list&, gid_t)),
    SLOT(26, Update, void(unsigned, const Str&, gid_t, const Str&, const nuv_string_list&)),
};

#undef SLOT

TEST(AccountSlots, AddedOperationsFollowTheBase)
{
    for (const Slot& slot : kUser)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    // The user adds three operations (25 to 27), so the next free slot is 28; the group adds two,
    // so its next free slot is 27.
    EXPECT_EQ(NextSlot<CNUVUser>(), 28);
    for (const Slot& slot : kGroup)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
    EXPECT_EQ(NextSlot<CNUVGroup>(), 27);
}

TEST(UserLinuxCaps, ReadingTakesBothNumbersOrNothing)
{
    struct Case {
        const char* text;
        bool read;
        unsigned first, set; // 7 and 9 stay when nothing is read
    };
    // Both numbers need a "0x" or "0X" prefix and a colon between them; a missing half, an empty
    // string, junk or bare decimals all return false and leave both outputs as they were.
    const Case cases[] = {
        {"0x5:0x3", true, 5, 3},
        {"0X5:0X3", true, 5, 3},
        {"0xff:0x1fffffff", true, 0xff, 0x1fffffff},
        {"0x5", false, 7, 9},
        {"", false, 7, 9},
        {"zz", false, 7, 9},
        {"5:3", false, 7, 9},
    };
    for (const Case& c : cases) {
        unsigned first = 7;
        unsigned set = 9;
        EXPECT_EQ(_ldap2linuxCaps(c.text, first, set), c.read) << c.text;
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(set, c.set) << c.text;
    }
}

TEST(UserLinuxCaps, WritingCarriesTheFirstNumberOver)
{
    struct Case {
        const char* old;
        unsigned set;
        const char* text;
    };
    // Only the first number of the old text is kept; when the old text does not parse, it becomes
    // 0. The output always uses a lowercase "0x" with uppercase hex digits, so "0xab:0x1" with
    // 0xff gives "0xAB:0xFF".
    const Case cases[] = {
        {"", 0, "0x0:0x0"},
        {"0X5:0X3", 0x20, "0x5:0x20"},
        {"0xab:0x1", 0xff, "0xAB:0xFF"},
        {"junk", 7, "0x0:0x7"},
        {"0x5", 7, "0x0:0x7"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_linuxCaps2ldap(c.old, c.set), c.text) << c.old;
}

} // namespace
