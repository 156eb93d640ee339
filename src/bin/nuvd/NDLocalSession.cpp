// The local-call thread of the RPC server process and its queue of calls.
#include "NDRpcSrv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVStats.h"
#include "nuvd.h"

namespace NUV {

namespace {

constexpr int kLocalPollMs = 5000;

void CloseEvent(int& fd)
{
    if (fd > 0)
        close(fd);
    fd = -1;
}

} // namespace

CNUVLocalSession::CNUVLocalSession(INUVCore& core) : m_core(core)
{
    m_queueEvent = eventfd(0, EFD_CLOEXEC);
    m_terminateEvent = eventfd(0, EFD_CLOEXEC);
}

CNUVLocalSession::~CNUVLocalSession()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    Release();
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

void CNUVLocalSession::QueueCall(iosockunix* stream)
{
    if (stream == nullptr)
        return;
    std::unique_ptr<iosockunix> call(stream);
    if (IsTerminated())
        return;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_calls.push(call.get());
        call.release();
        queued = m_calls.size();
    }
    INUVStatProvider::GetStatProvider()->Set(idx_LocalQueued, queued);
    eventfd_write(m_queueEvent, 1);
}

void CNUVLocalSession::Execute()
{
    NUV_LOG(llNotice, _("Local session ready."));
    pollfd fds[] = {
        {m_queueEvent, POLLIN | POLLERR, 0},
        {m_terminateEvent, POLLIN | POLLERR, 0},
    };
    while (!IsTerminated()) {
        NUV_TRACE("LocalSession poll for %d ms", kLocalPollMs);
        const int ready = poll(fds, 2, kLocalPollMs);
        NUV_TRACE("LocalSession poll ended");
        if (ready <= 0)
            continue;
        eventfd_t count = 0;
        if (fds[1].revents & POLLIN) {
            NUV_LOG(llDebug, "LocalSession terminate event raised");
            eventfd_read(m_terminateEvent, &count);
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        eventfd_read(m_queueEvent, &count);
        std::unique_ptr<iosockunix> call;
        bool more = false;
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> guard(m_queueLock);
            if (!m_calls.empty()) {
                call.reset(m_calls.front());
                m_calls.pop();
            }
            queued = m_calls.size();
            more = queued != 0;
        }
        if (call) {
            INUVStatProvider::GetStatProvider()->Set(idx_LocalQueued, queued);
            // A call works with the core, which the loop reloads and logs
            // out between calls. Nothing answers here yet: the caller sees
            // the connection close.
            std::lock_guard<std::mutex> guard(nuvdcoremtx());
            call.reset();
        }
        if (more)
            eventfd_write(m_queueEvent, count);
    }
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        DropQueued();
    }
    NUV_LOG(llNotice, _("Local session completed."));
}

void CNUVLocalSession::DoTerminate()
{
    NUV_LOG(llDebug, "CNUVLocalSession::DoTerminate()");
    eventfd_write(m_terminateEvent, 1);
}

void CNUVLocalSession::Release()
{
    NUV_LOG(llDebug, "CNUVLocalSession::Release()");
    if (IsNUVDRpcChild()) {
        // A copy made by a session fork: the thread runs only in the RPC
        // server process, and a lock its thread held at the fork would be
        // held here for ever.
        AbandonAfterFork();
        new (&m_queueLock) std::mutex;
        DropQueued();
    } else {
        if (!IsTerminated())
            Terminate(true);
        std::lock_guard<std::mutex> guard(m_queueLock);
        DropQueued();
    }
    CloseEvent(m_queueEvent);
    NUV_LOG(llDebug, "CNUVLocalSession::close()");
    CloseEvent(m_terminateEvent);
}

void CNUVLocalSession::DropQueued()
{
    while (!m_calls.empty()) {
        delete m_calls.front();
        m_calls.pop();
    }
}

} // namespace NUV
