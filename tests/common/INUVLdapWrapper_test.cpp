// Users call the LDAP module through the vtables of its interfaces: a user
// built against one order of operations calls the wrong one in a module
// built with another. Every slot and signature is checked here, so a
// reordered, inserted or changed operation fails the build or this test.
#include <list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "VtableSlots.h"

using namespace NUV;
using nuvtest::NextSlot;
using nuvtest::Slot;
using nuvtest::SlotIn;

namespace {

// The typedefs only shorten the rows. Each names the same type as the header, so a changed
// argument type still fails to compile.
typedef std::string Str;
typedef std::list<std::string> List;
typedef std::map<std::string, std::string> Map;
typedef std::multimap<std::string, std::string> MultiMap;
// This is a vector of string/string-list pairs. It is the argument that tells the `UpdateDN` at 18
// and `UpdateDNIf` apart from the `UpdateDN` at 17, which takes a `MultiMap`.
typedef std::vector<std::pair<std::string, std::list<std::string>>> ModList;
// `Fetch` takes this pointer by reference, and `AllocEntity` and `GetLdapProvider` return it.
typedef std::shared_ptr<INUVLdapEntity> EntityPtr;

// Each row is {expected slot, name as text, measured slot}. `SlotIn` gets the class and the exact
// function type, so overloads such as `UpdateDN` (17, 18) and `AddSyncRepl` (44, 45) each resolve
// to one member, and no match fails the build.
#define SLOT(n, cls, name, type) {n, #name, SlotIn<cls, type>(&cls::name)}

// The destructor takes the first two entries.
const Slot kConnection[] = {
    SLOT(3, INUVLdapConnection, AuthType, NUVAuthType()),
    SLOT(4, INUVLdapConnection, Connect, bool(const Str&, NUVAuthType)),
    SLOT(5, INUVLdapConnection, IsConnected, bool()),
    SLOT(6, INUVLdapConnection, Disconnect, void()),
    SLOT(7, INUVLdapConnection, GetLastError, long()),
    SLOT(8, INUVLdapConnection, IfReconnectNeeded, bool()),
    SLOT(9, INUVLdapConnection, LocalToUtf8, Str(const Str&)),
    SLOT(10, INUVLdapConnection, Utf8ToLocal, Str(const Str&)),
    SLOT(11, INUVLdapConnection, AdjustGecosType, void()),
    SLOT(12, INUVLdapConnection, AllocEntity, EntityPtr()),
    SLOT(13, INUVLdapConnection, Search,
         std::shared_ptr<INUVLdapQuery>(const Str&, const Str&, List&, alSCOPE)),
    SLOT(14, INUVLdapConnection, DeleteAttr, void(const Str&, const Str&)),
    SLOT(15, INUVLdapConnection, SetAttrValue,
         void(const Str&, const Str&, const Str&, alOPERATION)),
    SLOT(16, INUVLdapConnection, SetAttrValues, void(const Str&, const Str&, List&, alOPERATION)),
    SLOT(17, INUVLdapConnection, UpdateDN, void(const Str&, MultiMap&)),
    SLOT(18, INUVLdapConnection, UpdateDN, void(const Str&, ModList&)),
    SLOT(19, INUVLdapConnection, DeleteDN, void(const Str&)),
    SLOT(20, INUVLdapConnection, AddDN, void(const Str&, MultiMap&)),
    SLOT(21, INUVLdapConnection, RenameDN, void(const Str&, const Str&)),
    SLOT(22, INUVLdapConnection, SetAttrBinaryValue,
         void(const Str&, const Str&, const char*, unsigned long, alOPERATION)),
    SLOT(23, INUVLdapConnection, GetAttrBinaryValue, char*(const Str&, const Str&, unsigned long&)),
    SLOT(24, INUVLdapConnection, EnsureOU, void(const Str&)),
    SLOT(25, INUVLdapConnection, EnumerateIndexes, void(List&)),
    SLOT(26, INUVLdapConnection, AddDBIndex, void(const Str&)),
    SLOT(27, INUVLdapConnection, DeleteDBIndex, void(const Str&)),
    SLOT(28, INUVLdapConnection, EnumerateDBAccessRules, void(List&)),
    SLOT(29, INUVLdapConnection, AddDBAccessRule, void(int, const Str&)),
    SLOT(30, INUVLdapConnection, DeleteDBAccessRule, void(int)),
    SLOT(31, INUVLdapConnection, EnumerateLdapSchemas, void(List&)),
    SLOT(32, INUVLdapConnection, IsLdapSchemaRegistered, bool(const Str&)),
    SLOT(33, INUVLdapConnection, EnumerateModules, void(List&)),
    SLOT(34, INUVLdapConnection, EnumerateDatabases, void(Map&)),
    SLOT(35, INUVLdapConnection, EnumerateDBUniqueness, void(List&)),
    SLOT(36, INUVLdapConnection, AddDBUniqueness, void(const Str&)),
    SLOT(37, INUVLdapConnection, DeleteDBUniqueness, void(const Str&)),
    SLOT(38, INUVLdapConnection, EnumerateDBLimits, void(Map&)),
    SLOT(39, INUVLdapConnection, AddDBLimit, void(const Str&, const Str&)),
    SLOT(40, INUVLdapConnection, DeleteDBLimit, void(const Str&)),
    SLOT(41, INUVLdapConnection, EnumerateServerIds, void(Map&)),
    SLOT(42, INUVLdapConnection, AddServerId, void(Map&, bool)),
    SLOT(43, INUVLdapConnection, EnumerateSyncRepls, void(List&)),
    SLOT(44, INUVLdapConnection, AddSyncRepl, void(Str, Str)),
    SLOT(45, INUVLdapConnection, AddSyncRepl, void(const Str&, const Str&, Map&, bool)),
    SLOT(46, INUVLdapConnection, AddSyncReplConfigDB, void(Map&, bool)),
    SLOT(47, INUVLdapConnection, AddSyncReplDomainDB, void(Map&, bool)),
    SLOT(48, INUVLdapConnection, DeleteSyncRepl, void(Str, Str)),
    SLOT(49, INUVLdapConnection, DeleteSyncRepls, void(unsigned, Str)),
    SLOT(50, INUVLdapConnection, EnumerateLdapProviders, void(Map&)),
    SLOT(51, INUVLdapConnection, AddLdapProvider, void(const Str&, Str, const Str&)),
    SLOT(52, INUVLdapConnection, GetLdapProvider, EntityPtr(const Str&)),
    SLOT(53, INUVLdapConnection, UpdateLdapProvider, void(const Str&, Str)),
    SLOT(54, INUVLdapConnection, DeleteLdapProvider, void(const Str&)),
    SLOT(55, INUVLdapConnection, UpdateDNIf, void(const Str&, const Str&, ModList&)),
    SLOT(56, INUVLdapConnection, SearchAll,
         std::shared_ptr<INUVLdapQuery>(const Str&, const Str&, List&, alSCOPE)),
};

// The destructor comes last in the entry and the query.
const Slot kEntity[] = {
    SLOT(1, INUVLdapEntity, ValByAttr, Str(const Str&, bool)),
    SLOT(2, INUVLdapEntity, ValsByAttr, size_t(const Str&, List&, bool)),
    SLOT(3, INUVLdapEntity, Clear, void()),
    SLOT(4, INUVLdapEntity, IsValid, bool()),
    SLOT(5, INUVLdapEntity, Create, void()),
    SLOT(6, INUVLdapEntity, Delete, void()),
    SLOT(7, INUVLdapEntity, Update, void(MultiMap&, bool)),
    SLOT(8, INUVLdapEntity, Rename, void(const Str&)),
    SLOT(9, INUVLdapEntity, creator, Str()),
    SLOT(10, INUVLdapEntity, modifier, Str()),
    SLOT(11, INUVLdapEntity, created, Str()),
    SLOT(12, INUVLdapEntity, modified, Str()),
};

// Slots 1 to 3 are the operations. The destructor's two entries are 4 and 5, so the next free slot
// is 6.
const Slot kQuery[] = {
    SLOT(1, INUVLdapQuery, First, void()),
    SLOT(2, INUVLdapQuery, Fetch, bool(EntityPtr&)),
    SLOT(3, INUVLdapQuery, Count, int()),
};

// After the interface base's destructor.
const Slot kWrapper[] = {
    SLOT(3, INUVLdapWrapper, getConnection, std::shared_ptr<INUVLdapConnection>()),
    SLOT(4, INUVLdapWrapper, RegisterLdapSchema, void(const Str&)),
    SLOT(5, INUVLdapWrapper, getDefaultURIs, Str()),
};

#undef SLOT

} // namespace

TEST(INUVLdapSlots, EveryOperationHasItsSlot)
{
    // One table per interface lets one loop check all four. The names reach failure messages
    // through `SCOPED_TRACE`.
    struct Table {
        const char* name;
        const Slot* slots;
        size_t count;
        // This value is what proves that no unlisted virtual sits after the last row.
        long next; // the first slot after the interface's own
    };
    // The next free slot is the last row plus one, plus two more where the destructor comes last.
    // Connection: 56 + 1 = 57, with the destructor at 1 and 2 before `AuthType`. Entity: 12 + 2 +
    // 1 = 15. Query: 3 + 2 + 1 = 6. Wrapper: 5 + 1 = 6, with the base's destructor at 1 and 2.
    const Table tables[] = {
        {"connection", kConnection, std::size(kConnection), 57},
        {"entity", kEntity, std::size(kEntity), 15},
        {"query", kQuery, std::size(kQuery), 6},
        {"wrapper", kWrapper, std::size(kWrapper), 6},
    };
    for (const Table& table : tables) {
        // This labels every mismatch inside this table with the table's name.
        SCOPED_TRACE(table.name);
        // The counts come from the arrays themselves. A row dropped from a table is caught instead
        // by the `NextSlot` checks, since the interface's next slot would then no longer match.
        for (size_t i = 0; i < table.count; ++i)
            EXPECT_EQ(table.slots[i].actual, table.slots[i].expected) << table.slots[i].name;
    }
    // Nothing hides behind the tables: the next slot follows the last one
    // (and, in the entry and the query, the destructor's two).
    EXPECT_EQ(NextSlot<INUVLdapConnection>(), tables[0].next);
    // The entity's two destructor entries come after `modified` at 12.
    EXPECT_EQ(NextSlot<INUVLdapEntity>(), tables[1].next);
    // Here the destructor occupies 4 and 5.
    EXPECT_EQ(NextSlot<INUVLdapQuery>(), tables[2].next);
    // A virtual added to the wrapper after `getDefaultURIs` would move this from 6.
    EXPECT_EQ(NextSlot<INUVLdapWrapper>(), tables[3].next);
}

// The interface sizes are pinned as a layout rule, and the enum values as fixed numbers.
TEST(INUVLdapSlots, InterfacesHoldNoDataAndModesAreCharacters)
{
    // A data member added to these interfaces would change their size and the layout that
    // separately built code assumes.
    static_assert(sizeof(INUVLdapConnection) == sizeof(void*), "a vtable pointer and nothing else");
    static_assert(sizeof(INUVLdapQuery) == sizeof(void*), "a vtable pointer and nothing else");
    // The connection's destructor comes first (slots 1 and 2), which is why its table starts at 3.
    static_assert(std::has_virtual_destructor_v<INUVLdapConnection>);
    static_assert(std::has_virtual_destructor_v<INUVLdapEntity>);
    static_assert(std::has_virtual_destructor_v<INUVLdapQuery>);
    // The wrapper's slots 1 and 2 belong to `CNUVInterface`'s destructor, so `getConnection` is at
    // 3.
    static_assert(std::is_base_of_v<CNUVInterface, INUVLdapWrapper>);
    // Passed by value to separately built code: one byte, the mode's character.
    static_assert(sizeof(alOPERATION) == 1 && aloAdd == '+' && aloDelete == '-' &&
                  aloRemove == '!' && aloReplace == '=');
    // The scope is passed by value to `Search` and `SearchAll`. Pinning 0 to 3 keeps both sides of
    // the call agreeing on which number means which scope.
    static_assert(alsBase == 0 && alsOneLevel == 1 && alsSubtree == 2 && alsSubordinates == 3);
}
