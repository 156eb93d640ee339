// Host creation, description, flags, removal and backup record against the
// lab's slapd, KDC and kadmind, through the real modules and bundles:
// directly with Kerberos administration (0x303) and over the daemon path
// (0x305, 0x307), where the "nuv-rpc" stand-in records "rpc-host-set" and
// "rpc-remove-object" and answers "rpc-princ-get" (the server side lies
// outside the system). Hosts, host groups, users and principals are seeded
// as root for each test and go with it; tickets are checked with a keytab
// of the host principal that kadmin.local writes without new keys.
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVHost.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using Daemon = DirectoryLab::Daemon;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::UnorderedElementsAre;

namespace {

// The realm's own server, whose host entry is the only one under ou=hosts between tests, as the
// final checks of the refusal and record tests expect.
const std::string kServer = DirectoryLab::kServer;
// Search bases: hosts (host groups live here too, as HostDn("g1") shows) and users, the latter for
// the listing of users that allow a host.
const std::string kHosts = std::string("ou=hosts,") + DirectoryLab::kBaseDn;
const std::string kUsers = std::string("ou=users,") + DirectoryLab::kBaseDn;
// The group whose member values the removal of a controller cleans, and which TearDown puts back
// through ResetAdminGroups.
const std::string kAdministratorsDn = LabSeed::Dn("cn=administrators", "ou=nuv-config");
// Prefix of the trigger names TriggerRecorder listens on; the literal "CNUVHost" in the by-name
// test is the same value.
const std::string kOpname = "CNUVHost";

std::string HostDn(const std::string& name) { return LabSeed::Dn("cn=" + name, "ou=hosts"); }
std::string UserDn(const std::string& name) { return LabSeed::Dn("uid=" + name, "ou=users"); }

class HostChangesLabTest : public SeededLabTest {
protected:
    // Shared state the tests change (the admin groups, the queues) is put back before the base
    // class drops the seed; a null lab means the lab never came up and there is nothing to reset.
    void TearDown() override
    {
        if (lab != nullptr) {
            ResetAdminGroups();
            ResetQueues();
        }
        SeededLabTest::TearDown();
    }

    // The bundle is kept in the fixture so WritesOf, Load and unloaded CNUVHost objects use the
    // same one; a second call replaces it, so a later helper works on the last bundle made.
    std::unique_ptr<CNUVHost> Host(unsigned flags)
    {
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVHost>(bundle);
    }

    // A host entry with its principal, both going with the seed.
    void SeedHost(const std::string& fqdn, const std::string& flags, const std::string& extra = "")
    {
        // Both are registered with the seed, so the entry and the principal are removed after the
        // test even when an expectation fails.
        seed->Host(fqdn, flags, extra);
        seed->Principal("host/" + fqdn);
    }

    CNUVKrbPrincipalPtr RealPrincipal(const std::string& name)
    {
        // A fresh direct bundle is used each time, so the KDC's actual state is read even when the
        // host under test works over the daemon and only changes its cached copy; the tests read
        // nullptr as "no such principal".
        return AdminBundle(kDirectKadmFlags)->kadm5()->PrincipalGet(name);
    }

    bool EntryExists(const std::string& dn) const
    {
        // A base-scope search as root; an empty result means the entry is not there.
        return !lab->Search(dn, "(objectClass=*)", "base").empty();
    }

    // What kadmind logged while `body` ran.
    std::string KadminLog(const std::function<void()>& body)
    {
        // The mark is taken before body runs, so only kadmind lines written during body come back.
        const auto mark = lab->Mark();
        body();
        return lab->LogSince(Daemon::Kadmind, mark);
    }

    // The directory's writes while `body` ran.
    int WritesOf(const std::function<void()>& body)
    {
        // Each ADD, MOD or DEL the bundle sent counts once: a description replaced counts 1, an
        // update that finds nothing to delete counts 0.
        const std::string operations = OperationsOf(bundle, body);
        return Occurrences(operations, " ADD dn=") + Occurrences(operations, " MOD dn=") +
               Occurrences(operations, " DEL dn=");
    }

    // Whether a kinit with the keys of `keytab` gets a ticket for `principal`.
    static bool KinitWithKeytab(const std::string& keytab, const std::string& principal)
    {
        // A memory cache leaves no ticket file behind; exit code 0 is taken as "a ticket was
        // issued", anything else as refused.
        return RunProgram({"/usr/bin/kinit", "-k", "-t", keytab, "-c", "MEMORY:host-test",
                           principal})
                   .exitCode == 0;
    }

    // Adds `principal` as a member of "administrators", as root.
    void AddAdministrator(const std::string& principal)
    {
        // The value goes in as a user DN, so "kadmin/pc1.lab.test" becomes uid=kadmin/pc1.lab.test
        // under ou=users.
        lab->Modify("dn: " + kAdministratorsDn + "\nchangetype: modify\nadd: member\nmember: " +
                    UserDn(principal) + "\n");
    }
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(HostChangesLabTest, CreationWritesTheEntryAndAServicePrincipal)
{
    // Create makes these principals itself, so they are only handed to the seed for clean-up; the
    // entries are not, hence the scope guard below.
    seed->AdoptPrincipal("host/pc1.lab.test");
    seed->AdoptPrincipal("host/pc2.lab.test");
    const std::string pc1 = HostDn("pc1.lab.test");
    const std::string pc2 = HostDn("pc2.lab.test");
    // Deletes only what is there, since an early failure may leave either entry missing.
    AtScopeExit entries([&] {
        for (const std::string& dn : {pc1, pc2})
            if (EntryExists(dn))
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
    });
    const auto host = Host(kDirectKadmFlags);
    TriggerRecorder rec(*core, kOpname);

    // A short name gets the realm's domain, giving pc1.lab.test; an empty description writes no
    // description attribute at all.
    host->Create("pc1", "");
    EXPECT_TRUE(host->IsValid());
    EXPECT_EQ(host->level(), 0);
    EXPECT_EQ(host->name(), "pc1.lab.test");
    EXPECT_EQ(rec.Suffixes(), std::vector<std::string>{"ADDED"});
    EXPECT_THAT(Values(pc1, "description"), IsEmpty());
    EXPECT_THAT(Values(pc1, "x-nuv-host-flags"), IsEmpty());
    EXPECT_THAT(Values(pc1, "x-nuv-id"), IsEmpty());
    // With no flags attribute the host reads as "[]" and with no x-nuv-id as server 0.
    EXPECT_EQ(host->flags(), "[]");
    EXPECT_EQ(host->serverID(), 0u);
    const std::string principal = lab->KadminLocal("getprinc host/pc1.lab.test");
    EXPECT_THAT(principal, HasSubstr("Principal: host/pc1.lab.test@LAB.TEST"));
    // The principal is made with keys and marked as a service account through a string attribute.
    EXPECT_THAT(principal, Not(HasSubstr("Number of keys: 0")));
    EXPECT_THAT(lab->KadminLocal("getstrs host/pc1.lab.test"), HasSubstr("nuv_account: service"));

    // A full name in the realm's domain is taken as given.
    host->Create("pc2.lab.test", "desk 2");
    EXPECT_THAT(Values(pc2, "description"), ElementsAre("desk 2"));
    EXPECT_EQ(host->desc(), "desk 2");
    // A fresh read finds both sides.
    EXPECT_TRUE(host->Get("pc2", 1, false));
}

// Uppercase, localhost-prefixed and other-domain names are each checked in normal and in
// maintenance mode.
TEST_F(HostChangesLabTest, RefusedNamesWriteNothing)
{
    const auto host = Host(kDirectKadmFlags);
    for (const bool maintenance : {false, true}) {
        core->SetMaintenanceMode(maintenance);
        for (const std::string name : {"PC1", "localhost1", "pc1.Other"}) {
            SCOPED_TRACE(name + (maintenance ? " in maintenance" : ""));
            std::string expected;
            // The error text Create must throw is taken from the core's own "HostName" check, so
            // the test follows that check's wording.
            ASSERT_FALSE(core->ValidateValue("HostName", &name, nullptr, nullptr, &expected));
            EXPECT_EQ(ErrorOfClass<ENUVError>([&] { host->Create(name, "d"); }), expected);
        }
    }
    // Maintenance is switched off before the check, and only the server's own host entry may
    // remain.
    core->SetMaintenanceMode(false);
    EXPECT_EQ(ChildDns(kHosts, "(objectClass=x-nuv-host-object)"),
              std::vector<std::string>{HostDn(kServer)});
}

TEST_F(HostChangesLabTest, AKerberosFailureTakesTheEntryBack)
{
    // A principal that was there before stays: it is somebody else's.
    seed->Principal("host/pc3.lab.test");
    // The seeded principal already exists, so creating pc3 fails at the Kerberos step after its
    // entry has been written.
    const auto host = Host(kDirectKadmFlags);
    TriggerRecorder rec(*core, kOpname);
    EXPECT_THAT(ErrorOf([&] { host->Create("pc3", ""); }),
                HasSubstr("Failed to create principal 'host/pc3.lab.test@LAB.TEST'."));
    // The entry written before the failure is deleted again.
    EXPECT_FALSE(EntryExists(HostDn("pc3.lab.test")));
    EXPECT_NE(RealPrincipal("host/pc3.lab.test"), nullptr);

    // One made by this creation goes with the entry when it cannot be
    // marked: kept, it would refuse every later creation of the host.
    const std::string error = ErrorOf([&] { host->Create("nostr", ""); });
    // Here the principal is made but cannot be marked; the entry and the new principal both go.
    EXPECT_THAT(error, HasSubstr("Insufficient access"));
    EXPECT_FALSE(EntryExists(HostDn("nostr.lab.test")));
    EXPECT_EQ(RealPrincipal("host/nostr.lab.test"), nullptr);
    // A second attempt fails the same way, which shows that nothing was left behind to block it.
    EXPECT_EQ(ErrorOf([&] { host->Create("nostr", ""); }), error);
    EXPECT_FALSE(host->IsValid());
    // No trigger fires for a creation that failed.
    EXPECT_THAT(rec.fired, IsEmpty());
}

TEST_F(HostChangesLabTest, CreationOverTheDaemonSendsNameAndDescription)
{
    const auto host = Host(kDaemonFlags);
    TriggerRecorder rec(*core, kOpname);
    for (const std::string desc : {"", "desk 1"}) {
        // Cleared each round, so Names() lists only this creation's requests.
        Rpc().requests.clear();
        host->Create("pc1", desc);
        ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-host-set"});
        // An empty description is still sent as a "desc" argument.
        EXPECT_EQ(Rpc().requests[0].args,
                  (nuv_rpc_request::values{{"host", "pc1.lab.test"}, {"desc", desc}}));
        EXPECT_TRUE(host->IsValid());
        EXPECT_EQ(host->desc(), desc);
    }
    // ADDED is announced for each creation over the daemon too, while the lab's directory gets no
    // entry.
    EXPECT_EQ(rec.Suffixes(), (std::vector<std::string>{"ADDED", "ADDED"}));
    EXPECT_FALSE(EntryExists(HostDn("pc1.lab.test")));
}

// ---------------------------------------------------------------------------
// Description

TEST_F(HostChangesLabTest, DescriptionReplacedOrDeleted)
{
    SeedHost("pc1.lab.test", "");
    const std::string dn = HostDn("pc1.lab.test");
    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 0, false));
    TriggerRecorder rec(*core, kOpname);

    // Nothing to delete: nothing written, the change is still announced.
    EXPECT_EQ(WritesOf([&] { host->Update(""); }), 0);
    EXPECT_EQ(rec.Suffixes(), std::vector<std::string>{"MODIFIED"});

    host->Update("desk 1");
    EXPECT_THAT(Values(dn, "description"), ElementsAre("desk 1"));
    EXPECT_EQ(host->desc(), "desk 1");
    host->Update("");
    EXPECT_THAT(Values(dn, "description"), IsEmpty());
    EXPECT_EQ(host->desc(), "");
    // One MODIFIED for each of the three updates.
    EXPECT_EQ(rec.fired.size(), 3u);

    // Over the daemon: the cached entry follows, the directory does not.
    lab->Modify("dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: old\n");
    const auto remote = Host(kDaemonKadmFlags);
    ASSERT_TRUE(remote->Get("pc1", 0, false));
    remote->Update("");
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-host-set"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"host", "pc1.lab.test"}, {"setmask", "4"}, {"desc", ""}}));
    EXPECT_EQ(remote->desc(), "");
    EXPECT_THAT(Values(dn, "description"), ElementsAre("old"));

    // Built without Get, the host is not loaded, and Update refuses with a check error instead of
    // writing.
    CNUVHost unloaded(bundle);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { unloaded.Update("x"); }),
              "Check error NUV object isn't valid.");
}

// ---------------------------------------------------------------------------
// Flags

TEST_F(HostChangesLabTest, TheDisabledFlagDrivesTheHostsTickets)
{
    // The host starts without D in its flags and with server id 2.
    SeedHost("pc1.lab.test", "[PCF]", "x-nuv-id: 2\n");
    const std::string dn = HostDn("pc1.lab.test");
    const std::string principal = "host/pc1.lab.test";
    TempDir dir;
    const std::string keytab = dir / "host.keytab";
    // -norandkey exports the current keys without changing them, so the keytab keeps matching the
    // principal.
    lab->KadminLocal("ktadd -norandkey -k " + keytab + " " + principal);
    // Baseline: before any change the keytab gets a ticket.
    ASSERT_TRUE(KinitWithKeytab(keytab, principal));

    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 1, false));
    TriggerRecorder rec(*core, kOpname);
    // Adding D forbids tickets and taking it away allows them again; each step checks the
    // directory, the cached host, the KDC and a real kinit.
    const struct {
        const char* flags;
        const char* notice;
        bool noTickets;
    } steps[] = {
        {"[PCFD]", "Forbid", true},
        {"[PCF]", "Allow", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.flags);
        std::string kadmind;
        // Three logs are captured around the one SetFlags call: the lab's notices, kadmind's
        // requests and the bundle's directory operations, which must hold exactly one MOD.
        const std::string log = LabLogOf([&] {
            kadmind = KadminLog([&] {
                const std::string operations =
                    OperationsOf(bundle, [&] { host->SetFlags(step.flags, 2); });
                EXPECT_EQ(Occurrences(operations, " MOD dn="), 1);
            });
        });
        EXPECT_THAT(log, HasSubstr(step.notice + std::string(" the issuance of any Kerberos "
                                                             "tickets for principal '") +
                                   principal + "@LAB.TEST'..."));
        EXPECT_THAT(kadmind, HasSubstr("modify_principal"));
        EXPECT_EQ(Value(dn, "x-nuv-host-flags"), step.flags);
        EXPECT_EQ(host->flags(), step.flags);
        EXPECT_EQ(host->IsDisabled(), step.noTickets);
        // Attribute bit 0x40 follows the D flag both on the KDC's principal and on the host's
        // cached copy.
        EXPECT_EQ((RealPrincipal(principal)->attributes & 0x40) != 0, step.noTickets);
        EXPECT_EQ((host->princ()->attributes & 0x40) != 0, step.noTickets);
        EXPECT_EQ(KinitWithKeytab(keytab, principal), !step.noTickets);
    }
    EXPECT_EQ(rec.Suffixes(), (std::vector<std::string>{"MODIFIED", "MODIFIED"}));
}

TEST_F(HostChangesLabTest, FlagsAndIdAreAlwaysWrittenAndTheKeysLeftAlone)
{
    SeedHost("pc1.lab.test", "[C]", "x-nuv-id: 4\n");
    const std::string dn = HostDn("pc1.lab.test");
    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 1, false));
    // From [C] to [PCF], with D neither before nor after, kadmind gets no request at all.
    EXPECT_EQ(Occurrences(KadminLog([&] { host->SetFlags("[PCF]", 0); }), "Request:"), 0);
    EXPECT_EQ(Value(dn, "x-nuv-host-flags"), "[PCF]");
    // The id is written as "0" rather than removed, and serverID reads 0 from then on.
    EXPECT_EQ(Value(dn, "x-nuv-id"), "0");
    EXPECT_TRUE(host->IsPDC());
    EXPECT_EQ(host->serverID(), 0u);
}

TEST_F(HostChangesLabTest, BadFlagsAndOldDomainsAreRefused)
{
    SeedHost("pc1.lab.test", "[C]");
    const std::string dn = HostDn("pc1.lab.test");
    {
        const auto host = Host(kDirectKadmFlags);
        ASSERT_TRUE(host->Get("pc1", 1, false));
        TriggerRecorder rec(*core, kOpname);
        // An invalid flags string is refused before any write or trigger.
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { host->SetFlags("[X]", 0); }),
                  "Invalid host flags string '[X]'.");
        EXPECT_THAT(rec.fired, IsEmpty());
        EXPECT_EQ(Value(dn, "x-nuv-host-flags"), "[C]");
    }
    // The bundle is dropped before the core restarts with VERSION 1.4, so no bundle of the earlier
    // core stays in use.
    bundle.reset();
    StartCore(labLdap | labKadmin | labRpc, {{"VERSION", "1.4"}});
    const auto host = Host(kDirectKadmFlags);
    // Refused before the host is read: it is not loaded and would else be
    // "not valid".
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { host->SetFlags("[PCF]", 1); }),
              "This operation is not supported in the compatibility mode.");
}

TEST_F(HostChangesLabTest, FlagsOverTheDaemonChangeTheCachedHostOnly)
{
    SeedHost("pc1.lab.test", "[PCF]", "x-nuv-id: 2\n");
    const std::string dn = HostDn("pc1.lab.test");
    const CNUVKrbPrincipalPtr real = RealPrincipal("host/pc1.lab.test");
    const auto host = Host(kDaemonKadmFlags);
    // Get at level 1 also asks the daemon for the principal, so the answer is the real principal
    // in serialized form.
    Rpc().answers["rpc-princ-get"] = {{"name", real->name}, {"principal", princ2str(real)}};
    ASSERT_TRUE(host->Get("pc1", 1, false));
    // Get's own requests are cleared, so only SetFlags' request is checked.
    Rpc().requests.clear();

    host->SetFlags("[PCFD]", 3);
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-host-set"});
    // The mask, the whole flags string and the id go in one rpc-host-set.
    EXPECT_EQ(Rpc().requests[0].args, (nuv_rpc_request::values{{"host", "pc1.lab.test"},
                                                                {"setmask", "65536"},
                                                                {"flags", "[PCFD]"},
                                                                {"id", "3"}}));
    // Only the cached host follows: its flags, its id and its principal's bit 0x40 change, while
    // the directory and the KDC keep their values.
    EXPECT_EQ(host->flags(), "[PCFD]");
    EXPECT_EQ(host->serverID(), 3u);
    EXPECT_NE(host->princ()->attributes & 0x40, 0u);
    EXPECT_EQ(Value(dn, "x-nuv-host-flags"), "[PCF]");
    EXPECT_EQ(Value(dn, "x-nuv-id"), "2");
    EXPECT_EQ(RealPrincipal("host/pc1.lab.test")->attributes & 0x40, 0u);
}

// ---------------------------------------------------------------------------
// Removal

// Also when the setting "SERVER" names it in other case or absolute, with a
// final dot: DNS names ignore both. Without flags of its own the configured
// server reads as the primary controller, whatever the spelling.
TEST_F(HostChangesLabTest, TheConfiguredServerIsNeverRemoved)
{
    // The setting is saved, and the scope guard puts back both it and the server's [PCF] flags
    // whatever fails.
    const std::string configured = core->serverName();
    AtScopeExit back([&] {
        core->SetSettingsValue("SERVER", configured);
        lab->Modify("dn: " + HostDn(kServer) +
                    "\nchangetype: modify\nreplace: x-nuv-host-flags\nx-nuv-host-flags: [PCF]\n");
    });
    const auto host = Host(kDirectKadmFlags);
    // The bundle binds to the server as configured before the spellings change.
    ASSERT_TRUE(host->Get(kServer, 1, false));
    TriggerRecorder rec(*core, kOpname);
    const std::string refusal = "Host '" + kServer + "' is a PDC and can't be removed.";
    // Three spellings: as configured, in mixed case, and with a final dot.
    for (const std::string& server : {kServer, std::string("DC1.Lab.TEST"), kServer + "."}) {
        core->SetSettingsValue("SERVER", server);
        // Both with flags [PCF] and with "[]" the host is refused, so the refusal does not depend
        // on the flags stored.
        for (const std::string flags : {"[PCF]", "[]"}) {
            SCOPED_TRACE(server + " " + flags);
            lab->Modify("dn: " + HostDn(kServer) +
                        "\nchangetype: modify\nreplace: x-nuv-host-flags\nx-nuv-host-flags: " +
                        flags + "\n");
            ASSERT_TRUE(host->Get(kServer, 1, false));
            // With true the check answers false quietly; with false it throws, and Remove throws
            // the same text.
            EXPECT_FALSE(host->CheckRemoval(true));
            EXPECT_EQ(ErrorOfClass<ENUVError>([&] { host->CheckRemoval(false); }), refusal);
            EXPECT_EQ(ErrorOfClass<ENUVError>([&] { host->Remove(false); }), refusal);
        }
        // With the flags attribute deleted the configured server reads as [PCF] under each
        // spelling.
        lab->Modify("dn: " + HostDn(kServer) +
                    "\nchangetype: modify\ndelete: x-nuv-host-flags\n");
        ASSERT_TRUE(host->Get(kServer, 1, false));
        EXPECT_EQ(host->flags(), "[PCF]") << server;
    }
    core->SetSettingsValue("SERVER", configured);
    // No trigger fired for any refused removal.
    EXPECT_THAT(rec.fired, IsEmpty());
    EXPECT_TRUE(EntryExists(HostDn(kServer)));
    EXPECT_NE(RealPrincipal("host/" + kServer), nullptr);

    // An ordinary host with the same [PCF] flags passes the check, so being the configured server
    // is what counts.
    SeedHost("pc1.lab.test", "[PCF]");
    ASSERT_TRUE(host->Get("pc1", 0, false));
    EXPECT_TRUE(host->CheckRemoval(false));
}

TEST_F(HostChangesLabTest, RemovingAControllerTakesEverythingThatNamesIt)
{
    const std::string name = "pc1.lab.test";
    // The daemon's principal name starts with this setting's value, followed by the host's name.
    const std::string daemon = core->SettingsValue("NUVD_USER");
    SeedHost(name, "[PCF]");
    // The first group lists the host and pc9, the second only the host, and the third only pc9.
    seed->HostGroup("g1", "x-nuv-hosts: " + name + "\nx-nuv-hosts: pc9.lab.test\n");
    seed->HostGroup("g2", "x-nuv-hosts: " + name + "\n");
    seed->HostGroup("g3", "x-nuv-hosts: pc9.lab.test\n");
    // The first account allows the host by name and by two groups; the second allows only pc9.
    seed->Account("ulla", 2801,
               "x-nuv-allowed-hosts: pc9.lab.test\nx-nuv-allowed-hosts: " + name +
                   "\nx-nuv-allowed-host-groups: g3\nx-nuv-allowed-host-groups: g1\n");
    seed->Account("vera", 2802, "x-nuv-allowed-hosts: pc9.lab.test\n");
    // The daemon's principal is not there: its membership goes all the same.
    for (const std::string service : {"nfs", "cifs", "ldap", "kadmin", "kiprop"})
        seed->Principal(service + "/" + name);
    // http is outside the services that the removal takes.
    seed->Principal("http/" + name);
    AddAdministrator(daemon + "/" + name);

    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 1, false));
    TriggerRecorder rec(*core, kOpname);
    host->Remove(false);

    // CHECK_REMOVAL, DO_REMOVING and REMOVED fire in that order for the host's name.
    EXPECT_EQ(rec.Suffixes(name), (std::vector<std::string>{kTriggerCheckRemoval,
                                                            kTriggerDoRemoving, kTriggerRemoved}));
    EXPECT_FALSE(host->IsValid());
    EXPECT_FALSE(EntryExists(HostDn(name)));
    EXPECT_EQ(RealPrincipal("host/" + name), nullptr);
    // Only the host's value goes: the first group keeps pc9, the second is left with no hosts, and
    // the third is untouched.
    EXPECT_THAT(Values(HostDn("g1"), "x-nuv-hosts"), ElementsAre("pc9.lab.test"));
    EXPECT_THAT(Values(HostDn("g2"), "x-nuv-hosts"), IsEmpty());
    EXPECT_THAT(Values(HostDn("g3"), "x-nuv-hosts"), ElementsAre("pc9.lab.test"));
    EXPECT_THAT(Values(UserDn("ulla"), "x-nuv-allowed-hosts"), ElementsAre("pc9.lab.test"));
    // Group allowances stay as they were, since the groups themselves are not removed.
    EXPECT_THAT(Values(UserDn("ulla"), "x-nuv-allowed-host-groups"),
                UnorderedElementsAre("g1", "g3"));
    EXPECT_THAT(Values(UserDn("vera"), "x-nuv-allowed-hosts"), ElementsAre("pc9.lab.test"));
    // Each of the five service principals is gone, though http remains.
    for (const std::string service : {"nfs", "cifs", "ldap", "kadmin", "kiprop"})
        EXPECT_EQ(RealPrincipal(service + "/" + name), nullptr) << service;
    EXPECT_NE(RealPrincipal("http/" + name), nullptr);
    // The daemon's membership is taken out, leaving only the lab's admin.
    EXPECT_THAT(Values(kAdministratorsDn, "member"), ElementsAre(DirectoryLab::kAdminDn));
}

TEST_F(HostChangesLabTest, RemovingAPlainHostLeavesTheAdministratorsAlone)
{
    const std::string name = "pc1.lab.test";
    const std::string daemon = core->SettingsValue("NUVD_USER");
    SeedHost(name, "");
    // For a plain host the daemon and nfs principals go while the ldap one stays, unlike the
    // controller above.
    for (const std::string& service : {daemon, std::string("nfs"), std::string("ldap")})
        seed->Principal(service + "/" + name);
    // Listed, though a plain host's daemon has no business there.
    AddAdministrator("kadmin/" + name);
    // The members are read after the addition, so the check below shows the removal kept
    // kadmin/pc1.lab.test listed.
    const std::vector<std::string> administrators = Values(kAdministratorsDn, "member");

    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 1, false));
    host->Remove(false);
    EXPECT_EQ(RealPrincipal(daemon + "/" + name), nullptr);
    EXPECT_EQ(RealPrincipal("nfs/" + name), nullptr);
    EXPECT_NE(RealPrincipal("ldap/" + name), nullptr);
    EXPECT_EQ(Values(kAdministratorsDn, "member"), administrators);
    EXPECT_FALSE(EntryExists(HostDn(name)));
    EXPECT_EQ(RealPrincipal("host/" + name), nullptr);
}

// More users allow the host than one search returns to the administrator
// (slapd's 500): its removal takes it from every one of them. Where the
// listing cannot be had whole (the administrator limited to one entry a
// search), the removal stops before its first change, with the error
// naming the size limit.
TEST_F(HostChangesLabTest, RemovalReachesEveryUserAllowingTheHostOrChangesNothing)
{
    const std::string name = "doomed.lab.test";
    const std::string allowing = "(x-nuv-allowed-hosts=" + name + ")";
    // Each row seeds its own host, group and row.records allowing users through a seed scoped to
    // the iteration, and may set admin limits for the removal.
    for (const WholeListing& row : WholeListings()) {
        SCOPED_TRACE(row.what);
        LabSeed rowSeed(*lab);
        rowSeed.Host(name, "");
        rowSeed.Principal("host/" + name);
        rowSeed.HostGroup("g1", "x-nuv-hosts: " + name + "\n");
        rowSeed.Principals(
            rowSeed.Users("al", row.records, 3000, "x-nuv-allowed-hosts: " + name + "\n"));
        const auto host = Host(kDirectKadmFlags);
        ASSERT_TRUE(host->Get(name, 1, false));
        // The removal runs under the row's limits, if any; the listing after it is made as root
        // with "1.1", so only DNs come back.
        const std::string error = ErrorUnderAdminLimits(row, [&] { host->Remove(false); });
        const std::string listed = lab->Search(kUsers, allowing, "one", {"1.1"});
        if (row.adminLimits == nullptr) {
            EXPECT_EQ(error, "");
            // Without limits the removal succeeds and no user still lists the host.
            EXPECT_EQ(listed, "");
            EXPECT_FALSE(EntryExists(HostDn(name)));
            EXPECT_THAT(Values(HostDn("g1"), "x-nuv-hosts"), IsEmpty());
        } else {
            // With limits the error names the size limit and olcLimits, and every one of the
            // row.records users still lists the host.
            EXPECT_THAT(error, HasSubstr("the server's size limit cuts the listing"));
            EXPECT_THAT(error, HasSubstr("olcLimits"));
            EXPECT_EQ(Occurrences(listed, "dn: "), row.records);
            // Entry, principal and group membership are all unchanged, so nothing was written
            // before the failure.
            EXPECT_TRUE(EntryExists(HostDn(name)));
            EXPECT_NE(RealPrincipal("host/" + name), nullptr);
            EXPECT_THAT(Values(HostDn("g1"), "x-nuv-hosts"), ElementsAre(name));
        }
    }
}

// A host named but not read is read first, so its clean-up knows it; one
// that is not there is refused before its removal is announced.
TEST_F(HostChangesLabTest, ByNameTheHostIsReadFirst)
{
    const std::string name = "pc2.lab.test";
    auto host = Host(kDirectKadmFlags);
    // Get returns false while the host is not yet there.
    EXPECT_FALSE(host->Get("pc2", 0, true));
    SeedHost(name, "");
    // Seeded after the failed Get: Remove(true) must read the host by name itself.
    TriggerRecorder rec(*core, "CNUVHost");
    EXPECT_EQ(ErrorOf([&] { host->Remove(true); }), "");
    EXPECT_FALSE(EntryExists(HostDn(name)));
    EXPECT_EQ(RealPrincipal("host/" + name), nullptr);
    EXPECT_THAT(rec.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));

    rec.fired.clear();
    auto missing = Host(kDirectKadmFlags);
    // pc3 is never seeded, so removal by name must fail.
    EXPECT_FALSE(missing->Get("pc3", 0, true));
    std::string error;
    const std::string log = LabLogOf([&] {
        // The missing host is refused with no directory writes, no lab notice and no trigger.
        EXPECT_EQ(WritesOf([&] { error = ErrorOfClass<ENUVError>([&] { missing->Remove(true); }); }),
                  0);
    });
    EXPECT_EQ(error, "Object host 'pc3.lab.test' not found.");
    EXPECT_EQ(log, "");
    EXPECT_THAT(rec.fired, IsEmpty());
}

// Maintenance reaches a host whose name no check would let in; the users
// that list it are found by the name as a value, not as filter syntax.
TEST_F(HostChangesLabTest, AnUncheckedNameIsAValueInTheUsersSearch)
{
    // Parentheses and an asterisk would be filter syntax; only maintenance mode lets Get read such
    // a name.
    const std::string name = "pc(1)*.lab.test";
    SeedHost(name, "");
    seed->Account("ulla", 2801,
                  "x-nuv-allowed-hosts: " + name + "\nx-nuv-allowed-hosts: pc9.lab.test\n");
    // As a filter with a wildcard, pc(1)*.lab.test would also match this value pc(1)9.lab.test;
    // kept, it shows the name was searched as an exact value.
    seed->Account("vera", 2802, "x-nuv-allowed-hosts: pc(1)9.lab.test\n");
    core->SetMaintenanceMode(true);
    // Maintenance is switched off again even when an expectation fails.
    AtScopeExit normal([&] { core->SetMaintenanceMode(false); });
    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get(name, 1, false));
    host->Remove(false);
    EXPECT_FALSE(EntryExists(HostDn(name)));
    EXPECT_EQ(RealPrincipal("host/" + name), nullptr);
    EXPECT_THAT(Values(UserDn("ulla"), "x-nuv-allowed-hosts"), ElementsAre("pc9.lab.test"));
    EXPECT_THAT(Values(UserDn("vera"), "x-nuv-allowed-hosts"), ElementsAre("pc(1)9.lab.test"));
}

TEST_F(HostChangesLabTest, RemovalOverTheDaemonCleansNothingHere)
{
    const std::string name = "pc1.lab.test";
    SeedHost(name, "[PCF]");
    seed->HostGroup("g1", "x-nuv-hosts: " + name + "\n");
    seed->Principal("nfs/" + name);
    const auto host = Host(kDaemonKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 0, false));
    {
        TriggerRecorder refusing(*core, kOpname);
        // With CHECK_REMOVAL refused, Remove returns without throwing and sends nothing, and the
        // host stays loaded.
        refusing.Refuse(kTriggerCheckRemoval);
        host->Remove(false);
        EXPECT_THAT(Rpc().requests, IsEmpty());
        EXPECT_TRUE(host->IsValid());
        EXPECT_EQ(refusing.Suffixes(), std::vector<std::string>{kTriggerCheckRemoval});
    }
    host->Remove(false);
    // Allowed, the removal is one rpc-remove-object naming the type and the full name.
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-remove-object"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"type", "NUV_HOST"}, {"name", name}}));
    // The host is unloaded locally while the entry, the principals and the group all stay as they
    // were.
    EXPECT_FALSE(host->IsValid());
    EXPECT_TRUE(EntryExists(HostDn(name)));
    EXPECT_NE(RealPrincipal("host/" + name), nullptr);
    EXPECT_NE(RealPrincipal("nfs/" + name), nullptr);
    EXPECT_THAT(Values(HostDn("g1"), "x-nuv-hosts"), ElementsAre(name));
}

// ---------------------------------------------------------------------------
// Backup record

class HostRecordLabTest : public HostChangesLabTest {
protected:
    // A host record as Save writes it, with the fields given.
    static std::string Record(const std::string& name, const std::string& fields)
    {
        // Fields are written one per line, each ending in a newline, between the record's opening
        // and closing marks.
        return "<<{ NUVObject: NUV_HOST\nName=" + name + "\n" + fields + ">>}\n";
    }

    void Load(CNUVHost& host, const std::string& record)
    {
        std::istringstream in(record);
        // The line counter starts at zero for each record.
        unsigned long line = 0;
        host.Load(in, line, false);
    }
};

TEST_F(HostRecordLabTest, RoundTripAndAnotherDomainsHost)
{
    const std::string name = "pc1.lab.test";
    SeedHost(name, "[C]", "x-nuv-id: 4\ndescription: desk 1\n");
    const auto host = Host(kDirectKadmFlags);
    ASSERT_TRUE(host->Get("pc1", 1, false));
    std::ostringstream out;
    host->Save(out, false);
    // Save writes the description, the flags and the server id, in that order.
    EXPECT_EQ(out.str(), Record(name, "Desc=desk 1\nFlags=[C]\nServerID=4\n"));
    host->Remove(false);
    ASSERT_FALSE(EntryExists(HostDn(name)));

    CNUVHost loaded(bundle);
    // Loading after the removal recreates the entry with all three values and makes a new
    // principal.
    Load(loaded, out.str());
    EXPECT_EQ(Values(HostDn(name), "description"), std::vector<std::string>{"desk 1"});
    EXPECT_EQ(Value(HostDn(name), "x-nuv-host-flags"), "[C]");
    EXPECT_EQ(Value(HostDn(name), "x-nuv-id"), "4");
    EXPECT_NE(RealPrincipal("host/" + name), nullptr);

    // Another domain's host comes in under its short name; an existing one
    // takes the record's description.
    seed->AdoptPrincipal("host/pc2.lab.test");
    AtScopeExit entry(
        [&] { lab->Modify("dn: " + HostDn("pc2.lab.test") + "\nchangetype: delete\n"); });
    CNUVHost other(bundle);
    // pc2.other.test becomes pc2.lab.test.
    Load(other, Record("pc2.other.test", "Desc=\nFlags=[F]\nServerID=0\n"));
    EXPECT_EQ(other.name(), "pc2.lab.test");
    EXPECT_EQ(Value(HostDn("pc2.lab.test"), "x-nuv-host-flags"), "[F]");
    // Loaded again over the existing host, the record's description replaces the empty one.
    Load(other, Record("pc2.other.test", "Desc=desk 2\nFlags=[F]\nServerID=0\n"));
    EXPECT_EQ(Value(HostDn("pc2.lab.test"), "description"), "desk 2");
}

TEST_F(HostRecordLabTest, BadOrShortRecordsRestoreNothing)
{
    const auto host = Host(kDirectKadmFlags);
    const struct {
        const char* fields;
        const char* error;
    } cases[] = {
        {"Desc=\nFlags=[Q]\nServerID=0\n",
         "Attribute 'Flags' of host 'pc1.other.test' has invalid value '[Q]'."},
        {"Desc=\nFlags=[C]\nServerID=x\n",
         "Attribute 'ServerID' of host 'pc1.other.test' has invalid value 'x'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { Load(*host, Record("pc1.other.test", c.fields)); }),
                  c.error);
    }
    // A record that ends before its last field.
    std::istringstream in("Name=pc1.other.test\nDesc=\nFlags=[C]\n>>}\n");
    unsigned long line = 0;
    std::string buf;
    // The test expects InternalLoad to return 2 for this record.
    EXPECT_EQ(host->InternalLoad(in, line, buf, false), 2);
    // None of the records left a host entry behind.
    EXPECT_EQ(ChildDns(kHosts, "(objectClass=x-nuv-host-object)"),
              std::vector<std::string>{HostDn(kServer)});
}

TEST_F(HostRecordLabTest, AnOldDomainRestoresTheHostButNotItsFlags)
{
    seed->AdoptPrincipal("host/pc1.lab.test");
    AtScopeExit entry(
        [&] { lab->Modify("dn: " + HostDn("pc1.lab.test") + "\nchangetype: delete\n"); });
    bundle.reset();
    // VERSION 1.4 puts the core in compatibility mode before the record is loaded.
    StartCore(labLdap | labKadmin | labRpc, {{"VERSION", "1.4"}});
    const auto host = Host(kDirectKadmFlags);
    EXPECT_EQ(ErrorOfClass<ENUVError>(
                  [&] { Load(*host, Record("pc1.lab.test", "Desc=d\nFlags=[C]\nServerID=0\n")); }),
              "This operation is not supported in the compatibility mode.");
    // The entry and its description are restored before the flags are refused, so the host exists
    // without x-nuv-host-flags.
    EXPECT_EQ(Value(HostDn("pc1.lab.test"), "description"), "d");
    EXPECT_THAT(Values(HostDn("pc1.lab.test"), "x-nuv-host-flags"), IsEmpty());
}

} // namespace
