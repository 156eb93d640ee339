// What the administrator's paths cost at the volume of a real domain, against
// the lab's slapd at its default limits (500 entries a search): each path
// is counted in the searches that slapd answered over a whole container (a
// base of ou=users, ou=hosts ...), which read every entry there when no
// index serves them. Reads and changes of an object whose DN is at hand go
// to that DN; what is left over a container is the listings, which cost
// about two searches for each 500 records.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVCore.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVKrbRecords.h"
#include "NUVUser.h"
#include "TestUtils.h"
#include "UserChangesLab.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

const std::string kBase = DirectoryLab::kBaseDn;
const std::string kHosts = "ou=hosts," + kBase;
// Every container below the base that a path may search.
const std::vector<std::string> kContainers = {
    kUsers, kHosts, "ou=nuv-config," + kBase, "ou=policies,ou=nuv-config," + kBase,
    "ou=documents,ou=nuv-config," + kBase, kTasks, "ou=event-tasks,ou=nuv-config," + kBase,
    "ou=trustedDomains," + kBase, kBase};
constexpr int kLimit = 500; // slapd's default, the administrator's in the lab

// A listing of `records` entries at the default limit costs about two
// searches for each 500; `more` searches besides are the path's own.
int ListingBound(int records, int more) { return 2 * records / kLimit + more; }

// The searches over each container among slapd's operations.
std::map<std::string, int> ContainerSearches(const std::string& operations)
{
    std::map<std::string, int> counts;
    for (const std::string& container : kContainers)
        counts[container] = SearchesIn(operations, container).count;
    return counts;
}

// The searches among `searches` whose filter asks one of `attrs` for a value
// (an equality, which the attribute's index serves).
int AskingFor(const SlapdSearches& searches, const std::vector<std::string>& attrs)
{
    int asking = 0;
    for (const std::string& filter : searches.filters)
        asking += std::any_of(attrs.begin(), attrs.end(), [&](const std::string& attr) {
            return filter.find("(" + attr + "=") != std::string::npos;
        });
    return asking;
}

int Total(const std::map<std::string, int>& counts)
{
    int total = 0;
    for (const auto& count : counts)
        total += count.second;
    return total;
}

class DomainVolumeLabTest : public UserChangesLabTest {
protected:
    // The entries right below `base` that `filter` finds, as the root DN,
    // which no size limit cuts, lists them.
    int Count(const std::string& base, const std::string& filter) const
    {
        const ProgramResult found = lab->LdapTool(
            {"/usr/bin/ldapsearch", "-x", "-D", DirectoryLab::kRootDn, "-w",
             DirectoryLab::kRootPassword, "-H", lab->LdapiUri(), "-LLL", "-s", "one", "-b", base,
             filter, "1.1"});
        EXPECT_EQ(found.exitCode, 0) << found.err;
        return Occurrences(found.out, "dn: ");
    }

    // The users whose `attr` holds `value`.
    int Holding(const std::string& attr, const std::string& value) const
    {
        return Count(kUsers, "(" + attr + "=" + value + ")");
    }

    TempDir m_tmp;
};

// The removal of a host, and of a host group, that a third of 3,000 users
// allow: each takes the value out of every one of them, by the user's DN,
// within about one listing of them; a user's other values stay.
TEST_F(DomainVolumeLabTest, ARemovalChangesEachAllowingUserByItsDn)
{
    NUV_REQUIRE_LAB();
    constexpr int kUsersCount = 3000;
    constexpr int kAllowing = 1000;
    const std::string host = "doomed.lab.test";
    const std::string group = "desks";
    LabSeed many(*lab);
    std::vector<LabSeed::Record> records;
    std::vector<std::string> allowing;
    for (int i = 0; i < kUsersCount; ++i) {
        const std::string name = "vu" + std::to_string(i);
        std::string access = "x-nuv-allowed-hosts: kept.lab.test\n";
        if (i % 3 == 0) {
            access += "x-nuv-allowed-hosts: " + host + "\nx-nuv-allowed-host-groups: " + group +
                      "\nx-nuv-allowed-host-groups: others\n";
            allowing.push_back(name);
        }
        records.push_back(LabSeed::UserRecord(name, 10000 + static_cast<unsigned>(i), access));
    }
    records.push_back(LabSeed::HostRecord(host, ""));
    records.push_back({LabSeed::Dn("cn=" + group, "ou=hosts"),
                       "objectClass: x-nuv-host-group-object\ncn: " + group + "\n"});
    many.Entries(records);
    // Principals for the allowing users: a read of each would want them.
    many.Principals(allowing);
    many.Principal("host/" + host);
    ASSERT_EQ(Holding("x-nuv-allowed-hosts", host), kAllowing);

    const struct {
        const char* what;
        const char* attr;
        std::string value;
        std::function<void()> remove;
    } rows[] = {
        {"host", "x-nuv-allowed-hosts", host,
         [&] {
             CNUVHost doomed(bundle);
             ASSERT_TRUE(doomed.Get(host, 1, false));
             doomed.Remove(false);
         }},
        {"host group", "x-nuv-allowed-host-groups", group,
         [&] {
             CNUVHostGroup doomed(bundle);
             ASSERT_TRUE(doomed.Get(group, 1, false));
             doomed.Remove(false);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        bundle = AdminBundle(kDirectKadmFlags);
        std::string operations;
        LabLogOf([&] { operations = OperationsOf(bundle, row.remove); });
        EXPECT_EQ(Holding(row.attr, row.value), 0);
        const std::map<std::string, int> searches = ContainerSearches(operations);
        EXPECT_LE(Total(searches), ListingBound(kAllowing, 10))
            << "ou=users " << searches.at(kUsers) << ", ou=hosts " << searches.at(kHosts);
        EXPECT_EQ(Occurrences(operations, " MOD dn=\"uid=vu"), kAllowing);
    }
    EXPECT_THAT(Values(UserDn("vu0"), "x-nuv-allowed-hosts"), ElementsAre("kept.lab.test"));
    EXPECT_THAT(Values(UserDn("vu0"), "x-nuv-allowed-host-groups"), ElementsAre("others"));
    EXPECT_THAT(Values(UserDn("vu1"), "x-nuv-allowed-hosts"), ElementsAre("kept.lab.test"));
}

// A user whose principal went is still a user who allows the host: the
// removal takes the host (the group) from it too, with nothing to ask of
// Kerberos about it.
TEST_F(DomainVolumeLabTest, AUserWithoutItsPrincipalLosesTheRemovedHostToo)
{
    NUV_REQUIRE_LAB();
    const std::string host = "pc7.lab.test";
    const std::string access =
        "x-nuv-allowed-hosts: " + host + "\nx-nuv-allowed-host-groups: desks\n";
    seed->Account("uma", 2901, access);
    seed->Account("vic", 2902, access);
    seed->User("wes", 2903, access); // no principal
    seed->Host(host, "");
    seed->Principal("host/" + host);
    seed->HostGroup("desks");
    bundle = AdminBundle(kDirectKadmFlags);
    std::string error;
    LabLogOf([&] {
        error = ErrorOf([&] {
            CNUVHost doomed(bundle);
            ASSERT_TRUE(doomed.Get(host, 1, false));
            doomed.Remove(false);
            CNUVHostGroup desks(bundle);
            ASSERT_TRUE(desks.Get("desks", 1, false));
            desks.Remove(false);
        });
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(Holding("x-nuv-allowed-hosts", host), 0);
    EXPECT_EQ(Holding("x-nuv-allowed-host-groups", "desks"), 0);
    EXPECT_TRUE(Values(UserDn("wes"), "x-nuv-allowed-hosts").empty());
}

// A creation checks that no account holds its number once, whether the
// number came from the caller or from the domain's counter, whose probe is
// that check.
TEST_F(DomainVolumeLabTest, ACreationSearchesItsNumberOnce)
{
    NUV_REQUIRE_LAB();
    GivePasswords(m_tmp, false);
    auto domain = Domain();
    const struct {
        const char* what;
        const char* number; // the attribute searched by value
        std::function<void()> create;
    } rows[] = {
        {"user from the counter", "uidNumber",
         [&] {
             domain->AddUser("nu1", kPassword, "local", "/home/nu1", "", "/bin/bash", "N,,,", "",
                             "N", "staff", "", 2500, 0, false);
         }},
        {"user of a given uid", "uidNumber",
         [&] {
             domain->AddUser("nu2", kPassword, "local", "/home/nu2", "", "/bin/bash", "N,,,", "",
                             "N", "staff", "", 2500, 4242, false);
         }},
        {"group from the counter", "gidNumber", [&] { domain->AddGroup("ng1", "", {}, 0); }},
        {"group of a given gid", "gidNumber", [&] { domain->AddGroup("ng2", "", {}, 4343); }},
        {"host", "x-nuv-id", [&] { domain->AddHost("nh1.lab.test", ""); }},
    };
    seed->AdoptPrincipal("nu1");
    seed->AdoptPrincipal("nu2");
    seed->AdoptPrincipal("host/nh1.lab.test");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string operations;
        LabLogOf([&] { operations = OperationsOf(bundle, row.create); });
        int numbers = 0;
        for (const std::string& container : {kUsers, kHosts})
            for (const std::string& filter : SearchesIn(operations, container).filters)
                numbers += filter.find(std::string("(") + row.number + "=") != std::string::npos;
        EXPECT_LE(numbers, 1) << operations;
    }
    EXPECT_EQ(Value(UserDn("nu1"), "uid"), "nu1");
    EXPECT_EQ(Value(UserDn("nu2"), "uidNumber"), "4242");
    EXPECT_EQ(Value(ChildDn("cn", "ng2", kUsers), "gidNumber"), "4343");
    for (const std::string& dn : {ChildDn("cn", "ng1", kUsers), ChildDn("cn", "ng2", kUsers)})
        lab->Modify("dn: " + dn + "\nchangetype: delete\n");
    lab->Modify("dn: " + ChildDn("cn", "nh1.lab.test", kHosts) + "\nchangetype: delete\n");
}

// A backup of 2,000 users and 200 hosts lists the users and the hosts and
// reads each at its DN; its restore into a fresh lab learns which accounts
// exist from one listing and searches a container for each record only for
// its id, by equality; the restored directory holds every entry.
TEST_F(DomainVolumeLabTest, ABackupAndItsRestoreListEachContainerAboutOnce)
{
    NUV_REQUIRE_LAB();
    constexpr int kUsersCount = 2000;
    constexpr int kHostsCount = 200;
    constexpr int kObjects = kUsersCount + kHostsCount;
    GivePasswords(m_tmp, true);
    auto domain = Domain();
    // After the test the lab is made anew: nothing of this seed stays.
    const AtScopeExit fresh([&] { RenewLab(domain); });
    LabLogOf([&] { domain->AddPolicy("default", 0, 0, 1, 1, 1, 0, 0, 0); });
    std::vector<LabSeed::Record> records;
    std::vector<std::string> users;
    std::string members;
    for (int i = 0; i < kHostsCount; ++i)
        records.push_back(LabSeed::HostRecord("vh" + std::to_string(i) + ".lab.test",
                                              i % 10 == 0 ? "[F]" : "[]"));
    for (int i = 0; i < kUsersCount; ++i) {
        const std::string name = "vb" + std::to_string(i);
        std::string extra =
            "loginShell: /bin/bash\ngecos: V,,,\nx-nuv-kppolicy: default\n"
            "x-nuv-user-home-type: local\n";
        if (i % 10 == 0)
            extra += "x-nuv-allowed-hosts: vh" + std::to_string(i % kHostsCount) + ".lab.test\n";
        records.push_back(LabSeed::UserRecord(name, 20000 + static_cast<unsigned>(i), extra));
        users.push_back(name);
        if (i % 40 == 0)
            members += "memberUid: " + name + "\n";
    }
    records.push_back({ChildDn("cn", "crew", kUsers),
                       "objectClass: posixGroup\ncn: crew\ngidNumber: 4600\n" + members});
    lab->Modify([&] {
        std::string ldif;
        for (const LabSeed::Record& record : records)
            ldif += "dn: " + record.first + "\n" + record.second + "\n";
        return ldif;
    }());
    std::vector<std::string> queries;
    for (const std::string& name : users)
        queries.push_back("addprinc -randkey " + name);
    lab->KadminLocal(queries);

    const std::string path = m_tmp / "volume.pbk";
    std::string operations;
    LabLogOf([&] { operations = OperationsOf(bundle, [&] { domain->Save(path, false); }); });
    const std::string saved = ReadFile(path);
    ASSERT_EQ(Occurrences(saved, "<<{ NUVObject: NUV_DOMAIN_USER\nName=vb"), kUsersCount);
    ASSERT_EQ(Occurrences(saved, "<<{ NUVObject: NUV_HOST\nName=vh"), kHostsCount);
    std::map<std::string, int> searches = ContainerSearches(operations);
    EXPECT_LE(searches.at(kUsers) + searches.at(kHosts), ListingBound(kObjects, 20))
        << "ou=users " << searches.at(kUsers) << ", ou=hosts " << searches.at(kHosts);

    // Another lab, holding only its seed, and a new login.
    RenewLab(domain);
    GivePasswords(m_tmp, true);
    domain = Domain();
    std::string error;
    LabLogOf([&] {
        operations = OperationsOf(bundle, [&] { error = ErrorOf([&] { domain->Load(path, false); }); });
    });
    EXPECT_EQ(error, "");
    // Besides, each account's id is searched once just before the account
    // is written, by equality, which the index on the number serves: one
    // that another program or this one gave an account meanwhile is not
    // given twice.
    const SlapdSearches inUsers = SearchesIn(operations, kUsers);
    const int numbers = AskingFor(inUsers, {"uidNumber", "gidNumber"});
    EXPECT_LE(numbers, kUsersCount + 1);
    EXPECT_LE(inUsers.count - numbers, ListingBound(kObjects, 20));
    for (const auto& count : ContainerSearches(operations)) {
        if (count.first == kUsers)
            continue;
        EXPECT_LE(count.second, ListingBound(kObjects, 20)) << count.first;
    }
    EXPECT_EQ(Count(kUsers, "(uid=vb*)"), kUsersCount);
    EXPECT_EQ(Count(kHosts, "(cn=vh*)"), kHostsCount);
    EXPECT_EQ(Holding("x-nuv-allowed-hosts", "vh0.lab.test"), kUsersCount / kHostsCount);
    EXPECT_EQ(Values(ChildDn("cn", "crew", kUsers), "memberUid").size(),
              static_cast<size_t>(kUsersCount / 40));
    const std::string principals = lab->KadminLocal("listprincs vb*");
    EXPECT_EQ(Occurrences(principals, "@" + std::string(DirectoryLab::kRealm)), kUsersCount);
}

// A restore over the daemon reads the directory itself as the direct one
// does: it learns which accounts exist from one listing, not from a search
// of the users' container for each record whose user is not there yet; it
// reads each user that the daemon made by its name, by equality. The
// stand-in daemon makes the users it is asked for (one under a DN of its
// own, where the restore still finds it) and answers for their principals
// and the policy.
TEST_F(DomainVolumeLabTest, ARestoreOverTheDaemonListsTheAccountsOnce)
{
    NUV_REQUIRE_LAB();
    constexpr int kUsersCount = 60;
    GivePasswords(m_tmp, true);
    auto domain = Domain();
    const AtScopeExit fresh([&] { RenewLab(domain); });
    LabLogOf([&] { domain->AddPolicy("default", 0, 0, 1, 1, 1, 0, 0, 0); });
    std::vector<LabSeed::Record> records;
    std::vector<std::string> queries;
    for (int i = 0; i < kUsersCount; ++i) {
        const std::string name = "vr" + std::to_string(i);
        records.push_back(LabSeed::UserRecord(name, 20000 + static_cast<unsigned>(i),
                                              "loginShell: /bin/bash\ngecos: V,,,\n"
                                              "x-nuv-kppolicy: default\n"));
        queries.push_back("addprinc -randkey " + name);
    }
    seed->Entries(records);
    lab->KadminLocal(queries);
    const std::string path = m_tmp / "daemon.pbk";
    LabLogOf([&] { domain->Save(path, false); });

    RenewLab(domain);
    GivePasswords(m_tmp, true);
    LabSeed policies(*lab);
    policies.Policy("default");
    RpcRecord& rpc = Rpc();
    rpc.handlers["rpc-user-set"] = [this](const RpcRecord::Request& request) {
        const std::string name = request.Arg("user");
        const bool elsewhere = name == "vr7";
        const unsigned uid = static_cast<unsigned>(std::stoul(request.Arg("uid")));
        const std::string dn = elsewhere ? ChildDn("cn", "Vee Arr", kUsers) : UserDn(name);
        if (request.Arg("setmask").empty())
            lab->Modify("dn: " + dn + "\n" +
                        LabSeed::UserRecord(name, uid, elsewhere ? "cn: Vee Arr\n" : "").second);
        return nuv_rpc_request::values{};
    };
    rpc.handlers["rpc-princ-get"] = [](const RpcRecord::Request& request) {
        auto principal = std::make_shared<CNUVKrbPrincipal>();
        principal->name = request.Arg("name") + "@" + DirectoryLab::kRealm;
        return nuv_rpc_request::values{{"name", principal->name},
                                       {"principal", princ2str(principal)}};
    };
    rpc.handlers["rpc-policy-get"] = [](const RpcRecord::Request& request) {
        auto policy = std::make_shared<CNUVKrbPolicy>();
        policy->name = request.Arg("pol");
        return nuv_rpc_request::values{{"pol", policy->name}, {"policy", policy2str(policy)}};
    };
    bundle = AdminBundle(kDaemonFlags);
    domain = std::make_unique<CNUVDomain>(bundle);
    ASSERT_TRUE(domain->Get("", 0, true));
    std::string error;
    std::string operations;
    const std::string log = LabLogOf([&] {
        operations =
            OperationsOf(bundle, [&] { error = ErrorOf([&] { domain->Load(path, false); }); });
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(Count(kUsers, "(uid=vr*)"), kUsersCount);
    EXPECT_THAT(log, HasSubstr("Object user 'vr7' is loaded."));
    const SlapdSearches inUsers = SearchesIn(operations, kUsers);
    const int names = AskingFor(inUsers, {"uid"});
    EXPECT_LE(names, kUsersCount);
    EXPECT_LE(inUsers.count - names, ListingBound(kUsersCount, 20));
}

} // namespace
