// The domain's lists and lookups against the lab's slapd and KDC, through
// the real LDAP and kadm5 modules and real bundles: directly, and over the
// daemon path, where the "nuv-rpc" stand-in answers "rpc-princ-list" and
// "rpc-princ-get" (their server side lies outside the system). Objects are
// seeded as root for each test and go with it.
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDomain.h"

using namespace NUV;
using namespace nuvtest;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Each;
using testing::HasSubstr;
using testing::Not;

namespace {

// Fixture for the domain queries. SeededLabTest supplies the lab, core, seed and bundle members
// used below. Tests that need a loaded domain go through Loaded. The rest build a CNUVDomain on
// their own bundle, because the directory lists work on an unloaded one.
class DomainQueriesTest : public SeededLabTest {
protected:
    // A domain loaded on a new bundle with the flags.
    std::unique_ptr<CNUVDomain> Loaded(unsigned flags)
    {
        // The bundle goes into the fixture member, not a local, so a test can later hand the same
        // bundle to OperationsOf or build a second, unloaded domain on it. Each call to Loaded
        // replaces the previous bundle.
        bundle = AdminBundle(flags);
        auto domain = std::make_unique<CNUVDomain>(bundle);
        // EXPECT rather than ASSERT: a failed load is recorded, but the object is still returned.
        // The test then runs on, and its own checks show what the unloaded domain does.
        EXPECT_TRUE(domain->Get("", 0, false));
        return domain;
    }
};

// ---------------------------------------------------------------------------
// Lists

TEST_F(DomainQueriesTest, DirectoryListsAppendTheirNamesAndSortTheWholeList)
{
    // One row per list method holds a member-function pointer, the objects to add, and the whole
    // list expected after the call. This lets one loop drive all seven lists the same way.
    struct Case {
        const char* name;
        void (CNUVDomain::*list)(nuv_string_list&);
        std::function<void(LabSeed&)> seeding;
        std::vector<std::string> expected;
    };
    // Each expected list is in plain byte order. It also holds the "m-kept" entry that was there
    // before the call, sorted among the new names, which shows that the lists append and then sort
    // everything. Byte order puts capitals first, so "Admins" (0x41) comes before "domain-users"
    // (0x64).
    const Case cases[] = {
        {"users", &CNUVDomain::EnumerateUsers,
         [](LabSeed& s) {
             s.User("zed", 2610);
             s.User("bob", 2611);
             // This group shares zed's number and must not show up among the users.
             s.Group("groupie", 2610);
         },
         {"admin/admin", "alice", "bob", "m-kept", "zed"}},
        {"privileged users: any capability word", &CNUVDomain::EnumeratePrivilegedUsers,
         [](LabSeed& s) {
             // zed's capability word is "0", yet zed is listed, while bob, who has none, is not.
             // The attribute's presence counts, not its value.
             s.User("zed", 2610, "x-nuv-user-cap: 0\n");
             s.User("bob", 2611);
             s.User("ann", 2612, "x-nuv-user-cap: 0x1\n");
         },
         {"ann", "m-kept", "zed"}},
        {"groups, byte order", &CNUVDomain::EnumerateGroups,
         [](LabSeed& s) {
             s.Group("staff", 2600);
             s.Group("Admins", 2601);
         },
         {"Admins", "domain-users", "m-kept", "staff"}},
        {"policies", &CNUVDomain::EnumeratePolicies,
         [](LabSeed& s) {
             s.Policy("strict");
             s.Policy("default");
         },
         {"default", "m-kept", "strict"}},
        // The lab holds the server's host and the built-in host groups.
        {"hosts, not host groups", &CNUVDomain::EnumerateHosts,
         [](LabSeed& s) {
             // A host with no flags and a host with flags are listed alike, while the host group
             // desks is not. The host group row below checks the converse.
             s.Host("pc2.lab.test", "");
             s.Host("ab.lab.test", "PC");
             s.HostGroup("desks");
         },
         {"ab.lab.test", "dc1.lab.test", "m-kept", "pc2.lab.test"}},
        {"host groups, not hosts", &CNUVDomain::EnumerateHostsGroups,
         [](LabSeed& s) {
             s.HostGroup("servers");
             s.HostGroup("desks");
             s.Host("pc2.lab.test", "");
         },
         {"Domain Computers", "Domain Controllers", "Domain File Servers", "desks", "m-kept",
          "servers"}},
        {"trusted domains", &CNUVDomain::EnumerateTrustedDomains,
         [](LabSeed& s) {
             // Trusted domain names keep their leading dot and sort with it, so .alpha.test comes
             // before .other.test.
             s.TrustedDomain(".other.test", "kdc.other.test");
             s.TrustedDomain(".alpha.test", "kdc.alpha.test");
         },
         {".alpha.test", ".other.test", "m-kept"}},
    };
    const CNUVConnectionPtr direct = AdminBundle(kDirectFlags);
    // Lists need no loaded domain.
    CNUVDomain domain(direct);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabSeed caseSeed(*lab);
        c.seeding(caseSeed);
        // The list starts non-empty, so the check proves the old entry survives and is sorted in.
        nuv_string_list names = {"m-kept"};
        // The row's method is called through its member pointer; LabLogOf returns what the call
        // logged, which must be nothing.
        EXPECT_EQ(LabLogOf([&] { (domain.*c.list)(names); }), "");
        EXPECT_THAT(names, ElementsAreArray(c.expected));
    }
    // Without the container nothing is listed, and the list stays as it
    // was, unsorted.
    core->SetSettingsValue("DOMAIN_DN", std::string("dc=missing,") + DirectoryLab::kBaseDn);
    // With DOMAIN_DN pointing at a base that does not exist, every method must leave the list
    // alone. {"b", "a"} is out of order so that even a sort with nothing added would show.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", no container");
        nuv_string_list names = {"b", "a"};
        (domain.*c.list)(names);
        EXPECT_THAT(names, ElementsAre("b", "a"));
    }
    // The base goes back to the lab's, so the core ends the test with the setting it started with.
    core->SetSettingsValue("DOMAIN_DN", DirectoryLab::kBaseDn);
}

// Directory order is dc1, a, b. c.lab.test, flagged F alone, is not listed. The expected order is
// what pushing each host whose flags hold P to the front, and appending the rest, gives: dc1; then
// dc1, a; then b, dc1, a. With "x" already held the steps are dc1, x; then dc1, x, a; then b, dc1,
// x, a. So the held entry is neither moved nor sorted.
TEST_F(DomainQueriesTest, DomainControllersPutThePrimaryFirstAndKeepTheRestInOrder)
{
    seed->Host("a.lab.test", "CF");
    seed->Host("b.lab.test", "PC");
    seed->Host("c.lab.test", "F");
    CNUVDomain domain(AdminBundle(kDirectFlags));
    // The lab's server ([PCF]) comes first in the directory's order, so the
    // primary found later leads.
    nuv_string_list servers;
    domain.EnumerateNUVServers(servers);
    EXPECT_THAT(servers, ElementsAre("b.lab.test", "dc1.lab.test", "a.lab.test"));
    nuv_string_list held = {"x"};
    domain.EnumerateNUVServers(held);
    EXPECT_THAT(held, ElementsAre("b.lab.test", "dc1.lab.test", "x", "a.lab.test"));
}

TEST_F(DomainQueriesTest, ServicesOfThisDomainFromKerberos)
{
    const char* const kept[] = {"host/pc1.lab.test", "cifs/pc-2.lab.test"};
    const char* const dropped[] = {
        "host/pc1.lab.test.other.org", // the domain is not the end of the instance
        "host/pc1xlab.test",           // "." is no wildcard
        "host/pc3.other.test",         // another domain
        "noinstance",
        "host/localhost.lab.test", // refused by the "ServiceName" validator
    };
    // Both sets are seeded, so the result must pick the kept names out of the lab's principals
    // rather than merely hold everything added.
    for (const char* name : kept)
        seed->Principal(name);
    for (const char* name : dropped)
        seed->Principal(name);
    // kDirectKadmFlags gives a bundle with a Kerberos administration session. Unlike the directory
    // lists, this query runs on a loaded domain.
    const auto domain = Loaded(kDirectKadmFlags);
    nuv_string_list services = {"zz"};
    EXPECT_EQ(LabLogOf([&] { domain->EnumerateServices(services); }), "");
    // The held entry stays first, because services are appended, not sorted.
    EXPECT_EQ(services.front(), "zz");
    for (const char* name : kept)
        EXPECT_THAT(services, Contains(name));
    // The lab's own services of this host.
    EXPECT_THAT(services, Contains("ldap/dc1.lab.test"));
    for (const char* name : dropped)
        EXPECT_THAT(services, Not(Contains(name)));
    // admin/admin, whose instance is not in the domain, is dropped too, and no returned name keeps
    // an "@realm" part.
    EXPECT_THAT(services, Not(Contains("admin/admin")));
    EXPECT_THAT(services, Each(Not(HasSubstr("@"))));
}

TEST_F(DomainQueriesTest, ServicesOfThisDomainFromTheDaemonKeepItsOrder)
{
    const auto domain = Loaded(kDaemonFlags);
    RpcRecord& rpc = Rpc();
    // The daemon answers with one comma-separated string. The expected list keeps that order (b
    // before a) and strips each realm. It keeps HTTP/c.lab.test, which had none, and drops the
    // names the direct path drops.
    rpc.answers["rpc-princ-list"] = {
        {"principals",
         "host/b.lab.test@LAB.TEST,host/a.lab.test@LAB.TEST,host/a.lab.test.other.org@LAB.TEST,"
         "host/axlab.test@LAB.TEST,noinstance@LAB.TEST,host/localhost.lab.test@LAB.TEST,"
         "HTTP/c.lab.test"}};
    nuv_string_list services = {"zz"};
    domain->EnumerateServices(services);
    EXPECT_THAT(services, ElementsAre("zz", "host/b.lab.test", "host/a.lab.test", "HTTP/c.lab.test"));
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-princ-list"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"expr", "*/*"}}));

    // A refusal surfaces as ENUVRpcError, whose message is the daemon's text after "RPC error: ".
    rpc.refusals["rpc-princ-list"] = "no rights";
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { domain->EnumerateServices(services); }),
              "RPC error: no rights");

    // The daemon path also needs a loaded domain. A domain built on the same bundle but never
    // loaded gets ENUVCheckError.
    CNUVDomain unloaded(bundle);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { unloaded.EnumerateServices(services); }),
              "Check error NUV object isn't valid.");
}

TEST_F(DomainQueriesTest, ServiceGroupsAreTheCoresList)
{
    CNUVDomain domain(AdminBundle(kDirectFlags));
    nuv_string_list groups = {"a"};
    // Each call appends the core's one service group, "mail", again, with no sort and no merging
    // of duplicates.
    domain.EnumerateServicesGroups(groups);
    domain.EnumerateServicesGroups(groups);
    EXPECT_THAT(groups, ElementsAre("a", "mail", "mail"));

    EXPECT_TRUE(domain.ResolveServicesGroup("mail", false));
    // Service group names match by case: "Mail" misses, with a warning that quiet suppresses.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain.ResolveServicesGroup("Mail", false)); }),
              LoggedWarning("Object service group 'Mail' not found."));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain.ResolveServicesGroup("Mail", true)); }), "");
}

// ---------------------------------------------------------------------------
// Users and groups: by name, then by number

TEST_F(DomainQueriesTest, GroupsAreFoundByNameThenByNumber)
{
    // 2520 is the group's number, but as text it could also be a name, which drives the two-search
    // path below.
    seed->Group("staffers", 2520);
    const auto domain = Loaded(kDirectFlags);
    std::string name = "untouched";
    std::string gid = "untouched";

    // The container by name, then by number.
    std::string operations = OperationsOf(bundle, [&] {
        // A numeric key is first tried as a name (cn=2520) and, when that finds nothing, as a
        // gidNumber: two searches in all.
        EXPECT_TRUE(domain->ResolveGroup("2520", name, gid, false));
    });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 2);
    EXPECT_THAT(operations, HasSubstr("filter=\"(&(objectClass=posixGroup)(cn=2520))\""));
    EXPECT_THAT(operations, HasSubstr("filter=\"(&(objectClass=posixGroup)(gidNumber=2520))\""));
    EXPECT_EQ(name, "staffers");
    EXPECT_EQ(gid, "2520");
    // A name takes one search, for every entry of the name.
    operations = OperationsOf(bundle, [&] {
        // A non-numeric key takes a single search one level under ou=users, where the group was
        // seeded.
        EXPECT_TRUE(domain->ResolveGroup("staffers", name, gid, false));
    });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("base=\"ou=users,dc=lab,dc=test\" scope=1 deref=0 "
                                      "filter=\"(&(objectClass=posixGroup)(cn=staffers))\""));

    // The outputs are reset to a marker so the failures below can be shown to leave them
    // untouched.
    name = gid = "untouched";
    std::string log;
    // A miss on a name costs one search only, with no second try by number.
    EXPECT_EQ(SearchesOf([&] {
                  log = LabLogOf([&] { EXPECT_FALSE(domain->ResolveGroup("staff", name, gid, false)); });
              }),
              1);
    EXPECT_EQ(log, LoggedWarning("Object group 'staff' not found."));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveGroup("staff", name, gid, true)); }), "");
    // A numeric miss is worded "with ID", which tells the by-number path apart from the by-name
    // one.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveGroup("2999", name, gid, false)); }),
              LoggedWarning("Object group with ID 2999 not found."));
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(gid, "untouched");
}

TEST_F(DomainQueriesTest, UsersAreFoundByNameOrNumberAndBadNamesAreNotSearched)
{
    const auto domain = Loaded(kDirectFlags);
    std::string name;
    std::string uid;
    EXPECT_TRUE(domain->ResolveUser("alice", name, uid, false));
    EXPECT_EQ(name, "alice");
    EXPECT_EQ(uid, "2501");
    // The outputs are cleared between the lookups, so the lookup by uid must fill them itself.
    name = uid = "";
    EXPECT_TRUE(domain->ResolveUser("2501", name, uid, false));
    EXPECT_EQ(name, "alice");
    EXPECT_EQ(uid, "2501");

    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        std::string log;
        // A name that fails the VALID_USER_NAMES rule is rejected before any search. It is logged
        // as an Error, not a Warning, unless quiet.
        EXPECT_EQ(SearchesOf([&] {
                      log = LabLogOf([&] { EXPECT_FALSE(domain->ResolveUser("Bad!", name, uid, quiet)); });
                  }),
                  0);
        EXPECT_EQ(log, quiet ? ""
                             : LoggedError("Incorrect name of object user 'Bad!'.\nThere ara some "
                                     "restrictions on user name. See VALID_USER_NAMES parameter "
                                     "in 'nuv.conf' file. By default it should contain lower case "
                                     "latin letters, numbers, '-', '_', '.' and be less than 32 "
                                     "characters. Should start with a letter."));
    }
    // Group names follow their own rule, which, unlike the user rule, allows capitals and spaces.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveGroup("bad!", name, uid, false)); }),
              LoggedError("Incorrect name of object group 'bad!'.\nThere ara some restrictions on group "
                    "name. See VALID_GROUP_NAMES parameter in 'nuv.conf' file. By default it should "
                    "contain latin letters, numbers, '-', '_', '.', ' ' and be less than 32 "
                    "characters. Should start with a letter."));
}

// A key that would add conditions of its own to a filter built by hand finds
// nothing, and no entry of another name is mistaken for it.
TEST_F(DomainQueriesTest, KeysAreOnlyValuesInTheFilters)
{
    // probe carries a description, so a key pasted unescaped into a filter, such as
    // "2500)(description=a*", would match it. other is there to be mistaken for a key.
    seed->Group("probe", 2500, "description: a secret\n");
    seed->Group("other", 2501);
    seed->TrustedDomain(".one.test", "kdc.one.test");
    seed->TrustedDomain(".two.test", "kdc.two.test");
    const auto domain = Loaded(kDirectFlags);
    struct Case {
        const char* key;
        std::function<bool(const std::string&, bool)> resolve;
        const char* warning;
    };
    std::string name = "untouched";
    std::string number = "untouched";
    // The three resolvers write to the same two outputs, which are checked once at the end to be
    // untouched by every failure.
    const auto group = [&](const std::string& key, bool quiet) {
        return domain->ResolveGroup(key, name, number, quiet);
    };
    const auto user = [&](const std::string& key, bool quiet) {
        return domain->ResolveUser(key, name, number, quiet);
    };
    const auto trusted = [&](const std::string& key, bool quiet) {
        return domain->ResolveTrustedDomain(key, number, quiet);
    };
    // The group and user keys start with digits, so they take the by-number path, as the "with ID"
    // warnings show. 2500 is probe's gid and 2501 alice's uid. For trusted domains, "*" and ".*"
    // must not act as wildcards over .one.test and .two.test.
    const Case cases[] = {
        {"2500)(cn=*", group, "Object group with ID 2500)(cn=* not found."},
        {"2500)(description=a*", group, "Object group with ID 2500)(description=a* not found."},
        {"2501)(uid=*", user, "Object user with ID 2501)(uid=* not found."},
        {"*", trusted, "Object trusted domain '*' not found."},
        {".*", trusted, "Object trusted domain '.*' not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Every case is checked loud, where it must log its warning, and quiet, where it must log
        // nothing.
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(c.resolve(c.key, false)); }), LoggedWarning(c.warning));
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(c.resolve(c.key, true)); }), "");
    }
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(number, "untouched");
}

// Each row seeds two entries that answer one key. The error is logged even when quiet, and the row
// states whether the call still reports success.
TEST_F(DomainQueriesTest, SeveralEntriesForOneKey)
{
    struct Case {
        const char* name;
        std::function<void(LabSeed&)> seeding;
        std::function<bool(CNUVDomain&, bool)> resolve;
        bool found;
        const char* error;
    };
    std::string name;
    std::string number;
    const Case cases[] = {
        {"groups",
         [](LabSeed& s) {
             s.Group("twin-a", 2600);
             s.Group("twin-b", 2600);
         },
         [&](CNUVDomain& d, bool quiet) { return d.ResolveGroup("2600", name, number, quiet); },
         true, "Multiple groups with the same name or gid '2600'."},
        {"users",
         [](LabSeed& s) {
             s.User("twin-a", 2600);
             s.User("twin-b", 2600);
         },
         [&](CNUVDomain& d, bool quiet) { return d.ResolveUser("2600", name, number, quiet); },
         true, "Multiple users with the same name or uid '2600'."},
        // A second entry (another DN, another tool's) holding the name of
        // one at the DN that the name gives.
        {"user names",
         [](LabSeed& s) {
             // dup-two lies at its own DN but also carries uid dup, so the name dup matches two
             // entries.
             s.User("dup", 2620);
             s.User("dup-two", 2621, "uid: dup\n");
         },
         [&](CNUVDomain& d, bool quiet) { return d.ResolveUser("dup", name, number, quiet); },
         true, "Multiple users with the same name or uid 'dup'."},
        {"group names",
         [](LabSeed& s) {
             s.Group("dupg", 2640);
             s.Group("dupg-two", 2641, "cn: dupg\n");
         },
         [&](CNUVDomain& d, bool quiet) { return d.ResolveGroup("dupg", name, number, quiet); },
         true, "Multiple groups with the same name or gid 'dupg'."},
        {"policies",
         [](LabSeed& s) {
             s.Policy("twin");
             s.Policy("twin-b", "cn: twin\n");
         },
         [](CNUVDomain& d, bool quiet) { return d.ResolvePolicy("twin", quiet); }, true,
         "Multiple policies with the same name 'twin'."},
        {"host groups",
         [](LabSeed& s) {
             s.HostGroup("twin");
             s.HostGroup("twin-b", "cn: twin\n");
         },
         [](CNUVDomain& d, bool quiet) { return d.ResolveHostsGroup("twin", quiet); }, false,
         "Multiple host groups with the same name 'twin'."},
    };
    // The domain is loaded once, and each row's objects are added afterwards through that row's
    // own seed.
    const auto domain = Loaded(kDirectFlags);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabSeed caseSeed(*lab);
        c.seeding(caseSeed);
        for (const bool quiet : {true, false}) {
            SCOPED_TRACE(quiet ? "quiet" : "not quiet");
            // The outputs are cleared on each pass, so after the inner loop they hold the result
            // of the not-quiet call.
            name = number = "";
            // found starts at the opposite of the expected value, so the check fails if the call
            // never assigns it.
            bool found = !c.found;
            EXPECT_EQ(LabLogOf([&] { found = c.resolve(*domain, quiet); }), LoggedError(c.error));
            EXPECT_EQ(found, c.found);
        }
        // The first entry answers, whichever it is.
        if (c.found && !number.empty()) {
            EXPECT_THAT(name, testing::AnyOf(testing::StartsWith("twin-"),
                                              testing::StartsWith("dup")));
        }
        if (c.found && name.rfind("twin-", 0) == 0) {
            EXPECT_EQ(number, "2600");
        }
    }
}

// ---------------------------------------------------------------------------
// The other kinds

TEST_F(DomainQueriesTest, PoliciesAndHostGroups)
{
    seed->Policy("strict");
    seed->HostGroup("desks");
    const auto domain = Loaded(kDirectFlags);
    // A policy and a host group resolve by name alone; neither call has an output parameter.
    EXPECT_TRUE(domain->ResolvePolicy("strict", false));
    EXPECT_TRUE(domain->ResolveHostsGroup("desks", false));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolvePolicy("lax", false)); }),
              LoggedWarning("Object policy 'lax' not found."));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveHostsGroup("halls", false)); }),
              LoggedWarning("Object host group 'halls' not found."));
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolvePolicy("lax", true)); }), "");
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveHostsGroup("halls", true)); }), "");
        // A bad policy name is an Error unless quiet; a bad host group name
        // is one always.
        const std::string policy =
            LabLogOf([&] { EXPECT_FALSE(domain->ResolvePolicy("bad name!", quiet)); });
        if (quiet)
            EXPECT_EQ(policy, "");
        else
            EXPECT_THAT(policy, testing::StartsWith("-- ERROR:\nIncorrect name of object policy"));
        EXPECT_THAT(LabLogOf([&] { EXPECT_FALSE(domain->ResolveHostsGroup("9 bad", quiet)); }),
                    testing::StartsWith("-- ERROR:\nIncorrect name of object host group '9 bad'"));
    }
}

TEST_F(DomainQueriesTest, HostsAreFoundByTheirFullName)
{
    // The host is seeded with capitals. The search uses the short name completed with the domain
    // in lower case, and the name returned is the directory's spelling, PC1.lab.test.
    seed->Host("PC1.lab.test", "");
    const auto domain = Loaded(kDirectFlags);
    std::string name;
    const std::string operations = OperationsOf(bundle, [&] {
        EXPECT_TRUE(domain->ResolveHost("pc1", name, false));
    });
    EXPECT_THAT(operations,
                HasSubstr("filter=\"(&(objectClass=x-nuv-host-object)(cn=pc1.lab.test))\""));
    EXPECT_EQ(name, "PC1.lab.test");
    name = "";
    // A fully qualified key gives the same result, without the domain being added a second time.
    EXPECT_TRUE(domain->ResolveHost("pc1.lab.test", name, false));
    EXPECT_EQ(name, "PC1.lab.test");

    // The warning names the completed host, pc9.lab.test, not the key as given.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveHost("pc9", name, false)); }),
              LoggedWarning("Object host 'pc9.lab.test' not found."));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveHost("pc9", name, true)); }), "");
    // An invalid host name is refused before any search and, unlike bad user or group names, only
    // as a Warning, which quiet silences.
    EXPECT_EQ(SearchesOf([&] {
                  EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveHost("pc 1", name, false)); }),
                            LoggedWarning("Incorrect host name 'pc 1'.\nMay contain latin letters, "
                                    "digits, '-', '.'. Should be short or fully qualified domain "
                                    "name. Should not start with a period(.)."));
              }),
              0);
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveHost("pc 1", name, true)); }), "");
    // name still holds the last success, because none of the failures wrote to it.
    EXPECT_EQ(name, "PC1.lab.test");
}

TEST_F(DomainQueriesTest, TrustedDomainsGiveTheirKdc)
{
    seed->TrustedDomain(".other.test", "kdc.other.test");
    const auto domain = Loaded(kDirectFlags);
    std::string kdc;
    // An empty name is a check error, thrown even with quiet set.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain->ResolveTrustedDomain("", kdc, true); }),
              "Check error Argument is empty for 'ResolveTrustedDomain'.");
    EXPECT_TRUE(domain->ResolveTrustedDomain(".other.test", kdc, false));
    // The output is the KDC host stored with the trusted domain.
    EXPECT_EQ(kdc, "kdc.other.test");
    kdc = "untouched";
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveTrustedDomain(".none.test", kdc, false)); }),
              LoggedWarning("Object trusted domain '.none.test' not found."));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(domain->ResolveTrustedDomain(".none.test", kdc, true)); }),
              "");
    EXPECT_EQ(kdc, "untouched");
}

TEST_F(DomainQueriesTest, DomainControllersByServerIdOrName)
{
    // dc2 is a controller (C) with server id 2. pc7 has id 3 but only the F flag.
    seed->Host("dc2.lab.test", "C", "x-nuv-id: 2\n");
    seed->Host("pc7.lab.test", "F", "x-nuv-id: 3\n");
    const auto domain = Loaded(kDirectFlags);
    struct Case {
        std::string name;
        unsigned int id;
        bool found;
        std::string nameAfter;
        unsigned int idAfter;
        const char* warning;
    };
    // An empty name looks the server up by id; a name looks it up by name, whatever id is given,
    // and both outputs are overwritten. For example, dc2 with id 7 returns dc2.lab.test and 2. On
    // a miss both stay as passed, even the short pc7. Id 3 exists but belongs to no controller, so
    // it misses like 9.
    const Case cases[] = {
        {"", 2, true, "dc2.lab.test", 2, nullptr},
        {"dc2", 0, true, "dc2.lab.test", 2, nullptr},
        {"dc2.lab.test", 7, true, "dc2.lab.test", 2, nullptr},
        // A host with that id, but no controller.
        {"", 3, false, "", 3, "Object host 'Server ID 3' not found."},
        {"pc7", 0, false, "pc7", 0, "Object host 'pc7.lab.test' not found."},
        {"", 9, false, "", 9, "Object host 'Server ID 9' not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "/" + std::to_string(c.id));
        for (const bool quiet : {true, false}) {
            // Fresh copies are made on each pass, because the call writes back into both.
            std::string name = c.name;
            unsigned int id = c.id;
            bool found = !c.found;
            const std::string log = LabLogOf([&] { found = domain->ResolveNUVServer(name, id, quiet); });
            EXPECT_EQ(found, c.found);
            EXPECT_EQ(name, c.nameAfter);
            EXPECT_EQ(id, c.idAfter);
            EXPECT_EQ(log, quiet || c.warning == nullptr ? "" : LoggedWarning(c.warning));
        }
    }
    std::string none;
    unsigned int zero = 0;
    // An empty name with id zero leaves nothing to look up, which is a check error even when
    // quiet.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain->ResolveNUVServer(none, zero, true); }),
              "Check error Argument is empty for 'ResolveNUVServer'.");
}

TEST_F(DomainQueriesTest, ServicesFromKerberosOrTheDaemon)
{
    seed->Principal("host/pc1.lab.test");
    const auto direct = Loaded(kDirectKadmFlags);
    EXPECT_TRUE(direct->ResolveService("host/pc1.lab.test", false));
    // A key with the realm suffix resolves as well.
    EXPECT_TRUE(direct->ResolveService("host/pc1.lab.test@LAB.TEST", false));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(direct->ResolveService("host/pc2.lab.test", false)); }),
              LoggedWarning("Object service 'host/pc2.lab.test' not found."));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(direct->ResolveService("host/pc2.lab.test", true)); }), "");

    const auto daemon = Loaded(kDaemonKadmFlags);
    RpcRecord& rpc = Rpc();
    // The daemon is asked through rpc-princ-get with the key as given and resolve=1. An answer
    // carrying a name counts as found, and an empty answer counts as missing.
    rpc.answers["rpc-princ-get"] = {{"name", "host/pc9.lab.test@LAB.TEST"}};
    EXPECT_TRUE(daemon->ResolveService("host/pc9.lab.test", false));
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-princ-get"});
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"name", "host/pc9.lab.test"}, {"resolve", "1"}}));
    rpc.answers["rpc-princ-get"] = {};
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(daemon->ResolveService("host/pc1.lab.test", false)); }),
              LoggedWarning("Object service 'host/pc1.lab.test' not found."));
    // A refusal throws even with quiet set, unlike a miss.
    rpc.refusals["rpc-princ-get"] = "no rights";
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { daemon->ResolveService("x/y.lab.test", true); }),
              "RPC error: no rights");
}

// A core without the "kadmin" interface hands its bundles no session: the
// Kerberos questions say so instead of reaching for it.
TEST_F(DomainQueriesTest, WithoutKerberosAdministrationTheServicesAreRefused)
{
    // The core is restarted with only the LDAP and RPC interfaces, so the bundle built next has no
    // kadmin session.
    StartCore(labLdap | labRpc);
    // This domain is never loaded, yet the error names the missing kadmin interface rather than
    // the unloaded object.
    CNUVDomain domain(AdminBundle(kDirectKadmFlags));
    const std::string unavailable = "Check error Kadmin interface for this connection unavalable.";
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain.ResolveService("host/pc1.lab.test", true); }),
              unavailable);
}

} // namespace
