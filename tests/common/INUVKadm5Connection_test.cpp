// The kadmin module is built apart from its users, who call its sessions
// through the vtable of INUVKadm5Connection: every slot and signature is
// pinned here, so a reordered, inserted or changed operation fails.
#include <list>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "INUVKadm5Connection.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::Slot;
using nuvtest::SlotOf;

namespace {

typedef std::string Str;
typedef std::list<std::string> List;
typedef CNUVKrbPolicyPtr Policy;
typedef CNUVKrbPrincipalPtr Principal;

template <typename Function>
using Member = Function INUVKadm5Connection::*;

#define SLOT(n, name, type) {n, #name, SlotOf(static_cast<Member<type>>(&INUVKadm5Connection::name))}

const Slot kSlots[] = {
    SLOT(1, GetItfVersion, int()),
    SLOT(2, ConnectPassword, void(const Str&, const Str&, bool, bool)),
    SLOT(3, ConnectKeytab, void(const Str&, const Str&, bool, bool)),
    SLOT(4, ConnectCreds, Str(const Str&, bool)),
    SLOT(5, IsConnected, bool()),
    SLOT(6, Disconnect, void(bool)),
    SLOT(7, Policies, void(const Str&, List&)),
    SLOT(8, PolicyGet, Policy(const Str&)),
    SLOT(9, PolicyAdd, void(Policy, unsigned)),
    SLOT(10, PolicyMod, void(Policy, unsigned)),
    SLOT(11, PolicyDel, void(const Str&)),
    SLOT(12, Principals, void(const Str&, List&)),
    SLOT(13, PrincipalGet, Principal(const Str&)),
    SLOT(14, PrincipalAdd, void(Principal, const Str&, unsigned)),
    SLOT(15, PrincipalMod, void(Principal, unsigned)),
    SLOT(16, PrincipalDel, void(Principal)),
    SLOT(17, PrincipalGetStrings, void(Principal)),
    SLOT(18, PrincipalSetString, void(Principal, const Str&, const Str&)),
    SLOT(19, PrincipalChangePwd, void(Principal, const Str&)),
    SLOT(20, KeytabCheckPrincipal, bool(const Str&, const Str&)),
    SLOT(21, KeytabAddPrincipal, void(const Str&, const Str&, bool)),
    SLOT(22, KeytabRmPrincipal, void(const Str&, const Str&)),
    SLOT(23, KeytabPrincipals, void(const Str&, List&)),
    SLOT(24, GetDefaultRealm, Str()),
    SLOT(25, GetLastError, long()),
    SLOT(26, IfReconnectNeeded, bool()),
    SLOT(27, GetUserId, Str()),
};

#undef SLOT

} // namespace

TEST(INUVKadm5ConnectionSlots, EveryOperationHasItsSlot)
{
    ASSERT_EQ(sizeof kSlots / sizeof kSlots[0], 27u);
    for (const Slot& slot : kSlots)
        EXPECT_EQ(slot.actual, slot.expected) << slot.name;
}

TEST(INUVKadm5ConnectionSlots, DestructorFollowsTheOperations)
{
    static_assert(std::is_abstract_v<INUVKadm5Connection>);
    static_assert(sizeof(INUVKadm5Connection) == sizeof(void*), "a vtable pointer and nothing else");
    static_assert(std::has_virtual_destructor_v<INUVKadm5Connection>);
    // The destructor takes two entries after the 27: an operation that a
    // session class adds lands behind them.
    struct Session : INUVKadm5Connection {
        virtual void Probe() {}
    };
    EXPECT_EQ(SlotOf(&Session::Probe), 30);
}

TEST(INUVKadm5ConnectionSlots, WrapperHandsOutSessionsAfterItsDestructor)
{
    static_assert(std::is_base_of_v<CNUVInterface, INUVKadm5Wrapper>);
    static_assert(std::is_abstract_v<INUVKadm5Wrapper>);
    // The destructor of the interface base takes the first two entries.
    EXPECT_EQ(SlotOf(&INUVKadm5Wrapper::getConnection), 3);
}
