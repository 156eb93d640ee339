// Removing domain users against the lab's slapd, KDC and kadmind through
// real bundles: directly (groups, principal, entry, the tasks queued and
// the broadcast) and over the daemon path, where the "nuv-rpc" stand-in
// records "rpc-remove-object" (its server side lies outside the system).
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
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

// The configuration subtree under the lab's base DN, where the administrator and host-adder groups
// live; the fixture's task queue lies under it as well.
const std::string kNuvConfig = std::string("ou=nuv-config,") + DirectoryLab::kBaseDn;
const std::string kAdministrators = ChildDn("cn", "administrators", kNuvConfig);
// Logged when the removed user was a member of a group that feeds the Kerberos ACL; tests match it
// either as raw text or wrapped by LoggedWarning.
const char* const kAclWarning =
    "Kerberos ACL may be changed. Don't forget invoke 'admin-apply' command.";

// Adds directory probes to the users fixture, whose TearDown deletes the leftover users, queues
// and administrator memberships, so each test may seed freely.
class UserRemovalLabTest : public UserChangesLabTest {
protected:
    // The data of the queued tasks of `type`, read from their records.
    std::vector<std::string> TaskData(const std::string& type) const
    {
        std::vector<std::string> data;
        // The result follows the order of ChildDns and is empty when no task of that type is
        // queued, so comparing it with a whole vector also checks how many tasks there are.
        for (const std::string& dn : ChildDns(kTasks, "(x-nuv-task=" + type + ")"))
            data.push_back(Value(dn, "x-nuv-task-data"));
        return data;
    }

    bool Exists(const std::string& dn) const
    {
        // A base-scope search matches only the entry itself, so an empty result means the DN no
        // longer exists.
        return !lab->Search(dn, "(objectClass=*)", "base").empty();
    }

    void MakeAdministrator(const std::string& name, const std::string& group = kAdministrators) const
    {
        // Adds the user's full DN as a `member` value; `group` lets the same call fill the
        // host-adder group too.
        lab->Modify("dn: " + group + "\nchangetype: modify\nadd: member\nmember: " +
                    UserDn(name) + "\n");
    }
};

// The archive task's data is "name;server;type", and a home with no type leaves the last field
// empty; a local home queues nothing but logs one notice instead.
TEST_F(UserRemovalLabTest, TheHomeTypeDecidesTheArchiving)
{
    struct Case {
        const char* name;
        std::string extra;
        std::vector<std::string> archived;
        bool localNotice;
    };
    const Case cases[] = {
        {"loc", "x-nuv-user-home-type: local\nx-nuv-user-home-server: fs1.lab.test\n", {}, true},
        {"net", "x-nuv-user-home-type: cifs\nx-nuv-user-home-server: fs1.lab.test\n",
         {"net;fs1.lab.test;cifs"}, false},
        {"none", "x-nuv-user-home-server: fs1.lab.test\n", {"none;fs1.lab.test;"}, false},
    };
    // Each case gets its own uid (2960, 2961, 2962), because all three accounts are seeded within
    // this one test.
    uid_t uid = 2960;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed->Account(c.name, uid++, c.extra);
        // Direct flags make this process change LDAP and kadmind itself, so the entry and the
        // principal are gone right after Remove.
        auto user = Loaded(kDirectKadmFlags, c.name);
        // The recorder and the cleared broadcasts are made anew for each case, so the suffixes and
        // Invalidations() count only this removal.
        TriggerRecorder rec(*core, kOpname);
        Rpc().broadcasts.clear();
        const std::string log = LabLogOf([&] { user->Remove(false); });
        EXPECT_EQ(TaskData("archive-home"), c.archived);
        const std::string notice = std::string("User '") + c.name +
                                   "' had local home directory. User home directory will not be "
                                   "removed!";
        EXPECT_EQ(Occurrences(log, notice), c.localNotice ? 1 : 0);
        EXPECT_THAT(log, Not(HasSubstr(kAclWarning)));
        EXPECT_FALSE(Exists(UserDn(c.name)));
        EXPECT_EQ(RealPrincipal(c.name), nullptr);
        EXPECT_FALSE(user->IsValid());
        EXPECT_EQ(Invalidations(), 1);
        EXPECT_THAT(rec.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
        // Clears the tasks so the next case's TaskData sees only its own entry.
        ResetQueues();
    }
    // None of the three users was an administrator, so no case queued an ACL rebuild.
    EXPECT_THAT(TaskData("update-krb-acl"), IsEmpty());
}

TEST_F(UserRemovalLabTest, BeforeCompatibility15EveryHomeIsArchivedFromTheServer)
{
    // With compatibility below 1.5, even a local home is archived, from the directory lab's own
    // server and with an empty type field.
    StartCore(labLdap | labKadmin | labRpc, {{"VERSION", "1.4"}});
    seed->Account("old", 2965, "x-nuv-user-home-type: local\n");
    auto user = Loaded(kDirectKadmFlags, "old");
    user->Remove(false);
    EXPECT_EQ(TaskData("archive-home"),
              std::vector<std::string>{"old;" + std::string(DirectoryLab::kServer) + ";"});
}

TEST_F(UserRemovalLabTest, AnAdministratorLeavesTheGroupAndTheAclIsRebuilt)
{
    seed->Account("boss", 2966);
    seed->Account("plain", 2967);
    MakeAdministrator("boss");
    auto boss = Loaded(kDirectKadmFlags, "boss");
    const std::string log = LabLogOf([&] { boss->Remove(false); });
    // The removal strips the user's DN from the administrators' `member` values before the entry
    // goes.
    EXPECT_THAT(Values(kAdministrators, "member"), Not(testing::Contains(UserDn("boss"))));
    EXPECT_EQ(TaskData("update-krb-acl").size(), 1u);
    EXPECT_EQ(Occurrences(log, LoggedWarning(kAclWarning)), 1);

    ResetQueues();
    // A snapshot of the group, taken after ResetQueues, shows that removing a non-member leaves
    // its values untouched.
    const std::vector<std::string> members = Values(kAdministrators, "member");
    auto plain = Loaded(kDirectKadmFlags, "plain");
    EXPECT_THAT(LabLogOf([&] { plain->Remove(false); }), Not(HasSubstr(kAclWarning)));
    EXPECT_THAT(TaskData("update-krb-acl"), IsEmpty());
    EXPECT_EQ(Values(kAdministrators, "member"), members);
}

// A user of the same name made later must not find itself a host adder
// with a capability word that says otherwise.
TEST_F(UserRemovalLabTest, AHostAdderLeavesItsGroupAndTheAclIsRebuilt)
{
    // The host adders also feed the ACL, so leaving this group also queues one rebuild and logs
    // the warning once.
    const std::string hostadders = ChildDn("cn", "hostadders", kNuvConfig);
    seed->Account("adder", 2969);
    MakeAdministrator("adder", hostadders);
    auto adder = Loaded(kDirectKadmFlags, "adder");
    const std::string log = LabLogOf([&] { adder->Remove(false); });
    EXPECT_THAT(Values(hostadders, "member"), Not(testing::Contains(UserDn("adder"))));
    EXPECT_EQ(TaskData("update-krb-acl").size(), 1u);
    EXPECT_EQ(Occurrences(log, LoggedWarning(kAclWarning)), 1);
}

TEST_F(UserRemovalLabTest, TheUserLeavesItsSecondaryGroups)
{
    seed->Account("member", 2968);
    // g1 keeps "other", so only the removed user's `memberUid` value may go, not the whole
    // attribute.
    seed->Group("g1", 2601, "memberUid: member\nmemberUid: other\n");
    seed->Group("g2", 2602, "memberUid: member\n");
    // A name that the name check refuses, as maintenance mode makes them.
    seed->Group("Odd Group", 2604, "memberUid: member\n");
    seed->Group("primary", 2603, "memberUid: other\n");
    // `primary` becomes the user's primary group through gidNumber but does not list the user, so
    // removal must not write to it at all, as the final check on the recorded operations shows.
    lab->Modify("dn: " + UserDn("member") + "\nchangetype: modify\nreplace: gidNumber\n"
                "gidNumber: 2603\n");
    auto user = Loaded(kDirectKadmFlags, "member");
    const std::string ops = OperationsOf(bundle, [&] { user->Remove(false); });
    EXPECT_THAT(Values(ChildDn("cn", "g1", kUsers), "memberUid"), ElementsAre("other"));
    EXPECT_THAT(Values(ChildDn("cn", "g2", kUsers), "memberUid"), IsEmpty());
    EXPECT_THAT(Values(ChildDn("cn", "Odd Group", kUsers), "memberUid"), IsEmpty());
    EXPECT_THAT(Values(ChildDn("cn", "primary", kUsers), "memberUid"), ElementsAre("other"));
    EXPECT_THAT(ops, Not(HasSubstr("MOD dn=\"" + ChildDn("cn", "primary", kUsers))));
}

TEST_F(UserRemovalLabTest, AUserWhosePrincipalWentIsRemoved)
{
    // Both levels are tried because a user loaded at level 0 or 1 must still go when its principal
    // has vanished.
    for (const nuv_info_level level : {0, 1}) {
        SCOPED_TRACE(level);
        // The same account can be seeded again each round because the round before removed it.
        seed->Account("nokey", 2969);
        auto user = User(kDirectKadmFlags);
        ASSERT_TRUE(user->Get("nokey", level, false));
        // The principal is deleted after Get, so the object still thinks it exists; Remove only
        // logs the miss and carries on.
        lab->KadminLocal("delprinc -force nokey");
        TriggerRecorder rec(*core, kOpname);
        Rpc().broadcasts.clear();
        const std::string log = LabLogOf([&] { user->Remove(false); });
        EXPECT_THAT(log, HasSubstr("Kerberos principal for user 'nokey' not found."));
        EXPECT_FALSE(Exists(UserDn("nokey")));
        EXPECT_EQ(TaskData("archive-home").size(), 1u);
        EXPECT_EQ(Invalidations(), 1);
        EXPECT_THAT(rec.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
        ResetQueues();
    }
}

TEST_F(UserRemovalLabTest, RefusedOrMissingUsersStay)
{
    seed->Account("kept", 2970);
    auto user = Loaded(kDirectKadmFlags, "kept");
    {
        // This scope ends the refusing recorder before the second one is made.
        TriggerRecorder refusing(*core, kOpname);
        // A refused check stops the removal after the first trigger; the single warning is then
        // the whole log, and the entry, the principal and the object stay.
        refusing.Refuse("CHECK_REMOVAL");
        EXPECT_EQ(LabLogOf([&] { user->Remove(false); }),
                  LoggedWarning("Not all conditions are satisfied for the removal of 'kept'."));
        EXPECT_THAT(refusing.Suffixes(), ElementsAre("CHECK_REMOVAL"));
    }
    EXPECT_TRUE(Exists(UserDn("kept")));
    EXPECT_NE(RealPrincipal("kept"), nullptr);
    EXPECT_TRUE(user->IsValid());

    TriggerRecorder rec(*core, kOpname);
    auto missing = User(kDirectKadmFlags);
    // A failed Get leaves the object invalid, and Remove throws the check error with either flag
    // value, before any trigger or task.
    EXPECT_FALSE(missing->Get("nobody", 1, true));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { missing->Remove(false); }),
              "Check error NUV object isn't valid.");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { missing->Remove(true); }),
              "Check error NUV object isn't valid.");
    EXPECT_THAT(rec.Suffixes(), Not(testing::Contains("REMOVED")));
    EXPECT_THAT(TaskData("archive-home"), IsEmpty());
}

TEST_F(UserRemovalLabTest, OverTheDaemonOneRequest)
{
    seed->Account("far", 2971);
    MakeAdministrator("far");
    auto user = Loaded(kDaemonFlags, "far");
    TriggerRecorder rec(*core, kOpname);
    const std::string ops = OperationsOf(bundle, [&] { user->Remove(false); });
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-remove-object"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"type", "NUV_DOMAIN_USER"}, {"name", "far"}}));
    EXPECT_FALSE(user->IsValid());
    EXPECT_THAT(ops, Not(HasSubstr(" DEL ")));
    EXPECT_THAT(ops, Not(HasSubstr(" MOD ")));
    EXPECT_TRUE(Exists(UserDn("far")));
    // The administrator's session changes kind with the next bundle.
    user.reset();
    bundle.reset();
    EXPECT_NE(RealPrincipal("far"), nullptr);
    EXPECT_THAT(Values(kAdministrators, "member"), testing::Contains(UserDn("far")));
    EXPECT_EQ(Invalidations(), 0);
    EXPECT_THAT(TaskData("archive-home"), IsEmpty());
    // The triggers still run on the daemon path, even though no invalidation broadcast or archive
    // task appears.
    EXPECT_THAT(rec.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
}

} // namespace
