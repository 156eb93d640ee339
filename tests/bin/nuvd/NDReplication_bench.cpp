// What replication between two domain controllers costs and how far the
// second one lags: on the lab host dc1 and the daemon host dc2
// (ControllerPair.h), once the LDAP module has made the two servers
// replicate each other, users are made through the directory objects on dc1
// in short alternating blocks: with the agreements and mirror mode taken
// away from both servers (as before the module made them) and while dc2
// replicates, dc2 having caught up with the earlier blocks before the clock
// runs. A thread watches dc2 for the new
// entries of the replicated blocks. Prints the delay from each add's return
// on dc1 to its entry being readable on dc2 (p50 and p99; goal: p99 at most
// 1 s) and the medians of the blocks' times and of their ratios (goal: the
// rate with replication at least 0.8 of the rate without); fails only when
// it cannot measure.
#include <ldap.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "ControllerPair.h"
#include "INUVLdapWrapper.h"
#include "LabCore.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "NUVUser.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using Clock = std::chrono::steady_clock;

namespace {

const int kUsers = 1000;  // of each kind
const int kBlocks = 5;    // of each kind
const int kBlockUsers = kUsers / kBlocks;
const unsigned kFirstUid = 40000;
const char* const kPolicy = "benchpol";
const char* const kPassword = "Bench-pw-1";
const char* const kUsersDn = "ou=users,dc=lab,dc=test";

// When each of the `count` replicated users from the `first` on is first
// readable on dc2: a root session over dc2's ldapi asks for the entries not
// seen yet.
class Watch {
public:
    Watch(const std::string& uri, int first, int count) : m_first(first), m_users(count)
    {
        if (ldap_initialize(&m_ldap, uri.c_str()) != LDAP_SUCCESS)
            throw std::runtime_error("no session with dc2");
        const int version = LDAP_VERSION3;
        ldap_set_option(m_ldap, LDAP_OPT_PROTOCOL_VERSION, &version);
        if (ldap_sasl_interactive_bind_s(m_ldap, nullptr, "EXTERNAL", nullptr, nullptr,
                                         LDAP_SASL_QUIET, NoInteraction, nullptr) != LDAP_SUCCESS) {
            ldap_unbind_ext_s(m_ldap, nullptr, nullptr);
            throw std::runtime_error("no EXTERNAL bind on dc2");
        }
        m_seen.assign(static_cast<size_t>(m_users), Clock::time_point());
        m_thread = std::thread([this] { Run(); });
    }
    ~Watch()
    {
        Stop();
        ldap_unbind_ext_s(m_ldap, nullptr, nullptr);
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int Seen() const { return m_count; }
    std::vector<Clock::time_point> Times()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    static int NoInteraction(LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }

    void Run()
    {
        while (!m_stop && m_count < m_users) {
            int low = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                while (low < m_users && m_seen[low] != Clock::time_point())
                    ++low;
            }
            const std::string filter =
                "(&(uid=rb*)(uidNumber>=" + std::to_string(kFirstUid + m_first + low) + "))";
            char uidNumber[] = "uidNumber";
            char* attrs[] = {uidNumber, nullptr};
            LDAPMessage* result = nullptr;
            const int rc = ldap_search_ext_s(m_ldap, kUsersDn, LDAP_SCOPE_ONELEVEL, filter.c_str(),
                                             attrs, 0, nullptr, nullptr, nullptr, 0, &result);
            const Clock::time_point now = Clock::now();
            if (rc == LDAP_SUCCESS) {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (LDAPMessage* e = ldap_first_entry(m_ldap, result); e != nullptr;
                     e = ldap_next_entry(m_ldap, e)) {
                    berval** values = ldap_get_values_len(m_ldap, e, "uidNumber");
                    if (values != nullptr && values[0] != nullptr) {
                        const long i =
                            std::strtol(values[0]->bv_val, nullptr, 10) - kFirstUid - m_first;
                        if (i >= 0 && i < m_users && m_seen[i] == Clock::time_point()) {
                            m_seen[i] = now;
                            ++m_count;
                        }
                    }
                    ldap_value_free_len(values);
                }
            }
            ldap_msgfree(result);
            // Coarse enough to leave the servers the machine, fine next to the goal.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    LDAP* m_ldap = nullptr;
    const int m_first;
    const int m_users;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_seen;
};

// Makes the users named `prefix` with the numbers of one block through the
// objects; gives when each add was called and when it returned.
std::vector<Clock::time_point> AddUsers(const CNUVConnectionPtr& bundle, const char* prefix,
                                        unsigned firstUid, int block,
                                        std::vector<Clock::time_point>* called = nullptr)
{
    std::vector<Clock::time_point> returned;
    returned.reserve(kBlockUsers);
    for (int i = block * kBlockUsers; i < (block + 1) * kBlockUsers; ++i) {
        if (called != nullptr)
            called->push_back(Clock::now());
        CNUVUser user(bundle);
        const std::string name = NumberedName(prefix, i);
        user.Create(name, kPassword, "local", "/home/" + name, "", "/bin/bash", "Bench User,,,",
                    "", "Bench User", kPolicy, "", 2500, firstUid + i, false);
        returned.push_back(Clock::now());
    }
    return returned;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The replication of both servers as the LDAP module set it up, taken away
// and given back whole: the agreements and mirror mode of each database,
// on both servers (each keeps a copy of cn=config).
class Agreements {
public:
    explicit Agreements(const ControllerPair& pair) : m_pair(pair)
    {
        m_databases = Read(pair.lab().Search("cn=config", "(olcSyncrepl=*)", "sub",
                                             {"olcSyncrepl", "olcMirrorMode"}));
        if (m_databases.empty())
            throw std::runtime_error("dc1 has no agreements");
    }

    // Neither server replicates any more; each keeps what it holds.
    void Remove() const
    {
        m_pair.lab().Modify(Ldif(m_databases, false));
        // dc2 may take some of it from dc1 meanwhile: what it still has goes.
        for (int attempt = 0;; ++attempt) {
            const std::vector<Database> left =
                Read(m_pair.Search2("cn=config", "(|(olcSyncrepl=*)(olcMirrorMode=TRUE))", "sub",
                                    {"olcSyncrepl", "olcMirrorMode"}));
            if (left.empty())
                return;
            try {
                m_pair.Modify2(Ldif(left, false));
            } catch (const std::exception&) {
                if (attempt == 5)
                    throw;
            }
        }
    }

    // Both servers replicate again as before: dc1 first, so that its
    // entries are the newer ones while dc2's copy still lacks them.
    void Restore() const
    {
        m_pair.lab().Modify(Ldif(m_databases, true));
        m_pair.Modify2(Ldif(m_databases, true));
    }

private:
    struct Database {
        std::string dn;
        std::vector<std::string> agreements;
        bool mirror;
    };

    // The databases of a search's LDIF (the server names mirror mode by
    // either of its names).
    static std::vector<Database> Read(const std::string& ldif)
    {
        std::vector<Database> databases;
        std::istringstream lines(ldif);
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, 4, "dn: ") == 0)
                databases.push_back({line.substr(4), {}, false});
            else if (!databases.empty() && line.compare(0, 13, "olcSyncrepl: ") == 0)
                databases.back().agreements.push_back(line.substr(13));
            else if (!databases.empty() &&
                     (line == "olcMirrorMode: TRUE" || line == "olcMultiProvider: TRUE"))
                databases.back().mirror = true;
        }
        return databases;
    }

    // With `on`, the databases' agreements and mirror mode; without, the
    // removal of what they have.
    static std::string Ldif(const std::vector<Database>& databases, bool on)
    {
        std::string ldif;
        for (const Database& db : databases) {
            std::vector<std::string> mods;
            if (on || !db.agreements.empty()) {
                std::string mod = "replace: olcSyncrepl\n";
                for (const std::string& agreement : on ? db.agreements : std::vector<std::string>{})
                    mod += "olcSyncrepl: " + agreement + "\n";
                mods.push_back(mod);
            }
            if (db.mirror)
                mods.push_back(std::string("replace: olcMirrorMode\n") +
                               (on ? "olcMirrorMode: TRUE\n" : ""));
            // Mirror mode needs the agreements: it goes first and comes last.
            if (!on)
                std::reverse(mods.begin(), mods.end());
            ldif += "dn: " + db.dn + "\nchangetype: modify\n";
            for (size_t i = 0; i < mods.size(); ++i)
                ldif += (i == 0 ? "" : "-\n") + mods[i];
            ldif += "\n";
        }
        return ldif;
    }

    const ControllerPair& m_pair;
    std::vector<Database> m_databases;
};

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    return values[at];
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llError;
    std::unique_ptr<TestCore> core;
    CNUVConnectionPtr bundle;
    try {
        ControllerPair& pair = ControllerPair::Get();
        DirectoryLab& lab = pair.lab();
        lab.KadminLocal(std::string("addpol ") + kPolicy);
        core = StartLabCore(lab, labLdap | labKadmin);
        bundle = std::make_shared<CNUVConnection>(*core, NUVAuthAdminPassword, 0x303);
        bundle->kadm5();
        bundle->ldap();

        // The two servers replicate each other, as the tests set them up.
        pair.Replicate(*core);
        const auto dc2Has = [&](const std::string& uid) {
            return pair.Search2(kUsersDn, "(uid=" + uid + ")", "one", {"1.1"}) != "";
        };
        const auto dc2Log = [&] {
            const std::string log = ReadFile(pair.Dc2LogPath());
            return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        };
        const Agreements agreements(pair);
        // Per block: the seconds of each kind and their ratio; the delays
        // of the replicated users.
        std::vector<double> alone, replicated, ratios, delays, fromCall;
        for (int block = 0; block < kBlocks; ++block) {
            agreements.Remove();
            const Clock::time_point aloneStart = Clock::now();
            AddUsers(bundle, "ra", kFirstUid + kUsers, block);
            alone.push_back(Seconds(Clock::now() - aloneStart));
            const std::string last = "ra" + NumberedName("", (block + 1) * kBlockUsers - 1);
            if (dc2Has(last))
                throw std::runtime_error("dc2 replicated with its agreements taken away");
            agreements.Restore();
            // dc2 has caught up with the blocks so far before the clock runs.
            if (!WaitUntil([&] { return dc2Has(last); }, 180))
                throw std::runtime_error("dc2 did not catch up; its log ends:\n" + dc2Log());

            Watch watch(pair.Dc2Ldapi(), block * kBlockUsers, kBlockUsers);
            const Clock::time_point replicatedStart = Clock::now();
            std::vector<Clock::time_point> called;
            const std::vector<Clock::time_point> returned =
                AddUsers(bundle, "rb", kFirstUid, block, &called);
            replicated.push_back(Seconds(Clock::now() - replicatedStart));
            ratios.push_back(alone.back() / replicated.back());
            WaitUntil([&] { return watch.Seen() == kBlockUsers; }, 60);
            watch.Stop();
            const std::vector<Clock::time_point> seen = watch.Times();
            // The entry is written before the principal: it may be on dc2
            // before the add returns (a delay of 0), so the time from the
            // call is given too.
            for (int i = 0; i < kBlockUsers; ++i)
                if (seen[i] != Clock::time_point()) {
                    delays.push_back(std::max(0.0, Seconds(seen[i] - returned[i])));
                    fromCall.push_back(Seconds(seen[i] - called[i]));
                }
        }
        if (delays.size() != static_cast<size_t>(kUsers)) {
            std::printf("\nNo figure: %zu of %d users reached dc2\n", delays.size(), kUsers);
            status = EXIT_FAILURE;
        } else {
            std::printf("\n%d users made through the objects on dc1 in each of %d alternating "
                        "blocks of each kind (medians of the blocks):\n",
                        kBlockUsers, kBlocks);
            std::printf("  no replication configured%8.1f ms, %7.1f adds/s\n",
                        Median(alone) * 1e3, kBlockUsers / Median(alone));
            std::printf("  while dc2 replicates     %8.1f ms, %7.1f adds/s\n",
                        Median(replicated) * 1e3, kBlockUsers / Median(replicated));
            std::printf("Rate with / without replication (goal: at least 0.8): %.2f%s\n",
                        Median(ratios), AtLeast(Median(ratios), 0.8).c_str());
            std::printf("Delay from the add's return on dc1 to the entry on dc2: p50 %.1f ms, "
                        "p99 %.1f ms (goal: p99 at most 1000 ms), max %.1f ms%s\n",
                        Percentile(delays, 0.5) * 1e3, Percentile(delays, 0.99) * 1e3,
                        Percentile(delays, 1.0) * 1e3,
                        AtMost(Percentile(delays, 0.99), 1.0).c_str());
            std::printf("The same from the add's call: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                        Percentile(fromCall, 0.5) * 1e3, Percentile(fromCall, 0.99) * 1e3,
                        Percentile(fromCall, 1.0) * 1e3);
        }
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: the figures are inflated.\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    bundle.reset();
    core.reset();
    RestoreSignalHandlers();
    return status;
}
