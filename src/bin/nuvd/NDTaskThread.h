// The task process's worker: in passes it keeps the daemon's view of its
// link to the directory, prepares the local LDAP server's ticket cache on
// controllers and carries out the queued tasks and events of the domain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "INUVCore.h"
#include "NDKeptLogin.h"
#include "NDQueueProgress.h"
#include "NDQueueWriters.h"
#include "NUVCoreUtils.h"
#include "NUVThread.h"

namespace NUV {

class CNUVDocument;
class CNUVDomain;
class CNUVHost;
class CNUVTask;
class CNUVEvTask;

// The data of the triggers "TaskPending" and "EventPending": a handler of a
// task reports through valid, skipped and error.
struct nuv_task_extra {
    std::shared_ptr<CNUVConnection> connection;
    std::string id;
    std::string type;
    std::string data;
    std::string error;
    bool valid = false;
    bool skipped = false;
};

// Where the local LDAP server reads its Kerberos tickets on a controller:
// "/tmp/krb5cc_" and the uid of the account "openldap".
std::string LdapServerCachePath(uid_t openldap);

class CNDTaskThread : public CNUVAbstractThread {
public:
    // How often, at most, the process event starts a pass: the wake-ups of
    // a burst of "bc-do-tasks", whatever its size, merge into one pass a
    // second. And how often, at most, the reconfigure event reconfigures.
    static constexpr std::chrono::milliseconds kWakeInterval{1000};
    static constexpr std::chrono::seconds kReconfigureInterval{60};

    // `processEvent` is the eventfd that wakes a pass (the daemon's task
    // event); -1 makes one of the thread's own. `wakeInterval` is the least
    // time between the starts of two passes that the process event woke.
    CNDTaskThread(INUVCore& core, int processEvent,
                  std::chrono::milliseconds wakeInterval = kWakeInterval);
    ~CNDTaskThread() override;

    virtual void ShowUsage() const;

    // The thread's seven statistics counters, registered (again) by name.
    static void RegisterCounters();

    int DoProcessTasks();
    // Stops the thread (it ends the step it is in) and closes its events.
    void Release();
    // Tells the thread to stop and waits up to `limit` for its body to end:
    // false when it still runs then (a step waits on a server that does not
    // answer). Release still has to follow.
    bool StopWithin(std::chrono::milliseconds limit);

    bool IsValid() const { return m_valid; }
    bool IsSkipped() const { return m_skipped; }

    void PerformCacheRequest(std::shared_ptr<CNUVConnection> conn);
    // The passes over the queues, by id from the bound up to `next`, the id
    // that the domain's counter hands out next.
    void PerformPendingTasks(std::shared_ptr<CNUVConnection> conn, CNUVDomain& domain,
                             unsigned long next);
    void PerformPendingEvents(std::shared_ptr<CNUVConnection> conn, CNUVDomain& domain,
                              unsigned long next);

    // The actions by task and event type (NDTaskActions.cpp). A task action
    // reports through IsValid, IsSkipped and the error text; an event action
    // throws what fails.
    void CreateHome(std::shared_ptr<CNUVConnection> conn, const std::string& user);
    void ArchiveHome(const std::string& data);
    void UpdateKadm5ACLs(std::shared_ptr<CNUVConnection> conn);
    void ApplyKadm5ACLs(std::shared_ptr<CNUVConnection> conn);
    void RemoveDocument(const std::string& name);
    void RemoveLdapProvider(std::shared_ptr<CNUVConnection> conn, const std::string& data);
    void KickUser(std::shared_ptr<CNUVConnection> conn, const std::string& user);
    void RestartService(std::shared_ptr<CNUVConnection> conn, const std::string& unit);
    void CheckDocument(std::shared_ptr<CNUVConnection> conn, const std::string& name);
    void CheckDocument(std::shared_ptr<CNUVDocument> doc);
    void CheckDocuments(std::shared_ptr<CNUVConnection> conn);
    // The host's reconfiguration after a change of the domain controller.
    // `announced`: asked for by the reconfigure event, which anybody's
    // datagram writes; unless the network names another controller than the
    // one configured, the client is refreshed only when the trusted domains
    // it takes from the directory have changed since this object's last
    // such refresh (or it has made none).
    void Reconfigure(std::shared_ptr<CNUVConnection> conn, bool announced = false);
    // The outcome text of the last task action.
    const std::string& ErrorText() const { return m_error; }

protected:
    void Execute() override;
    void DoTerminate() override;

private:
    // What a pass keeps between passes besides the members.
    struct PassState {
        unsigned period = 60;
        unsigned cacheRefresh = 600;
        time_t lastPass = 0;
        time_t lastCacheRequest = 0;
        bool lost = false;
        bool dcCheckPending = false;
        // The wait before this pass ended for a wake-up, not the period.
        bool woken = false;
    };

    // The body's passes, until the thread is told to stop.
    void RunPasses();
    // Tells StopWithin that the body has ended.
    void EndBody();
    // One pass; throws what its own guards leave.
    void Pass(PassState& state, std::shared_ptr<CNUVConnection>& conn);
    // Connects the pass and loads the domain and this host; on a failure
    // the connection is left disconnected.
    void ConnectionStep(PassState& state, std::shared_ptr<CNUVConnection>& conn,
                        CNUVDomain& domain, const std::shared_ptr<CNUVHost>& host);
    void AnnouncePrimary(PassState& state, std::shared_ptr<CNUVConnection>& conn);
    void Process(PassState& state, std::shared_ptr<CNUVConnection>& conn, CNUVDomain& domain,
                 CNUVHost& host);
    // Logs the pass's bundle in as this host's daemon, with its keytab, on
    // the login kept from the passes before while it serves.
    void Bind(const std::shared_ptr<CNUVConnection>& conn);
    void LogIn(const std::shared_ptr<CNUVConnection>& conn);
    // Where a pass would begin a login or a bind: once the thread has been
    // told to stop, it ends the pass instead.
    void StopPoint();
    // Waits up to `timeoutMs` for one of the events and handles those that
    // came; false when the wait ended without one.
    bool Wait(int timeoutMs, const std::shared_ptr<CNUVConnection>& conn);
    // After the process event: waits out the rest of the wake interval
    // since the pass began (the terminate event ends it), then takes the
    // wake-ups that came meanwhile.
    void PaceWakeUp();
    // The reconfigure event's work, once its interval allows: true when it
    // was done.
    bool ReconfigureWhenDue(const std::shared_ptr<CNUVConnection>& conn);
    // The ticket cache of the local LDAP server.
    void PrepareLdapServerCache(const std::string& keytab);
    // The outcome of a task action: failed with `text`, logged at Error.
    void Fail(const std::string& text);
    // Restarts kadmind once per settings load, so that it reads its ACL.
    void ProbeKadminReload();

    // The built-in action of a task or an event type, when it has one: true
    // when it ran. A task action reports through the outcome members; after
    // one that `reloads` the record is read again.
    bool RunTaskAction(std::shared_ptr<CNUVConnection> conn, const std::string& type,
                       const std::string& data, bool& reloads);
    bool RunEventAction(std::shared_ptr<CNUVConnection> conn, const std::string& type,
                        const std::string& data);
    // The outcome of a task without a built-in action: "TaskPending".
    void OfferTask(std::shared_ptr<CNUVConnection> conn, CNUVTask& task, const std::string& type,
                   const std::string& data);
    void RunTask(std::shared_ptr<CNUVConnection> conn, std::unique_ptr<CNUVTask>& task,
                 const std::string& id);
    // Offers the task read and records its outcome: false when it, and
    // what follows it, waits for the next pass (its handler lost the
    // connection).
    bool TakeTask(const std::shared_ptr<CNUVConnection>& conn, std::unique_ptr<CNUVTask>& task,
                  const std::string& id);
    // The same for a task of the listing of every pending one, read first.
    bool TakeListedTask(const std::shared_ptr<CNUVConnection>& conn,
                        std::unique_ptr<CNUVTask>& task, const std::string& id);
    // Runs the event read, whose key is `key`, and records it as run
    // (`inRow`: every id before it was dealt with): false as TakeTask.
    bool RunEvent(const std::shared_ptr<CNUVConnection>& conn, std::unique_ptr<CNUVEvTask>& event,
                  const std::string& id, const std::string& key, bool inRow);
    // True, with one line that names the record and its writer, when a
    // member host's daemon made `record` or changed it last: the record is
    // then not run, and its writer's mark is left as it is.
    bool WrittenByMember(const std::shared_ptr<CNUVConnection>& conn, const CNUVTask& record,
                         const char* kind);
    // Records an item failed. Only a controller marks an event: every host
    // runs it, and another host could not tell a member's mark from a
    // member's rewrite of the record. It marks the event only while the
    // record is as it was read (`read`, its lastChange()) before it ran.
    void MarkFailed(CNUVTask& task, const std::string& text, const std::string& read);
    void MarkFailed(CNUVEvTask& event, const std::string& text, const std::string& read);
    // Once a process, at its first connected pass: SSSD's configuration as a
    // login would write it, and on a member whether the directory keeps its
    // daemon to marking its tasks.
    void StartChecks(const std::shared_ptr<CNUVConnection>& conn, CNUVDomain& domain);

    // An item whose handler lost the connection last, and how often in a
    // row it was offered so.
    struct HeldItem {
        std::string id;
        unsigned offers = 0;
    };
    // After the handler of `record` lost the connection: true while the
    // item stays for a later pass, which this pass must not pass over; once
    // it was offered its share in a row it is recorded failed with `lost`,
    // on the bundle bound anew, and false lets the pass go on.
    template <typename Record>
    bool KeepLostItem(HeldItem& held, const std::shared_ptr<CNUVConnection>& conn,
                      std::unique_ptr<Record>& record, const std::string& id,
                      const std::string& lost);

    INUVCore& m_core;
    // Who wrote the records a pass reads; whether this host is a controller.
    CNDQueueWriters m_writers{m_core};
    bool m_controls = false;
    bool m_startChecked = false;
    std::string m_error;
    bool m_valid = false;
    bool m_skipped = false;
    bool m_ownsProcessEvent = false;
    int m_processEvent = -1;
    int m_terminateEvent = -1;
    // The thread that runs the passes; the body has returned, which
    // StopWithin waits for.
    std::atomic<std::thread::id> m_body{};
    std::mutex m_bodyLock;
    std::condition_variable m_bodyEnded;
    bool m_bodyDone = false;
    // What this host ran of the queues and whence the passes list them.
    CNDQueueProgress m_progress;
    // The tasks that this process took, by id: one skipped here stays
    // pending, and the listing of every pending task would offer it again.
    std::set<unsigned long> m_processedTasks;
    // Until a process's first task pass got through the listing of every
    // pending task.
    bool m_listAllTasks = true;
    // When the last pass stored the stamp.
    std::optional<std::chrono::steady_clock::time_point> m_lastStore;
    time_t m_lastDocumentCheck = 0;
    time_t m_lastRotation = 0;
    HeldItem m_heldEvent;
    HeldItem m_heldTask;
    // Who the passes log in as: this host's daemon, and its keytab.
    std::string m_principal;
    std::string m_keytab;
    // The core's login has bound a pass to the directory.
    bool m_loginBound = false;
    CNDKeptLogin m_keptLogin;
    std::chrono::milliseconds m_wakeInterval;
    std::chrono::steady_clock::time_point m_passBegan{};
    // A reconfiguration asked for, and when the last one was done.
    bool m_reconfigureAsked = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastReconfigure;
    // The trusted domains that the last announced refresh of the client
    // took; none before the first.
    std::optional<std::string> m_refreshedTrusted;

    static unsigned long m_idxTasks;
    static unsigned long m_idxTaskErrors;
    static unsigned long m_idxEvents;
    static unsigned long m_idxEventErrors;
    static unsigned long m_idxKadminAclApplies;
    static unsigned long m_idxCreateHome;
    static unsigned long m_idxArchiveHome;
};

} // namespace NUV
