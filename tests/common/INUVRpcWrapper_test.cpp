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

// The module, the directory objects and the tests share the one error class
// of the core.
TEST(ENUVRpcErrorTest, NamesTheRequestAndItsError)
{
    nuv_rpc_request refused;
    refused.name = "rpc-domain-org";
    refused.setError("no rights");
    nuv_rpc_request unnamed;
    unnamed.name = "rpc-doc-get";

    struct Case {
        const char* what;
        ENUVRpcError error;
        const char* message;
        const char* details;
    };
    const Case cases[] = {
        {"the request's own error", ENUVRpcError(&refused, refused.error),
         "RPC error: no rights", "(rpc-domain-org)"},
        {"another text", ENUVRpcError(&refused, "sockerr"), "RPC error: sockerr",
         "(rpc-domain-org: no rights)"},
        {"no error in the request", ENUVRpcError(&unnamed, "lost"), "RPC error: lost",
         "(rpc-doc-get)"},
        {"no text", ENUVRpcError(&unnamed, ""), "RPC error", "(rpc-doc-get)"},
        {"no request", ENUVRpcError(nullptr, "Socket error(111): Connection refused"),
         "RPC error: Socket error(111): Connection refused", ""},
        {"located", ENUVRpcError(&refused, "no rights", "src/x/NUVRpcConnection.cpp", "Call", 42),
         "RPC error: no rights in NUVRpcConnection.cpp:42(Call)", "(rpc-domain-org)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(c.error.msg(), c.message);
        EXPECT_STREQ(c.error.details(), c.details);
        const std::string details = c.details;
        EXPECT_EQ(c.error.what(), c.message + (details.empty() ? "" : "\n:> " + details));
        EXPECT_EQ(c.error.errcode(), 101);
    }
    const ENUVError& base = cases[0].error;
    EXPECT_NE(dynamic_cast<const ENUVRpcError*>(&base), nullptr);
}
