// The server switch of a member host and the worker thread that runs it.
#include "NDServerSwitch.h"

#include <unistd.h>

#include <list>
#include <string>

#include "INUVConfig.h"
#include "INUVCore.h"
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
        NUV_LOG(llWarning, _("Host '%s' is not valid domain controller."), candidate.c_str());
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
    if (m_busy || m_stop) {
        NUV_LOG(llDebug, "Domain controller change is in progress; message dropped.");
        return false;
    }
    if (!m_worker || m_owner != getpid()) {
        if (m_worker)
            (void)m_worker.release();
        m_owner = getpid();
        m_worker = std::make_unique<std::thread>(&CNDServerSwitch::Work, this);
    }
    m_core = &core;
    m_busy = true;
    m_wake.notify_one();
    return true;
}

bool CNDServerSwitch::Busy()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_busy;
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
    m_core = nullptr;
}

void CNDServerSwitch::Work()
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_wake.wait(guard, [this] { return m_stop || m_core != nullptr; });
        if (m_core == nullptr)
            return;
        INUVCore* core = m_core;
        guard.unlock();
        try {
            SwitchServer(*core);
        } catch (...) {
            LogCaught(NUV_SITE);
        }
        guard.lock();
        m_core = nullptr;
        m_busy = false;
        if (m_stop)
            return;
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
