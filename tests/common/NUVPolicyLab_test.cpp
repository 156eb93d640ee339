// Password policies against the lab's slapd, KDC and kadmind, through the
// real LDAP and kadm5 modules and real bundles: directly with Kerberos
// administration (0x303) and over the daemon path (0x305), where the
// "nuv-rpc" stand-in answers "rpc-policy-get" with the real policy (the
// server side lies outside the system). Both sides are seeded as root and
// checked as root (raw searches, "kadmin.local getpol"); every policy goes
// when its test ends, and each test begins with the domain's "default".
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVPolicy.h"
#include "NUVUser.h"
#include "TriggerRecorder.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// The container of every policy entry. PolicyDn builds names under it, and TearDown searches it to
// delete whatever a test left behind.
const std::string kPolicies = std::string("ou=policies,ou=nuv-config,") + DirectoryLab::kBaseDn;
// The operation name under which the policy object fires its triggers. Each TriggerRecorder
// listens for this name.
const char* const kOpname = "CNUVPolicy";
// The sentence that the object appends to warnings about sides that disagree. The tests compare
// whole log lines, so a change of wording fails many of them at once.
const std::string kIntegrity =
    "\nPossible integrity error.\nInvoke 'test-integrity' command and/or try to reinvoke the "
    "current command after fixing problems.";
// The exact refusal for a minimum length below the minimum number of classes, spelled as the
// object reports it.
const char* const kClassesRefusal =
    "Minimal password length can't be less than minimum number of password characher classes.";

// ChildDn escapes the name, so names holding a comma or an asterisk still map to a single entry
// directly under kPolicies.
std::string PolicyDn(const std::string& name) { return ChildDn("cn", name, kPolicies); }

// The eight values of a policy, in the order of Create's arguments and of
// the backup record.
struct PolicyValues {
    // Minimum life, maximum life, minimum length, minimum classes, history, then maximum failures,
    // failure-count interval and lockout duration. This lets a PolicyValues be passed field by
    // field to Create and compared with Read.
    unsigned minLife, maxLife, minLength, minClasses, history, maxFail, failInterval, lockout;

    // The five that the directory keeps, as text.
    std::vector<std::string> Shared() const
    {
        // The first five fields as decimal text, index-aligned with kSharedAttrs and in the order
        // that EntryValues returns.
        return {std::to_string(minLife), std::to_string(maxLife), std::to_string(minLength),
                std::to_string(minClasses), std::to_string(history)};
    }
    std::vector<unsigned> All() const
    {
        // The order that Read and KerberosValues also use, so the three vectors compare directly.
        return {minLife, maxLife, minLength, minClasses, history, maxFail, failInterval, lockout};
    }
};

// The values that SetUp seeds on both sides for the domain's default policy before every test.
const PolicyValues kDefault = {0, 0, 1, 1, 1, 0, 0, 0};
// Its minimum length of 8 is at least its 3 classes, so creation accepts it. Its three lockout
// values are non-zero, so a comparison shows whether the Kerberos-only fields were carried over.
const PolicyValues kStrict = {60, 86400, 8, 3, 2, 5, 600, 1200};

// The entry's attribute names, aligned by index with Shared().
const char* const kSharedAttrs[] = {"x-nuv-kpp-minlife", "x-nuv-kpp-maxlife", "x-nuv-kpp-minlen",
                                    "x-nuv-kpp-minclasses", "x-nuv-kpp-history"};

// Every test starts from one seeded "default" policy on both sides. It leaves no policy behind,
// because TearDown deletes every entry and every Kerberos policy, whatever the test created.
class PolicyLabTest : public SeededLabTest {
protected:
    void SetUp() override
    {
        // The base setup runs first because it supplies lab and seed; a null lab leaves nothing to
        // seed.
        SeededLabTest::SetUp();
        if (lab != nullptr)
            SeedBoth(kDefaultPolicy, kDefault);
    }

    // The seed's users and principals go first: they name the policies.
    void TearDown() override
    {
        // The base teardown goes first because the seed's users and principals refer to policies
        // by name.
        SeededLabTest::TearDown();
        if (lab == nullptr)
            return;
        std::string ldif;
        // Collects one delete record per entry found under kPolicies and sends them in a single
        // Modify. An empty result sends no request at all.
        for (const std::string& dn : ChildDns(kPolicies, "(objectClass=*)"))
            ldif += "dn: " + dn + "\nchangetype: delete\n\n";
        if (!ldif.empty())
            lab->Modify(ldif);
        // listpols prints one name per line. Every listed policy is force-deleted, including
        // "default", which the next SetUp seeds again.
        std::istringstream names(lab->KadminLocal("listpols"));
        std::string name;
        while (std::getline(names, name))
            if (!name.empty())
                lab->KadminLocal("delpol -force " + name);
    }

    // A policy object on a new administrator's bundle with the flags.
    std::unique_ptr<CNUVPolicy> Policy(unsigned flags = kDirectKadmFlags)
    {
        // The bundle is kept in the fixture so that OperationsOf and the later checks see the
        // object's own bundle. Each call replaces the previous bundle.
        bundle = AdminBundle(flags);
        return std::make_unique<CNUVPolicy>(bundle);
    }

    // The entry of a policy with the five shared values; `extra` replaces
    // them when given.
    void SeedEntry(const std::string& name, const PolicyValues& values, const char* extra = nullptr)
    {
        // When extra is given, it replaces all five attribute lines, which lets a test drop one
        // value or give one that cannot be read.
        std::string attrs;
        if (extra != nullptr) {
            attrs = extra;
        } else {
            const std::vector<std::string> shared = values.Shared();
            for (size_t i = 0; i < shared.size(); ++i)
                attrs += std::string(kSharedAttrs[i]) + ": " + shared[i] + "\n";
        }
        // By its escaped DN: some names hold characters special in a DN.
        seed->Entry(PolicyDn(name),
                    "objectClass: x-nuv-krb5-pass-policy\ncn: " + name + "\n" + attrs);
    }

    // The Kerberos policy with all eight values.
    void SeedKerberos(const std::string& name, const PolicyValues& v)
    {
        // Each duration carries an "s" suffix so that kadmin.local reads it as seconds. The policy
        // name comes last on the command line.
        lab->KadminLocal("addpol -minlife " + std::to_string(v.minLife) + "s -maxlife " +
                         std::to_string(v.maxLife) + "s -minlength " +
                         std::to_string(v.minLength) + " -minclasses " +
                         std::to_string(v.minClasses) + " -history " +
                         std::to_string(v.history) + " -maxfailure " +
                         std::to_string(v.maxFail) + " -failurecountinterval " +
                         std::to_string(v.failInterval) + "s -lockoutduration " +
                         std::to_string(v.lockout) + "s " + name);
    }

    // Writes the entry first and then the Kerberos policy, with the same values on both sides.
    void SeedBoth(const std::string& name, const PolicyValues& values)
    {
        SeedEntry(name, values);
        SeedKerberos(name, values);
    }

    // The five values of the entry as root reads them ("" where one is
    // missing); none when there is no entry.
    std::vector<std::string> EntryValues(const std::string& name) const
    {
        // An entry is known to exist by its cn. After that, each missing attribute reads as an
        // empty string, so a shorter entry still gives five elements.
        if (Values(PolicyDn(name), "cn").empty())
            return {};
        std::vector<std::string> values;
        for (const char* attr : kSharedAttrs)
            values.push_back(Value(PolicyDn(name), attr));
        return values;
    }

    // The eight values of the Kerberos policy as kadmin.local shows them;
    // none when there is no such policy.
    std::vector<unsigned> KerberosValues(const std::string& name) const
    {
        // Existence is checked against listpols before getpol, so a missing policy gives an empty
        // vector instead of a parse of error output.
        std::istringstream names(lab->KadminLocal("listpols"));
        std::string listed;
        bool exists = false;
        while (std::getline(names, listed))
            exists = exists || listed == name;
        if (!exists)
            return {};
        // -terse: the quoted name, then maximum life, minimum life, minimum
        // length, classes, history, a retired reference count, maximum
        // failures, the interval and the lockout duration, tab-separated.
        std::istringstream fields(lab->KadminLocal("getpol -terse " + name));
        // Only the first line of the terse output is used; it is split at tabs into fields.
        std::string line;
        std::getline(fields, line);
        std::vector<std::string> field;
        std::istringstream parts(line);
        std::string part;
        while (std::getline(parts, part, '\t'))
            field.push_back(part);
        // Fewer than ten fields records a failure but carries on: the lambda below reads missing
        // fields as 0.
        if (field.size() < 10)
            ADD_FAILURE() << "getpol printed: " << line;
        const auto at = [&](size_t i) {
            return i < field.size() ? static_cast<unsigned>(std::stoul(field[i])) : 0u;
        };
        // Reorders the terse layout into PolicyValues order: field 2 is minimum life and field 1
        // maximum life, fields 3 to 5 follow, field 6 is skipped, and fields 7 to 9 give the
        // lockout values.
        return {at(2), at(1), at(3), at(4), at(5), at(7), at(8), at(9)};
    }

    // The policy as the real kadm5 module reads it.
    CNUVKrbPolicyPtr RealPolicy(const std::string& name)
    {
        // Uses its own bundle with direct Kerberos flags, so the record comes from kadm5 whatever
        // flags the test's object uses.
        return AdminBundle(kDirectKadmFlags)->kadm5()->PolicyGet(name);
    }

    // The stand-in answers "rpc-policy-get" with the real policy, which it
    // returns. Before the test's own bundle: it takes the core's
    // administrator session.
    CNUVKrbPolicyPtr AnswerWithReal(const std::string& name)
    {
        // Throws when the policy is missing, so a test cannot go on with an answer that holds no
        // record.
        const CNUVKrbPolicyPtr real = RealPolicy(name);
        if (real == nullptr)
            throw std::runtime_error("no Kerberos policy " + name);
        // The canned answer gives the name under "pol" and the record, serialized by policy2str,
        // under "policy".
        Rpc().answers["rpc-policy-get"] = {{"pol", real->name}, {"policy", policy2str(real)}};
        return real;
    }

    // The eight values that the object reads.
    static std::vector<unsigned> Read(const CNUVPolicy& policy)
    {
        // Reads the getters in PolicyValues order. Each getter refuses with a check error while
        // the object is not valid.
        return {policy.min_life(),    policy.max_life(),    policy.min_length(),
                policy.min_classes(), policy.history_num(), policy.max_fail(),
                policy.failcnt_interval(), policy.lockout_duration()};
    }
};

// ---------------------------------------------------------------------------
// Reading

TEST_F(PolicyLabTest, GetReadsTheEntryAndTheKerberosPolicy)
{
    SeedBoth("strict", kStrict);
    const auto policy = Policy();
    EXPECT_EQ(policy->kind(), "NUV_DOMAIN_POLICY");
    EXPECT_EQ(policy->base(), kPolicies);
    // Before any Get, the object is not valid and every getter refuses.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { policy->max_fail(); }),
              "Check error NUV object isn't valid.");

    std::string log;
    // The directory operations of the Get are captured on the bundle, and its log output
    // separately.
    const std::string read = OperationsOf(bundle, [&] {
        log = LabLogOf([&] { EXPECT_TRUE(policy->Get("strict", 0, false)); });
    });
    EXPECT_EQ(log, "");
    // A level-0 Get makes exactly one search: a base-scope search of the policy's own entry,
    // filtered by the policy object class.
    EXPECT_EQ(Occurrences(read, " SRCH base="), 1);
    EXPECT_THAT(read, HasSubstr("SRCH base=\"" + PolicyDn("strict") +
                                "\" scope=0 deref=0 "
                                "filter=\"(objectClass=x-nuv-krb5-pass-policy)\""));
    EXPECT_EQ(policy->name(), "strict");
    EXPECT_EQ(Read(*policy), kStrict.All());
    ASSERT_NE(policy->krbpolicy(), nullptr);
    EXPECT_EQ(policy->krbpolicy()->name, "strict");
    EXPECT_EQ(policy->krbpolicy()->max_fail, 5u);
    EXPECT_FALSE(policy->IsSystemObject());
    // The error starts out non-empty to show that a successful CheckConsistency clears it.
    std::string error = "left over";
    EXPECT_TRUE(policy->CheckConsistency(error));
    EXPECT_EQ(error, "");

    // A policy reads the same at every level, and again by its DN.
    EXPECT_TRUE(policy->Get("strict", 3, false));
    // The object keeps the level it was asked for. Refresh with -1 reads again and gives the same
    // values.
    EXPECT_EQ(policy->level(), 3);
    EXPECT_TRUE(policy->Refresh(-1, false));
    EXPECT_EQ(Read(*policy), kStrict.All());

    // "default" is the policy that SetUp seeds, and it is the one that counts as a system object.
    ASSERT_TRUE(policy->Get(kDefaultPolicy, 0, false));
    EXPECT_TRUE(policy->IsSystemObject());
}

TEST_F(PolicyLabTest, OneSidedAndMissingPolicies)
{
    SeedEntry("ldaponly", kStrict);
    SeedKerberos("krbonly", kStrict);
    const auto policy = Policy();

    // With the entry but no Kerberos policy, Get returns false and warns. A quiet Get returns
    // false as well, without a line.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(policy->Get("ldaponly", 0, false)); }),
              LoggedWarning("Kerberos policy 'ldaponly' not found. " + kIntegrity));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(policy->Get("ldaponly", 0, true)); }), "");
    // A failed Get leaves the object invalid, so the getters refuse again.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { policy->max_fail(); }),
              "Check error NUV object isn't valid.");

    // With the Kerberos policy but no entry there are two warnings: first that the object is not
    // found, then that the Kerberos policy exists.
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(policy->Get("krbonly", 0, false)); }),
              LoggedWarning("Object policy 'krbonly' not found.") +
                  LoggedWarning("Kerberos policy 'krbonly' exists. " + kIntegrity));
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(policy->Get("krbonly", 0, true)); }), "");

    // "2fast" begins with a digit, so the message takes the ID form.
    ExpectNotFound(*policy, "2fast", "Object policy with ID 2fast not found.");
    ExpectNameRefused(*policy, "a b", "Incorrect name of object policy 'a b'.");
}

// Only the five values that both sides keep are compared.
TEST_F(PolicyLabTest, MismatchesOfTheSharedValues)
{
    struct Case {
        const char* name;
        PolicyValues kerberos;
        // When entry is given, SeedEntry uses it in place of the five lines built from kStrict.
        const char* entry; // the entry's values, or null for kStrict's
        bool mismatch;
    };
    // "longer" differs in minimum length, one of the shared values, and so mismatches. "lockout"
    // differs only in Kerberos-only values and does not. "nolength" lacks the minimum length in
    // the entry and so mismatches.
    const Case cases[] = {
        {"longer", {60, 86400, 12, 3, 2, 5, 600, 1200}, nullptr, true},
        {"lockout", {60, 86400, 8, 3, 2, 9, 60, 0}, nullptr, false},
        {"nolength", kStrict,
         "x-nuv-kpp-minlife: 60\nx-nuv-kpp-maxlife: 86400\nx-nuv-kpp-minclasses: 3\n"
         "x-nuv-kpp-history: 2\n",
         true},
    };
    const auto policy = Policy();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeedEntry(c.name, kStrict, c.entry);
        SeedKerberos(c.name, c.kerberos);
        const std::string warning =
            c.mismatch ? LoggedWarning(std::string("Policy '") + c.name +
                                       "' doesn't match in LDAP vs Kerberos. " + kIntegrity)
                       : "";
        // A mismatch is only a warning: Get still succeeds, and a quiet Get logs nothing.
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(policy->Get(c.name, 0, false)); }), warning);
        EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(policy->Get(c.name, 0, true)); }), "");
        std::string error = "left over";
        // CheckConsistency returns false and fills in the mismatch sentence, without the integrity
        // suffix that the warning carries.
        EXPECT_EQ(policy->CheckConsistency(error), !c.mismatch);
        EXPECT_EQ(error, c.mismatch ? std::string("Policy '") + c.name +
                                          "' doesn't match in LDAP vs Kerberos. "
                                    : "");
        // The getters give each side's own values.
        EXPECT_EQ(policy->max_fail(), c.kerberos.maxFail);
        // The minimum length comes from the entry: 8 from kStrict, but 0 where the entry lacks the
        // attribute, even though Kerberos holds 8.
        EXPECT_EQ(policy->min_length(), c.entry == nullptr ? 8u : 0u);
    }
}

TEST_F(PolicyLabTest, AnUnreadableValueIsReportedEvenQuietly)
{
    SeedEntry("bad", kStrict,
              "x-nuv-kpp-minlife: 60\nx-nuv-kpp-maxlife: 86400\nx-nuv-kpp-minlen: 8\n"
              "x-nuv-kpp-minclasses: 3\nx-nuv-kpp-history: abc\n");
    SeedKerberos("bad", kStrict);
    const auto policy = Policy();
    // A value that cannot be read is logged as an error even by a quiet Get, which still returns
    // true.
    EXPECT_EQ(LabLogOf([&] { EXPECT_TRUE(policy->Get("bad", 0, true)); }),
              LoggedError("Attribute 'x-nuv-kpp-history' of policy 'bad' has invalid value "
                          "'abc'."));
    // Only the unreadable history reads as 0; the other seven values keep what the two sides hold.
    EXPECT_EQ(Read(*policy), (std::vector<unsigned>{60, 86400, 8, 3, 0, 5, 600, 1200}));
}

TEST_F(PolicyLabTest, UsersAppendTheUsersThatNameThePolicy)
{
    SeedBoth("gold", kStrict);
    SeedBoth("unused", kStrict);
    seed->User("u2", 2602, "x-nuv-kppolicy: gold\n");
    seed->User("u1", 2601, "x-nuv-kppolicy: gold\n");
    // u3's "golden" must not match "gold", so users are found by the exact value.
    seed->User("u3", 2603, "x-nuv-kppolicy: golden\n");
    const auto policy = Policy();
    // The list starts with "zz" to show that users() appends to it rather than replacing it.
    nuv_string_list names = {"zz"};
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { policy->users(names); }),
              "Check error NUV object isn't valid.");

    ASSERT_TRUE(policy->Get("gold", 0, false));
    policy->users(names);
    // u2 comes before u1, the order in which they were seeded; the list is not sorted.
    EXPECT_THAT(names, ElementsAre("zz", "u2", "u1"));
    ASSERT_TRUE(policy->Get("unused", 0, false));
    policy->users(names);
    EXPECT_THAT(names, ElementsAre("zz", "u2", "u1"));
}

// A name reaches the directory only as a value, also where no name check
// stands in its way (maintenance mode).
TEST_F(PolicyLabTest, NamesAreOnlyValues)
{
    // "a*" would act as a wildcard in a filter and "a,b" as a separator in a DN.
    for (const char* name : {"a*", "alpha", "a,b"})
        SeedBoth(name, kStrict);
    seed->User("u1", 2601, "x-nuv-kppolicy: a*\n");
    seed->User("u2", 2602, "x-nuv-kppolicy: alpha\n");
    seed->User("u3", 2603, "x-nuv-kppolicy: a,b\n");
    const auto policy = Policy();
    ExpectNameRefused(*policy, "a*", "Incorrect name of object policy 'a*'.");

    // Maintenance mode skips the name check. The users of "a*" must then be u1 alone, not also u2,
    // whose "alpha" the wildcard would match.
    core->SetMaintenanceMode(true);
    for (const char* name : {"a*", "a,b"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(policy->Get(name, 0, false));
        EXPECT_EQ(policy->name(), name);
        nuv_string_list names;
        policy->users(names);
        EXPECT_THAT(names, ElementsAre(name == std::string("a*") ? "u1" : "u3"));
    }
    core->SetMaintenanceMode(false);
}

TEST_F(PolicyLabTest, OverTheDaemonTheKerberosSideComesFromItsAnswer)
{
    SeedBoth("strict", kStrict);
    const CNUVKrbPolicyPtr real = AnswerWithReal("strict");
    const auto policy = Policy(kDaemonFlags);
    RpcRecord& rpc = Rpc();

    EXPECT_TRUE(policy->Get("strict", 0, false));
    // Over the daemon, Get sends one "rpc-policy-get" carrying only the name, and it still makes
    // the single directory search.
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-policy-get"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"pol", "strict"}}));
    EXPECT_EQ(policy2str(policy->krbpolicy()), policy2str(real));
    EXPECT_EQ(Read(*policy), kStrict.All());

    // No name in the answer: the daemon knows no such Kerberos policy.
    rpc.answers["rpc-policy-get"] = {};
    EXPECT_EQ(LabLogOf([&] { EXPECT_FALSE(policy->Get("strict", 0, false)); }),
              LoggedWarning("Kerberos policy 'strict' not found. " + kIntegrity));

    // A name without a "policy" value is a protocol error, and it is thrown even by a quiet Get.
    rpc.answers["rpc-policy-get"] = {{"pol", "strict"}};
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { policy->Get("strict", 0, true); }),
              "Check error RPC Protocol error.");
}

// ---------------------------------------------------------------------------
// The user's lockout

TEST_F(PolicyLabTest, AUserIsLockedOutAfterThePolicysFailures)
{
    SeedBoth("never", {0, 0, 1, 1, 1, 0, 0, 0});
    // "twice" allows two failures, while "never" sets maximum failures to 0.
    SeedBoth("twice", {0, 0, 1, 1, 1, 2, 0, 0});
    seed->User("bob", 2602, "x-nuv-kppolicy: twice\n");
    seed->User("carol", 2603, "x-nuv-kppolicy: never\n");
    // The KDC counts failures only where pre-authentication is required.
    for (const char* name : {"bob", "carol"}) {
        seed->Principal(name, "lab-right-pw");
        // The principal gets its policy here as well as the user's entry, and it requires
        // pre-authentication so that the wrong passwords are counted.
        lab->KadminLocal(std::string("modprinc +requires_preauth -policy ") +
                         (name == std::string("bob") ? "twice " : "never ") + name);
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_ANY_THROW(lab->Kinit(name, "lab-wrong-pw")) << name;
    }

    {
        CNUVUser user(AdminBundle(kDirectKadmFlags));
        ASSERT_TRUE(user.Get("carol", 1, false));
        // Carol has two failures, but her policy's maximum is 0, so she is not locked. Bob's two
        // failures reach his maximum of 2, so he is.
        EXPECT_EQ(user.princ()->fail_auth_count, 2u);
        EXPECT_FALSE(user.IsFailLocked());
        ASSERT_TRUE(user.Get("bob", 1, false));
        EXPECT_TRUE(user.IsFailLocked());

        // Unlocking clears the count in Kerberos, and Refresh reads it again.
        lab->KadminLocal("modprinc -unlock bob");
        EXPECT_TRUE(user.Refresh(-1, false));
        EXPECT_FALSE(user.IsFailLocked());

        // Without the principal record there is no count to compare.
        ASSERT_TRUE(user.Get("bob", 4, false));
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { user.IsFailLocked(); }), "Invalid info level.");
    }
    // The core's administrator session changes its kind once nobody holds
    // it.
    CNUVUser plain(AdminBundle(kDirectFlags));
    ASSERT_TRUE(plain.Get("bob", 1, false));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { plain.IsFailLocked(); }),
              "Check error NUV object isn't valid.");
    // An unauthenticated bundle reads the user too, but its refusal names the missing
    // authentication.
    CNUVUser anonymous(Bundle(NUVAuthNone, 0x1));
    ASSERT_TRUE(anonymous.Get("bob", 1, false));
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { anonymous.IsFailLocked(); }),
              "Check error Invalid usage. Connection must be authenticated.");
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(PolicyLabTest, CreationChecksBeforeAnything)
{
    const auto policy = Policy();
    TriggerRecorder triggers(*core, kOpname);
    std::string error;
    std::string log = LabLogOf([&] {
        // A minimum length of 2 against 3 classes is refused before any log line, directory write,
        // Kerberos call or trigger.
        error = ErrorOfClass<ENUVError>([&] { policy->Create("weak", 0, 0, 2, 3, 1, 0, 0, 0); });
    });
    EXPECT_EQ(error, kClassesRefusal);
    EXPECT_EQ(log, "");
    EXPECT_THAT(EntryValues("weak"), IsEmpty());
    EXPECT_THAT(KerberosValues("weak"), IsEmpty());

    // Maintenance mode lets no other name into a DN.
    core->SetMaintenanceMode(true);
    // Even in maintenance mode, creation refuses a name with a space.
    EXPECT_THAT(ErrorOfClass<ENUVError>([&] { policy->Create("a b", 0, 0, 3, 3, 1, 0, 0, 0); }),
                HasSubstr("Incorrect name of object policy 'a b'."));
    core->SetMaintenanceMode(false);
    EXPECT_THAT(triggers.Suffixes(), IsEmpty());

    // A length equal to the number of classes (3 and 3) is accepted.
    policy->Create("even", 0, 0, 3, 3, 1, 0, 0, 0);
    EXPECT_TRUE(policy->IsValid());
    EXPECT_THAT(triggers.Suffixes("even"), ElementsAre("ADDED"));
}

TEST_F(PolicyLabTest, DirectCreationWritesBothSides)
{
    const auto policy = Policy();
    TriggerRecorder triggers(*core, kOpname);
    const std::string log = LabLogOf([&] {
        policy->Create("strict", 60, 86400, 8, 3, 2, 5, 600, 1200);
    });
    EXPECT_THAT(log, HasSubstr("Creating object policy 'strict'..."));
    // The new entry carries "top" besides the policy class.
    EXPECT_THAT(Values(PolicyDn("strict"), "objectClass"),
                ElementsAre("top", "x-nuv-krb5-pass-policy"));
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(kStrict.Shared()));
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(kStrict.All()));
    EXPECT_TRUE(policy->IsValid());
    EXPECT_EQ(policy->name(), "strict");
    EXPECT_EQ(Read(*policy), kStrict.All());
    EXPECT_EQ(policy->krbpolicy()->version, 2u);
    EXPECT_THAT(triggers.Suffixes("strict"), ElementsAre("ADDED"));
}

TEST_F(PolicyLabTest, AKerberosRefusalTakesTheEntryBack)
{
    // Kerberos already holds "taken" with the default values.
    SeedKerberos("taken", kDefault);
    const auto policy = Policy();
    TriggerRecorder triggers(*core, kOpname);
    EXPECT_THAT(ErrorOf([&] { policy->Create("taken", 60, 86400, 8, 3, 2, 5, 600, 1200); }),
                HasSubstr("Failed to create policy 'taken'."));
    // After the refusal there is no entry, the existing Kerberos policy keeps kDefault's values,
    // the object stays invalid and no trigger fires.
    EXPECT_THAT(EntryValues("taken"), IsEmpty());
    EXPECT_THAT(KerberosValues("taken"), ElementsAreArray(kDefault.All()));
    EXPECT_FALSE(policy->IsValid());
    EXPECT_THAT(triggers.Suffixes(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Changes

TEST_F(PolicyLabTest, UpdateChangesWhatTheMaskSelects)
{
    SeedBoth("strict", kStrict);
    const auto policy = Policy();
    ASSERT_TRUE(policy->Get("strict", 0, false));
    TriggerRecorder triggers(*core, kOpname);

    // Maximum life is 0x1, minimum life 0x2.
    policy->Update(kPolicyMaxLife, 1, 7200, 3, 4, 5, 6, 7, 8);
    // Only maximum life changes, although the call passes other values. Unselected arguments are
    // ignored on both sides.
    PolicyValues expected = kStrict;
    expected.maxLife = 7200;
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(expected.Shared()));
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(expected.All()));
    EXPECT_EQ(Read(*policy), expected.All());
    EXPECT_THAT(triggers.Suffixes("strict"), ElementsAre("MODIFIED"));

    // Raising the classes above the length that stays is refused after the
    // notice, before any write.
    triggers.fired.clear();
    // A new 9 classes against the length of 8 that stays is refused. Both sides and the object
    // keep their values, and nothing fires.
    EXPECT_EQ(ErrorOfClass<ENUVError>(
                  [&] { policy->Update(kPolicyMinClasses, 0, 0, 0, 9, 0, 0, 0, 0); }),
              kClassesRefusal);
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(expected.Shared()));
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(expected.All()));
    EXPECT_EQ(Read(*policy), expected.All());
    EXPECT_THAT(triggers.Suffixes(), IsEmpty());

    // The lockout values live in Kerberos only: the directory is not asked.
    const std::string operations = OperationsOf(bundle, [&] {
        policy->Update(kPolicyMaxFailure | kPolicyFailCountInterval | kPolicyLockoutDuration, 1,
                       2, 3, 4, 5, 10, 20, 30);
    });
    // With only Kerberos-only bits in the mask, no directory modify is sent.
    EXPECT_EQ(Occurrences(operations, " MOD dn="), 0) << operations;
    expected.maxFail = 10;
    expected.failInterval = 20;
    expected.lockout = 30;
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(expected.Shared()));
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(expected.All()));
    EXPECT_EQ(Read(*policy), expected.All());
    EXPECT_THAT(triggers.Suffixes("strict"), ElementsAre("MODIFIED"));

    // A fresh object that was never loaded refuses Update with a check error.
    CNUVPolicy unloaded(bundle);
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                  [&] { unloaded.Update(kPolicyAll, 0, 0, 1, 1, 1, 0, 0, 0); }),
              "Check error NUV object isn't valid.");
}

TEST_F(PolicyLabTest, ADirectoryFailureGivesKerberosItsOldValuesBack)
{
    SeedBoth("strict", kStrict);
    const auto policy = Policy();
    ASSERT_TRUE(policy->Get("strict", 0, false));
    // The entry is deleted behind the object so that the directory write fails.
    lab->Modify("dn: " + PolicyDn("strict") + "\nchangetype: delete\n");
    TriggerRecorder triggers(*core, kOpname);
    EXPECT_THAT(ErrorOf([&] {
                    policy->Update(kPolicyMaxLife | kPolicyMaxFailure, 0, 7200, 0, 0, 0, 9, 0, 0);
                }),
                Not(IsEmpty()));
    // Kerberos holds kStrict's values again and the object keeps its old values. No trigger fires,
    // since the change failed.
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(kStrict.All()));
    EXPECT_EQ(Read(*policy), kStrict.All());
    EXPECT_THAT(triggers.Suffixes(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Repair

TEST_F(PolicyLabTest, RecreateMakesTheMissingSide)
{
    // A repair checks no name: the second name of each pair reaches the
    // directory only as a value.
    for (const char* name : {"ldaponly", "l,dap"})
        SeedEntry(name, kStrict);
    // "k*rb,ou=users" would name another place in the tree if it were not escaped. It must end up
    // as a single entry under kPolicies.
    for (const char* name : {"krbonly", "k*rb,ou=users"})
        SeedKerberos(name, kStrict);
    SeedBoth("both", kStrict);
    const auto policy = Policy();

    for (const char* name : {"ldaponly", "l,dap"}) {
        SCOPED_TRACE(name);
        policy->Recreate(name);
        EXPECT_TRUE(policy->IsValid());
        EXPECT_EQ(policy->name(), name);
        // The five shared values come from the entry. The new Kerberos policy reads 3 for maximum
        // failures and 0 for the other two, not kStrict's 5, 600 and 1200.
        EXPECT_THAT(KerberosValues(name), ElementsAre(60u, 86400u, 8u, 3u, 2u, 3u, 0u, 0u));
        EXPECT_EQ(policy->max_fail(), 3u);
    }

    for (const char* name : {"krbonly", "k*rb,ou=users"}) {
        SCOPED_TRACE(name);
        policy->Recreate(name);
        EXPECT_TRUE(policy->IsValid());
        // From the Kerberos side, repair writes an entry with the five shared values and both
        // object classes.
        EXPECT_THAT(EntryValues(name), ElementsAreArray(kStrict.Shared()));
        EXPECT_THAT(Values(PolicyDn(name), "objectClass"),
                    ElementsAre("top", "x-nuv-krb5-pass-policy"));
        EXPECT_EQ(policy->name(), name);
    }

    // When both sides exist there is nothing to repair, so creation fails. When neither exists,
    // the object is not found; "7x" takes the ID form.
    EXPECT_THAT(ErrorOf([&] { policy->Recreate("both"); }),
                HasSubstr("Failed to create policy 'both'."));
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { policy->Recreate("x"); }),
              "Object policy 'x' not found.");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { policy->Recreate("7x"); }),
              "Object policy with ID 7x not found.");
}

// ---------------------------------------------------------------------------
// Removal

TEST_F(PolicyLabTest, Removal)
{
    SeedBoth("used", kStrict);
    SeedBoth("unused", kStrict);
    SeedBoth("gone", kStrict);
    seed->User("u1", 2601, "x-nuv-kppolicy: used\n");
    seed->User("u2", 2602, "x-nuv-kppolicy: used\n");
    const auto policy = Policy();
    TriggerRecorder triggers(*core, kOpname);

    // "default" stays, refused before its check.
    ASSERT_TRUE(policy->Get(kDefaultPolicy, 0, false));
    // Remove on "default" only warns and does not throw. CheckRemoval throws when it is not quiet
    // and returns false when it is. Both sides keep the default values.
    EXPECT_EQ(LabLogOf([&] { policy->Remove(false); }),
              LoggedWarning("System object default can not be removed"));
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { policy->CheckRemoval(false); }),
              "Policy 'default' can not be removed.");
    EXPECT_FALSE(policy->CheckRemoval(true));
    EXPECT_THAT(EntryValues(kDefaultPolicy), ElementsAreArray(kDefault.Shared()));
    EXPECT_THAT(KerberosValues(kDefaultPolicy), ElementsAreArray(kDefault.All()));

    ASSERT_TRUE(policy->Get("used", 0, false));
    // A policy that users still name is refused, listing them comma-separated. Nothing is deleted
    // and no trigger fires.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { policy->Remove(false); }),
              "Unable to remove policy 'used', because it is used by the users:\nu1, u2\n"
              "Modify these users not to use this policy.");
    EXPECT_FALSE(policy->CheckRemoval(true));
    EXPECT_THAT(EntryValues("used"), Not(IsEmpty()));
    EXPECT_THAT(triggers.Suffixes(), IsEmpty());

    ASSERT_TRUE(policy->Get("unused", 0, false));
    EXPECT_THAT(LabLogOf([&] { policy->Remove(false); }),
                HasSubstr("Removing object policy 'unused'..."));
    EXPECT_FALSE(policy->IsValid());
    EXPECT_THAT(EntryValues("unused"), IsEmpty());
    EXPECT_THAT(KerberosValues("unused"), IsEmpty());
    // A successful removal fires all three triggers and deletes both sides.
    EXPECT_THAT(triggers.Suffixes("unused"),
                ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));

    // A Kerberos failure deletes nothing.
    ASSERT_TRUE(policy->Get("gone", 0, false));
    // The Kerberos policy is deleted behind the object, so the deletion through kadm5 fails.
    lab->KadminLocal("delpol -force gone");
    triggers.fired.clear();
    EXPECT_THAT(ErrorOf([&] { policy->Remove(false); }),
                HasSubstr("Failed to delete policy 'gone'."));
    EXPECT_THAT(EntryValues("gone"), ElementsAreArray(kStrict.Shared()));
    // The entry stays and REMOVED never fires, though the two earlier triggers did.
    EXPECT_THAT(triggers.Suffixes(), ElementsAre("CHECK_REMOVAL", "DO_REMOVING"));
}

// ---------------------------------------------------------------------------
// Over the daemon

TEST_F(PolicyLabTest, ChangesOverTheDaemonAreOneRequestEach)
{
    SeedBoth("strict", kStrict);
    const CNUVKrbPolicyPtr real = AnswerWithReal("strict");
    const auto policy = Policy(kDaemonFlags);
    RpcRecord& rpc = Rpc();
    TriggerRecorder triggers(*core, kOpname);

    // Creation: the name and the whole Kerberos record.
    policy->Create("fresh", 1, 2, 3, 3, 4, 5, 6, 7);
    // Builds the record that the request is expected to carry, field by field from Create's
    // arguments.
    auto record = std::make_shared<CNUVKrbPolicy>();
    record->name = "fresh";
    record->min_life = 1;
    record->max_life = 2;
    record->min_length = 3;
    record->min_classes = 3;
    record->history_num = 4;
    record->max_fail = 5;
    record->failcnt_interval = 6;
    record->lockout_duration = 7;
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-policy-set"});
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{{"pol", "fresh"}, {"policy", policy2str(record)}}));
    // Over the daemon, creation writes no entry itself; the directory is left to the daemon.
    EXPECT_THAT(EntryValues("fresh"), IsEmpty());
    EXPECT_TRUE(policy->IsValid());
    EXPECT_THAT(triggers.Suffixes("fresh"), ElementsAre("ADDED"));

    // A change: the changed record and the mask; the cached entry follows,
    // the directory is the daemon's.
    ASSERT_TRUE(policy->Get("strict", 0, false));
    rpc.requests.clear();
    policy->Update(kPolicyMaxLife | kPolicyHistory, 0, 7200, 0, 0, 9, 0, 0, 0);
    PolicyValues expected = kStrict;
    expected.maxLife = 7200;
    expected.history = 9;
    // A fresh record of its own version.
    auto changed = std::make_shared<CNUVKrbPolicy>();
    changed->Assign(*real);
    changed->max_life = 7200;
    changed->history_num = 9;
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-policy-set"});
    // setmask 17 is 0x1 for maximum life plus 16 for history. The record is the real one, with
    // only those two fields changed.
    EXPECT_EQ(rpc.requests[0].args,
              (nuv_rpc_request::values{
                  {"pol", "strict"}, {"policy", policy2str(changed)}, {"setmask", "17"}}));
    EXPECT_EQ(Read(*policy), expected.All());
    // The object's cached values follow the change, but the entry does not, because no directory
    // write is made.
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(kStrict.Shared()));

    // A refused change leaves the object as it was.
    rpc.refusals["rpc-policy-set"] = "refused";
    // A refused request throws an RPC error, and the object keeps both its values and its Kerberos
    // record.
    EXPECT_EQ(ErrorOfClass<ENUVRpcError>([&] {
                  policy->Update(kPolicyMaxLife | kPolicyMaxFailure, 0, 60, 0, 0, 0, 1, 0, 0);
              }),
              "RPC error: refused");
    EXPECT_EQ(Read(*policy), expected.All());
    EXPECT_EQ(policy->krbpolicy()->max_life, 7200u);
    rpc.refusals.clear();

    // A repair names the policy alone.
    rpc.requests.clear();
    // A repair over the daemon sends only the name, with no record.
    policy->Recreate("lost");
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-policy-set"});
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"pol", "lost"}}));

    // Removal: the kind and the name; both sides stay for the daemon.
    ASSERT_TRUE(policy->Get("strict", 0, false));
    rpc.requests.clear();
    triggers.fired.clear();
    policy->Remove(false);
    ASSERT_EQ(rpc.Names(), std::vector<std::string>{"rpc-remove-object"});
    // Removal sends the kind and the name. Both sides stay, because the test's daemon deletes
    // nothing, yet the object becomes invalid.
    EXPECT_EQ(rpc.requests[0].args, (nuv_rpc_request::values{{"type", "NUV_DOMAIN_POLICY"},
                                                              {"name", "strict"}}));
    EXPECT_FALSE(policy->IsValid());
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { policy->krbpolicy(); }),
              "Check error NUV object isn't valid.");
    EXPECT_THAT(triggers.Suffixes("strict"),
                ElementsAre("CHECK_REMOVAL", "DO_REMOVING", "REMOVED"));
    EXPECT_THAT(EntryValues("strict"), Not(IsEmpty()));
    EXPECT_THAT(KerberosValues("strict"), Not(IsEmpty()));
}

// ---------------------------------------------------------------------------
// The backup record

const char* const kStrictRecord = "<<{ NUVObject: NUV_DOMAIN_POLICY\n"
                                  "Name=strict\n"
                                  "MinLife=60\n"
                                  "MaxLife=86400\n"
                                  "MinLength=8\n"
                                  "MinClasses=3\n"
                                  "HistoryNum=2\n"
                                  "MaxFailure=5\n"
                                  "FailCountInterval=600\n"
                                  "LockOutDuration=1200\n"
                                  ">>}\n";

TEST_F(PolicyLabTest, ARecordRestoresBothSides)
{
    SeedBoth("strict", kStrict);
    const auto policy = Policy();
    ASSERT_TRUE(policy->Get("strict", 0, false));
    std::ostringstream saved;
    // Save writes the header, the name and the eight values in a fixed order, then the closing
    // line.
    policy->Save(saved, false);
    EXPECT_EQ(saved.str(), kStrictRecord);

    lab->Modify("dn: " + PolicyDn("strict") + "\nchangetype: delete\n");
    lab->KadminLocal("delpol -force strict");
    TriggerRecorder triggers(*core, kOpname);
    CNUVPolicy loaded(bundle);
    std::istringstream in(saved.str());
    unsigned long line = 0;
    // Loading when neither side exists creates both and fires ADDED.
    loaded.Load(in, line, false);
    // Eleven lines are read: the header, the name, eight values and the closing line.
    EXPECT_EQ(line, 11u);
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(kStrict.Shared()));
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(kStrict.All()));
    EXPECT_THAT(triggers.Suffixes("strict"), ElementsAre("ADDED"));

    // An existing policy takes all eight values.
    triggers.fired.clear();
    std::string record = kStrictRecord;
    // The counts 11 and 12 are the lengths of "MinLength=8" and "MaxFailure=5", so only the values
    // change.
    record.replace(record.find("MinLength=8"), 11, "MinLength=10");
    record.replace(record.find("MaxFailure=5"), 12, "MaxFailure=7");
    // The stream is at its end after the first load, so clear() is needed before it can read
    // again.
    in.clear();
    in.str(record);
    // Loading over an existing policy updates all eight values and fires MODIFIED.
    loaded.Load(in, line, false);
    PolicyValues expected = kStrict;
    expected.minLength = 10;
    expected.maxFail = 7;
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(expected.Shared()));
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(expected.All()));
    EXPECT_THAT(triggers.Suffixes("strict"), ElementsAre("MODIFIED"));
}

TEST_F(PolicyLabTest, RecordsThatCannotBeLoaded)
{
    SeedBoth("strict", kStrict);
    const auto policy = Policy();
    struct Case {
        std::string body; // after the header
        std::string error;
    };
    // Fields must come in their fixed order: the error names the expected field and the one found.
    // An unreadable value is reported with the policy's name.
    const Case cases[] = {
        {"Name=strict\nMaxLife=86400\nMinLife=60\n",
         "Field 'MinLife' is expected, but 'MaxLife' is found."},
        {"Name=strict\nMinLife=x\n",
         "Attribute 'MinLife' of policy 'strict' has invalid value 'x'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The body has no header because InternalLoad begins after it.
        std::istringstream in(c.body + ">>}\n");
        unsigned long line = 0;
        std::string buf;
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { policy->InternalLoad(in, line, buf, false); }),
                  c.error);
    }

    // A record that ends early changes nothing.
    TriggerRecorder triggers(*core, kOpname);
    // This record stops after MaxLife.
    std::istringstream in("Name=strict\nMinLife=1\nMaxLife=2\n>>}\n");
    unsigned long line = 0;
    std::string buf;
    // The result is kRecordUnusable, and buf holds the line where reading stopped. Neither side
    // changes and no trigger fires.
    EXPECT_EQ(policy->InternalLoad(in, line, buf, false), kRecordUnusable);
    EXPECT_EQ(buf, ">>}");
    EXPECT_THAT(EntryValues("strict"), ElementsAreArray(kStrict.Shared()));
    EXPECT_THAT(KerberosValues("strict"), ElementsAreArray(kStrict.All()));
    EXPECT_THAT(triggers.Suffixes(), IsEmpty());
}

} // namespace
