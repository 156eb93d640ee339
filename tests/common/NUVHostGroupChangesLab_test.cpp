// Creating, changing, removing and restoring host groups against the lab's
// slapd through the real LDAP module and real bundles, directly and over
// the daemon path, where the "nuv-rpc" stand-in records "rpc-hgroup-set"
// and "rpc-remove-object" (their server side lies outside the system). The
// lab's three built-in groups are put back as the seed has them after each
// test; groups made by a test go with it.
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
#include "NUVHost.h"
#include "NUVUser.h"
#include "TriggerRecorder.h"
#include "UserChangesLab.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// A fixture built on UserChangesLabTest gives each test a CNUVHostGroup over a fresh administrator
// bundle, opened either directly on the directory or through the daemon. Tests act on the group,
// then check the outcome in several ways: the directory entries through Values and Exists, the
// triggers through TriggerRecorder, writes and operations through WritesOf and OperationsOf, and
// the recorded RPC requests. TearDown first drops the bundle, then deletes every host-group entry
// except the three built-ins. It then re-adds any built-in that is missing and strips the
// built-ins' description and member hosts.
const std::string kHosts = std::string("ou=hosts,") + DirectoryLab::kBaseDn;
const char* const kBuiltIns[] = {"Domain Computers", "Domain Controllers", "Domain File Servers"};

std::string GroupDn(const std::string& name) { return ChildDn("cn", name, kHosts); }

class HostGroupChangesLabTest : public UserChangesLabTest {
protected:
    void TearDown() override
    {
        if (lab != nullptr) {
            bundle.reset();
            // The filter matches host groups under ou=hosts but skips the three built-in names, so
            // only groups a test made are deleted here.
            for (const std::string& dn :
                 ChildDns(kHosts, "(&(objectClass=x-nuv-host-group-object)"
                                  "(!(cn=Domain Computers))(!(cn=Domain Controllers))"
                                  "(!(cn=Domain File Servers)))"))
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
            for (const char* name : kBuiltIns) {
                // A test may delete a built-in group, for example to check its restore from a
                // backup record, so it is re-added before being reset.
                if (!Exists(GroupDn(name)))
                    lab->Modify("dn: " + GroupDn(name) + "\nchangetype: add\nobjectClass: top\n"
                                "objectClass: x-nuv-host-group-object\ncn: " + name + "\n");
                // In LDIF, a "replace" with no values removes the attribute entirely, so each
                // built-in ends with no description and no member hosts, whatever the test wrote.
                lab->Modify("dn: " + GroupDn(name) + "\nchangetype: modify\nreplace: "
                            "description\n-\nreplace: x-nuv-hosts\n");
            }
        }
        UserChangesLabTest::TearDown();
    }

    // Each call replaces the fixture's bundle, so OperationsOf(bundle, ...) watches the bundle of
    // the most recently made group.
    std::unique_ptr<CNUVHostGroup> Group(unsigned flags)
    {
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVHostGroup>(bundle);
    }

    // A failed Get is reported with the group's name but does not stop the test; the group comes
    // back either way.
    std::unique_ptr<CNUVHostGroup> Loaded(unsigned flags, const std::string& name)
    {
        auto group = Group(flags);
        EXPECT_TRUE(group->Get(name, 1, false)) << name;
        return group;
    }

    // A base-scope search with (objectClass=*) returns nothing only when the entry itself is
    // absent.
    bool Exists(const std::string& dn) const
    {
        return !lab->Search(dn, "(objectClass=*)", "base").empty();
    }

    // The allowed host groups of a user, as root reads them.
    std::vector<std::string> AllowedGroups(const std::string& user) const
    {
        return Values(UserDn(user), "x-nuv-allowed-host-groups");
    }
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(HostGroupChangesLabTest, CreatedDirectlyOrOverTheDaemon)
{
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags);
        // The same checks run on both paths; only the ADD count and the branch below differ.
        const bool direct = flags == kDirectFlags;
        auto group = Group(flags);
        TriggerRecorder rec(*core, "CNUVHostGroup");
        const std::string ops = OperationsOf(bundle, [&] { group->Create("Lab", ""); });
        // On the daemon path the object writes nothing itself: zero LDAP ADDs, and the "ADDED"
        // trigger still fires below.
        EXPECT_EQ(Occurrences(ops, " ADD dn="), direct ? 1 : 0);
        EXPECT_TRUE(group->IsValid());
        EXPECT_EQ(group->level(), 1);
        EXPECT_EQ(group->name(), "Lab");
        EXPECT_EQ(group->desc(), "");
        EXPECT_THAT(rec.Suffixes(), ElementsAre("ADDED"));
        if (direct) {
            EXPECT_THAT(Values(GroupDn("Lab"), "objectClass"),
                        ElementsAre("top", "x-nuv-host-group-object"));
            EXPECT_THAT(Values(GroupDn("Lab"), "description"), IsEmpty());
            // No look first: the directory refuses a name that is taken.
            auto again = Group(flags);
            EXPECT_THAT(ErrorOf([&] { again->Create("Lab", "d"); }), HasSubstr("exists"));
            EXPECT_FALSE(again->IsValid());
        } else {
            // A create request carries only the group name and description, with no setmask,
            // unlike the update requests further down.
            ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-hgroup-set"});
            EXPECT_EQ(Rpc().requests[0].args,
                      (nuv_rpc_request::values{{"hgroup", "Lab"}, {"desc", ""}}));
        }
    }
}

// The object already holds "Domain Computers", yet Create gives it the new name; the name check
// still applies, so "1abc" is refused.
TEST_F(HostGroupChangesLabTest, AnObjectThatHeldABuiltInGroupCreatesAnother)
{
    auto group = Loaded(kDirectFlags, "Domain Computers");
    group->Create("Lab", "the lab");
    EXPECT_EQ(group->name(), "Lab");
    EXPECT_THAT(Values(GroupDn("Lab"), "description"), ElementsAre("the lab"));
    // The new name is still checked.
    EXPECT_THAT(ErrorOfClass<ENUVError>([&] { group->Create("1abc", ""); }),
                HasSubstr("Incorrect name of object host group '1abc'."));
}

// ---------------------------------------------------------------------------
// Update

TEST_F(HostGroupChangesLabTest, UpdateLeavesOutWhatIsAsItWas)
{
    seed->HostGroup("desks", "description: x\nx-nuv-hosts: pc1.lab.test\n"
                             "x-nuv-hosts: pc2.lab.test\n");
    const std::string dn = GroupDn("desks");
    // Same hosts as the seed, reordered and with pc1 doubled: the row using it expects zero
    // writes, so hosts are compared as a set.
    const nuv_string_list same = {"pc2.lab.test", "pc1.lab.test", "pc1.lab.test"};
    // mask selects which fields Update applies, as the rows show: 0x1 name, 0x4 description, 0x8
    // hosts. writes is the number of directory writes expected.
    struct Case {
        const char* what;
        unsigned mask;
        std::string desc;
        nuv_string_list hosts;
        int writes;
        std::vector<std::string> descAfter;
        std::vector<std::string> hostsAfter;
    };
    // Rows run in order on one object and one entry, so each starts from the state the previous
    // row left. "'' over ''" writes nothing because the row before already cleared "x". "an empty
    // list" still expects "y", set by "doubles".
    const Case cases[] = {
        {"the same name", 0x1, "", {}, 0, {"x"}, {"pc1.lab.test", "pc2.lab.test"}},
        {"hosts reordered and doubled", 0x8, "", same, 0, {"x"}, {"pc1.lab.test", "pc2.lab.test"}},
        {"'' over 'x'", 0x4, "", {}, 1, {}, {"pc1.lab.test", "pc2.lab.test"}},
        {"'' over ''", 0x4, "", {}, 0, {}, {"pc1.lab.test", "pc2.lab.test"}},
        {"doubles", 0xC, "y", {"pc3.lab.test", "pc3.lab.test", "pc1.lab.test"}, 1, {"y"},
         {"pc1.lab.test", "pc3.lab.test"}},
        {"an empty list", 0x8, "", {}, 1, {"y"}, {}},
    };
    auto group = Loaded(kDirectFlags, "desks");
    TriggerRecorder rec(*core, "CNUVHostGroup");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.fired.clear();
        std::string log;
        EXPECT_EQ(WritesOf([&] {
                      // Even a call that writes nothing logs the modification and fires
                      // "MODIFIED", as the checks below require of every row.
                      log = LabLogOf([&] { group->Update(c.mask, "desks", c.desc, c.hosts); });
                  }),
                  c.writes);
        EXPECT_THAT(log, HasSubstr("Modifying object host group 'desks'..."));
        EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED"));
        EXPECT_EQ(Values(dn, "description"), c.descAfter);
        EXPECT_EQ(Values(dn, "x-nuv-hosts"), c.hostsAfter);
        EXPECT_EQ(group->name(), "desks");
    }

    rec.fired.clear();
    EXPECT_EQ(WritesOf([&] {
                  EXPECT_THAT(ErrorOfClass<ENUVError>([&] {
                                  // 0xD is 0x1|0x4|0x8. Because one host name is refused, nothing
                                  // is written: not the rename, not the description, not the valid
                                  // host. No trigger fires and the entry keeps its DN.
                                  group->Update(0xD, "tables", "z", {"pc4.lab.test", "bad host!"});
                              }),
                              Not(IsEmpty()));
              }),
              0);
    EXPECT_THAT(rec.fired, IsEmpty());
    EXPECT_TRUE(Exists(dn));
}

TEST_F(HostGroupChangesLabTest, UpdateOverTheDaemon)
{
    seed->HostGroup("desks", "description: x\nx-nuv-hosts: pc1.lab.test\n");
    auto group = Loaded(kDaemonFlags, "desks");
    TriggerRecorder rec(*core, "CNUVHostGroup");
    const std::string ops = OperationsOf(bundle, [&] {
        // Hosts go out sorted and deduplicated ("pc2.lab.test, pc3.lab.test"), and the mask 0xD is
        // sent as "13".
        group->Update(0xD, "tables", "y", {"pc3.lab.test", "pc2.lab.test", "pc3.lab.test"});
        // Mask 0x4 sends only the description bit; the hosts field goes out empty even though a
        // host list was passed.
        group->Update(0x4, "ignored", "z", {"pc9.lab.test"});
    });
    // No LDAP modify happens on this path; the entry keeps description "x", as checked below.
    EXPECT_THAT(ops, Not(HasSubstr(" MOD ")));
    ASSERT_EQ(Rpc().Names(), (std::vector<std::string>{"rpc-hgroup-set", "rpc-hgroup-set"}));
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"hgroup", "desks"},
                                       {"setmask", "13"},
                                       {"name", "tables"},
                                       {"desc", "y"},
                                       {"hosts", "pc2.lab.test, pc3.lab.test"}}));
    EXPECT_EQ(Rpc().requests[1].args,
              (nuv_rpc_request::values{{"hgroup", "desks"},
                                       {"setmask", "4"},
                                       {"name", "ignored"},
                                       {"desc", "z"},
                                       {"hosts", ""}}));
    // The cached entry follows, under its old name; the directory is the
    // daemon's business.
    EXPECT_EQ(group->name(), "desks");
    EXPECT_EQ(group->desc(), "z");
    nuv_string_list hosts;
    group->hosts(hosts);
    EXPECT_THAT(hosts, ElementsAre("pc2.lab.test", "pc3.lab.test"));
    EXPECT_THAT(Values(GroupDn("desks"), "description"), ElementsAre("x"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));

    // A refused request raises ENUVRpcError with the daemon's text. The cached description stays
    // "z" and no further trigger fires.
    Rpc().refusals["rpc-hgroup-set"] = "no rights";
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { group->Update(0x4, "", "w", {}); }),
              "RPC error: no rights");
    EXPECT_EQ(group->desc(), "z");
    EXPECT_THAT(rec.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));
}

TEST_F(HostGroupChangesLabTest, ARenameGoesBackWhenTheDirectoryRefusesTheHosts)
{
    seed->HostGroup("desks", "x-nuv-hosts: pc1.lab.test\n");
    auto group = Loaded(kDirectFlags, "desks");
    // Added behind the object's back: its "+" is refused.
    lab->Modify("dn: " + GroupDn("desks") + "\nchangetype: modify\nadd: x-nuv-hosts\n"
                "x-nuv-hosts: pc2.lab.test\n");
    TriggerRecorder rec(*core, "CNUVHostGroup");
    EXPECT_THAT(ErrorOf([&] {
                    // 0x9 is name|hosts. The rename is undone when the host change fails: "desks"
                    // remains, "tables" does not, and no trigger fires.
                    group->Update(0x9, "tables", "", {"pc1.lab.test", "pc2.lab.test"});
                }),
                HasSubstr("exists"));
    EXPECT_TRUE(Exists(GroupDn("desks")));
    EXPECT_FALSE(Exists(GroupDn("tables")));
    EXPECT_EQ(group->name(), "desks");
    EXPECT_THAT(rec.fired, IsEmpty());
}

TEST_F(HostGroupChangesLabTest, ABuiltInGroupKeepsItsNameAndTakesTheRest)
{
    auto group = Loaded(kDirectFlags, "Domain Computers");
    // A built-in group refuses a rename (mask 0x1) with an ENUVError naming it.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->Update(0x1, "Desks", "", {}); }),
              "Can't change attribute of system object 'Domain Computers'");
    // Mask 0xC (description|hosts) is accepted on a built-in, and the same name passed here is not
    // applied anyway.
    group->Update(0xC, "Domain Computers", "every host", {"pc1.lab.test"});
    EXPECT_THAT(Values(GroupDn("Domain Computers"), "description"), ElementsAre("every host"));
    EXPECT_THAT(Values(GroupDn("Domain Computers"), "x-nuv-hosts"), ElementsAre("pc1.lab.test"));
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(HostGroupChangesLabTest, ABuiltInGroupIsNotRemoved)
{
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        auto group = Loaded(flags, "Domain File Servers");
        TriggerRecorder rec(*core, "CNUVHostGroup");
        // Removing a built-in logs exactly this warning and returns without an error, on both
        // paths.
        const std::string log = LabLogOf([&] { group->Remove(false); });
        EXPECT_EQ(log, LoggedWarning("System object Domain File Servers can not be removed"));
        EXPECT_TRUE(Exists(GroupDn("Domain File Servers")));
        EXPECT_TRUE(group->IsValid());
        EXPECT_THAT(rec.fired, IsEmpty());
    }
    // Neither path sends any RPC request for the built-in.
    EXPECT_THAT(Rpc().requests, IsEmpty());
}

TEST_F(HostGroupChangesLabTest, RemovedDirectlyTheUsersLoseItFirst)
{
    seed->HostGroup("desks", "x-nuv-hosts: pc1.lab.test\n");
    seed->Account("u1", 2951,
                  "x-nuv-allowed-host-groups: desks\nx-nuv-allowed-host-groups: other\n"
                  "x-nuv-allowed-hosts: pc1.lab.test\n");
    seed->Account("u2", 2952, "x-nuv-allowed-host-groups: desks\n");
    seed->Account("u3", 2953, "x-nuv-allowed-host-groups: other\n");
    auto group = Loaded(kDirectKadmFlags, "desks");
    TriggerRecorder rec(*core, "CNUVHostGroup");
    // Direct removal strips "desks" from u1 and u2 before the entry goes. u1 keeps its other group
    // and its allowed hosts, and u3 is untouched.
    group->Remove(false);
    EXPECT_FALSE(Exists(GroupDn("desks")));
    EXPECT_FALSE(group->IsValid());
    EXPECT_THAT(AllowedGroups("u1"), ElementsAre("other"));
    EXPECT_THAT(Values(UserDn("u1"), "x-nuv-allowed-hosts"), ElementsAre("pc1.lab.test"));
    EXPECT_THAT(AllowedGroups("u2"), IsEmpty());
    EXPECT_THAT(AllowedGroups("u3"), ElementsAre("other"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
}

// More users allow the group than one search returns to the administrator
// (slapd's 500): its removal takes it from every one of them. Where the
// listing cannot be had whole (the administrator limited to one entry a
// search), the removal stops before its first change, with the error
// naming the size limit.
TEST_F(HostGroupChangesLabTest, RemovalReachesEveryUserAllowingTheGroupOrChangesNothing)
{
    const std::string allowing = "(x-nuv-allowed-host-groups=desks)";
    // Each row of WholeListings seeds row.records users allowing "desks" and may set administrator
    // size limits in row.adminLimits.
    for (const WholeListing& row : WholeListings()) {
        SCOPED_TRACE(row.what);
        LabSeed rowSeed(*lab);
        rowSeed.HostGroup("desks");
        rowSeed.Users("al", row.records, 3000, "x-nuv-allowed-host-groups: desks\n");
        auto group = Loaded(kDirectFlags, "desks");
        const std::string error = ErrorUnderAdminLimits(row, [&] { group->Remove(false); });
        // Requesting attribute "1.1" asks LDAP for no attributes, so the listing holds only "dn:"
        // lines, one per user still allowing the group.
        const std::string listed = lab->Search(kUsers, allowing, "one", {"1.1"});
        // Either the group and every reference are gone, or, under the limits, the group stays and
        // all row.records users still allow it.
        EXPECT_EQ(Exists(GroupDn("desks")), row.adminLimits != nullptr);
        if (row.adminLimits == nullptr) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(listed, "");
        } else {
            EXPECT_THAT(error, HasSubstr("the server's size limit cuts the listing"));
            EXPECT_THAT(error, HasSubstr("olcLimits"));
            EXPECT_EQ(Occurrences(listed, "dn: "), row.records);
        }
    }
}

TEST_F(HostGroupChangesLabTest, RemovedOverTheDaemon)
{
    seed->HostGroup("desks");
    seed->User("u1", 2951, "x-nuv-allowed-host-groups: desks\n");
    auto group = Loaded(kDaemonFlags, "desks");
    TriggerRecorder rec(*core, "CNUVHostGroup");
    // Over the daemon only "rpc-remove-object" is sent. The entry and u1's reference stay, but the
    // object turns invalid and all three removal triggers fire.
    group->Remove(false);
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-remove-object"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"type", "NUV_HOST_GROUP"}, {"name", "desks"}}));
    EXPECT_FALSE(group->IsValid());
    EXPECT_TRUE(Exists(GroupDn("desks")));
    EXPECT_THAT(AllowedGroups("u1"), ElementsAre("desks"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
}

TEST_F(HostGroupChangesLabTest, ByNameTheGroupIsReadFirst)
{
    seed->User("u1", 2951, "x-nuv-allowed-host-groups: later\nx-nuv-allowed-host-groups: gone\n");
    auto group = Group(kDirectFlags);
    // The first Get fails because "later" does not exist yet. Remove(true) then finds the group
    // seeded after it, so removal reads it by name at that point.
    EXPECT_FALSE(group->Get("later", 0, true));
    seed->HostGroup("later");
    TriggerRecorder rec(*core, "CNUVHostGroup");
    group->Remove(true);
    EXPECT_FALSE(Exists(GroupDn("later")));
    EXPECT_THAT(AllowedGroups("u1"), ElementsAre("gone"));
    EXPECT_THAT(rec.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));

    rec.fired.clear();
    auto missing = Group(kDirectFlags);
    EXPECT_FALSE(missing->Get("gone", 0, true));
    // With "gone" absent, Remove(true) raises "not found" before any write, so u1 keeps "gone" and
    // no trigger fires.
    EXPECT_EQ(WritesOf([&] {
                  EXPECT_EQ(ErrorOfClass<ENUVError>([&] { missing->Remove(true); }),
                            "Object host group 'gone' not found.");
              }),
              0);
    EXPECT_THAT(AllowedGroups("u1"), ElementsAre("gone"));
    EXPECT_THAT(rec.fired, IsEmpty());
}

TEST_F(HostGroupChangesLabTest, NamesAreValuesOfDnsAndFilters)
{
    // Only maintenance lets such names through.
    seed->User("u1", 2951, "x-nuv-allowed-host-groups: a,b*\n");
    seed->User("u2", 2952, "x-nuv-allowed-host-groups: a,bcd\n");
    core->SetMaintenanceMode(true);
    auto group = Group(kDirectFlags);
    group->Create("a,b*", "");
    EXPECT_THAT(Values(GroupDn("a,b*"), "cn"), ElementsAre("a,b*"));
    group->Remove(false);
    core->SetMaintenanceMode(false);
    EXPECT_FALSE(Exists(GroupDn("a,b*")));
    EXPECT_THAT(AllowedGroups("u1"), IsEmpty());
    EXPECT_THAT(AllowedGroups("u2"), ElementsAre("a,bcd"));
}

// ---------------------------------------------------------------------------
// The backup record

// Runs the reader of a record body (the lines after the header).
int LoadBody(CNUVHostGroup& group, const std::string& body)
{
    std::istringstream in(body);
    // The header line is taken as already read, so counting starts at 1; the return value is the
    // reader's status, 0 when the record was applied.
    unsigned long line = 1;
    std::string buf;
    return group.InternalLoad(in, line, buf, false);
}

TEST_F(HostGroupChangesLabTest, BackupRoundTrip)
{
    seed->Host("pc1.lab.test", "");
    seed->Host("pc2.lab.test", "");
    seed->HostGroup("desks", "description: the desks\nx-nuv-hosts: pc2.lab.test\n"
                             "x-nuv-hosts: pc1.lab.test\n");
    auto group = Loaded(kDirectFlags, "desks");
    std::ostringstream out;
    group->Save(out, false);
    // Members come out as pc1 then pc2, although the entry was seeded with pc2 first.
    const std::string record = "<<{ NUVObject: NUV_HOST_GROUP\nName=desks\nDesc=the desks\n"
                               "Member=pc1.lab.test\nMember=pc2.lab.test\n>>}\n";
    EXPECT_EQ(out.str(), record);

    lab->Modify("dn: " + GroupDn("desks") + "\nchangetype: delete\n");
    auto restored = Group(kDirectFlags);
    std::istringstream in(record);
    // Load reads the whole record, header included, so the line count starts at 0 here.
    unsigned long line = 0;
    restored->Load(in, line, false);
    EXPECT_THAT(Values(GroupDn("desks"), "description"), ElementsAre("the desks"));
    EXPECT_THAT(Values(GroupDn("desks"), "x-nuv-hosts"),
                ElementsAre("pc1.lab.test", "pc2.lab.test"));
}

TEST_F(HostGroupChangesLabTest, RecordsMoveHostsHereAndRefuseMissingOnes)
{
    seed->Host("pc1.lab.test", "");
    seed->Host("pc2.lab.test", "");
    seed->HostGroup("desks", "description: old\nx-nuv-hosts: pc2.lab.test\n");
    auto group = Group(kDirectFlags);
    // pc1.other.test is stored as pc1.lab.test (see the last call below), but there is no pc9
    // host. The record is refused with 2, and neither description nor hosts change.
    EXPECT_EQ(LoadBody(*group, "Name=desks\nDesc=new\nMember=pc1.other.test\nMember=pc9.other."
                               "test\n>>}\n"),
              2);
    EXPECT_THAT(Values(GroupDn("desks"), "description"), ElementsAre("old"));
    EXPECT_THAT(Values(GroupDn("desks"), "x-nuv-hosts"), ElementsAre("pc2.lab.test"));
    // A record with only a name, with or without the closing ">>}" line, is also refused with 2.
    EXPECT_EQ(LoadBody(*group, "Name=desks\n>>}\n"), 2);
    EXPECT_EQ(LoadBody(*group, "Name=desks\n"), 2);
    EXPECT_EQ(LoadBody(*group, "Name=desks\nDesc=new\nMember=pc1.other.test\n>>}\n"), 0);
    EXPECT_THAT(Values(GroupDn("desks"), "description"), ElementsAre("new"));
    EXPECT_THAT(Values(GroupDn("desks"), "x-nuv-hosts"), ElementsAre("pc1.lab.test"));
}

TEST_F(HostGroupChangesLabTest, RecordsOverTheDaemonCreateOrUpdate)
{
    seed->Host("pc1.lab.test", "");
    seed->HostGroup("desks", "description: old\n");
    auto group = Group(kDaemonFlags);
    // "desks" exists, so an update goes out with setmask "12" (description 4 | hosts 8), its
    // member again stored as pc1.lab.test.
    EXPECT_EQ(LoadBody(*group, "Name=desks\nDesc=new\nMember=pc1.other.test\n>>}\n"), 0);
    // "tables" is new: a create request with name and description, then a second set with setmask
    // "8" for its hosts, for three requests in all.
    EXPECT_EQ(LoadBody(*group, "Name=tables\nDesc=\nMember=pc1.lab.test\n>>}\n"), 0);
    ASSERT_EQ(Rpc().Names(),
              (std::vector<std::string>{"rpc-hgroup-set", "rpc-hgroup-set", "rpc-hgroup-set"}));
    EXPECT_EQ(Rpc().requests[0].Arg("setmask"), "12");
    EXPECT_EQ(Rpc().requests[0].Arg("hosts"), "pc1.lab.test");
    EXPECT_EQ(Rpc().requests[1].args,
              (nuv_rpc_request::values{{"hgroup", "tables"}, {"desc", ""}}));
    EXPECT_EQ(Rpc().requests[2].Arg("setmask"), "8");
}

TEST_F(HostGroupChangesLabTest, AMissingBuiltInGroupIsRestored)
{
    lab->Modify("dn: " + GroupDn("Domain Controllers") + "\nchangetype: delete\n");
    auto group = Group(kDirectFlags);
    // A record for a deleted built-in group creates the entry again and leaves the object holding
    // that name.
    EXPECT_EQ(LoadBody(*group, "Name=Domain Controllers\nDesc=\n>>}\n"), 0);
    EXPECT_TRUE(Exists(GroupDn("Domain Controllers")));
    EXPECT_EQ(group->name(), "Domain Controllers");
}

} // namespace
