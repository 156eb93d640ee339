// Base of the system's worker threads: the owner starts and stops the
// thread, the body polls a stop flag, and an exception that escapes the body
// is logged instead of ending the process.
#pragma once

#include <atomic>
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
    // must be woken calls Terminate(true) in its own destructor.
    virtual ~CNUVAbstractThread();

    CNUVAbstractThread(const CNUVAbstractThread&) = delete;
    CNUVAbstractThread& operator=(const CNUVAbstractThread&) = delete;

    // False while the object is still marked started (join it first).
    bool Start();
    bool IsTerminated();
    // False when not started; otherwise sets the stop flag and wakes the
    // body once, and with `wait` joins the thread.
    bool Terminate(bool wait);
    // Waits for the worker unless called by the worker itself; marks the
    // object not started either way.
    void Join();

    static void ThreadProc(CNUVAbstractThread* thread);

private:
    // Read by the owner and the worker alike.
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_stop{false};
    // Guards m_thread against a Join of the worker racing one of the owner.
    std::mutex m_threadLock;
    std::thread m_thread;
};

} // namespace NUV
