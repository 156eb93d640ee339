// The server switch of a member host and the worker thread that runs it.
#include "NDServerSwitch.h"

#include <unistd.h>

#include <list>
#include <string>
#include <utility>

#include "INUVConfig.h"
#include "INUVCore.h"
#include "NDLogLimit.h"
#include "NDRpcSrv.h"
#include "NDSessionStarter.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVUtils.h"
#include "nuvd.h"

namespace NUV {

namespace {

// Logs the exception being handled at Warning.
void LogCaught(const char* file, const char* function, unsigned long line)
{
    try {
        throw;
    } catch (const std::exception& e) {
        NUV_LOG(llWarning, "%s", e.what());
    } catch (...) {
        NUV_LOG(llWarning, "%s", UnexpectedErrorText(file, function, line).c_str());
    }
}

// Switches are paced, but a forged answer may name host after host.
CNDLogLimit _refusedControllers(std::chrono::seconds(60), 16);

} // namespace

void SwitchServer(INUVCore& core)
{
    std::string domain, configured, principal, keytab, realm;
    {
        std::lock_guard<std::mutex> guard(nuvdcoremtx());
        domain = core.domain();
        configured = core.serverName();
        principal = core.SettingsValue("NUVD_USER") + "/" + core.hostName();
        keytab = core.SettingsValue("SERVER_KEYTAB");
        realm = core.SettingsValue("REALM");
    }
    // The candidate has passed the validator "HostName": it cannot split
    // the command line or carry an option.
    std::string candidate;
    {
        std::lock_guard<std::mutex> search(ServerSearchLock());
        if (!GetActiveNUVServerName(core, domain, candidate))
            return;
    }
    if (SameHostName(candidate, configured))
        return;
    const std::string command = NUV_FMT("/usr/bin/kadmin -p %s -k -t %s -s %s -q \"listprincs %s\"",
                                        principal.c_str(), keytab.c_str(), candidate.c_str(),
                                        "admin/admin");
    std::list<std::string> lines;
    bool valid = false;
    try {
        if (ExecCommandOut(command, lines, false) == 0)
            for (const std::string& line : lines)
                valid = valid || line == "admin/admin@" + realm;
    } catch (...) {
        LogCaught(NUV_SITE);
    }
    std::string joined;
    for (const std::string& line : lines)
        joined += line + "\n";
    if (!valid) {
        LogLimited(_refusedControllers, candidate, llWarning,
                   NUV_FMT(_("Host '%s' is not valid domain controller."), candidate.c_str()));
        NUV_LOG(llDebug, "%s", joined.c_str());
        return;
    }
    NUV_LOG(llNotice, _("Domain Controller has been changed to '%s'. Updating configuration..."),
            candidate.c_str());
    NUV_LOG(llDebug, "%s", joined.c_str());
    {
        std::lock_guard<std::mutex> guard(nuvdcoremtx());
        TakeServer(core, candidate);
        // Under the lock: the starter takes the change in the order the
        // server made it, before or after a reload of the settings.
        SessionStarter().SetServer(candidate);
    }
    DoReconf();
}

void TakeServer(INUVCore& core, const std::string& server)
{
    core.SetSettingsValue("SERVER", server);
    GetConfig(core)->RecreateTemplatesMap();
}

CNDServerSwitch::CNDServerSwitch(Clock::duration interval, Work work)
    : m_interval(interval), m_work(std::move(work))
{
}

CNDServerSwitch::~CNDServerSwitch()
{
    Stop();
    // A copy made by fork has no such thread to join.
    if (m_worker)
        (void)m_worker.release();
}

bool CNDServerSwitch::Request(INUVCore& core)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop)
        return false;
    if (!m_worker || m_owner != getpid()) {
        if (m_worker)
            (void)m_worker.release();
        m_owner = getpid();
        m_worker = std::make_unique<std::thread>(&CNDServerSwitch::Serve, this);
    }
    m_core = &core;
    // Once an interval at most, however many come: the first that waits.
    if (!m_asked && (m_busy || (m_began && Clock::now() - m_lastBegan < m_interval)))
        NUV_LOG(llDebug, "Domain controller change asked for again: it begins once its interval "
                         "since the last one has passed.");
    m_asked = true;
    m_wake.notify_one();
    return true;
}

bool CNDServerSwitch::Busy()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_busy || m_asked;
}

void CNDServerSwitch::Stop()
{
    // Set only by the thread that calls Request and Stop. A forked copy may
    // hold the lock as the worker held it at the fork: it must not take it.
    if (m_owner != getpid())
        return;
    std::unique_ptr<std::thread> worker;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_worker)
            return;
        m_stop = true;
        worker = std::move(m_worker);
        m_wake.notify_one();
    }
    worker->join();
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = false;
    m_busy = false;
    m_asked = false;
    m_core = nullptr;
}

void CNDServerSwitch::Serve()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        if (m_stop)
            return;
        if (!m_asked) {
            m_wake.wait(guard);
            continue;
        }
        // On the steady clock: a clock set back would stop the switches.
        if (m_began && Clock::now() - m_lastBegan < m_interval) {
            m_wake.wait_until(guard, m_lastBegan + m_interval);
            continue;
        }
        INUVCore* core = m_core;
        m_asked = false;
        m_busy = true;
        m_began = true;
        m_lastBegan = Clock::now();
        guard.unlock();
        try {
            m_work(*core);
        } catch (...) {
            LogCaught(NUV_SITE);
        }
        guard.lock();
        m_busy = false;
    }
}

std::mutex& ServerSearchLock()
{
    static std::mutex lock;
    return lock;
}

CNDServerSwitch& ServerSwitch()
{
    static CNDServerSwitch instance;
    return instance;
}

} // namespace NUV
