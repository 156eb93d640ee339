// Users call the RPC module through the vtables of its wrapper and its
// connections: a user built against one order of operations calls the wrong
// one in a module built with another. Every slot and signature is checked
// here, so a reordered, inserted or changed operation fails the build or
// this test.
#include <list>
#include <memory>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "INUVRpcWrapper.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::NextSlot;
using nuvtest::Slot;
using nuvtest::SlotIn;

namespace {

typedef std::string Str;

#define SLOT(n, cls, name, type) {n, #name, SlotIn<cls, type>(&cls::name)}

// The destructor comes last in the connection.
const Slot kConnection[] = {
    SLOT(1, INUVRpcConnection, AuthType, NUVAuthType()),
    SLOT(2, INUVRpcConnection, getTimeout, int() const),
    SLOT(3, INUVRpcConnection, setTimeout, void(int)),
    SLOT(4, INUVRpcConnection, Connect, bool(const Str&, NUVAuthType)),
    SLOT(5, INUVRpcConnection, IsConnected, bool()),
    SLOT(6, INUVRpcConnection, Disconnect, void()),
    SLOT(7, INUVRpcConnection, Call, void(nuv_rpc_request&)),
    SLOT(8, INUVRpcConnection, CallEx, int(nuv_rpc_request&)),
};

// After the interface base's destructor.
const Slot kWrapper[] = {
    SLOT(3, INUVRpcWrapper, SendBroadcastMessage, int(const Str&, std::list<Str>*, int)),
    SLOT(4, INUVRpcWrapper, getConnection, std::shared_ptr<INUVRpcConnection>()),
};

#undef SLOT

} // namespace

TEST(INUVRpcSlots, EveryOperationHasItsSlot)
{
    for (const Slot& slot : kConnection)
        EXPECT_EQ(slot.actual, slot.expected) << "connection " << slot.name;
    for (const Slot& slot : kWrapper)
        EXPECT_EQ(slot.actual, slot.expected) << "wrapper " << slot.name;
    // Nothing hides behind the tables: in the connection the destructor's
    // two entries follow the last operation.
    EXPECT_EQ(NextSlot<INUVRpcConnection>(), 11);
    EXPECT_EQ(NextSlot<INUVRpcWrapper>(), 5);
    static_assert(sizeof(INUVRpcConnection) == sizeof(void*), "a vtable pointer and nothing else");
    static_assert(std::has_virtual_destructor_v<INUVRpcConnection>);
    static_assert(std::is_base_of_v<CNUVInterface, INUVRpcWrapper>);
}
