// What the administrator's paths cost as the domain grows, in one lab run as
// the lab's administrator at slapd's default limits (500 entries a search),
// on a domain database indexed as the README asks, at three sizes of the
// domain (1,000, 10,000 and 20,000 users; 100, 500 and 1,000 in a sanitizer
// build, which only shows that the figures can be taken). The users have
// network homes, and a pending "create-home" task each, as a restore leaves
// them:
// - the removal of a host that a third of the users allow (CNUVHost::Remove
//   on a direct bundle) against the same value deletions made in this
//   process, one raw libldap modify for each of those users on the same
//   GSSAPI bind (goal: at most 3 at each size);
// - the backup of the domain (CNUVDomain::Save), per object, at the second
//   size against the first (goal: at most 2);
// - its restore into a lab made anew (CNUVDomain::Load), which queues a
//   home task for each user beside all those before, per object, at the
//   third size against the first (goal: at most 2);
// - the creation of a user with a network home from the counter
//   (CNUVDomain::AddUser), per user, at the second size against the first
//   (goal: at most 2).
// Prints the figures and fails only when it cannot measure or the restored
// lab misses a user.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <ldap.h>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "LabCore.h"
#include "LabLdap.h"
#include "LabSeed.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
const int kSizes[] = {100, 500, 1000};
const int kCreated = 20; // users made by each creation figure
#else
const int kSizes[] = {1000, 10000, 20000};
const int kCreated = 100;
#endif
const char* const kUsersDn = "ou=users,dc=lab,dc=test";
const char* const kDoomed = "doomed.lab.test";      // removed by the product
const char* const kRawGone = "rawgone.lab.test";    // deleted by the raw modifies
const char* const kDefaultPassword = "Default-pw-1";

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string UserName(int i) { return "vb" + std::to_string(i); }

// The figures of one size.
struct Figures {
    int users = 0;
    int objects = 0; // the records of the backup: users and hosts
    double removal = 0;
    double raw = 0;
    double save = 0;
    double load = 0;
    double create = 0; // all kCreated users
};

// The lab made anew for one part of a figure (indexed as the README asks,
// as the lab always is), its domain database allowed the size that 20,000
// users with their tasks need.
void FreshLab(DirectoryLab& lab)
{
    lab.Reset();
    lab.Modify(std::string("dn: ") + DirectoryLab::kDatabaseDn +
               "\nchangetype: modify\nreplace: olcDbMaxSize\nolcDbMaxSize: 1073741824\n");
}

// A core for the lab as it is now, its administrator's direct bundle logged
// in and connected, and the new users' password stored (a restore asks for
// it).
struct Session {
    std::unique_ptr<TestCore> core;
    CNUVConnectionPtr bundle;

    Session(const DirectoryLab& lab, const std::string& passwords)
    {
        core = StartLabCore(lab, labLdap | labKadmin);
        core->Activate("pass-file", passwords);
        core->OnBeforeCommand();
        bundle = std::make_shared<CNUVConnection>(*core, NUVAuthAdminPassword, 0x303);
        bundle->kadm5();
        bundle->ldap();
    }
    ~Session()
    {
        bundle.reset();
        core.reset();
    }

    std::unique_ptr<CNUVDomain> Domain() const
    {
        auto domain = std::make_unique<CNUVDomain>(bundle);
        if (!domain->Get("", 0, true))
            throw std::runtime_error("the domain cannot be read");
        return domain;
    }
};

// `users` users with network homes in one ldapmodify run, each with a
// principal (one kadmin.local run), a tenth as many hosts, and a third of
// the users allowing kDoomed and kRawGone; the DNs of those.
std::vector<std::string> Seed(const DirectoryLab& lab, int users)
{
    std::string ldif;
    std::vector<std::string> allowing;
    for (const char* host : {kDoomed, kRawGone})
        ldif += std::string("dn: cn=") + host + ",ou=hosts,dc=lab,dc=test\n"
                "objectClass: x-nuv-host-object\ncn: " + host + "\n\n";
    for (int i = 0; i < users / 10; ++i)
        ldif += "dn: cn=vh" + std::to_string(i) + ".lab.test,ou=hosts,dc=lab,dc=test\n"
                "objectClass: x-nuv-host-object\ncn: vh" + std::to_string(i) + ".lab.test\n\n";
    std::vector<std::string> queries = {std::string("addprinc -randkey host/") + kDoomed};
    for (int i = 0; i < users; ++i) {
        const std::string name = UserName(i);
        const std::string dn = "uid=" + name + "," + kUsersDn;
        ldif += "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                "objectClass: shadowAccount\nobjectClass: x-nuv-user\nuid: " + name +
                "\ncn: " + name + "\nsn: " + name + "\nuidNumber: " + std::to_string(20000 + i) +
                "\ngidNumber: 2500\nhomeDirectory: /home/" + name +
                "\nloginShell: /bin/bash\ngecos: V,,,\nx-nuv-kppolicy: default\n"
                "x-nuv-user-home-type: nfs\n";
        if (i % 3 == 0) {
            ldif += std::string("x-nuv-allowed-hosts: ") + kDoomed + "\nx-nuv-allowed-hosts: " +
                    kRawGone + "\n";
            allowing.push_back(dn);
        }
        ldif += "\n";
        queries.push_back("addprinc -randkey " + name);
    }
    // The home tasks that a restore of these users leaves pending.
    for (int i = 0; i < users; ++i) {
        const std::string id = std::to_string(i + 1);
        ldif += "dn: x-nuv-id=" + id + ",ou=tasks,ou=nuv-config,dc=lab,dc=test\n"
                "objectClass: x-nuv-task-object\nx-nuv-id: " + id +
                "\nx-nuv-task: create-home\nx-nuv-task-data: " + UserName(i) +
                "\nx-nuv-status: 0\n\n";
    }
    ldif += "dn: documentIdentifier=NUV/DOMAIN/NextTID,ou=documents,ou=nuv-config,dc=lab,"
            "dc=test\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
            std::to_string(users + 1) + "\n\n";
    lab.Modify(ldif);
    lab.KadminLocal(queries);
    return allowing;
}

// The raw value deletions: one modify for each DN.
void RawDeletions(const std::vector<std::string>& dns)
{
    LDAP* ldap = LabGssapiLdap();
    if (ldap == nullptr)
        throw std::runtime_error("the in-process GSSAPI bind failed");
    std::string value = kRawGone;
    char* values[] = {&value[0], nullptr};
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_DELETE;
    mod.mod_type = const_cast<char*>("x-nuv-allowed-hosts");
    mod.mod_values = values;
    LDAPMod* mods[] = {&mod, nullptr};
    int failed = LDAP_SUCCESS;
    for (const std::string& dn : dns) {
        const int rc = ldap_modify_ext_s(ldap, dn.c_str(), mods, nullptr, nullptr);
        if (rc != LDAP_SUCCESS)
            failed = rc;
    }
    ldap_unbind_ext_s(ldap, nullptr, nullptr);
    if (failed != LDAP_SUCCESS)
        throw std::runtime_error(std::string("a raw modify failed: ") + ldap_err2string(failed));
}

// The entries right below `base` (the users) that the root DN lists.
int Users(const DirectoryLab& lab, const std::string& filter, const char* base = kUsersDn)
{
    const ProgramResult found = lab.LdapTool(
        {"/usr/bin/ldapsearch", "-x", "-D", DirectoryLab::kRootDn, "-w",
         DirectoryLab::kRootPassword, "-H", lab.LdapiUri(), "-LLL", "-s", "one", "-b", base,
         filter, "1.1"});
    if (found.exitCode != 0)
        throw std::runtime_error("ldapsearch failed: " + found.err);
    return Occurrences(found.out, "dn: ");
}

// The home tasks there are.
int HomeTasks(const DirectoryLab& lab)
{
    return Users(lab, "(x-nuv-task=create-home)", "ou=tasks,ou=nuv-config,dc=lab,dc=test");
}

// The figures of a domain of `users`: the creation's when `create`, the
// restore's when `restore`.
Figures Measure(DirectoryLab& lab, int users, const TempDir& dir, bool create, bool restore)
{
    Figures figures;
    figures.users = users;
    figures.objects = users + users / 10 + 2;
    const std::string passwords = dir / "passwords";
    const std::string backup = dir / ("domain-" + std::to_string(users) + ".pbk");
    FreshLab(lab);
    {
        Session session(lab, passwords);
        session.Domain()->AddPolicy("default", 0, 0, 1, 1, 1, 0, 0, 0);
        const std::vector<std::string> allowing = Seed(lab, users);
        figures.save = Seconds([&] { session.Domain()->Save(backup, false); });
        CNUVHost doomed(session.bundle);
        if (!doomed.Get(kDoomed, 1, false))
            throw std::runtime_error("the host to remove cannot be read");
        figures.removal = Seconds([&] { doomed.Remove(false); });
        figures.raw = Seconds([&] { RawDeletions(allowing); });
        if (Users(lab, std::string("(x-nuv-allowed-hosts=") + kDoomed + ")") != 0)
            throw std::runtime_error("a user still allows the removed host");
        if (create) {
            const std::unique_ptr<CNUVDomain> domain = session.Domain();
            figures.create = Seconds([&] {
                for (int i = 0; i < kCreated; ++i) {
                    const std::string name = "vn" + std::to_string(i);
                    domain->AddUser(name, kDefaultPassword, "nfs", "/home/" + name, "",
                                    "/bin/bash", "V,,,", "", name, "default", "", 2500, 0, false);
                }
            });
            if (HomeTasks(lab) != users + kCreated)
                throw std::runtime_error("the creations queued no home task each");
        }
    }
    if (!restore)
        return figures;
    FreshLab(lab);
    {
        Session session(lab, passwords);
        figures.load = Seconds([&] { session.Domain()->Load(backup, false); });
    }
    const int restored = Users(lab, "(uid=vb*)");
    if (restored != users)
        throw std::runtime_error("the restore made " + std::to_string(restored) + " of " +
                                 std::to_string(users) + " users");
    const int homes = HomeTasks(lab);
    if (homes != users)
        throw std::runtime_error("the restore queued " + std::to_string(homes) +
                                 " home tasks for " + std::to_string(users) + " users");
    return figures;
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llError;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        TempDir dir;
        {
            std::ofstream file(dir / "passwords");
            file << DirectoryLab::kAdmin << ":" << DirectoryLab::kAdminPassword << "\n"
                 << "default/user:" << kDefaultPassword << "\n";
        }
        chmod((dir / "passwords").c_str(), 0600);
        // The creation at the first two sizes, the restore at the first and
        // the last.
        std::vector<Figures> sizes;
        for (size_t i = 0; i < std::size(kSizes); ++i)
            sizes.push_back(Measure(lab, kSizes[i], dir, i < 2, i != 1));

        std::printf("\nAs the administrator at slapd's default limits, indexed as the README "
                    "asks:\n");
        for (const Figures& f : sizes) {
            std::printf("%d users, a third allowing the removed host:\n", f.users);
            std::printf("  CNUVHost::Remove          %8.1f ms\n", f.removal * 1e3);
            std::printf("  raw modifies, one a user  %8.1f ms\n", f.raw * 1e3);
            std::printf("  Ratio host removal / raw modifies at %d users (goal: at most 3): "
                        "%.2f%s\n",
                        f.users, f.removal / f.raw,
                        nuvtest::OverFloor(f.removal / f.raw, 3).c_str());
            std::printf("  backup  %8.1f s, %7.3f ms an object (%d objects)\n", f.save,
                        f.save * 1e3 / f.objects, f.objects);
            if (f.load > 0)
                std::printf("  restore %8.1f s, %7.3f ms an object (a home task a user)\n",
                            f.load, f.load * 1e3 / f.objects);
            if (f.create > 0)
                std::printf("  creation of %d users with network homes %7.3f ms a user\n",
                            kCreated, f.create * 1e3 / kCreated);
        }
        const Figures& small = sizes[0];
        const Figures& large = sizes[1];
        const Figures& largest = sizes[2];
        const auto perObject = [](double seconds, const Figures& f) { return seconds / f.objects; };
        const double backup = perObject(large.save, large) / perObject(small.save, small);
        const double restore = perObject(largest.load, largest) / perObject(small.load, small);
        const double creation = large.create / small.create;
        std::printf("Ratio backup per object at %d / %d users (goal: at most 2): %.2f%s\n",
                    large.users, small.users, backup, nuvtest::AtMost(backup, 2).c_str());
        std::printf("Ratio restore per object at %d / %d users (goal: at most 2): %.2f%s\n",
                    largest.users, small.users, restore, nuvtest::AtMost(restore, 2).c_str());
        std::printf("Ratio creation per user at %d / %d users (goal: at most 2): %.2f%s\n",
                    large.users, small.users, creation, nuvtest::AtMost(creation, 2).c_str());
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers, and smaller sizes: the "
                    "figures only show that they can be taken.\n");
#endif
        lab.Reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    RestoreSignalHandlers();
    return status;
}
