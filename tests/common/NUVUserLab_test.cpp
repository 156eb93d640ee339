// Domain users against the lab's slapd and KDC, through the real LDAP and
// kadm5 modules and real bundles: directly with Kerberos administration
// (0x303) and without it (0x301), anonymously, and over the daemon path
// (0x307), where the "nuv-rpc" stand-in answers "rpc-princ-get" with the
// real principal (the server side lies outside the system). Users are
// seeded as root for each test and go with it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVUser.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kAlice = DirectoryLab::kUser;
// The tail that the one-sided warnings carry after their first sentence. It starts with a newline,
// so the expected texts join it straight after "not found. " or "exists. ".
const std::string kIntegrity =
    "\nPossible integrity error.\nInvoke 'test-integrity' command and/or try to reinvoke the "
    "current command after fixing problems.";

// The DN that SetAttr and the deletion test write to. It is built through LabSeed::Dn from the uid
// RDN under ou=users, which is where the seed puts the users these tests read.
std::string UserDn(const std::string& name) { return LabSeed::Dn("uid=" + name, "ou=users"); }

// Every test starts from the seeded lab. The helpers keep the bundle they make in the fixture's
// `bundle`, because OperationsOf(bundle, ...) watches that bundle, and tests that restart the core
// reset it first.
class UserLabTest : public SeededLabTest {
protected:
    // A user object on a new administrator's bundle with the flags.
    std::unique_ptr<CNUVUser> User(unsigned flags)
    {
        // The new bundle replaces the fixture's, so OperationsOf and the restarts act on the
        // bundle this user holds.
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVUser>(bundle);
    }

    // Sets (or, with "", removes) an attribute of a user's entry as root.
    void SetAttr(const std::string& name, const std::string& attr, const std::string& value)
    {
        // An LDIF replace. With an empty value no value line follows, and an LDAP replace without
        // values removes the attribute, so SetAttr(name, attr, "") deletes it.
        lab->Modify("dn: " + UserDn(name) + "\nchangetype: modify\nreplace: " + attr + "\n" +
                    (value.empty() ? "" : attr + ": " + value + "\n"));
    }

    // The principal as the real kadm5 module reads it.
    CNUVKrbPrincipalPtr RealPrincipal(const std::string& name)
    {
        // The principal is read on a bundle of its own with Kerberos administration, so it serves
        // as a reference independent of the bundle under test (the daemon test compares against
        // it).
        return AdminBundle(kDirectKadmFlags)->kadm5()->PrincipalGet(name);
    }
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(UserLabTest, ALevelOneReadHasTheFieldsAndThePrincipal)
{
    const auto user = User(kDirectKadmFlags);
    EXPECT_EQ(user->kind(), "NUV_DOMAIN_USER");
    EXPECT_EQ(user->base(), std::string("ou=users,") + DirectoryLab::kBaseDn);

    // OperationsOf returns the text of the directory operations the bundle made while the body
    // ran. Each search shows there as one " SRCH base=" line with its own attribute line.
    const std::string read =
        OperationsOf(bundle, [&] { EXPECT_TRUE(user->Get(kAlice, 1, false)); });
    // Every entry of the name: one equality search, which the index on the
    // name serves.
    EXPECT_EQ(Occurrences(read, " SRCH base="), 1);
    // scope=1 is a one-level search of the users container. The filter ANDs the object class with
    // the escaped name.
    EXPECT_THAT(read, HasSubstr("SRCH base=\"ou=users," + std::string(DirectoryLab::kBaseDn) +
                                "\" scope=1 deref=0 filter=\"(&(objectClass=x-nuv-user)(uid=" +
                                kAlice + "))\""));
    // The attributes of a level-1 read, in the order asked. Adding, dropping or reordering an
    // asked attribute changes this text.
    EXPECT_THAT(read, HasSubstr("SRCH attr=uidNumber gidNumber description gecos homeDirectory "
                                "loginShell cn x-nuv-user-cap x-nuv-kppolicy "
                                "x-nuv-user-home-type x-nuv-user-home-server "
                                "x-nuv-user-local-groups x-nuv-user-mic-level uid"));
    EXPECT_EQ(user->level(), 1);
    EXPECT_EQ(user->name(), kAlice);

    nuv_string_list hosts;
    // After a level-1 Get, each field and the principal come from what that read kept, so the
    // accessors search nothing.
    const int searches = SearchesOf([&] {
        EXPECT_EQ(user->strUID(), "2501");
        EXPECT_EQ(user->uid(), 2501u);
        EXPECT_EQ(user->strGID(), "2500");
        EXPECT_EQ(user->gid(), 2500u);
        EXPECT_EQ(user->home(), "/home/alice");
        EXPECT_EQ(user->shell(), "/bin/bash");
        EXPECT_EQ(user->fullname(), "alice");
        EXPECT_EQ(user->desc(), "");
        EXPECT_EQ(user->policy(), "");
        EXPECT_EQ(user->caps(), 0u);
        // Inside the lambda a failing ASSERT returns only from the lambda, and the count check
        // below still runs.
        ASSERT_NE(user->princ(), nullptr);
        EXPECT_EQ(user->princ()->name, "alice@LAB.TEST");
    });
    EXPECT_EQ(searches, 0);

    // The allowed hosts need level 3: one read of the entry by its DN, which
    // also reads the principal again.
    const std::string raised = OperationsOf(bundle, [&] {
        // AllowedHosts raises the object to level 3 with one read. AllowedHostGroups then finds
        // that level already reached, so the whole block makes one search.
        user->AllowedHosts(hosts);
        user->AllowedHostGroups(hosts);
    });
    EXPECT_EQ(Occurrences(raised, " SRCH base="), 1);
    // scope=0 is a base search on the user's DN, found by the level-1 read, so no lookup by name
    // is needed.
    EXPECT_THAT(raised, HasSubstr("SRCH base=\"" + std::string(DirectoryLab::kUserDn) +
                                  "\" scope=0 deref=0 filter=\"(objectClass=x-nuv-user)\""));
    EXPECT_THAT(raised, HasSubstr("SRCH attr=x-nuv-allowed-hosts x-nuv-allowed-host-groups "
                                  "x-nuv-user-caps uidNumber"));
    EXPECT_EQ(user->level(), 3);
    // Both calls appended to the same list, and alice has neither hosts nor host groups.
    EXPECT_TRUE(hosts.empty());
    EXPECT_NE(user->princ(), nullptr);
}

TEST_F(UserLabTest, AUserIdFindsTheUserByNumberAndHerPrincipalByName)
{
    const auto user = User(kDirectKadmFlags);
    // "2501" is tried first as a name and then as a uid number, which is why there are two
    // searches.
    const std::string read =
        OperationsOf(bundle, [&] { EXPECT_TRUE(user->Get("2501", 1, false)); });
    // The container by name, then by number.
    EXPECT_EQ(Occurrences(read, " SRCH base="), 2);
    EXPECT_THAT(read, HasSubstr("filter=\"(&(objectClass=x-nuv-user)(uid=2501))\""));
    EXPECT_THAT(read, HasSubstr("filter=\"(&(objectClass=x-nuv-user)(uidNumber=2501))\""));
    EXPECT_EQ(user->name(), kAlice);
    ASSERT_NE(user->princ(), nullptr);
    EXPECT_EQ(user->princ()->name, "alice@LAB.TEST");
}

// A key is only ever a value of the filter: it never adds a condition, also
// where no name check stands in its way (numbers, maintenance mode).
TEST_F(UserLabTest, KeysNeverAddConditions)
{
    // An entry literally named "b*" next to "bob". If the key were used as a wildcard it would
    // match both.
    seed->User("b*", 2610);
    seed->User("bob", 2611);
    const auto user = User(kDirectKadmFlags);
    for (const nuv_info_level level : {0, 1}) {
        SCOPED_TRACE(level);
        // The key starts with digits and ends with a filter fragment. Had the fragment joined the
        // filter, the uid 2501 condition would find alice; the "not found" warning shows it stayed
        // one value.
        std::string log = LabLogOf([&] { EXPECT_FALSE(user->Get("2501)(uid=*", level, false)); });
        EXPECT_EQ(log, LoggedWarning("Object user with ID 2501)(uid=* not found."));
        // A number with trailing text is not read as the number 2501.
        log = LabLogOf([&] { EXPECT_FALSE(user->Get("2501x", level, false)); });
        EXPECT_EQ(log, LoggedWarning("Object user with ID 2501x not found."));
    }

    // Outside maintenance mode the name check refuses "b*" before any search.
    ExpectNameRefused(*user, "b*", "Incorrect name of object user 'b*'.");
    core->SetMaintenanceMode(true);
    // In maintenance mode the name check is skipped and the read succeeds silently.
    EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(user->Get("b*", 0, false)); }), "");
    // The user found is "b*" itself, not bob. With "*" as a wildcard both entries would match, and
    // the read would fail as ambiguous.
    EXPECT_EQ(user->name(), "b*");
    core->SetMaintenanceMode(false);
}

TEST_F(UserLabTest, ARefusedNameReachesNoDirectory)
{
    const auto user = User(kDirectKadmFlags);
    const int searches = SearchesOf([&] {
        ExpectNameRefused(*user, "Bad!",
                          "Incorrect name of object user 'Bad!'.\nThere ara some restrictions on "
                          "user name.");
    });
    // The refusal comes from the name check alone: not one search reaches slapd.
    EXPECT_EQ(searches, 0);
}

TEST_F(UserLabTest, MissingAndAmbiguousUsers)
{
    // Two entries with the same uid number 2600, so a lookup by that number is ambiguous.
    seed->User("twin1", 2600);
    seed->User("twin2", 2600);
    const auto user = User(kDirectKadmFlags);
    // A missing name and a missing number are reported in different words.
    ExpectNotFound(*user, "bob", "Object user 'bob' not found.");
    ExpectNotFound(*user, "2999", "Object user with ID 2999 not found.");

    // A quiet read fails without logging anything.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("2600", 1, true)); }), "");
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("2600", 1, false)); }),
              LoggedError("Multiple users with the same name or uid '2600'."));
    // A failed Get leaves the object invalid.
    EXPECT_FALSE(user->IsValid());
}

// A name that a second entry holds too (made by another tool, under a DN of
// its own) names no user: neither the entry at the DN the name gives nor the
// other is taken, at any level, and a login's quiet read refuses it as well.
TEST_F(UserLabTest, ANameThatTwoEntriesHoldNamesNoUser)
{
    seed->User("dup", 2620);
    // The extra "uid: dup" gives the second entry both names, so "dup" is held twice.
    seed->User("dup-two", 2621, "uid: dup\n");
    const auto user = User(kDirectKadmFlags);
    for (const nuv_info_level level : {0, 1, 3}) {
        SCOPED_TRACE(level);
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("dup", level, false)); }),
                  LoggedError("Multiple users with the same name or uid 'dup'."));
        EXPECT_FALSE(user->IsValid());
        // The quiet read refuses the doubled name too, but logs nothing.
        EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("dup", level, true)); }), "");
    }
    // Each holder is still found by a name of its own alone.
    EXPECT_TRUE(user->Get("dup-two", 0, false));
    // A name held by one entry alone still finds that entry.
    EXPECT_EQ(user->name(), "dup-two");
}

TEST_F(UserLabTest, OneSidedUsersAreIntegrityDoubts)
{
    // bob has an entry but no principal; carol has a principal but no entry.
    seed->User("bob", 2602);
    seed->Principal("carol");
    const auto user = User(kDirectKadmFlags);

    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("bob", 1, false)); }),
              LoggedWarning("Kerberos principal for user 'bob' not found. " + kIntegrity));
    // The quiet read fails just as the loud one does, only without the warning.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("bob", 1, true)); }), "");
    // Levels 0 and 4 do not read the principal.
    for (const nuv_info_level level : {0, 4}) {
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(user->Get("bob", level, false)); }), "") << level;
    }

    // Two warnings in this order: the missing entry, then the principal that exists without it.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("carol", 1, false)); }),
              LoggedWarning("Object user 'carol' not found.") +
                  LoggedWarning("Kerberos principal for user 'carol' exists. " + kIntegrity));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get("carol", 1, true)); }), "");
}

TEST_F(UserLabTest, WithoutKerberosTheEntryDecidesAlone)
{
    seed->User("bob", 2602);
    for (const NUVAuthType auth : {NUVAuthNone, NUVAuthAdminPassword}) {
        SCOPED_TRACE(auth);
        // Anonymous with flags 0x1, or authenticated with kDirectFlags and no Kerberos
        // administration. In both cases only the LDAP entry decides.
        CNUVUser user(Bundle(auth, auth == NUVAuthNone ? 0x1 : kDirectFlags));
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(user.Get("bob", 1, false)); }), "");
        EXPECT_EQ(user.uid(), 2602u);
        if (auth == NUVAuthNone) {
            // Anonymous bundles refuse principal access outright, while an authenticated bundle
            // without kadm5 just has no principal (nullptr).
            EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { user.princ(); }),
                      "Check error Invalid usage. Connection must be authenticated.");
        } else {
            EXPECT_EQ(user.princ(), nullptr);
        }
    }
}

TEST_F(UserLabTest, LevelFourCoversTheLowerLevelsButHasNoPrincipal)
{
    // bob is a host adder (cap 1), has the Linux capability pair "0x0:0x3" and one allowed host. A
    // level-4 read is meant to keep all of these.
    seed->Account("bob", 2602,
                  "x-nuv-user-cap: 1\nx-nuv-user-caps: 0x0:0x3\nx-nuv-allowed-hosts: "
                  "pc1.lab.test\n");
    const auto user = User(kDirectKadmFlags);
    ASSERT_TRUE(user->Get("bob", 4, false));
    nuv_string_list hosts;
    // Level 4 covers the lower levels, so neither the fields nor the allowed hosts cause a search.
    const int searches = SearchesOf([&] {
        EXPECT_EQ(user->uid(), 2602u);
        EXPECT_TRUE(user->IsHostAdder());
        // The value comes from the part after the colon, 0x3. The text-forms test below gets 3
        // from "0X5:0X3" the same way.
        EXPECT_EQ(user->linuxCaps(), 3u);
        user->AllowedHosts(hosts);
    });
    EXPECT_EQ(searches, 0);
    EXPECT_THAT(hosts, ElementsAre("pc1.lab.test"));
    // At level 4 asking for the principal throws, instead of giving nullptr.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { user->princ(); }), "Invalid info level.");
}

// Before "1.5" (compared as text, so "1.10" is older too) entries hold no
// home type, home server, local groups or MIC level.
TEST_F(UserLabTest, OlderDomainsNeitherAskNorKeepTheNewAttributes)
{
    // bob holds all four newer attributes, so any value read back in the loop would show that they
    // were asked.
    seed->Account("bob", 2602,
                  "x-nuv-user-home-type: nfs\nx-nuv-user-home-server: fs1.lab.test\n"
                  "x-nuv-user-local-groups: audio\nx-nuv-user-mic-level: 3\n");
    // Text comparison with "1.5": "1.4" is older because '4' < '5', and "1.10" is older because
    // its third character '1' < '5'.
    for (const char* version : {"1.4", "1.10"}) {
        SCOPED_TRACE(version);
        bundle.reset(); // before the core it belongs to
        StartCore(labLdap | labKadmin | labRpc, {{"VERSION", version}});
        const auto user = User(kDirectKadmFlags);
        // Not even a user that is not loaded is asked.
        EXPECT_EQ(user->hometype(), "");
        // Before any read, the home server is the lab's server without a question to the
        // directory.
        EXPECT_EQ(user->homeserver(), DirectoryLab::kServer);
        const std::string read =
            OperationsOf(bundle, [&] { EXPECT_TRUE(user->Get("bob", 1, false)); });
        // None of the four attribute names appears anywhere in the operations text, neither asked
        // nor returned.
        for (const char* attr : {"x-nuv-user-home-type", "x-nuv-user-home-server",
                                 "x-nuv-user-local-groups", "x-nuv-user-mic-level"})
            EXPECT_THAT(read, Not(HasSubstr(attr)));
        // Even though the entry holds them, the newer values stay empty, 0, "" and the lab server
        // after the read.
        nuv_string_list groups;
        user->lgroups(groups);
        EXPECT_TRUE(groups.empty());
        EXPECT_EQ(user->miclevel(), 0u);
        EXPECT_EQ(user->hometype(), "");
        EXPECT_EQ(user->homeserver(), DirectoryLab::kServer);
    }

    bundle.reset();
    // With the default settings the version is new enough, and the same entry now gives its stored
    // values.
    StartCore();
    const auto user = User(kDirectKadmFlags);
    ASSERT_TRUE(user->Get("bob", 1, false));
    EXPECT_EQ(user->hometype(), "nfs");
    EXPECT_EQ(user->homeserver(), "fs1.lab.test");
    EXPECT_EQ(user->miclevel(), 3u);
}

TEST_F(UserLabTest, TheBitsOfTheCapabilityWord)
{
    struct Case {
        const char* word; // "" for none
        bool hostAdder, allHostAdder, admUser, locked, adm, canLogin;
    };
    // The expected bits per word. 1073741825 = 2^30 + 1 is host adder plus locked, and cannot log
    // in. 2147483648 = 2^31 is adm. Only words with bit 0, 1, 2 or 31 set and no lock may log in;
    // 0, none and 256 may not.
    const Case cases[] = {
        {"", false, false, false, false, false, false},
        {"0", false, false, false, false, false, false},
        {"1", true, false, false, false, false, true},
        {"2", false, true, false, false, false, true},
        {"1073741825", true, false, false, true, false, false}, // a locked host adder
        {"4", false, false, true, false, false, true},
        {"2147483648", false, false, false, false, true, true},
        {"256", false, false, false, false, false, false}, // a bit without a meaning
    };
    seed->Account("bob", 2602);
    const auto user = User(kDirectKadmFlags);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // The first case, "", removes the attribute through SetAttr.
        SetAttr("bob", "x-nuv-user-cap", c.word);
        // Each Get reads the entry again, so every case sees the word it set.
        ASSERT_TRUE(user->Get("bob", 1, false));
        EXPECT_EQ(user->IsHostAdder(), c.hostAdder);
        EXPECT_EQ(user->IsAllHostAdder(), c.allHostAdder);
        EXPECT_EQ(user->IsAdmUser(), c.admUser);
        EXPECT_EQ(user->IsLocked(), c.locked);
        EXPECT_EQ(user->IsAdm(), c.adm);
        EXPECT_EQ(user->CanLogin(), c.canLogin);
    }
}

TEST_F(UserLabTest, NumbersInTheirTextForms)
{
    // An uppercase "0X" prefix is read too.
    seed->Account("bob", 2602, "x-nuv-user-caps: 0X5:0X3\nx-nuv-user-mic-level: 2\n");
    const auto user = User(kDirectKadmFlags);
    ASSERT_TRUE(user->Get("bob", 1, false));
    EXPECT_EQ(user->miclevel(), 2u);
    EXPECT_EQ(user->linuxCaps(), 3u);
    // Get asked for level 1, yet after miclevel and linuxCaps the object reports level 2.
    EXPECT_EQ(user->level(), 2);

    // Unreadable values are reported, always, and read as 0.
    SetAttr("bob", "x-nuv-user-cap", "abc");
    SetAttr("bob", "x-nuv-user-mic-level", "x");
    SetAttr("bob", "x-nuv-user-caps", "0x5");
    // The quiet flag does not silence an unreadable capability word; the error is logged during
    // the read itself.
    EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(user->Get("bob", 2, true)); }),
              LoggedError("Attribute 'x-nuv-user-cap' of user 'bob' has invalid value 'abc'."));
    EXPECT_EQ(user->caps(), 0u);
    // The preset 9 makes sure that a 0 here came from the accessor.
    unsigned read = 9;
    // The MIC level and the Linux capabilities are checked when their accessor runs, not during
    // Get: Get's log held only the cap error.
    EXPECT_EQ(LabLogOf([&] { read = user->miclevel(); }),
              LoggedError("Attribute 'x-nuv-user-mic-level' of user 'bob' has invalid value 'x'."));
    EXPECT_EQ(read, 0u);
    // A single value with no colon cannot be read as the pair.
    EXPECT_EQ(LabLogOf([&] { read = user->linuxCaps(); }),
              LoggedError("Attribute 'x-nuv-user-caps' of user 'bob' has invalid value '0x5'."));
    EXPECT_EQ(read, 0u);
}

// Each read takes the capability word as the entry has it now: a word
// removed or spoilt since the last read leaves no rights behind.
TEST_F(UserLabTest, AReReadTakesTheCapabilityWordAfresh)
{
    // 2147483648 is bit 31, the adm bit.
    seed->Account("bob", 2602, "x-nuv-user-cap: 2147483648\n");
    const auto user = User(kDirectKadmFlags);
    ASSERT_TRUE(user->Get("bob", 1, false));
    ASSERT_TRUE(user->IsAdm());

    SetAttr("bob", "x-nuv-user-cap", "");
    // Refresh reads the entry anew. With the word gone, caps become 0 instead of keeping the
    // earlier bit.
    EXPECT_TRUE(user->Refresh(-1, false));
    EXPECT_EQ(user->caps(), 0u);
    EXPECT_FALSE(user->IsAdm());

    SetAttr("bob", "x-nuv-user-cap", "2147483648");
    EXPECT_TRUE(user->Refresh(-1, false));
    ASSERT_TRUE(user->IsAdm());
    SetAttr("bob", "x-nuv-user-cap", "abc");
    // A raised level reads again too.
    nuv_string_list hosts;
    // Raising to level 3 for the hosts reads the entry again. The spoilt word is logged and taken
    // as 0, so adm is lost.
    EXPECT_EQ(LabLogOf([&] { user->AllowedHosts(hosts); }),
              LoggedError("Attribute 'x-nuv-user-cap' of user 'bob' has invalid value 'abc'."));
    EXPECT_FALSE(user->IsAdm());
}

TEST_F(UserLabTest, AReReadOfAUserThatWentFindsNobody)
{
    seed->Account("bob", 2602);
    const auto user = User(kDirectKadmFlags);
    ASSERT_TRUE(user->Get("bob", 1, false));
    lab->Modify("dn: " + UserDn("bob") + "\nchangetype: delete\n");
    // HasSubstr, because the failed refresh may log more than this warning.
    EXPECT_THAT(LabLogOf([&] { EXPECT_FALSE(user->Refresh(-1, false)); }),
                HasSubstr(LoggedWarning("Object user 'bob' not found.")));
    // After the failed re-read the object is invalid, and even the accessors for fields it had
    // loaded throw.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { user->uid(); }),
              "Check error NUV object isn't valid.");
}

TEST_F(UserLabTest, APlainUserMayNotReadOtherPrincipals)
{
    seed->Account("bob", 2602);
    // An anonymous bundle that then connects as alice with her password and Kerberos
    // administration flags.
    bundle = Bundle(NUVAuthNone, 0);
    bundle->Connect(kAlice, NUVAuthAdminPassword, kDirectKadmFlags);
    CNUVUser user(bundle);
    // Reading bob's principal is refused. The quiet read fails without a log, while the loud one
    // below throws kadmind's "Insufficient access".
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user.Get("bob", 1, true)); }), "");
    EXPECT_THAT(ErrorOf([&] { user.Get("bob", 1, false); }), HasSubstr("Insufficient access"));
    // kadmind lets every principal read its own record.
    EXPECT_TRUE(user.Get(kAlice, 1, false));
}

TEST_F(UserLabTest, OverTheDaemonThePrincipalComesFromItsAnswer)
{
    const CNUVKrbPrincipalPtr real = RealPrincipal(kAlice);
    ASSERT_NE(real, nullptr);
    const auto user = User(kDaemonKadmFlags);
    RpcRecord& rpc = Rpc();
    rpc.answers["rpc-princ-get"] = {{"name", real->name}, {"principal", princ2str(real)}};

    // The lookup by number finds alice's entry, and then exactly one RPC asks for her principal by
    // her name.
    EXPECT_TRUE(user->Get("2501", 1, false));
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-princ-get"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"name", kAlice}}));
    ASSERT_NE(user->princ(), nullptr);
    EXPECT_EQ(user->princ()->name, "alice@LAB.TEST");
    EXPECT_EQ(user->princ()->last_pwd_change, real->last_pwd_change);
    EXPECT_EQ(user->princ()->attributes, real->attributes);

    // No name in the answer: the daemon knows no principal.
    rpc.answers["rpc-princ-get"] = {};
    // An empty answer (no name) is taken as a missing principal, giving the usual one-sided
    // warning.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(user->Get(kAlice, 1, false)); }),
              LoggedWarning("Kerberos principal for user 'alice' not found. " + kIntegrity));

    rpc.refusals["rpc-princ-get"] = "refused";
    // A refused RPC throws whether the read is quiet or not; quiet does not swallow RPC errors.
    for (const bool quiet : {true, false}) {
        EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] { user->Get(kAlice, 1, quiet); }),
                  "RPC error: refused")
            << quiet;
    }
}

// ---------------------------------------------------------------------------
// Lists, groups and consistency

TEST_F(UserLabTest, ListsAppendAndSortWithWhatTheyHeld)
{
    // Local groups are split at commas, with the spaces around them trimmed, and a quoted part
    // keeps its comma and its quotes.
    seed->Account("bob", 2602,
                  "x-nuv-user-local-groups: a, b ,\"c,d\"\n"
                  "x-nuv-allowed-hosts: pc2.lab.test\nx-nuv-allowed-hosts: pc1.lab.test\n"
                  "x-nuv-allowed-host-groups: Web\n");
    seed->Group("zeta", 2710, "memberUid: bob\n");
    seed->Group("alpha", 2711, "memberUid: carol\nmemberUid: bob\n");
    // "bobby" starts with bob, but the membership must match the whole name, so "other" must not
    // appear.
    seed->Group("other", 2712, "memberUid: bobby\n");
    const auto user = User(kDirectKadmFlags);
    ASSERT_TRUE(user->Get("bob", 1, false));

    // The list's old items stay and everything is sorted together.
    nuv_string_list list = {"zz", "0"};
    user->lgroups(list);
    // Byte order: '"' (0x22) before '0' (0x30) before the letters.
    EXPECT_THAT(list, ElementsAre("\"c,d\"", "0", "a", "b", "zz"));
    list = {"pc3.lab.test"};
    user->AllowedHosts(list);
    EXPECT_THAT(list, ElementsAre("pc1.lab.test", "pc2.lab.test", "pc3.lab.test"));
    list = {"Zeta"};
    user->AllowedHostGroups(list);
    // Both start with an uppercase letter, so "Web" sorts before "Zeta".
    EXPECT_THAT(list, ElementsAre("Web", "Zeta"));
    list = {"m"};
    user->sgroups(list);
    // Only alpha and zeta list bob; "m" is the list's old item, sorted in.
    EXPECT_THAT(list, ElementsAre("alpha", "m", "zeta"));

    // The users container is looked up afresh: without it nothing changes.
    core->SetSettingsValue("DOMAIN_DN", std::string("dc=missing,") + DirectoryLab::kBaseDn);
    list = {"b", "a"};
    user->sgroups(list);
    EXPECT_THAT(list, ElementsAre("b", "a"));
    core->SetSettingsValue("DOMAIN_DN", DirectoryLab::kBaseDn);

    // A user that was never read throws, instead of returning an empty list.
    CNUVUser fresh(bundle);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { fresh.sgroups(list); }),
              "Check error NUV object isn't valid.");
}

TEST_F(UserLabTest, ThePrimaryGroupByItsNumber)
{
    seed->Account("bob", 2602);
    seed->Group("staff", 2700);
    // bob's primary group number now matches the seeded "staff" group (2700).
    SetAttr("bob", "gidNumber", "2700");
    const auto user = User(kDirectKadmFlags);
    // Level 0 is enough for the group's name.
    ASSERT_TRUE(user->Get("bob", 0, false));
    EXPECT_EQ(user->pgroup(), "staff");

    // No group has 2701, so pgroup logs a warning and returns "".
    SetAttr("bob", "gidNumber", "2701");
    ASSERT_TRUE(user->Get("bob", 1, false));
    // The preset "x" makes sure that "" was returned.
    std::string group = "x";
    EXPECT_EQ(LabLogOf([&] { group = user->pgroup(); }),
              LoggedWarning("Object group with ID 2701 not found."));
    EXPECT_EQ(group, "");
}

TEST_F(UserLabTest, ConsistencyComparesThePolicies)
{
    seed->Account("bob", 2602, "x-nuv-kppolicy: gold\n");
    auto user = User(kDirectKadmFlags);
    std::string error = "left over";
    // A user that was never read cannot be checked.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { user->CheckConsistency(error); }),
              "Check error NUV object isn't valid.");

    // Read at level 0. The check itself raises the object to level 1 and clears the preset error
    // on success.
    ASSERT_TRUE(user->Get(kAlice, 0, false));
    EXPECT_TRUE(user->CheckConsistency(error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(user->level(), 1);

    ASSERT_TRUE(user->Get("bob", 1, false));
    // bob's entry says "gold" while his principal has no policy, and the message quotes both
    // sides.
    EXPECT_FALSE(user->CheckConsistency(error));
    EXPECT_EQ(error, "Policy for user 'bob' doesn't match in LDAP ('gold') vs Kerberos ('').");

    // Without Kerberos administration there is no principal to compare. The
    // core's administrator session changes its kind once nobody holds it.
    user.reset();
    bundle.reset();
    // A fresh administrator bundle without Kerberos administration. The entry is read, but the
    // check needs a principal.
    CNUVUser plain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(plain.Get("bob", 1, false));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { plain.CheckConsistency(error); }),
              "Check error Invalid usage. Connection must have Kerberos administration.");
    // The anonymous bundle fails the check for lack of authentication before the administration
    // test.
    CNUVUser anonymous(Bundle(NUVAuthNone, 0x1));
    ASSERT_TRUE(anonymous.Get("bob", 1, false));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { anonymous.CheckConsistency(error); }),
              "Check error Invalid usage. Connection must be authenticated.");
}

// ---------------------------------------------------------------------------
// Property checks and notices

TEST_F(UserLabTest, PropertyChecks)
{
    struct Case {
        int id;
        std::string text; // the value of the string properties
        unsigned number;  // the value of ids 1 and 2
        const char* minimum;
        std::string refusal; // "": accepted; else the start of the text
    };
    // 64 characters, one more than a DNS label may have, so the name below is refused.
    const std::string label(64, 'a');
    // Ids 1 and 2 accept from the minimum up to 65533. A minimum that cannot be read ("abc")
    // counts as 0, so 0 is refused and 1 passes. Id 5 is case-sensitive and accepts "". Id 9
    // refuses only the empty name. Ids 13 and -1 are unknown.
    const Case cases[] = {
        {1, "", 0, "2500",
         "Invalid user identification number 0. Must be more than mimimum uid 2500."},
        {1, "", 0, "abc", "Invalid user identification number 0. Must be more than mimimum uid 0."},
        {1, "", 1, "abc", ""},
        {1, "", 2499, "2500",
         "Invalid user identification number 2499. Must be more than mimimum uid 2500."},
        {1, "", 2500, "2500", ""},
        {1, "", 65533, "2500", ""},
        {1, "", 65534, "2500",
         "Invalid user identification number 65534. Must be more than mimimum uid 2500."},
        {2, "", 2499, "2500",
         "Invalid group identification number 2499. Must be more than mimimum gid 2500."},
        {2, "", 2500, "2500", ""},
        {0, "Bad!", 0, "2500", "Incorrect name of object user 'Bad!'."},
        {0, "bob", 0, "2500", ""},
        {3, "anything", 0, "2500", ""},
        {4, "home", 0, "2500", "Incorrect path 'home'."},
        {5, "NFS", 0, "2500", "Incorrect home FS type 'NFS'.\nSupported FS: local, nfs, cifs"},
        {5, "", 0, "2500", ""},
        {5, "cifs", 0, "2500", ""},
        {6, "a:b,,,", 0, "2500", "Incorrect GECOS parameter 'a:b,,,'."},
        {7, "/bin/sh", 0, "2500", ""},
        {8, "", 0, "2500", ""},
        {9, "", 0, "2500", "Field 'full user name' can't be empty."},
        {9, " ", 0, "2500", ""},
        {10, "a b", 0, "2500", "Incorrect name of object policy 'a b'."},
        {11, "", 0, "2500", ""},
        {11, label + ".lab.test", 0, "2500",
         "Incorrect name of object DNS name '" + label + ".lab.test'."},
        {12, "x,,y", 0, "2500", ""},
        {13, "", 0, "2500", "Unknown object user property ID (13)"},
        {-1, "", 0, "2500", "Unknown object user property ID (-1)"},
    };
    CNUVUser user(AdminBundle(kDirectFlags));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.text + std::to_string(c.number));
        // The same minimum serves both the uid and the gid checks.
        core->SetSettingsValue("MINIMUM_UID", c.minimum);
        core->SetSettingsValue("MINIMUM_GID", c.minimum);
        // Ids 1 and 2 take a pointer to unsigned; every other id takes a pointer to std::string. A
        // mismatched type would be read as the wrong object.
        const void* value = c.id == 1 || c.id == 2 ? static_cast<const void*>(&c.number)
                                                   : static_cast<const void*>(&c.text);
        std::string error = "untouched";
        // In quiet mode the result is false and the error text goes to the pointer. The same call
        // in loud mode with no pointer throws that very text.
        const bool passed = user.ValidateProperty(c.id, value, &error, true);
        const std::string thrown =
            ErrorOfClass<ENUVError>([&] { user.ValidateProperty(c.id, value, nullptr, false); });
        if (c.refusal.empty()) {
            EXPECT_TRUE(passed);
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(thrown, "no exception");
            continue;
        }
        EXPECT_FALSE(passed);
        // rfind(prefix, 0) == 0 means the error starts with the expected text, which leaves room
        // for explanations that follow it.
        EXPECT_EQ(error.rfind(c.refusal, 0), 0u) << error;
        EXPECT_EQ(thrown, error);
        // Quiet mode with no error pointer only returns false.
        EXPECT_FALSE(user.ValidateProperty(c.id, value, nullptr, true));
    }

    // In maintenance mode nothing is checked, not even an unknown id with a null value.
    core->SetMaintenanceMode(true);
    const unsigned zero = 0;
    EXPECT_TRUE(user.ValidateProperty(13, nullptr, nullptr, false));
    EXPECT_TRUE(user.ValidateProperty(kUserPropUid, &zero, nullptr, false));
    core->SetMaintenanceMode(false);
}

TEST_F(UserLabTest, OperationNotices)
{
    struct Case {
        aoOperation op;
        const char* name;
        const char* detail;
        const char* logged; // "" for nothing
    };
    // aoNone logs nothing. A numeric name is logged "with ID", an empty one as ''. A detail
    // follows after a colon. Format directives in the name and detail come out literally.
    const Case cases[] = {
        {aoNone, "alice", "", ""},
        {aoAdd, "alice", "", "Creating object user 'alice'...\n"},
        {aoModify, "2501", "", "Modifying object user with ID 2501...\n"},
        {aoRemove, "", "", "Removing object user ''...\n"},
        {aoModify, "alice", "new shell", "Modifying object user 'alice': new shell...\n"},
        {aoAdd, "%s%n", "%s", "Creating object user '%s%n': %s...\n"},
    };
    CNUVUser user(AdminBundle(kDirectFlags));
    for (const Case& c : cases) {
        // LabLogOf returns exactly what the notice logged, so each expected text must match line
        // for line.
        EXPECT_EQ(LabLogOf([&] { user.InternalNotice(c.op, c.name, c.detail); }), c.logged)
            << c.name;
    }
}

} // namespace
