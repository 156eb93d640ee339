// What listing the domain's users costs next to the same search made in
// this process: with 20,000 users seeded into the lab,
// CNUVDomain::EnumerateUsers on a connected bundle against the search that
// it asks the directory for (one level below the users, the same filter,
// the attribute "uid" alone and one page for the whole listing), made with
// libldap on a connection bound as the same administrator, its values only
// read (goal: at most 1.1x); and beside it a one-level ldapsearch of the
// same entries (GSSAPI as the same administrator, output discarded), which
// starts a process, binds and writes LDIF (no goal). One run of each in
// every round. Prints the medians of the runs and of the rounds' ratios
// and fails only when it cannot measure or a list comes back short.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ldap.h>

#include "DirectoryLab.h"
#include "LabCore.h"
#include "LabLdap.h"
#include "NUVDomain.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "BenchFigures.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

namespace {

const int kUsers = 20000;
const char* const kUsersDn = "ou=users,dc=lab,dc=test";
const char* const kFilter = "(objectClass=x-nuv-user)";
const char* const kAttr = "uid";
const int kRounds = 15;
const double kGoal = 1.1;

std::string UserName(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "bench%05d", i);
    return name;
}

// The users in one ldapmodify run, and slapd's size limit lifted for the
// administrator, which the lists are read as (500 entries otherwise).
void Seed(const DirectoryLab& lab)
{
    lab.Modify(std::string("dn: ") + DirectoryLab::kDatabaseDn +
               "\nchangetype: modify\nadd: olcLimits\nolcLimits: dn.exact=\"" +
               DirectoryLab::kAdminDn + "\" size=unlimited time=unlimited\n");
    std::string ldif;
    for (int i = 0; i < kUsers; ++i) {
        const std::string name = UserName(i);
        ldif += "dn: uid=" + name + "," + kUsersDn +
                "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                "objectClass: x-nuv-user\nuid: " + name + "\ncn: " + name + "\nsn: " + name +
                "\nuidNumber: " + std::to_string(10000 + i) +
                "\ngidNumber: 2500\nhomeDirectory: /home/" + name + "\n\n";
    }
    lab.Modify(ldif);
}

// Whether `names` holds every seeded user (and the lab's two accounts).
bool Complete(const nuv_string_list& names)
{
    const std::set<std::string> found(names.begin(), names.end());
    if (found.size() != static_cast<size_t>(kUsers) + 2)
        return false;
    for (int i = 0; i < kUsers; ++i)
        if (found.count(UserName(i)) == 0)
            return false;
    return true;
}

CNUVConnectionPtr g_bundle;
std::string g_ccache; // a file cache of the administrator, for ldapsearch
LDAP* g_ldap = nullptr;

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double EnumerateUsers()
{
    CNUVDomain domain(g_bundle);
    nuv_string_list names;
    const double seconds = Seconds([&] { domain.EnumerateUsers(names); });
    // The check is the benchmark's, not the listing's: off the clock.
    if (!Complete(names))
        throw std::runtime_error("the list of users came back short");
    return seconds;
}

double Ldapsearch()
{
    const std::vector<std::string> argv = {
        "/usr/bin/ldapsearch", "-LLL", "-Q", "-Y", "GSSAPI", "-H",
        std::string("ldap://") + DirectoryLab::kServer, "-b", kUsersDn, "-s", "one", kFilter,
        kAttr};
    int wait = 0;
    const double seconds = Seconds([&] {
        const pid_t pid = StartProgram(argv, {"KRB5CCNAME=" + g_ccache}, -1, -1, -1, true);
        if (waitpid(pid, &wait, 0) != pid)
            wait = -1;
    });
    if (wait == -1 || ExitCode(wait) != 0)
        throw std::runtime_error("ldapsearch failed");
    return seconds;
}

// The request that EnumerateUsers sends: the page control asks for all of
// it in one page, as the module's listings do.
double InProcessSearch()
{
    char attr[] = "uid";
    char* attrs[] = {attr, nullptr};
    LDAPMessage* result = nullptr;
    int rc = LDAP_SUCCESS;
    const double seconds = Seconds([&] {
        LDAPControl* page = nullptr;
        rc = ldap_create_page_control(g_ldap, std::numeric_limits<int>::max(), nullptr, 0, &page);
        LDAPControl* controls[] = {page, nullptr};
        if (rc == LDAP_SUCCESS)
            rc = ldap_search_ext_s(g_ldap, kUsersDn, LDAP_SCOPE_ONELEVEL, kFilter, attrs, 0,
                                   controls, nullptr, nullptr, 0, &result);
        ldap_control_free(page);
        size_t bytes = 0;
        for (LDAPMessage* entry = rc == LDAP_SUCCESS ? ldap_first_entry(g_ldap, result) : nullptr;
             entry != nullptr; entry = ldap_next_entry(g_ldap, entry)) {
            berval** values = ldap_get_values_len(g_ldap, entry, attr);
            if (values != nullptr && values[0] != nullptr)
                bytes += values[0]->bv_len;
            ldap_value_free_len(values);
        }
        benchmark::DoNotOptimize(bytes);
    });
    ldap_msgfree(result);
    if (rc != LDAP_SUCCESS)
        throw std::runtime_error("the in-process search failed");
    return seconds;
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    // The bundle goes before its core.
    std::unique_ptr<TestCore> core;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        TempDir dir;
        Seed(lab);
        // ldapsearch runs apart from this process, with tickets of its own.
        const std::string keytab = dir / "admin.keytab";
        lab.KadminLocal("ktadd -norandkey -k " + keytab + " " + DirectoryLab::kAdmin);
        g_ccache = "FILE:" + (dir / "admin.cc");
        const ProgramResult kinit =
            RunProgram({"/usr/bin/kinit", "-k", "-t", keytab, DirectoryLab::kAdmin}, "",
                       {"KRB5CCNAME=" + g_ccache});
        if (kinit.exitCode != 0)
            throw std::runtime_error("kinit from the keytab failed: " + kinit.err);

        core = StartLabCore(lab, labLdap | labKadmin);
        g_bundle = std::make_shared<CNUVConnection>(*core, NUVAuthAdminPassword, 0x301);
        g_bundle->ldap(); // connected before the clock runs
        g_ldap = LabGssapiLdap();
        if (g_ldap == nullptr)
            throw std::runtime_error("the in-process GSSAPI bind failed");

        // One run of each in every round, each round beginning with
        // another; every figure is the median of its runs, every ratio the
        // median of the rounds' ratios.
        EnumerateUsers(); // the first listing fills the server's caches
        const std::vector<std::vector<double>> runs =
            Rounds(kRounds, {EnumerateUsers, Ldapsearch, InProcessSearch});
        const std::vector<double>& ours = runs[0];
        const std::vector<double>& tool = runs[1];
        const std::vector<double>& raw = runs[2];
        std::printf("\nListing %d users (all of them came back each time), medians of %d "
                    "rounds:\n",
                    kUsers + 2, kRounds);
        std::printf("  CNUVDomain::EnumerateUsers  %8.1f ms\n", Median(ours) * 1e3);
        std::printf("  ldapsearch                  %8.1f ms\n", Median(tool) * 1e3);
        std::printf("  in-process libldap search   %8.1f ms\n", Median(raw) * 1e3);
        const double ratio = MedianRatio(ours, raw);
        std::printf("Ratio EnumerateUsers / in-process search of the same request (goal: at most "
                    "%.1f): %.2f%s\n",
                    kGoal, ratio, OverFloor(ratio, kGoal).c_str());
        std::printf("Ratio EnumerateUsers / ldapsearch (no goal): %.2f\n", MedianRatio(ours, tool));
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: EnumerateUsers' figure is "
                    "inflated, ldapsearch's is not.\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    if (g_ldap != nullptr)
        ldap_unbind_ext_s(g_ldap, nullptr, nullptr);
    g_bundle.reset();
    core.reset();
    RestoreSignalHandlers();
    return status;
}
