// The user's backup record against the lab's slapd, KDC and kadmind through
// real bundles on the direct path: what the reader refuses before it writes
// anything, what it restores into a new or an existing user, and a saved
// user that comes back as it was.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVException.h"
#include "NUVUser.h"
#include "TestUtils.h"
#include "UserChangesLab.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {


// The user's fields of a valid record, in their order; `changes` replaces
// values, a value "(drop)" leaves its line out; `tail` follows "MICLevel".
std::string Fields(const std::string& name, const std::map<std::string, std::string>& changes = {},
                   const std::string& tail = "")
{
    const std::vector<std::pair<std::string, std::string>> base = {
        {"UID", "2700"},       {"GID", "2500"},          {"LocalGroups", ""},
        {"HomeType", "local"}, {"HomeServer", ""},       {"Home", "/home/" + name},
        {"Shell", "/bin/sh"},  {"Gecos", "Full Name,,,"}, {"FullName", "Full Name"},
        {"Desc", "restored"},  {"Policy", "staff"},      {"Caps", "0x0"},
        {"LinuxCaps", "0X0"},  {"MICLevel", "0"}};
    std::string text;
    for (const auto& field : base) {
        const auto changed = changes.find(field.first);
        const std::string value = changed == changes.end() ? field.second : changed->second;
        if (value != "(drop)")
            text += field.first + "=" + value + "\n";
    }
    return text + tail;
}

class UserRecordLabTest : public UserChangesLabTest {
protected:
    void SetUp() override
    {
        UserChangesLabTest::SetUp();
        if (lab == nullptr)
            return;
        seed->Policy("staff");
        seed->Host("pc1.lab.test", "");
        seed->HostGroup("grp1");
    }

    void GivePasswordFile(bool withDefault) { GivePasswords(m_dir, withDefault); }

    // InternalLoad of the record of `name` with `fields` on a new direct
    // bundle; the user that it made goes when the test ends.
    int LoadFields(const std::string& name, const std::string& fields, std::string* log = nullptr)
    {
        seed->AdoptPrincipal(name);
        auto user = User(kDirectKadmFlags);
        std::istringstream in("Name=" + name + "\n" + fields + ">>}\n");
        unsigned long line = 0;
        std::string buf;
        int result = -1;
        const std::string logged =
            LabLogOf([&] { result = user->InternalLoad(in, line, buf, false); });
        if (log != nullptr)
            *log = logged;
        return result;
    }

    bool UserExists(const std::string& name) { return !ChildDns(kUsers, "(uid=" + name + ")").empty(); }
    bool PrincipalExists(const std::string& name) { return RealPrincipal(name) != nullptr; }

    TempDir m_dir;
};

// ---------------------------------------------------------------------------
// Refusals: nothing is written

TEST_F(UserRecordLabTest, RefusedValuesWriteNothing)
{
    NUV_REQUIRE_LAB();
    // The minimum gid follows the minimum uid; the lab's accounts hold 2500
    // and 2501.
    StartCore(labLdap | labKadmin | labRpc, {{"MINIMUM_UID", "2502"}});
    GivePasswordFile(true);
    const struct {
        std::map<std::string, std::string> changes;
        std::string error;
    } cases[] = {
        {{{"UID", "2501"}}, "UID (2501) is less than MINIMUM_UID (2502)."},
        {{{"UID", "many"}}, "Attribute 'UID' of user 'refused' has invalid value 'many'."},
        {{{"GID", "2501"}}, "GID (2501) is less than MINIMUM_GID (2502)."},
        {{{"HomeType", "NFS"}}, "Attribute 'HomeType' of user 'refused' has invalid value 'NFS'."},
        // The creation takes any name of a DNS name's form (a host that is
        // not there is restored, with a Warning): this one is too long.
        {{{"HomeServer", std::string(64, 'h') + ".lab.test"}},
         "Attribute 'HomeServer' of user 'refused' has invalid value '" + std::string(64, 'h') +
             ".lab.test'."},
        {{{"Home", "home"}}, "Attribute 'Home' of user 'refused' has invalid value 'home'."},
        {{{"Shell", "sh"}}, "Attribute 'Shell' of user 'refused' has invalid value 'sh'."},
        // Completed with the empty fields, it still holds a colon.
        {{{"Gecos", "John:Smith"}},
         "Attribute 'Gecos' of user 'refused' has invalid value 'John:Smith'."},
        // The lab has no policy "default" to give it either.
        {{{"Policy", "nopolicy"}},
         "The password policy 'nopolicy' of user 'refused' is no policy of the domain, nor is "
         "'default'."},
        {{{"MICLevel", "high"}}, "Attribute 'MICLevel' of user 'refused' has invalid value 'high'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Above the minimum unless the case says otherwise.
        std::map<std::string, std::string> changes = c.changes;
        changes.emplace("GID", "2502");
        EXPECT_EQ(
            ErrorOfClass<ENUVError>([&] { LoadFields("refused", Fields("refused", changes)); }),
                  c.error);
        EXPECT_FALSE(UserExists("refused"));
        EXPECT_FALSE(PrincipalExists("refused"));
    }
    // The minimums themselves pass.
    EXPECT_EQ(LoadFields("least", Fields("least", {{"UID", "2502"}, {"GID", "2502"}})), 0);
    EXPECT_TRUE(UserExists("least"));
}

TEST_F(UserRecordLabTest, IncompleteRecordsAndMissingPasswordCreateNobody)
{
    NUV_REQUIRE_LAB();
    core->Activate("force");
    GivePasswordFile(false);
    // No stored password and the option that forces: no prompt, no user.
    EXPECT_EQ(LoadFields("nopw", Fields("nopw")), 2);
    EXPECT_FALSE(UserExists("nopw"));
    EXPECT_FALSE(PrincipalExists("nopw"));
    // A record that ends before its last mandatory field.
    GivePasswordFile(true);
    EXPECT_EQ(LoadFields("short", Fields("short", {{"MICLevel", "(drop)"}})), 2);
    EXPECT_FALSE(UserExists("short"));
    EXPECT_EQ(ErrorOfClass<ENUVError>(
                  [&] { LoadFields("swapped", Fields("swapped", {{"GID", "(drop)"}})); }),
              "Field 'GID' is expected, but 'LocalGroups' is found.");
}

// ---------------------------------------------------------------------------
// Restoring

// A value that the creation takes as it stands, or with the domain's default
// where the record's would be refused and the default serves, is restored
// so, with a Warning that names the user and the value. A restored file may
// come from anywhere: what it holds reaches those Warnings with its control
// characters escaped and cut where it is long, so that it can neither move
// the terminal's cursor over the restore's lines nor fill the log.
TEST_F(UserRecordLabTest, WhatACreationTakesIsRestoredAsItStandsOrWithTheDefault)
{
    NUV_REQUIRE_LAB();
    GivePasswordFile(true);
    seed->Policy("default");
    AddPolicy("default");
    const struct {
        const char* key;
        std::string value;
        const char* attr; // null: its value is not compared (a control character)
        const char* restored;
        std::string warning; // %s: the user
    } cases[] = {
        {"HomeServer", "nohost.lab.test", "x-nuv-user-home-server", "nohost.lab.test",
         "User '%s' keeps the home server 'nohost.lab.test', which is no host of the domain."},
        {"Gecos", "John Smith", "gecos", "John Smith,,,",
         "The GECOS 'John Smith' of user '%s' is restored as 'John Smith,,,'."},
        {"Gecos", "John Smith,R1", "gecos", "John Smith,R1,,",
         "The GECOS 'John Smith,R1' of user '%s' is restored as 'John Smith,R1,,'."},
        {"Gecos", "\x1b[2J\x1b[1AJohn", nullptr, nullptr,
         "The GECOS '\\x1b[2J\\x1b[1AJohn' of user '%s' is restored as "
         "'\\x1b[2J\\x1b[1AJohn,,,'."},
        {"Shell", "", "loginShell", "/bin/bash",
         "User '%s' has no login shell: it is restored with '/bin/bash'."},
        {"Policy", "", "x-nuv-kppolicy", "default",
         "User '%s' has no password policy: it is restored with the policy 'default'."},
        {"Policy", "gone", "x-nuv-kppolicy", "default",
         "The password policy 'gone' of user '%s' is gone: it is restored with the policy "
         "'default'."},
        {"Policy", std::string(500, 'p') + "\x1b[8m", "x-nuv-kppolicy", "default",
         "The password policy '" + std::string(400, 'p') +
             "... (cut, 504 bytes in all)' of user '%s' is gone: it is restored with the policy "
             "'default'."},
    };
    unsigned uid = 2710;
    for (const auto& c : cases) {
        const std::string name = "adapted" + std::to_string(uid - 2709);
        SCOPED_TRACE(name + " " + c.key + "=" + c.value);
        std::string log;
        EXPECT_EQ(LoadFields(name, Fields(name, {{"UID", std::to_string(uid++)}, {c.key, c.value}}),
                             &log),
                  0);
        if (c.attr != nullptr) {
            EXPECT_EQ(Value(UserDn(name), c.attr), c.restored);
        }
        std::string warning = c.warning;
        warning.replace(warning.find("%s"), 2, name);
        EXPECT_THAT(log, HasSubstr(LoggedWarning(warning)));
        EXPECT_THAT(log, Not(HasSubstr("\x1b")));
    }
    // A name that the creation refuses is named so too, also where no
    // default password lets the restore get that far.
    core->Activate("force");
    GivePasswordFile(false);
    const std::string name = "esc\x1b[8mname";
    std::string log;
    EXPECT_EQ(LoadFields(name, Fields(name, {{"Home", "/home/esc"}, {"Shell", ""}}), &log), 2);
    EXPECT_THAT(log, HasSubstr(LoggedWarning("User 'esc\\x1b[8mname' has no login shell: it is "
                                             "restored with '/bin/bash'.")));
    EXPECT_THAT(log, HasSubstr(LoggedError("User 'esc\\x1b[8mname' is not created: no default "
                                           "password is given.")));
}

// In a domain without the policy "default" (as kdb5_util makes a realm), a
// record without a password policy makes the user and its principal without
// one, as Kerberos makes a principal without a policy there; a user that
// has one keeps it, since no change takes a principal's policy away. Each
// with a Warning.
TEST_F(UserRecordLabTest, WithoutADefaultPolicyAUserIsRestoredWithoutOne)
{
    NUV_REQUIRE_LAB();
    GivePasswordFile(true);
    const struct {
        const char* name;
        const char* before; // the policy of the user there before, null: none there
        const char* after;
        const char* warning; // %s: the user
    } cases[] = {
        {"nopol", nullptr, "", "User '%s' has no password policy: it is restored without one."},
        {"kept", "staff", "staff", "User '%s' keeps its password policy 'staff': the record holds "
                                   "none."},
    };
    unsigned uid = 2720;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(uid++);
        if (c.before != nullptr) {
            ASSERT_EQ(LoadFields(c.name, Fields(c.name, {{"UID", id}, {"Policy", c.before}})), 0);
        }
        std::string log;
        EXPECT_EQ(LoadFields(c.name, Fields(c.name, {{"UID", id}, {"Policy", ""}}), &log), 0);
        std::string warning = c.warning;
        warning.replace(warning.find("%s"), 2, c.name);
        EXPECT_THAT(log, HasSubstr(LoggedWarning(warning)));
        EXPECT_EQ(Value(UserDn(c.name), "x-nuv-kppolicy"), c.after);
        const CNUVKrbPrincipalPtr principal = RealPrincipal(c.name);
        ASSERT_TRUE(principal != nullptr);
        EXPECT_EQ(principal->policy, c.after);
        EXPECT_EQ(Value(UserDn(c.name), "description"), "restored");
    }
}

TEST_F(UserRecordLabTest, CapabilitiesOfTheRecord)
{
    NUV_REQUIRE_LAB();
    GivePasswordFile(true);
    const struct {
        const char* name;
        const char* uid; // each user its own
        const char* caps;
        const char* linuxCaps;
        nuv_user_caps wordSet;
        nuv_linux_caps setSet;
        std::string error; // "" for none
    } cases[] = {
        {"capsplain", "2701", "80000000", "0X0", 0, 0,
         "Attribute 'Caps' of user 'capsplain' has invalid value '80000000'."},
        {"capsadm", "2702", "0x80000000", "0x20", kUserCapAdm, 0x20, ""},
        {"capsbig", "2703", "0x0", "0X40000000", 0, 0,
         "Attribute 'LinuxCaps' of user 'capsbig' has invalid value '0X40000000'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(LoadFields(c.name,
                             Fields(c.name, {{"UID", c.uid}, {"Caps", c.caps},
                                             {"LinuxCaps", c.linuxCaps}}),
                             &log),
                  0);
        if (c.error.empty())
            EXPECT_THAT(log, Not(HasSubstr("ERROR")));
        else
            EXPECT_THAT(log, HasSubstr(LoggedError(c.error)));
        const auto user = Loaded(kDirectKadmFlags, c.name);
        EXPECT_EQ(user->caps(), c.wordSet);
        EXPECT_EQ(user->linuxCaps(), c.setSet);
    }
    CNUVAdmGroup administrators(bundle);
    ASSERT_TRUE(administrators.Get("", 0, false));
    EXPECT_TRUE(administrators.IsMember("capsadm"));
    EXPECT_FALSE(administrators.IsMember("capsplain"));
}

TEST_F(UserRecordLabTest, AllowedHostsMoveIntoThisDomainAndMustExist)
{
    NUV_REQUIRE_LAB();
    GivePasswordFile(true);
    EXPECT_EQ(LoadFields("moved", Fields("moved", {},
                                         "AllowedHost=pc1.other.test\nAllowedHostGroup=grp1\n")),
              0);
    EXPECT_THAT(Values(UserDn("moved"), "x-nuv-allowed-hosts"), ElementsAre("pc1.lab.test"));
    EXPECT_THAT(Values(UserDn("moved"), "x-nuv-allowed-host-groups"), ElementsAre("grp1"));

    // A missing host: the user is made and its capabilities set, its allowed
    // hosts are not written.
    std::string log;
    EXPECT_EQ(LoadFields("lost",
                         Fields("lost", {{"UID", "2712"}, {"Caps", "0x1"}},
                                "AllowedHost=pc1.other.test\nAllowedHost=pc9.other.test\n"
                                "AllowedHostGroup=grp1\n"),
                         &log),
              2);
    EXPECT_THAT(log, HasSubstr(LoggedWarning("Object host 'pc9.lab.test' not found.")));
    EXPECT_TRUE(UserExists("lost"));
    EXPECT_EQ(Loaded(kDirectKadmFlags, "lost")->caps(), kUserCapHostAdder);
    EXPECT_THAT(Values(UserDn("lost"), "x-nuv-allowed-hosts"), IsEmpty());
    EXPECT_THAT(Values(UserDn("lost"), "x-nuv-allowed-host-groups"), IsEmpty());

    EXPECT_EQ(LoadFields("nogroup", Fields("nogroup", {{"UID", "2713"}}, "AllowedHostGroup=grp9\n")),
              2);
    EXPECT_THAT(Values(UserDn("nogroup"), "x-nuv-allowed-host-groups"), IsEmpty());
}

TEST_F(UserRecordLabTest, SavedUserComesBack)
{
    NUV_REQUIRE_LAB();
    GivePasswordFile(true);
    UserValues v;
    v.desc = "saved\nsecond line";
    v.localGroups = "audio, video";
    v.uid = 2750;
    Create(*User(kDirectKadmFlags), "saved", v);
    {
        const auto user = Loaded(kDirectKadmFlags, "saved");
        user->SetCaps(kUserCapHostAdder);
        user->SetLinuxCaps(0x20);
        user->SetMICLevel(2);
        user->SetAllowedHosts({"pc1.lab.test"}, {"grp1"});
    }
    std::ostringstream saved;
    std::string log = LabLogOf([&] {
        auto user = Loaded(kDirectKadmFlags, "saved");
        user->Save(saved, false);
    });
    EXPECT_THAT(log, HasSubstr("Field 'Desc' of object user"));
    EXPECT_EQ(saved.str(), "<<{ NUVObject: NUV_DOMAIN_USER\nName=saved\n" +
                               Fields("saved", {{"UID", "2750"},
                                                {"LocalGroups", "audio, video"},
                                                {"Shell", "/bin/bash"},
                                                {"Desc", "saved second line"},
                                                {"Caps", "0x1"},
                                                {"LinuxCaps", "0X20"},
                                                {"MICLevel", "2"}},
                                      "AllowedHost=pc1.lab.test\nAllowedHostGroup=grp1\n") +
                               ">>}\n");

    const auto load = [&] {
        auto user = User(kDirectKadmFlags);
        std::istringstream in(saved.str());
        unsigned long line = 0;
        LabLogOf([&] { user->Load(in, line, false); });
    };
    const auto resaved = [&] {
        std::ostringstream again;
        LabLogOf([&] { Loaded(kDirectKadmFlags, "saved")->Save(again, false); });
        return again.str();
    };

    // Changed since the save: every field comes back, password kept.
    {
        const auto user = Loaded(kDirectKadmFlags, "saved");
        UserValues other;
        other.desc = "changed";
        other.shell = "/bin/sh";
        other.fullName = "Other Name";
        other.gecos = "Other,,,";
        other.localGroups = "games";
        other.uid = 2751;
        Update(*user, kUserSetDesc | kUserSetShell | kUserSetFullName | kUserSetGecos |
                          kUserSetLocalGroups | kUserSetUid,
               other);
        user->SetCaps(0);
        user->SetLinuxCaps(0);
        user->SetMICLevel(0);
        user->SetAllowedHosts({}, {});
    }
    load();
    EXPECT_EQ(resaved(), saved.str());
    EXPECT_NO_THROW(lab->Kinit("saved", kPassword));

    // Removed: it is made again, its principal with the record's policy and
    // the default password. The photo and the password are no part of it.
    Loaded(kDirectKadmFlags, "saved")->Remove(false);
    ASSERT_FALSE(UserExists("saved"));
    load();
    EXPECT_EQ(resaved(), saved.str());
    EXPECT_THAT(lab->KadminLocal("getprinc saved"), HasSubstr("Policy: staff"));
    EXPECT_NO_THROW(lab->Kinit("saved", kDefaultPassword));
}

} // namespace
