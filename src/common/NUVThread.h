// Base of the system's worker threads: the owner starts and stops the
// thread, the body polls a stop flag, and an exception that escapes the body
// is logged instead of ending the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace NUV {

class CNUVAbstractThread {
protected:
    // The thread's body; it leaves its loop once IsTerminated() is true.
    virtual void Execute() = 0;
    // Wakes a body that waits (for example on an event descriptor) so that
    // it sees the stop flag. Runs on whichever thread calls Terminate.
    virtual void DoTerminate();

public:
    CNUVAbstractThread();
    // Only the base DoTerminate runs from here: a derived class whose body
    // must be woken calls Terminate(true) in its own destructor. Stops and
    // waits for a body that joined itself, but the derived part is gone by
    // then. A body may destroy its own object (joined or not) as the last
    // thing it does with it: nothing of the object is touched afterwards.
    virtual ~CNUVAbstractThread();

    CNUVAbstractThread(const CNUVAbstractThread&) = delete;
    CNUVAbstractThread& operator=(const CNUVAbstractThread&) = delete;

    // False while the object is still marked started (join it first).
    // A body that joined itself and still runs is stopped, and waited for,
    // before the object starts anew.
    bool Start();
    bool IsTerminated();
    // False when not started; otherwise sets the stop flag and wakes the
    // body once, and with `wait` joins the thread. A body that joined itself
    // marked the object not started: it still gets the stop (and, with
    // `wait`, is waited for), and the answer is still false.
    bool Terminate(bool wait);
    // Waits for the worker unless called by the worker itself; marks the
    // object not started either way.
    void Join();
    // For the copy of the object in a process forked from the one that
    // started it: its worker does not run here. Sets the stop flag and
    // forgets the thread without waiting for it or waking it (DoTerminate is
    // not called); the object is not started afterwards.
    void AbandonAfterFork();

    static void ThreadProc(CNUVAbstractThread* thread);

private:
    // The end of ThreadProc; the last the worker does with the object.
    void EndRun();
    // Sets the stop flag and wakes the body, once per run.
    void Stop();
    // Stops the workers that joined themselves; with `wait`, waits for them.
    void StopDetachedWorkers(bool wait);
    // Whether a worker that joined itself still runs, the caller aside.
    // Under m_lock.
    bool HasOtherDetachedWorkers() const;
    // Until no worker that joined itself still runs, but for the caller.
    void WaitForDetachedWorkers(std::unique_lock<std::mutex>& lock);

    // Read by the owner and the worker alike.
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_stop{false};
    // Guards the fields below: the owner and the worker may both join.
    std::mutex m_lock;
    std::thread m_thread;
    // Counts the Starts, so that a worker knows whether it is the current one.
    unsigned long m_run = 0;
    // Workers that joined themselves: nobody joins them, yet they still use
    // the object until ThreadProc ends, so Start and the destructor wait.
    unsigned m_detachedWorkers = 0;
    std::condition_variable m_detachedDone;
};

} // namespace NUV
