#include "NUVThread.h"

#include <pthread.h>

#include <exception>
#include <new>

#include "NUVIntl.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// What the calling thread knows of the object whose body it runs.
struct WorkerState {
    const CNUVAbstractThread* object = nullptr;
    unsigned long run = 0;
    // The body joined its own object: its run is over for everyone else,
    // and the object may be running again, so its end stops nothing.
    bool leftRun = false;
    // Nobody waits for this thread: the object counts it until it ends.
    bool detached = false;
    // The body destroyed its own object: nothing of it may be touched.
    bool objectGone = false;
};

thread_local WorkerState t_worker;

} // namespace

CNUVAbstractThread::CNUVAbstractThread() = default;

CNUVAbstractThread::~CNUVAbstractThread()
{
    Terminate(true);
    {
        std::unique_lock<std::mutex> lock(m_lock);
        WaitForDetachedWorkers(lock);
    }
    // Destroyed by its own body: ThreadProc must leave the memory alone.
    if (t_worker.object == this)
        t_worker.objectGone = true;
}

void CNUVAbstractThread::DoTerminate() {}

void CNUVAbstractThread::WaitForDetachedWorkers(std::unique_lock<std::mutex>& lock)
{
    m_detachedDone.wait(lock, [&] { return !HasOtherDetachedWorkers(); });
}

bool CNUVAbstractThread::HasOtherDetachedWorkers() const
{
    const unsigned self = t_worker.object == this && t_worker.detached ? 1 : 0;
    return m_detachedWorkers > self;
}

bool CNUVAbstractThread::Start()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_started)
        return false;
    // A body that joined itself and goes on would share the new run's stop
    // flag: its run is over, so it is stopped before the new one begins.
    if (HasOtherDetachedWorkers()) {
        lock.unlock();
        Stop();
        lock.lock();
    }
    WaitForDetachedWorkers(lock);
    if (m_started)
        return false;
    m_terminated = false;
    m_stop = false;
    // Before the thread exists: its body may at once ask for it.
    m_started = true;
    ++m_run;
    try {
        m_thread = std::thread(ThreadProc, this);
    } catch (...) {
        m_started = false;
        throw;
    }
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
    if (!m_started) {
        StopDetachedWorkers(wait);
        return false;
    }
    Stop();
    if (wait)
        Join();
    return true;
}

void CNUVAbstractThread::Stop()
{
    // The owner and the ending worker may both get here: one wakes the body.
    if (!IsTerminated() && !m_stop.exchange(true)) {
        try {
            DoTerminate();
        } catch (...) {
        }
    }
}

void CNUVAbstractThread::StopDetachedWorkers(bool wait)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The body itself may ask for its own stop, but cannot wait for itself.
    if (m_detachedWorkers == 0)
        return;
    lock.unlock();
    Stop();
    if (wait) {
        lock.lock();
        WaitForDetachedWorkers(lock);
    }
}

void CNUVAbstractThread::Join()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_started)
        return;
    if (t_worker.object == this && t_worker.run == m_run) {
        // A thread cannot wait for itself. Left joinable, the thread object
        // would end the process when the next Start or the destructor
        // replaces it. When the owner already waits for it, the owner holds
        // the thread object and there is nothing to detach.
        t_worker.leftRun = true;
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
            t_worker.detached = true;
            ++m_detachedWorkers;
        }
        m_started = false;
        return;
    }
    std::thread worker = std::move(m_thread);
    const unsigned long run = m_run;
    lock.unlock();
    if (worker.joinable())
        worker.join();
    lock.lock();
    // Only now: a body that ends while we wait still has to stop its object.
    // A body that joined itself may have started the object anew meanwhile.
    if (m_run == run)
        m_started = false;
}

void CNUVAbstractThread::AbandonAfterFork()
{
    // The fork copied only the calling thread: a worker that held the lock
    // at that moment would hold it here for ever, and the thread handle
    // names a thread of the other process, which must be neither joined nor
    // detached from here. Whatever the body waits on is shared with that
    // process, so it is not woken either.
    new (&m_lock) std::mutex;
    new (&m_detachedDone) std::condition_variable;
    new (&m_thread) std::thread;
    m_detachedWorkers = 0;
    m_stop = true;
    m_started = false;
}

void CNUVAbstractThread::EndRun()
{
    if (!t_worker.leftRun) {
        Terminate(false);
        return;
    }
    if (t_worker.detached) {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_detachedWorkers;
        // Still under the lock: a waiter may destroy the object once it is
        // released.
        m_detachedDone.notify_all();
    }
}

void CNUVAbstractThread::ThreadProc(CNUVAbstractThread* thread)
{
    if (thread == nullptr)
        return;
    const WorkerState outer = t_worker;
    {
        // Start holds the lock until the thread object is stored.
        std::lock_guard<std::mutex> lock(thread->m_lock);
        t_worker = WorkerState{thread, thread->m_run};
    }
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
    if (!t_worker.objectGone)
        thread->EndRun();
    t_worker = outer;
}

} // namespace NUV
