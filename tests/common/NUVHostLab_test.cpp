// Hosts and host groups against the lab's slapd and KDC, through the real
// LDAP and kadm5 modules and real bundles: directly with Kerberos
// administration (0x303) and over the daemon path (0x305, 0x307), where the
// "nuv-rpc" stand-in answers "rpc-princ-get" and "rpc-princ-list" and takes
// "rpc-hgroup-mod" (the server side lies outside the system). The lab holds
// its server "dc1.lab.test" ([PCF], id 1, with its host principal) and the
// three built-in host groups; other objects are seeded as root for each test
// and go with it. Last, the SSSD configuration as the directory names the
// domain's servers.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVCoreUtils.h"
#include "NUVHost.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::UnorderedElementsAre;

namespace {

// Unlike the objects seeded per test, the server's entry outlives each test, so any test that
// edits its attributes must put its flags and id back.
const std::string kServer = DirectoryLab::kServer;
// Appended after the specific text of an integrity warning, with its leading newline, so that a
// whole LoggedWarning can be compared exactly.
const std::string kIntegrity =
    "\nPossible integrity error.\nInvoke 'test-integrity' command and/or try to reinvoke the "
    "current command after fixing problems.";
// The message of the ENUVCheckError that getters and changes raise on an object that is not
// loaded, or whose level could not be raised.
const std::string kNotValid = "Check error NUV object isn't valid.";

// Hosts and host groups share ou=hosts, so one helper builds the DN of both; the name goes in as
// written, so a caller escapes a comma itself, e.g. "a\\,b" gives cn=a\,b.
std::string HostDn(const std::string& name) { return LabSeed::Dn("cn=" + name, "ou=hosts"); }

class HostLabTest : public SeededLabTest {
protected:
    // Replaces the fixture's bundle on each call, so that OperationsOf(bundle, ...) watches the
    // connection of the object just made.
    std::unique_ptr<CNUVHost> Host(unsigned flags)
    {
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVHost>(bundle);
    }
    // Like Host: the new group gets a freshly built bundle, which also becomes the fixture's.
    std::unique_ptr<CNUVHostGroup> Group(unsigned flags)
    {
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVHostGroup>(bundle);
    }

    // Sets (or, with "", removes) an attribute of an entry below ou=hosts
    // as root.
    void SetAttr(const std::string& name, const std::string& attr, const std::string& value)
    {
        // In LDIF, "replace" with no value lines deletes every value, so SetAttr(name, "x-nuv-id",
        // "") sends only "replace: x-nuv-id" and the attribute disappears.
        lab->Modify("dn: " + HostDn(name) + "\nchangetype: modify\nreplace: " + attr + "\n" +
                    (value.empty() ? "" : attr + ": " + value + "\n"));
    }

    // The principal as the real kadm5 module reads it.
    CNUVKrbPrincipalPtr RealPrincipal(const std::string& name)
    {
        // Uses its own direct bundle, so it reads the KDC even when the test's objects go over the
        // daemon, and leaves the fixture's bundle as it was.
        return AdminBundle(kDirectKadmFlags)->kadm5()->PrincipalGet(name);
    }

    // Whether the entry exists, as root reads it.
    bool EntryExists(const std::string& dn) const
    {
        // A base-scope search returns the entry alone or nothing, so emptiness means the DN is not
        // there.
        return !lab->Search(dn, "(objectClass=*)", "base").empty();
    }
};

// ---------------------------------------------------------------------------
// Hosts: reading

TEST_F(HostLabTest, TheServerAndOtherHostsWithoutFlagsOrId)
{
    seed->Host("pc1.lab.test", "");
    // The defaults of the server come from the settings.
    bundle.reset();
    // SERVER_ID 5 is the id the server falls back to once its x-nuv-id is removed below.
    StartCore(labLdap | labKadmin | labRpc, {{"SERVER_ID", "5"}});
    const auto host = Host(kDirectKadmFlags);
    EXPECT_EQ(host->kind(), "NUV_HOST");
    EXPECT_EQ(host->base(), std::string("ou=hosts,") + DirectoryLab::kBaseDn);

    // Level 1 also loads the Kerberos principal, which is why princ() can be read without a
    // further search.
    ASSERT_TRUE(host->Get(kServer, 1, false));
    EXPECT_EQ(host->flags(), "[PCF]");
    EXPECT_EQ(host->serverID(), 1u);
    ASSERT_NE(host->princ(), nullptr);
    EXPECT_EQ(host->princ()->name, "host/" + kServer + "@LAB.TEST");

    // Restores the server even when an ASSERT below leaves the test early, since later tests
    // expect dc1 as [PCF] with id 1.
    AtScopeExit back([&] {
        SetAttr(kServer, "x-nuv-host-flags", "[PCF]");
        SetAttr(kServer, "x-nuv-id", "1");
    });
    // With both attributes gone the server's flags and id come from the settings: [PCF] and the
    // SERVER_ID of 5.
    SetAttr(kServer, "x-nuv-host-flags", "");
    SetAttr(kServer, "x-nuv-id", "");
    // The short name "dc1" is completed to the full host name before the search.
    ASSERT_TRUE(host->Get("dc1", 0, false));
    EXPECT_EQ(host->flags(), "[PCF]");
    EXPECT_EQ(host->serverID(), 5u);
    EXPECT_TRUE(host->IsPDC());
    EXPECT_TRUE(host->IsFS());

    // An ordinary host without the attributes gets no such defaults: its flags read "[]" and its
    // id 0.
    ASSERT_TRUE(host->Get("pc1", 0, false));
    EXPECT_EQ(host->flags(), "[]");
    EXPECT_EQ(host->serverID(), 0u);
    EXPECT_FALSE(host->IsPDC() || host->IsBDC() || host->IsFS() || host->IsDisabled());
}

TEST_F(HostLabTest, FlagsAndServerIdAsTheEntryHoldsThem)
{
    // One row per combination of the two attributes, with the answers every getter must give.
    struct Case {
        const char* flags; // "" for none
        const char* id;    // "" for none
        bool pdc, bdc, fs, disabled;
        unsigned serverId;
    };
    // The [F] row shows an id written on a non-controller being read as 0, and [PCFD] shows the
    // letters acting independently.
    const Case cases[] = {
        {"[PC]", "3", true, false, false, false, 3},
        {"[C]", "4", false, true, false, false, 4},
        // Only controllers have an id.
        {"[F]", "7", false, false, true, false, 0},
        {"[D]", "", false, false, false, true, 0},
        {"[PCFD]", "2", true, false, true, true, 2},
        {"", "", false, false, false, false, 0},
    };
    // The description is seeded once; each case checks that rewriting the flags and id leaves it
    // readable.
    seed->Host("pc1.lab.test", "", "description: desk 1\n");
    const auto host = Host(kDirectKadmFlags);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + "/" + c.id);
        // Both attributes are rewritten as root before each Get, so every case reads a fresh
        // entry.
        SetAttr("pc1.lab.test", "x-nuv-host-flags", c.flags);
        SetAttr("pc1.lab.test", "x-nuv-id", c.id);
        ASSERT_TRUE(host->Get("pc1", 0, false));
        // The getters read what was loaded, nothing more.
        const int searches = SearchesOf([&] {
            EXPECT_EQ(host->flags(), *c.flags != '\0' ? c.flags : "[]");
            EXPECT_EQ(host->IsPDC(), c.pdc);
            EXPECT_EQ(host->IsBDC(), c.bdc);
            EXPECT_EQ(host->IsFS(), c.fs);
            EXPECT_EQ(host->IsDisabled(), c.disabled);
            EXPECT_EQ(host->serverID(), c.serverId);
            EXPECT_EQ(host->desc(), "desk 1");
            EXPECT_EQ(host->level(), 0);
        });
        EXPECT_EQ(searches, 0);
    }

    // An id that is no number is reported, always, and the read goes on.
    SetAttr("pc1.lab.test", "x-nuv-host-flags", "[C]");
    // A non-numeric id on a controller exercises the parse failure.
    SetAttr("pc1.lab.test", "x-nuv-id", "abc");
    // The error is logged with quiet both true and false, so quiet does not silence it, and Get
    // still returns true with the flags read.
    for (const bool quiet : {true, false}) {
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(host->Get("pc1", 0, quiet)); }),
                  LoggedError("Attribute 'x-nuv-id' of host 'pc1.lab.test' has invalid value "
                              "'abc'."));
        EXPECT_TRUE(host->IsBDC());
    }
}

TEST_F(HostLabTest, NamesAreNormalisedOrRefusedBeforeAnySearch)
{
    seed->Host("pc1.lab.test", "");
    const auto host = Host(kDirectKadmFlags);
    // One base-scope (scope=0) search on the completed DN, filtered on the host object class, is
    // all that Get makes at level 0.
    const std::string read = OperationsOf(bundle, [&] { EXPECT_TRUE(host->Get("pc1", 0, false)); });
    EXPECT_EQ(Occurrences(read, " SRCH base="), 1);
    EXPECT_THAT(read, HasSubstr("SRCH base=\"" + HostDn("pc1.lab.test") +
                                "\" scope=0 deref=0 filter=\"(objectClass=x-nuv-host-object)\""));
    EXPECT_EQ(host->name(), "pc1.lab.test");

    // Upper case, the prohibited "localhost" and a name with an empty first label are refused; for
    // ".x" the message quotes an empty name, not the text given.
    const std::pair<const char*, const char*> refused[] = {
        {"PC1", "Incorrect host name 'PC1'."},
        {"localhost", "Host name 'localhost' is prohibited."},
        {".x", "Incorrect host name ''."},
    };
    // A host that was never loaded shows the check runs before any directory access.
    CNUVHost fresh(bundle);
    for (const auto& name : refused) {
        SCOPED_TRACE(name.first);
        EXPECT_EQ(SearchesOf([&] { ExpectNameRefused(fresh, name.first, name.second); }), 0);
    }
    // A refused name leaves a loaded host as it was.
    EXPECT_FALSE(host->Get("PC1", 0, true));
    EXPECT_EQ(host->name(), "pc1.lab.test");
    // The not-found message quotes the completed name, not the short one given.
    ExpectNotFound(*host, "pc2", "Object host 'pc2.lab.test' not found.");
}

// In maintenance mode a name that the checks refuse is read as written,
// and it stays a value of the DN.
TEST_F(HostLabTest, MaintenanceReadsRefusedNamesAsWritten)
{
    // An upper-case name that normal mode would refuse.
    seed->Host("PC1", "[F]");
    // The DN escapes the comma while cn holds it plainly, so a lookup of "a,b" can only match if
    // the name is escaped when the DN is built.
    seed->Entry(HostDn("a\\,b"), "objectClass: x-nuv-host-object\ncn: a,b\n");
    seed->Host("pc1.lab.test", "");
    const auto host = Host(kDirectKadmFlags);
    core->SetMaintenanceMode(true);
    // Maintenance mode is switched off again even if an ASSERT below leaves the test early.
    AtScopeExit normal([&] { core->SetMaintenanceMode(false); });
    ASSERT_TRUE(host->Get("PC1", 0, false));
    EXPECT_EQ(host->name(), "PC1");
    EXPECT_TRUE(host->IsFS());
    ASSERT_TRUE(host->Get("a,b", 0, false));
    EXPECT_EQ(host->name(), "a,b");
    // Valid names are still completed.
    ASSERT_TRUE(host->Get("pc1", 0, false));
}

TEST_F(HostLabTest, FromLevelOneBothSidesMustExist)
{
    seed->Host("pc1.lab.test", "");
    // A principal without a host entry, the reverse mismatch.
    seed->Principal("host/pc9.lab.test");
    lab->KadminLocal("addprinc -randkey host/pc1.lab.test");
    // The principal is deleted again by the test itself, so the cleanup swallows the failure of
    // deleting it twice.
    AtScopeExit gone([&] {
        try {
            lab->KadminLocal("delprinc -force host/pc1.lab.test");
        } catch (const std::exception&) {
        }
    });
    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 1, false));
    EXPECT_EQ(host->princ()->name, "host/pc1.lab.test@LAB.TEST");

    // The entry stays while its principal is removed behind the loaded object's back.
    lab->KadminLocal("delprinc -force host/pc1.lab.test");
    // The re-read finds the entry but not the principal, returns false and logs an integrity
    // warning.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(host->Refresh(-1, false)); }),
              LoggedWarning("Kerberos principal for host 'pc1.lab.test' not found. " + kIntegrity));
    // Quiet suppresses the warning but not the failure.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(host->Get("pc1", 1, true)); }), "");
    // Level 0 never consults the KDC, so the host loads.
    EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(host->Get("pc1", 0, false)); }), "");
    // Asking for the principal raises the level, and the host is not there.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { host->princ(); }), kNotValid);

    // Without an entry the host is not found, and finding a stray principal adds a second
    // integrity warning after the first.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(host->Get("pc9", 1, false)); }),
              LoggedWarning("Object host 'pc9.lab.test' not found.") +
                  LoggedWarning("Kerberos principal for host 'pc9.lab.test' exists. " +
                                kIntegrity));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(host->Get("pc9", 1, true)); }), "");

    // An anonymous connection reads entries, but no principal.
    CNUVHost anonymous(Bundle(NUVAuthNone, 0x1));
    EXPECT_TRUE(anonymous.Get(kServer, 0, false));
    EXPECT_THAT(ErrorOf([&] { anonymous.Get(kServer, 1, true); }),
                HasSubstr("Kadmin interface for this connection unavalable."));
}

TEST_F(HostLabTest, GettersOfAHostThatIsNotLoaded)
{
    const auto host = Host(kDirectKadmFlags);
    // Holds a sentinel, to show that a getter which throws leaves the caller's list untouched.
    nuv_string_list list = {"kept"};
    const std::function<void()> calls[] = {
        [&] { host->desc(); },       [&] { host->flags(); },      [&] { host->serverID(); },
        [&] { host->IsPDC(); },      [&] { host->IsBDC(); },      [&] { host->IsDisabled(); },
        [&] { host->IsFS(); },       [&] { host->hgroups(list); }, [&] { host->hservices(list); },
        [&] { host->princ(); },
    };
    // Runs once on a host never loaded and once after a Get that missed, which must leave it just
    // as unusable.
    for (const bool afterMiss : {false, true}) {
        if (afterMiss) {
            EXPECT_FALSE(host->Get("pc7", 0, true));
        }
        // Every getter fails its validity check before reaching the directory, so no search is
        // made.
        EXPECT_EQ(SearchesOf([&] {
                      for (const auto& call : calls)
                          EXPECT_EQ(ErrorOfClass<ENUVCheckError>(call), kNotValid);
                  }),
                  0);
    }
    EXPECT_THAT(list, ElementsAre("kept"));
}

TEST_F(HostLabTest, OverTheDaemonThePrincipalComesFromItsAnswer)
{
    seed->Host("pc1.lab.test", "[C]");
    seed->Principal("host/pc1.lab.test");
    // The principal read directly from the KDC, serialised by princ2str, serves as the daemon's
    // answer.
    const CNUVKrbPrincipalPtr real = RealPrincipal("host/pc1.lab.test");
    ASSERT_NE(real, nullptr);
    const auto host = Host(kDaemonFlags);
    RpcRecord& rpc = Rpc();
    rpc.answers["rpc-princ-get"] = {{"name", real->name}, {"principal", princ2str(real)}};

    ASSERT_TRUE(host->Get("pc1", 1, false));
    // Level 1 over the daemon makes exactly one call, asking by the realm-less name.
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-princ-get"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"name", "host/pc1.lab.test"}}));
    ASSERT_NE(host->princ(), nullptr);
    EXPECT_EQ(host->princ()->name, "host/pc1.lab.test@LAB.TEST");
    // The parsed attributes equal those read directly, so the serialisation round-trips.
    EXPECT_EQ(host->princ()->attributes, real->attributes);

    // The daemon no longer knows the principal: a re-read finds it gone,
    // as the direct path does.
    rpc.answers["rpc-princ-get"] = {};
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(host->Refresh(-1, false)); }),
              LoggedWarning("Kerberos principal for host 'pc1.lab.test' not found. " + kIntegrity));
    // After the failed refresh the object is no longer valid.
    EXPECT_FALSE(host->IsValid());

    // A refusal is thrown as ENUVRpcError with "RPC error: " before its text, whatever quiet says.
    rpc.refusals["rpc-princ-get"] = "refused";
    for (const bool quiet : {true, false}) {
        EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { host->Get("pc1", 1, quiet); }),
                  "RPC error: refused")
            << quiet;
    }
    // Level 0 asks the daemon nothing.
    rpc.requests.clear();
    EXPECT_TRUE(host->Get("pc1", 0, false));
    EXPECT_THAT(rpc.requests, IsEmpty());
}

// ---------------------------------------------------------------------------
// Hosts: groups and services

TEST_F(HostLabTest, HostGroupsThatListTheHost)
{
    seed->Host("pc1.lab.test", "");
    seed->Host("pc2.lab.test", "");
    // "zeta" is seeded before "alpha"; the expected order below follows the directory, not the
    // alphabet.
    seed->HostGroup("zeta", "x-nuv-hosts: pc1.lab.test\n");
    seed->HostGroup("alpha", "x-nuv-hosts: pc2.lab.test\nx-nuv-hosts: pc1.lab.test\n");
    // A value differing only in case does not count as listing pc1.
    seed->HostGroup("upper", "x-nuv-hosts: PC1.lab.test\n");
    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 0, false));
    nuv_string_list groups = {"kept"};
    // hgroups appends to the list rather than replacing it.
    host->hgroups(groups);
    // In the directory's order, after what the list held.
    EXPECT_THAT(groups, ElementsAre("kept", "zeta", "alpha"));

    // No seeded group lists the server, and nothing is appended for it.
    ASSERT_TRUE(host->Get(kServer, 0, false));
    groups = {"kept"};
    host->hgroups(groups);
    EXPECT_THAT(groups, ElementsAre("kept"));

    // A name that maintenance let through is only a value of the filter:
    // "*" would ask for every group that lists any host.
    seed->Host("*", "");
    core->SetMaintenanceMode(true);
    ASSERT_TRUE(host->Get("*", 0, false));
    // Maintenance is needed only for the Get; the group search that follows runs in normal mode.
    core->SetMaintenanceMode(false);
    groups.clear();
    host->hgroups(groups);
    EXPECT_THAT(groups, IsEmpty());
}

TEST_F(HostLabTest, ServicesOfTheHostWithoutTheirRealm)
{
    seed->Host("pc1.lab.test", "");
    // nfs/pc10.lab.test shares the prefix "pc1" and must not be taken for a service of pc1.
    for (const char* principal :
         {"host/pc1.lab.test", "nfs/pc1.lab.test", "cifs/pc1.lab.test", "nfs/pc10.lab.test"})
        seed->Principal(principal);
    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 0, false));
    nuv_string_list services = {"kept"};
    // On the direct path the host's principals are listed from the KDC, with the realm stripped,
    // in no guaranteed order.
    host->hservices(services);
    ASSERT_EQ(services.front(), "kept");
    // The sentinel is removed so that the unordered match applies to the services alone.
    services.pop_front();
    EXPECT_THAT(services,
                UnorderedElementsAre("host/pc1.lab.test", "nfs/pc1.lab.test", "cifs/pc1.lab.test"));

    const auto daemon = Host(kDaemonKadmFlags);
    ASSERT_TRUE(daemon->Get("pc1", 0, false));
    RpcRecord& rpc = Rpc();
    // Spaces around the commas and a missing realm are both tolerated: each item is trimmed, and
    // the realm stripped where present.
    rpc.answers["rpc-princ-list"] = {
        {"principals", "host/pc1.lab.test@LAB.TEST, nfs/pc1.lab.test@LAB.TEST ,cifs/pc1.lab.test"}};
    services = {"kept"};
    daemon->hservices(services);
    // Over the daemon, the order of the answer is kept.
    EXPECT_THAT(services,
                ElementsAre("kept", "host/pc1.lab.test", "nfs/pc1.lab.test", "cifs/pc1.lab.test"));
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-princ-list"});
    // The daemon is asked with a wildcard expression over the instance, realm included.
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"expr", "*/pc1.lab.test@LAB.TEST"}}));
}

// ---------------------------------------------------------------------------
// Property checks of both kinds, and the operations of later changes

TEST_F(HostLabTest, PropertyChecks)
{
    seed->HostGroup("desks");
    // One bundle serves all three objects, so the cases differ only in the object and its loaded
    // state.
    bundle = AdminBundle(kDirectKadmFlags);
    CNUVHost host(bundle);
    CNUVHostGroup group(bundle);
    // A built-in group, whose name is protected while its description is not.
    CNUVHostGroup system(bundle);
    ASSERT_TRUE(group.Get("desks", 0, false));
    ASSERT_TRUE(system.Get("Domain Computers", 0, false));
    struct Case {
        CNUVObject* object;
        int id;
        std::string value;
        std::string refusal; // "": accepted
    };
    // ID 3 is outside both kinds' properties and gives each kind's own "unknown ID" text.
    const Case cases[] = {
        {&host, kHostPropName, "pc1", ""},
        {&host, kHostPropName, "PC1", "Incorrect host name 'PC1'."},
        {&host, kHostPropDesc, "anything", ""},
        {&host, kHostPropFlags, "[PCFD]", ""},
        {&host, kHostPropFlags, "[FP]", "Invalid host flags string '[FP]'."},
        {&host, 3, "", "Unknown object host property ID (3)"},
        {&group, kHostGroupPropName, "Lab 2", ""},
        {&group, kHostGroupPropName, "1abc", "Incorrect name of object host group '1abc'."},
        {&group, kHostGroupPropHost, "pc1", ""},
        {&group, kHostGroupPropHost, "localhost", "Host name 'localhost' is prohibited."},
        {&group, kHostGroupPropDesc, "", ""},
        {&group, 3, "", "Unknown object host group property ID (3)"},
        {&system, kHostGroupPropName, "Lab",
         "Can't change attribute of system object 'Domain Computers'"},
        {&system, kHostGroupPropDesc, "text", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object->kind() + " " + std::to_string(c.id) + " " + c.value);
        std::string error = "untouched";
        // With an error pointer and quiet set, a refusal returns false and writes the message
        // there.
        const bool passed = c.object->ValidateProperty(c.id, &c.value, &error, true);
        // Without quiet the same refusal is thrown instead of written, and the message must match.
        const std::string thrown = ErrorOfClass<ENUVError>(
            [&] { c.object->ValidateProperty(c.id, &c.value, nullptr, false); });
        if (c.refusal.empty()) {
            EXPECT_TRUE(passed);
            // On acceptance the error string is not touched at all, not even cleared.
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(thrown, "no exception");
        } else {
            EXPECT_FALSE(passed);
            // rfind at position 0 checks the refusal as a prefix, since the full message may go
            // on.
            EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << error;
            EXPECT_EQ(thrown, error);
            // A null error pointer is allowed in quiet mode, where only the result is returned.
            EXPECT_FALSE(c.object->ValidateProperty(c.id, &c.value, nullptr, true));
        }
        // Maintenance accepts every row, even unknown IDs and renaming a system group.
        core->SetMaintenanceMode(true);
        EXPECT_TRUE(c.object->ValidateProperty(c.id, &c.value, nullptr, false));
        core->SetMaintenanceMode(false);
    }
}

// ---------------------------------------------------------------------------
// Host groups: reading

TEST_F(HostLabTest, GroupNamesAreCheckedBeforeAnySearch)
{
    const auto group = Group(kDirectKadmFlags);
    // A name of 31 letters is accepted, and one letter more is refused.
    const std::string letters31(31, 'a');
    // A leading digit, 32 characters and a dot are all refused.
    for (const std::string& name : {std::string("1abc"), letters31 + "b", std::string("a.b")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(SearchesOf([&] {
                      ExpectNameRefused(*group, name,
                                        "Incorrect name of object host group '" + name + "'.");
                  }),
                  0);
        core->SetMaintenanceMode(true);
        // In maintenance the same names reach the directory: one search, which finds nothing.
        EXPECT_EQ(SearchesOf([&] { EXPECT_FALSE(group->Get(name, 0, true)); }), 1);
        core->SetMaintenanceMode(false);
    }
    // A valid name that does not exist costs two searches before it is reported as not found.
    EXPECT_EQ(SearchesOf([&] {
                  ExpectNotFound(*group, letters31, "Object host group '" + letters31 +
                                                        "' not found.");
              }),
              2);
}

TEST_F(HostLabTest, BuiltInGroupsAreSystemObjects)
{
    seed->HostGroup("desks");
    const auto group = Group(kDirectKadmFlags);
    EXPECT_EQ(group->kind(), "NUV_HOST_GROUP");
    EXPECT_EQ(group->base(), std::string("ou=hosts,") + DirectoryLab::kBaseDn);
    for (const char* name : {"Domain Computers", "Domain Controllers", "Domain File Servers"}) {
        ASSERT_TRUE(group->Get(name, 0, false)) << name;
        EXPECT_TRUE(group->IsSystemObject()) << name;
    }
    // The name is the entry's.
    ASSERT_TRUE(group->Get("domain computers", 0, false));
    EXPECT_EQ(group->name(), "Domain Computers");
    EXPECT_TRUE(group->IsSystemObject());
    ASSERT_TRUE(group->Get("desks", 0, false));
    EXPECT_FALSE(group->IsSystemObject());
}

TEST_F(HostLabTest, GroupsReadLevelZeroThenEverything)
{
    seed->HostGroup("desks", "description: the desks\nx-nuv-hosts: pc2.lab.test\n"
                             "x-nuv-hosts: pc1.lab.test\n");
    const auto group = Group(kDirectKadmFlags);
    // Level 0 asks the directory for cn alone.
    const std::string read = OperationsOf(bundle, [&] { EXPECT_TRUE(group->Get("desks", 0, false)); });
    EXPECT_THAT(read, HasSubstr("filter=\"(objectClass=x-nuv-host-group-object)\""));
    EXPECT_THAT(read, HasSubstr("SRCH attr=cn\n"));

    std::string desc;
    // Reading the description raises the level: one more base search, this time for all
    // attributes.
    const std::string raised = OperationsOf(bundle, [&] { desc = group->desc(); });
    EXPECT_EQ(Occurrences(raised, " SRCH base="), 1);
    EXPECT_THAT(raised, HasSubstr("SRCH attr=*\n"));
    EXPECT_EQ(desc, "the desks");
    EXPECT_EQ(group->level(), 1);

    nuv_string_list list = {"pc1.lab.test", "a"};
    // hosts needs no search at level 1; it appends the members and sorts the whole list, keeping
    // duplicates, so the caller's pc1 appears twice.
    EXPECT_EQ(SearchesOf([&] { group->hosts(list); }), 0);
    EXPECT_THAT(list, ElementsAre("a", "pc1.lab.test", "pc1.lab.test", "pc2.lab.test"));
    list = {"z"};
    // members also leaves the whole list sorted, with the caller's "z" last.
    group->members(list);
    EXPECT_THAT(list, ElementsAre("pc1.lab.test", "pc2.lab.test", "z"));

    CNUVHostGroup fresh(bundle);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { fresh.desc(); }), kNotValid);
    // A change, like a getter, requires a loaded group.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { fresh.AddHost("pc1"); }), kNotValid);
}

TEST_F(HostLabTest, MaintenanceReadsAGroupWhoseNameNeedsEscaping)
{
    seed->Entry(HostDn("a\\,b"), "objectClass: x-nuv-host-group-object\ncn: a,b\n");
    const auto group = Group(kDirectKadmFlags);
    // The comma is refused in normal mode; only maintenance reads this entry.
    ExpectNameRefused(*group, "a,b", "Incorrect name of object host group 'a,b'.");
    core->SetMaintenanceMode(true);
    AtScopeExit normal([&] { core->SetMaintenanceMode(false); });
    // Level 1 works as well, so the escaped DN is used for the full read too.
    ASSERT_TRUE(group->Get("a,b", 1, false));
    EXPECT_EQ(group->name(), "a,b");
}

// ---------------------------------------------------------------------------
// Host groups: membership

TEST_F(HostLabTest, MembersAddedAndTakenOutDirectly)
{
    seed->HostGroup("desks", "x-nuv-hosts: pc2.lab.test\n");
    const std::string dn = HostDn("desks");
    const auto group = Group(kDirectKadmFlags);
    ASSERT_TRUE(group->Get("desks", 0, false));
    // Records the triggers fired for the host group class, with their suffixes and arguments.
    TriggerRecorder rec(*core, "CNUVHostGroup");

    // The short name is completed, and a notice is logged before the write.
    EXPECT_EQ(LabLogOf([&] { group->AddHost("pc1"); }),
              "Modifying object host group 'desks': adding member 'pc1.lab.test'...\n");
    EXPECT_THAT(Values(dn, "x-nuv-hosts"), UnorderedElementsAre("pc1.lab.test", "pc2.lab.test"));
    // One MODIFIED trigger per change, with the group's name as its argument.
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED"));
    EXPECT_EQ(rec.fired[0].argument, "desks");
    nuv_string_list list;
    // The cached entry follows the write, without a new search.
    group->hosts(list);
    EXPECT_THAT(list, ElementsAre("pc1.lab.test", "pc2.lab.test"));

    EXPECT_EQ(LabLogOf([&] { group->RmHost("pc2.lab.test"); }),
              "Modifying object host group 'desks': removing member 'pc2.lab.test'...\n");
    EXPECT_THAT(Values(dn, "x-nuv-hosts"), ElementsAre("pc1.lab.test"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));

    // Nothing to do: no notice, no write, no trigger.
    const std::string nothing = OperationsOf(bundle, [&] {
        EXPECT_EQ(LabLogOf([&] {
                      group->AddHost("pc1.lab.test");
                      group->RmHost("pc7");
                  }),
                  "");
    });
    EXPECT_THAT(nothing, Not(HasSubstr(" MOD ")));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));

    // A refused host name, in maintenance mode too: it is what hosts are
    // found by.
    for (const bool maintenance : {false, true}) {
        core->SetMaintenanceMode(maintenance);
        // Member names are checked even in maintenance mode, since a host is found by its name.
        EXPECT_THAT(ErrorOfClass<ENUVError>([&] { group->AddHost("PC1"); }),
                    HasSubstr("Incorrect host name 'PC1'.")) << maintenance;
        EXPECT_THAT(ErrorOfClass<ENUVError>([&] { group->RmHost("localhost"); }),
                    HasSubstr("Host name 'localhost' is prohibited.")) << maintenance;
    }
    core->SetMaintenanceMode(false);
    // Neither refusal reached the directory or fired a trigger.
    EXPECT_THAT(Values(dn, "x-nuv-hosts"), ElementsAre("pc1.lab.test"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));
}

TEST_F(HostLabTest, MembersChangedOverTheDaemon)
{
    seed->HostGroup("desks", "x-nuv-hosts: pc2.lab.test\n");
    const std::string dn = HostDn("desks");
    const auto group = Group(kDaemonFlags);
    // Level 1 is loaded first, so the cached members exist to be updated.
    ASSERT_TRUE(group->Get("desks", 1, false));
    TriggerRecorder rec(*core, "CNUVHostGroup");
    RpcRecord& rpc = Rpc();

    // Over the daemon no LDAP modify is sent; each change becomes one rpc-hgroup-mod call.
    const std::string ops = OperationsOf(bundle, [&] {
        group->AddHost("pc1");
        group->RmHost("pc2");
    });
    EXPECT_THAT(ops, Not(HasSubstr(" MOD ")));
    ASSERT_EQ(rpc.Names(), (std::vector<std::string>{"rpc-hgroup-mod", "rpc-hgroup-mod"}));
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"hgroup", "desks"}, {"host", "pc1.lab.test"}}));
    // A removal is the same call with rm set to "1".
    EXPECT_EQ(rpc.requests[1].args,
              (nuv_rpc_request::values{{"hgroup", "desks"}, {"host", "pc2.lab.test"}, {"rm", "1"}}));
    // The cached entry follows; the directory is the daemon's business.
    nuv_string_list list;
    group->hosts(list);
    EXPECT_THAT(list, ElementsAre("pc1.lab.test"));
    EXPECT_THAT(Values(dn, "x-nuv-hosts"), ElementsAre("pc2.lab.test"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));

    // A refused call throws, and leaves both the cache and the triggers as they were.
    rpc.refusals["rpc-hgroup-mod"] = "no rights";
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { group->AddHost("pc3"); }), "RPC error: no rights");
    list.clear();
    group->hosts(list);
    EXPECT_THAT(list, ElementsAre("pc1.lab.test"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));
}

// ---------------------------------------------------------------------------
// Host groups: renaming on the direct path

TEST_F(HostLabTest, ARenameIsTakenBackWhenTheChangeOfValuesFails)
{
    seed->HostGroup("desks", "x-nuv-hosts: pc1.lab.test\n");
    const auto group = Group(kDirectKadmFlags);
    ASSERT_TRUE(group->Get("desks", 1, false));

    // The value is there already: the directory refuses the modify.
    std::string newName = "tables";
    // Adding a value the entry already holds makes the directory refuse the modify.
    nuv_attr_changes changes = {{"+x-nuv-hosts", "pc1.lab.test"}};
    // The rename and the change of values go together; after the failure the entry, the cached
    // name and the cached DN are all back at "desks".
    EXPECT_THAT(ErrorOf([&] { group->InternalUpdate(kHostGroupName | kHostGroupHosts, changes, &newName); }),
                HasSubstr("exists"));
    EXPECT_TRUE(EntryExists(HostDn("desks")));
    EXPECT_FALSE(EntryExists(HostDn("tables")));
    EXPECT_EQ(group->name(), "desks");
    EXPECT_EQ(group->entity()->dn, HostDn("desks"));

    // Asking for a rename with a null new name is a check error raised before any write.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                  [&] { group->InternalUpdate(kHostGroupName, changes, nullptr); }),
              "Check error Argument is empty for 'InternalUpdate'.");
    EXPECT_TRUE(EntryExists(HostDn("desks")));
}

TEST_F(HostLabTest, ARenameWritesTheNewNameAsAValueOfTheDn)
{
    seed->HostGroup("desks", "description: d\n");
    const auto group = Group(kDirectKadmFlags);
    ASSERT_TRUE(group->Get("desks", 1, false));
    // Moves the entry back to cn=desks under whichever name it ends with, so later tests find
    // "desks".
    AtScopeExit back([&] {
        for (const char* name : {"a\\,b", "tables"})
            if (EntryExists(HostDn(name)))
                lab->Modify("dn: " + HostDn(name) + "\nchangetype: modrdn\nnewrdn: cn=desks\n"
                            "deleteoldrdn: 1\n");
    });

    std::string newName = "tables";
    nuv_attr_changes none;
    // A rename with no value changes moves the entry and updates the cached name.
    group->InternalUpdate(kHostGroupName, none, &newName);
    EXPECT_EQ(group->name(), "tables");
    EXPECT_TRUE(EntryExists(HostDn("tables")));

    // Only maintenance lets such a name through; it stays one value.
    newName = "a,b";
    nuv_attr_changes desc = {{"=description", "e"}};
    // A rename combined with a description change lands both in one update.
    group->InternalUpdate(kHostGroupName | kHostGroupDesc, desc, &newName);
    EXPECT_EQ(group->name(), "a,b");
    // cn holds the single value "a,b", while only the DN escapes the comma.
    EXPECT_THAT(Values(HostDn("a\\,b"), "cn"), ElementsAre("a,b"));
    EXPECT_THAT(Values(HostDn("a\\,b"), "description"), ElementsAre("e"));
    // A refresh re-reads from the new DN and confirms both changes.
    EXPECT_TRUE(group->Refresh(-1, false));
    EXPECT_EQ(group->name(), "a,b");
    EXPECT_EQ(group->desc(), "e");
}

// ---------------------------------------------------------------------------
// The SSSD configuration from the domain's directory

class SssdLabTest : public HostLabTest {
protected:
    void SetUp() override
    {
        HostLabTest::SetUp();
        // A null lab means the base SetUp skipped the test, so nothing is prepared.
        if (lab == nullptr)
            return;
        // Starts each test from an empty /etc/sssd, so a written file comes from this test alone.
        std::filesystem::remove_all("/etc/sssd");
        std::filesystem::create_directories("/etc/sssd");
        // Together with dc1 ([PCF]) these give two primaries, one backup and one file server.
        seed->Host("dc2.lab.test", "[C]");
        seed->Host("dc3.lab.test", "[PC]");
        seed->Host("fs1.lab.test", "[F]");
        // A controller whose name no host can have is never used.
        seed->Host("DC4.lab.test", "[C]");
    }

    void StartSssdCore(const std::map<std::string, std::string>& extra = {})
    {
        // The old bundle is dropped before the core restarts.
        bundle.reset();
        std::map<std::string, std::string> settings = {{"NUV_CFG_TEMPL_DIR", NUV_TEMPLATE_DIR},
                                                       {"NUV_CFG_DIR", m_installed.path()}};
        // map::insert keeps existing keys, so extra settings cannot override the template and
        // config directories.
        settings.insert(extra.begin(), extra.end());
        StartCore(labAllModules, settings);
        // The bundle is rebuilt from the new core, as ReConfigureSSSD is handed it.
        bundle = AdminBundle(kDirectKadmFlags);
    }

    // The value of the first "key = value" line of the file.
    static std::string ParamOf(const std::string& text, const std::string& key)
    {
        std::smatch found;
        // The key must begin a line, after optional blanks; group 2 captures the value up to the
        // line's end.
        const std::regex line("(^|\n)[ \t]*" + key + "[ \t]*=[ \t]*([^\n]*)");
        return std::regex_search(text, found, line) ? found[2].str() : "<none>";
    }

    static std::vector<std::string> Lists()
    {
        // Reads the three server lists that the configuration derives from the host entries.
        const std::string text = ReadFile("/etc/sssd/sssd.conf");
        return {ParamOf(text, "ldap_uri"), ParamOf(text, "krb5_server"),
                ParamOf(text, "krb5_kpasswd")};
    }

    // A temporary directory given to the core as NUV_CFG_DIR.
    TempDir m_installed;
};

TEST_F(SssdLabTest, ServersComeFromTheHostEntries)
{
    struct Case {
        const char* what;
        const char* preferred; // null: not set
        std::vector<std::string> lists;
    };
    // In the first case ldap_uri and krb5_server list dc3, dc1, dc2, while krb5_kpasswd lists only
    // the primaries, dc3 and dc1.
    const Case cases[] = {
        // The primaries lead, the later one first; the file server and the
        // unusable name are left out.
        {"the directory's order", nullptr,
         {"ldap://dc3.lab.test, ldap://dc1.lab.test, ldap://dc2.lab.test",
          "dc3.lab.test, dc1.lab.test, dc2.lab.test", "dc3.lab.test, dc1.lab.test"}},
        {"a preferred backup first, a file server left out", "fs1.lab.test, dc2.lab.test",
         {"ldap://dc2.lab.test, ldap://dc3.lab.test, ldap://dc1.lab.test",
          "dc2.lab.test, dc3.lab.test, dc1.lab.test", "dc3.lab.test, dc1.lab.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> settings;
        if (c.preferred != nullptr)
            settings["PREFERRED_SERVERS"] = c.preferred;
        // Each case restarts the core so that its PREFERRED_SERVERS takes effect.
        StartSssdCore(settings);
        // The file is removed first, so the call below must write it and return true.
        std::filesystem::remove("/etc/sssd/sssd.conf");
        bool written = false;
        EXPECT_THAT(LabLogOf([&] { written = ReConfigureSSSD(core.get(), bundle); }),
                    Not(HasSubstr("WARNING")));
        EXPECT_TRUE(written);
        EXPECT_EQ(Lists(), c.lists);
        // The written file is readable by its owner alone.
        EXPECT_EQ(ModeOf("/etc/sssd/sssd.conf"), 0600u);

        // The same servers: the file stays.
        EXPECT_FALSE(ReConfigureSSSD(core.get(), bundle));
    }

    // A server that changes its flags changes the file.
    SetAttr("dc2.lab.test", "x-nuv-host-flags", "[F]");
    // The core restarts before reconfiguring, and the changed flags are reflected in the file.
    StartSssdCore();
    EXPECT_TRUE(ReConfigureSSSD(core.get(), bundle));
    EXPECT_EQ(Lists(), (std::vector<std::string>{"ldap://dc3.lab.test, ldap://dc1.lab.test",
                                                 "dc3.lab.test, dc1.lab.test",
                                                 "dc3.lab.test, dc1.lab.test"}));
}

TEST_F(SssdLabTest, ADirectoryThatCannotBeReadLeavesTheFile)
{
    StartSssdCore();
    // A first successful write gives a file to compare against.
    ASSERT_TRUE(ReConfigureSSSD(core.get(), bundle));
    const std::string before = ReadFile("/etc/sssd/sssd.conf");
    // A bundle without LDAP cannot list the servers.
    bundle = AdminBundle(0x302);
    bool written = true;
    // The failure is logged as a warning rather than thrown, and the result is false.
    EXPECT_THAT(LabLogOf([&] { written = ReConfigureSSSD(core.get(), bundle); }),
                HasSubstr(LoggedWarning("Reconfigure error")));
    EXPECT_FALSE(written);
    // The earlier file is left byte for byte as it was.
    EXPECT_EQ(ReadFile("/etc/sssd/sssd.conf"), before);
}

} // namespace
