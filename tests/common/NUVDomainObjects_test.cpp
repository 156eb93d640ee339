// The domain's adds, its removal by kind and the object helpers against the
// lab's slapd and KDC through real bundles: directly, and over the daemon
// path, where the "nuv-rpc" stand-in answers (the server side of its
// requests lies outside the system).
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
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
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVException.h"
#include "NUVHost.h"
#include "NUVService.h"
#include "NUVUser.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

const char* const kGidCounter = "NUV/DOMAIN/NextGID";
const char* const kUidCounter = "NUV/DOMAIN/NextUID";

// Builds the DN of a counter's document, which has "documentIdentifier=<name>" as its RDN and sits
// under ou=documents,ou=nuv-config as LabSeed::Dn composes it.
std::string CounterDn(const std::string& document)
{
    return LabSeed::Dn("documentIdentifier=" + document, "ou=documents,ou=nuv-config");
}

// Adds helpers that load a domain on a fresh administrator bundle, read the UID and GID counters,
// and remove only what a test actually made, so cleanup works however far an add got.
class DomainObjectsTest : public SeededLabTest {
protected:
    // Tests that add groups or users advance the lab's counters, and later tests assert exact
    // numbers, so both counters are put back before the base fixture tears down. This happens only
    // when a lab was set up.
    void TearDown() override
    {
        if (lab != nullptr) {
            // These are the starting values the tests assert. A group added with gid 0 gets 2501
            // and leaves the GID counter at 2502; a user added with uid 0 gets 2502 and leaves the
            // UID counter at 2503.
            for (const auto& counter : {std::make_pair(kGidCounter, "2501"),
                                        std::make_pair(kUidCounter, "2502")})
                lab->Modify("dn: " + CounterDn(counter.first) +
                            "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
                            counter.second + "\n");
            ResetQueues();
        }
        SeededLabTest::TearDown();
    }

    // Replaces the fixture's bundle, so objects that a test builds later from `bundle` share this
    // domain's connection and flags. A failed Get is only recorded as a failure, and the domain is
    // still returned.
    std::unique_ptr<CNUVDomain> Loaded(unsigned flags)
    {
        bundle = AdminBundle(flags);
        auto domain = std::make_unique<CNUVDomain>(bundle);
        EXPECT_TRUE(domain->Get("", 0, false));
        return domain;
    }

    // Reads the counter's current value from the documentVersion attribute of its document.
    std::string Counter(const char* document) const { return Value(CounterDn(document), "documentVersion"); }

    // Deletes a Kerberos policy that the code under test made, if it did.
    void DropKerberosPolicy(const std::string& name) const
    {
        // The policy is deleted only if kadmin lists it, so cleanup does not fail when the add
        // never reached the KDC.
        if (lab->KadminLocal("list_policies").find(name) != std::string::npos)
            lab->KadminLocal("delete_policy -force " + name);
    }

    // Deletes an entry that the code under test made, as root.
    void DeleteEntry(const std::string& dn) const
    {
        // A base-scope search that returns nothing means the entry is absent, and the delete is
        // skipped.
        if (!lab->Search(dn, "(objectClass=*)", "base").empty())
            lab->Modify("dn: " + dn + "\nchangetype: delete\n");
    }
};

// ---------------------------------------------------------------------------
// Adds

TEST_F(DomainObjectsTest, AddGroupTakesAFreeGidAndHostGroupsAreMadeDirectly)
{
    // With direct flags the domain writes to slapd itself, so the entries can be checked right
    // after each call.
    auto domain = Loaded(kDirectFlags);
    const std::string group = LabSeed::Dn("cn=newgrp", "ou=users");
    const std::string hostGroup = LabSeed::Dn("cn=newhg", "ou=hosts");
    // Runs however the body ends, taking out both entries that the adds below may have made.
    AtScopeExit cleanup([&] {
        DeleteEntry(group);
        DeleteEntry(hostGroup);
    });
    // A gid of 0 makes AddGroup take the counter's value. From the reset state the group gets 2501
    // and the counter moves to 2502.
    domain->AddGroup("newgrp", "a group", {}, 0);
    EXPECT_EQ(Value(group, "gidNumber"), "2501");
    EXPECT_EQ(Counter(kGidCounter), "2502");
    std::string name;
    std::string gid;
    // The new group must also be found by name through the domain's own resolver.
    EXPECT_TRUE(domain->ResolveGroup("newgrp", name, gid, true));

    // The host group is written directly as well, so a separate CNUVHostGroup on the same bundle
    // can load it.
    domain->AddHostsGroup("newhg", "machines");
    CNUVHostGroup loaded(bundle);
    EXPECT_TRUE(loaded.Get("newhg", 0, false));
}

// The GID is taken from the counter before the name is rejected, and it is not given back.
TEST_F(DomainObjectsTest, AGidTakenForAGroupThatCreateRefusesStaysTaken)
{
    auto domain = Loaded(kDirectFlags);
    // The space and the slash in the name make the add fail. ErrorOf returns the message, which
    // only has to be non-empty here.
    EXPECT_NE(ErrorOf([&] { domain->AddGroup("no good/name", "", {}, 0); }), "");
    // The counter stays one past its reset value of 2501, so the refused group still used up a
    // GID.
    EXPECT_EQ(Counter(kGidCounter), "2502");
}

TEST_F(DomainObjectsTest, AddUserRefusesGidZeroBeforeAnything)
{
    // Both counters must keep their reset values, showing that gid 0 is refused before any UID or
    // GID is taken.
    auto domain = Loaded(kDirectFlags);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] {
                  domain->AddUser("newuser", "Secret-123", "local", "", "", "", "", "", "", "",
                                  "", 0, 0, false);
              }),
              "Check error " "User gid isn't valid.");
    EXPECT_EQ(Counter(kUidCounter), "2502");
    EXPECT_EQ(Counter(kGidCounter), "2501");
}

TEST_F(DomainObjectsTest, AddUserTakesAFreeUidOnBothSides)
{
    auto domain = Loaded(kDirectKadmFlags);
    // The principal the add will create is handed to the seed before the add.
    seed->AdoptPrincipal("newuser");
    AtScopeExit dropPolicy([&] {
        DeleteEntry(LabSeed::Dn("cn=userpol", "ou=policies,ou=nuv-config"));
        DropKerberosPolicy("userpol");
    });
    // The policy is made first because the user added below names "userpol".
    domain->AddPolicy("userpol", 0, 0, 8, 1, 1, 0, 0, 0);
    // Gid 2500 is given and uid 0 is left to the counter. From the reset value 2502, the user gets
    // uid 2502 and the counter becomes 2503.
    domain->AddUser("newuser", "Secret-123x", "local", "/home/newuser", "", "/bin/bash",
                    "Full Name,,,", "", "Full Name", "userpol", "", 2500, 0, false);
    EXPECT_EQ(Value(LabSeed::Dn("uid=newuser", "ou=users"), "uidNumber"), "2502");
    EXPECT_EQ(Counter(kUidCounter), "2503");
    EXPECT_THAT(lab->KadminLocal("getprinc newuser"), HasSubstr("Principal: newuser@"));
    // Removing through the domain takes away both the entry and the principal, so this line is the
    // test's cleanup as well as a check.
    EXPECT_TRUE(domain->RemoveObject("NUV_DOMAIN_USER", "newuser", false));
}

TEST_F(DomainObjectsTest, DirectAddsMakeBothSidesOfTheirKind)
{
    auto domain = Loaded(kDirectKadmFlags);
    // Each case names an add, the entry it should leave in slapd, and the principals it should
    // leave in the KDC.
    struct Case {
        const char* kind;
        std::function<void()> add;
        std::string entry; // "" for a kind kept in the KDC alone
        std::vector<std::string> principals;
    };
    const Case cases[] = {
        {"service", [&] { domain->AddService("svc/pc9"); }, "", {"svc/pc9.lab.test"}},
        {"host", [&] { domain->AddHost("pc9", "desk 9"); },
         LabSeed::Dn("cn=pc9.lab.test", "ou=hosts"), {"host/pc9.lab.test"}},
        {"trusted domain",
         [&] { domain->AddTrustedDomain(".partner.test", "kdc.partner.test", "", 3, "lab-trust-pw"); },
         LabSeed::Dn("cn=.partner.test", "ou=trustedDomains"),
         {"krbtgt/PARTNER.TEST@LAB.TEST", "krbtgt/LAB.TEST@PARTNER.TEST"}},
    };
    // Every principal any case will create is given to the seed before any add runs.
    for (const Case& c : cases)
        for (const std::string& principal : c.principals)
            seed->AdoptPrincipal(principal);
    // The trust add also creates olcLDAPConfig proxy databases in cn=config. These are removed
    // along with the entries, under both the frontend's chain overlay and cn=config itself.
    AtScopeExit cleanup([&] {
        for (const Case& c : cases)
            if (!c.entry.empty())
                DeleteEntry(c.entry);
        // The trust's proxy databases, newest first.
        for (const std::string base : {"olcOverlay={0}chain,olcDatabase={-1}frontend,cn=config",
                                       "cn=config"}) {
            // ChildDns lists the databases in creation order. Walking the list backwards deletes
            // the newest first.
            std::vector<std::string> dns = ChildDns(base, "(objectClass=olcLDAPConfig)");
            for (auto dn = dns.rbegin(); dn != dns.rend(); ++dn)
                DeleteEntry(*dn);
        }
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Cases run in table order on one domain. A failed add is only recorded, and the later
        // kinds are still tried.
        c.add();
        if (!c.entry.empty()) {
            EXPECT_NE(lab->Search(c.entry, "(objectClass=*)", "base"), "");
        }
        for (const std::string& principal : c.principals) {
            const std::string full =
                principal.find('@') == std::string::npos ? principal + "@LAB.TEST" : principal;
            EXPECT_THAT(lab->KadminLocal("getprinc " + principal), HasSubstr("Principal: " + full));
        }
    }
    // The host's second argument ends up as the description of its entry.
    EXPECT_EQ(Value(LabSeed::Dn("cn=pc9.lab.test", "ou=hosts"), "description"), "desk 9");
    CNUVHost host(bundle);
    EXPECT_TRUE(host.Get("pc9", 1, false));
}

TEST_F(DomainObjectsTest, AddsOverTheDaemonSendTheKindsRequestAndWriteNothing)
{
    // The user case names this policy, so it is seeded before the domain loads.
    seed->Policy("rpcupol");
    auto domain = Loaded(kDaemonFlags);
    struct Case {
        const char* request;
        std::function<void()> add;
        std::string entry; // "" for a kind kept in the KDC alone
        std::string principal; // "" for a kind without one
    };
    const Case cases[] = {
        {"rpc-user-set",
         [&] {
             domain->AddUser("rpcuser", "Secret-123x", "local", "/home/rpcuser", "", "/bin/bash",
                             "Rpc User,,,", "", "Rpc User", "rpcupol", "", 2500, 2700, false);
         },
         LabSeed::Dn("uid=rpcuser", "ou=users"), "rpcuser"},
        {"rpc-group-set", [&] { domain->AddGroup("rpcgrp", "", {}, 2701); },
         LabSeed::Dn("cn=rpcgrp", "ou=users"), ""},
        {"rpc-policy-set", [&] { domain->AddPolicy("rpcpol", 0, 0, 8, 1, 1, 0, 0, 0); },
         LabSeed::Dn("cn=rpcpol", "ou=policies,ou=nuv-config"), ""},
        {"rpc-service-add", [&] { domain->AddService("svc/rpc9"); }, "", "svc/rpc9.lab.test"},
        {"rpc-host-set", [&] { domain->AddHost("rpc9", "desk"); },
         LabSeed::Dn("cn=rpc9.lab.test", "ou=hosts"), "host/rpc9.lab.test"},
        {"rpc-hgroup-set", [&] { domain->AddHostsGroup("rpchg", "machines"); },
         LabSeed::Dn("cn=rpchg", "ou=hosts"), ""},
        {"rpc-trusted-set",
         [&] { domain->AddTrustedDomain(".rpc.test", "kdc.rpc.test", "", 3, "lab-trust-pw"); },
         LabSeed::Dn("cn=.rpc.test", "ou=trustedDomains"), "krbtgt/RPC.TEST@LAB.TEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Requests are cleared for each case, so front() is the first request this case's add
        // sent.
        Rpc().requests.clear();
        // OperationsOf records the LDAP operations the bundle performs during the add. Reads are
        // allowed; only the four write kinds below are counted.
        const std::string operations = OperationsOf(bundle, c.add);
        for (const char* write : {" ADD dn=", " MOD dn=", " DEL dn=", " MODRDN dn="})
            EXPECT_EQ(Occurrences(operations, write), 0) << operations;
        // ASSERT ends the test here, because front() on an empty list would be undefined.
        ASSERT_THAT(Rpc().Names(), Not(IsEmpty()));
        EXPECT_EQ(Rpc().Names().front(), c.request);
        if (!c.entry.empty()) {
            EXPECT_EQ(lab->Search(c.entry, "(objectClass=*)", "base"), "");
        }
        if (!c.principal.empty()) {
            EXPECT_EQ(lab->KadminLocal("listprincs " + c.principal), "");
        }
    }
}

// ---------------------------------------------------------------------------
// File servers

TEST_F(DomainObjectsTest, FileServersAreTheHostsFlaggedF)
{
    // Only hosts whose flags contain F count as file servers. Here that is "CF" and "F", but not
    // "C" or an empty flag string.
    seed->Host("fb.lab.test", "CF");
    seed->Host("fa.lab.test", "F");
    seed->Host("fc.lab.test", "C");
    seed->Host("fd.lab.test", "");
    auto domain = Loaded(kDirectFlags);
    // The lists are appended to, not cleared, so "zz" stays first. The lab's dc1 is listed too,
    // and fa comes before fb even though fb was seeded first.
    const std::vector<std::string> expected{"zz", "dc1.lab.test", "fa.lab.test", "fb.lab.test"};
    nuv_string_list files{"zz"};
    domain->EnumerateFileServers(files);
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.end()), expected);
    nuv_string_list homes{"zz"};
    // Home servers are expected to be the very same hosts in the same order.
    domain->EnumerateHomeServers(homes);
    EXPECT_EQ(std::vector<std::string>(homes.begin(), homes.end()), expected);
}

// More hosts than one search returns to the administrator (slapd's 500):
// the file server made after them is listed too.
TEST_F(DomainObjectsTest, AFileServerMadeAfterManyHostsIsListed)
{
    std::vector<LabSeed::Record> hosts;
    // 510 unflagged hosts pass slapd's 500-entry size limit before the file server is added last.
    for (int i = 0; i < 510; ++i)
        hosts.push_back(LabSeed::HostRecord("pc" + std::to_string(i) + ".lab.test", ""));
    seed->Entries(hosts);
    seed->Host("files.lab.test", "F");
    auto domain = Loaded(kDirectFlags);
    nuv_string_list files;
    // The log is captured and thrown away, so only the listing is judged.
    LabLogOf([&] { domain->EnumerateFileServers(files); });
    EXPECT_THAT(files, ElementsAre("dc1.lab.test", "files.lab.test"));
}

// ---------------------------------------------------------------------------
// Removal by kind

TEST_F(DomainObjectsTest, RemoveObjectRemovesAUserOrOnlyChecks)
{
    seed->Account("rmuser", 2620);
    auto domain = Loaded(kDirectKadmFlags);
    // With checkOnly the call succeeds but the user must still load afterwards.
    EXPECT_TRUE(domain->RemoveObject("NUV_DOMAIN_USER", "rmuser", true));
    CNUVUser user(bundle);
    EXPECT_TRUE(user.Get("rmuser", 0, true));

    EXPECT_TRUE(domain->RemoveObject("NUV_DOMAIN_USER", "rmuser", false));
    EXPECT_FALSE(user.Get("rmuser", 0, true));
}

TEST_F(DomainObjectsTest, RefusedRemovalsGiveFalse)
{
    // The group becomes primuser's primary group by giving primuser's entry its gidNumber of 2630.
    seed->Group("primgrp", 2630);
    AtScopeExit dropPolicy([&] {
        DeleteEntry(LabSeed::Dn("cn=default", "ou=policies,ou=nuv-config"));
        DropKerberosPolicy("default");
    });
    seed->User("primuser", 2631, "");
    lab->Modify("dn: " + LabSeed::Dn("uid=primuser", "ou=users") +
                "\nchangetype: modify\nreplace: gidNumber\ngidNumber: 2630\n");
    // The policy "default" is created after the domain loads and must exist in the KDC before the
    // refusals are tried.
    auto domain = Loaded(kDirectKadmFlags);
    // Made on both sides by the domain's own add.
    domain->AddPolicy("default", 0, 0, 8, 1, 1, 0, 0, 0);
    EXPECT_THAT(lab->KadminLocal("get_policy default"), HasSubstr("default"));
    struct Case {
        const char* type;
        const char* name;
        const char* logged; // a substring of the log, null: nothing
    };
    // Each of these kinds must be refused with false. Only the host group's refusal is expected to
    // log, and the log must include its name.
    const Case cases[] = {
        {"NUV_DOMAIN_GROUP", "primgrp", nullptr},
        {"NUV_HOST_GROUP", "Domain Computers", "Domain Computers"},
        {"NUV_DOMAIN_POLICY", "default", nullptr},
        {"NUV_DOMAIN_LOG_CFG", "nuvlog", nullptr},
        {"NUV_DOMAIN_ADM_GROUP", "administrators", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        bool result = true;
        // result starts as true, so a call that returned nothing would still fail the check.
        const std::string log = LabLogOf([&] { result = domain->RemoveObject(c.type, c.name, false); });
        EXPECT_FALSE(result);
        if (c.logged != nullptr)
            EXPECT_THAT(log, HasSubstr(c.logged));
        else
            EXPECT_EQ(log, "");
    }
    // The group's entry is unchanged after its refused removal.
    EXPECT_EQ(Value(LabSeed::Dn("cn=primgrp", "ou=users"), "gidNumber"), "2630");
}

TEST_F(DomainObjectsTest, RemoveObjectOfAMissingUserWarnsThenFails)
{
    auto domain = Loaded(kDirectKadmFlags);
    std::string error;
    // The warning is written before the check error is thrown, so both are caught: the log by
    // LabLogOf and the message by ErrorOfClass.
    const std::string log = LabLogOf(
        [&] { error = ErrorOfClass<ENUVCheckError>([&] { domain->RemoveObject("NUV_DOMAIN_USER", "ghost", false); }); });
    EXPECT_EQ(error, "Check error " "NUV object isn't valid.");
    EXPECT_THAT(log, HasSubstr("Object user 'ghost' not found."));
}

TEST_F(DomainObjectsTest, RemoveObjectErrors)
{
    auto domain = Loaded(kDirectFlags);
    // An empty type and an empty name fail the same argument check.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain->RemoveObject("", "x", false); }),
              "Check error " "Argument is empty for 'RemoveObject'.");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { domain->RemoveObject("NUV_DOMAIN_USER", "", false); }),
              "Check error " "Argument is empty for 'RemoveObject'.");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { domain->RemoveObject("NUV_DOMAIN", "lab", false); }),
              "Domain can not be removed.");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { domain->RemoveObject("NUV_DUMMY", "x", false); }),
              "Can't remove object 'x' (NUV_DUMMY).");
    // A domain that was never loaded with Get fails the validity check before its kind is even
    // looked at.
    CNUVDomain unloaded(bundle);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { unloaded.RemoveObject("NUV_DOMAIN_USER", "x", false); }),
              "Check error " "NUV object isn't valid.");
}

// Records what the DeleteObject trigger received. It is global because the trigger takes a plain
// function pointer, which cannot capture state.
struct DeleteRecord {
    int calls = 0;
    std::string argument;
    // The record's fields as sent; the connection only by address, since
    // the record outlives the core.
    const CNUVConnection* connection = nullptr;
    std::string type;
    bool checkOnly = false;
    bool handled = true;
};
// Reset at the start of each test that reads it.
DeleteRecord g_deletes;

bool TakeDeletion(INUVCore*, const std::string&, const std::string& argument, CNUVCommand*, void* data)
{
    // The trigger's data pointer is assumed to be the nuv_delete_object_extra that RemoveObject
    // passes for this event.
    auto* extra = static_cast<nuv_delete_object_extra*>(data);
    ++g_deletes.calls;
    g_deletes.argument = argument;
    g_deletes.connection = extra->connection.get();
    g_deletes.type = extra->type;
    g_deletes.checkOnly = extra->checkOnly;
    // `handled` is copied before it is set below, so the test sees the value RemoveObject sent.
    g_deletes.handled = extra->handled;
    extra->handled = true;
    return true;
}

TEST_F(DomainObjectsTest, UnknownKindsGoToTheDeleteObjectHandlers)
{
    auto domain = Loaded(kDirectFlags);
    g_deletes = DeleteRecord{};
    // Unregistered at scope exit so the handler cannot reach later tests.
    core->RegisterTrigger("DeleteObject", "test", TakeDeletion);
    AtScopeExit unregister([&] { core->UnregisterTrigger("DeleteObject", "test", TakeDeletion); });
    // An unknown kind with a registered handler no longer throws as it does in RemoveObjectErrors.
    // It returns false here even though the handler marks it handled.
    EXPECT_FALSE(domain->RemoveObject("NUV_DUMMY", "x", true));
    EXPECT_EQ(g_deletes.calls, 1);
    EXPECT_EQ(g_deletes.argument, "x");
    EXPECT_EQ(g_deletes.type, "NUV_DUMMY");
    EXPECT_TRUE(g_deletes.checkOnly);
    EXPECT_FALSE(g_deletes.handled);
    // The connection is compared by address: the handler must get the very bundle the domain was
    // loaded on.
    EXPECT_EQ(g_deletes.connection, bundle.get());
}

TEST_F(DomainObjectsTest, RemoveObjectOverTheDaemonSendsTheQuestion)
{
    auto domain = Loaded(kDaemonFlags);
    struct Case {
        const char* type;
        bool checkOnly;
        bool answered;
    };
    // An "ok" answer makes the call return true and any other answer makes it return false.
    // NUV_DOMAIN is passed to the daemon rather than refused locally as in direct mode.
    const Case cases[] = {
        {"NUV_DOMAIN_USER", true, true},
        {"NUV_DOMAIN_USER", false, false},
        {"NUV_DOMAIN", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.checkOnly ? " check" : ""));
        Rpc().requests.clear();
        // The previous case's answer is removed before this case's answer is set.
        Rpc().answers.erase("rpc-remove-object");
        if (c.answered)
            Rpc().answers["rpc-remove-object"] = {{"ok", ""}};
        else
            Rpc().answers["rpc-remove-object"] = {{"other", ""}};
        EXPECT_EQ(domain->RemoveObject(c.type, "bob", c.checkOnly), c.answered);
        ASSERT_EQ(Rpc().requests.size(), 1u);
        const auto& request = Rpc().requests.front();
        EXPECT_EQ(request.name, "rpc-remove-object");
        EXPECT_EQ(request.Arg("type"), c.type);
        EXPECT_EQ(request.Arg("name"), "bob");
        // "checkonly" is sent only when it is set, and then with the value "1".
        EXPECT_EQ(request.args.count("checkonly"), c.checkOnly ? 1u : 0u);
        if (c.checkOnly) {
            EXPECT_EQ(request.Arg("checkonly"), "1");
        }
    }
    Rpc().refusals["rpc-remove-object"] = "refused";
    EXPECT_THAT(ErrorOfClass<ENUVRpcError>([&] { domain->RemoveObject("NUV_HOST", "h", false); }),
                HasSubstr("refused"));
    Rpc().refusals.erase("rpc-remove-object");
}

// ---------------------------------------------------------------------------
// Servers, entry info, timestamps

TEST_F(DomainObjectsTest, GetServerLoadsTheServerAndAMissingHostIsAnError)
{
    bundle = AdminBundle(kDirectFlags);
    EXPECT_EQ(GetServer(bundle)->name(), "dc1.lab.test");
    EXPECT_EQ(GetHost(bundle)->name(), "dc1.lab.test");
    const std::string dn = LabSeed::Dn("cn=dc1.lab.test", "ou=hosts");
    // The entry's search output is kept so the restore at scope exit can pass it back to Modify.
    const std::string entry = lab->Search(dn, "(objectClass=*)", "base");
    ASSERT_NE(entry, "");
    lab->Modify("dn: " + dn + "\nchangetype: delete\n");
    AtScopeExit restore([&] { lab->Modify(entry); });
    // With its host entry gone, the server can no longer be looked up and GetHost throws.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { GetHost(bundle); }),
              "Failed to obtain host info for 'dc1.lab.test'.");
}

TEST_F(DomainObjectsTest, EntryInfoIsFourLines)
{
    auto domain = Loaded(kDirectFlags);
    const std::string group = LabSeed::Dn("cn=infogrp", "ou=users");
    AtScopeExit cleanup([&] { DeleteEntry(group); });
    domain->AddGroup("infogrp", "", {}, 2640);
    CNUVGroup loaded(bundle);
    ASSERT_TRUE(loaded.Get("infogrp", 0, false));
    std::ostringstream out;
    // The output is expected to be exactly four lines. The creator and modifier are the
    // administrator the bundle is bound as.
    ShowLdapOperInfo(loaded, out);
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << out.str();
    EXPECT_THAT(lines[0], testing::StartsWith("Created: "));
    EXPECT_EQ(lines[1], "Creator: admin/admin");
    EXPECT_THAT(lines[2], testing::StartsWith("Modified: "));
    EXPECT_EQ(lines[3], "Modifier: admin/admin");
}

TEST_F(DomainObjectsTest, TimestampsAreChildEntriesOfTheirOwnName)
{
    seed->HostGroup("stamped");
    auto domain = Loaded(kDirectFlags);
    CNUVHostGroup object(bundle);
    ASSERT_TRUE(object.Get("stamped", 0, false));
    const std::string parent = LabSeed::Dn("cn=stamped", "ou=hosts");
    AtScopeExit cleanup([&] {
        for (const std::string& dn : ChildDns(parent, "(objectClass=*)"))
            DeleteEntry(dn);
    });

    // An unset timestamp reads as empty and writes nothing to the log.
    EXPECT_EQ(LabLogOf([&] { EXPECT_EQ(GetNUVTimestamp(object, "nuvd-timestamp"), ""); }), "");
    SetNUVTimestamp(object, "nuvd-timestamp", 1000000000);
    EXPECT_EQ(GetNUVTimestamp(object, "nuvd-timestamp"), TimeToStr(1000000000, true));
    // Setting an existing timestamp is one modify and no add, so a single child entry remains.
    const std::string again =
        OperationsOf(bundle, [&] { SetNUVTimestamp(object, "nuvd-timestamp", 1000000060); });
    EXPECT_EQ(Occurrences(again, " MOD dn="), 1) << again;
    EXPECT_EQ(Occurrences(again, " ADD dn="), 0) << again;
    EXPECT_EQ(GetNUVTimestamp(object, "nuvd-timestamp"), TimeToStr(1000000060, true));
    EXPECT_EQ(ChildDns(parent, "(objectClass=*)").size(), 1u);

    const time_t before = time(nullptr);
    // Time 0 stores the current time, so the stored value must fall between the clock readings
    // taken before and after the call.
    SetNUVTimestamp(object, "nuvd-timestamp", 0);
    const time_t stored = StrToTime(GetNUVTimestamp(object, "nuvd-timestamp"), true);
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, time(nullptr));

    // Names that would be DN or filter syntax address only their own child.
    SetNUVTimestamp(object, "a,ou=x", 1000000120);
    SetNUVTimestamp(object, "x)(cn=*", 1000000180);
    EXPECT_EQ(ChildDns(parent, "(objectClass=*)").size(), 3u);
    EXPECT_EQ(GetNUVTimestamp(object, "a,ou=x"), TimeToStr(1000000120, true));
    EXPECT_EQ(GetNUVTimestamp(object, "x)(cn=*"), TimeToStr(1000000180, true));
    // "*" matches no stored name, so it is not treated as a wildcard in the filter.
    EXPECT_EQ(GetNUVTimestamp(object, "*"), "");

    CNUVHostGroup unloaded(bundle);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { SetNUVTimestamp(unloaded, "t", 0); }),
              "Check error " "NUV object isn't valid.");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { GetNUVTimestamp(object, ""); }),
              "Check error " "Argument is empty for 'GetNUVTimestamp'.");
}

// A timestamp that is new as a rule (a daemon's mark of an event) is added
// by its DN, nothing looked up; one there already takes the time given.
TEST_F(DomainObjectsTest, AddedTimestampsGoByTheirDnAlone)
{
    seed->HostGroup("marked");
    auto domain = Loaded(kDirectFlags);
    CNUVHostGroup object(bundle);
    ASSERT_TRUE(object.Get("marked", 0, false));
    const std::string parent = LabSeed::Dn("cn=marked", "ou=hosts");
    AtScopeExit cleanup([&] {
        for (const std::string& dn : ChildDns(parent, "(objectClass=*)"))
            DeleteEntry(dn);
    });
    const std::pair<const char*, time_t> cases[] = {{"new", 1000000000}, {"there", 1000000060}};
    for (const auto& [what, at] : cases) {
        SCOPED_TRACE(what);
        // Neither a new timestamp nor an existing one may cause a search. The existing one simply
        // takes the later time.
        const std::string operations =
            OperationsOf(bundle, [&] { AddNUVTimestamp(object, "nuvd-event-7", at); });
        EXPECT_EQ(Occurrences(operations, " SRCH "), 0) << operations;
        EXPECT_EQ(GetNUVTimestamp(object, "nuvd-event-7"), TimeToStr(at, true));
    }
    // The second call updated the first call's entry instead of adding another one.
    EXPECT_EQ(ChildDns(parent, "(objectClass=*)").size(), 1u);
}

TEST_F(DomainObjectsTest, ATimestampEntryWithoutItsTimeReadsEmptyAndSaysSo)
{
    seed->HostGroup("bare");
    const std::string parent = LabSeed::Dn("cn=bare", "ou=hosts");
    // The child entry has the timestamp object class but no timestamp attribute.
    seed->Entry("cn=bare-stamp," + parent, "objectClass: x-nuv-timestamp-object\ncn: bare-stamp\n");
    bundle = AdminBundle(kDirectFlags);
    CNUVHostGroup object(bundle);
    ASSERT_TRUE(object.Get("bare", 0, false));
    // stamp starts as "unread", so an empty result shows that the call really assigned it.
    std::string stamp = "unread";
    const std::string log = LabLogOf([&] { stamp = GetNUVTimestamp(object, "bare-stamp"); });
    EXPECT_EQ(stamp, "");
    EXPECT_EQ(log, LoggedError("LDAP attribute 'x-nuv-timestamp' not found"));
}

// A service exists only in the KDC, so there is no entry to hold timestamps under. Setting does
// nothing and reading gives empty, without any LDAP operation.
TEST_F(DomainObjectsTest, AnObjectWithoutEntryKeepsNoTimestamps)
{
    seed->Principal("svc/ts9.lab.test");
    bundle = AdminBundle(kDirectKadmFlags);
    CNUVService service(bundle);
    ASSERT_TRUE(service.Get("svc/ts9", 0, false));
    const std::string operations = OperationsOf(bundle, [&] {
        SetNUVTimestamp(service, "t", 1000000000);
        EXPECT_EQ(GetNUVTimestamp(service, "t"), "");
    });
    EXPECT_EQ(operations, "");
}

} // namespace

namespace {

// The key versions that "klist -k" shows for `principal` in `keytab`.
std::vector<std::string> KeytabVersions(const std::string& keytab, const std::string& principal)
{
    const ProgramResult listed = RunProgram({"klist", "-k", keytab});
    std::vector<std::string> versions;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string version;
        std::string name;
        if (fields >> version >> name && name.rfind(principal + "@", 0) == 0)
            versions.push_back(version);
    }
    return versions;
}

// The key version that the KDC holds for `principal`.
std::string ServerVersion(const DirectoryLab& lab, const std::string& principal)
{
    const std::string record = lab.KadminLocal("getprinc " + principal);
    const size_t at = record.find("Key: vno ");
    // 9 is the length of "Key: vno ". From "Key: vno 4, aes..." the text up to the comma, "4", is
    // returned, and an empty string if the marker is missing.
    return at == std::string::npos ? "" : record.substr(at + 9, record.find(',', at) - at - 9);
}

TEST_F(DomainObjectsTest, ServiceKeysAreRenewedInTheKeytab)
{
    bundle = AdminBundle(kDirectKadmFlags);
    TempDir dir;
    const std::string keytab = dir / "service.keytab";
    const std::string service = "HTTP/web.lab.test";
    seed->AdoptPrincipal(service);

    // No keytab yet, a new service: made, and its keys written.
    EXPECT_TRUE(UpdateServiceInKeytab(bundle, keytab, service, true));
    const std::string version = ServerVersion(*lab, service);
    ASSERT_NE(version, "");
    std::vector<std::string> versions = KeytabVersions(keytab, service);
    ASSERT_FALSE(versions.empty());
    // Every key written must carry the version the KDC now holds.
    for (const std::string& v : versions)
        EXPECT_EQ(v, version);

    // The service gone: false, and its old keys taken out of the keytab.
    lab->KadminLocal("delete_principal -force " + service);
    // With the principal deleted, a call with false returns false and still removes the stale
    // keys.
    EXPECT_FALSE(UpdateServiceInKeytab(bundle, keytab, service, false));
    EXPECT_THAT(KeytabVersions(keytab, service), IsEmpty());
}

// The daemon's keytab lies where its account may write: a link planted there
// is refused, and the keytab written is the account's.
TEST_F(DomainObjectsTest, TheDaemonsKeytabIsWrittenWholeForItsAccount)
{
    TempDir dir;
    const std::string keytab = dir / "nuvd.keytab";
    // The core is restarted with this keytab path and the daemon account, which the keytab write
    // must follow.
    StartCore(labLdap | labKadmin | labRpc, {{"SERVER_KEYTAB", keytab}, {"NUVD_USER", "daemon"}});
    bundle = AdminBundle(kDirectKadmFlags);
    const std::string service = "nuvd/pc9.lab.test";
    seed->AdoptPrincipal(service);

    const std::string secret = dir / "secret";
    WriteFile(secret, "root's\n");
    // A symlink put at the keytab's path must be refused, leaving the file it points to untouched.
    ASSERT_EQ(symlink(secret.c_str(), keytab.c_str()), 0);
    EXPECT_EQ(ErrorOf([&] { UpdateServiceInKeytab(bundle, keytab, service, true); }),
              "Keytab file '" + keytab + "' is not a regular file.");
    EXPECT_EQ(ReadFile(secret), "root's\n");
    // The link is removed so the next write can create the file itself.
    ASSERT_EQ(unlink(keytab.c_str()), 0);

    EXPECT_TRUE(UpdateServiceInKeytab(bundle, keytab, service, true));
    struct stat st {};
    ASSERT_EQ(lstat(keytab.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The keytab must be a regular file with mode 0600, owned by uid 1, the lab's "daemon"
    // account.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1u); // "daemon"
    const std::string version = ServerVersion(*lab, service);
    ASSERT_NE(version, "");
    EXPECT_THAT(KeytabVersions(keytab, service), testing::Each(version));
    // Only the keytab and the decoy remain in the directory, so the write left no extra files
    // behind.
    EXPECT_THAT(EntryNames(dir.path()), testing::UnorderedElementsAre("nuvd.keytab", "secret"));
}

} // namespace
