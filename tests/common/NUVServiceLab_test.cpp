// Kerberos services against the lab's KDC, kadmind and slapd, through the
// real modules and bundles: directly with Kerberos administration (0x303)
// and over the daemon path (0x305), where the "nuv-rpc" stand-in answers
// "rpc-princ-get" with a real principal or with nothing (the server side
// lies outside the system). Principals come from kadmin.local, service
// groups are groupOfNames entries seeded as root (or made by the code under
// test: every cn=*-services entry goes after each test); kadmind's log
// shows what the code asked it.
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
#include "NUVService.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using Daemon = DirectoryLab::Daemon;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

namespace {

// DN of an entry directly below ou=nuv-config, joined by LabSeed::Dn from the RDN and its parent.
std::string ConfigDn(const std::string& rdn) { return LabSeed::Dn(rdn, "ou=nuv-config"); }

// The directory form a service takes as a group member: uid=<principal> below ou=users; a
// principal given with a realm keeps it inside the uid, as the OTHER.TEST members below show.
std::string MemberDn(const std::string& principal)
{
    return LabSeed::Dn("uid=" + principal, "ou=users");
}

// The search base for ChildDns and the base() that a service group reports.
const std::string kConfig = std::string("ou=nuv-config,") + DirectoryLab::kBaseDn;
const std::string kMailDn = ConfigDn("cn=mail-services");
const std::string kAdministratorsDn = ConfigDn("cn=administrators");
const std::string kTasks = LabSeed::Dn("ou=tasks", "ou=nuv-config");
// The warning a removal logs once when the service was listed among administrators.
const std::string kAclWarning =
    LoggedWarning("Kerberos ACL may be changed. Don't forget invoke 'admin-apply' command.");

class ServiceLabTest : public SeededLabTest {
protected:
    // Cleanup runs before the base TearDown and only when a lab exists; admin groups, task queues
    // and every cn=*-services entry are reset so the next test starts without them.
    void TearDown() override
    {
        if (lab != nullptr) {
            ResetAdminGroups();
            ResetQueues();
            for (const std::string& dn : ChildDns(kConfig, "(cn=*-services)"))
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        }
        SeededLabTest::TearDown();
    }

    // A service object on a new administrator's bundle with the flags.
    std::unique_ptr<CNUVService> Service(unsigned flags)
    {
        // The bundle is kept in the fixture so a test can build further objects on the same
        // bundle, as RefusedNames and the group tests do.
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVService>(bundle);
    }

    // What kadmind logged while `body` ran.
    std::string KadminLog(const std::function<void()>& body)
    {
        // Mark, then LogSince: only the kadmind lines written while body ran.
        const auto mark = lab->Mark();
        body();
        return lab->LogSince(Daemon::Kadmind, mark);
    }
    // How many requests it logged.
    int KadminRequests(const std::function<void()>& body)
    {
        // One "Request:" line per kadm5 request kadmind logged; a count of 0 shows the code path
        // never reached kadmind.
        return Occurrences(KadminLog(body), "Request:");
    }

    // The principal as the real kadm5 module reads it.
    CNUVKrbPrincipalPtr RealPrincipal(const std::string& name)
    {
        // Read through a separate direct bundle, so the check does not depend on the object under
        // test; the removal tests expect nullptr once the principal is gone.
        return AdminBundle(kDirectKadmFlags)->kadm5()->PrincipalGet(name);
    }

    // A groupOfNames entry below ou=nuv-config listing `members`.
    void SeedGroup(const std::string& cn, const std::vector<std::string>& members)
    {
        // LDIF attribute lines, one member line per entry in the order given, which the group
        // tests rely on when they compare member order.
        std::string attributes = "objectClass: groupOfNames\ncn: " + cn + "\n";
        for (const std::string& member : members)
            attributes += "member: " + member + "\n";
        seed->Entry(ConfigDn("cn=" + cn), attributes);
    }
};

// ---------------------------------------------------------------------------
// Names and reading

TEST_F(ServiceLabTest, NamesBecomeThePrincipalOfTheirDomain)
{
    // Both spellings are seeded so the case-keeping row has a principal to find.
    seed->Principal("http/pc1.lab.test");
    seed->Principal("HTTP/pc1.lab.test");
    const struct {
        const char* name;
        const char* principal;
    } cases[] = {
        {"http/pc1", "http/pc1.lab.test"},
        {"http/pc1@LAB.TEST", "http/pc1.lab.test"},
        {"http/pc1.lab.test@ANY.REALM", "http/pc1.lab.test"},
        {"HTTP/pc1", "HTTP/pc1.lab.test"}, // the service part keeps its case
    };
    // Over kadm5 each name is read without a log line; a short host gets the domain appended and a
    // foreign realm is replaced, so every row ends as a principal of LAB.TEST.
    const auto direct = Service(kDirectKadmFlags);
    EXPECT_EQ(direct->kind(), "NUV_DOMAIN_SERVICE");
    EXPECT_EQ(direct->base(), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(direct->Get(c.name, 0, false)); }), "");
        // The module names what it read with the realm.
        EXPECT_EQ(direct->name(), c.principal + std::string("@LAB.TEST"));
    }

    // A bundle of the kind of the direct one, beside it.
    const auto daemon = Service(kDaemonKadmFlags);
    // Over the daemon the empty answer makes Get fail quietly, but its one request names the
    // normalised principal, without realm.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rpc().requests.clear();
        EXPECT_FALSE(daemon->Get(c.name, 0, true));
        ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-princ-get"});
        EXPECT_EQ(Rpc().requests[0].args, (nuv_rpc_request::values{{"name", c.principal}}));
    }
}

TEST_F(ServiceLabTest, RefusedNamesReachNeitherKerberosNorTheDaemon)
{
    const struct {
        const char* name;
        const char* refusal; // the start of the Error
    } cases[] = {
        {"nosl", "Incorrect name of object service 'nosl'.\nShould have form 'service/host'."},
        {"1svc/pc1", "Incorrect name of object service '1svc/pc1'."},
        {"svc/localhost", "Host name 'localhost' is prohibited."},
        {"svc/PC1", "Incorrect host name 'PC1'."},
        {"svc/pc1.Lab.test", "Incorrect name of object domain '.Lab.test'."},
    };
    seed->Principal("http/pc1.lab.test");
    // The kadmin session is opened here, so the request counts below cover only the refused names.
    ASSERT_TRUE(Service(kDirectKadmFlags)->Get("http/pc1", 0, false)); // the session is up
    // Refused names leave an object as it was: these were never loaded.
    const auto direct = std::make_unique<CNUVService>(bundle);
    const auto daemon = std::make_unique<CNUVService>(AdminBundle(kDaemonKadmFlags));
    TriggerRecorder triggers(*core, "CNUVService");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KadminRequests([&] { ExpectNameRefused(*direct, c.name, c.refusal); }), 0);
        ExpectNameRefused(*daemon, c.name, c.refusal);
        for (CNUVService* service : {direct.get(), daemon.get()}) {
            for (const bool maintenance : {false, true}) {
                // Create refuses in both modes, unlike Get, which maintenance lets through, as the
                // next test shows.
                core->SetMaintenanceMode(maintenance);
                const std::string error =
                    ErrorOfClass<ENUVError>([&] { service->Create(c.name); });
                EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << error;
            }
            core->SetMaintenanceMode(false);
        }
    }
    // No row reached the daemon and no trigger fired on either object.
    EXPECT_THAT(Rpc().requests, IsEmpty());
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// In maintenance mode a name that the check refuses is looked up as it is.
TEST_F(ServiceLabTest, MaintenanceLooksARefusedNameUpAsGiven)
{
    // The host part in upper case is a name the check refuses.
    seed->Principal("svc/PC1");
    const auto direct = Service(kDirectKadmFlags);
    core->SetMaintenanceMode(true);
    EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(direct->Get("svc/PC1", 0, false)); }), "");
    EXPECT_EQ(direct->name(), "svc/PC1@LAB.TEST");
    // The not-found warning names "nosl" unchanged: in maintenance no domain is appended.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(direct->Get("nosl", 0, false)); }),
              LoggedWarning("Object service 'nosl' not found."));

    const auto daemon = Service(kDaemonKadmFlags);
    // The daemon, too, is asked with the name unchanged.
    EXPECT_FALSE(daemon->Get("nosl", 0, true));
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-princ-get"});
    EXPECT_EQ(Rpc().requests[0].Arg("name"), "nosl");
    core->SetMaintenanceMode(false);
}

TEST_F(ServiceLabTest, AMissingServiceIsAWarningUnlessQuiet)
{
    const auto service = Service(kDirectKadmFlags);
    // After a failed Get the object is invalid, so name() throws a check error instead of
    // returning a stale or empty name.
    ExpectNotFound(*service, "http/pc9", "Object service 'http/pc9.lab.test' not found.");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { service->name(); }),
              "Check error NUV object isn't valid.");
}

TEST_F(ServiceLabTest, OverTheDaemonTheNameComesFromItsAnswer)
{
    seed->Principal("http/pc1.lab.test");
    const CNUVKrbPrincipalPtr real = RealPrincipal("http/pc1.lab.test");
    ASSERT_NE(real, nullptr);
    const auto service = Service(kDaemonFlags);
    RpcRecord& rpc = Rpc();
    // The answer carries the real principal in the princ2str form, so the daemon path parses a
    // genuine record.
    rpc.answers["rpc-princ-get"] = {{"name", real->name}, {"principal", princ2str(real)}};

    // No kadmind request at all: over the daemon the principal is read only from the answer.
    EXPECT_EQ(KadminRequests([&] { EXPECT_TRUE(service->Get("http/pc1", 0, false)); }), 0);
    EXPECT_EQ(service->name(), "http/pc1.lab.test@LAB.TEST");
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-princ-get"});
    // The request carries the name without realm, though name() above has it.
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"name", "http/pc1.lab.test"}}));

    // The daemon no longer knows it: a re-read leaves no record behind.
    rpc.answers["rpc-princ-get"] = {};
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(service->Refresh(-1, false)); }),
              LoggedWarning("Object service 'http/pc1.lab.test@LAB.TEST' not found."));
    EXPECT_FALSE(service->IsValid());
    EXPECT_EQ(rpc.requests.back().Arg("name"), "http/pc1.lab.test@LAB.TEST");

    // A refusal throws ENUVRpcError whether quiet or not; quiet only silences the not-found
    // warning.
    rpc.refusals["rpc-princ-get"] = "refused";
    for (const bool quiet : {true, false}) {
        EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { service->Get("http/pc1", 0, quiet); }),
                  "RPC error: refused")
            << quiet;
    }
}

// The first Refresh succeeds; after kadmin.local deletes the principal the same Refresh fails with
// the not-found warning.
TEST_F(ServiceLabTest, DirectlyAReReadFindsAPrincipalThatWentMissing)
{
    seed->Principal("http/pc1.lab.test");
    const auto service = Service(kDirectKadmFlags);
    ASSERT_TRUE(service->Get("http/pc1", 0, false));
    EXPECT_TRUE(service->Refresh(-1, false));
    lab->KadminLocal("delprinc -force http/pc1.lab.test");
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(service->Refresh(-1, false)); }),
              LoggedWarning("Object service 'http/pc1.lab.test@LAB.TEST' not found."));
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(ServiceLabTest, ADirectCreationMakesARandomKeyedServicePrincipalWithoutPolicy)
{
    // A principal made without asking for a policy would get this one.
    lab->KadminLocal("addpol default");
    // Runs on scope exit, so the policy is dropped even if an assertion below ends the test early.
    const AtScopeExit dropPolicy([&] { lab->KadminLocal("delpol -force default"); });
    const auto service = Service(kDirectKadmFlags);
    TriggerRecorder triggers(*core, "CNUVService");
    seed->AdoptPrincipal("svc/pc2.lab.test");

    std::string asked;
    // LabLogOf captures the creation notice while KadminLog captures the requests made during the
    // same Create.
    EXPECT_THAT(LabLogOf([&] { asked = KadminLog([&] { service->Create("svc/pc2@LAB.TEST"); }); }),
                HasSubstr("Creating object service 'svc/pc2.lab.test'...\n"));
    // Exactly one creation and one random-key request, each for the full principal with realm.
    EXPECT_EQ(Occurrences(asked, "Request: kadm5_create_principal, svc/pc2.lab.test@LAB.TEST"), 1);
    EXPECT_EQ(Occurrences(asked, "Request: kadm5_randkey_principal, svc/pc2.lab.test@LAB.TEST"),
              1);
    EXPECT_TRUE(service->IsValid());
    // After Create, name() has no realm, unlike after Get; the removal cases test both spellings.
    EXPECT_EQ(service->name(), "svc/pc2.lab.test");
    EXPECT_EQ(triggers.Suffixes("svc/pc2.lab.test"), std::vector<std::string>{"ADDED"});

    const std::string made = lab->KadminLocal("getprinc svc/pc2.lab.test");
    EXPECT_THAT(made, HasSubstr("Policy: [none]"));
    EXPECT_THAT(made, HasSubstr("Number of keys:"));
    // The created principal carries the string attribute nuv_account with value service.
    EXPECT_THAT(lab->KadminLocal("getstrs svc/pc2.lab.test"), HasSubstr("nuv_account: service"));
    ASSERT_TRUE(service->Get("svc/pc2", 0, false));

    // The module's refusal of a principal that exists passes on, after the
    // notice; nothing is committed.
    triggers.fired.clear();
    // The second Create of an existing principal throws an error naming it, and no trigger fires.
    EXPECT_THAT(ErrorOf([&] { service->Create("svc/pc2"); }), HasSubstr("svc/pc2.lab.test"));
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(ServiceLabTest, OverTheDaemonACreationIsOneRequestWithoutRealm)
{
    const auto service = Service(kDaemonFlags);
    TriggerRecorder triggers(*core, "CNUVService");
    // One rpc-service-add and no kadmind request; the realm given is dropped from the svc
    // argument.
    EXPECT_EQ(KadminRequests([&] { service->Create("svc/pc2@LAB.TEST"); }), 0);
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-service-add"});
    EXPECT_EQ(Rpc().requests[0].args, (nuv_rpc_request::values{{"svc", "svc/pc2.lab.test"}}));
    EXPECT_TRUE(service->IsValid());
    EXPECT_EQ(service->name(), "svc/pc2.lab.test");
    EXPECT_EQ(triggers.Suffixes(), std::vector<std::string>{"ADDED"});

    // A refused request throws the RPC error and fires no trigger.
    Rpc().refusals["rpc-service-add"] = "refused";
    triggers.fired.clear();
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { service->Create("svc/pc3"); }),
              "RPC error: refused");
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// ---------------------------------------------------------------------------
// Service groups

TEST_F(ServiceLabTest, TheServiceGroupsThatListAService)
{
    // mail and web list the service; ftp does not; plain lacks the -services suffix;
    // administrators also lists it. Only mail and web are reported, web although it is not
    // configured.
    seed->Principal("http/pc1.lab.test");
    const std::string member = MemberDn("http/pc1.lab.test");
    SeedGroup("mail-services", {member});
    SeedGroup("web-services", {DirectoryLab::kAdminDn, member}); // not configured
    SeedGroup("ftp-services", {DirectoryLab::kAdminDn});
    SeedGroup("plain", {member}); // no service group
    lab->Modify("dn: " + ConfigDn("cn=administrators") +
                "\nchangetype: modify\nadd: member\nmember: " + member + "\n");

    const auto service = Service(kDirectKadmFlags);
    ASSERT_TRUE(service->Get("http/pc1", 0, false));
    // sgroups appends after existing items: "first" stays in front.
    nuv_string_list groups = {"first"};
    service->sgroups(groups);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups.front(), "first");
    EXPECT_THAT(groups, UnorderedElementsAre("first", "mail", "web"));

    // The name decides, not whether it was read.
    CNUVService unread(bundle);
    groups.clear();
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { unread.sgroups(groups); })
                  .rfind("Incorrect name of object service ''.", 0),
              0u);
}

TEST_F(ServiceLabTest, AServiceOfAnotherDomainIsListedWithItsRealm)
{
    // The local principal of another domain: name() reports LAB.TEST, yet only the member spelt
    // with OTHER.TEST matches, and the web entry without a realm does not.
    seed->Principal("smtp/mx.other.test");
    SeedGroup("mail-services", {MemberDn("smtp/mx.other.test@OTHER.TEST")});
    SeedGroup("web-services", {MemberDn("smtp/mx.other.test")});
    const auto service = Service(kDirectKadmFlags);
    ASSERT_TRUE(service->Get("smtp/mx.other.test", 0, false));
    EXPECT_EQ(service->name(), "smtp/mx.other.test@LAB.TEST");
    nuv_string_list groups;
    service->sgroups(groups);
    EXPECT_THAT(groups, ElementsAre("mail"));
}

// ---------------------------------------------------------------------------
// The backup record

TEST_F(ServiceLabTest, ARecordIsMovedIntoThisDomainAndMadeUnlessPresent)
{
    // The record names an old domain and realm; Load moves it into lab.test, creating the
    // principal on the first pass and finding it on the second.
    const auto service = Service(kDirectKadmFlags);
    TriggerRecorder triggers(*core, "CNUVService");
    seed->AdoptPrincipal("http/pc1.lab.test");
    const std::string record =
        "<<{ NUVObject: NUV_DOMAIN_SERVICE\nName=http/pc1.old.test@OLD.TEST\n>>}\n";
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "present" : "absent");
        triggers.fired.clear();
        std::istringstream in(record);
        unsigned long line = 0;
        int created = -1;
        const std::string log = LabLogOf([&] {
            created = KadminRequests([&] { service->Load(in, line, false); });
        });
        EXPECT_THAT(log, HasSubstr("Object service 'http/pc1.lab.test"));
        EXPECT_THAT(log, HasSubstr("' is loaded."));
        // The three record lines were consumed, so line counts to 3.
        EXPECT_EQ(line, 3u);
        EXPECT_TRUE(service->IsValid());
        EXPECT_EQ(triggers.Suffixes(),
                  present ? std::vector<std::string>{} : std::vector<std::string>{"ADDED"});
        // created counts kadmind requests: one read when the principal exists, a read plus
        // creation requests when it does not.
        EXPECT_EQ(created > 1, !present) << created; // a read, or a read and the creation
        EXPECT_THAT(lab->KadminLocal("getstrs http/pc1.lab.test"),
                    HasSubstr("nuv_account: service"));
    }

    // Nothing but the name is written; the read gave it its realm.
    ASSERT_TRUE(service->Get("http/pc1", 0, false));
    std::ostringstream out;
    // Save writes only the name, with the realm the Get above gave it.
    EXPECT_EQ(LabLogOf([&] { service->Save(out, true); }),
              "Storing service 'http/pc1.lab.test@LAB.TEST'...\n");
    EXPECT_EQ(out.str(),
              "<<{ NUVObject: NUV_DOMAIN_SERVICE\nName=http/pc1.lab.test@LAB.TEST\n>>}\n");
}

// ---------------------------------------------------------------------------
// Service groups

class SvcGroupLabTest : public ServiceLabTest {
protected:
    // "mail" read on a new administrator's bundle with the flags.
    std::unique_ptr<CNUVSvcGroup> Mail(unsigned flags)
    {
        // Get is quiet because most tests start without a mail-services entry; the configured name
        // still makes it succeed.
        bundle = AdminBundle(flags);
        auto group = std::make_unique<CNUVSvcGroup>(bundle);
        EXPECT_TRUE(group->Get("mail", 0, true));
        return group;
    }

    // Starts with "stale" so the checks show services() clears the list before filling it, unlike
    // sgroups, which appends.
    static nuv_string_list ServicesOf(CNUVSvcGroup& group)
    {
        nuv_string_list out = {"stale"};
        group.services(out);
        return out;
    }
};

TEST_F(SvcGroupLabTest, AConfiguredNameIsAGroupWithOrWithoutItsEntry)
{
    // A configured name reads as valid without its entry, with empty members and services; only
    // the non-quiet Get warns.
    const auto direct = Mail(kDirectFlags);
    EXPECT_EQ(direct->kind(), "NUV_DOMAIN_SERVICE_GROUP");
    EXPECT_EQ(direct->base(), kConfig);
    for (const bool quiet : {true, false}) {
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(direct->Get("mail", 0, quiet)); }),
                  quiet ? "" : LoggedWarning("Object service group 'mail' not found."));
        EXPECT_TRUE(direct->IsValid());
        nuv_string_list members = {"stale"};
        direct->members(members);
        EXPECT_THAT(members, IsEmpty());
        EXPECT_THAT(ServicesOf(*direct), IsEmpty());
    }

    // Members keep the directory's order; "cn=no-comma" stays among members but is dropped from
    // services, which keeps only uid values.
    SeedGroup("mail-services",
              {MemberDn("b/pc1.lab.test"), MemberDn("a/pc1.lab.test"), "cn=no-comma"});
    EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(direct->Get("mail", 0, false)); }), "");
    nuv_string_list members;
    direct->members(members);
    EXPECT_THAT(members, ElementsAre(MemberDn("b/pc1.lab.test"), MemberDn("a/pc1.lab.test"),
                                     "cn=no-comma"));
    EXPECT_THAT(ServicesOf(*direct), ElementsAre("b/pc1.lab.test", "a/pc1.lab.test"));
}

TEST_F(SvcGroupLabTest, NamesThatAreNoConfiguredGroupAreNotFound)
{
    const auto group = Mail(kDirectFlags);
    // 32 characters, which the name check refuses.
    const std::string tooLong(32, 'a');
    // A refused name leaves an object as it was: this one was never read.
    CNUVSvcGroup unread(bundle);
    ExpectNameRefused(unread, "2mail", "Incorrect name of object service group '2mail'.");
    ExpectNameRefused(unread, tooLong,
                      "Incorrect name of object service group '" + tooLong + "'.");
    ExpectNotFound(*group, "other", "Object service group 'other' not found.");
    core->SetMaintenanceMode(true);
    // Maintenance lets no unconfigured name through: "other" is still not found, and "2mail" is
    // reported by ID instead of being refused.
    ExpectNotFound(*group, "other", "Object service group 'other' not found.");
    ExpectNotFound(*group, "2mail", "Object service group with ID 2mail not found.");
    core->SetMaintenanceMode(false);
    // The core's list decides, case and all.
    ExpectNotFound(*group, "Mail", "Object service group 'Mail' not found.");
    // Adding web to the core's list makes it a readable group at once.
    core->ServiceGroupsMod("web", false);
    EXPECT_TRUE(group->Get("web", 0, true));
}

TEST_F(SvcGroupLabTest, TheFirstMemberMakesTheEntryAndTheLastDeletesIt)
{
    seed->Principal("smtp/mx.lab.test");
    const auto group = Mail(kDirectFlags);
    TriggerRecorder triggers(*core, "CNUVSvcGroup");
    // The first addition creates the entry with both object classes, cn mail-services and the one
    // member, and fires MODIFIED.
    EXPECT_THAT(LabLogOf([&] { group->AddService("smtp/mx"); }),
                HasSubstr("Modifying object service group 'mail': adding member '" +
                          MemberDn("smtp/mx.lab.test") + "'..."));
    EXPECT_THAT(Values(kMailDn, "objectClass"), UnorderedElementsAre("top", "groupOfNames"));
    EXPECT_THAT(Values(kMailDn, "cn"), ElementsAre("mail-services"));
    EXPECT_THAT(Values(kMailDn, "member"), ElementsAre(MemberDn("smtp/mx.lab.test")));
    EXPECT_EQ(triggers.Suffixes("mail"), std::vector<std::string>{"MODIFIED"});

    // A service of another domain keeps its realm; whether it exists is not
    // asked.
    triggers.fired.clear();
    // ANY.REALM is replaced by the realm of the host's domain, OTHER.TEST.
    group->AddService("smtp/mx.other.test@ANY.REALM");
    EXPECT_THAT(Values(kMailDn, "member"),
                ElementsAre(MemberDn("smtp/mx.lab.test"), MemberDn("smtp/mx.other.test@OTHER.TEST")));
    EXPECT_THAT(ServicesOf(*group), ElementsAre("smtp/mx.lab.test", "smtp/mx.other.test@OTHER.TEST"));

    // What is listed already, or not at all, changes nothing.
    triggers.fired.clear();
    // Adding a listed member and removing an unlisted one make no directory operation and fire no
    // trigger.
    EXPECT_EQ(OperationsOf(bundle, [&] {
                  group->AddService("smtp/mx.lab.test@LAB.TEST");
                  group->RmService("http/pc1");
              }),
              "");
    EXPECT_THAT(triggers.fired, IsEmpty());

    // Removing the last member deletes the whole entry and invalidates the object; each removal
    // fired MODIFIED.
    group->RmService("smtp/mx.lab.test");
    EXPECT_THAT(Values(kMailDn, "member"), ElementsAre(MemberDn("smtp/mx.other.test@OTHER.TEST")));
    EXPECT_TRUE(group->IsValid());
    group->RmService("smtp/mx.other.test@OTHER.TEST");
    EXPECT_THAT(ChildDns(kConfig, "(cn=mail-services)"), IsEmpty());
    EXPECT_FALSE(group->IsValid());
    EXPECT_THAT(ServicesOf(*group), IsEmpty());
    EXPECT_EQ(triggers.Suffixes("mail"), std::vector<std::string>(2, "MODIFIED"));

    // Without entry a removal is nothing, a bad name included; an addition
    // needs the group read again.
    triggers.fired.clear();
    // With no entry, removals do nothing, even of an invalid name; AddService throws until Get
    // reads the group again.
    group->RmService("smtp/mx.lab.test");
    group->RmService("no service");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { group->AddService("smtp/mx"); }),
              "Check error NUV object isn't valid.");
    EXPECT_THAT(triggers.fired, IsEmpty());
    ASSERT_TRUE(group->Get("mail", 0, true));
    group->AddService("smtp/mx");
    EXPECT_THAT(Values(kMailDn, "member"), ElementsAre(MemberDn("smtp/mx.lab.test")));
}

// The server matches a member by the uid's rule, without regard to case and
// to blanks at either end: a group that lists the service so spelt holds it
// already, and its removal takes out the value as listed.
TEST_F(SvcGroupLabTest, AServiceListedAsTheServerMatchesItIsThatMember)
{
    // Two spellings the server's uid rule equates with smtp/mx.lab.test: different case, and a
    // trailing escaped blank. The loop recreates the entry for each.
    const char* const listed[] = {"uid=SMTP/MX.lab.test", "uid=smtp/mx.LAB.TEST\\20"};
    const std::string users = ",ou=users," + std::string(DirectoryLab::kBaseDn);
    for (const char* rdn : listed) {
        SCOPED_TRACE(rdn);
        for (const std::string& dn : ChildDns(kConfig, "(cn=*-services)"))
            lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        lab->Modify("dn: " + kMailDn + "\nchangetype: add\nobjectClass: groupOfNames\n"
                    "cn: mail-services\nmember: " + rdn + users + "\nmember: " +
                    MemberDn("a/pc1.lab.test") + "\n");
        // The server's own rule says so.
        ASSERT_EQ(ChildDns(kConfig, "(member=" + MemberDn("smtp/mx.lab.test") + ")"),
                  std::vector<std::string>{kMailDn});
        const auto group = Mail(kDirectFlags);
        // No error and still two values: the listed spelling counts as the member already.
        EXPECT_EQ(ErrorOf([&] { group->AddService("smtp/mx"); }), "");
        EXPECT_EQ(Values(kMailDn, "member").size(), 2u);
        group->RmService("smtp/mx");
        // The removal deletes the value as it was listed, whatever its spelling.
        EXPECT_THAT(Values(kMailDn, "member"), ElementsAre(MemberDn("a/pc1.lab.test")));
        EXPECT_THAT(ServicesOf(*group), ElementsAre("a/pc1.lab.test"));
    }
}

// A configured name that no check passed (maintenance mode) stays one RDN
// value of its own entry.
TEST_F(SvcGroupLabTest, AGroupNameIsOnlyEverItsOwnRdnValue)
{
    // A name with DN special characters is configured and read only in maintenance mode.
    core->ServiceGroupsMod("x+y,cn=mail", false);
    core->SetMaintenanceMode(true);
    bundle = AdminBundle(kDirectFlags);
    CNUVSvcGroup group(bundle);
    ASSERT_TRUE(group.Get("x+y,cn=mail", 0, true));
    group.AddService("smtp/mx");
    // The entry's cn is the whole name with the suffix, one RDN value; no plain mail-services
    // entry comes of it.
    const std::vector<std::string> made = ChildDns(kConfig, "(cn=x+y,cn=mail-services)");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_THAT(Values(made[0], "cn"), ElementsAre("x+y,cn=mail-services"));
    EXPECT_THAT(ChildDns(kConfig, "(cn=mail-services)"), IsEmpty());
    ASSERT_TRUE(group.Get("x+y,cn=mail", 0, false));
    core->SetMaintenanceMode(false);
    // Out of maintenance, the group read earlier still lists the member.
    EXPECT_THAT(ServicesOf(group), ElementsAre("smtp/mx.lab.test"));
}

TEST_F(SvcGroupLabTest, ABadServiceNameIsRefusedEvenInMaintenance)
{
    const auto group = Mail(kDirectFlags);
    TriggerRecorder triggers(*core, "CNUVSvcGroup");
    const char* const refusal = "Incorrect name of object service 'nosl'.";
    for (const bool maintenance : {false, true}) {
        core->SetMaintenanceMode(maintenance);
        // AddService checks the service name in both modes and throws the refusal.
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->AddService("nosl"); }).rfind(refusal, 0),
                  0u);
        // Without an entry RmService returns before any check, so "nosl" passes silently.
        group->RmService("nosl"); // no entry: no check
    }
    core->SetMaintenanceMode(false);
    SeedGroup("mail-services", {MemberDn("smtp/mx.lab.test")});
    ASSERT_TRUE(group->Get("mail", 0, false));
    // With an entry the same removal is checked and refused.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->RmService("nosl"); }).rfind(refusal, 0), 0u);
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(SvcGroupLabTest, PropertiesAndRemovalAreRefused)
{
    const auto group = Mail(kDirectFlags);
    // id 0 is the group name, 1 a service name, 2 unknown; refusal is the expected message prefix.
    const struct {
        int id;
        const char* value;
        const char* refusal; // "" when accepted
    } cases[] = {
        {0, "mail", ""},
        {0, "web mail_2-x", ""},
        {0, "2mail", "Incorrect name of object service group '2mail'."},
        {1, "smtp/mx", ""},
        {1, "smtp", "Incorrect name of object service 'smtp'."},
        {2, "mail", "Unknown object service group property ID (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string value = c.value;
        std::string error = "kept";
        const bool accepted = *c.refusal == '\0';
        // With an error string and true, a refusal returns false and fills it; an accepted value
        // leaves it unchanged.
        EXPECT_EQ(group->ValidateProperty(c.id, &value, &error, true), accepted);
        EXPECT_EQ(accepted ? error == "kept" : error.rfind(c.refusal, 0) == 0, true) << error;
        if (!accepted) {
            // With a null error pointer and false, the same refusal is thrown instead.
            EXPECT_EQ(ErrorOfClass<ENUVError>(
                          [&] { group->ValidateProperty(c.id, &value, nullptr, false); })
                          .rfind(c.refusal, 0),
                      0u);
        }
        core->SetMaintenanceMode(true);
        // Maintenance accepts every value, the unknown ID included.
        EXPECT_TRUE(group->ValidateProperty(c.id, &value, nullptr, false));
        core->SetMaintenanceMode(false);
    }

    TriggerRecorder triggers(*core, "CNUVSvcGroup");
    for (const bool byName : {false, true}) {
        // Removal throws whether by name or not, and CheckRemoval answers false without logging or
        // firing a trigger.
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->Remove(byName); }),
                  "Service group can not be removed.");
    }
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group->CheckRemoval(true)); }), "");
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(SvcGroupLabTest, OverTheDaemonEachChangeIsOneRequestAndARead)
{
    SeedGroup("mail-services", {MemberDn("a/pc1.lab.test"), MemberDn("b/pc1.lab.test")});
    const auto group = Mail(kDaemonFlags);
    RpcRecord& rpc = Rpc();
    // The daemon's side, as root.
    rpc.handlers["rpc-sgroup-mod"] = [&](const RpcRecord::Request& request) {
        lab->Modify("dn: " + kMailDn + "\nchangetype: modify\n" +
                    (request.Arg("rm") == "1" ? "delete" : "add") +
                    ": member\nmember: " + MemberDn(request.Arg("service")) + "\n");
        return nuv_rpc_request::values{};
    };
    TriggerRecorder triggers(*core, "CNUVSvcGroup");
    group->AddService("smtp/mx.other.test");
    group->RmService("a/pc1");
    // One rpc-sgroup-mod per change; the addition carries no rm argument, and the foreign service
    // gets the realm of its domain.
    ASSERT_EQ(rpc.Names(), std::vector<std::string>(2, "rpc-sgroup-mod"));
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"sgroup", "mail"},
                                       {"service", "smtp/mx.other.test@OTHER.TEST"}}));
    EXPECT_EQ(rpc.requests[1].args,
              (nuv_rpc_request::values{{"sgroup", "mail"}, {"service", "a/pc1.lab.test"}, {"rm", "1"}}));
    // After each request the group is read again, so the cache shows the directory's state.
    EXPECT_THAT(ServicesOf(*group), ElementsAre("b/pc1.lab.test", "smtp/mx.other.test@OTHER.TEST"));
    EXPECT_EQ(triggers.Suffixes("mail"), std::vector<std::string>(2, "MODIFIED"));

    // A refusal leaves the cache as it was.
    rpc.refusals["rpc-sgroup-mod"] = "refused";
    // A refused request throws, and the cache keeps the members it had.
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { group->AddService("c/pc1"); }),
              "RPC error: refused");
    EXPECT_THAT(ServicesOf(*group), ElementsAre("b/pc1.lab.test", "smtp/mx.other.test@OTHER.TEST"));
    rpc.refusals.clear();

    // The daemon deleted the entry: its members do not stay behind the read.
    rpc.handlers["rpc-sgroup-mod"] = [&](const RpcRecord::Request&) {
        lab->Modify("dn: " + kMailDn + "\nchangetype: delete\n");
        return nuv_rpc_request::values{};
    };
    // The re-read finds no entry: it warns, empties the members and leaves the configured group
    // valid.
    EXPECT_THAT(LabLogOf([&] { group->RmService("b/pc1"); }),
                HasSubstr(LoggedWarning("Object service group 'mail' not found.")));
    EXPECT_THAT(ServicesOf(*group), IsEmpty());
    EXPECT_TRUE(group->IsValid());
}

TEST_F(SvcGroupLabTest, TheBackupRecordListsServicesAndRestoresThemHere)
{
    seed->Principal("smtp/mx.lab.test");
    seed->Principal("http/pc1.lab.test");
    SeedGroup("mail-services", {MemberDn("smtp/mx.other.test@OTHER.TEST"),
                                MemberDn("http/pc1.lab.test")});
    const auto group = Mail(kDirectKadmFlags);
    std::ostringstream out;
    // Save lists members as principals, in directory order, with their realms.
    EXPECT_EQ(LabLogOf([&] { group->Save(out, true); }), "Storing service group 'mail'...\n");
    EXPECT_EQ(out.str(), "<<{ NUVObject: NUV_DOMAIN_SERVICE_GROUP\nName=mail\n"
                         "Member=smtp/mx.other.test@OTHER.TEST\nMember=http/pc1.lab.test\n>>}\n");

    const struct {
        const char* members;
        std::vector<std::string> restored;
    } cases[] = {
        {"Member=smtp/mx.other.test\nMember=http/pc1.old.test@OLD.TEST\n",
         {MemberDn("smtp/mx.lab.test"), MemberDn("http/pc1.lab.test")}},
        // The first missing service ends the record; who came before stays.
        {"Member=http/pc1.other.test\nMember=ftp/pc1.other.test\nMember=smtp/mx\n",
         {MemberDn("http/pc1.lab.test")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        for (const std::string& dn : ChildDns(kConfig, "(cn=mail-services)"))
            lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        std::istringstream in(std::string("<<{ NUVObject: NUV_DOMAIN_SERVICE_GROUP\nName=mail\n") +
                              c.members + ">>}\n");
        unsigned long line = 0;
        const std::string log = LabLogOf([&] { group->Load(in, line, false); });
        EXPECT_EQ(Values(kMailDn, "member"), c.restored);
        EXPECT_EQ(Occurrences(log, "Object service group 'mail' is loaded."),
                  c.restored.size() == 2 ? 1 : 0);
        if (c.restored.size() == 1) {
            EXPECT_THAT(log, HasSubstr("Object service 'ftp/pc1.lab.test' not found."));
        }
    }

    // A group name not configured cannot be loaded, and Load throws.
    std::istringstream other("<<{ NUVObject: NUV_DOMAIN_SERVICE_GROUP\nName=other\n>>}\n");
    unsigned long line = 0;
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->Load(other, line, false); }),
              "Object service group 'other' not found.");
}

// ---------------------------------------------------------------------------
// Service removal

class ServiceRemovalLabTest : public ServiceLabTest {
protected:
    // The update-krb-acl tasks queued.
    std::vector<std::string> AclTasks() const
    {
        // The update-krb-acl tasks queued below ou=tasks.
        return ChildDns(kTasks, "(x-nuv-task=update-krb-acl)");
    }
    void ListAsAdministrator(const std::string& principal)
    {
        // Adds the principal's member DN to the administrators entry.
        lab->Modify("dn: " + kAdministratorsDn + "\nchangetype: modify\nadd: member\nmember: " +
                    MemberDn(principal) + "\n");
    }
};

TEST_F(ServiceRemovalLabTest, DirectlyTheServiceLeavesItsGroupsBeforeItsPrincipalGoes)
{
    const struct {
        const char* title;
        // read selects Get (the name gains the realm) or Create (it does not).
        bool read;              // Get (the name gets the realm) or Create
        const char* admin;      // as "administrators" lists it, "" for not
        bool inMail;
    } cases[] = {
        {"created, listed as made", false, "svc/pc2.lab.test", true},
        {"read, listed as made", true, "svc/pc2.lab.test", true},
        {"read, listed with the realm", true, "svc/pc2.lab.test@LAB.TEST", false},
        {"in no group", true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto service = Service(kDirectKadmFlags);
        seed->AdoptPrincipal("svc/pc2.lab.test");
        if (c.read) {
            lab->KadminLocal("addprinc -randkey svc/pc2.lab.test");
            ASSERT_TRUE(service->Get("svc/pc2", 0, false));
        } else {
            service->Create("svc/pc2");
        }
        SeedGroup("mail-services", {DirectoryLab::kAdminDn});
        if (c.inMail)
            lab->Modify("dn: " + kMailDn + "\nchangetype: modify\nadd: member\nmember: " +
                        MemberDn("svc/pc2.lab.test") + "\n");
        if (*c.admin != '\0')
            ListAsAdministrator(c.admin);
        TriggerRecorder triggers(*core, "CNUVService");

        // After Remove the principal is gone, the service has left mail and administrators, and an
        // ACL task and warning appear only when it was an administrator, listed with or without
        // the realm.
        const std::string log = LabLogOf([&] { service->Remove(false); });
        EXPECT_EQ(RealPrincipal("svc/pc2.lab.test"), nullptr);
        EXPECT_THAT(Values(kMailDn, "member"), ElementsAre(DirectoryLab::kAdminDn));
        EXPECT_THAT(Values(kAdministratorsDn, "member"), ElementsAre(DirectoryLab::kAdminDn));
        const bool admin = *c.admin != '\0';
        EXPECT_EQ(AclTasks().size(), admin ? 1u : 0u);
        EXPECT_EQ(Occurrences(log, kAclWarning), admin ? 1 : 0) << log;
        // The triggers fire in order: check, removal, removed.
        EXPECT_EQ(triggers.Suffixes(), (std::vector<std::string>{"CHECK_REMOVAL", "DO_REMOVING",
                                                                  "REMOVED"}));
        EXPECT_FALSE(service->IsValid());
        EXPECT_FALSE(service->ProcessEntity(true));

        // Each case cleans up itself, since TearDown runs once after the loop.
        ResetAdminGroups();
        ResetQueues();
        lab->Modify("dn: " + kMailDn + "\nchangetype: delete\n");
    }
}

TEST_F(ServiceRemovalLabTest, AServiceWithoutPrincipalStillLeavesItsGroups)
{
    SeedGroup("mail-services", {MemberDn("svc/pc3.lab.test")});
    ListAsAdministrator("svc/pc3.lab.test");
    const auto service = Service(kDirectKadmFlags);
    // Get fails quietly; the groups still list the service.
    EXPECT_FALSE(service->Get("svc/pc3", 0, true));
    TriggerRecorder triggers(*core, "CNUVService");
    // Without a principal Remove still drops the membership: mail loses its only member and its
    // entry is deleted, the administrator listing goes, and one ACL task is queued.
    const std::string log = LabLogOf([&] { service->Remove(true); });
    EXPECT_THAT(ChildDns(kConfig, "(cn=mail-services)"), IsEmpty());
    EXPECT_THAT(Values(kAdministratorsDn, "member"), ElementsAre(DirectoryLab::kAdminDn));
    EXPECT_EQ(AclTasks().size(), 1u);
    EXPECT_EQ(Occurrences(log, "ERROR"), 0) << log;
    EXPECT_EQ(triggers.Suffixes().back(), "REMOVED");
}

TEST_F(ServiceRemovalLabTest, OverTheDaemonItIsOneRequest)
{
    SeedGroup("mail-services", {MemberDn("svc/pc2.lab.test")});
    ListAsAdministrator("svc/pc2.lab.test");
    const auto service = Service(kDaemonFlags);
    service->Create("svc/pc2");
    Rpc().requests.clear();
    TriggerRecorder triggers(*core, "CNUVService");
    // Over the daemon a removal makes no directory operation here; one rpc-remove-object carries
    // the type and the name without realm.
    EXPECT_EQ(OperationsOf(bundle, [&] { service->Remove(false); }), "");
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-remove-object"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"type", "NUV_DOMAIN_SERVICE"}, {"name", "svc/pc2.lab.test"}}));
    // The directory keeps both listings and no ACL task is queued; those changes are left to the
    // daemon.
    EXPECT_THAT(Values(kMailDn, "member"), ElementsAre(MemberDn("svc/pc2.lab.test")));
    EXPECT_EQ(Values(kAdministratorsDn, "member").size(), 2u);
    EXPECT_THAT(AclTasks(), IsEmpty());
    EXPECT_FALSE(service->IsValid());
    EXPECT_FALSE(service->ProcessEntity(true));
    EXPECT_EQ(triggers.Suffixes().back(), "REMOVED");
}

TEST_F(ServiceRemovalLabTest, ARefusedOrFailedRemovalKeepsThePrincipal)
{
    seed->Principal("svc/pc2.lab.test");
    SeedGroup("mail-services", {DirectoryLab::kAdminDn, MemberDn("svc/pc2.lab.test")});
    const auto service = Service(kDirectKadmFlags);
    ASSERT_TRUE(service->Get("svc/pc2", 0, false));
    {
        TriggerRecorder refusing(*core, "CNUVService");
        // A refused removal check stops the removal before any change: warning, groups and
        // principal kept, object valid.
        refusing.Refuse(kTriggerCheckRemoval);
        EXPECT_EQ(LabLogOf([&] { service->Remove(false); }),
                  LoggedWarning("Not all conditions are satisfied for the removal of "
                                "'svc/pc2.lab.test@LAB.TEST'."));
        EXPECT_EQ(Values(kMailDn, "member").size(), 2u);
        EXPECT_NE(RealPrincipal("svc/pc2.lab.test"), nullptr);
        EXPECT_TRUE(service->IsValid());
        EXPECT_EQ(refusing.Suffixes(), std::vector<std::string>{"CHECK_REMOVAL"});
    }

    // "administrators" would lose its last member: the directory refuses,
    // after the service left "mail".
    TriggerRecorder passing(*core, "CNUVService");
    // The service becomes the only administrator, so removing it would empty the entry.
    lab->Modify("dn: " + kAdministratorsDn + "\nchangetype: modify\nreplace: member\nmember: " +
                MemberDn("svc/pc2.lab.test") + "\n");
    // The directory refuses that removal; mail has lost the service already, while the principal,
    // the administrators entry and the task queue stay, and the triggers stop after DO_REMOVING.
    EXPECT_NE(ErrorOf([&] { service->Remove(false); }), "");
    EXPECT_THAT(Values(kMailDn, "member"), ElementsAre(DirectoryLab::kAdminDn));
    EXPECT_THAT(Values(kAdministratorsDn, "member"), ElementsAre(MemberDn("svc/pc2.lab.test")));
    EXPECT_NE(RealPrincipal("svc/pc2.lab.test"), nullptr);
    EXPECT_THAT(AclTasks(), IsEmpty());
    EXPECT_EQ(passing.Suffixes(), (std::vector<std::string>{"CHECK_REMOVAL", "DO_REMOVING"}));
}

} // namespace

