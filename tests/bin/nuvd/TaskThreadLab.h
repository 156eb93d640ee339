// The fixture of the lab programs that run the task thread in-process on the
// lab host, as this host's daemon and as the daemon of a backup controller
// and of a member: a core with the real modules and the recording "nuv-rpc"
// stand-in, the triggers that the thread fires counted, a clock of the
// thread's own, and the queues' records as the directory objects or a bulk
// script make them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NDTaskThread.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVObjects.h"
#include "NUVRpcUtils.h"
#include "NUVStats.h"
#include "NUVTask.h"
#include "TestUtils.h"
#include "nuvd.h"

namespace nuvtest {

using namespace std::chrono_literals;

inline const std::string kConfig = std::string("ou=nuv-config,") + DirectoryLab::kBaseDn;

// How far this process's clock, the task thread's host's, is ahead of the
// server's: the time() of TaskThreadLab.cpp serves the whole program in
// place of the C library's, the thread's and its libraries' calls included.
extern std::atomic<long> g_clockAhead;

class ClockAhead {
public:
    explicit ClockAhead(long seconds) { g_clockAhead = seconds; }
    ~ClockAhead() { g_clockAhead = 0; }
    ClockAhead(const ClockAhead&) = delete;
    ClockAhead& operator=(const ClockAhead&) = delete;
};

// The time of the server's clock (the lab's slapd runs on this machine).
time_t RealNow();
inline const std::string kMarker = "/var/run/nuv/conn.alive";
constexpr uid_t kNuvdUid = 7001;

// The triggers that the thread fires, counted, with a test's say in
// "TaskPending" and "EventPending". One at a time.
class ThreadWatch {
public:
    explicit ThreadWatch(NUV::INUVCore& core) : m_core(core)
    {
        s_current = this;
        for (const char* action : kActions)
            m_core.RegisterTrigger(action, "test:watch", Handle);
    }
    ~ThreadWatch()
    {
        for (const char* action : kActions)
            m_core.UnregisterTrigger(action, "test:watch", Handle);
        s_current = nullptr;
    }
    ThreadWatch(const ThreadWatch&) = delete;
    ThreadWatch& operator=(const ThreadWatch&) = delete;

    int Count(const std::string& action) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_counts.find(action);
        return found == m_counts.end() ? 0 : found->second;
    }
    // Until the thread has ended `passes` connected passes in all.
    bool AwaitPasses(int passes, std::chrono::seconds limit = 20s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, nuvtest::Scaled(limit),
                                  [&] { return m_counts["TaskProcessing"] >= passes; });
    }
    // Until `action` was fired `times` times in all.
    bool Await(const std::string& action, int times, std::chrono::seconds limit = 20s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, nuvtest::Scaled(limit),
                                  [&] { return m_counts[action] >= times; });
    }
    // The task thread, as the kernel names it (/proc/self/task/<id>): the
    // thread that fired the last "TaskProcessing"; 0 before the first.
    pid_t PassThread() const { return m_passThread; }
    std::vector<std::string> Offered(const std::string& action) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_offered.find(action);
        return found == m_offered.end() ? std::vector<std::string>() : found->second;
    }

    // Set before the thread starts: the say of a handler of the thread.
    std::function<void(NUV::nuv_task_extra&)> onTask;
    std::function<void(NUV::nuv_task_extra&)> onEvent;

private:
    static constexpr const char* kActions[] = {"TaskProcessing", "CachePending", "TaskPending",
                                               "EventPending", "ConnectionLost",
                                               "ConnectionRestored"};

    static bool Handle(NUV::INUVCore*, const std::string& action, const std::string&,
                       NUV::CNUVCommand*, void* data)
    {
        ThreadWatch& watch = *s_current;
        if (action == "TaskPending" || action == "EventPending") {
            auto& extra = *static_cast<NUV::nuv_task_extra*>(data);
            const auto& say = action == "TaskPending" ? watch.onTask : watch.onEvent;
            if (say)
                say(extra);
            std::lock_guard<std::mutex> lock(watch.m_mutex);
            watch.m_offered[action].push_back(extra.id);
        }
        if (action == "TaskProcessing")
            watch.m_passThread = gettid();
        {
            std::lock_guard<std::mutex> lock(watch.m_mutex);
            ++watch.m_counts[action];
        }
        watch.m_changed.notify_all();
        return true;
    }

    static ThreadWatch* s_current;
    NUV::INUVCore& m_core;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, int> m_counts;
    std::map<std::string, std::vector<std::string>> m_offered;
    std::atomic<pid_t> m_passThread{0};
};


inline std::string RecordDn(const char* container, const std::string& id)
{
    return "x-nuv-id=" + id + "," + container + "," + kConfig;
}

// A member host of the lab domain, whose daemon's key the tests write with
// (its principal has a password), and the entry its daemon binds as.
inline const std::string kMember = "pc1.lab.test";
inline const std::string kMemberDaemon = "nuvd/" + kMember;
inline const char* const kMemberPassword = "lab-pc1-daemon-pw";
inline const std::string kMemberDaemonDn =
    "uid=" + kMemberDaemon + ",ou=users," + DirectoryLab::kBaseDn;

// A mark that this host's daemon keeps below the host's entry.
inline std::string HostMarkDn(const std::string& name)
{
    return "cn=" + name + ",cn=" + DirectoryLab::kServer + ",ou=hosts," + DirectoryLab::kBaseDn;
}

class TaskThreadTest : public LabCoreTest {
protected:
    static void SetUpTestSuite()
    {
        NUV_REQUIRE_LAB();
        DirectoryLab::Get();
        static bool prepared = false;
        if (prepared)
            return;
        prepared = true;
        // The daemon account, the installed server part, the run directory.
        std::ofstream("/etc/passwd", std::ios::app)
            << "nuvd:x:" << kNuvdUid << ":" << kNuvdUid << "::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream("/etc/group", std::ios::app) << "nuvd:x:" << kNuvdUid << ":\n";
        std::ofstream("/usr/sbin/nuv-init");
        std::filesystem::create_directories("/var/run/nuv");
        NUV::CreateEvReconf();
        NUV::INUVStatProvider::GetStatProvider()->Init("NUVD_STATISTICS");
    }

    void SetUp() override
    {
        LabCoreTest::SetUp();
        if (lab == nullptr)
            return;
        ResetQueues();
        unlink(kMarker.c_str());
    }
    void TearDown() override
    {
        thread.reset();
        watch.reset();
        g_clockAhead = 0;
        if (lab != nullptr) {
            ResetQueues();
            SetServerFlags("[PCF]");
        }
        LabCoreTest::TearDown();
    }

    // The role of this host, the domain's server, by its flags: "[PCF]" the
    // primary controller, "[C]" a backup controller, "[]" a member.
    void SetServerFlags(const std::string& flags) const
    {
        lab->Modify(std::string("dn: cn=") + DirectoryLab::kServer + ",ou=hosts," +
                    DirectoryLab::kBaseDn +
                    "\nchangetype: modify\nreplace: x-nuv-host-flags\nx-nuv-host-flags: " + flags +
                    "\n");
    }

    // This host's clock a second on, as a hand on the directory (a counter
    // set, a restore) takes at least: what is queued after it carries
    // another producer's time than what was queued before, as it does in a
    // domain.
    static void ASecondLater() { ++g_clockAhead; }

    // A core for this host's daemon with `settings`.
    void StartDaemonCore(std::map<std::string, std::string> settings = {})
    {
        thread.reset();
        watch.reset();
        settings.emplace("NUVD_USER", "nuvd");
        settings.emplace("SERVER_KEYTAB", DirectoryLab::kDaemonKeytab);
        settings.emplace("SERVER_POLLING_PERIOD", "600");
        StartCore(labAllModules, settings);
        watch = std::make_unique<ThreadWatch>(*core);
    }
    // Without the daemon's pause between two woken passes: the tests wake
    // the passes they need one after another (the pause is the daemon's
    // test's, below).
    void StartThread(std::chrono::milliseconds wakeInterval = 0ms)
    {
        thread = std::make_unique<NUV::CNDTaskThread>(*core, -1, wakeInterval);
        thread->Start();
    }
    // One more pass, woken as "bc-do-tasks" wakes it, and awaited.
    void NextPass(std::chrono::seconds limit = 20s)
    {
        const int done = watch->Count("TaskProcessing");
        thread->DoProcessTasks();
        ASSERT_TRUE(watch->AwaitPasses(done + 1, limit));
    }
    // The thread ended, and a new one through its first pass: a restart.
    void RestartThread(std::chrono::seconds limit = 20s)
    {
        const int passes = watch->Count("TaskProcessing");
        thread.reset();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(passes + 1, limit));
    }

    // Queued as the directory objects queue them.
    std::string Task(const std::string& type, const std::string& data = "")
    {
        NUV::CNUVDomain domain(AdminBundle(kDirectFlags));
        EXPECT_TRUE(domain.Get("", 0, false));
        return domain.CreateTask(type, data);
    }
    std::string Event(const std::string& type, const std::string& data = "")
    {
        NUV::CNUVDomain domain(AdminBundle(kDirectFlags));
        EXPECT_TRUE(domain.Get("", 0, false));
        return domain.RaiseEvent(type, data);
    }
    // A record added raw, with the id as given; the domain's counter is
    // moved past it, as the queueing that took the id from it moves it.
    void RawRecord(const char* container, const std::string& id, const std::string& type,
                   const std::string& status = "0", const std::string& extra = "")
    {
        lab->ModifyAsRootDn("dn: " + RecordDn(container, id) +
                            "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + id +
                            "\nx-nuv-task: " + type + "\nx-nuv-status: " + status + "\n" + extra);
        CounterPast(container, id);
    }
    // The counter of the ids of `container`'s records past `id`, when it
    // is not already.
    void CounterPast(const char* container, const std::string& id) const
    {
        unsigned long number = 0;
        if (!NUV::strTou64(id, number) || NUV::u64Tostr(number) != id)
            return;
        const std::string dn =
            std::string("documentIdentifier=NUV/DOMAIN/") +
            (std::string(container) == "ou=tasks" ? "NextTID" : "NextEID") + ",ou=documents," +
            kConfig;
        unsigned long next = 0;
        NUV::strTou64(Value(dn, "documentVersion"), next);
        if (next > number)
            return;
        lab->Modify("dn: " + dn + "\nchangetype: modify\nreplace: documentVersion\n"
                    "documentVersion: " + std::to_string(number + 1) + "\n");
    }
    // One made at `at` by the server's clock.
    void RawRecordMadeAt(const char* container, const std::string& id, const std::string& type,
                         time_t at)
    {
        RawRecord(container, id, type, "0",
                  "createTimestamp: " + NUV::TimeToGeneralizedTime(at) + "\n");
    }
    // `count` records of `type` made at once, as a bulk script makes them
    // (one run of ldapmodify), with the ids from `first` on.
    std::vector<std::string> BulkRecords(const char* container, int first, int count,
                                         const std::string& type)
    {
        std::string ldif;
        std::vector<std::string> ids;
        for (int id = first; id < first + count; ++id) {
            ids.push_back(std::to_string(id));
            ldif += "dn: " + RecordDn(container, ids.back()) +
                    "\nobjectClass: x-nuv-task-object\nx-nuv-id: " + ids.back() +
                    "\nx-nuv-task: " + type + "\nx-nuv-status: 0\n\n";
        }
        lab->ModifyAsRootDn(ldif);
        CounterPast(container, ids.back());
        return ids;
    }
    // Deletes those of the entries that exist: more than the lab's own
    // listings find, which slapd cuts at its size limit as well.
    void DeleteEntries(const std::vector<std::string>& dns) const
    {
        std::string input;
        for (const std::string& dn : dns)
            input += dn + "\n";
        lab->LdapTool({"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H", lab->LdapiUri()},
                      input);
    }
    // Records and the marks of this host's daemon for them.
    void DeleteRecordsAndMarks(const char* container, const std::vector<std::string>& ids) const
    {
        std::vector<std::string> dns;
        for (const std::string& id : ids) {
            dns.push_back(RecordDn(container, id));
            dns.push_back(HostMarkDn("nuvd-event-" + id));
        }
        DeleteEntries(dns);
    }
    // A named timestamp below this host's entry, written through the helper
    // that the daemons, this one and the one before it, write theirs with.
    void WriteHostTimestamp(const std::string& name, time_t value)
    {
        NUV::CNUVHost host(AdminBundle(kDirectFlags));
        ASSERT_TRUE(host.Get(DirectoryLab::kServer, 0, false));
        NUV::SetNUVTimestamp(host, name, value);
    }
    // Sets the lab's rule `index` of the daemons' rights: `access` to `attrs`
    // of the entries whose DN is `prefix` before the base. For every daemon,
    // or, with `ownHost`, for the daemon of the host whose name the
    // prefix's first group matches (its host entry's cn), as the lab gives
    // the rights below the host entries.
    void DaemonAccess(int index, const std::string& prefix, const std::string& attrs,
                      const std::string& access, bool ownHost = false) const
    {
        const std::string rule = "{" + std::to_string(index) + "}";
        const std::string base = DirectoryLab::kBaseDn;
        const std::string by = ownHost ? "dn.exact,expand=\"uid=nuvd/$1,ou=users," + base + "\""
                                       : "dn.regex=\"^uid=nuvd/[^,]+,ou=users," + base + "$\"";
        lab->Modify(std::string("dn: ") + DirectoryLab::kDatabaseDn +
                    "\nchangetype: modify\ndelete: olcAccess\nolcAccess: " + rule +
                    "\n-\nadd: olcAccess\nolcAccess: " + rule + "to dn.regex=\"^" + prefix + base +
                    "$\"" + attrs + " by " + by + " " + access + " by * break\n");
    }
    // The member host kMember, flagged for nothing, and its daemon's
    // principal, until the seed goes.
    std::unique_ptr<LabSeed> MemberHost() const
    {
        auto seed = std::make_unique<LabSeed>(*lab);
        seed->Host(kMember, "");
        seed->Principal(kMemberDaemon, kMemberPassword);
        return seed;
    }
    // `ldif` written with the member's daemon key: the result code. Not
    // while the thread binds.
    int AsMember(const std::string& ldif) const
    {
        return lab->ModifyAs(kMemberDaemon, kMemberPassword, ldif);
    }
    // The rule of the queues of the versions before, which let every
    // daemon write every record and both containers, in front of the lab's
    // own, as a domain has it that added the new rules behind it; until the
    // guard goes. `target` narrows it to the entries whose DN it matches
    // before ",ou=nuv-config".
    std::unique_ptr<AtScopeExit> EarlierQueueRule(
        const std::string& target = "(x-nuv-id=[^,]+,)?ou=(event-)?tasks") const
    {
        const std::string base = DirectoryLab::kBaseDn;
        const std::string database =
            std::string("dn: ") + DirectoryLab::kDatabaseDn + "\nchangetype: modify\n";
        lab->Modify(database + "add: olcAccess\nolcAccess: {3}to dn.regex=\"^" + target +
                    ",ou=nuv-config," + base + "$\" by dn.regex=\"^uid=nuvd/[^,]+,ou=users," +
                    base + "$\" write by * break\n");
        return std::make_unique<AtScopeExit>(
            [this, database] { lab->Modify(database + "delete: olcAccess\nolcAccess: {3}\n"); });
    }
    // The server's time of the last write of the stamp set to `at`, as a
    // controller whose clock is off writes it.
    void StampWrittenAt(time_t at) const
    {
        lab->ModifyAsRootDn("dn: " + HostMarkDn("nuvd-timestamp") +
                            "\nchangetype: modify\nreplace: modifyTimestamp\nmodifyTimestamp: " +
                            NUV::TimeToGeneralizedTime(at) + "\n");
    }
    // The names of this host's stamp entry replaced by `names`, as a
    // controller that lacks its later writes, or a directory set back,
    // shows them.
    void StampNames(const std::vector<std::string>& names) const
    {
        std::string ldif =
            "dn: " + HostMarkDn("nuvd-timestamp") + "\nchangetype: modify\nreplace: cn\n";
        for (const std::string& name : names)
            ldif += "cn: " + name + "\n";
        lab->ModifyAsRootDn(ldif);
    }
    // From here the server's clock runs `by` behind: each write of the
    // stamp carries its time, and so does the event `id` that it makes;
    // then `passes` passes.
    void PassesOfAClockBehind(time_t by, const std::string& id, int passes)
    {
        StampWrittenAt(RealNow() - by);
        RawRecordMadeAt("ou=event-tasks", id, "tm-event", RealNow() - by);
        for (int pass = 0; pass < passes; ++pass) {
            NextPass();
            StampWrittenAt(RealNow() - by);
        }
    }
    time_t CreatedOf(const char* container, const std::string& id)
    {
        return NUV::GeneralizedTimeToTime(Value(RecordDn(container, id), "createTimestamp"));
    }
    std::string Status(const std::string& id) { return Value(RecordDn("ou=tasks", id), "x-nuv-status"); }
    std::string ErrorOf(const std::string& id)
    {
        return Value(RecordDn("ou=tasks", id), "x-nuv-err-desc");
    }
    int Broadcasts(const std::string& name)
    {
        int count = 0;
        for (const std::string& sent : Rpc().broadcasts)
            count += sent == name;
        return count;
    }

    std::unique_ptr<ThreadWatch> watch;
    std::unique_ptr<NUV::CNDTaskThread> thread;
};

} // namespace nuvtest
