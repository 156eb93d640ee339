// POSIX groups against the lab's slapd, through the real LDAP module and
// real bundles: directly (0x301) and over the daemon path (0x305), where
// the "nuv-rpc" stand-in records the requests (their server side lies
// outside the system) and also the broadcasts of direct changes. The lab's
// seed holds the domain users' group (cn=domain-users, gid 2500, the
// setting NUV_DOMAIN_USERS_GID), the primary group of its accounts; groups
// and users of a test are seeded as root and go with it.
#include <functional>
#include <initializer_list>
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
#include "NUVUser.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

// Operation name that TriggerRecorder watches for the triggers CNUVGroup fires. Suffixes() then
// yields the part after it, such as ADDED, MODIFIED or CHECK_REMOVAL.
const char* const kOpname = "CNUVGroup";
// Name of the group the seed always holds. It is also its cn under kUsers, and the object for
// which gid changes and removal are refused.
const char* const kDomainUsers = "domain-users";
// Container of both groups and users. GetByNameThenByGid expects the group object's base() to
// equal it, and every search below is scoped to it.
const std::string kUsers = std::string("ou=users,") + DirectoryLab::kBaseDn;

// Builds the group entry's DN from its cn. Values and Members find "a,b" or "c=d+e" through it, so
// the name must come out as a DN the server accepts.
std::string GroupDn(const std::string& name) { return ChildDn("cn", name, kUsers); }

// Fixture over the lab's directory. Group() stores the newest bundle in `bundle`, which
// OperationsOf and WritesOf then watch, so those helpers always see the latest group object's
// connection.
class GroupLabTest : public SeededLabTest {
protected:
    // Undoes what a test left in the shared directory, because domain-users outlives every test
    // and the next test expects it as seeded.
    void TearDown() override
    {
        // With no lab there is nothing to restore, and only the base class tears down.
        if (lab != nullptr) {
            // The last administrator bundle is released before the cleanup writes as root.
            bundle.reset();
            // What the test created, and the domain users' group as the
            // seed has it.
            for (const std::string& dn :
                 ChildDns(kUsers, "(&(objectClass=posixGroup)(!(cn=domain-users)))"))
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
            // Puts back gid 2500. An LDIF replace with no values deletes the attribute, so the
            // description and every memberUid that tests such as TheSystemGroupsRecord wrote are
            // dropped.
            lab->Modify("dn: " + GroupDn(kDomainUsers) +
                        "\nchangetype: modify\nreplace: gidNumber\ngidNumber: 2500\n-\n"
                        "replace: description\n-\nreplace: memberUid\n");
        }
        // The base class runs last, after the lab has been written back.
        SeededLabTest::TearDown();
    }

    // A group object on a new administrator's bundle with the flags.
    std::unique_ptr<CNUVGroup> Group(unsigned flags)
    {
        // Each call replaces `bundle`, so operation logs taken afterwards are those of this group
        // object.
        bundle = AdminBundle(flags);
        // The group works through the bundle the fixture keeps.
        return std::make_unique<CNUVGroup>(bundle);
    }

    // The same, loaded.
    std::unique_ptr<CNUVGroup> Loaded(unsigned flags, const std::string& name,
                                      nuv_info_level level = 1)
    {
        // Level 1 reads the whole entry; level 0 reads the name only, as GetByNameThenByGid shows
        // with its single cn attribute.
        auto group = Group(flags);
        // A failed load is recorded but not fatal. The unloaded object is returned, and its
        // getters then throw ENUVCheckError.
        EXPECT_TRUE(group->Get(name, level, false)) << name;
        return group;
    }

    // Makes a seeded user's primary group the one with that gid, as root.
    void SetPrimaryGroup(const std::string& user, unsigned gid)
    {
        // A primary group is given by the user's gidNumber, not by any memberUid list. Rewriting
        // it here is what makes a user a primary member.
        lab->Modify("dn: " + LabSeed::Dn("uid=" + user, "ou=users") +
                    "\nchangetype: modify\nreplace: gidNumber\ngidNumber: " +
                    std::to_string(gid) + "\n");
    }

    // The memberUid values as the server returns them, read as root and bypassing the group
    // object. After "ann" is added to a group holding "bob", they come back bob, ann.
    std::vector<std::string> Members(const std::string& group) const
    {
        return Values(GroupDn(group), "memberUid");
    }

    // The directory's changes while `body` ran: adds, modifications,
    // renames and deletions.
    int WritesOf(const std::function<void()>& body)
    {
        // Only the four kinds of writes are counted; searches are ignored. A rename followed by a
        // member change would count 2, and a no-op update 0.
        const std::string operations = OperationsOf(bundle, body);
        return Occurrences(operations, " ADD dn=") + Occurrences(operations, " MOD dn=") +
               Occurrences(operations, " MODRDN dn=") + Occurrences(operations, " DEL dn=");
    }
};

// Keeps order and duplicates. Sorting and collapsing repeats are left to CNUVGroup: Create with
// bob, ann, bob stores ann, bob.
nuv_string_list List(std::initializer_list<const char*> names)
{
    nuv_string_list list;
    for (const char* name : names)
        list.push_back(name);
    return list;
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(GroupLabTest, GetByNameThenByGid)
{
    // Members are seeded out of order (bob, ann) to show that members() sorts.
    seed->Group("staff", 2600, "description: The staff\nmemberUid: bob\nmemberUid: ann\n");
    const auto group = Group(kDirectFlags);
    EXPECT_EQ(group->kind(), "NUV_DOMAIN_GROUP");
    EXPECT_EQ(group->base(), kUsers);

    // Level 0: only the name is loaded.
    std::string operations = OperationsOf(bundle, [&] { EXPECT_TRUE(group->Get("staff", 0, false)); });
    // Every entry of the name: one equality search, which the index on the
    // name serves.
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH base=\"" + kUsers +
                                      "\" scope=1 deref=0 filter=\"(&(objectClass=posixGroup)"
                                      "(cn=staff))\""));
    // At level 0 only cn is requested; the other attributes wait for a getter.
    EXPECT_THAT(operations, HasSubstr("SRCH attr=cn\n"));
    EXPECT_EQ(group->name(), "staff");
    EXPECT_EQ(group->level(), 0);
    // The getters read every attribute once, by the entry's DN.
    operations = OperationsOf(bundle, [&] {
        // The first getter fetches the whole entry by its DN, which raises the level from 0 to 1.
        EXPECT_EQ(group->gid(), 2600u);
        EXPECT_EQ(group->strGID(), "2600");
        EXPECT_EQ(group->desc(), "The staff");
        // members() adds to the list it is given and sorts the result: an existing "zed" ends up
        // after ann and bob.
        nuv_string_list members = {"zed"};
        group->members(members);
        EXPECT_THAT(members, ElementsAre("ann", "bob", "zed"));
        // empty() looks at listed members only; here two are stored.
        EXPECT_FALSE(group->empty());
    });
    // All five getters together cost one base-scope search, because the entry is cached after the
    // first.
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    EXPECT_THAT(operations, HasSubstr("SRCH base=\"" + GroupDn("staff") +
                                      "\" scope=0 deref=0 filter=\"(objectClass=posixGroup)\""));
    EXPECT_EQ(group->level(), 1);

    // A key of digits is tried as a name first (cn=2600) and then as a gid, hence two searches;
    // here the gid search finds staff.
    operations = OperationsOf(bundle, [&] { EXPECT_TRUE(group->Get("2600", 1, false)); });
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 2);
    EXPECT_THAT(operations, HasSubstr("filter=\"(&(objectClass=posixGroup)(cn=2600))\""));
    EXPECT_THAT(operations, HasSubstr("filter=\"(&(objectClass=posixGroup)(gidNumber=2600))\""));
    EXPECT_EQ(group->name(), "staff");
    EXPECT_EQ(group->gid(), 2600u);

    // A key of digits is reported as an ID, any other key by its name.
    ExpectNotFound(*group, "2999", "Object group with ID 2999 not found.");
    ExpectNotFound(*group, "crew", "Object group 'crew' not found.");
    // The name is checked before any search, so "bad!" is refused without a lookup.
    ExpectNameRefused(*group, "bad!", "Incorrect name of object group 'bad!'.");
    // After the failed loads the object is invalid, and a getter throws instead of answering.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { group->gid(); }),
              "Check error NUV object isn't valid.");
}

// Keys carrying filter syntax must reach the directory as plain values. Unescaped, "2500)(cn=*"
// would match domain-users by gid 2500, and the second key every group with a gidNumber; both must
// report not found instead.
TEST_F(GroupLabTest, KeysNeverAddConditions)
{
    seed->Group("other", 2501);
    const auto group = Group(kDirectFlags);
    ExpectNotFound(*group, "2500)(cn=*", "Object group with ID 2500)(cn=* not found.");
    ExpectNotFound(*group, "2501)(gidNumber=*", "Object group with ID 2501)(gidNumber=* not found.");
}

// Two groups of one gid, and a name that a second entry holds too (under a
// DN of its own): neither key names a group.
TEST_F(GroupLabTest, TwoGroupsOfOneGidOrOneName)
{
    seed->Group("twin-a", 2700);
    seed->Group("twin-b", 2700);
    seed->Group("dup", 2701);
    // The extra cn value gives this entry the name "dup" as well, so cn=dup matches two entries
    // under different DNs.
    seed->Group("dup-two", 2702, "cn: dup\n");
    const auto group = Group(kDirectFlags);
    for (const char* key : {"2700", "dup"}) {
        SCOPED_TRACE(key);
        // The third argument silences the log: quietly the ambiguous key just fails, while loudly
        // it logs the error. The object is left invalid either way.
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group->Get(key, 1, true)); }), "");
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(group->Get(key, 1, false)); }),
                  LoggedError(std::string("Multiple groups with the same name or gid '") + key +
                              "'."));
        EXPECT_FALSE(group->IsValid());
    }
}

TEST_F(GroupLabTest, PrimaryMembersBlockTheRemoval)
{
    // b and a end up as primary members of staff, while c keeps its own gid and idle only lists
    // alice.
    seed->Group("staff", 2600);
    seed->Group("idle", 2601, "memberUid: alice\n");
    seed->User("b", 2610);
    seed->User("a", 2611);
    seed->User("c", 2612);
    SetPrimaryGroup("b", 2600);
    SetPrimaryGroup("a", 2600);

    const auto staff = Loaded(kDirectFlags, "staff", 0);
    nuv_string_list primary = {"m"};
    // pmembers() finds the users by gidNumber, adds them to the given list and sorts it: an
    // existing "m" stays after a and b.
    staff->pmembers(primary);
    EXPECT_THAT(primary, ElementsAre("a", "b", "m"));
    // Listed members and primary members are apart.
    EXPECT_TRUE(staff->empty());
    // A quiet check answers false without logging. A loud one throws, naming the primary members
    // sorted and comma-separated.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(staff->CheckRemoval(true)); }), "");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { staff->CheckRemoval(false); }),
              "Group 'staff' is referred by primary members:\na, b\nModify these users, so they "
              "don't refer to this group.");

    // A second object on the same bundle is loaded independently of staff.
    CNUVGroup idle(bundle);
    ASSERT_TRUE(idle.Get("idle", 1, false));
    primary.clear();
    idle.pmembers(primary);
    EXPECT_THAT(primary, IsEmpty());
    EXPECT_FALSE(idle.empty());
    // A listed member does not block removal; only primary members do.
    EXPECT_TRUE(idle.CheckRemoval(false));
}

// ---------------------------------------------------------------------------
// Checks

TEST_F(GroupLabTest, PropertyChecks)
{
    seed->Group("staff", 2600);
    const auto staff = Loaded(kDirectFlags, "staff");
    // Read for its name only: the check reads its gid.
    CNUVGroup system(bundle);
    // Level 0, so the gid check of the system object must fetch the gid itself.
    ASSERT_TRUE(system.Get(kDomainUsers, 0, false));

    const std::string groupHint =
        "\nThere ara some restrictions on group name. See VALID_GROUP_NAMES parameter in "
        "'nuv.conf' file. By default it should contain latin letters, numbers, '-', '_', '.', "
        "' ' and be less than 32 characters. Should start with a letter.";
    const std::string name31(31, 'g');
    const std::string name32(32, 'g');
    // `id` selects the property: 0 the group name, 1 the gid, 2 a member's user name, 3 the
    // description, and any other id is unknown, such as 4. Only the field matching the id is read.
    struct Case {
        CNUVGroup* group;
        int id;
        std::string text; // ids 0, 2, 3 and 4
        gid_t gid;        // id 1
        std::string refusal; // "" when accepted
    };
    // Refusals are matched with StartsWith, so text following this message does not matter.
    const auto gidRefusal = [&](unsigned gid) {
        return "Invalid group identification number " + std::to_string(gid) +
               ". Must be more than mimimum gid 2500.";
    };
    // The cases bracket each limit: a 31-character name passes and 32 fail; gids 2500 and 65533
    // pass, while 0, 2499 and 65534 fail; and the system group refuses any gid, even a free one.
    const Case cases[] = {
        {staff.get(), 0, "Staff 1.x_y-z", 0, ""},
        {staff.get(), 0, name31, 0, ""},
        {staff.get(), 0, name32, 0, "Incorrect name of object group '" + name32 + "'." + groupHint},
        {staff.get(), 0, "1staff", 0, "Incorrect name of object group '1staff'." + groupHint},
        {staff.get(), 1, "", 0, gidRefusal(0)},
        {staff.get(), 1, "", 2499, gidRefusal(2499)},
        {staff.get(), 1, "", 2500, ""},
        {staff.get(), 1, "", 65533, ""},
        {staff.get(), 1, "", 65534, gidRefusal(65534)},
        {&system, 1, "", 2600, "Can't change attribute of system object 'domain-users'"},
        {staff.get(), 2, "bob", 0, ""},
        {staff.get(), 2, "Bob", 0, "Incorrect name of object user 'Bob'."},
        {staff.get(), 3, "anything, even: this!", 0, ""},
        {staff.get(), 4, "x", 0, "Unknown object group property ID (4)"},
    };
    // Maintenance mode runs every case a second time and must accept all of them, including the
    // system group's gid.
    for (const bool maintenance : {false, true}) {
        core->SetMaintenanceMode(maintenance);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.id) + " " + c.text + " " + std::to_string(c.gid) +
                         (maintenance ? " (maintenance)" : ""));
            // ValidateProperty takes an untyped pointer, so its target must match the id: a gid_t
            // for id 1, a std::string otherwise.
            const void* value = c.id == 1 ? static_cast<const void*>(&c.gid) : &c.text;
            const bool refused = !maintenance && !c.refusal.empty();
            // A marker value; on a refusal it must have been replaced by a text starting with the
            // refusal.
            std::string error = "left";
            // The last argument true means quiet: the answer is returned and the text stored
            // through the pointer.
            EXPECT_EQ(c.group->ValidateProperty(c.id, value, &error, true), !refused);
            if (refused) {
                EXPECT_THAT(error, StartsWith(c.refusal));
                // Loud, the text is thrown; quiet without a place for it,
                // only the answer comes back.
                EXPECT_THAT(ErrorOfClass<ENUVError>(
                                [&] { c.group->ValidateProperty(c.id, value, nullptr, false); }),
                            StartsWith(c.refusal));
                // Quiet with a null pointer, the refusal only shows in the return value.
                EXPECT_FALSE(c.group->ValidateProperty(c.id, value, nullptr, true));
            }
        }
    }
    // Maintenance mode lives on the shared core, so it is switched back off.
    core->SetMaintenanceMode(false);
}

// ---------------------------------------------------------------------------
// Members

TEST_F(GroupLabTest, MembersAlreadyThereOrAbsentChangeNothing)
{
    seed->Group("staff", 2600, "memberUid: bob\n");
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags);
        const auto group = Loaded(flags, "staff");
        // The recorder starts after the load, so it sees only the two calls below.
        TriggerRecorder triggers(*core, kOpname);
        // Requests from the previous iteration's object are cleared.
        Rpc().requests.clear();
        std::string log;
        // Adding a listed member and removing an absent one are no-ops on both paths: no write,
        // log, trigger or daemon request.
        EXPECT_EQ(WritesOf([&] {
                      log = LabLogOf([&] {
                          group->AddMember("bob");
                          group->RmMember("carol");
                      });
                  }),
                  0);
        EXPECT_EQ(log, "");
        EXPECT_THAT(triggers.fired, IsEmpty());
        EXPECT_THAT(Rpc().requests, IsEmpty());
        // The member is checked first, listed or not.
        EXPECT_THAT(ErrorOfClass<ENUVError>([&] { group->AddMember("Bob"); }),
                    StartsWith("Incorrect name of object user 'Bob'."));
    }
}

TEST_F(GroupLabTest, MembersComeAndGoDirectly)
{
    seed->Group("staff", 2600, "memberUid: bob\n");
    const auto group = Loaded(kDirectFlags, "staff");
    TriggerRecorder triggers(*core, kOpname);
    // The direct path logs each change and writes it at once.
    EXPECT_EQ(LabLogOf([&] { group->AddMember("ann"); }),
              "Modifying object group 'staff': adding member 'ann'...\n");
    // The server appends the new value, so ann follows bob.
    EXPECT_THAT(Members("staff"), ElementsAre("bob", "ann"));
    EXPECT_EQ(LabLogOf([&] { group->RmMember("bob"); }),
              "Modifying object group 'staff': removing member 'bob'...\n");
    EXPECT_THAT(Members("staff"), ElementsAre("ann"));
    nuv_string_list members;
    group->members(members);
    EXPECT_THAT(members, ElementsAre("ann"));
    // Each membership change fires one MODIFIED trigger.
    EXPECT_THAT(triggers.Suffixes("staff"), ElementsAre("MODIFIED", "MODIFIED"));
    // Membership is no change of the group's identity: nothing is broadcast.
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(GroupLabTest, MembersOverTheDaemon)
{
    seed->Group("staff", 2600, "memberUid: bob\n");
    const auto group = Loaded(kDaemonFlags, "staff");
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();
    group->AddMember("ann");
    group->RmMember("bob");
    // Each membership change is its own rpc-group-mod request, and nothing is written to the
    // directory.
    ASSERT_EQ(rpc.Names(), (std::vector<std::string>{"rpc-group-mod", "rpc-group-mod"}));
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"group", "staff"}, {"user", "ann"}}));
    // A removal differs from an addition only by rm=1.
    EXPECT_EQ(rpc.requests[1].args,
              (nuv_rpc_request::values{{"group", "staff"}, {"rm", "1"}, {"user", "bob"}}));
    // The cached entry follows; the directory is the daemon's.
    nuv_string_list members;
    group->members(members);
    EXPECT_THAT(members, ElementsAre("ann"));
    // Members reads the directory itself, which no request touched, so bob is still there while
    // the object's copy shows ann.
    EXPECT_THAT(Members("staff"), ElementsAre("bob"));
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED", "MODIFIED"));

    triggers.fired.clear();
    // With this refusal every rpc-group-mod fails with ENUVRpcError "RPC error: " plus this text.
    rpc.refusals["rpc-group-mod"] = "refused by the daemon";
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { group->AddMember("carol"); }),
              "RPC error: refused by the daemon");
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { group->RmMember("ann"); }),
              "RPC error: refused by the daemon");
    members.clear();
    group->members(members);
    // A refused request leaves the cached members and the triggers as they were, so the cache
    // follows only requests that succeed.
    EXPECT_THAT(members, ElementsAre("ann"));
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// A group read for its name alone (as user creation reads the domain users'
// group) asks the directory about the one member instead of reading every
// member; the answer is the same as from the member list.
TEST_F(GroupLabTest, MembershipOfAGroupReadForItsName)
{
    seed->Group("staff", 2600, "memberUid: bob\n");
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        SCOPED_TRACE(flags);
        // Level 0, so no member list has been read.
        const auto group = Loaded(flags, "staff", 0);
        TriggerRecorder triggers(*core, kOpname);
        Rpc().requests.clear();
        std::string operations;
        EXPECT_EQ(LabLogOf([&] {
                      operations = OperationsOf(bundle, [&] {
                          group->AddMember("bob");
                          group->RmMember("carol");
                      });
                  }),
                  "");
        // The membership question is a base-scope search on the group's entry with a memberUid
        // filter. A hit for bob means no add; a miss for carol means no removal.
        EXPECT_THAT(operations, HasSubstr("scope=0 deref=0 filter=\"(memberUid=bob)\""));
        EXPECT_THAT(operations, HasSubstr("scope=0 deref=0 filter=\"(memberUid=carol)\""));
        // Neither question fetches the full entry.
        EXPECT_THAT(operations, Not(HasSubstr("SRCH attr=*")));
        EXPECT_THAT(operations, Not(HasSubstr(" MOD dn=")));
        EXPECT_THAT(triggers.fired, IsEmpty());
        EXPECT_THAT(Rpc().requests, IsEmpty());
    }
    // At level 0 real changes still reach the directory.
    const auto group = Loaded(kDirectFlags, "staff", 0);
    group->AddMember("ann");
    group->RmMember("bob");
    EXPECT_THAT(Members("staff"), ElementsAre("ann"));
    // The list read afterwards is the directory's, not the name-only entry.
    nuv_string_list members;
    // The list read after the changes is fetched afresh and shows ann only.
    group->members(members);
    EXPECT_THAT(members, ElementsAre("ann"));
}

// The directory compares "memberUid" values without the blanks at either
// end and with a run of blanks as one: a group read for its name (the
// directory asks) and one read whole (the list) agree on a stored variant,
// add no second value and take the stored one out.
TEST_F(GroupLabTest, BlankVariantsOfAMemberAreThatMember)
{
    struct Case {
        const char* stored;
        const char* base64; // of the stored value, as LDIF keeps its blanks
        const char* user;
    };
    const Case cases[] = {
        {"bob ", "Ym9iIA==", "bob"}, {" bob", "IGJvYg==", "bob"}, {"bo  b", "Ym8gIGI=", "bo b"}};
    // Names with blanks pass in maintenance mode only.
    core->SetMaintenanceMode(true);
    for (const Case& c : cases) {
        // Level 0 relies on the server's matching and level 1 on the cached list; both must treat
        // the stored variant as the user.
        for (const nuv_info_level level : {0, 1}) {
            SCOPED_TRACE(std::string("'") + c.stored + "' read at level " + std::to_string(level));
            // The group is left with ann and one blank variant of the user, written base64 as LDIF
            // needs.
            lab->Modify("dn: " + GroupDn(kDomainUsers) +
                        "\nchangetype: modify\nreplace: memberUid\nmemberUid: ann\n"
                        "memberUid:: " + c.base64 + "\n");
            const auto group = Loaded(kDirectFlags, kDomainUsers, level);
            // Values with blanks at an end come as base64 ("memberUid:: "),
            // which Members leaves out: the values are counted in what the
            // server sends, and the one named is looked for by its matching.
            const auto stored = [&] {
                // Counting "memberUid:" catches both the plain and the base64 form: ann plus "bob
                // " gives 2.
                return Occurrences(lab->Search(GroupDn(kDomainUsers), "(objectClass=*)", "base",
                                               {"memberUid"}),
                                   "memberUid:");
            };
            const auto listsUser = [&] {
                // The filter uses the server's matching, so memberUid=bob finds a stored "bob ".
                return !ChildDns(kUsers, "(&(cn=" + std::string(kDomainUsers) + ")(memberUid=" +
                                     c.user + "))")
                            .empty();
            };
            // Adding the user whose variant is stored raises no error and, as the next line
            // checks, adds no second value.
            EXPECT_EQ(ErrorOf([&] { group->AddMember(c.user); }), "");
            EXPECT_EQ(stored(), 2);
            EXPECT_TRUE(listsUser());
            // Removing the user takes out the stored variant itself, leaving ann alone.
            group->RmMember(c.user);
            EXPECT_EQ(stored(), 1);
            EXPECT_FALSE(listsUser());
            EXPECT_THAT(Members(kDomainUsers), ElementsAre("ann"));
            nuv_string_list members;
            group->members(members);
            EXPECT_THAT(members, ElementsAre("ann"));
        }
    }
    core->SetMaintenanceMode(false);
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(GroupLabTest, CreateDirectly)
{
    const auto group = Group(kDirectFlags);
    TriggerRecorder triggers(*core, kOpname);
    std::string log;
    const std::string operations = OperationsOf(bundle, [&] {
        // The member list repeats bob; the group must store ann and bob once each.
        log = LabLogOf([&] { group->Create("devs", "Developers", List({"bob", "ann", "bob"}), 2650); });
    });
    EXPECT_EQ(log, "Creating object group 'devs'...\n");
    // One add of the whole entry, members included.
    EXPECT_EQ(Occurrences(operations, " ADD dn=\"" + GroupDn("devs") + "\""), 1);
    // One search only: whether another group holds the gid.
    EXPECT_EQ(Occurrences(operations, " SRCH base="), 1);
    // The only search is the gid check for 2650.
    EXPECT_THAT(operations, HasSubstr("(gidNumber=2650)"));
    const std::string dn = GroupDn("devs");
    EXPECT_THAT(Values(dn, "objectClass"), ElementsAre("top", "posixGroup"));
    EXPECT_THAT(Values(dn, "cn"), ElementsAre("devs"));
    EXPECT_THAT(Values(dn, "gidNumber"), ElementsAre("2650"));
    EXPECT_THAT(Values(dn, "description"), ElementsAre("Developers"));
    EXPECT_THAT(Members("devs"), ElementsAre("ann", "bob"));
    EXPECT_THAT(triggers.Suffixes("devs"), ElementsAre("ADDED"));
    // A direct creation broadcasts bc-invalidate once, and no daemon request is sent.
    EXPECT_EQ(Rpc().broadcasts, std::vector<std::string>{"bc-invalidate"});
    EXPECT_THAT(Rpc().requests, IsEmpty());

    // The object is the group created, at level 1, without a read.
    EXPECT_EQ(SearchesOf([&] {
                  EXPECT_TRUE(group->IsValid());
                  EXPECT_EQ(group->level(), 1);
                  EXPECT_EQ(group->name(), "devs");
                  EXPECT_EQ(group->gid(), 2650u);
                  EXPECT_EQ(group->desc(), "Developers");
              }),
              0);

    // An empty description is left out.
    group->Create("plain", "", {}, 2651);
    EXPECT_THAT(Values(GroupDn("plain"), "description"), IsEmpty());
    EXPECT_TRUE(group->empty());

    // Refusals come before anything is written.
    triggers.fired.clear();
    Rpc().broadcasts.clear();
    // Each refusal comes from a check: the gid below the minimum, a bad group name, then a bad
    // member name. ChildDns confirms none of the groups was made.
    EXPECT_THAT(ErrorOf([&] { group->Create("low", "", {}, 2400); }),
                StartsWith("Invalid group identification number 2400."));
    EXPECT_THAT(ErrorOf([&] { group->Create("bad!", "", {}, 2652); }),
                StartsWith("Incorrect name of object group 'bad!'."));
    EXPECT_THAT(ErrorOf([&] { group->Create("crew", "", List({"ok", "Bad"}), 2652); }),
                StartsWith("Incorrect name of object user 'Bad'."));
    EXPECT_THAT(ChildDns(kUsers, "(|(cn=low)(cn=bad!)(cn=crew))"), IsEmpty());
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

// A gid names one group: a creation or a change to a gid that another
// group holds is refused, and so is a change that would leave the group's
// primary members with a gid of no group. Nothing is written then.
TEST_F(GroupLabTest, AGidIsTheGroupsOwn)
{
    seed->Group("staff", 2600);
    seed->Group("other", 2650);
    seed->User("pat", 2620);
    SetPrimaryGroup("pat", 2600);
    // Message of ENUVIdTaken, naming the gid and the group that holds it.
    const std::string taken = "The gid 2650 is held by group 'other' already.";

    const auto group = Group(kDirectFlags);
    TriggerRecorder triggers(*core, kOpname);
    // The gid check refuses the creation before any add is sent.
    EXPECT_EQ(WritesOf([&] {
                  EXPECT_EQ(ErrorOfClass<ENUVIdTaken>([&] { group->Create("dup", "", {}, 2650); }),
                            taken);
              }),
              0);
    EXPECT_THAT(ChildDns(kUsers, "(cn=dup)"), IsEmpty());
    EXPECT_THAT(triggers.fired, IsEmpty());

    struct Case {
        const char* what;
        const char* name;
        gid_t gid;
        std::string refusal; // "" for none
        const char* gidAfter;
    };
    // other moving to staff's gid and staff moving away from its primary member pat are refused;
    // staff keeping its own gid and other moving to a free gid pass.
    const Case cases[] = {
        {"held by another", "other", 2600, "The gid 2600 is held by group 'staff' already.",
         "2650"},
        {"primary members", "staff", 2605,
         "Group 'staff' is referred by primary members:\npat\nIts gid can't be changed. Modify "
         "these users, so they don't refer to this group.",
         "2600"},
        {"its own gid", "staff", 2600, "", "2600"},
        {"free, no primary members", "other", 2651, "", "2651"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto loaded = Loaded(kDirectFlags, c.name);
        int writes = 0;
        const std::string error =
            ErrorOf([&] { writes = WritesOf([&] { loaded->Update(kGroupGid, "", c.gid, "", {}); }); });
        EXPECT_EQ(error, c.refusal);
        // Writes are checked for refusals only; an accepted case may or may not write.
        if (!c.refusal.empty()) {
            EXPECT_EQ(writes, 0);
        }
        EXPECT_THAT(Values(GroupDn(c.name), "gidNumber"), ElementsAre(c.gidAfter));
    }

    // The daemon decides for itself.
    const auto daemon = Group(kDaemonFlags);
    daemon->Create("dup", "", {}, 2600);
    EXPECT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-group-set"});
}

TEST_F(GroupLabTest, CreateOverTheDaemon)
{
    const auto group = Group(kDaemonFlags);
    TriggerRecorder triggers(*core, kOpname);
    RpcRecord& rpc = Rpc();
    // Over the daemon no gid check is made, so creation costs no search.
    EXPECT_EQ(SearchesOf([&] { group->Create("devs", "", List({"bob", "ann", "ann"}), 2650); }), 0);
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-group-set"});
    // The members go out sorted, without repeats and joined by ", "; the empty description is sent
    // too.
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"desc", ""},
                                                             {"gid", "2650"},
                                                             {"group", "devs"},
                                                             {"users", "ann, bob"}}));
    // Neither a broadcast nor an entry in the lab's directory results.
    EXPECT_THAT(rpc.broadcasts, IsEmpty());
    EXPECT_THAT(ChildDns(kUsers, "(cn=devs)"), IsEmpty());
    // The object takes the requested values at level 1, and ADDED fires as on the direct path.
    EXPECT_TRUE(group->IsValid());
    EXPECT_EQ(group->level(), 1);
    EXPECT_EQ(group->gid(), 2650u);
    nuv_string_list members;
    group->members(members);
    EXPECT_THAT(members, ElementsAre("ann", "bob"));
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("ADDED"));

    triggers.fired.clear();
    rpc.refusals["rpc-group-set"] = "refused by the daemon";
    // A refused rpc-group-set throws and fires no trigger.
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { group->Create("crew", "", {}, 2651); }),
              "RPC error: refused by the daemon");
    EXPECT_THAT(triggers.fired, IsEmpty());
}

// ---------------------------------------------------------------------------
// Changes

TEST_F(GroupLabTest, UpdateSendsAndWritesOnlyWhatChanged)
{
    // `mask` selects what Update changes. `setmask` is what the daemon request carries, written in
    // decimal: the 0x14 case goes out as "20", the 0x6 case as "6".
    struct Case {
        const char* what;
        unsigned mask;
        const char* name;
        gid_t gid;
        const char* desc;
        nuv_string_list users;
        const char* setmask; // over the daemon, "" for no request
        bool broadcast;      // directly
        // The entry afterwards, directly.
        const char* gidAfter;
        std::vector<std::string> descAfter, membersAfter;
        // Defaults to false, so only the case that sets it starts from an entry without a
        // description.
        bool undescribed = false; // the group starts without a description
    };
    // The group starts as "staff", gid 2600, "The staff", members ann, bob.
    const Case cases[] = {
        {"same name and gid", 0x3, "staff", 2600, "x", {}, "", false, "2600", {"The staff"},
         {"ann", "bob"}},
        {"empty description", 0x4, "", 0, "", {}, "4", false, "2600", {}, {"ann", "bob"}},
        {"empty description, none held", 0x4, "", 0, "", {}, "", false, "2600", {},
         {"ann", "bob"}, true},
        {"new description", 0x4, "", 0, "Crew", {}, "4", false, "2600", {"Crew"}, {"ann", "bob"}},
        {"same members, reordered, twice", 0x8, "", 0, "", List({"bob", "ann", "bob"}), "", false,
         "2600", {"The staff"}, {"ann", "bob"}},
        {"members come and go", 0x8, "", 0, "", List({"carol", "bob"}), "8", false, "2600",
         {"The staff"}, {"bob", "carol"}},
        {"new gid, same description", 0x6, "", 2601, "The staff", {}, "6", true, "2601",
         {"The staff"}, {"ann", "bob"}},
        {"other bits pass along", 0x14, "", 0, "D", {}, "20", false, "2600", {"D"},
         {"ann", "bob"}},
    };
    for (const unsigned flags : {kDirectFlags, kDaemonFlags}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (flags == kDaemonFlags ? " (daemon)" : ""));
            // A seed of its own per case, so each case starts from the same staff entry.
            LabSeed caseSeed(*lab);
            caseSeed.Group("staff", 2600,
                           std::string(c.undescribed ? "" : "description: The staff\n") +
                               "memberUid: ann\nmemberUid: bob\n");
            const auto group = Loaded(flags, "staff");
            TriggerRecorder triggers(*core, kOpname);
            RpcRecord& rpc = Rpc();
            rpc.requests.clear();
            rpc.broadcasts.clear();
            // MODIFIED fires in every case, including those that change nothing.
            const int writes = WritesOf([&] { group->Update(c.mask, c.name, c.gid, c.desc, c.users); });
            EXPECT_THAT(triggers.Suffixes("staff"), ElementsAre("MODIFIED"));
            const std::string dn = GroupDn("staff");
            if (flags == kDirectFlags) {
                // Directly, any change is a single modification, and a no-op case writes nothing.
                EXPECT_EQ(writes, *c.setmask == '\0' ? 0 : 1);
                EXPECT_THAT(rpc.requests, IsEmpty());
                // Of these cases only the gid change broadcasts.
                EXPECT_EQ(rpc.broadcasts,
                          c.broadcast ? std::vector<std::string>{"bc-invalidate"}
                                      : std::vector<std::string>{});
                EXPECT_THAT(Values(dn, "gidNumber"), ElementsAre(c.gidAfter));
                EXPECT_EQ(Values(dn, "description"), c.descAfter);
                EXPECT_EQ(Members("staff"), c.membersAfter);
            } else {
                // Over the daemon the directory is never written.
                EXPECT_EQ(writes, 0);
                EXPECT_THAT(rpc.broadcasts, IsEmpty());
                if (*c.setmask == '\0') {
                    EXPECT_THAT(rpc.requests, IsEmpty());
                } else {
                    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-group-set"});
                    // The request always carries users, even when the member bit is not set.
                    EXPECT_EQ(rpc.requests[0].args.count("users"), 1u);
                    EXPECT_EQ(rpc.requests[0].Arg("setmask"), c.setmask);
                    EXPECT_EQ(rpc.requests[0].Arg("group"), "staff");
                    // The description and gid are sent as given, so a case with gid 0 sends "0".
                    EXPECT_EQ(rpc.requests[0].Arg("desc"), c.desc);
                    EXPECT_EQ(rpc.requests[0].Arg("gid"), std::to_string(c.gid));
                }
            }
            // Whichever path: the object reads what was asked for.
            EXPECT_EQ(group->strGID(), c.gidAfter);
            EXPECT_EQ(group->desc(), c.descAfter.empty() ? "" : c.descAfter.front());
            nuv_string_list members;
            group->members(members);
            EXPECT_EQ(std::vector<std::string>(members.begin(), members.end()), c.membersAfter);
        }
    }
}

TEST_F(GroupLabTest, RenameDirectly)
{
    seed->Group("staff", 2600, "memberUid: bob\n");
    const auto group = Loaded(kDirectFlags, "staff");
    TriggerRecorder triggers(*core, kOpname);
    // A rename and a member change in one call.
    group->Update(kGroupName | kGroupMembers, "crew", 0, "", List({"ann"}));
    EXPECT_THAT(ChildDns(kUsers, "(objectClass=posixGroup)"),
                ElementsAre(GroupDn(kDomainUsers), GroupDn("crew")));
    EXPECT_THAT(Members("crew"), ElementsAre("ann"));
    EXPECT_EQ(group->name(), "crew");
    // The object's entry follows the new DN, and the name change broadcasts bc-invalidate.
    EXPECT_EQ(group->entity()->dn, GroupDn("crew"));
    EXPECT_EQ(Rpc().broadcasts, std::vector<std::string>{"bc-invalidate"});
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("MODIFIED"));
    // The new name is checked like any other.
    EXPECT_THAT(ErrorOf([&] { group->Update(kGroupName, "bad!", 0, "", {}); }),
                StartsWith("Incorrect name of object group 'bad!'."));
    CNUVGroup unloaded(bundle);
    // An unloaded object refuses Update before doing anything.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { unloaded.Update(kGroupDesc, "", 0, "x", {}); }),
              "Check error NUV object isn't valid.");
}

// The value change that follows a rename is refused by the directory (a
// member that is no IA5 text, let through in maintenance mode): the group
// gets its old name back and the directory's error passes.
TEST_F(GroupLabTest, ARefusedChangeUndoesTheRename)
{
    seed->Group("staff", 2600, "memberUid: bob\n");
    const auto group = Loaded(kDirectFlags, "staff");
    TriggerRecorder triggers(*core, kOpname);
    // Maintenance mode lets the member name past the client's checks, so only the server refuses
    // it.
    core->SetMaintenanceMode(true);
    std::string error;
    const std::string log = LabLogOf([&] {
        error = ErrorOf([&] {
            // The rename goes first and succeeds; the member change after it is refused.
            group->Update(kGroupName | kGroupMembers, "crew", 0, "", List({"j\xc3\xbcrgen"}));
        });
    });
    core->SetMaintenanceMode(false);
    // The server's error text reaches the caller.
    EXPECT_THAT(error, HasSubstr("Invalid syntax"));
    // Undoing the rename logs no error of its own.
    EXPECT_THAT(log, Not(HasSubstr("ERROR")));
    // The rename is undone: no crew entry, the old members, the old DN and name, no trigger and no
    // broadcast.
    EXPECT_THAT(ChildDns(kUsers, "(cn=crew)"), IsEmpty());
    EXPECT_THAT(Members("staff"), ElementsAre("bob"));
    EXPECT_EQ(group->entity()->dn, GroupDn("staff"));
    EXPECT_EQ(group->name(), "staff");
    EXPECT_THAT(triggers.fired, IsEmpty());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
}

TEST_F(GroupLabTest, RenameOverTheDaemonKeepsTheOldName)
{
    seed->Group("staff", 2600, "memberUid: bob\n");
    const auto group = Loaded(kDaemonFlags, "staff");
    // Mask 3 with the group's own gid goes out as setmask 1. users is sent empty because the
    // member bit is not set, while the description "left" is sent as given.
    group->Update(kGroupName | kGroupGid, "crew", 2600, "left", List({"ann"}));
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-group-set"});
    EXPECT_EQ(Rpc().requests[0].args, (nuv_rpc_request::values{{"desc", "left"},
                                                               {"gid", "2600"},
                                                               {"group", "staff"},
                                                               {"name", "crew"},
                                                               {"setmask", "1"},
                                                               {"users", ""}}));
    // The object keeps its old name and DN, and the directory still holds staff.
    EXPECT_EQ(group->name(), "staff");
    EXPECT_EQ(group->entity()->dn, GroupDn("staff"));
    EXPECT_THAT(ChildDns(kUsers, "(cn=staff)"), ElementsAre(GroupDn("staff")));
}

TEST_F(GroupLabTest, TheSystemGroupKeepsItsGid)
{
    // The gid is refused whether the group was read whole or by name only.
    for (const nuv_info_level level : {1, 0}) {
        SCOPED_TRACE(level);
        const auto group = Loaded(kDirectFlags, kDomainUsers, level);
        TriggerRecorder triggers(*core, kOpname);
        // Even its current gid 2500 is refused.
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->Update(kGroupGid, "", 2500, "", {}); }),
                  "Can't change attribute of system object 'domain-users'");
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->Update(kGroupGid, "", 2600, "", {}); }),
                  "Can't change attribute of system object 'domain-users'");
        EXPECT_THAT(triggers.fired, IsEmpty());
        EXPECT_THAT(Values(GroupDn(kDomainUsers), "gidNumber"), ElementsAre("2500"));
        // Its other values change as any group's.
        group->Update(kGroupDesc, "", 0, "All users", {});
        EXPECT_THAT(Values(GroupDn(kDomainUsers), "description"), ElementsAre("All users"));
    }
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(GroupLabTest, Removal)
{
    seed->Group("staff", 2600);
    seed->Group("used", 2601);
    seed->Group("guarded", 2602);
    seed->User("b", 2610);
    SetPrimaryGroup("b", 2601);
    // A non-empty `refusedBy` makes the recorder refuse that trigger.
    struct Case {
        const char* name;
        const char* refusedBy; // "CHECK_REMOVAL": the check trigger
        std::string error;
        std::string log;
        std::vector<std::string> fired;
        bool removed;
    };
    // Refusals in order of the checks: the system group is refused with a warning before any
    // trigger; a primary member throws before any trigger; the check trigger's refusal logs a
    // warning. Only staff goes through all three triggers.
    const Case cases[] = {
        {kDomainUsers, "", "", LoggedWarning("System object domain-users can not be removed"),
         {}, false},
        {"used", "", "Group 'used' is referred by primary members:\nb\nModify these users, so "
                     "they don't refer to this group.",
         "", {}, false},
        {"guarded", "CHECK_REMOVAL", "",
         LoggedWarning("Not all conditions are satisfied for the removal of 'guarded'."),
         {"CHECK_REMOVAL"}, false},
        {"staff", "", "", "Removing object group 'staff'...\n",
         {"CHECK_REMOVAL", "DO_REMOVING", "REMOVED"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto group = Loaded(kDirectFlags, c.name);
        TriggerRecorder triggers(*core, kOpname);
        if (*c.refusedBy != '\0')
            triggers.Refuse(c.refusedBy);
        Rpc().broadcasts.clear();
        std::string error;
        // Refusals either throw or only log, so both are captured.
        const std::string log = LabLogOf([&] { error = ErrorOf([&] { group->Remove(false); }); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(triggers.Suffixes(), c.fired);
        EXPECT_EQ(ChildDns(kUsers, "(cn=" + std::string(c.name) + ")").empty(), c.removed);
        // A refused removal leaves the object valid; a removal invalidates it.
        EXPECT_EQ(group->IsValid(), !c.removed);
        // Only a direct removal broadcasts bc-invalidate.
        EXPECT_EQ(Rpc().broadcasts, c.removed ? std::vector<std::string>{"bc-invalidate"}
                                              : std::vector<std::string>{});
    }

    seed->Group("remote", 2603);
    const auto remote = Loaded(kDaemonFlags, "remote");
    Rpc().broadcasts.clear();
    // Over the daemon, removal is one rpc-remove-object request naming the group and its kind. The
    // object becomes invalid, no broadcast is sent, and the entry stays in the directory.
    remote->Remove(false);
    ASSERT_EQ(Rpc().Names(), std::vector<std::string>{"rpc-remove-object"});
    EXPECT_EQ(Rpc().requests[0].args,
              (nuv_rpc_request::values{{"name", "remote"}, {"type", "NUV_DOMAIN_GROUP"}}));
    EXPECT_FALSE(remote->IsValid());
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
    EXPECT_THAT(ChildDns(kUsers, "(cn=remote)"), ElementsAre(GroupDn("remote")));
}

// A group read for its name alone is still the system group: its removal and
// renumbering are refused, also where no primary member would stop them.
TEST_F(GroupLabTest, TheSystemGroupReadForItsNameAlone)
{
    seed->Group("system", 2700);
    // The system group is the one whose gid equals this setting, so "system" becomes it here and
    // domain-users does not.
    core->SetSettingsValue("NUV_DOMAIN_USERS_GID", "2700");
    const auto group = Loaded(kDirectFlags, "system", 0);
    // The test holds even at level 0, where the gid has to be read for it.
    EXPECT_TRUE(group->IsSystemObject());
    EXPECT_EQ(LabLogOf([&] { group->Remove(false); }),
              LoggedWarning("System object system can not be removed"));
    // Loaded again at level 0, so that Update also meets a name-only object.
    ASSERT_TRUE(group->Get("system", 0, false));
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { group->Update(kGroupGid, "", 2701, "", {}); }),
              "Can't change attribute of system object 'system'");
    EXPECT_THAT(Values(GroupDn("system"), "gidNumber"), ElementsAre("2700"));

    // An object that held it may still create any group.
    group->Create("fresh", "", {}, 2650);
    EXPECT_THAT(Values(GroupDn("fresh"), "gidNumber"), ElementsAre("2650"));
    EXPECT_FALSE(group->IsSystemObject());
}

// Names are values of the DN and the filters only: in maintenance mode, where
// no name check applies, a name with the DN's special characters is created,
// read back, renamed and removed as itself.
TEST_F(GroupLabTest, NamesWithTheDnsSpecialCharacters)
{
    const auto group = Group(kDirectFlags);
    core->SetMaintenanceMode(true);
    // Maintenance mode lets "a,b" past the name check.
    group->Create("a,b", "", List({"ann"}), 2650);
    // The server spells the escaped characters in hexadecimal.
    EXPECT_THAT(ChildDns(kUsers, "(cn=a,b)"), ElementsAre("cn=a\\2Cb," + kUsers));
    // The cn itself keeps the raw characters.
    EXPECT_THAT(Values(GroupDn("a,b"), "cn"), ElementsAre("a,b"));
    ASSERT_TRUE(group->Get("a,b", 1, false));
    EXPECT_EQ(group->name(), "a,b");
    EXPECT_EQ(group->gid(), 2650u);

    // Renamed to a name with three other special characters of a DN.
    group->Update(kGroupName, "c=d+e", 0, "", {});
    EXPECT_EQ(group->name(), "c=d+e");
    EXPECT_THAT(ChildDns(kUsers, "(cn=c=d+e)"), ElementsAre("cn=c\\3Dd\\2Be," + kUsers));
    EXPECT_THAT(Values(GroupDn("c=d+e"), "cn"), ElementsAre("c=d+e"));
    ASSERT_TRUE(group->Get("c=d+e", 1, false));
    group->Remove(false);
    // Found by gid, the group is gone under its special name.
    EXPECT_THAT(ChildDns(kUsers, "(gidNumber=2650)"), IsEmpty());
    core->SetMaintenanceMode(false);
}

// ---------------------------------------------------------------------------
// The backup record

TEST_F(GroupLabTest, SavedGroupsLoadBack)
{
    seed->User("ann", 2610);
    seed->User("bob", 2611);
    seed->Group("crew", 2660, "description: The crew\nmemberUid: bob\nmemberUid: ann\n");
    // Level 0, so Save has to read the gid, description and members itself.
    const auto group = Loaded(kDirectFlags, "crew", 0);
    std::ostringstream saved;
    std::string log = LabLogOf([&] { group->Save(saved, false); });
    // A quiet save logs nothing, while a verbose one logs "Storing group".
    EXPECT_THAT(log, Not(HasSubstr("Storing")));
    // Members are saved sorted, ann before bob, though seeded the other way.
    const std::string record = "<<{ NUVObject: NUV_DOMAIN_GROUP\nName=crew\nGID=2660\n"
                               "Desc=The crew\nMember=ann\nMember=bob\n>>}\n";
    EXPECT_EQ(saved.str(), record);
    std::ostringstream verbose;
    EXPECT_THAT(LabLogOf([&] { group->Save(verbose, true); }),
                HasSubstr("Storing group 'crew'...\n"));

    // The group is removed so that Load has to create it again.
    group->Remove(false);
    ASSERT_THAT(ChildDns(kUsers, "(cn=crew)"), IsEmpty());
    CNUVGroup loaded(bundle);
    std::istringstream in(record);
    unsigned long line = 0;
    log = LabLogOf([&] { loaded.Load(in, line, false); });
    EXPECT_THAT(log, HasSubstr("Creating object group 'crew'...\n"));
    EXPECT_THAT(log, HasSubstr("Object group 'crew' is loaded.\n"));
    // Load counts the record's lines: the header, five fields and the end marker make 7.
    EXPECT_EQ(line, 7u);
    EXPECT_THAT(Values(GroupDn("crew"), "gidNumber"), ElementsAre("2660"));
    EXPECT_THAT(Values(GroupDn("crew"), "description"), ElementsAre("The crew"));
    EXPECT_THAT(Members("crew"), ElementsAre("ann", "bob"));
}

TEST_F(GroupLabTest, Records)
{
    struct Case {
        const char* what;
        const char* fields; // after the header
        // `result` starts at -1 in the loop, so a throw leaves it there.
        int result;         // -1: throws `error`
        std::string error;
        std::string logged; // a part of the log
        const char* gidAfter;
        std::vector<std::string> membersAfter;
        // Members crew is seeded with; the last case adds "gone".
        const char* listed = "memberUid: bob\n"; // the members "crew" starts with
    };
    // "crew" starts with gid 2660 and member bob; ann and bob are users.
    const Case cases[] = {
        {"existing group", "Name=crew\nGID=2661\nDesc=New\nMember=ann\n>>}\n", 0, "",
         "Modifying object group 'crew'...\n", "2661", {"ann"}},
        {"new group", "Name=fresh\nGID=2670\nDesc=\n>>}\n", 0, "",
         "Creating object group 'fresh'...\n", "2660", {"bob"}},
        {"small gid", "Name=crew\nGID=999\nDesc=\n>>}\n", -1,
         "GID (999) is less than MINIMUM_GID (2500).", "", "2660", {"bob"}},
        {"gid of letters", "Name=crew\nGID=abc\nDesc=\n>>}\n", -1,
         "Attribute 'GID' of group 'crew' has invalid value 'abc'.", "", "2660", {"bob"}},
        // Restored without the member, who comes with a restore once it is
        // a user; one that the group lists already stays.
        {"member who is no user", "Name=crew\nGID=2661\nDesc=New\nMember=ann\nMember=nobody\n>>}\n",
         0, "",
         LoggedWarning("Group 'crew' is restored without its member 'nobody', which is no user: "
                       "restored again once the user is there, it gets the member."),
         "2661", {"ann"}},
        {"member who is no user, listed already",
         "Name=crew\nGID=2660\nDesc=\nMember=ann\nMember=gone\n>>}\n", 0, "", "", "2660",
         {"gone", "ann"}, "memberUid: bob\nmemberUid: gone\n"},
        {"no description", "Name=crew\nGID=2661\n>>}\n", 2, "", "", "2660", {"bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LabSeed caseSeed(*lab);
        caseSeed.User("ann", 2610);
        caseSeed.User("bob", 2611);
        caseSeed.Group("crew", 2660, c.listed);
        const auto group = Group(kDirectFlags);
        std::istringstream in(c.fields);
        unsigned long line = 1;
        std::string buf;
        int result = -1;
        std::string error;
        const std::string log = LabLogOf(
            [&] { error = ErrorOf([&] { result = group->InternalLoad(in, line, buf, false); }); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_THAT(log, HasSubstr(c.logged));
        // No "is loaded." message when the load did not finish normally.
        if (c.result != 0) {
            EXPECT_THAT(log, Not(HasSubstr("is loaded.")));
        }
        EXPECT_THAT(Values(GroupDn("crew"), "gidNumber"), ElementsAre(c.gidAfter));
        EXPECT_EQ(Members("crew"), c.membersAfter);
        // No case renames crew.
        EXPECT_THAT(Values(GroupDn("crew"), "cn"), ElementsAre("crew"));
    }
}

// A record with a member who is no user, and a line after its members,
// leaves the stream at its end, so that the next record still loads.
TEST_F(GroupLabTest, ARecordWithAMemberWhoIsNoUserIsReadToItsEnd)
{
    seed->User("ann", 2610);
    // The first record takes 7 lines: the header, five fields and the end marker.
    std::istringstream in("<<{ NUVObject: NUV_DOMAIN_GROUP\nName=one\nGID=2660\nDesc=\n"
                          "Member=nobody\nLater=field\n>>}\n"
                          "<<{ NUVObject: NUV_DOMAIN_GROUP\nName=two\nGID=2661\nDesc=\n"
                          "Member=ann\n>>}\n");
    const auto group = Group(kDirectFlags);
    unsigned long line = 0;
    // Warnings printed to stderr are captured, and no error may come out.
    EXPECT_EQ(ErrorOf([&] { StderrOf([&] { group->Load(in, line, false); }); }), "");
    EXPECT_EQ(line, 7u);
    // The second record loads from where the first stopped.
    EXPECT_EQ(ErrorOf([&] { StderrOf([&] { group->Load(in, line, false); }); }), "");
    EXPECT_THAT(ChildDns(kUsers, "(|(cn=one)(cn=two))"),
                ElementsAre(GroupDn("one"), GroupDn("two")));
    // nobody is left out, so "one" has no members.
    EXPECT_THAT(Members("one"), IsEmpty());
    EXPECT_THAT(Members("two"), ElementsAre("ann"));
}

// The domain users' group restores its description and members under its
// own gid, and refuses another one.
TEST_F(GroupLabTest, TheSystemGroupsRecord)
{
    const auto group = Group(kDirectFlags);
    // Its own gid 2500, so the description and members are restored.
    std::istringstream own("<<{ NUVObject: NUV_DOMAIN_GROUP\nName=domain-users\nGID=2500\n"
                           "Desc=All users\nMember=alice\n>>}\n");
    unsigned long line = 0;
    StderrOf([&] { group->Load(own, line, false); });
    EXPECT_THAT(Values(GroupDn(kDomainUsers), "description"), ElementsAre("All users"));
    EXPECT_THAT(Members(kDomainUsers), ElementsAre("alice"));

    // A record giving another gid is refused as a whole.
    std::istringstream other("<<{ NUVObject: NUV_DOMAIN_GROUP\nName=domain-users\nGID=2600\n"
                             "Desc=Others\nMember=admin/admin\n>>}\n");
    line = 0;
    EXPECT_EQ(ErrorOf([&] { StderrOf([&] { group->Load(other, line, false); }); }),
              "Can't change attribute of system object 'domain-users'");
    // The gid, description and members all stay as the first record left them, so the refusal
    // comes before any write.
    EXPECT_THAT(Values(GroupDn(kDomainUsers), "gidNumber"), ElementsAre("2500"));
    EXPECT_THAT(Values(GroupDn(kDomainUsers), "description"), ElementsAre("All users"));
    EXPECT_THAT(Members(kDomainUsers), ElementsAre("alice"));
}

} // namespace
