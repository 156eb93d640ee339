// Entries and writes of the LDAP module where no server is needed: reading
// values by attribute, the entry cache's own changes, and which checks come
// before the connection is looked at. The connection here is never
// connected, so any call that reached for the server would throw.
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVLdapConnection.h"
#include "NUVLdapQuery.h"
#include "NUVSignals.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

typedef std::multimap<std::string, std::string> Values;

// Message thrown when an operation needs the server but the connection is not open. It is compared
// whole, so any change to its wording must be made here too.
const std::string kNotEstablished = "Check error LDAP connection isn`t established.";
// Message thrown by an entry operation whose entity has an empty DN. It is compared whole.
const std::string kNoDn = "Check error Empty or invalid Entity DN";

class LdapEntityTest : public testing::Test {
protected:
    // Members would otherwise be destroyed only after TearDown returns, which is after
    // RestoreSignalHandlers. The resets run in reverse order of construction: the entity came from
    // the connection, and the connection was built on *core.
    void TearDown() override
    {
        entity.reset();
        connection.reset();
        core.reset();
        RestoreSignalHandlers();
    }

    // Members initialise in declaration order. The core must come before the connection that takes
    // *core, and the connection before the entity it allocates.
    std::unique_ptr<CNUVCore> core = std::make_unique<CNUVCore>();
    std::unique_ptr<CNUVLdapConnection> connection = std::make_unique<CNUVLdapConnection>(*core);
    // A freshly allocated entity has no DN and no values, as ClearEmptiesTheEntry checks first.
    std::shared_ptr<INUVLdapEntity> entity = connection->AllocEntity();
};

} // namespace

TEST_F(LdapEntityTest, ValByAttrGivesTheFirstValueAndLogsTheOddCases)
{
    entity->values = {{"mail", "a@x"}, {"mail", "b@x"}, {"cn", "one"}};
    struct Case {
        const char* attr;
        bool quiet;
        std::string value;
        std::string log; // "" : nothing logged
    };
    // "mail" holds two values, so the first inserted one, "a@x", is returned and the duplicate is
    // logged even with quiet set. Quiet silences only the not-found message: "sn" quiet logs
    // nothing.
    const Case cases[] = {
        {"cn", false, "one", ""},
        {"mail", false, "a@x", "LDAP attribute 'mail' met twice"},
        {"mail", true, "a@x", "LDAP attribute 'mail' met twice"},
        {"sn", false, "", "LDAP attribute 'sn' not found"},
        {"sn", true, "", ""},
        {"CN", true, "", ""}, // names compare exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + (c.quiet ? " quiet" : ""));
        std::string value;
        // StderrOf captures what the call writes to stderr, so the log and the return value are
        // checked from one call.
        const std::string log = StderrOf([&] { value = entity->ValByAttr(c.attr, c.quiet); });
        EXPECT_EQ(value, c.value);
        // An empty expected log means stderr must be exactly empty, not merely missing some text.
        if (c.log.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_THAT(log, HasSubstr(c.log));
    }
}

TEST_F(LdapEntityTest, ValsByAttrReplacesTheListsContents)
{
    entity->values = {{"mail", "a@x"}, {"cn", "one"}, {"mail", "b@x"}};
    // Pre-filling the list shows that ValsByAttr empties it before adding. Both mail values come
    // back in insertion order even though cn sits between them in the literal.
    std::list<std::string> out = {"left over"};
    EXPECT_EQ(entity->ValsByAttr("mail", out, false), 2u);
    EXPECT_THAT(out, ElementsAre("a@x", "b@x"));
    std::string log = StderrOf([&] { EXPECT_EQ(entity->ValsByAttr("sn", out, true), 0u); });
    EXPECT_THAT(out, IsEmpty());
    EXPECT_EQ(log, "");
    // Refilled so the non-quiet miss also shows the clearing.
    out = {"left over"};
    log = StderrOf([&] { EXPECT_EQ(entity->ValsByAttr("sn", out, false), 0u); });
    EXPECT_THAT(out, IsEmpty());
    EXPECT_THAT(log, HasSubstr("LDAP attribute 'sn' not found"));
}

TEST_F(LdapEntityTest, ClearEmptiesTheEntry)
{
    EXPECT_FALSE(entity->IsValid());
    entity->dn = "cn=a,dc=x";
    entity->values = {{"cn", "a"}};
    EXPECT_TRUE(entity->IsValid());
    entity->Clear();
    EXPECT_FALSE(entity->IsValid());
    EXPECT_EQ(entity->dn, "");
    EXPECT_THAT(entity->values, IsEmpty());
}

// Only the cache changes, so the unconnected connection is never asked.
TEST_F(LdapEntityTest, LocalUpdateChangesTheCacheByMode)
{
    // "m1" appears twice, so the '-' case can show that every equal value goes, not just the
    // first. Keys sort as '!' < '+' < '-' < '='.
    const Values before = {{"cn", "a"}, {"mail", "m1"}, {"mail", "m2"}, {"mail", "m1"}};
    struct Case {
        const char* name;
        Values mods;
        Values after;
    };
    const Case cases[] = {
        {"'!' removes every value, whatever it names", {{"!mail", "m2"}}, {{"cn", "a"}}},
        {"'+' appends after the values there",
         {{"+mail", "m3"}, {"+sn", "s"}},
         {{"cn", "a"}, {"mail", "m1"}, {"mail", "m2"}, {"mail", "m1"}, {"mail", "m3"},
          {"sn", "s"}}},
        {"'-' removes every equal value", {{"-mail", "m1"}}, {{"cn", "a"}, {"mail", "m2"}}},
        {"'-' of a value not there", {{"-mail", "m9"}}, before},
        {"'=' overwrites the values there",
         {{"=cn", "b"}},
         {{"cn", "b"}, {"mail", "m1"}, {"mail", "m2"}, {"mail", "m1"}}},
        {"'=' with several values leaves exactly those values",
         {{"=mail", "n1"}, {"=mail", "n2"}},
         {{"cn", "a"}, {"mail", "n1"}, {"mail", "n2"}}},
        {"'=' adds nothing where the cache has no value", {{"=description", "d"}}, before},
        {"another character or an empty key changes nothing", {{"xcn", "b"}, {"", "b"}}, before},
        {"the map's order: '+' before '-'",
         {{"-sn", "s"}, {"+sn", "s"}},
         {{"cn", "a"}, {"mail", "m1"}, {"mail", "m2"}, {"mail", "m1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same DN and `before`, so no case builds on the cache another
        // left.
        entity->dn = "cn=a,dc=x";
        entity->values = before;
        Values mods = c.mods;
        // The true argument is the local-only form, the "Update localOnly" of
        // EntryOperationsNeedADn.
        entity->Update(mods, true);
        EXPECT_EQ(entity->values, c.after);
        // Changing values never touches the DN.
        EXPECT_EQ(entity->dn, "cn=a,dc=x");
    }
}

TEST_F(LdapEntityTest, EntryOperationsNeedADn)
{
    Values mods = {{"+cn", "b"}};
    // InvalidateStamp is reached through the concrete CNUVLdapEntity type, hence the static_cast
    // of the interface pointer.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"Create", [&] { entity->Create(); }},
        {"Delete", [&] { entity->Delete(); }},
        {"Update", [&] { entity->Update(mods, false); }},
        {"Update localOnly", [&] { entity->Update(mods, true); }},
        {"Rename", [&] { entity->Rename("cn=b"); }},
        {"creator", [&] { entity->creator(); }},
        {"modifier", [&] { entity->modifier(); }},
        {"created", [&] { entity->created(); }},
        {"modified", [&] { entity->modified(); }},
        {"InvalidateStamp", [&] { static_cast<CNUVLdapEntity&>(*entity).InvalidateStamp(); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(call), kNoDn);
    }
    // The new RDN is checked first.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { entity->Rename(""); }),
              "Check error Argument is empty for 'Rename'.");
    // With a DN they go to the connection; a refused change leaves the
    // cache as it was.
    entity->dn = "cn=a,dc=x";
    // A known single value makes any change that slipped through before the refusal visible.
    entity->values = {{"cn", "a"}};
    for (const auto& [name, call] : calls) {
        // Skipped because, with a DN, a local-only update changes only the cache and never reaches
        // the connection.
        if (std::string(name) == "Update localOnly")
            continue;
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(call), kNotEstablished);
        // The cache and DN are checked after every refused call, so no operation may change them
        // before asking the connection.
        EXPECT_EQ(entity->values, Values({{"cn", "a"}}));
        EXPECT_EQ(entity->dn, "cn=a,dc=x");
    }
}

// Checks of arguments come before the connection's in SetAttrValue,
// SetAttrValues, SetAttrBinaryValue and EnsureOU, after it everywhere else.
TEST_F(LdapEntityTest, UnconnectedOperationsFailOnTheirFirstCheck)
{
    // `none` is empty and `one` holds a value. `badKey`, `badValue` and `badList` are malformed
    // but go unexamined, since the connection check fails first.
    std::list<std::string> none, one = {"v"};
    std::multimap<std::string, std::string> badKey = {{"", "v"}}, badValue = {{"cn", ""}};
    std::vector<std::pair<std::string, std::list<std::string>>> badList = {{"=cn", {}}};
    // Any value serves: the call fails before `length` is read or written.
    unsigned long length = 7;
    const std::string dn = "cn=a,dc=x";
    // Builds the argument-check message for the named function.
    const auto empty = [](const char* name) {
        return std::string("Check error Argument is empty for '") + name + "'.";
    };
    const std::pair<std::string, std::function<void()>> calls[] = {
        {empty("SetAttrValue"), [&] { connection->SetAttrValue(dn, "cn", "", aloAdd); }},
        {empty("SetAttrValue"), [&] { connection->SetAttrValue(dn, "cn", "", alOPERATION('x')); }},
        {empty("SetAttrValues"), [&] { connection->SetAttrValues(dn, "cn", none, aloReplace); }},
        {empty("SetAttrBinaryValue"),
         [&] { connection->SetAttrBinaryValue(dn, "jpegPhoto", nullptr, 0, aloAdd); }},
        {empty("EnsureOU"), [&] { connection->EnsureOU(""); }},
        // '!' needs no value.
        {kNotEstablished, [&] { connection->SetAttrValue(dn, "cn", "", aloRemove); }},
        {kNotEstablished, [&] { connection->SetAttrValues(dn, "cn", none, aloRemove); }},
        {kNotEstablished,
         [&] { connection->SetAttrBinaryValue(dn, "jpegPhoto", nullptr, 0, aloRemove); }},
        {kNotEstablished, [&] { connection->SetAttrValues(dn, "cn", one, aloAdd); }},
        {kNotEstablished, [&] { connection->EnsureOU("ou=a,dc=x"); }},
        // The maps and lists are looked at only on an open connection.
        {kNotEstablished, [&] { connection->UpdateDN(dn, badKey); }},
        {kNotEstablished, [&] { connection->UpdateDN(dn, badList); }},
        {kNotEstablished, [&] { connection->AddDN(dn, badValue); }},
        {kNotEstablished, [&] { connection->DeleteAttr(dn, "cn"); }},
        {kNotEstablished, [&] { connection->DeleteDN(dn); }},
        {kNotEstablished, [&] { connection->RenameDN(dn, "cn=b"); }},
        {kNotEstablished, [&] { connection->GetAttrBinaryValue(dn, "jpegPhoto", length); }},
        {kNotEstablished, [&] { connection->Search(dn, "(objectClass=*)", none, alsBase); }},
    };
    // The expected message doubles as the trace label.
    for (const auto& [error, call] : calls) {
        SCOPED_TRACE(error);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(call), error);
    }
}

TEST_F(LdapEntityTest, QueryOfAnUnconnectedConnectionIsRefused)
{
    // The query is built on the never-connected fixture connection.
    CNUVLdapQuery query(*connection);
    std::shared_ptr<INUVLdapEntity> none;
    const std::function<void()> calls[] = {
        [&] { query.First(); },
        [&] { query.Fetch(none); },
        [&] { query.Count(); },
    };
    // First, Fetch and Count each stop at the connection check.
    for (const auto& call : calls)
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(call), kNotEstablished);
    // The refused Fetch left the entity pointer unset.
    EXPECT_EQ(none, nullptr);
    // FetchAttributes instead stops at the null entity with an internal error. StartsWith is used
    // because the message ends with a location.
    EXPECT_THAT(ErrorOfClass<ENUVInternalError>([&] { query.FetchAttributes(none); }),
                testing::StartsWith("Internal error LDAP entity is not allocated. in "));
}

namespace {

// Takes every rename, so the entry's own part of Rename shows without a
// server.
class RenamingConnection : public CNUVLdapConnection {
public:
    using CNUVLdapConnection::CNUVLdapConnection;
    // Only records the call and never reaches the base class, so the rest of Rename runs against
    // the entity's own dn and values.
    void RenameDN(const std::string& dn, const std::string& newRdn) override
    {
        renamed.push_back(dn + " -> " + newRdn);
    }
    // One "dn -> newRdn" entry per call.
    std::vector<std::string> renamed;
};

} // namespace

TEST_F(LdapEntityTest, RenameFollowsTheNewRdnLocally)
{
    RenamingConnection renaming(*core);
    // Allocated from the subclass, so the entity's Rename reaches the recording override.
    const auto renamed = renaming.AllocEntity();
    struct Case {
        std::string dn;
        Values values;
        std::string newRdn;
        std::string newDn;
        Values after;
    };
    // In the first case the parent ",ou=x,dc=y" is kept after the new RDN, giving
    // "cn=b,ou=x,dc=y". The cn value "a" becomes "b" while "alias" stays. In the last case
    // "cn=b=c" splits at its first '=', so cn gets "b=c".
    const Case cases[] = {
        {"cn=a,ou=x,dc=y", {{"cn", "a"}, {"cn", "alias"}, {"sn", "s"}}, "cn=b", "cn=b,ou=x,dc=y",
         {{"cn", "b"}, {"cn", "alias"}, {"sn", "s"}}},
        // The naming attribute changes only where the cache has it.
        {"cn=a,ou=x", {{"sn", "s"}}, "uid=b", "uid=b,ou=x", {{"sn", "s"}}},
        // Without a parent the new RDN is the whole DN.
        {"cn=a", {{"cn", "a"}}, "cn=b=c", "cn=b=c", {{"cn", "b=c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        // Cleared so each case expects exactly one recorded call.
        renaming.renamed.clear();
        renamed->dn = c.dn;
        renamed->values = c.values;
        renamed->Rename(c.newRdn);
        EXPECT_THAT(renaming.renamed, ElementsAre(c.dn + " -> " + c.newRdn));
        EXPECT_EQ(renamed->dn, c.newDn);
        // Values outside the naming attribute, such as sn, are left as they were.
        EXPECT_EQ(renamed->values, c.after);
    }
}
