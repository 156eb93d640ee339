// What the queues cost their readers once they are full, against the lab's
// slapd at its default limits (500 entries a search for the daemon's and
// the administrator's identities):
// - one pass of the task thread (in this process, as the lab host's daemon)
//   over 2,000 events it ran and 2,000 pending tasks of another host that it
//   met before, all made in one burst each and so within the margin the
//   passes list again: its searches (goal at most N/500 + 20, N the 4,000
//   records) and its time from the wake-up to its end, against its own
//   requests made bare, each a second after the run before as the pass is
//   (goal at most 3x), in alternating rounds: a connection of the LDAP
//   module bound anew with the daemon's login, as each pass binds its
//   own, the pass's searches as slapd logged them (base, scope, filter,
//   attributes) with every entry fetched, then the unbind (after the
//   clock, as the pass's own unbind comes after its end);
// - one CreateTask by the administrator with 1,999 finished tasks kept: the
//   entries that slapd sent it (goal at most 4,500: the history listed once
//   for the rotation, and once more to confirm a cut listing);
// - an idle pass (woken, nothing new) with 10,000 events run and 10,000
//   pending tasks of another host queued, against one with 1,000 of each,
//   measured in the same run, each after as many passes not measured
//   (goal: at most 3x);
// - an idle pass once a run of 10,000 ids handed out without records (a
//   host away for longer than the events are kept, say) has been given up
//   below 1,000 more of each, against the idle pass at 10,000 without it
//   (goal: at most 3x). The steady clock is put ahead past the wait.
// Fails only when it cannot measure.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "DirectoryLab.h"
#include "INUVLdapWrapper.h"
#include "LabCore.h"
#include "NDTaskThread.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "NUVStats.h"
#include "Sandbox.h"
#include "SteadyClockAhead.h"
#include "TestUtils.h"
#include "nuvd.h"

using namespace NUV;
using namespace nuvtest;

namespace {

const int kEach = 2000;     // events, and pending tasks of another host
const int kKept = 1999;     // finished tasks of the history
const int kRounds = 7;
const std::string kConfig = std::string("ou=nuv-config,") + DirectoryLab::kBaseDn;
const std::string kTasks = "ou=tasks," + kConfig;
const std::string kEvents = "ou=event-tasks," + kConfig;

double Seconds(const std::function<void()>& body)
{
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ends of the thread's passes, and how many events and tasks it was
// offered; every task is another host's.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
    int events = 0;
    int tasks = 0;

    void Await(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::minutes(30), [&] { return passes >= count; }))
            throw std::runtime_error("the task thread ended no pass");
    }
};
Watch g_watch;

bool Handle(INUVCore*, const std::string& action, const std::string&, CNUVCommand*, void* data)
{
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    if (action == "TaskPending") {
        static_cast<nuv_task_extra*>(data)->skipped = true;
        ++g_watch.tasks;
    } else if (action == "EventPending") {
        ++g_watch.events;
    } else {
        ++g_watch.passes;
        g_watch.changed.notify_all();
    }
    return true;
}

// `count` records below `container` made in one run of ldapmodify, with ids
// from `first` on, the domain's counter moved past them as the queueings
// that took the ids moved it; their DNs are added to `dns`.
void Records(const DirectoryLab& lab, const std::string& container, int first, int count,
             const std::string& type, const std::function<std::string(int)>& status,
             std::string& dns)
{
    std::string ldif;
    for (int i = first; i < first + count; ++i) {
        const std::string id = std::to_string(i);
        const std::string dn = ChildDn("x-nuv-id", id, container);
        ldif += "dn: " + dn + "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id +
                "\nx-nuv-task: " + type + "\nx-nuv-task-data: " + type + id +
                "\nx-nuv-status: " + status(i) + "\n\n";
        dns += dn + "\n";
    }
    lab.ModifyAsRootDn(ldif);
    const std::string counter = ChildDn(
        "documentIdentifier", container == kTasks ? "NUV/DOMAIN/NextTID" : "NUV/DOMAIN/NextEID",
        "ou=documents," + kConfig);
    unsigned long next = 0;
    std::istringstream entry(lab.Search(counter, "(objectClass=*)", "base", {"documentVersion"}));
    for (std::string line; std::getline(entry, line);)
        if (line.rfind("documentVersion: ", 0) == 0)
            strTou64(line.substr(17), next);
    if (next < static_cast<unsigned long>(first + count))
        lab.Modify("dn: " + counter + "\nchangetype: modify\nreplace: documentVersion\n"
                   "documentVersion: " + std::to_string(first + count) + "\n");
}

// Deletes the entries that exist of `dns`: more than the lab's own listings
// find.
void Delete(const DirectoryLab& lab, const std::string& dns)
{
    lab.LdapTool({"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H", lab.LdapiUri()}, dns);
}

// slapd's operations of `bundle` while `body` ran: up to a search that it
// sends afterwards, so that each of them has its result logged.
std::string OperationsOf(const DirectoryLab& lab, const CNUVConnectionPtr& bundle,
                         const std::function<void()>& body)
{
    bundle->ldap();
    const auto mark = lab.Mark();
    body();
    static int sentinels = 0;
    const std::string sentinel = "(cn=bench-sentinel-" + std::to_string(++sentinels) + ")";
    std::list<std::string> none;
    bundle->ldap()->Search(DirectoryLab::kBaseDn, sentinel, none, alsBase);
    return lab.SlapdStatsBefore(mark, sentinel);
}

// A search as slapd's stats lines give it.
struct LoggedSearch {
    std::string base;
    alSCOPE scope = alsBase;
    std::string filter;
    std::list<std::string> attrs;
};

// The searches of slapd's stats lines `stats`, in the order they came.
std::vector<LoggedSearch> SearchesLogged(const std::string& stats)
{
    std::vector<LoggedSearch> searches;
    // By "conn=<n> op=<n>": the attributes come on a line of their own.
    std::map<std::string, size_t> byOperation;
    std::istringstream lines(stats);
    for (std::string line; std::getline(lines, line);) {
        const size_t conn = line.find(" conn=");
        const size_t srch = line.find(" SRCH ");
        if (conn == std::string::npos || srch == std::string::npos || srch < conn)
            continue;
        const std::string operation = line.substr(conn + 1, srch - conn - 1);
        const std::string what = line.substr(srch + 6);
        if (what.rfind("base=\"", 0) == 0) {
            const size_t scope = what.find("\" scope=");
            const size_t filter = what.find(" filter=\"");
            if (scope == std::string::npos || filter == std::string::npos)
                throw std::runtime_error("slapd logged a search unread: " + line);
            LoggedSearch search;
            search.base = what.substr(6, scope - 6);
            search.scope = static_cast<alSCOPE>(std::atoi(what.c_str() + scope + 8));
            search.filter = what.substr(filter + 9, what.rfind('"') - filter - 9);
            byOperation[operation] = searches.size();
            searches.push_back(search);
        } else if (what.rfind("attr=", 0) == 0) {
            const auto found = byOperation.find(operation);
            if (found == byOperation.end())
                continue;
            std::istringstream names(what.substr(5));
            for (std::string name; names >> name;)
                searches[found->second].attrs.push_back(name);
        }
    }
    return searches;
}

// `searches` made bare on a connection of the LDAP module bound anew with
// the core's login, every entry fetched, then its unbind: what a pass that
// makes them must at least cost. The seconds up to the last entry fetched,
// as the pass's time ends at its trigger, before its unbind; `entries`
// gets the entries fetched.
double SearchBare(INUVCore& core, std::vector<LoggedSearch> searches, int& entries)
{
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<INUVLdapConnection> ldap = GetLdapConnection(core, NUVAuthKeytab, ncLdap);
    entries = 0;
    for (LoggedSearch& search : searches) {
        const std::shared_ptr<INUVLdapQuery> found =
            ldap->Search(search.base, search.filter, search.attrs, search.scope);
        if (!found)
            continue;
        found->First();
        for (std::shared_ptr<INUVLdapEntity> entry; found->Fetch(entry);)
            ++entries;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ldap->Disconnect();
    return seconds;
}

int EntriesSent(const std::string& operations)
{
    int entries = 0;
    for (size_t at = operations.find(" nentries="); at != std::string::npos;
         at = operations.find(" nentries=", at + 1))
        entries += std::atoi(operations.c_str() + at + 10);
    return entries;
}

// The entries slapd sent one CreateTask of the administrator with the
// history full.
int QueueingWithAFullHistory(const DirectoryLab& lab, INUVCore& core)
{
    std::string dns;
    Records(lab, kTasks, 1, kKept, "create-home",
            [](int i) { return i % 2 == 0 ? "1" : "-1"; }, dns);
    dns += ChildDn("x-nuv-id", std::to_string(kKept + 1), kTasks) + "\n";
    lab.Modify("dn: cn=task-settings," + kTasks +
               "\nchangetype: modify\nreplace: x-nuv-task-history\nx-nuv-task-history: " +
               std::to_string(kKept) + "\n\ndn: " +
               ChildDn("documentIdentifier", "NUV/DOMAIN/NextTID", "ou=documents," + kConfig) +
               "\nchangetype: modify\nreplace: documentVersion\ndocumentVersion: " +
               std::to_string(kKept + 1) + "\n");
    const auto bundle = std::make_shared<CNUVConnection>(core, NUVAuthAdminPassword, 0x301);
    CNUVDomain domain(bundle);
    if (!domain.Get("", 0, false))
        throw std::runtime_error("the domain does not load");
    std::string id;
    const int entries =
        EntriesSent(OperationsOf(lab, bundle, [&] { id = domain.CreateTask("bench", "new"); }));
    Delete(lab, dns);
    if (id != std::to_string(kKept + 1))
        throw std::runtime_error("the task was not queued (id '" + id + "')");
    return entries;
}

#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
// The sanitizer build only shows that the figure can be taken.
const int kIdleLeast = 100;
const int kIdleMost = 1000;
#else
const int kIdleLeast = 1000;
const int kIdleMost = 10000;
#endif

// The median times of a woken pass that meets nothing new.
struct IdleFigures {
    double least = 0;     // kIdleLeast events and tasks queued
    double most = 0;      // kIdleMost of each
    double givenUp = 0;   // kIdleMost of each, a run of kIdleMost missing ids given up, and
                          // kIdleLeast more of each above it
};

// The idle passes, as this host's daemon at the server's default limits,
// with kIdleLeast and then kIdleMost events that ran here and pending tasks
// of another host queued: the thread meets each record once, in the pass
// that follows its making. Then the run of missing ids, met, waited for and
// given up, below more of each. The records take the ids after `handedOut`,
// those of the queueings before: a record at an id that the host dealt with
// would be one queued anew after a set back, which the passes wait out and
// then take the bounds back for.
IdleFigures IdlePasses(const DirectoryLab& lab, INUVCore& core, int handedOut)
{
    std::string dns;
    const AtScopeExit gone([&] { Delete(lab, dns); });
    // Without the pause between wake-ups: the pass alone is measured.
    CNDTaskThread thread(core, -1, std::chrono::milliseconds(0));
    int passes = 0;
    const auto wake = [&] {
        {
            std::lock_guard<std::mutex> lock(g_watch.mutex);
            passes = g_watch.passes;
        }
        thread.DoProcessTasks();
        g_watch.Await(passes + 1);
    };
    // After a round that is not measured: slapd is still busy for a while
    // with a burst of writes before it (the records made, the marks that the
    // pass giving up a run deletes), which would weigh on the first rounds.
    const auto idle = [&] {
        std::vector<double> seconds;
        for (int round = 0; round < 2 * kRounds; ++round)
            seconds.push_back(Seconds(wake));
        return Median(std::vector<double>(seconds.begin() + kRounds, seconds.end()));
    };
    // From the `first`th id after those handed out.
    const auto queue = [&](int first, int count) {
        first += handedOut;
        Records(lab, kEvents, first, count, "idle", [](int) { return "0"; }, dns);
        Records(lab, kTasks, first, count, "elsewhere-idle", [](int) { return "0"; }, dns);
    };
    IdleFigures figures;
    // The pass that meets them, then passes that meet nothing new.
    queue(1, kIdleLeast);
    {
        std::lock_guard<std::mutex> lock(g_watch.mutex);
        passes = g_watch.passes;
    }
    thread.Start();
    g_watch.Await(passes + 1);
    figures.least = idle();
    queue(1 + kIdleLeast, kIdleMost - kIdleLeast);
    wake();
    figures.most = idle();
    // The counters hand the run's ids out: the records come above it.
    queue(1 + 2 * kIdleMost, kIdleLeast);
    wake();
    PutSteadyClockAhead(CNDQueueProgress::kGiveUp + std::chrono::seconds(10));
    wake();
    const std::string through = std::to_string(handedOut + 2 * kIdleMost + kIdleLeast);
    const std::string stamp = std::string("cn=nuvd-timestamp,cn=") + DirectoryLab::kServer +
                              ",ou=hosts," + DirectoryLab::kBaseDn;
    if (lab.Search(stamp, "(&(cn=nuvd-events-through " + through + ")(cn=nuvd-tasks-through " +
                              through + "))",
                   "base")
            .empty())
        throw std::runtime_error("the run of missing ids was not given up");
    figures.givenUp = idle();
    return figures;
}

} // namespace

int main(int, char**)
{
    int status = EXIT_SUCCESS;
    if (!EnterBenchLab(status))
        return status;
    CNUVLogProvider::GetLogProvider()->level = llError;
    // The thread goes before its core.
    std::unique_ptr<TestCore> core;
    std::unique_ptr<CNDTaskThread> thread;
    try {
        DirectoryLab& lab = DirectoryLab::Get();
        // The daemon's account, the installed server part, its run directory.
        std::ofstream("/etc/passwd", std::ios::app)
            << "nuvd:x:7001:7001::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream("/etc/group", std::ios::app) << "nuvd:x:7001:\n";
        std::ofstream("/usr/sbin/nuv-init");
        std::filesystem::create_directories("/var/run/nuv");
        CreateEvReconf();
        INUVStatProvider::GetStatProvider()->Init("NUVD_STATISTICS");
        core = StartLabCore(lab, labAllModules,
                            {{"NUVD_USER", "nuvd"},
                             {"SERVER_KEYTAB", DirectoryLab::kDaemonKeytab},
                             {"SERVER_POLLING_PERIOD", "600"}});
        for (const char* action : {"TaskPending", "EventPending", "TaskProcessing"})
            core->RegisterTrigger(action, "bench", Handle);

        const int entries = QueueingWithAFullHistory(lab, *core);

        std::string dns;
        Records(lab, kEvents, 1, kEach, "bench", [](int) { return "0"; }, dns);
        Records(lab, kTasks, 1, kEach, "elsewhere", [](int) { return "0"; }, dns);
        // The first pass meets them all.
        thread = std::make_unique<CNDTaskThread>(*core, -1);
        thread->Start();
        g_watch.Await(1);
        if (g_watch.events != kEach || g_watch.tasks != kEach)
            throw std::runtime_error("the first pass was offered " +
                                     std::to_string(g_watch.events) + " events and " +
                                     std::to_string(g_watch.tasks) + " tasks");

        std::vector<int> searches;
        // The requests of the last pass, as slapd logged them, and the
        // entries it sent them.
        std::vector<LoggedSearch> requests;
        int sent = 0;
        const auto pass = [&] {
            // Woken a second after the pass before, as a later queueing's
            // broadcast would: no daemon owes wake-ups back to back.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto mark = lab.Mark();
            int passes = 0;
            {
                std::lock_guard<std::mutex> lock(g_watch.mutex);
                passes = g_watch.passes;
            }
            const double seconds = Seconds([&] {
                thread->DoProcessTasks();
                g_watch.Await(passes + 1);
            });
            const std::string operations = lab.SlapdStatsSince(mark);
            searches.push_back(Occurrences(operations, " SRCH base="));
            requests = SearchesLogged(operations);
            sent = EntriesSent(operations);
            return seconds;
        };
        // The pass's requests made bare, as the pass before made them.
        const auto bare = [&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            int entries = 0;
            const double seconds = SearchBare(*core, requests, entries);
            if (entries != sent)
                throw std::runtime_error("the pass's searches made bare fetched " +
                                         std::to_string(entries) + " entries, where slapd sent "
                                         "the pass " + std::to_string(sent));
            return seconds;
        };
        // One pass not measured: the requests that the first round's floor
        // makes.
        pass();
        searches.clear();
        if (requests.empty())
            throw std::runtime_error("slapd logged no search of the pass");
        const std::vector<std::vector<double>> runs = Rounds(kRounds, {pass, bare});
        thread.reset();
        if (g_watch.events != kEach || g_watch.tasks != kEach)
            throw std::runtime_error("a pass ran or took again what it had met");
        Delete(lab, dns);
        const IdleFigures idle = IdlePasses(lab, *core, kEach);

        int most = 0;
        for (const int count : searches)
            most = std::max(most, count);
        std::printf("\nOne pass over %d events run and %d pending tasks of another host, all "
                    "within its margin (medians of %d rounds):\n",
                    kEach, kEach, kRounds);
        std::printf("  the pass, from its wake-up to its end          %8.1f ms\n",
                    Median(runs[0]) * 1e3);
        std::printf("  its requests made bare on a connection bound anew %8.1f ms (%zu searches)\n",
                    Median(runs[1]) * 1e3, requests.size());
        std::printf("Searches of one pass, the most of %d (goal: at most %d = N/500 + 20): %d%s\n",
                    kRounds, 2 * kEach / 500 + 20, most, AtMost(most, 2 * kEach / 500 + 20).c_str());
        std::printf("Ratio pass / its requests made bare (goal: at most 3): %.2f%s\n",
                    MedianRatio(runs[0], runs[1]),
                    OverFloor(MedianRatio(runs[0], runs[1]), 3).c_str());
        std::printf("Entries sent to one CreateTask with %d finished tasks kept (goal: at most "
                    "4,500): %d%s\n",
                    kKept, entries, AtMost(entries, 4500).c_str());
        std::printf("An idle pass with %d events run and %d pending tasks of another host "
                    "queued: %.1f ms; with %d of each (baseline): %.1f ms (medians of %d)\n",
                    kIdleMost, kIdleMost, idle.most * 1e3, kIdleLeast, idle.least * 1e3,
                    kRounds);
        std::printf("Ratio idle pass at %d / at %d (goal: at most 3): %.2f%s\n", kIdleMost,
                    kIdleLeast, idle.most / idle.least, AtMost(idle.most / idle.least, 3).c_str());
        std::printf("An idle pass once a run of %d missing ids below %d more of each is given "
                    "up: %.1f ms (median of %d)\n",
                    kIdleMost, kIdleLeast, idle.givenUp * 1e3, kRounds);
        std::printf("Ratio idle pass with the run given up / without at %d (goal: at most 3): "
                    "%.2f%s\n",
                    kIdleMost, idle.givenUp / idle.most, AtMost(idle.givenUp / idle.most, 3).c_str());
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
        std::printf("Not an optimized build without sanitizers: the pass's time is inflated "
                    "more than slapd's.\n");
#endif
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        status = EXIT_FAILURE;
    }
    thread.reset();
    core.reset();
    RestoreSignalHandlers();
    return status;
}
