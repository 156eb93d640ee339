// What one complete listing costs when the server cuts it: 10,000 records
// made in one burst (one ldapmodify run), listed with SearchAll by an
// identity that slapd gives 500 entries a search (its default, and the
// lab's for its plain user): the searches it took (goal: at most
// 2 * 10,000 / 500 + 6), its deepest filter (goal: at most 4 levels) and its
// time against the same searches made bare (goal: at most 1.1 times): each
// with the filter, the attributes and the page that the listing asked,
// through libldap on a connection of the same identity kept for the run, the
// keys of each cut result read as a split must read them. Beside it, the
// listing's time against one plain search of the same records by the root
// DN, which no limit holds back (no goal: 40 searches against one), the same
// listing by an identity under the README's limits, which one paged listing
// serves, and, for where the time goes, the listing's searches made to find
// nothing (the server looks through every record of the container for
// each). Prints the medians of the rounds and fails only when it cannot
// measure or a listing comes back short.
#include <ldap.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "LabLdap.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLdapConnection.h"
#include "NUVLdapWrapper.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

namespace {

const int kRecords = 10000;
const int kLimit = 500;
const int kRounds = 5;
const std::string kBase = std::string("ou=bench,") + DirectoryLab::kBaseDn;
const char* const kFilter = "(objectClass=organizationalRole)";

// The records in one ldapmodify run, and the README's limits on the domain's
// database: the daemons' identities and the members of "administrators"
// (the lab's administrator among them) get no size limit.
void Seed(const DirectoryLab& lab)
{
    lab.Modify(std::string("dn: ") + DirectoryLab::kDatabaseDn +
               "\nchangetype: modify\nadd: olcLimits\n"
               "olcLimits: dn.regex=\"^uid=nuvd/[^,]+,ou=users," +
               DirectoryLab::kBaseDn +
               "$\" size=unlimited\n"
               "olcLimits: group/groupOfNames/member=\"cn=administrators,ou=nuv-config," +
               DirectoryLab::kBaseDn + "\" size=unlimited\n");
    std::string ldif = "dn: " + kBase + "\nobjectClass: organizationalUnit\nou: bench\n\n";
    for (int i = 0; i < kRecords; ++i)
        ldif += "dn: cn=r" + std::to_string(i) + "," + kBase +
                "\nobjectClass: organizationalRole\ncn: r" + std::to_string(i) + "\n\n";
    lab.Modify(ldif);
}

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::unique_ptr<CNUVCore> g_core;
std::shared_ptr<INUVLdapConnection> g_limited; // the lab's plain user: 500 a search
std::shared_ptr<INUVLdapConnection> g_readme;  // the administrator, under the README's limits
std::shared_ptr<INUVLdapConnection> g_bare;    // the plain user again, for the bare searches
SlapdSearches g_listing;                       // the searches of the listing at the limit
LDAP* g_root = nullptr;
int g_sentinels = 0;

std::shared_ptr<INUVLdapConnection> ConnectAs(const DirectoryLab& lab, const std::string& principal,
                                              const std::string& password)
{
    // The bind reads the variable, once.
    const ScopedEnv ccache("KRB5CCNAME", lab.Kinit(principal, password).c_str());
    auto connection = CNUVLdapWrapper(*g_core).getConnection();
    connection->Connect(DirectoryLab::kServer, NUVAuthCCache);
    return connection;
}

// One complete listing on `connection`; the count is checked off the clock.
double List(INUVLdapConnection& connection)
{
    std::list<std::string> attrs = {"cn"};
    std::shared_ptr<INUVLdapQuery> query;
    const double seconds = Seconds(
        [&] { query = connection.SearchAll(kBase, kFilter, attrs, alsOneLevel); });
    if (!query || query->Count() != kRecords)
        throw std::runtime_error("a listing came back short");
    return seconds;
}

double ListLimited() { return List(*g_limited); }
double ListReadme() { return List(*g_readme); }

// One search of the listing made bare on `handle`, page by page as
// SearchAll asks (one page as large as the server lets through), its
// results kept in `results`; the entries of a whole result, or 0 for a cut
// one, whose keys are read as the split of the listing reads them.
int BareSearch(LDAP* handle, const std::string& filter, const std::vector<std::string>& names,
               std::vector<LDAPMessage*>& results)
{
    std::vector<char*> attrs;
    for (const std::string& name : names)
        attrs.push_back(const_cast<char*>(name.c_str()));
    attrs.push_back(nullptr);
    std::string cookie;
    int entries = 0;
    do {
        berval value{static_cast<ber_len_t>(cookie.size()), cookie.data()};
        LDAPControl* page = nullptr;
        if (ldap_create_page_control(handle, INT_MAX, cookie.empty() ? nullptr : &value, 0,
                                     &page) != LDAP_SUCCESS)
            throw std::runtime_error("no page control");
        LDAPControl* controls[] = {page, nullptr};
        LDAPMessage* result = nullptr;
        const int rc = ldap_search_ext_s(handle, kBase.c_str(), LDAP_SCOPE_ONELEVEL,
                                         filter.c_str(), attrs.data(), 0, controls, nullptr,
                                         nullptr, 0, &result);
        ldap_control_free(page);
        results.push_back(result);
        if (rc == LDAP_SIZELIMIT_EXCEEDED) {
            size_t bytes = 0;
            for (LDAPMessage* entry = ldap_first_entry(handle, result); entry != nullptr;
                 entry = ldap_next_entry(handle, entry)) {
                berval** keys = ldap_get_values_len(handle, entry, "entryUUID");
                if (keys != nullptr && keys[0] != nullptr)
                    bytes += keys[0]->bv_len;
                ldap_value_free_len(keys);
            }
            benchmark::DoNotOptimize(bytes);
            return 0;
        }
        LDAPControl** answered = nullptr;
        int code = LDAP_OTHER;
        if (rc != LDAP_SUCCESS ||
            ldap_parse_result(handle, result, &code, nullptr, nullptr, nullptr, &answered, 0) !=
                LDAP_SUCCESS ||
            code != LDAP_SUCCESS)
            throw std::runtime_error("a bare search failed: " + filter);
        entries += ldap_count_entries(handle, result);
        cookie.clear();
        berval next{0, nullptr};
        ber_int_t estimate = 0;
        LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, answered, nullptr);
        if (response != nullptr &&
            ldap_parse_pageresponse_control(handle, response, &estimate, &next) == LDAP_SUCCESS &&
            next.bv_val != nullptr) {
            cookie.assign(next.bv_val, next.bv_len);
            ber_memfree(next.bv_val);
        }
        ldap_controls_free(answered);
    } while (!cookie.empty());
    return entries;
}

// The searches of the listing at the limit made bare, one after another;
// their whole results hold every record once, checked off the clock.
double BareSearches()
{
    LDAP* handle = dynamic_cast<CNUVLdapConnection&>(*g_bare).CheckedHandle();
    std::vector<LDAPMessage*> results;
    int entries = 0;
    const double seconds = Seconds([&] {
        for (size_t i = 0; i < g_listing.filters.size(); ++i)
            entries += BareSearch(handle, g_listing.filters[i], g_listing.attrs[i], results);
    });
    for (LDAPMessage* result : results)
        ldap_msgfree(result);
    if (entries != kRecords)
        throw std::runtime_error("the bare searches came back short");
    return seconds;
}

// The searches of the listing at the limit, each made to find nothing: what
// the server's looking through the records costs, without a result. The
// value that no record holds is of an attribute no index serves, so that
// the server still tests each record the listing's filter leaves.
std::vector<std::string> g_filters;
double SearchesFindingNothing()
{
    std::list<std::string> attrs = {"cn"};
    return Seconds([&] {
        for (const std::string& filter : g_filters)
            if (const auto query = g_limited->Search(
                    kBase, "(&" + filter + "(description=-none-))", attrs, alsOneLevel))
                benchmark::DoNotOptimize(query->Count());
    });
}

// One plain search by the root DN, its values read as a caller reads them.
double RootSearch()
{
    char attr[] = "cn";
    char* attrs[] = {attr, nullptr};
    LDAPMessage* result = nullptr;
    int rc = LDAP_SUCCESS;
    int count = 0;
    const double seconds = Seconds([&] {
        rc = ldap_search_ext_s(g_root, kBase.c_str(), LDAP_SCOPE_ONELEVEL, kFilter, attrs, 0,
                               nullptr, nullptr, nullptr, 0, &result);
        size_t bytes = 0;
        for (LDAPMessage* entry = rc == LDAP_SUCCESS ? ldap_first_entry(g_root, result) : nullptr;
             entry != nullptr; entry = ldap_next_entry(g_root, entry)) {
            berval** values = ldap_get_values_len(g_root, entry, attr);
            if (values != nullptr && values[0] != nullptr)
                bytes += values[0]->bv_len;
            ldap_value_free_len(values);
            ++count;
        }
        benchmark::DoNotOptimize(bytes);
    });
    ldap_msgfree(result);
    if (rc != LDAP_SUCCESS || count != kRecords)
        throw std::runtime_error("the root DN's search failed or came back short");
    return seconds;
}

// The searches of one listing on `connection` as slapd logged them, and
// the deepest of their filters.
SlapdSearches SearchesOfOneListing(const DirectoryLab& lab, INUVLdapConnection& connection)
{
    const auto mark = lab.Mark();
    List(connection);
    // Sent once the listing has its answers: everything before it is logged.
    const std::string sentinel = "(cn=sentinel-" + std::to_string(++g_sentinels) + ")";
    std::list<std::string> none;
    connection.Search(kBase, sentinel, none, alsBase);
    return SearchesIn(lab.SlapdStatsBefore(mark, sentinel), kBase, sentinel);
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llWarning;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        lab.WriteNuvConf();
        Seed(lab);
        g_core = std::make_unique<CNUVCore>();
        InitCore(*g_core);
        g_limited = ConnectAs(lab, DirectoryLab::kUser, DirectoryLab::kUserPassword);
        g_readme = ConnectAs(lab, DirectoryLab::kAdmin, DirectoryLab::kAdminPassword);
        g_bare = ConnectAs(lab, DirectoryLab::kUser, DirectoryLab::kUserPassword);
        g_root = LabRootDnLdap();
        if (g_root == nullptr)
            throw std::runtime_error("the root DN's bind failed");

        // The first listings fill the server's caches, and are counted.
        const SlapdSearches limited = SearchesOfOneListing(lab, *g_limited);
        const SlapdSearches readme = SearchesOfOneListing(lab, *g_readme);
        RootSearch();
        g_filters = limited.filters;
        g_listing = limited;
        BareSearches();
        const std::vector<std::vector<double>> runs = Rounds(
            kRounds, {ListLimited, ListReadme, RootSearch, SearchesFindingNothing, BareSearches});
        std::printf("\nOne listing of %d records made in one burst (each came back each time), "
                    "medians of %d rounds:\n",
                    kRecords, kRounds);
        std::printf("  SearchAll, %d entries a search      %8.1f ms\n", kLimit,
                    Median(runs[0]) * 1e3);
        std::printf("  SearchAll, the README's limits     %8.1f ms\n", Median(runs[1]) * 1e3);
        std::printf("  its %d searches made bare          %8.1f ms\n", limited.count,
                    Median(runs[4]) * 1e3);
        std::printf("  one plain search by the root DN    %8.1f ms\n", Median(runs[2]) * 1e3);
        std::printf("  the %d searches of the first, each finding nothing %8.1f ms\n",
                    limited.count, Median(runs[3]) * 1e3);
        const int searchGoal = 2 * kRecords / kLimit + 6;
        const double ratio = MedianRatio(runs[0], runs[4]);
        std::printf("Searches of the listing at %d a search (goal: at most %d): %d%s\n", kLimit,
                    searchGoal, limited.count, AtMost(limited.count, searchGoal).c_str());
        std::printf("Deepest filter of the listing at %d a search (goal: at most 4 levels): %zu%s\n",
                    kLimit, limited.deepest, AtMost(static_cast<double>(limited.deepest), 4).c_str());
        std::printf("Ratio of the listing at %d a search to its searches made bare (goal: at "
                    "most 1.1): %.2f%s; to the root DN's one search (no goal): %.2f\n",
                    kLimit, ratio, OverFloor(ratio, 1.1).c_str(), MedianRatio(runs[0], runs[2]));
        std::printf("Beside it, the README's limits: %d search(es) (one paged listing), deepest "
                    "filter %zu, ratio to the root DN's search %.2f\n",
                    readme.count, readme.deepest, MedianRatio(runs[1], runs[2]));
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: the listings' times are "
                    "inflated, the root DN's search is not.\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    if (g_root != nullptr)
        ldap_unbind_ext_s(g_root, nullptr, nullptr);
    g_limited.reset();
    g_readme.reset();
    g_bare.reset();
    g_core.reset();
    RestoreSignalHandlers();
    return status;
}
