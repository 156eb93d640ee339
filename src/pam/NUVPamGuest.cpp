// What a call of the login module changes of its host's process, and gives
// back.
#include "NUVPamGuest.h"

#include <pthread.h>

#include <mutex>
#include <string>

#include "NUVLogProvider.h"
#include "NUVPamUserExtra.h"

namespace NUV {

namespace {

// The host's log provider settings while calls of the module run.
struct HostLog {
    unsigned long dest = 0;
    int level = 0;
    bool traceLocation = false;
    bool sysLogOfHost = false;
    std::string ident;
};

std::mutex g_callsLock;
int g_calls = 0; // calls running, of all threads
HostLog g_hostLog;
// The thread's outermost call (the release of a record may run inside an
// entry point), whose hold a call back into the host lifts.
thread_local CGuestCall* t_outermost = nullptr;

void GiveBackHostLog()
{
    if (pLogProvider == nullptr)
        return;
    CNUVLogProvider& log = *pLogProvider;
    log.dest = g_hostLog.dest;
    log.level = g_hostLog.level;
    log.traceLocation = g_hostLog.traceLocation;
    log.sysLogOfHost = g_hostLog.sysLogOfHost;
    log.SetIdent(g_hostLog.ident);
}

// A host forked while another of its threads was in a call: the child runs
// none, so it gets the host's settings back at once, and its own calls
// count from none. The lock is held across the fork, so the child's copy
// is consistent; it is a plain mutex, whose unlock does not check the
// owner, whose thread id differs in the child.
void PrepareFork() { g_callsLock.lock(); }
void ParentAfterFork() { g_callsLock.unlock(); }
void ChildAfterFork()
{
    if (g_calls != 0)
        GiveBackHostLog();
    g_calls = 0;
    g_callsLock.unlock();
}

} // namespace

CGuestCall::CGuestCall()
{
    static const int forkHandlers = pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);
    static_cast<void>(forkHandlers);
    if (t_outermost == nullptr)
        t_outermost = this;
    const std::lock_guard<std::mutex> lock(g_callsLock);
    if (g_calls++ != 0 || pLogProvider == nullptr)
        return;
    const CNUVLogProvider& log = *pLogProvider;
    g_hostLog = {log.dest, log.level, log.traceLocation, log.sysLogOfHost, log.strLogIdent()};
    UseModuleLog(0);
}

CGuestCall::~CGuestCall()
{
    if (t_outermost == this)
        t_outermost = nullptr;
    const std::lock_guard<std::mutex> lock(g_callsLock);
    if (--g_calls == 0)
        GiveBackHostLog();
}

CHostCode::CHostCode() : m_lifted(t_outermost != nullptr ? &t_outermost->m_sigPipe : nullptr) {}

void UseModuleLog(int options)
{
    CNUVLogProvider* log = CNUVLogProvider::GetLogProvider();
    log->dest = ldSysLog;
    log->sysLogOfHost = true;
    log->traceLocation = true;
    log->level = (options & npoDebug) != 0 ? llDebug : llWarning;
    log->SetIdent("pam_nuv");
}

} // namespace NUV
