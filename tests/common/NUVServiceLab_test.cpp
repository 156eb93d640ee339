// Kerberos services against the lab's KDC, kadmind and slapd, through the
// real modules and bundles: directly with Kerberos administration (0x303)
// and over the daemon path (0x305), where the "nuv-rpc" stand-in answers
// "rpc-princ-get" with a real principal or with nothing (the server side
// lies outside the system). Principals come from kadmin.local, service
// groups are groupOfNames entries seeded as root; kadmind's log shows what
// the code asked it.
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

std::string ConfigDn(const std::string& rdn) { return LabSeed::Dn(rdn, "ou=nuv-config"); }

std::string MemberDn(const std::string& principal)
{
    return LabSeed::Dn("uid=" + principal, "ou=users");
}

class ServiceLabTest : public SeededLabTest {
protected:
    void TearDown() override
    {
        if (lab != nullptr)
            ResetAdminGroups();
        SeededLabTest::TearDown();
    }

    // A service object on a new administrator's bundle with the flags.
    std::unique_ptr<CNUVService> Service(unsigned flags)
    {
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVService>(bundle);
    }

    // What kadmind logged while `body` ran.
    std::string KadminLog(const std::function<void()>& body)
    {
        const auto mark = lab->Mark();
        body();
        return lab->LogSince(Daemon::Kadmind, mark);
    }
    // How many requests it logged.
    int KadminRequests(const std::function<void()>& body)
    {
        return Occurrences(KadminLog(body), "Request:");
    }

    // The principal as the real kadm5 module reads it.
    CNUVKrbPrincipalPtr RealPrincipal(const std::string& name)
    {
        return AdminBundle(kDirectKadmFlags)->kadm5()->PrincipalGet(name);
    }

    // A groupOfNames entry below ou=nuv-config listing `members`.
    void SeedGroup(const std::string& cn, const std::vector<std::string>& members)
    {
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
                core->SetMaintenanceMode(maintenance);
                const std::string error =
                    ErrorOfClass<ENUVError>([&] { service->Create(c.name); });
                EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << error;
            }
            core->SetMaintenanceMode(false);
        }
    }
    EXPECT_THAT(Rpc().requests, IsEmpty());
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// In maintenance mode a name that the check refuses is looked up as it is.
TEST_F(ServiceLabTest, MaintenanceLooksARefusedNameUpAsGiven)
{
    seed->Principal("svc/PC1");
    const auto direct = Service(kDirectKadmFlags);
    core->SetMaintenanceMode(true);
    EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(direct->Get("svc/PC1", 0, false)); }), "");
    EXPECT_EQ(direct->name(), "svc/PC1@LAB.TEST");
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(direct->Get("nosl", 0, false)); }),
              LoggedWarning("Object service 'nosl' not found."));

    const auto daemon = Service(kDaemonKadmFlags);
    EXPECT_FALSE(daemon->Get("nosl", 0, true));
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-princ-get"});
    EXPECT_EQ(Rpc().requests[0].Arg("name"), "nosl");
    core->SetMaintenanceMode(false);
}

TEST_F(ServiceLabTest, AMissingServiceIsAWarningUnlessQuiet)
{
    const auto service = Service(kDirectKadmFlags);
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
    rpc.answers["rpc-princ-get"] = {{"name", real->name}, {"principal", princ2str(real)}};

    EXPECT_EQ(KadminRequests([&] { EXPECT_TRUE(service->Get("http/pc1", 0, false)); }), 0);
    EXPECT_EQ(service->name(), "http/pc1.lab.test@LAB.TEST");
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-princ-get"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"name", "http/pc1.lab.test"}}));

    // The daemon no longer knows it: a re-read leaves no record behind.
    rpc.answers["rpc-princ-get"] = {};
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(service->Refresh(-1, false)); }),
              LoggedWarning("Object service 'http/pc1.lab.test@LAB.TEST' not found."));
    EXPECT_FALSE(service->IsValid());
    EXPECT_EQ(rpc.requests.back().Arg("name"), "http/pc1.lab.test@LAB.TEST");

    rpc.refusals["rpc-princ-get"] = "refused";
    for (const bool quiet : {true, false}) {
        EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { service->Get("http/pc1", 0, quiet); }),
                  "RPC error: refused")
            << quiet;
    }
}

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
    const AtScopeExit dropPolicy([&] { lab->KadminLocal("delpol -force default"); });
    const auto service = Service(kDirectKadmFlags);
    TriggerRecorder triggers(*core, "CNUVService");
    seed->AdoptPrincipal("svc/pc2.lab.test");

    std::string asked;
    EXPECT_THAT(LabLogOf([&] { asked = KadminLog([&] { service->Create("svc/pc2@LAB.TEST"); }); }),
                HasSubstr("Creating object service 'svc/pc2.lab.test'...\n"));
    EXPECT_EQ(Occurrences(asked, "Request: kadm5_create_principal, svc/pc2.lab.test@LAB.TEST"), 1);
    EXPECT_EQ(Occurrences(asked, "Request: kadm5_randkey_principal, svc/pc2.lab.test@LAB.TEST"),
              1);
    EXPECT_TRUE(service->IsValid());
    EXPECT_EQ(service->name(), "svc/pc2.lab.test");
    EXPECT_EQ(triggers.Suffixes("svc/pc2.lab.test"), std::vector<std::string>{"ADDED"});

    const std::string made = lab->KadminLocal("getprinc svc/pc2.lab.test");
    EXPECT_THAT(made, HasSubstr("Policy: [none]"));
    EXPECT_THAT(made, HasSubstr("Number of keys:"));
    EXPECT_THAT(lab->KadminLocal("getstrs svc/pc2.lab.test"), HasSubstr("nuv_account: service"));
    ASSERT_TRUE(service->Get("svc/pc2", 0, false));

    // The module's refusal of a principal that exists passes on, after the
    // notice; nothing is committed.
    triggers.fired.clear();
    EXPECT_THAT(ErrorOf([&] { service->Create("svc/pc2"); }), HasSubstr("svc/pc2.lab.test"));
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(ServiceLabTest, OverTheDaemonACreationIsOneRequestWithoutRealm)
{
    const auto service = Service(kDaemonFlags);
    TriggerRecorder triggers(*core, "CNUVService");
    EXPECT_EQ(KadminRequests([&] { service->Create("svc/pc2@LAB.TEST"); }), 0);
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-service-add"});
    EXPECT_EQ(Rpc().requests[0].args, (nuv_rpc_request::values{{"svc", "svc/pc2.lab.test"}}));
    EXPECT_TRUE(service->IsValid());
    EXPECT_EQ(service->name(), "svc/pc2.lab.test");
    EXPECT_EQ(triggers.Suffixes(), std::vector<std::string>{"ADDED"});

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
        EXPECT_EQ(line, 3u);
        EXPECT_TRUE(service->IsValid());
        EXPECT_EQ(triggers.Suffixes(),
                  present ? std::vector<std::string>{} : std::vector<std::string>{"ADDED"});
        EXPECT_EQ(created > 1, !present) << created; // a read, or a read and the creation
        EXPECT_THAT(lab->KadminLocal("getstrs http/pc1.lab.test"),
                    HasSubstr("nuv_account: service"));
    }

    // Nothing but the name is written; the read gave it its realm.
    ASSERT_TRUE(service->Get("http/pc1", 0, false));
    std::ostringstream out;
    EXPECT_EQ(LabLogOf([&] { service->Save(out, true); }),
              "Storing service 'http/pc1.lab.test@LAB.TEST'...\n");
    EXPECT_EQ(out.str(),
              "<<{ NUVObject: NUV_DOMAIN_SERVICE\nName=http/pc1.lab.test@LAB.TEST\n>>}\n");
}

} // namespace
