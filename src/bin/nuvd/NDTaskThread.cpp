// The task thread of the daemon's task process: its passes over the
// domain's events and tasks, the connection marker, the local LDAP server's
// ticket cache and the rotation of old records.
#include "NDTaskThread.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "INUVLdapWrapper.h"
#include "NDKeptLogin.h"
#include "NUVConvert.h"
#include "NUVDomain.h"
#include "NUVFd.h"
#include "NUVFileInternal.h"
#include "NUVFileSystem.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLdapText.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "NUVProcess.h"
#include "NUVRpcUtils.h"
#include "NUVStats.h"
#include "NUVTask.h"
#include "NUVUtils.h"
#include "nuvd.h"

namespace NUV {

namespace {

constexpr unsigned kFlagsKeytabPass = 0x301;
constexpr unsigned long kLogPidTwice = 5;
constexpr time_t kRotationPeriod = 1800;
// The first wait after a failed pass; it doubles up to the polling period.
constexpr unsigned kFirstRetrySeconds = 1;
// How often an event or a task whose handler loses the connection is
// offered in a row before it is recorded failed and passed: its side
// effects (restarts, reconfigurations) must not repeat for ever, nor every
// later item wait behind it.
constexpr unsigned kLostOffers = 3;
const char* const kLdapServerAccount = "openldap";
const char* const kReplicationPrincipal = "sync/replication";
const char* const kSssdConf = "/etc/sssd/sssd.conf";

// Thrown where a pass that has been told to stop would log in or bind: it
// ends the pass, past the guards that report a failed step (none failed).
struct PassStopped {};

unsigned PeriodSetting(INUVCore& core, const char* key, unsigned fallback)
{
    const std::string value = core.SettingsValue(key);
    unsigned period = fallback;
    if (!str2u(value, period)) {
        NUV_LOG(llWarning, NUV_CORE_TEXT("Configuration parameter '%s' has invalid value '%s'."),
                key, value.c_str());
        period = fallback;
    }
    return period;
}

bool Readable(const pollfd& entry) { return (entry.revents & (POLLIN | POLLERR)) != 0; }

void Drain(int fd)
{
    eventfd_t count = 0;
    eventfd_read(fd, &count);
}

bool Connected(const std::shared_ptr<CNUVConnection>& conn) { return conn && conn->IsConnected(); }

// When the server made the listed record.
time_t CreatedOnServer(const nuv_queued_record& record, const char* kind)
{
    return ServerTime(record.created, "createTimestamp", kind, record.id);
}

// Whether the server made a task in the second `when`.
bool TaskMadeAt(INUVCore& core, const std::shared_ptr<CNUVConnection>& conn, time_t when)
{
    std::list<std::string> attrs = {"x-nuv-id"};
    const std::shared_ptr<INUVLdapQuery> found = conn->ldap()->Search(
        std::string(kKindTask.container) + "," + core.SettingsValue("DOMAIN_DN"),
        NUV_FMT("(&(objectClass=x-nuv-task-object)(createTimestamp=%s))",
                TimeToGeneralizedTime(when).c_str()),
        attrs, alsOneLevel);
    std::shared_ptr<INUVLdapEntity> entry;
    return found && found->Fetch(entry);
}

// Every event by id, with its creation time: the first pass after an
// earlier daemon's derives its bound from them. Ids that are no number are
// never run.
std::map<unsigned long, time_t> EveryEvent(CNUVDomain& domain)
{
    std::list<nuv_queued_record> listed;
    domain.ListEventsSince(listed, 0);
    std::map<unsigned long, time_t> events;
    for (const nuv_queued_record& record : listed) {
        unsigned long id = 0;
        if (strTou64(record.id, id) && u64Tostr(id) == record.id && id != 0)
            events[id] = CreatedOnServer(record, _("event"));
    }
    return events;
}

std::vector<std::string> IdTexts(const std::vector<unsigned long>& ids)
{
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (const unsigned long id : ids)
        texts.push_back(u64Tostr(id));
    return texts;
}

// The keys of the records of `queue`: all of them, or those among the ids
// `among` (one search).
std::map<unsigned long, std::string> QueueKeys(CNUVDomain& domain, CNDQueueProgress::Queue queue,
                                               const std::vector<unsigned long>* among)
{
    std::list<nuv_queued_record> listed;
    std::vector<std::string> ids;
    if (among != nullptr)
        ids = IdTexts(*among);
    if (queue == CNDQueueProgress::kEvents)
        domain.ListEventKeys(listed, among != nullptr ? &ids : nullptr);
    else
        domain.ListTaskKeys(listed, among != nullptr ? &ids : nullptr);
    std::map<unsigned long, std::string> keys;
    for (const nuv_queued_record& record : listed) {
        unsigned long id = 0;
        if (strTou64(record.id, id) && u64Tostr(id) == record.id)
            keys[id] = record.key;
    }
    return keys;
}

// What changes at every write of the counter `counter` (NextEID, NextTID),
// even one that takes it back to a value it held before: its entry's change
// sequence number; "" where it cannot be read.
std::string CounterWritten(INUVCore& core, const std::shared_ptr<CNUVConnection>& conn,
                           const char* counter)
{
    std::list<std::string> attrs = {"entryCSN"};
    const std::shared_ptr<INUVLdapQuery> found = conn->ldap()->Search(
        ChildDn("documentIdentifier", std::string("NUV/DOMAIN/") + counter,
                std::string(kKindDocument.container) + "," + core.SettingsValue("DOMAIN_DN")),
        "(objectClass=*)", attrs, alsBase);
    std::shared_ptr<INUVLdapEntity> entry;
    if (found)
        found->First();
    if (!found || !found->Fetch(entry))
        return "";
    return entry->ValByAttr("entryCSN", true);
}

// The ids of a queue's records, each with whether it is to be read: those
// of `toRead`, listed after `all` so that a record made between the two
// listings is read rather than taken for one that is not there.
std::map<unsigned long, bool> QueueIds(const std::list<std::string>& all,
                                       const std::list<std::string>& toRead)
{
    std::map<unsigned long, bool> ids;
    for (const std::list<std::string>* listed : {&all, &toRead})
        for (const std::string& id : *listed) {
            unsigned long number = 0;
            if (strTou64(id, number) && u64Tostr(number) == id)
                ids[number] = listed == &toRead;
        }
    return ids;
}

// The account's ids; false when there is none.
bool UserIds(const std::string& name, uid_t& uid, gid_t& gid)
{
    if (name.empty())
        return false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

// A private directory beside the cache, for kinit to write the new cache
// into: only root can put anything there, so nothing a local user planted
// is followed or taken. It goes with the files left in it; a directory that
// a local user made at the cache's path and that was swapped or moved into
// it keeps it while that directory is not empty.
class CacheWorkDir {
public:
    explicit CacheWorkDir(const std::string& cache)
    {
        std::string pattern = cache + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to create directory '%s'."),
                                    pattern.c_str()),
                            "");
        m_dir = pattern;
    }
    ~CacheWorkDir()
    {
        for (const std::string& path : {file(), aside()})
            if (unlink(path.c_str()) != 0 && errno == EISDIR)
                rmdir(path.c_str());
        rmdir(m_dir.c_str());
    }
    CacheWorkDir(const CacheWorkDir&) = delete;
    CacheWorkDir& operator=(const CacheWorkDir&) = delete;
    std::string file() const { return m_dir + "/krb5cc"; }
    // Where what was at the cache's path goes when it is not the daemon's.
    std::string aside() const { return m_dir + "/old"; }

private:
    std::string m_dir;
};

// Gives the open cache file its mode and owner.
void AdjustCache(int fd, const std::string& path, uid_t owner, gid_t group,
                 const std::string& ownerName)
{
    NUV_LOG(llNotice, NUV_CORE_TEXT("Changing permissions for '%s' (%o)..."), path.c_str(), 0640u);
    if (fchmod(fd, 0640) != 0)
        throw ENUVError(
            NUV_FMT(NUV_CORE_TEXT("Failed to change permissions for '%s'."), path.c_str()), "");
    NUV_LOG(llNotice, NUV_CORE_TEXT("Changing ownership for '%s' (%s:%s)..."), path.c_str(),
            ownerName.c_str(), kLdapServerAccount);
    if (fchown(fd, owner, group) != 0)
        throw ENUVError(
            NUV_FMT(NUV_CORE_TEXT("Failed to change ownership for '%s'."), path.c_str()), "");
}

// After a failed kinit: the cache that an earlier pass put at `path` is
// kept and gets its mode and owner; whatever else is there goes, since the
// LDAP server would take a cache that a local user put in /tmp (open to
// all) for its own. It is moved into the work directory, where no user
// reaches it, and removed there with it. Nobody but root and the daemon
// account can move the daemon's cache in the sticky /tmp, so what a look
// found another's is another's when it is moved.
void KeepOnlyOwnCache(const std::string& path, const CacheWorkDir& work, uid_t owner, gid_t group,
                      const std::string& ownerName)
{
    std::string name;
    const CFd dir(OpenParentDir(path, name));
    if (dir.get() < 0)
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to open file '%s'."), path.c_str()), "");
    CFd cache(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (cache.get() >= 0 && fstat(cache.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == owner)) {
        AdjustCache(cache.get(), path, owner, group, ownerName);
        return;
    }
    if (cache.get() < 0 && errno == ENOENT)
        return;
    NUV_LOG_FLAGS(llWarning, kLogPidTwice,
                  _("'%s' is not the LDAP server's cache that the daemon made: it is removed."),
                  path.c_str());
    if (renameat(dir.get(), name.c_str(), AT_FDCWD, work.aside().c_str()) != 0 && errno != ENOENT)
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to rename '%s' to '%s'."), path.c_str(),
                                work.aside().c_str()),
                        "");
}

} // namespace

std::string LdapServerCachePath(uid_t openldap) { return "/tmp/krb5cc_" + u2str(openldap); }

unsigned long CNDTaskThread::m_idxTasks = 0;
unsigned long CNDTaskThread::m_idxTaskErrors = 0;
unsigned long CNDTaskThread::m_idxEvents = 0;
unsigned long CNDTaskThread::m_idxEventErrors = 0;
unsigned long CNDTaskThread::m_idxKadminAclApplies = 0;
unsigned long CNDTaskThread::m_idxCreateHome = 0;
unsigned long CNDTaskThread::m_idxArchiveHome = 0;

void CNDTaskThread::RegisterCounters()
{
    INUVStatProvider& stats = *INUVStatProvider::GetStatProvider();
    m_idxTasks = stats.RegisterCounter("Tasks");
    m_idxTaskErrors = stats.RegisterCounter("Task errors");
    m_idxEvents = stats.RegisterCounter("Events");
    m_idxEventErrors = stats.RegisterCounter("Event errors");
    m_idxKadminAclApplies = stats.RegisterCounter("Kadmin ACL applies");
    m_idxCreateHome = stats.RegisterCounter("CreateHome count");
    m_idxArchiveHome = stats.RegisterCounter("ArchiveHome count");
}

CNDTaskThread::CNDTaskThread(INUVCore& core, int processEvent,
                             std::chrono::milliseconds wakeInterval)
    : m_core(core), m_wakeInterval(wakeInterval)
{
    RegisterCounters();
    m_terminateEvent = eventfd(0, EFD_CLOEXEC);
    if (processEvent == -1) {
        m_processEvent = eventfd(0, EFD_CLOEXEC);
        m_ownsProcessEvent = true;
    } else {
        m_processEvent = processEvent;
    }
}

CNDTaskThread::~CNDTaskThread()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    Release();
}

void CNDTaskThread::ShowUsage() const
{
    std::cout << _("nuvd daemon") << "\n" << _("Starts nuvd as daemon.") << "\n\n";
}

int CNDTaskThread::DoProcessTasks() { return eventfd_write(m_processEvent, 1); }

void CNDTaskThread::DoTerminate() { eventfd_write(m_terminateEvent, 1); }

bool CNDTaskThread::StopWithin(std::chrono::milliseconds limit)
{
    // Not started: no body to wait for.
    if (!Terminate(false))
        return true;
    std::unique_lock<std::mutex> lock(m_bodyLock);
    return m_bodyEnded.wait_for(lock, limit, [this] { return m_bodyDone; });
}

void CNDTaskThread::Release()
{
    if (!IsTerminated())
        Terminate(true);
    else
        Join();
    if (m_terminateEvent > 0)
        close(m_terminateEvent);
    m_terminateEvent = -1;
    if (m_ownsProcessEvent && m_processEvent > 0)
        close(m_processEvent);
    if (m_ownsProcessEvent)
        m_processEvent = -1;
}

// ---------------------------------------------------------------------------
// The thread body

void CNDTaskThread::Execute()
{
    // StopWithin learns of the body's end, however it ends.
    try {
        RunPasses();
    } catch (...) {
        EndBody();
        throw;
    }
    EndBody();
}

void CNDTaskThread::EndBody()
{
    {
        std::lock_guard<std::mutex> lock(m_bodyLock);
        m_bodyDone = true;
    }
    m_bodyEnded.notify_all();
}

void CNDTaskThread::RunPasses()
{
    m_body = std::this_thread::get_id();
    PassState state;
    state.period = PeriodSetting(m_core, "SERVER_POLLING_PERIOD", 60);
    state.cacheRefresh = PeriodSetting(m_core, "CACHE_REFRESH_PERIOD", 600);
    m_core.SetSigIntMode(asmInterrupt);
    m_principal = m_core.SettingsValue("NUVD_USER") + "/" + m_core.hostName();
    m_keytab = m_core.SettingsValue("SERVER_KEYTAB");
    state.dcCheckPending = m_core.isServerHost() && m_core.IfServerOn();

    unsigned retry = 0;
    while (!IsTerminated() && !IsNUVDRpcChild()) {
        auto conn = std::make_shared<CNUVConnection>(m_core, NUVAuthKeytab, kFlagsKeytabPass);
        m_passBegan = std::chrono::steady_clock::now();
        NUV_LOG(llDebug, "Task Tread step");
        try {
            Pass(state, conn);
            retry = 0;
            continue;
        } catch (const PassStopped&) {
            conn->Disconnect();
            NUV_LOG(llDebug, "The pass ends at the stop");
            break;
        } catch (...) {
            if (conn)
                conn->Disconnect();
            LogCaught(llError, NUV_SITE);
        }
        conn.reset();
        // A failure that lasts (a directory that cannot be reached, say)
        // would otherwise start the next pass at once, over and over: wait,
        // longer each time up to the polling period; the events still wake.
        retry = retry == 0 ? kFirstRetrySeconds : std::min(retry * 2, state.period);
        retry = std::min(retry, state.period);
        // A reconfiguration asked for meanwhile is done here: it may be
        // what brings the next pass back to a server.
        if (!IsTerminated()) {
            try {
                Wait(static_cast<int>(retry) * 1000, nullptr);
            } catch (...) {
                LogCaught(llError, NUV_SITE);
            }
        }
    }
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

void CNDTaskThread::Pass(PassState& state, std::shared_ptr<CNUVConnection>& conn)
{
    if (m_core.IfSigHup()) {
        NUV_LOG_FLAGS(llNotice, kLogPidTwice, _("SIGHUP reload settings"));
        conn->Disconnect();
        // A file refused here leaves the passes to the settings from before,
        // as in the RPC server.
        ReloadSettings(m_core);
    }
    CNUVDomain domain(conn);
    const auto host = std::make_shared<CNUVHost>(conn);
    ConnectionStep(state, conn, domain, host);
    if (Connected(conn)) {
        if (state.lastPass == 0 || state.lost) {
            state.lost = false;
            ChangeConnectionState(m_core, false);
        }
        if (state.dcCheckPending)
            AnnouncePrimary(state, conn);
        // A controller as the directory's rules of the queues name one.
        m_controls = host->flags().find(kHostFlagDC) != std::string::npos;
        if (!m_startChecked)
            StartChecks(conn, domain);
        Process(state, conn, domain, *host);
    }
    m_progress.Forget();
    state.woken = Wait(static_cast<int>(state.period) * 1000, conn);
    state.lastPass = time(nullptr);
    conn->Disconnect();
}

void CNDTaskThread::ConnectionStep(PassState& state, std::shared_ptr<CNUVConnection>& conn,
                                   CNUVDomain& domain, const std::shared_ptr<CNUVHost>& host)
{
    try {
        if (!conn->IsConnected())
            Bind(conn);
        if (!conn->IsConnected() || !domain.Get("", 0, false) ||
            !host->Get(m_core.hostName(), 0, false))
            throw ENUVError(NUV_CORE_TEXT("Lumra Linux Directory database is not initialized.\n"
                                          "Run 'nuv-init init' command or restore from backup."),
                            "");
        m_loginBound = true;
        m_progress.Read(host);
        if ((state.lastPass == 0 || state.lost) && (host->IsPDC() || host->IsBDC()))
            PrepareLdapServerCache(m_keytab);
    } catch (const PassStopped&) {
        throw;
    } catch (const std::exception& e) {
        conn->Disconnect();
        // A login that did not bind is not kept: its tickets may be what the
        // directory refuses (a clock stepped while they were got), and the
        // next pass makes one anew, as it does while the directory is gone.
        m_core.ForgetAdmin();
        m_loginBound = false;
        if (!state.lost) {
            NUV_LOG_FLAGS(llWarning, kLogPidTwice, _("Can't contact LDAP server. %s"), e.what());
            state.lost = true;
            ChangeConnectionState(m_core, true);
        }
    } catch (...) {
        conn->Disconnect();
        LogCaught(llError, NUV_SITE);
    }
}

void CNDTaskThread::Bind(const std::shared_ptr<CNUVConnection>& conn)
{
    StopPoint();
    // One login serves pass after pass, until half its tickets' life has
    // gone: a pass asks the KDC for nothing, and its memory does not grow
    // with the passes, as it would with a login (and a credential cache of
    // its own) each.
    KeptLogin kept = m_keptLogin.State(m_core);
    // Made anew only when the KDC can make it now: a KDC out of reach for a
    // while costs the passes nothing as long as the tickets they have last.
    if (kept == KeptLogin::kDue)
        kept = m_keptLogin.Renewable(m_principal, m_keytab) ? KeptLogin::kSpent : KeptLogin::kServes;
    if (kept == KeptLogin::kSpent)
        m_core.ForgetAdmin();
    if (kept != KeptLogin::kServes)
        m_loginBound = false;
    LogIn(conn);
    m_keptLogin.Made(m_core);
    if (!m_loginBound)
        return;
    // Tickets that bound before may be refused long before their half-life:
    // the directory server's key changed (its keytab exported anew, a realm
    // restored), a clock stepped by hours. A new login, once: a server that
    // cannot be reached costs no more logins than that.
    std::string refusal;
    try {
        if (conn->IsConnected())
            return;
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    conn->Disconnect();
    StopPoint();
    NUV_LOG(llNotice, _("The directory refused the kept login (%s): logging in anew."),
            refusal.c_str());
    m_core.ForgetAdmin();
    m_loginBound = false;
    // The bundle still holds the session that has just ended, and takes no
    // other of the core's: a login of its own serves this pass, and the
    // next pass's bundle the core's new one.
    m_core.SetSecret(m_principal, m_keytab);
    conn->Connect(m_principal, NUVAuthKeytab, 0);
}

void CNDTaskThread::LogIn(const std::shared_ptr<CNUVConnection>& conn)
{
    m_core.SetSecret(m_principal, m_keytab);
    m_core.LoginAdmin(m_principal, NUVAuthKeytab, false);
    conn->Connect(NUVAuthKeytab, 0);
}

void CNDTaskThread::StopPoint()
{
    // A login or a bind may wait for its time-out on a KDC or a directory
    // server that does not answer, and the task process waits for a pass
    // told to stop only a few seconds: none begins after the stop. An
    // action called on its own, outside the passes, is no pass.
    if (std::this_thread::get_id() == m_body.load() && IsTerminated())
        throw PassStopped();
}

void CNDTaskThread::AnnouncePrimary(PassState& state, std::shared_ptr<CNUVConnection>& conn)
{
    try {
        if (GetHost(conn)->IsPDC())
            SendBroadcastMessage(m_core, "bc-dc-changed", nullptr, 3);
        state.dcCheckPending = false;
    } catch (...) {
        LogCaught(llWarning, NUV_SITE);
    }
}

void CNDTaskThread::Process(PassState& state, std::shared_ptr<CNUVConnection>& conn,
                            CNUVDomain& domain, CNUVHost& host)
{
    try {
        m_writers.Forget();
        if (state.lastPass == 0 ||
            static_cast<uint32_t>(state.lastPass - state.lastCacheRequest) > state.cacheRefresh) {
            state.lastCacheRequest = state.lastPass;
            PerformCacheRequest(conn);
        }
        // The queues are read by id, up to what the counters have handed
        // out: read before anything else, so that what is queued meanwhile
        // waits for the next pass rather than be taken for missing.
        // Read before the counters: a write after it is seen next pass.
        const std::array<std::string, 2> written = {CounterWritten(m_core, conn, "NextEID"),
                                                    CounterWritten(m_core, conn, "NextTID")};
        const unsigned long nextEvent = domain.NextEID(false);
        const unsigned long nextTask = domain.NextTID(false);
        const unsigned long taskBound = m_progress.Through(CNDQueueProgress::kTasks);
        m_progress.Begin([&](time_t when) { return TaskMadeAt(m_core, conn, when); }, nextEvent,
                         nextTask, [&] { return EveryEvent(domain); },
                         [&](CNDQueueProgress::Queue queue,
                             const std::vector<unsigned long>* among) {
                             return QueueKeys(domain, queue, among);
                         },
                         written);
        // A directory set back hands the ids above the bound out again: the
        // tasks of those ids are new.
        if (m_progress.Through(CNDQueueProgress::kTasks) < taskBound)
            m_processedTasks.erase(
                m_processedTasks.upper_bound(m_progress.Through(CNDQueueProgress::kTasks)),
                m_processedTasks.end());
        m_progress.EnsureServerTime();
        PerformPendingEvents(conn, domain, nextEvent);
        // An event's handler may have dropped the bundle (a reconfiguration
        // does when the controller changed): a task run on it now would be
        // refused completion and run again next pass.
        if (!Connected(conn))
            Bind(conn);
        PerformPendingTasks(conn, domain, nextTask);
        // A task's handler may have dropped the bundle.
        if (!Connected(conn))
            Bind(conn);
        // A pass that a datagram or the directory woke and that ran nothing
        // writes nothing: anybody may send the datagram, and every write
        // replicates to every controller. The stamp still moves once per
        // polling period.
        const auto stored = std::chrono::steady_clock::now();
        const bool quiet = state.woken && m_lastStore &&
                           stored < *m_lastStore + std::chrono::seconds(state.period);
        if (m_progress.Store(quiet))
            m_lastStore = stored;
        // What the next pass of all pending tasks will not list need not be
        // known.
        if (!m_listAllTasks) {
            const unsigned long through = m_progress.Through(CNDQueueProgress::kTasks);
            m_processedTasks.erase(m_processedTasks.begin(),
                                   m_processedTasks.upper_bound(through));
        }
        m_core.TriggerAction("TaskProcessing", "", nullptr, &conn);
        const time_t now = time(nullptr);
        if ((host.IsPDC() || host.IsBDC()) && m_lastRotation < now - kRotationPeriod) {
            domain.RotateEvents();
            domain.RotateTasks();
            m_lastRotation = now;
        }
        conn->Disconnect();
    } catch (const PassStopped&) {
        throw;
    } catch (...) {
        conn->Disconnect();
        LogCaught(llError, NUV_SITE);
    }
}

bool CNDTaskThread::Wait(int timeoutMs, const std::shared_ptr<CNUVConnection>& conn)
{
    NUV_TRACE("Task thread poll");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd events[3] = {
            {m_terminateEvent, POLLIN | POLLERR, 0},
            {m_processEvent, POLLIN | POLLERR, 0},
            {evDoReconf(), POLLIN | POLLERR, 0},
        };
        // A reconfiguration that waits for its interval ends the wait then.
        Clock::time_point until = end;
        if (m_reconfigureAsked && m_lastReconfigure)
            until = std::min(until, *m_lastReconfigure + kReconfigureInterval);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        const int ready =
            poll(events, 3, static_cast<int>(std::clamp<long long>(left, 0, timeoutMs)));
        bool woken = false;
        if (ready > 0 && Readable(events[0])) {
            NUV_LOG(llDebug, "Terminate event raised");
            Drain(m_terminateEvent);
            woken = true;
        }
        if (ready > 0 && Readable(events[1])) {
            NUV_LOG(llDebug, "Process event raised");
            Drain(m_processEvent);
            PaceWakeUp();
            woken = true;
        }
        if (ready > 0 && events[2].fd >= 0 && Readable(events[2])) {
            NUV_LOG(llDebug, "Reconfigure event raised");
            Drain(events[2].fd);
            m_reconfigureAsked = true;
        }
        if (m_reconfigureAsked && !IsTerminated() && ReconfigureWhenDue(conn))
            woken = true;
        // A reconfiguration asked for within its interval, which anybody's
        // datagram asks for, is no pass's cause: the wait goes on.
        if (woken || ready < 0 || Clock::now() >= end)
            return woken;
    }
}

void CNDTaskThread::PaceWakeUp()
{
    // Anybody may send "bc-do-tasks", as often as they like: a pass a
    // datagram would log in, bind and search each time.
    const auto due = m_passBegan + m_wakeInterval;
    for (auto now = std::chrono::steady_clock::now(); now < due;
         now = std::chrono::steady_clock::now()) {
        pollfd terminate{m_terminateEvent, POLLIN | POLLERR, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
        if (poll(&terminate, 1, static_cast<int>(left.count()) + 1) > 0)
            return;
    }
    // What came meanwhile is served by the pass that follows.
    pollfd more{m_processEvent, POLLIN | POLLERR, 0};
    if (poll(&more, 1, 0) > 0)
        Drain(m_processEvent);
}

bool CNDTaskThread::ReconfigureWhenDue(const std::shared_ptr<CNUVConnection>& conn)
{
    // The event is written for any datagram "bc-reconfigure" and for every
    // announcement of a controller: once an interval, and only for another
    // controller than the one configured or a change of the trusted
    // domains. One asked for within the interval is done at its end.
    const auto now = std::chrono::steady_clock::now();
    if (m_lastReconfigure && now < *m_lastReconfigure + kReconfigureInterval)
        return false;
    m_reconfigureAsked = false;
    m_lastReconfigure = now;
    Reconfigure(conn, true);
    return true;
}

// ---------------------------------------------------------------------------
// The LDAP server's ticket cache

void CNDTaskThread::PrepareLdapServerCache(const std::string& keytab)
{
    NUV_LOG_FLAGS(llInfo, kLogPidTwice, _("Initialization Kerberos credential cache for openldap."));
    try {
        uid_t ldapUid = 0;
        gid_t ldapGid = 0;
        if (!UserIds(kLdapServerAccount, ldapUid, ldapGid))
            return;
        const std::string path = LdapServerCachePath(ldapUid);
        const std::string ownerName = m_core.SettingsValue("NUVD_USER");
        uid_t owner = 0;
        gid_t ownerGid = 0;
        gid_t group = 0;
        if (!UserIds(ownerName, owner, ownerGid) || !GroupId(kLdapServerAccount, group))
            throw ENUVError(NUV_CORE_TEXT("Invalid user or group."), "");

        CacheWorkDir work(path);
        std::list<std::string> out;
        const int status = ExecProgram(
            {"/usr/bin/kinit", kReplicationPrincipal, "-k", "-t", keytab, "-c", work.file()},
            CurrentEnvironment(), out, {}, false);
        if (status == 0) {
            CFd cache(open(work.file().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (cache.get() < 0 || fstat(cache.get(), &st) != 0 || !S_ISREG(st.st_mode))
                throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to open file '%s'."),
                                        work.file().c_str()),
                                "");
            AdjustCache(cache.get(), path, owner, group, ownerName);
            // A link or anything else at the path is replaced, never followed;
            // a directory there, which a local user may make in /tmp before
            // the first pass, is swapped out into the work directory.
            NUV_LOG(llInfo, NUV_CORE_TEXT("Renaming '%s' to '%s'..."), work.file().c_str(),
                    path.c_str());
            if (!PutInPlace(AT_FDCWD, work.file(), AT_FDCWD, path))
                throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to rename '%s' to '%s'."),
                                        work.file().c_str(), path.c_str()),
                                "");
            return;
        }
        NUV_LOG_FLAGS(llWarning, kLogPidTwice,
                      _("Failed to initialize Kerberos credential cache for openldap: %s."),
                      i2str(status).c_str());
        // The status alone does not tell a missing key from an unreachable
        // KDC; kinit's own words do, and otherwise only the log file has them.
        for (const std::string& line : out)
            if (!line.empty())
                NUV_LOG_FLAGS(llWarning, kLogPidTwice, "%s", line.c_str());
        KeepOnlyOwnCache(path, work, owner, group, ownerName);
    } catch (const std::exception& e) {
        NUV_LOG(llError, _("Failed to initialize Kerberos credential cache for openldap: %s."),
                e.what());
    } catch (...) {
        NUV_LOG(llError, _("Failed to initialize Kerberos credential cache for openldap: %s."),
                UnexpectedErrorText(NUV_SITE).c_str());
    }
}

// ---------------------------------------------------------------------------
// Cache requests, events and tasks

void CNDTaskThread::PerformCacheRequest(std::shared_ptr<CNUVConnection> conn)
{
    if (!m_core.TriggerAction("CachePending", "", nullptr, &conn))
        NUV_LOG_FLAGS(llWarning, kLogPidTwice, _("Error while perform cache request."));
}

template <typename Record>
bool CNDTaskThread::KeepLostItem(HeldItem& held, const std::shared_ptr<CNUVConnection>& conn,
                                 std::unique_ptr<Record>& record, const std::string& id,
                                 const std::string& lost)
{
    if (id != held.id) {
        held.id = id;
        held.offers = 0;
    }
    if (++held.offers < kLostOffers)
        return true;
    held = HeldItem();
    const std::string read = record->lastChange();
    // Read again on the bundle bound anew: the entry read before holds on
    // to the connection that went.
    Bind(conn);
    record = std::make_unique<Record>(conn);
    if (record->Get(id, 1, true))
        MarkFailed(*record, lost, read);
    return false;
}

void CNDTaskThread::PerformPendingEvents(std::shared_ptr<CNUVConnection> conn, CNUVDomain& domain,
                                         unsigned long next)
{
    NUV_LOG(llDebug, "PerformPendingEvents");
    std::lock_guard<std::mutex> pass(nuvdmtx());
    // By id from the bound on: an event is found whatever the clock of the
    // controller that made it said, and what ran here is passed over before
    // anything is read.
    auto event = std::make_unique<CNUVEvTask>(conn);
    using Dealt = CNDQueueProgress::Dealt;
    using Listed = CNDQueueProgress::Listed;
    const auto list = [&](const std::vector<unsigned long>* among) {
        std::list<std::string> ids;
        if (among != nullptr)
            domain.FindEvents(IdTexts(*among), ids);
        else
            domain.EnumerateEvents(ids);
        return QueueIds({}, ids);
    };
    m_progress.Walk(CNDQueueProgress::kEvents, next, m_progress.RanEvents(), list,
                    [&](unsigned long number, bool inRow, Listed listed) {
        if (m_progress.EventRan(number))
            return Dealt::kDone;
        if (listed == Listed::kAbsent ||
            !event->Get(u64Tostr(number), CNUVTask::kEntryLevel, true))
            return Dealt::kMissing;
        const std::string key = event->key();
        // A marked event that is still the one its mark names.
        if (m_progress.RanAlready(number, key))
            return Dealt::kDone;
        m_progress.NoteKey(CNDQueueProgress::kEvents, number, key);
        return RunEvent(conn, event, u64Tostr(number), key, inRow) ? Dealt::kDone
                                                                    : Dealt::kHeld;
    });
}

bool CNDTaskThread::RunEvent(const std::shared_ptr<CNUVConnection>& conn,
                             std::unique_ptr<CNUVEvTask>& event, const std::string& id,
                             const std::string& key, bool inRow)
{
    unsigned long number = 0;
    strTou64(id, number);
    if (WrittenByMember(conn, *event, _("event"))) {
        // Dealt with: it never runs here, and is named once.
        m_progress.MarkEvent(number, inRow, key);
        return true;
    }
    INUVStatProvider::GetStatProvider()->Inc(m_idxEvents);
    bool marked = false;
    try {
        const std::string type = event->type();
        const std::string data = event->data();
        NUV_LOG(llNotice, _("Try to perform event %s:%s:[%.20s%s]"), id.c_str(), type.c_str(),
                data.c_str(), data.size() > 20 ? "..." : "");
        // A restart may take down this host (reboot.target), or the
        // controller's own directory server, before a mark after it could
        // be written, and the next start would run it again, boot after
        // boot: it is recorded run first.
        if (type == "service-restart") {
            m_progress.MarkEvent(number, inRow, key);
            marked = true;
        }
        if (!RunEventAction(conn, type, data)) {
            nuv_task_extra extra;
            extra.connection = conn;
            extra.id = id;
            extra.type = type;
            extra.data = data;
            m_core.TriggerAction("EventPending", event->name(), nullptr, &extra);
        }
        if (!Connected(conn)) {
            const std::string lost = _("Server connection have lost. Event can not be completed.");
            NUV_LOG_FLAGS(llWarning, kLogPidTwice, "%s", lost.c_str());
            // It, and the events after it, wait for the next pass.
            if (KeepLostItem(m_heldEvent, conn, event, id, lost))
                return false;
        }
    } catch (const PassStopped&) {
        throw;
    } catch (const std::exception& e) {
        INUVStatProvider::GetStatProvider()->Inc(m_idxEventErrors);
        NUV_LOG(llError, "%s", e.what());
        if (Connected(conn))
            MarkFailed(*event, e.what(), event->lastChange());
    } catch (...) {
        INUVStatProvider::GetStatProvider()->Inc(m_idxEventErrors);
        LogCaught(llError, NUV_SITE);
        if (Connected(conn))
            MarkFailed(*event, NUV_FMT(_("Failed to process event: %s"), id.c_str()),
                       event->lastChange());
    }
    // Run once, whether it succeeded or failed.
    if (!marked)
        m_progress.MarkEvent(number, inRow, key);
    return true;
}

bool CNDTaskThread::WrittenByMember(const std::shared_ptr<CNUVConnection>& conn,
                                    const CNUVTask& record, const char* kind)
{
    const std::string writer = m_writers.MemberWriter(conn, record);
    if (writer.empty())
        return false;
    NUV_LOG(llWarning,
            _("The %s %s (%s) was made or last changed by '%s', the daemon of a member host: only "
              "the administrators and the controllers queue work, and it is not run."),
            kind, record.id().c_str(), LoggedText(record.type()).c_str(),
            LoggedText(writer).c_str());
    return true;
}

void CNDTaskThread::MarkFailed(CNUVTask& task, const std::string& text, const std::string&)
{
    task.SetErrorState(text);
}

void CNDTaskThread::MarkFailed(CNUVEvTask& event, const std::string& text,
                               const std::string& read)
{
    // The mark names this host the record's last writer: written over a
    // member's rewrite made while the event ran here (the rules of the
    // versions before let one through), it would make every host that has
    // not run it yet take that rewrite for this controller's.
    if (!m_controls)
        return;
    // The event has run here whatever becomes of its mark: a mark the
    // directory refuses (a controller demoted meanwhile) must not keep it
    // from being recorded run, or the next pass would run it again.
    try {
        if (!event.SetErrorStateIf(text, read))
            NUV_LOG(llWarning,
                    _("The event %s was changed while it ran here, and is not marked failed."),
                    event.id().c_str());
    } catch (const PassStopped&) {
        throw;
    } catch (...) {
        LogCaught(llError, NUV_SITE);
    }
}

void CNDTaskThread::StartChecks(const std::shared_ptr<CNUVConnection>& conn, CNUVDomain& domain)
{
    m_startChecked = true;
    // A host upgraded from a version whose SSSD looked below the whole base
    // gets the confined file now, not at the first login that the directory
    // confirms. A client without the file has no SSSD of the domain's yet:
    // its first login writes it.
    if (m_core.IfClientOn() && IsFileExist(kSssdConf)) {
        try {
            if (ReConfigureSSSD(&m_core, conn))
                ManageService("sssd", nsoRestart, true);
        } catch (...) {
            LogCaught(llError, NUV_SITE);
        }
    }
    if (m_controls)
        return;
    // On a connection of its own: a refused write leaves a connection to be
    // made anew, which the pass's would take for a lost directory.
    try {
        const auto wrapper =
            std::dynamic_pointer_cast<INUVLdapWrapper>(m_core.GetInterface("ldap"));
        const std::shared_ptr<INUVLdapConnection> own =
            wrapper ? wrapper->getConnection() : nullptr;
        if (!own || !conn->ConnectOwnLdap(*own, m_core.serverName()))
            return;
        const std::string allowed =
            QueueWriteAllowed(*own, m_core.SettingsValue("DOMAIN_DN"), domain.NextTID(false),
                              domain.NextEID(false));
        own->Disconnect();
        if (!allowed.empty())
            NUV_LOG(llWarning,
                    _("The directory lets this member host's daemon change '%s', which only the "
                      "administrators and the controllers may: replace its access rules of the "
                      "queues as the README's upgrade section says."),
                    allowed.c_str());
    } catch (...) {
        LogCaught(llWarning, NUV_SITE);
    }
}

void CNDTaskThread::OfferTask(std::shared_ptr<CNUVConnection> conn, CNUVTask& task,
                              const std::string& type, const std::string& data)
{
    m_valid = m_skipped = false;
    nuv_task_extra extra;
    extra.connection = conn;
    extra.id = task.id();
    extra.type = type;
    extra.data = data;
    m_core.TriggerAction("TaskPending", task.name(), nullptr, &extra);
    m_valid = extra.valid;
    m_skipped = extra.skipped;
    if (!m_valid)
        m_error = !extra.error.empty()
                      ? extra.error
                      : NUV_FMT(_("Task %s:%s is unknown or can't be processed."),
                                extra.id.c_str(), type.c_str());
}

void CNDTaskThread::RunTask(std::shared_ptr<CNUVConnection> conn, std::unique_ptr<CNUVTask>& task,
                            const std::string& id)
{
    const std::string type = task->type();
    const std::string data = task->data();
    bool reloads = false;
    m_error.clear();
    if (RunTaskAction(conn, type, data, reloads)) {
        if (reloads) {
            task = std::make_unique<CNUVTask>(conn);
            if (!task->Get(id, 2, true))
                NUV_LOG(llError, _("Invalid task: %s"), id.c_str());
        }
    } else {
        OfferTask(conn, *task, type, data);
    }
}

void CNDTaskThread::PerformPendingTasks(std::shared_ptr<CNUVConnection> conn, CNUVDomain& domain,
                                        unsigned long next)
{
    std::lock_guard<std::mutex> pass(nuvdmtx());
    NUV_LOG(llDebug, "PerformPendingTasks");
    const unsigned long from = m_progress.Through(CNDQueueProgress::kTasks);
    auto task = std::make_unique<CNUVTask>(conn);
    // A process's first pass decides again every pending task below the
    // bound (one skipped here may concern this host by now); the ids above
    // it are read below, by id.
    if (m_listAllTasks) {
        std::list<nuv_queued_record> listed;
        domain.ListTasksSince(listed, kTasksPending, 0);
        for (const nuv_queued_record& record : listed) {
            unsigned long number = 0;
            if (strTou64(record.id, number) && number > from)
                continue;
            if (!TakeListedTask(conn, task, record.id))
                return;
        }
        m_listAllTasks = false;
    }
    using Dealt = CNDQueueProgress::Dealt;
    using Listed = CNDQueueProgress::Listed;
    const auto list = [&](const std::vector<unsigned long>* among) {
        std::list<std::string> all;
        std::list<std::string> pending;
        if (among != nullptr) {
            const std::vector<std::string> ids = IdTexts(*among);
            domain.FindTasks(ids, all, 0);
            domain.FindTasks(ids, pending, kTasksPending);
        } else {
            domain.EnumerateTasks(all, 0);
            domain.EnumerateTasks(pending, kTasksPending);
        }
        return QueueIds(all, pending);
    };
    m_progress.Walk(CNDQueueProgress::kTasks, next, m_processedTasks, list,
                    [&](unsigned long number, bool, Listed listed) {
        const std::string id = u64Tostr(number);
        if (m_processedTasks.count(number) != 0 || listed == Listed::kFinished)
            return Dealt::kDone;
        if (listed == Listed::kAbsent || !task->Get(id, CNUVTask::kEntryLevel, true))
            return Dealt::kMissing;
        m_progress.NoteKey(CNDQueueProgress::kTasks, number, task->key());
        // One finished elsewhere is dealt with.
        return task->status() != kTaskPending || TakeTask(conn, task, id) ? Dealt::kDone
                                                                           : Dealt::kHeld;
    });
    // A task given up is still this host's work when its record comes late.
    const std::vector<unsigned long> late = m_progress.LateTasksDue();
    if (late.empty())
        return;
    const std::vector<std::string> ids = IdTexts(late);
    std::list<std::string> found;
    std::list<std::string> pending;
    domain.FindTasks(ids, found, 0);
    domain.FindTasks(ids, pending, kTasksPending);
    for (const auto& [number, toRead] : QueueIds(found, pending)) {
        if (toRead && !TakeListedTask(conn, task, u64Tostr(number)))
            return;
        m_progress.LateTaskCame(number);
    }
}

bool CNDTaskThread::TakeListedTask(const std::shared_ptr<CNUVConnection>& conn,
                                   std::unique_ptr<CNUVTask>& task, const std::string& id)
{
    unsigned long number = 0;
    // Taken by this process already: passed over before it is read.
    if (strTou64(id, number) && m_processedTasks.count(number) != 0)
        return true;
    if (!task->Get(id, CNUVTask::kEntryLevel, true)) {
        NUV_LOG(llError, _("Invalid task: %s"), id.c_str());
        return true;
    }
    if (u64Tostr(number) == id)
        m_progress.NoteKey(CNDQueueProgress::kTasks, number, task->key());
    return TakeTask(conn, task, id);
}

bool CNDTaskThread::TakeTask(const std::shared_ptr<CNUVConnection>& conn,
                             std::unique_ptr<CNUVTask>& task, const std::string& id)
{
    if (WrittenByMember(conn, *task, _("task"))) {
        // Dealt with: it never runs here, and is named once a process.
        unsigned long number = 0;
        if (strTou64(id, number))
            m_processedTasks.insert(number);
        return true;
    }
    INUVStatProvider::GetStatProvider()->Inc(m_idxTasks);
    try {
        RunTask(conn, task, id);
        if (!Connected(conn)) {
            const std::string lost = _("Server connection have lost. Task can not be completed.");
            NUV_LOG_FLAGS(llWarning, kLogPidTwice, "%s", lost.c_str());
            // It, and the tasks after it, wait for the next pass.
            return !KeepLostItem(m_heldTask, conn, task, id, lost);
        }
        unsigned long number = 0;
        if (strTou64(id, number))
            m_processedTasks.insert(number);
        if (!m_skipped) {
            if (m_valid)
                task->SetOkState();
            else
                task->SetErrorState(m_error);
        }
    } catch (const PassStopped&) {
        throw;
    } catch (const std::exception& e) {
        INUVStatProvider::GetStatProvider()->Inc(m_idxTaskErrors);
        NUV_LOG(llError, "%s", e.what());
        if (Connected(conn))
            task->SetErrorState(e.what());
    } catch (...) {
        INUVStatProvider::GetStatProvider()->Inc(m_idxTaskErrors);
        if (Connected(conn))
            task->SetErrorState(NUV_FMT(_("Failed to process task: %s"), id.c_str()));
    }
    return true;
}

} // namespace NUV
