// Groups of administrators against the lab's slapd and KDC, through the real
// modules and bundles: directly (0x303) and over the daemon path (0x305),
// where the "nuv-rpc" stand-in plays the daemon (it records "rpc-agroup-mod"
// and changes nothing). The seed's "administrators" and "hostadders" list
// the administrator; each test puts them back. Members are compared as the
// strings the code builds.
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVObjects.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

const std::string kAdmin = DirectoryLab::kAdmin;
const std::string kAdminDn = DirectoryLab::kAdminDn;
const std::string kAlice = DirectoryLab::kUser;
const std::string kAliceDn = DirectoryLab::kUserDn;

std::string GroupDn(const std::string& rdn) { return LabSeed::Dn(rdn, "ou=nuv-config"); }
const std::string kAdministratorsDn = GroupDn("cn=administrators");

std::string MemberDn(const std::string& principal)
{
    return LabSeed::Dn("uid=" + principal, "ou=users");
}

class AdmGroupLabTest : public SeededLabTest {
protected:
    void TearDown() override
    {
        if (lab != nullptr)
            ResetAdminGroups();
        SeededLabTest::TearDown();
    }

    // "administrators" on a new administrator's bundle with the flags.
    std::unique_ptr<CNUVAdmGroup> Administrators(unsigned flags)
    {
        bundle = AdminBundle(flags);
        auto group = std::make_unique<CNUVAdmGroup>(bundle);
        EXPECT_TRUE(group->Get("", 0, false));
        return group;
    }

    // Adds member values to an entry as root.
    void AddValues(const std::string& dn, const std::vector<std::string>& members)
    {
        std::string ldif = "dn: " + dn + "\nchangetype: modify\nadd: member\n";
        for (const std::string& member : members)
            ldif += "member: " + member + "\n";
        lab->Modify(ldif);
    }

    // Users of these names, with uids from 2621 on.
    void SeedUsers(const std::vector<std::string>& names)
    {
        unsigned uid = 2621;
        for (const std::string& name : names)
            seed->Entry(ChildDn("uid", name, std::string("ou=users,") + DirectoryLab::kBaseDn),
                        "objectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                        "objectClass: x-nuv-user\nuid: " + name + "\ncn: b\nsn: b\nuidNumber: " +
                            std::to_string(uid++) + "\ngidNumber: 2500\nhomeDirectory: /home/b\n");
    }

    std::vector<std::string> Members(const std::string& dn = kAdministratorsDn)
    {
        return Values(dn, "member");
    }

    // The modifications that slapd carried out while `body` ran.
    int ModifiesOf(const std::function<void()>& body)
    {
        return Occurrences(OperationsOf(bundle, body), " MOD dn=");
    }
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(AdmGroupLabTest, GroupsAreReadByName)
{
    seed->Entry(GroupDn("cn=plain"), "objectClass: organizationalRole\ncn: plain\n");
    bundle = AdminBundle(kDirectKadmFlags);
    CNUVAdmGroup group(bundle);
    EXPECT_EQ(group.kind(), "NUV_DOMAIN_ADM_GROUP");
    EXPECT_EQ(group.base(), std::string("ou=nuv-config,") + DirectoryLab::kBaseDn);
    EXPECT_FALSE(group.IsValid());

    for (const char* name : {"", "hostadders"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(group.Get(name, 0, false)); }), "");
        EXPECT_EQ(group.name(), *name == '\0' ? "administrators" : name);
        EXPECT_EQ(group.entity()->dn, GroupDn("cn=" + group.name()));
    }

    // No entry of that name: no group and nothing to say.
    for (const bool quiet : {true, false}) {
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group.Get("nosuch", 0, quiet)); }), "");
        EXPECT_FALSE(group.IsValid());
    }
    // An entry of another class is reported.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group.Get("plain", 0, true)); }), "");
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group.Get("plain", 0, false)); }),
              LoggedError("Object group of administrators 'plain' not found."));
}

// A name is one RDN value, never a part of the DN.
TEST_F(AdmGroupLabTest, ANameWithACommaNamesItsOwnEntry)
{
    seed->Entry(GroupDn("cn=a\\,b"), "objectClass: groupOfNames\ncn: a,b\nmember: " + kAdminDn +
                                         "\n");
    bundle = AdminBundle(kDirectKadmFlags);
    CNUVAdmGroup group(bundle);
    ASSERT_TRUE(group.Get("a,b", 0, false));
    EXPECT_EQ(group.name(), "a,b");
    nuv_string_list members;
    group.members(members);
    EXPECT_THAT(members, ElementsAre(kAdmin));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group.Get("a,ou=nuv-config", 0, false)); }), "");
}

TEST_F(AdmGroupLabTest, MembersByDnAndByPrincipal)
{
    AddValues(kAdministratorsDn, {kAliceDn, MemberDn("http/pc1.lab.test")});
    const auto group = Administrators(kDirectKadmFlags);

    nuv_string_list dns = {"zz"};
    group->GetLDAPMembers(dns);
    EXPECT_THAT(dns, ElementsAre(kAdminDn, kAliceDn, MemberDn("http/pc1.lab.test"), "zz"));
    // What the list held is turned as well.
    nuv_string_list principals = {"uid=zz,ou=x"};
    group->members(principals);
    EXPECT_THAT(principals, ElementsAre(kAdmin, kAlice, "http/pc1.lab.test", "zz"));

    EXPECT_TRUE(group->IsMember(kAdmin));
    EXPECT_TRUE(group->IsMember("http/pc1.lab.test"));
    // The server matches uid without regard to case.
    EXPECT_TRUE(group->IsMember("Admin/admin"));
    EXPECT_FALSE(group->IsMember("http/pc1"));

    CNUVAdmGroup unread(bundle);
    const std::vector<std::function<void()>> uses = {
        [&] { unread.GetLDAPMembers(dns); }, [&] { unread.members(dns); },
        [&] { unread.IsMember(kAdmin); },    [&] { unread.AddMember(kAlice); },
        [&] { unread.RmMember(kAdmin); }};
    for (const auto& use : uses)
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(use), "Check error NUV object isn't valid.");
}

// ---------------------------------------------------------------------------
// Adding and taking out members

TEST_F(AdmGroupLabTest, AnExistingUserIsAddedOnce)
{
    const auto group = Administrators(kDirectKadmFlags);
    TriggerRecorder triggers(*core, "CNUVAdmGroup");
    EXPECT_EQ(LabLogOf([&] { EXPECT_EQ(ModifiesOf([&] { group->AddMember(kAlice); }), 1); }),
              "Modifying object group of administrators 'administrators': adding member '" +
                  kAliceDn + "'...\n");
    EXPECT_THAT(Members(), ElementsAre(kAdminDn, kAliceDn));
    EXPECT_TRUE(group->IsMember(kAlice));
    EXPECT_EQ(triggers.Suffixes("administrators"), std::vector<std::string>{"MODIFIED"});

    triggers.fired.clear();
    EXPECT_EQ(LabLogOf([&] { EXPECT_EQ(ModifiesOf([&] { group->AddMember(kAlice); }), 0); }),
              "");
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(AdmGroupLabTest, OnlyExistingPrincipalsOfTheirKindAreAdded)
{
    seed->Principal("http/pc1.lab.test");
    seed->User("ops/x", 2620); // a user's entry, but the name is a service's
    const auto group = Administrators(kDirectKadmFlags);
    const struct {
        const char* principal;
        std::string log; // "" for a member added
    } cases[] = {
        {"http/pc1.lab.test", ""},
        {"nobody", LoggedWarning("Object user 'nobody' not found.")},
        {"http/pc9", LoggedWarning("Object service 'http/pc9.lab.test' not found.")},
        {"ops/x", LoggedWarning("Object service 'ops/x.lab.test' not found.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.principal);
        const std::vector<std::string> before = Members();
        const std::string log = LabLogOf([&] { group->AddMember(c.principal); });
        if (c.log.empty()) {
            EXPECT_THAT(log, HasSubstr("adding member '" + MemberDn(c.principal) + "'"));
            EXPECT_THAT(Members(), ElementsAre(kAdminDn, MemberDn(c.principal)));
        } else {
            EXPECT_EQ(log, c.log);
            EXPECT_EQ(Members(), before);
        }
    }
}

// In maintenance mode a user of any name is found; the member that names it
// is still its own entry, whose DN the directory matches to that value.
TEST_F(AdmGroupLabTest, AMemberNameIsOneValueOfItsDn)
{
    seed->Entry(LabSeed::Dn("uid=b\\,c", "ou=users"),
                "objectClass: inetOrgPerson\nobjectClass: posixAccount\nobjectClass: x-nuv-user\n"
                "uid: b,c\ncn: b\nsn: b\nuidNumber: 2621\ngidNumber: 2500\n"
                "homeDirectory: /home/b\n");
    const auto group = Administrators(kDirectKadmFlags);
    core->SetMaintenanceMode(true);
    group->AddMember("b,c");
    core->SetMaintenanceMode(false);
    EXPECT_EQ(Members().size(), 2u);
    EXPECT_EQ(ChildDns(std::string("ou=nuv-config,") + DirectoryLab::kBaseDn,
                       "(member=uid=b\\5c,c,ou=users," + std::string(DirectoryLab::kBaseDn) + ")"),
              std::vector<std::string>{kAdministratorsDn});
}

// Members whose names hold the characters that a DN escapes come back as
// they were named, from the entry and from the record, whichever way slapd
// spells their DNs; the record loads them back.
TEST_F(AdmGroupLabTest, MemberNamesComeBackAsTheyWereGiven)
{
    const std::vector<std::string> names = {"b+c", "b,c", "b=c"};
    SeedUsers(names);
    auto group = Administrators(kDirectKadmFlags);
    core->SetMaintenanceMode(true);
    for (const std::string& name : names)
        group->AddMember(name);
    core->SetMaintenanceMode(false);
    ASSERT_EQ(Members().size(), 4u);

    group = Administrators(kDirectKadmFlags);
    std::list<std::string> principals;
    group->members(principals);
    principals.sort();
    EXPECT_THAT(principals, ElementsAre(kAdmin, "b+c", "b,c", "b=c"));
    std::ostringstream out;
    group->Save(out, false);
    EXPECT_EQ(out.str(), "<<{ NUVObject: NUV_DOMAIN_ADM_GROUP\nName=administrators\n"
                         "Member=b+c\nMember=b,c\nMember=b=c\n>>}\n");

    ResetAdminGroups();
    group = Administrators(kDirectKadmFlags);
    std::istringstream in(out.str());
    unsigned long line = 0;
    core->SetMaintenanceMode(true);
    group->Load(in, line, false);
    core->SetMaintenanceMode(false);
    group = Administrators(kDirectKadmFlags);
    principals.clear();
    group->members(principals);
    principals.sort();
    EXPECT_THAT(principals, ElementsAre(kAdmin, "b+c", "b,c", "b=c"));
}

// The server spells the member DNs of such names with hex escapes ("b,c" as
// "b\2Cc"): a group read afresh still finds each member, adds it no second
// time and takes it out, so that no later user of the name inherits it.
TEST_F(AdmGroupLabTest, MembersWhoseNamesAreEscapedAreFoundAndTakenOut)
{
    const std::vector<std::string> names = {"b,c", "b+c", "b=c", "b;c", "b<c>", "b\"c", "b\\c",
                                            "#b"};
    SeedUsers(names);
    core->SetMaintenanceMode(true);
    auto group = Administrators(kDirectKadmFlags);
    for (const std::string& name : names)
        group->AddMember(name);
    ASSERT_EQ(Members().size(), names.size() + 1);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        group = Administrators(kDirectKadmFlags);
        EXPECT_TRUE(group->IsMember(name));
        EXPECT_EQ(ErrorOf([&] { group->AddMember(name); }), "");
        group->RmMember(name);
        EXPECT_FALSE(group->IsMember(name));
        group = Administrators(kDirectKadmFlags);
        EXPECT_FALSE(group->IsMember(name));
    }
    core->SetMaintenanceMode(false);
    EXPECT_THAT(Members(), ElementsAre(kAdminDn));
}

// The server matches uid values by their rule, without regard to case and
// to blanks at either end, so a group that lists "uid=Casey" or
// "uid=cody\20" holds that user for it and its ACLs: so it does here, an
// addition finds the user there already, and the removal takes out the
// value as listed, so that no later user of the name inherits it.
TEST_F(AdmGroupLabTest, AMemberListedAsTheServerMatchesItIsThatMember)
{
    struct Case {
        const char* listed; // the member's RDN as the group lists it
        const char* user;
    };
    const Case cases[] = {
        {"uid=Casey", "casey"}, {"uid=cody\\20", "cody"}, {"uid=\\20cleo", "cleo"}};
    SeedUsers({"casey", "cody", "cleo"});
    const std::string users = ",ou=users," + std::string(DirectoryLab::kBaseDn);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        ResetAdminGroups();
        AddValues(kAdministratorsDn, {c.listed + users});
        // The server's own rule says so.
        ASSERT_EQ(ChildDns(std::string("ou=nuv-config,") + DirectoryLab::kBaseDn,
                           "(member=" + MemberDn(c.user) + ")"),
                  std::vector<std::string>{kAdministratorsDn});
        auto group = Administrators(kDirectKadmFlags);
        EXPECT_TRUE(group->IsMember(c.user));
        EXPECT_EQ(ErrorOf([&] { group->AddMember(c.user); }), "");
        EXPECT_EQ(Members().size(), 2u);
        group->RmMember(c.user);
        EXPECT_FALSE(group->IsMember(c.user));
        EXPECT_THAT(Members(), ElementsAre(kAdminDn));
    }
}

// A user named by its uid is a member by its name: no entry of the
// directory is named by the number.
TEST_F(AdmGroupLabTest, AUserGivenByItsUidIsAddedByItsName)
{
    for (const unsigned flags : {kDirectKadmFlags, kDaemonKadmFlags}) {
        SCOPED_TRACE(flags);
        const auto group = Administrators(flags);
        Rpc() = RpcRecord();
        group->AddMember("2501");
        if (flags == kDirectKadmFlags) {
            EXPECT_THAT(Members(), ElementsAre(kAdminDn, kAliceDn));
            ResetAdminGroups();
        } else {
            ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-agroup-mod"});
            EXPECT_EQ(Rpc().requests[0].Arg("member"), kAlice);
        }
    }
}

TEST_F(AdmGroupLabTest, TakingOutMembers)
{
    AddValues(kAdministratorsDn, {MemberDn("gone"), kAliceDn});
    seed->Entry(GroupDn("cn=solo"), "objectClass: groupOfNames\ncn: solo\nmember: " + kAdminDn +
                                        "\n");
    const auto group = Administrators(kDirectKadmFlags);
    TriggerRecorder triggers(*core, "CNUVAdmGroup");

    // No user "gone" exists: it is taken out all the same.
    EXPECT_THAT(LabLogOf([&] { group->RmMember("gone"); }),
                HasSubstr("removing member '" + MemberDn("gone") + "'..."));
    EXPECT_THAT(Members(), ElementsAre(kAdminDn, kAliceDn));
    EXPECT_FALSE(group->IsMember("gone"));
    EXPECT_EQ(triggers.Suffixes(), std::vector<std::string>{"MODIFIED"});

    triggers.fired.clear();
    EXPECT_EQ(ModifiesOf([&] { group->RmMember("bob"); }), 0);
    EXPECT_THAT(triggers.fired, IsEmpty());

    // A groupOfNames keeps one member at least: the directory's refusal
    // passes on and the group stays as it was, here and in the object.
    CNUVAdmGroup solo(bundle);
    ASSERT_TRUE(solo.Get("solo", 0, false));
    EXPECT_THAT(ErrorOf([&] { solo.RmMember(kAdmin); }), HasSubstr("bject class violation"));
    EXPECT_THAT(Members(GroupDn("cn=solo")), ElementsAre(kAdminDn));
    EXPECT_TRUE(solo.IsMember(kAdmin));
    EXPECT_THAT(triggers.fired, IsEmpty());
}

TEST_F(AdmGroupLabTest, GroupsOfAdministratorsAreNeverRemoved)
{
    const auto group = Administrators(kDirectKadmFlags);
    TriggerRecorder triggers(*core, "CNUVAdmGroup");
    const std::vector<std::function<void()>> refused = {
        [&] { group->Remove(false); }, [&] { group->Remove(true); },
        [&] { group->CheckRemoval(false); }};
    for (const auto& refusal : refused)
        EXPECT_EQ(ErrorOfClass<ENUVError>(refusal), "Group of administrators can not be removed.");
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group->CheckRemoval(true)); }), "");
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_THAT(Members(), ElementsAre(kAdminDn));
}

TEST_F(AdmGroupLabTest, OverTheDaemonEachChangeIsOneRequestAndARead)
{
    const auto group = Administrators(kDaemonFlags);
    RpcRecord& rpc = Rpc();
    TriggerRecorder triggers(*core, "CNUVAdmGroup");

    // The stand-in changes nothing: what the daemon would have done is done
    // as root, and the object learns it from its read.
    AddValues(kAdministratorsDn, {kAliceDn});
    const std::string added = OperationsOf(bundle, [&] { group->AddMember(kAlice); });
    EXPECT_EQ(Occurrences(added, " MOD dn="), 0);
    EXPECT_THAT(added, HasSubstr("SRCH base=\"" + kAdministratorsDn + "\" scope=0"));
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-agroup-mod"});
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"agroup", "administrators"}, {"member", kAlice}}));
    EXPECT_TRUE(group->IsMember(kAlice));
    EXPECT_EQ(triggers.Suffixes(), std::vector<std::string>{"MODIFIED"});

    rpc.requests.clear();
    group->RmMember(kAdmin);
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-agroup-mod"});
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"agroup", "administrators"}, {"member", kAdmin},
                                       {"rm", "1"}}));

    rpc.refusals["rpc-agroup-mod"] = "refused";
    triggers.fired.clear();
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { group->RmMember(kAlice); }), "RPC error: refused");
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_THAT(Members(), ElementsAre(kAdminDn, kAliceDn));
}

// ---------------------------------------------------------------------------
// The backup record

TEST_F(AdmGroupLabTest, TheRecordLeavesTheBuiltInAdministratorOut)
{
    AddValues(kAdministratorsDn, {MemberDn("http/pc1.lab.test"), kAliceDn});
    const auto group = Administrators(kDirectKadmFlags);
    std::ostringstream out;
    EXPECT_EQ(LabLogOf([&] { group->Save(out, true); }),
              "Storing group of administrators...\n");
    EXPECT_EQ(out.str(), "<<{ NUVObject: NUV_DOMAIN_ADM_GROUP\nName=administrators\n"
                         "Member=alice\nMember=http/pc1.lab.test\n>>}\n");
}

TEST_F(AdmGroupLabTest, LoadingARecordAddsItsMembersUpToOneFoundNowhere)
{
    seed->Account("bob", 2602);
    seed->Account("carol", 2603);
    seed->Principal("http/pc1.lab.test");
    bundle = AdminBundle(kDirectKadmFlags);
    CNUVAdmGroup group(bundle);

    // bob, then a service of the old domain, then one found nowhere; carol
    // after it is not reached. The administrator, not listed, stays.
    std::istringstream in("Name=administrators\nMember=bob\nMember=http/pc1.old.test@OLD.TEST\n"
                          "Member=nosvc/pc1.old.test\nMember=carol\n>>}\n");
    unsigned long line = 1;
    std::string buf;
    int result = -1;
    const std::string log =
        LabLogOf([&] { result = group.InternalLoad(in, line, buf, false); });
    EXPECT_EQ(result, 2);
    EXPECT_THAT(log, HasSubstr(LoggedWarning("Object service 'nosvc/pc1.lab.test' not found.")));
    EXPECT_THAT(log, Not(HasSubstr("is loaded")));
    EXPECT_THAT(Members(), ElementsAre(kAdminDn, MemberDn("bob"), MemberDn("http/pc1.lab.test")));

    // A whole record through the frame.
    std::istringstream record("<<{ NUVObject: NUV_DOMAIN_ADM_GROUP\nName=administrators\n"
                              "Member=carol\nMember=bob\n>>}\n");
    line = 0;
    EXPECT_THAT(LabLogOf([&] { group.Load(record, line, false); }),
                HasSubstr("Object group of administrators 'administrators' is loaded."));
    EXPECT_EQ(line, 5u);
    EXPECT_THAT(Members(), ElementsAre(kAdminDn, MemberDn("bob"), MemberDn("http/pc1.lab.test"),
                                       MemberDn("carol")));

    // A group that is not there is not made.
    std::istringstream missing("Name=nosuch\nMember=bob\n>>}\n");
    line = 1;
    EXPECT_EQ(group.InternalLoad(missing, line, buf, false), 2);
    EXPECT_TRUE(ChildDns(std::string("ou=nuv-config,") + DirectoryLab::kBaseDn, "(cn=nosuch)")
                    .empty());
}

} // namespace
