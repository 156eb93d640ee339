// Creating and changing domain users against the lab's slapd, KDC and
// kadmind, through the real LDAP and kadm5 modules and real bundles:
// directly with Kerberos administration (0x303), without it (0x301), and
// over the daemon path (0x305), where the "nuv-rpc" stand-in records the
// requests and answers "rpc-user-set" (its server side lies outside the
// system) and also records the broadcasts of direct changes. Users,
// principals, policies, tasks and the domain users' members that a test
// makes go with it.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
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
#include "NUVCore.h"
#include "NUVUser.h"
#include "TriggerRecorder.h"
#include "UserChangesLab.h"

using namespace NUV;
using namespace nuvtest;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

// ---------------------------------------------------------------------------
// Direct creation

TEST_F(UserChangesLabTest, CreateDirectly)
{
    for (const bool pwChange : {false, true}) {
        SCOPED_TRACE(pwChange);
        const std::string name = pwChange ? "carol" : "bob";
        const auto user = User(kDirectKadmFlags);
        TriggerRecorder triggers(*core, kOpname);
        Rpc().broadcasts.clear();
        UserValues values;
        values.uid = pwChange ? 2701 : 2700;
        values.pwChange = pwChange;
        values.localGroups = "audio,video";
        const std::string log = LabLogOf([&] { Create(*user, name, values); });
        EXPECT_THAT(log, StartsWith("Creating object user '" + name + "'...\n"));
        EXPECT_THAT(log, Not(HasSubstr(kPassword)));

        const std::string dn = UserDn(name);
        EXPECT_THAT(Values(dn, "objectClass"),
                    ElementsAre("top", "person", "posixAccount", "shadowAccount", "x-nuv-user",
                                "inetOrgPerson"));
        EXPECT_EQ(Value(dn, "uid"), name);
        EXPECT_EQ(Value(dn, "sn"), name);
        EXPECT_EQ(Value(dn, "cn"), "Full Name");
        EXPECT_EQ(Value(dn, "uidNumber"), std::to_string(values.uid));
        EXPECT_EQ(Value(dn, "gidNumber"), "2500");
        EXPECT_EQ(Value(dn, "homeDirectory"), "/home/" + name);
        EXPECT_EQ(Value(dn, "loginShell"), "/bin/bash");
        EXPECT_EQ(Value(dn, "x-nuv-user-mic-level"), "0");
        EXPECT_EQ(Value(dn, "x-nuv-kppolicy"), "staff");
        EXPECT_EQ(Value(dn, "x-nuv-user-home-type"), "local");
        EXPECT_EQ(Value(dn, "x-nuv-user-local-groups"), "audio,video");
        EXPECT_EQ(Value(dn, "gecos"), "Full Name,,,");
        // Empty values are left out.
        for (const char* attr : {"description", "x-nuv-user-home-server"})
            EXPECT_THAT(Values(dn, attr), IsEmpty()) << attr;

        const CNUVKrbPrincipalPtr principal = RealPrincipal(name);
        ASSERT_NE(principal, nullptr);
        EXPECT_EQ(principal->policy, "staff");
        EXPECT_EQ(principal->strings["nuv_account"], "user");
        EXPECT_EQ((principal->attributes & 0x200) != 0, pwChange);
        if (pwChange)
            EXPECT_THAT(KinitError(name, kPassword), HasSubstr("Password has expired"));
        else
            EXPECT_EQ(KinitError(name, kPassword), "");

        // The object is the user created, at level 2, without a read.
        EXPECT_EQ(SearchesOf([&] {
                      EXPECT_TRUE(user->IsValid());
                      EXPECT_EQ(user->level(), 2);
                      EXPECT_EQ(user->uid(), values.uid);
                      EXPECT_EQ(user->policy(), "staff");
                      EXPECT_EQ(user->linuxCaps(), 0u);
                      ASSERT_NE(user->princ(), nullptr);
                      EXPECT_EQ(user->princ()->policy, "staff");
                  }),
                  0);
        EXPECT_THAT(Values(kDomainUsers, "memberUid"), Contains(name));
        EXPECT_EQ(Rpc().broadcasts, std::vector<std::string>{"bc-invalidate"});
        EXPECT_THAT(Rpc().requests, IsEmpty());
        EXPECT_EQ(HomeTasks(name), 0u);
        EXPECT_THAT(triggers.Suffixes(name), ElementsAre("ADDED"));
    }
}

// A user made directly joins the domain users' group by the add alone: the
// directory's refusal of a value it holds already tells that the group
// listed the name (left behind by an earlier user of it), so no search asks
// first. Either way the name is listed once; only an add that took place
// is told (notice, trigger).
TEST_F(UserChangesLabTest, TheDomainUsersGroupIsJoinedWithoutAskingFirst)
{
    lab->Modify("dn: " + kDomainUsers + "\nchangetype: modify\nadd: memberUid\nmemberUid: dora\n");
    struct Case {
        const char* name;
        uid_t uid;
        bool listed; // before the creation
    };
    const Case cases[] = {{"dave", 2702, false}, {"dora", 2703, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto user = User(kDirectKadmFlags);
        TriggerRecorder groupTriggers(*core, "CNUVGroup");
        UserValues values;
        values.uid = c.uid;
        std::string log;
        const std::string operations =
            OperationsOf(bundle, [&] { log = LabLogOf([&] { Create(*user, c.name, values); }); });
        EXPECT_THAT(operations, Not(HasSubstr("filter=\"(memberUid=" + std::string(c.name))));
        EXPECT_EQ(Occurrences(operations, " SRCH base=\"" + kDomainUsers + "\""), 0) << operations;
        std::vector<std::string> members = Values(kDomainUsers, "memberUid");
        EXPECT_EQ(std::count(members.begin(), members.end(), c.name), 1);
        const std::string notice = "adding member '" + std::string(c.name) + "'";
        if (c.listed) {
            EXPECT_THAT(log, Not(HasSubstr(notice)));
            EXPECT_THAT(groupTriggers.fired, IsEmpty());
        } else {
            EXPECT_THAT(log, HasSubstr("Modifying object group 'domain-users': " + notice));
            EXPECT_THAT(groupTriggers.Suffixes("domain-users"), ElementsAre("MODIFIED"));
        }
    }
}

// The domain users' group is the group of the gid the setting holds, and
// a creation looks for it by that gid alone: a group named as the number
// (made by another tool) is neither searched for nor joined.
TEST_F(UserChangesLabTest, TheDomainUsersGroupIsFoundByItsGidAlone)
{
    seed->Group("2500", 2790);
    const auto user = User(kDirectKadmFlags);
    UserValues values;
    values.uid = 2705;
    const std::string operations =
        OperationsOf(bundle, [&] { Create(*user, "fred", values); });
    EXPECT_THAT(operations, Not(HasSubstr("(cn=2500)"))) << operations;
    EXPECT_THAT(operations, HasSubstr("filter=\"(&(objectClass=posixGroup)(gidNumber=2500))\""));
    EXPECT_THAT(Values(kDomainUsers, "memberUid"), Contains("fred"));
    EXPECT_THAT(Values(LabSeed::Dn("cn=2500", "ou=users"), "memberUid"), IsEmpty());
}

// The setting holds the gid as the configuration file wrote it, and every
// form that the file's check takes (leading zeros and blanks, a carriage
// return after the digits) names the same group as its plain digits.
TEST_F(UserChangesLabTest, TheDomainUsersGroupIsFoundByAnyFormOfItsGid)
{
    const char* const forms[] = {"02500", " 2500", "2500\r", "2500 "};
    uid_t uid = 2706;
    for (const char* form : forms) {
        SCOPED_TRACE(testing::PrintToString(std::string(form)));
        core->SetSettingsValue("NUV_DOMAIN_USERS_GID", form);
        const auto user = User(kDirectKadmFlags);
        UserValues values;
        values.uid = uid;
        const std::string name = "form" + std::to_string(uid++);
        const std::string operations = OperationsOf(bundle, [&] { Create(*user, name, values); });
        EXPECT_THAT(Values(kDomainUsers, "memberUid"), Contains(name)) << operations;
    }
}

// An empty setting names no group, also in maintenance mode, where any
// name passes: the creation is whole, and joins nothing.
TEST_F(UserChangesLabTest, AnEmptyDomainUsersGidNamesNoGroup)
{
    core->SetMaintenanceMode(true);
    core->SetSettingsValue("NUV_DOMAIN_USERS_GID", "");
    const auto user = User(kDirectKadmFlags);
    UserValues values;
    values.uid = 2720;
    EXPECT_EQ(ErrorOf([&] { Create(*user, "emma", values); }), "");
    EXPECT_TRUE(user->IsValid());
    EXPECT_THAT(Values(kDomainUsers, "memberUid"), Not(Contains("emma")));
}

// A restore's creations find the domain users' group through the accounts
// listed when it began. Another writer may renumber or move the group
// meanwhile: the user joins the group that holds the gid now.
TEST_F(UserChangesLabTest, TheDomainUsersGroupIsFoundByItsGidAfterTheListing)
{
    struct Case {
        const char* listed; // the group of the gid when the listing was made
        unsigned gid;
        std::function<void(const std::string& dn, unsigned gid)> change; // by another writer
        const char* joined;
    };
    const Case cases[] = {
        {"renumbered", 2790,
         [&](const std::string& dn, unsigned gid) {
             lab->Modify("dn: " + dn + "\nchangetype: modify\nreplace: gidNumber\n"
                         "gidNumber: 2791\n");
             seed->Group("renumbering", gid);
         },
         "renumbering"},
        {"moved", 2792,
         [&](const std::string& dn, unsigned gid) {
             lab->Modify("dn: " + dn + "\nchangetype: delete\n");
             seed->Group("moving", gid);
         },
         "moving"},
    };
    uid_t uid = 2710;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        core->SetSettingsValue("NUV_DOMAIN_USERS_GID", std::to_string(c.gid));
        seed->Group(c.listed, c.gid);
        const std::string listed = LabSeed::Dn("cn=" + std::string(c.listed), "ou=users");
        const auto user = User(kDirectKadmFlags);
        const CNUVAccountIndexScope accounts(*bundle, CNUVAccountIndex::Listed(*bundle, *core));
        c.change(listed, c.gid);
        UserValues values;
        values.uid = uid;
        const std::string name = "pool" + std::to_string(uid++);
        Create(*user, name, values);
        EXPECT_THAT(Values(LabSeed::Dn("cn=" + std::string(c.joined), "ou=users"), "memberUid"),
                    Contains(name));
        EXPECT_THAT(Values(listed, "memberUid"), Not(Contains(name)));
    }
}

// A join that the directory refuses for another reason (here the access
// rules keep the group's members from the administrator) is told as it
// was tried: its notice stands before the creation's error, as for any
// change of a group, and no trigger fires.
TEST_F(UserChangesLabTest, ARefusedJoinOfTheDomainUsersGroupIsToldBeforeItsError)
{
    const std::string database =
        std::string("dn: ") + DirectoryLab::kDatabaseDn + "\nchangetype: modify\n";
    lab->Modify(database + "add: olcAccess\nolcAccess: {0}to dn.base=\"" + kDomainUsers +
                "\" attrs=memberUid by dn.exact=\"" + DirectoryLab::kExternalRootDn +
                "\" manage by * read\n");
    const AtScopeExit restore(
        [&] { lab->Modify(database + "delete: olcAccess\nolcAccess: {0}\n"); });
    const auto user = User(kDirectKadmFlags);
    TriggerRecorder groupTriggers(*core, "CNUVGroup");
    UserValues values;
    values.uid = 2704;
    std::string error;
    const std::string log = LabLogOf([&] {
        try {
            Create(*user, "erin", values);
        } catch (const ENUVError& e) {
            error = e.what();
        }
    });
    EXPECT_THAT(error, HasSubstr("Insufficient access"));
    EXPECT_THAT(log, HasSubstr("Modifying object group 'domain-users': adding member 'erin'"));
    EXPECT_THAT(groupTriggers.fired, IsEmpty());
    EXPECT_THAT(Values(kDomainUsers, "memberUid"), Not(Contains("erin")));
}

TEST_F(UserChangesLabTest, TheHomeTaskAndTheHomeAttributes)
{
    const struct {
        const char* homeType;
        const char* networkFs; // nullptr: the lab's "local"
        const char* version;
        bool task;
    } cases[] = {
        {"local", nullptr, "1.7", false}, {"", "local", "1.7", false}, {"", "nfs", "1.7", true},
        {"nfs", "local", "1.7", true},    {"local", nullptr, "1.4", true},
    };
    uid_t uid = 2710;
    for (const auto& c : cases) {
        const std::string name = std::string("h") + std::to_string(uid);
        SCOPED_TRACE(name + " " + c.homeType + "/" + (c.networkFs ? c.networkFs : "-") + "/" +
                     c.version);
        std::map<std::string, std::string> settings = {{"VERSION", c.version}};
        if (c.networkFs != nullptr)
            settings["NETWORK_FS_TYPE"] = c.networkFs;
        bundle.reset();
        StartCore(labLdap | labKadmin | labRpc, settings);
        const auto user = User(kDirectKadmFlags);
        UserValues values;
        values.homeType = c.homeType;
        values.homeServer = "fs1.lab.test";
        values.uid = uid++;
        Create(*user, name, values);
        EXPECT_EQ(HomeTasks(name), c.task ? 1u : 0u);
        const bool written = std::string(c.version) != "1.4";
        EXPECT_EQ(Values(UserDn(name), "x-nuv-user-home-server").size(), written ? 1u : 0u);
        EXPECT_EQ(Values(UserDn(name), "x-nuv-user-home-type").size(),
                  written && *c.homeType != '\0' ? 1u : 0u);
        EXPECT_EQ(Invalidations(), 1);
    }
}

TEST_F(UserChangesLabTest, MaintenanceModeTakesTheNameAndTheDefaultPolicy)
{
    AddPolicy("default");
    const auto user = User(kDirectKadmFlags);
    static_cast<CNUVCore&>(*core).SetMaintenanceMode(true);
    UserValues values;
    values.fullName = "";
    values.policy = "";
    Create(*user, "dave", values);
    static_cast<CNUVCore&>(*core).SetMaintenanceMode(false);
    EXPECT_EQ(Value(UserDn("dave"), "cn"), "dave");
    EXPECT_THAT(Values(UserDn("dave"), "x-nuv-kppolicy"), IsEmpty());
    ASSERT_NE(RealPrincipal("dave"), nullptr);
    EXPECT_EQ(RealPrincipal("dave")->policy, "default");
}

// A name that maintenance mode lets through is one value of the entry's
// RDN, never more of its DN: the user is made below the users container and
// found by that name.
TEST_F(UserChangesLabTest, MaintenanceModeNamesStayOneRdnValue)
{
    const auto user = User(kDirectKadmFlags);
    const std::string name = "eve,ou=hosts";
    static_cast<CNUVCore&>(*core).SetMaintenanceMode(true);
    Create(*user, name, UserValues());
    EXPECT_TRUE(user->Get(name, 0, false));
    static_cast<CNUVCore&>(*core).SetMaintenanceMode(false);
    EXPECT_EQ(ChildDns(kUsers, "(uid=eve,ou=hosts)").size(), 1u);
    EXPECT_THAT(ChildDns(std::string("ou=hosts,") + DirectoryLab::kBaseDn, "(uid=eve)"),
                IsEmpty());
}

TEST_F(UserChangesLabTest, RefusedValuesWriteNothing)
{
    const auto user = User(kDirectKadmFlags);
    TriggerRecorder triggers(*core, kOpname);
    UserValues values;
    values.homeType = "NFS";
    values.shell = "bin/bash";
    // The home type is checked before the shell.
    EXPECT_EQ(WritesOf([&] {
                  EXPECT_EQ(ErrorOfClass<ENUVError>([&] { Create(*user, "frank", values); }),
                            "Incorrect home FS type 'NFS'.\nSupported FS: local, nfs, cifs");
              }),
              0);
    EXPECT_THAT(ChildDns(kUsers, "(uid=frank)"), IsEmpty());
    EXPECT_EQ(RealPrincipal("frank"), nullptr);
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(UserChangesLabTest, APrincipalThatWasThereStays)
{
    seed->Principal("gina", "Gina-pw-1");
    const auto user = User(kDirectKadmFlags);
    // The seed's principal: not the test's to remove.
    EXPECT_THAT(ErrorOf([&] {
                    user->Create("gina", kPassword, "local", "/home/gina", "", "/bin/bash", "Gina,,,",
                                 "", "Gina", "staff", "", 2500, 2700, false);
                }),
                HasSubstr("Failed to create principal 'gina@LAB.TEST'."));
    EXPECT_THAT(ChildDns(kUsers, "(uid=gina)"), IsEmpty());
    EXPECT_EQ(KinitError("gina", "Gina-pw-1"), "");
    EXPECT_EQ(KinitError("gina", kPassword), KinitError("gina", "wrong"));
    EXPECT_THAT(Values(kDomainUsers, "memberUid"), IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

// The principal made before the failure goes with the entry: kept, it would
// get tickets with the first password and refuse every later creation.
TEST_F(UserChangesLabTest, AHalfMadeUserGoesWithItsPrincipal)
{
    const auto user = User(kDirectKadmFlags);
    const std::string error = ErrorOf([&] { Create(*user, "nostr", UserValues()); });
    EXPECT_THAT(error, HasSubstr("Insufficient access."));
    EXPECT_THAT(ChildDns(kUsers, "(uid=nostr)"), IsEmpty());
    EXPECT_EQ(RealPrincipal("nostr"), nullptr);
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
    // Nothing stands in the way of the next attempt: it fails the same way.
    EXPECT_EQ(ErrorOf([&] { Create(*user, "nostr", UserValues()); }), error);
}

TEST_F(UserChangesLabTest, AnEntryThatIsThereMakesNoPrincipal)
{
    seed->User("hank", 2720);
    const auto user = User(kDirectKadmFlags);
    EXPECT_THAT(ErrorOf([&] { Create(*user, "hank", UserValues()); }),
                HasSubstr("Already exists"));
    EXPECT_EQ(RealPrincipal("hank"), nullptr);
    EXPECT_EQ(Value(UserDn("hank"), "uidNumber"), "2720");
}

// ---------------------------------------------------------------------------
// Direct update

TEST_F(UserChangesLabTest, NumbersChangeOnlyWhenTheyDiffer)
{
    seed->Account("ivan", 2730);
    seed->Group("other", 2600);
    const auto user = Loaded(kDirectKadmFlags, "ivan");
    TriggerRecorder triggers(*core, kOpname);
    UserValues same;
    same.uid = 2730;
    same.gid = 2500;
    EXPECT_EQ(WritesOf([&] { Update(*user, kUserSetUid | kUserSetGid, same); }), 0);
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
    EXPECT_THAT(Rpc().requests, IsEmpty());

    for (const unsigned bit : {kUserSetUid, kUserSetGid}) {
        SCOPED_TRACE(bit);
        Rpc().broadcasts.clear();
        UserValues next = same;
        next.uid = 2731;
        next.gid = 2600;
        EXPECT_EQ(WritesOf([&] { Update(*user, bit, next); }), 1);
        EXPECT_EQ(Rpc().broadcasts, std::vector<std::string>{"bc-invalidate"});
    }
    EXPECT_EQ(Value(UserDn("ivan"), "uidNumber"), "2731");
    EXPECT_EQ(Value(UserDn("ivan"), "gidNumber"), "2600");
    EXPECT_EQ(user->uid(), 2731u);
    EXPECT_EQ(user->gid(), 2600u);
    EXPECT_THAT(triggers.Suffixes("ivan"), ElementsAre("MODIFIED", "MODIFIED", "MODIFIED"));
}

// A uid names one user: a creation or a change to a uid that another user
// holds is refused before anything is written, on either side.
TEST_F(UserChangesLabTest, AUidIsTheUsersOwn)
{
    seed->Account("ivan", 2730);
    seed->User("olga", 2750);
    AddPolicy("tight");
    const auto user = User(kDirectKadmFlags);
    UserValues values;
    values.uid = 2730;
    EXPECT_EQ(WritesOf([&] {
                  EXPECT_EQ(ErrorOfClass<ENUVIdTaken>([&] { Create(*user, "kim", values); }),
                            "The uid 2730 is held by user 'ivan' already.");
              }),
              0);
    EXPECT_EQ(RealPrincipal("kim"), nullptr);
    EXPECT_THAT(ChildDns(kUsers, "(uid=kim)"), IsEmpty());

    const auto ivan = Loaded(kDirectKadmFlags, "ivan");
    const std::string policy = RealPrincipal("ivan")->policy;
    UserValues next;
    next.uid = 2750;
    next.policy = "tight";
    EXPECT_EQ(WritesOf([&] {
                  EXPECT_EQ(ErrorOfClass<ENUVIdTaken>(
                                [&] { Update(*ivan, kUserSetUid | kUserSetPolicy, next); }),
                            "The uid 2750 is held by user 'olga' already.");
              }),
              0);
    EXPECT_EQ(RealPrincipal("ivan")->policy, policy);
    EXPECT_EQ(Value(UserDn("ivan"), "uidNumber"), "2730");
    // Its own uid is no other user's.
    next.uid = 2730;
    EXPECT_EQ(ErrorOf([&] { Update(*ivan, kUserSetUid | kUserSetPolicy, next); }), "");
    EXPECT_EQ(RealPrincipal("ivan")->policy, "tight");
    CNUVUser byUid(bundle);
    EXPECT_TRUE(byUid.Get("2730", 0, false));
}

TEST_F(UserChangesLabTest, EmptyValuesRemoveOrAreDropped)
{
    seed->Account("jane", 2740, "description: Old\n");
    const auto user = Loaded(kDirectKadmFlags, "jane");
    UserValues values;
    values.desc = "";
    // An empty description removes the one there is, and then needs nothing.
    EXPECT_EQ(WritesOf([&] { Update(*user, kUserSetDesc, values); }), 1);
    EXPECT_THAT(Values(UserDn("jane"), "description"), IsEmpty());
    EXPECT_EQ(WritesOf([&] { Update(*user, kUserSetDesc, values); }), 0);
    // The home is written even when it is the same.
    EXPECT_EQ(WritesOf([&] { Update(*user, kUserSetHome, values); }), 1);
    EXPECT_EQ(Value(UserDn("jane"), "homeDirectory"), "/home/jane");

    const unsigned homeBits = kUserSetHomeType | kUserSetHomeServer | kUserSetLocalGroups;
    values.homeType = "";
    EXPECT_EQ(WritesOf([&] { Update(*user, homeBits, values); }), 0);
    values.homeType = "nfs";
    values.homeServer = "fs1.lab.test";
    values.localGroups = "audio, video";
    EXPECT_EQ(WritesOf([&] { Update(*user, homeBits, values); }), 1);
    EXPECT_EQ(Value(UserDn("jane"), "x-nuv-user-home-type"), "nfs");
    EXPECT_EQ(Value(UserDn("jane"), "x-nuv-user-home-server"), "fs1.lab.test");
    EXPECT_EQ(Value(UserDn("jane"), "x-nuv-user-local-groups"), "audio, video");
    values.homeType = values.homeServer = values.localGroups = "";
    EXPECT_EQ(WritesOf([&] { Update(*user, homeBits, values); }), 1);
    for (const char* attr :
         {"x-nuv-user-home-type", "x-nuv-user-home-server", "x-nuv-user-local-groups"})
        EXPECT_THAT(Values(UserDn("jane"), attr), IsEmpty()) << attr;
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(UserChangesLabTest, BeforeCompatibility15TheHomeBitsWriteNothing)
{
    StartCore(labLdap | labKadmin | labRpc, {{"VERSION", "1.4"}});
    seed->Account("kate", 2745);
    const auto user = Loaded(kDirectKadmFlags, "kate");
    UserValues values;
    values.homeType = "nfs";
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { Update(*user, kUserSetHomeType, values); }),
              "Check error Argument is empty for 'InternalUpdate'.");
    EXPECT_THAT(Values(UserDn("kate"), "x-nuv-user-home-type"), IsEmpty());
}

TEST_F(UserChangesLabTest, ThePasswordChangeFlagIsThePrincipalsAlone)
{
    seed->Account("liam", 2750);
    const auto user = Loaded(kDirectKadmFlags, "liam");
    for (const bool pwChange : {true, false}) {
        SCOPED_TRACE(pwChange);
        UserValues values;
        values.pwChange = pwChange;
        EXPECT_EQ(WritesOf([&] { Update(*user, kUserSetPwChange, values); }), 0);
        EXPECT_EQ((RealPrincipal("liam")->attributes & 0x200) != 0, pwChange);
        EXPECT_EQ((user->princ()->attributes & 0x200) != 0, pwChange);
    }
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(UserChangesLabTest, UnlockEndsARealLockout)
{
    AddPolicy("lockout", "-maxfailure 2 -failurecountinterval 0 -lockoutduration 0");
    UserValues values;
    values.policy = "lockout";
    values.uid = 2760;
    const auto user = User(kDirectKadmFlags);
    Create(*user, "mona", values);
    // The KDC counts failures only where it asks for pre-authentication.
    lab->KadminLocal("modprinc +requires_preauth mona");
    EXPECT_THAT(KinitError("mona", "wrong"), Not(IsEmpty()));
    EXPECT_THAT(KinitError("mona", "wrong"), Not(IsEmpty()));
    EXPECT_THAT(KinitError("mona", kPassword), Not(IsEmpty()));

    ASSERT_TRUE(user->Get("mona", 1, false));
    EXPECT_EQ(WritesOf([&] { Update(*user, kUserSetUnlock, values); }), 0);
    EXPECT_EQ(KinitError("mona", kPassword), "");
}

TEST_F(UserChangesLabTest, ARefusedEntryChangePutsThePolicyBack)
{
    AddPolicy("before");
    AddPolicy("after");
    UserValues values;
    values.policy = "before";
    values.uid = 2770;
    const auto user = User(kDirectKadmFlags);
    Create(*user, "nina", values);
    ASSERT_TRUE(user->Get("nina", 1, false));
    lab->Modify("dn: " + UserDn("nina") + "\nchangetype: delete\n");

    values.policy = "after";
    values.home = "/home/elsewhere";
    EXPECT_THAT(ErrorOf([&] { Update(*user, kUserSetPolicy | kUserSetHome, values); }),
                HasSubstr("No such object"));
    EXPECT_EQ(RealPrincipal("nina")->policy, "before");
    EXPECT_EQ(user->princ()->policy, "before");
}

// Without Kerberos administration the principal's record cannot be read:
// the bits that change it are refused before anything is written.
TEST_F(UserChangesLabTest, PrincipalBitsNeedKerberosAdministration)
{
    seed->Account("omar", 2780);
    const auto user = Loaded(kDirectFlags, "omar");
    UserValues values;
    values.home = "/home/moved";
    for (const unsigned bit : {kUserSetPolicy, kUserSetPwChange, kUserSetUnlock}) {
        SCOPED_TRACE(bit);
        EXPECT_EQ(WritesOf([&] {
                      EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                                    [&] { Update(*user, bit | kUserSetHome, values); }),
                                "Check error Invalid usage. Connection must have Kerberos "
                                "administration.");
                  }),
                  0);
    }
    EXPECT_EQ(Value(UserDn("omar"), "homeDirectory"), "/home/omar");
    EXPECT_THAT(lab->KadminLocal("getprinc omar"), HasSubstr("Policy: [none]"));
}

// ---------------------------------------------------------------------------
// The daemon path

TEST_F(UserChangesLabTest, CreateOverTheDaemon)
{
    RpcRecord& rpc = Rpc();
    // The daemon makes the entry, as its handler would.
    rpc.handlers["rpc-user-set"] = [this](const RpcRecord::Request& request) {
        seed->User(request.Arg("user"), 2790);
        return nuv_rpc_request::values{};
    };
    for (const bool pwChange : {false, true}) {
        SCOPED_TRACE(pwChange);
        const std::string name = pwChange ? "quinn" : "paul";
        const auto user = User(kDaemonFlags);
        TriggerRecorder triggers(*core, kOpname);
        rpc.requests.clear();
        UserValues values;
        values.pwChange = pwChange;
        values.homeType = "nfs";
        const std::string operations = OperationsOf(bundle, [&] { Create(*user, name, values); });
        ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-user-set"});
        nuv_rpc_request::values expected = {
            {"user", name},   {"pw", kPassword},       {"hometype", "nfs"},
            {"home", "/home/" + name}, {"homesrv", ""}, {"shell", "/bin/bash"},
            {"gecos", "Full Name,,,"}, {"desc", ""},            {"full_name", "Full Name"},
            {"policy", "staff"}, {"lgroups", ""},      {"gid", "2500"},
            {"uid", "2700"}};
        if (pwChange)
            expected.emplace("pwchange", "1");
        EXPECT_EQ(rpc.requests[0].args, expected);
        // Read again at level 0; nothing else of the direct path.
        EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
        EXPECT_THAT(operations, HasSubstr("SRCH attr=uid\n"));
        // The daemon's entry only: no membership.
        EXPECT_EQ(Occurrences(operations, " ADD dn="), 1);
        EXPECT_THAT(operations, Not(HasSubstr(" MOD dn=")));
        EXPECT_TRUE(user->IsValid());
        EXPECT_EQ(user->level(), 0);
        EXPECT_EQ(HomeTasks(name), 0u);
        EXPECT_THAT(rpc.broadcasts, IsEmpty());
        EXPECT_THAT(Values(kDomainUsers, "memberUid"), IsEmpty());
        EXPECT_THAT(triggers.Suffixes(name), ElementsAre("ADDED"));
    }
}

TEST_F(UserChangesLabTest, UpdateOverTheDaemon)
{
    seed->User("rita", 2795, "description: Old\n");
    const auto user = Loaded(kDaemonFlags, "rita");
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();
    UserValues values;
    values.uid = 2795;
    values.desc = "";
    // Bits that the direct path would drop, and one that means nothing to a
    // user, go as they are.
    const unsigned mask = kUserSetUid | kUserSetHomeServer | 0x1;
    const std::string operations = OperationsOf(bundle, [&] { Update(*user, mask, values); });
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-user-set"});
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"user", "rita"},
                                       {"setmask", std::to_string(mask)},
                                       {"hometype", "local"},
                                       {"home", "/home/rita"},
                                       {"homesrv", ""},
                                       {"shell", "/bin/bash"},
                                       {"gecos", "Full Name,,,"},
                                       {"desc", ""},
                                       {"full_name", "Full Name"},
                                       {"policy", "staff"},
                                       {"lgroups", ""},
                                       {"gid", "2500"},
                                       {"uid", "2795"}}));
    // Read again by name at the loaded level: every entry of the name.
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH base=\"" + kUsers +
                                      "\" scope=1 deref=0 filter=\"(&(objectClass=x-nuv-user)"
                                      "(uid=rita))\""));
    EXPECT_THAT(operations, HasSubstr("SRCH attr=uidNumber gidNumber"));
    EXPECT_THAT(operations, Not(HasSubstr(" MOD dn=")));
    EXPECT_EQ(user->level(), 1);
    EXPECT_THAT(rpc.broadcasts, IsEmpty());
    EXPECT_THAT(triggers.Suffixes("rita"), ElementsAre("MODIFIED"));
}

TEST_F(UserChangesLabTest, ARefusedRequestIsNotCommitted)
{
    seed->User("sam", 2796);
    const auto user = Loaded(kDaemonFlags, "sam");
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();
    rpc.refusals["rpc-user-set"] = "refused by the daemon";
    EXPECT_EQ(SearchesOf([&] {
                  EXPECT_EQ(ErrorOfClass<ENUVRpcError>(
                                [&] { Update(*user, kUserSetHome, UserValues()); }),
                            "RPC error: refused by the daemon");
                  EXPECT_EQ(ErrorOfClass<ENUVRpcError>(
                                [&] { Create(*user, "tess", UserValues()); }),
                            "RPC error: refused by the daemon");
              }),
              0);
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_THAT(ChildDns(kUsers, "(uid=tess)"), IsEmpty());
}

} // namespace
