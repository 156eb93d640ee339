#include "NUVThread.h"

#include <pthread.h>

#include <exception>

#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

CNUVAbstractThread::CNUVAbstractThread() = default;

CNUVAbstractThread::~CNUVAbstractThread() { Terminate(true); }

void CNUVAbstractThread::DoTerminate() {}

bool CNUVAbstractThread::Start()
{
    if (m_started)
        return false;
    m_terminated = false;
    m_stop = false;
    m_started = true;
    std::lock_guard<std::mutex> lock(m_threadLock);
    m_thread = std::thread(ThreadProc, this);
    return true;
}

bool CNUVAbstractThread::IsTerminated()
{
    // Only ever turns true, so racing refreshes of both threads agree.
    if (!m_terminated && m_stop)
        m_terminated = true;
    return m_terminated;
}

bool CNUVAbstractThread::Terminate(bool wait)
{
    if (!m_started)
        return false;
    // The owner and the ending worker may both get here: one wakes the body.
    if (!IsTerminated() && !m_stop.exchange(true)) {
        try {
            DoTerminate();
        } catch (...) {
        }
    }
    if (wait)
        Join();
    return true;
}

void CNUVAbstractThread::Join()
{
    if (!m_started)
        return;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // A thread cannot wait for itself; left joinable, the thread
            // object would end the process when the next Start or the
            // destructor replaces it.
            m_thread.detach();
            m_started = false;
            return;
        }
        worker = std::move(m_thread);
    }
    if (worker.joinable())
        worker.join();
    // Only now: a body that ends while we wait still has to stop its object.
    m_started = false;
}

void CNUVAbstractThread::ThreadProc(CNUVAbstractThread* thread)
{
    if (thread == nullptr)
        return;
    try {
        try {
            thread->Execute();
        } catch (const std::exception& e) {
            NUV_LOG(llError, _("Thread %lu raised an exception: %s"),
                    static_cast<unsigned long>(pthread_self()), e.what());
        } catch (...) {
            if (LogWanted(llError))
                LogText(llError, lfPid, UnexpectedErrorText(NUV_SITE));
        }
    } catch (...) {
        // A failing log line must not end the process either.
    }
    thread->Terminate(false);
}

} // namespace NUV
