// Password policies and principals of a "kadmin" session against the lab's
// KDC and kadmind, in both kadm5 programs. What reached the server is read
// back with kadmin.local, the KDC (kinit) or a kadm5 handle of the test;
// kadmind logs every request it served ("Request: kadm5_modify_policy, ..."),
// which tells whether one was sent. The server library checks no ACL, so
// refusals are tested in the client program only.
#include <krb5.h>
#include <kadm5/admin.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Kadm5LabTest.h"
#include "NUVKadm5Connection.h"
#include "NUVKadm5Error.h"
#include "NUVKrb5Err.h"
#include "NUVKrbRecords.h"

using namespace NUV;
using namespace nuvtest;
using namespace kadm5test;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

namespace {

// The lab's ordinary account, used only where a refusal is wanted; kInsufficient is compared whole
// with EXPECT_EQ, so it must match the module's refusal text exactly, with no location suffix.
const std::string kUser = DirectoryLab::kUser;
const std::string kUserPassword = DirectoryLab::kUserPassword;
const std::string kInsufficient =
    "MIT Kerberos V5 error: Insufficient access. The user should have administrator privilege.";

// The fields of a policy as one line, for readable differences.
std::string Describe(const CNUVKrbPolicyPtr& policy)
{
    // A null record prints "(none)", so a missing policy shows as a readable mismatch instead of
    // dereferencing null.
    if (!policy)
        return "(none)";
    std::ostringstream text;
    // The expected strings in the tests depend on this exact layout, e.g. "masks v2 life 0..86400
    // length 1 classes 1 history 1 lockout 0/0/0", with lockout as
    // max_fail/failcnt_interval/lockout_duration.
    text << policy->name << " v" << policy->version << " life " << policy->min_life << ".."
         << policy->max_life << " length " << policy->min_length << " classes "
         << policy->min_classes << " history " << policy->history_num << " lockout "
         << policy->max_fail << "/" << policy->failcnt_interval << "/"
         << policy->lockout_duration;
    return text.str();
}

// Only the name is set; every other field keeps the record's default, and each test fills just the
// fields it selects.
CNUVKrbPolicyPtr NewPolicy(const std::string& name)
{
    auto policy = std::make_shared<CNUVKrbPolicy>();
    policy->name = name;
    return policy;
}

CNUVKrbPrincipalPtr NewPrincipal(const std::string& name)
{
    auto principal = std::make_shared<CNUVKrbPrincipal>();
    principal->name = name;
    return principal;
}

// The details of the kadm5 error `body` throws ("" when it throws none).
std::string DetailsOf(const std::function<void()>& body)
{
    // Only ENUVKadm5Error is caught, so any other exception still fails the test; unlike ErrorOf's
    // message, the details carry the server's own reason text.
    try {
        body();
    } catch (const ENUVKadm5Error& e) {
        return e.details();
    }
    return "";
}

// Every test starts as the administrator with an administration handle, the third ConnectPassword
// argument; ChecksComeBeforeAnyRequest connects with false to get a login without one.
class Kadm5AdminTest : public Kadm5LabTest {
protected:
    void SetUp() override
    {
        Kadm5LabTest::SetUp();
        // A skipped lab has no server to log in to, so the test body is reached only to be
        // skipped.
        if (IsSkipped())
            return;
        connection->ConnectPassword(kAdmin, kAdminPassword, true, false);
    }
    void TearDown() override
    {
        // Tests share the lab: what they made goes, whatever they left.
        if (lab != nullptr) {
            // -force keeps kadmin.local from prompting, and Forget tolerates names a test already
            // deleted itself.
            for (const std::string& name : m_principals)
                Forget("delprinc -force " + name);
            for (const std::string& name : m_policies)
                Forget("delpol -force " + name);
        }
        Kadm5LabTest::TearDown();
    }

    // Names that the test may create; anything of that name is removed now
    // and at the end.
    std::string Principal(const std::string& name)
    {
        // Removing first clears what an aborted earlier run left, so the test's own add cannot
        // fail with "already exists". The set records a name once even when a loop asks for it on
        // every pass.
        Forget("delprinc -force " + name);
        m_principals.insert(name);
        return name;
    }
    std::string Policy(const std::string& name)
    {
        Forget("delpol -force " + name);
        m_policies.insert(name);
        return name;
    }
    // A removal of what may not exist.
    void Forget(const std::string& query) const
    {
        // Only "does not exist" is expected here. Any other kadmin.local error is reported with
        // ADD_FAILURE, which does not abort, so TearDown still removes the remaining names.
        try {
            lab->KadminLocal(query);
        } catch (const std::exception& e) {
            if (std::string(e.what()).find("does not exist") == std::string::npos)
                ADD_FAILURE() << e.what();
        }
    }

    // The requests of a kind that kadmind served since `mark`.
    int Requests(const DirectoryLab::LogMark& mark, const std::string& kind) const
    {
        // The trailing comma stops one kind from matching a longer request name that starts with
        // it. In the local flavour nothing reaches kadmind, which is why callers expect 0 there.
        return Occurrences(lab->LogSince(Daemon::Kadmind, mark), "Request: " + kind + ",");
    }
    // What kadmin.local tells of a principal.
    std::string Getprinc(const std::string& name) const
    {
        return lab->KadminLocal("getprinc " + name);
    }
    // Any exception counts as a refusal, whether from a wrong password, a lockout or a principal
    // without keys.
    bool KinitWorks(const std::string& principal, const std::string& password) const
    {
        try {
            lab->Kinit(principal, password);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    // A session of another version: VERSION below "1.5" keeps to version 2.
    void Relogin(const std::string& version)
    {
        // The core is restarted with the VERSION setting before logging in again, so the new
        // session runs with the interface version that setting gives.
        StopCore();
        StartCore({{"VERSION", version}});
        connection->ConnectPassword(kAdmin, kAdminPassword, true, false);
    }

private:
    std::set<std::string> m_principals;
    std::set<std::string> m_policies;
};

// ---------------------------------------------------------------------------
// Policies

TEST_F(Kadm5AdminTest, PolicyFieldMaskSelectsWhatIsStored)
{
    const std::string name = Policy("masks");
    CNUVKrbPolicyPtr policy = NewPolicy(name);
    policy->min_life = 100;
    policy->max_life = 86400;
    policy->min_length = 8;
    policy->min_classes = 2;
    policy->history_num = 3;
    policy->max_fail = 5;
    policy->failcnt_interval = 60;
    policy->lockout_duration = 600;
    // Each case creates the policy from the same full record with a different mask, then deletes
    // it, so a case sees only what its mask selected. For example, 0x1 stores max_life 86400 alone
    // and 0x1c stores length, classes and history.
    struct Case {
        unsigned mask;
        const char* stored;
    };
    // What the server gives a policy created with its name alone: length,
    // classes and history 1.
    const Case cases[] = {
        {0x0, "masks v2 life 0..0 length 1 classes 1 history 1 lockout 0/0/0"},
        {0x1, "masks v2 life 0..86400 length 1 classes 1 history 1 lockout 0/0/0"},
        {0x2, "masks v2 life 100..0 length 1 classes 1 history 1 lockout 0/0/0"},
        {0x1c, "masks v2 life 0..0 length 8 classes 2 history 3 lockout 0/0/0"},
        {0xe0, "masks v2 life 0..0 length 1 classes 1 history 1 lockout 5/60/600"},
        {0x1ff, "masks v2 life 100..86400 length 8 classes 2 history 3 lockout 5/60/600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        // The default session supports the lockout fields, so no case may log the
        // unsupported-parameters warning, not even 0xe0.
        const std::string log = StderrOf([&] { connection->PolicyAdd(policy, c.mask); });
        EXPECT_THAT(log, HasSubstr("Creating policy 'masks'..."));
        EXPECT_THAT(log, Not(HasSubstr("does not support")));
        EXPECT_EQ(Describe(connection->PolicyGet(name)), c.stored);
        // Deleting before the next case keeps its PolicyAdd from failing on the name, and
        // PolicyGet then returning null shows the delete reached the server.
        connection->PolicyDel(name);
        EXPECT_FALSE(connection->PolicyGet(name));
    }
    EXPECT_EQ(policy->version, 2u); // the caller's record stays as it was
}

TEST_F(Kadm5AdminTest, PolicyModSendsOnlyTheSelectedFields)
{
    const std::string name = Policy("modified");
    lab->KadminLocal("addpol -minlength 6 -maxlife 1000 " + name);
    CNUVKrbPolicyPtr policy = NewPolicy(name);
    policy->max_life = 2000;
    policy->min_length = 9;

    // With mask 0 the progress line is still printed, but no request is sent in either flavour.
    DirectoryLab::LogMark mark = lab->Mark();
    std::string log = StderrOf([&] { connection->PolicyMod(policy, 0); });
    EXPECT_THAT(log, HasSubstr("Modifying policy 'modified'..."));
    EXPECT_EQ(Requests(mark, "kadm5_modify_policy"), 0);

    mark = lab->Mark();
    // Mask 0x1 sends max_life alone: 2000 replaces 1000, while min_length stays at the server's 6
    // although the record holds 9.
    connection->PolicyMod(policy, 0x1);
    EXPECT_EQ(Requests(mark, "kadm5_modify_policy"), kFlavour.remote ? 1 : 0);
    EXPECT_EQ(Describe(connection->PolicyGet(name)),
              "modified v2 life 0..2000 length 6 classes 1 history 1 lockout 0/0/0");
}

TEST_F(Kadm5AdminTest, VersionTwoLeavesTheLockoutFieldsOut)
{
    const std::string held = Policy("heldlockout");
    lab->KadminLocal("addpol -minlength 4 -maxfailure 3 -failurecountinterval 30 "
                     "-lockoutduration 90 " + held);
    // This name is registered before Relogin, so cleanup by kadmin.local removes it whatever
    // session the test ends in.
    const std::string added = Policy("addedv2");
    Relogin("1.4");
    // After relogin with "1.4" the session reports interface version 1.
    ASSERT_EQ(connection->GetItfVersion(), 1);

    // Read: version 1, whatever the server holds.
    EXPECT_EQ(Describe(connection->PolicyGet(held)),
              "heldlockout v1 life 0..0 length 4 classes 1 history 1 lockout 0/0/0");

    // Adding with only the lockout fields selected logs the warning once per call, not once per
    // field, and the server stores the policy without them (maximum failures 0).
    CNUVKrbPolicyPtr policy = NewPolicy(added);
    policy->max_fail = 5;
    policy->failcnt_interval = 60;
    policy->lockout_duration = 600;
    const std::string warning = "Kerberos API version does not support some parameters.";
    std::string log = StderrOf([&] { connection->PolicyAdd(policy, 0xe0); });
    EXPECT_EQ(Occurrences(log, warning), 1) << log;
    EXPECT_THAT(lab->KadminLocal("getpol " + added),
                HasSubstr("Maximum password failures before lockout: 0"));

    // A change of lockout fields alone sends nothing.
    const DirectoryLab::LogMark mark = lab->Mark();
    // Once the unsupported fields are dropped, mask 0xe0 selects nothing, so the change prints its
    // progress line and warning but sends no request.
    log = StderrOf([&] { connection->PolicyMod(policy, 0xe0); });
    EXPECT_THAT(log, HasSubstr("Modifying policy 'addedv2'..."));
    EXPECT_EQ(Occurrences(log, warning), 1) << log;
    EXPECT_EQ(Requests(mark, "kadm5_modify_policy"), 0);
}

TEST_F(Kadm5AdminTest, MissingPolicyIsAnEmptyResult)
{
    // A missing policy is a null result, not an exception. The code is kept in GetLastError and
    // the session stays connected.
    EXPECT_FALSE(connection->PolicyGet("no-such-policy"));
    EXPECT_EQ(connection->GetLastError(), KADM5_UNK_POLICY);
    EXPECT_TRUE(connection->IsConnected());

    const std::string error = ErrorOf([&] { connection->PolicyDel("no-such-policy"); });
    EXPECT_THAT(error, MatchesRegex("MIT Kerberos V5 error: Failed to delete policy "
                                    "'no-such-policy'\\. in NUVKadm5Policies\\.cpp:[0-9]+"
                                    "\\(PolicyDel\\)"));
    const std::string name = Policy("twice");
    // The second add of the same name fails, the first having created it.
    connection->PolicyAdd(NewPolicy(name), 0);
    EXPECT_THAT(ErrorOf([&] { connection->PolicyAdd(NewPolicy(name), 0); }),
                StartsWith("MIT Kerberos V5 error: Failed to create policy 'twice'. in "));
}

TEST_F(Kadm5AdminTest, ListsAppendToTheCallersList)
{
    const std::string policy = Policy("listed");
    connection->PolicyAdd(NewPolicy(policy), 0);
    // "kept" stays first, showing the found names are appended to the list and do not replace it.
    nuv_string_list names = {"kept"};
    connection->Policies("list*", names);
    EXPECT_EQ(names, (nuv_string_list{"kept", "listed"}));

    names = {"kept"};
    // In the lab the only principal matching "admin*" is kAdminPrincipal, given back in its
    // canonical form.
    connection->Principals("admin*", names);
    EXPECT_EQ(names, (nuv_string_list{"kept", kAdminPrincipal}));
}

// ---------------------------------------------------------------------------
// Principal names

TEST_F(Kadm5AdminTest, NamesAreCompletedWithTheRealmAndCanonical)
{
    struct Case {
        const char* given;
        const char* canonical;
    };
    // A name without a realm gets the lab realm LAB.TEST, an explicit realm is kept, and the
    // escaped "@" stays part of the name.
    const Case cases[] = {
        {"alice", "alice@LAB.TEST"},
        {"host/h1.lab.test", "host/h1.lab.test@LAB.TEST"},
        {"bob@OTHER.TEST", "bob@OTHER.TEST"},
        {"a\\@b", "a\\@b@LAB.TEST"}, // an escaped "@" names no realm
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        std::string name = c.given;
        krb5_principal principal = nullptr;
        auto* session = static_cast<CNUVKadm5Connection*>(connection.get());
        // The call rewrites `name` in place and hands back a parsed principal, which the caller
        // must free.
        session->CannonicalizePrincipal(name, principal);
        EXPECT_EQ(name, c.canonical);
        ASSERT_NE(principal, nullptr);
        krb5_context context = nullptr;
        // The test holds no session context, so it frees the principal with a context of its own.
        ASSERT_EQ(krb5_init_context(&context), 0);
        krb5_free_principal(context, principal);
        krb5_free_context(context);
    }

    // A name with two unescaped "@" fails to parse; the catch inside ErrorOf shows `name` and
    // `principal` are left as they were.
    std::string name = "a@B@C";
    krb5_principal principal = nullptr;
    auto* session = static_cast<CNUVKadm5Connection*>(connection.get());
    EXPECT_THAT(ErrorOf([&] { session->CannonicalizePrincipal(name, principal); }),
                MatchesRegex("MIT Kerberos V5 error: Failed to parse principal 'a@B@C'\\. in "
                             "NUVKadm5Principals\\.cpp:[0-9]+\\(CannonicalizePrincipal\\)"));
    EXPECT_EQ(name, "a@B@C");
    EXPECT_EQ(principal, nullptr);

    // The record carries the canonical name, not the caller's form.
    const CNUVKrbPrincipalPtr admin = connection->PrincipalGet(kAdmin);
    ASSERT_TRUE(admin);
    EXPECT_EQ(admin->name, kAdminPrincipal);
    EXPECT_EQ(admin->version, 2u);
    EXPECT_EQ(admin->policy, "");
    EXPECT_GT(admin->max_life, 0u);
    EXPECT_GT(admin->last_pwd_change, 0);

    // Like PolicyGet, a missing principal gives null with KADM5_UNK_PRINC and keeps the session.
    EXPECT_FALSE(connection->PrincipalGet("nobody-here"));
    EXPECT_EQ(connection->GetLastError(), KADM5_UNK_PRINC);
    EXPECT_TRUE(connection->IsConnected());
}

// ---------------------------------------------------------------------------
// Creating principals

TEST_F(Kadm5AdminTest, PrincipalAddGivesPasswordRandomOrNoKeys)
{
    struct Case {
        const char* name;
        const char* password;
        unsigned flags;
        bool keys;
        bool passwordWorks;
    };
    // 0x1000 asks for random keys, which logs the entropy hint once, and any password given with
    // it does not work. An empty password without 0x1000 leaves the principal with no keys at all.
    const Case cases[] = {
        {"withpw", "pw-with-1", 0, true, true},
        {"nokeys", "", 0, false, false},
        {"randomkeys", "pw-random-1", 0x1000, true, false},
        {"randomnopw", "", 0x1000, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = Principal(c.name);
        const std::string log =
            StderrOf([&] { connection->PrincipalAdd(NewPrincipal(name), c.password, c.flags); });
        EXPECT_THAT(log, HasSubstr("Creating principal '" + name + "@LAB.TEST'..."));
        EXPECT_EQ(Occurrences(log, "(If hanging, server might need more random data."),
                  c.flags & 0x1000 ? 1 : 0);
        const std::string shown = Getprinc(name);
        EXPECT_EQ(Occurrences(shown, "Number of keys: 0"), c.keys ? 0 : 1) << shown;
        // kinit is tried only when there is a password to try.
        if (*c.password != '\0') {
            EXPECT_EQ(KinitWorks(name, c.password), c.passwordWorks);
        }
    }
}

TEST_F(Kadm5AdminTest, RefusedRandomKeysTakeTheNewPrincipalBack)
{
    // In flavours that check no rights the refusal can't happen, so the test is skipped.
    if (!kFlavour.checksSecrets)
        GTEST_SKIP() << "the " << kFlavour.name << " library checks no rights";
    // The lab's administrator may add and delete "nostr" but not re-key it.
    const std::string name = Principal("nostr");
    // The add itself succeeds and only the re-keying is refused. The principal is then gone, so
    // the failed add leaves nothing behind.
    EXPECT_THAT(ErrorOf([&] { connection->PrincipalAdd(NewPrincipal(name), "", 0x1000); }),
                StartsWith("MIT Kerberos V5 error: Failed randomizing key for principal "
                           "'nostr@LAB.TEST'."));
    EXPECT_EQ(connection->GetLastError(), KADM5_AUTH_CHANGEPW);
    // Getprinc throws through kadmin.local when the principal is missing, and ErrorOf returns that
    // text.
    EXPECT_THAT(ErrorOf([&] { Getprinc(name); }), HasSubstr("Principal does not exist"));
}

TEST_F(Kadm5AdminTest, PrincipalAddSendsTheSelectedFields)
{
    const std::string policy = Policy("chosen");
    lab->KadminLocal("addpol " + policy);
    CNUVKrbPrincipalPtr record = NewPrincipal("fields");
    record->attributes = 0x200 | 0x40 | 0x4;
    record->max_life = 3600;
    record->max_renewable_life = 7200;
    record->policy = policy;
    struct Case {
        unsigned flags;
        uint32_t attributes;
        const char* policy;
    };
    // The record holds attributes 0x244. 0x2000, 0x4000 and 0x40000 each send one of its bits
    // (0x200, 0x40, 0x4), 0x8000 and 0x10000 send the two lifetimes, and 0x800 sends the policy.
    // Without 0x800 no policy is stored, even though the record names one.
    const Case cases[] = {
        {0x2000, 0x200, ""},
        {0x4000, 0x40, ""},
        {0x40000, 0x4, ""},
        {0x2000 | 0x4000 | 0x40000 | 0x8000 | 0x10000 | 0x800, 0x244, "chosen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Every pass uses the same name: the delete at the end of the pass frees it, and Principal
        // clears it again in case a failed pass left it.
        const std::string name = Principal(record->name);
        connection->PrincipalAdd(record, "pw-fields-1", c.flags);
        const CNUVKrbPrincipalPtr got = connection->PrincipalGet(name);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->attributes, c.attributes);
        EXPECT_EQ(got->policy, c.policy);
        if (c.flags & 0x8000) {
            EXPECT_EQ(got->max_life, 3600u);
            EXPECT_EQ(got->max_renewable_life, 7200u);
        } else {
            // Without 0x8000 the server's default lifetime applies, which the check expects to
            // differ from 3600.
            EXPECT_NE(got->max_life, 3600u);
        }
        connection->PrincipalDel(record);
        EXPECT_FALSE(connection->PrincipalGet(name));
    }
}

TEST_F(Kadm5AdminTest, EmptyPolicyChoosesDefaultWhenThereIsOne)
{
    const std::string kept = Policy("kept");
    lab->KadminLocal("addpol " + kept);
    // Policy() removes any "default" policy, so the first pass runs without one; only the second
    // pass creates it.
    const std::string defaultPolicy = Policy("default");
    for (const bool withDefault : {false, true}) {
        SCOPED_TRACE(withDefault ? "with default" : "without default");
        if (withDefault)
            lab->KadminLocal("addpol " + defaultPolicy);
        // On the second pass this deletes the principal left from the first, so its add picks the
        // policy afresh.
        const std::string name = Principal("choosing");
        connection->PrincipalAdd(NewPrincipal(name), "pw-choosing-1", 0x800);
        EXPECT_EQ(connection->PrincipalGet(name)->policy, withDefault ? "default" : "");

        // A change never takes a policy away: without "default" it is kept.
        lab->KadminLocal("modprinc -policy " + kept + " " + name);
        connection->PrincipalMod(NewPrincipal(name), 0x800);
        EXPECT_EQ(connection->PrincipalGet(name)->policy, withDefault ? "default" : kept);
    }
}

// ---------------------------------------------------------------------------
// Changing principals

TEST_F(Kadm5AdminTest, PrincipalModChangesOnlyTheSelectedBits)
{
    const std::string name = Principal("bits");
    lab->KadminLocal("addprinc -pw pw-bits-1 -allow_tix +needchange " + name);
    // addprinc with -allow_tix and +needchange gives attributes 0x240.
    ASSERT_EQ(connection->PrincipalGet(name)->attributes, 0x240u);
    struct Case {
        uint32_t record;
        unsigned flags;
        uint32_t server;
        int requests;
    };
    // The cases run on one principal in order, each starting from the attributes the previous case
    // left. Trace of the last case: record 0 with 0x2000 and 0x40000 clears 0x200 and 0x4 from
    // 0x244, leaving 0x40.
    const Case cases[] = {
        {0x0, 0x4000, 0x200, 1},     // only the forbidden-tickets bit is cleared
        {0x40, 0x4000, 0x240, 1},    // and set again
        {0x0, 0x0, 0x240, 0},        // nothing selected: no request
        {0x4, 0x40000, 0x244, 1},    // the other bits keep their server values
        {0x0, 0x2000 | 0x40000, 0x40, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        CNUVKrbPrincipalPtr record = NewPrincipal(name);
        record->attributes = c.record;
        const DirectoryLab::LogMark mark = lab->Mark();
        const std::string log = StderrOf([&] { connection->PrincipalMod(record, c.flags); });
        EXPECT_THAT(log, HasSubstr("Modifying principal 'bits@LAB.TEST'..."));
        EXPECT_EQ(Requests(mark, "kadm5_modify_principal"), kFlavour.remote ? c.requests : 0);
        EXPECT_EQ(connection->PrincipalGet(name)->attributes, c.server);
    }

    // The record's policy and lifetimes; the second change replaces a policy
    // the server holds (which the module must not leak).
    CNUVKrbPrincipalPtr lives = NewPrincipal(name);
    lives->policy = "first-policy";
    connection->PrincipalMod(lives, 0x800);
    EXPECT_EQ(connection->PrincipalGet(name)->policy, "first-policy");
    lives->policy = "second-policy";
    lives->max_life = 1800;
    lives->max_renewable_life = 3600;
    connection->PrincipalMod(lives, 0x800 | 0x8000 | 0x10000);
    const CNUVKrbPrincipalPtr got = connection->PrincipalGet(name);
    EXPECT_EQ(got->policy, "second-policy");
    EXPECT_EQ(got->max_life, 1800u);
    EXPECT_EQ(got->max_renewable_life, 3600u);

    // Unlike PrincipalGet, modifying a missing principal throws, and GetLastError still gives
    // KADM5_UNK_PRINC.
    EXPECT_THAT(ErrorOf([&] { connection->PrincipalMod(NewPrincipal("nobody-here"), 0x4000); }),
                StartsWith("MIT Kerberos V5 error: Failed to modify principal "
                           "'nobody-here@LAB.TEST'. in "));
    EXPECT_EQ(connection->GetLastError(), KADM5_UNK_PRINC);
}

// The time of the unlock as the test's own kadm5 handle reads it back, with
// the failure count: "count=N type=T length=L time=S" for each element.
std::string UnlockRecord(const std::string& name)
{
    // If no context can be made, "no context" is returned and the caller's sscanf fails, printing
    // this text.
    krb5_context context = nullptr;
    if (kadm5_init_krb5_context(&context) != 0)
        return "no context";
    // The realm is set explicitly so the handle talks to the lab realm, with the administrator's
    // password and API version 4.
    kadm5_config_params params{};
    params.mask = KADM5_CONFIG_REALM;
    params.realm = const_cast<char*>(kRealm.c_str());
    void* handle = nullptr;
    std::ostringstream text;
    kadm5_ret_t code = kadm5_init_with_password(
        context, const_cast<char*>(kAdmin.c_str()), const_cast<char*>(kAdminPassword.c_str()),
        nullptr, &params, KADM5_STRUCT_VERSION, KADM5_API_VERSION_4, nullptr, &handle);
    // From here each step runs only if all earlier ones succeeded, and the first failing code is
    // shown as "error <text>".
    krb5_principal principal = nullptr;
    if (code == 0)
        code = krb5_parse_name(context, name.c_str(), &principal);
    kadm5_principal_ent_rec entry{};
    // KADM5_TL_DATA is added to the mask so the entry's tl_data list is filled in; without it
    // there would be no unlock element to read.
    if (code == 0)
        code = kadm5_get_principal(handle, principal, &entry,
                                   KADM5_PRINCIPAL_NORMAL_MASK | KADM5_TL_DATA);
    if (code != 0) {
        text << "error " << krb5err2str(context, code);
    } else {
        text << "count=" << entry.fail_auth_count;
        for (krb5_tl_data* tl = entry.tl_data; tl != nullptr; tl = tl->tl_data_next) {
            text << " type=" << tl->tl_data_type << " length=" << tl->tl_data_length;
            if (tl->tl_data_length == 4) {
                const krb5_octet* b = tl->tl_data_contents;
                // The bytes are least significant first. b[3] is widened to uint32_t because a
                // byte above 0x7f shifted by 24 would overflow the int it is promoted to. E.g.
                // bytes 10 00 00 65 give 0x65000010.
                text << " time=" << (b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
            }
        }
        kadm5_free_principal_ent(handle, &entry);
    }
    // principal and handle are freed only if the steps that made them ran, since an earlier
    // failure leaves them null.
    if (principal != nullptr)
        krb5_free_principal(context, principal);
    if (handle != nullptr)
        kadm5_destroy(handle);
    krb5_free_context(context);
    return text.str();
}

TEST_F(Kadm5AdminTest, UnlockEndsALockout)
{
    // The KDC counts failures only for principals that need pre-authentication.
    const std::string policy = Policy("twofailures");
    // With -maxfailure 2 the two wrong passwords bring the count to 2, so even the right password
    // is then refused.
    lab->KadminLocal("addpol -maxfailure 2 " + policy);
    const std::string name = Principal("lockedout");
    lab->KadminLocal("addprinc -pw pw-locked-1 +requires_preauth -policy " + policy + " " + name);
    EXPECT_FALSE(KinitWorks(name, "wrong-1"));
    EXPECT_FALSE(KinitWorks(name, "wrong-2"));
    EXPECT_FALSE(KinitWorks(name, "pw-locked-1"));
    EXPECT_EQ(connection->PrincipalGet(name)->fail_auth_count, 2u);

    const DirectoryLab::LogMark mark = lab->Mark();
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    // 0x20000 with a record that carries only a name is the unlock.
    connection->PrincipalMod(NewPrincipal(name), 0x20000);
    const uint32_t after = static_cast<uint32_t>(
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    EXPECT_EQ(Requests(mark, "kadm5_modify_principal"), kFlavour.remote ? 1 : 0);

    // One element of type 0x0700 (the last unlock), its time least
    // significant byte first.
    const std::string unlock = UnlockRecord(name);
    uint32_t when = 0;
    // sscanf matches the literal prefix, so a count other than 0 or another first element makes it
    // return 0 and stop the test. The regex then checks that nothing follows the single element.
    ASSERT_EQ(sscanf(unlock.c_str(), "count=0 type=1792 length=4 time=%u", &when), 1) << unlock;
    EXPECT_THAT(unlock, MatchesRegex("count=0 type=1792 length=4 time=[0-9]+"));
    // The session's Kerberos clock follows the KDC's in whole seconds (the
    // library keeps the offset an initial ticket's time gave it): it may be
    // a second off this process's clock.
    EXPECT_GE(when + 1, before);
    // before and after are whole seconds from two clocks, and the window is widened by one second
    // on each side.
    EXPECT_LE(when, after + 1);
    EXPECT_TRUE(KinitWorks(name, "pw-locked-1"));
}

// ---------------------------------------------------------------------------
// String attributes, passwords, removal

TEST_F(Kadm5AdminTest, StringsFollowTheServer)
{
    const std::string name = Principal("strings");
    connection->PrincipalAdd(NewPrincipal(name), "pw-strings-1", 0);
    CNUVKrbPrincipalPtr record = NewPrincipal(name);
    // PrincipalGetStrings replaces the record's map with the server's. A new principal has no
    // strings, so "stale" must vanish.
    record->strings = {{"stale", "from before"}};
    connection->PrincipalGetStrings(record);
    EXPECT_TRUE(record->strings.empty());

    // Each set updates both server and record; setting "note" twice keeps only "second".
    connection->PrincipalSetString(record, "session_enctypes", "aes256-cts");
    connection->PrincipalSetString(record, "note", "first");
    connection->PrincipalSetString(record, "note", "second");
    const std::map<std::string, std::string> both = {{"note", "second"},
                                                     {"session_enctypes", "aes256-cts"}};
    EXPECT_EQ(record->strings, both);
    CNUVKrbPrincipalPtr read = NewPrincipal(name);
    connection->PrincipalGetStrings(read);
    EXPECT_EQ(read->strings, both);

    // No value removes the attribute, on the server and in the record.
    connection->PrincipalSetString(record, "note", "");
    const std::map<std::string, std::string> one = {{"session_enctypes", "aes256-cts"}};
    EXPECT_EQ(record->strings, one);
    connection->PrincipalGetStrings(read);
    EXPECT_EQ(read->strings, one);
    EXPECT_THAT(lab->KadminLocal("getstrs " + name), Not(HasSubstr("note")));

    // A failed read leaves the map empty, a failed write leaves it alone.
    CNUVKrbPrincipalPtr missing = NewPrincipal("nobody-here");
    missing->strings = {{"a", "b"}};
    EXPECT_THAT(ErrorOf([&] { connection->PrincipalSetString(missing, "k", "v"); }),
                StartsWith("MIT Kerberos V5 error: Failed to set string for principal "
                           "'nobody-here@LAB.TEST'. in "));
    EXPECT_EQ(missing->strings.size(), 1u);
    EXPECT_THAT(ErrorOf([&] { connection->PrincipalGetStrings(missing); }),
                StartsWith("MIT Kerberos V5 error: Failed to get strings for principal "
                           "'nobody-here@LAB.TEST'. in "));
    EXPECT_TRUE(missing->strings.empty());
}

TEST_F(Kadm5AdminTest, NewPasswordWorksAndDeletedPrincipalIsGone)
{
    const std::string name = Principal("changing");
    connection->PrincipalAdd(NewPrincipal(name), "pw-old-1", 0);
    // The new password is checked through the KDC, and the old one must stop working.
    const std::string log =
        StderrOf([&] { connection->PrincipalChangePwd(NewPrincipal(name), "pw-new-2"); });
    EXPECT_THAT(log, HasSubstr("Changing password for principal 'changing@LAB.TEST'..."));
    EXPECT_TRUE(KinitWorks(name, "pw-new-2"));
    EXPECT_FALSE(KinitWorks(name, "pw-old-1"));

    EXPECT_THAT(StderrOf([&] { connection->PrincipalDel(NewPrincipal(name)); }),
                HasSubstr("Deleting principal 'changing@LAB.TEST'..."));
    EXPECT_FALSE(connection->PrincipalGet(name));
    // The second delete of the same principal fails, with the location suffix PrincipalDel.
    EXPECT_THAT(ErrorOf([&] { connection->PrincipalDel(NewPrincipal(name)); }),
                MatchesRegex("MIT Kerberos V5 error: Failed to delete principal "
                             "'changing@LAB\\.TEST'\\. in NUVKadm5Principals\\.cpp:[0-9]+"
                             "\\(PrincipalDel\\)"));
    EXPECT_THAT(ErrorOf([&] { connection->PrincipalChangePwd(NewPrincipal(name), "x"); }),
                StartsWith("MIT Kerberos V5 error: Failed to change password for principal "
                           "'changing@LAB.TEST'. in "));
}

// ---------------------------------------------------------------------------
// Refusals and checks

TEST_F(Kadm5AdminTest, RefusalMakesTheSessionReconnectUntilACallSucceeds)
{
    if (!kFlavour.checksSecrets)
        GTEST_SKIP() << "the " << kFlavour.name << " library checks no rights";
    // The fixture's administrator session is dropped and the ordinary user logs in, so every later
    // refusal comes from the user's rights.
    connection->Disconnect(false);
    connection->ConnectPassword(kUser, kUserPassword, true, false);
    const std::string refused = Principal("refused");

    // Listing needs a right beyond the classic ones: an ordinary failure.
    nuv_string_list names;
    // A refused listing is an ordinary failure whose details name the missing right; unlike the
    // refusals below, it keeps the session connected.
    EXPECT_THAT(ErrorOf([&] { connection->Principals("*", names); }),
                StartsWith("MIT Kerberos V5 error: Failed to get principals. in "));
    EXPECT_THAT(DetailsOf([&] { connection->Principals("*", names); }),
                HasSubstr("Operation requires ``list'' privilege"));
    EXPECT_TRUE(connection->IsConnected());

    // An add the user is refused leaves the session disconnected with KADM5_AUTH_ADD. It comes
    // back either through a successful call, here the user reading itself, or through a new login
    // taken over without Disconnect. The false pass must run first, so the true pass starts from
    // the user's working session.
    for (const bool reconnect : {false, true}) {
        SCOPED_TRACE(reconnect ? "administrator logs in" : "user reads itself");
        EXPECT_EQ(ErrorOf([&] { connection->PrincipalAdd(NewPrincipal(refused), "pw-r-1", 0); }),
                  kInsufficient);
        EXPECT_EQ(connection->GetLastError(), KADM5_AUTH_ADD);
        EXPECT_FALSE(connection->IsConnected());
        if (reconnect) {
            // The refused session is taken over without a disconnect.
            connection->ConnectPassword(kAdmin, kAdminPassword, true, false);
            EXPECT_EQ(connection->GetUserId(), kAdmin);
            connection->PrincipalAdd(NewPrincipal(refused), "pw-r-1", 0);
        } else {
            EXPECT_TRUE(connection->PrincipalGet(kUser));
        }
        EXPECT_TRUE(connection->IsConnected());
    }
    EXPECT_TRUE(connection->PrincipalGet(refused));
}

TEST_F(Kadm5AdminTest, ChecksComeBeforeAnyRequest)
{
    const CNUVKrbPrincipalPtr principal = NewPrincipal("checked");
    const CNUVKrbPolicyPtr policy = NewPolicy("checked");
    nuv_string_list names;
    struct Call {
        const char* what;
        std::function<void()> call;
    };
    // Each call is run in two states: logged in without an administration handle, then after
    // Disconnect with no session. Every one must fail with the same check text, with no location
    // suffix.
    const std::vector<Call> byName = {
        {"Policies", [&] { connection->Policies("*", names); }},
        {"PolicyGet", [&] { connection->PolicyGet("checked"); }},
        {"PolicyAdd", [&] { connection->PolicyAdd(policy, 0); }},
        {"PolicyMod", [&] { connection->PolicyMod(policy, 0); }},
        {"PolicyDel", [&] { connection->PolicyDel("checked"); }},
        {"Principals", [&] { connection->Principals("*", names); }},
        {"PrincipalGet", [&] { connection->PrincipalGet("checked"); }},
        {"PrincipalAdd", [&] { connection->PrincipalAdd(principal, "pw", 0); }},
        {"PrincipalMod", [&] { connection->PrincipalMod(principal, 0x4000); }},
        {"PrincipalDel", [&] { connection->PrincipalDel(principal); }},
        {"PrincipalGetStrings", [&] { connection->PrincipalGetStrings(principal); }},
        {"PrincipalSetString", [&] { connection->PrincipalSetString(principal, "k", "v"); }},
        {"PrincipalChangePwd", [&] { connection->PrincipalChangePwd(principal, "pw"); }},
    };
    const DirectoryLab::LogMark mark = lab->Mark();
    const std::string noAdministration =
        "Check error Kerberos administration connection isn`t established.";
    for (const bool loggedIn : {true, false}) {
        // Logged in without an administration handle, then no session at all.
        connection->Disconnect(false);
        if (loggedIn)
            connection->ConnectPassword(kAdmin, kAdminPassword, false, false);
        for (const Call& c : byName) {
            SCOPED_TRACE(std::string(c.what) + (loggedIn ? " logged in" : " no session"));
            EXPECT_EQ(ErrorOf(c.call), noAdministration);
        }
    }
    // No request line in kadmind's log since the mark proves the checks ran before anything was
    // sent.
    EXPECT_EQ(Occurrences(lab->LogSince(Daemon::Kadmind, mark), "Request:"), 0);
    std::string name = "checked";
    krb5_principal parsed = nullptr;
    // The loop ends with no session, where canonicalizing reports the uninitialized interface
    // instead of the missing handle.
    EXPECT_EQ(ErrorOf([&] {
                  static_cast<CNUVKadm5Connection*>(connection.get())
                      ->CannonicalizePrincipal(name, parsed);
              }),
              "Check error Kerberos interface isn`t initialized.");

    // Empty names and keys, whatever the session.
    const CNUVKrbPrincipalPtr unnamed = NewPrincipal("");
    const CNUVKrbPolicyPtr unnamedPolicy = NewPolicy("");
    const std::string noPrincipal = "Check error Principal name is empty.";
    const std::string noPolicy = "Check error Policy name is empty.";
    // A null record counts as an empty name, and an empty key for PrincipalSetString has its own
    // message. These are checked under a full administrator session, so only the name checks can
    // be what stops the calls.
    const struct {
        std::function<void()> call;
        std::string error;
    } empty[] = {
        {[&] { connection->PolicyGet(""); }, noPolicy},
        {[&] { connection->PolicyAdd(unnamedPolicy, 0); }, noPolicy},
        {[&] { connection->PolicyMod(nullptr, 0); }, noPolicy},
        {[&] { connection->PolicyDel(""); }, noPolicy},
        {[&] { connection->PrincipalGet(""); }, noPrincipal},
        {[&] { connection->PrincipalAdd(nullptr, "pw", 0); }, noPrincipal},
        {[&] { connection->PrincipalMod(unnamed, 0); }, noPrincipal},
        {[&] { connection->PrincipalDel(unnamed); }, noPrincipal},
        {[&] { connection->PrincipalGetStrings(unnamed); }, noPrincipal},
        {[&] { connection->PrincipalSetString(principal, "", "v"); },
         "Check error Argument is empty for 'PrincipalSetString'."},
        {[&] { connection->PrincipalSetString(unnamed, "k", "v"); }, noPrincipal},
        {[&] { connection->PrincipalChangePwd(unnamed, "pw"); }, noPrincipal},
    };
    connection->ConnectPassword(kAdmin, kAdminPassword, true, false);
    const DirectoryLab::LogMark loggedIn = lab->Mark();
    for (const auto& c : empty) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ErrorOf(c.call), c.error);
    }
    EXPECT_EQ(Occurrences(lab->LogSince(Daemon::Kadmind, loggedIn), "Request:"), 0);

    // The map is emptied before the session is looked at.
    connection->Disconnect(false);
    principal->strings = {{"a", "b"}};
    EXPECT_EQ(ErrorOf([&] { connection->PrincipalGetStrings(principal); }), noAdministration);
    EXPECT_TRUE(principal->strings.empty());
}

// ---------------------------------------------------------------------------
// Dummy passwords

TEST(Kadm5DummyPassword, IsRandomPrintableAndLeavesRandAlone)
{
    // Five values after srand(4242) are recorded, then the same seed is set again. After each of
    // the first five passwords one rand() is drawn; equal values show that PrepareDummyPassword
    // takes nothing from the caller's rand() sequence.
    srand(4242);
    std::vector<int> expected;
    for (int i = 0; i < 5; ++i)
        expected.push_back(rand());

    srand(4242);
    std::vector<int> drawn;
    std::set<std::string> passwords;
    std::vector<int> seen(128, 0);
    for (int i = 0; i < 200; ++i) {
        const std::string password = CNUVKadm5Connection::PrepareDummyPassword();
        ASSERT_EQ(password.size(), 256u);
        for (const char c : password) {
            // Each character is in '!'..'~', 94 printable values, all below 128, so seen's 128
            // slots cover them.
            ASSERT_GE(c, '!');
            ASSERT_LE(c, '~');
            ++seen[static_cast<unsigned char>(c)];
        }
        passwords.insert(password);
        if (i < 5)
            drawn.push_back(rand());
    }
    // 200 distinct passwords show that no two calls repeat.
    EXPECT_EQ(passwords.size(), 200u); // two in a row, or any two, differ
    EXPECT_EQ(drawn, expected);        // the caller's rand() sequence goes on
    // 51200 characters over 94 values: each about 545 times; a skew as the
    // modulo of a byte would give (some values twice as likely) shows.
    for (int c = '!'; c <= '~'; ++c) {
        // 200 passwords × 256 characters = 51200, about 545 per value; 400 and 700 leave room for
        // chance but not for one value drawn twice as often.
        EXPECT_GT(seen[c], 400) << static_cast<char>(c);
        EXPECT_LT(seen[c], 700) << static_cast<char>(c);
    }
}

} // namespace
