#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVThread.h"
#include "TestUtils.h"

using namespace NUV;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A worker shaped like the daemon's: its body sleeps on an event descriptor
// that DoTerminate signals, much longer than any test waits.
class EventWorker : public CNUVAbstractThread {
public:
    EventWorker() : m_event(eventfd(0, 0)) {}
    ~EventWorker() override
    {
        Terminate(true);
        close(m_event);
    }

    std::function<void()> extra; // runs once at the start of the body
    std::atomic<int> wakeups{0};
    std::atomic<int> passes{0};
    std::atomic<bool> loop{true}; // false: the body ends after `extra`

protected:
    void Execute() override
    {
        if (extra)
            extra();
        while (loop && !IsTerminated()) {
            ++passes;
            pollfd fd{m_event, POLLIN, 0};
            if (poll(&fd, 1, 30000) > 0) {
                uint64_t value = 0;
                (void)!read(m_event, &value, sizeof value);
            }
        }
    }

    void DoTerminate() override
    {
        ++wakeups;
        const uint64_t one = 1;
        (void)!write(m_event, &one, sizeof one);
    }

private:
    int m_event;
};

// What a SelfJoiner does and has done; it outlives the worker.
struct SelfJoinProbe {
    bool restartFromBody = false;
    bool pollAfterJoin = false; // waits for its stop instead of ending on its own
    std::atomic<int> runs{0};
    std::atomic<bool> joined{false}; // the first body has joined itself
    std::atomic<bool> ended{false};  // ... and has returned
    std::atomic<int> wakeups{0};
};

// Its first body joins itself and goes on for a while without its object,
// as a body that finishes work of its own would; later bodies run until they
// are stopped.
class SelfJoiner : public CNUVAbstractThread {
public:
    explicit SelfJoiner(SelfJoinProbe& probe) : m_probe(probe) {}

protected:
    void Execute() override
    {
        SelfJoinProbe& probe = m_probe;
        if (probe.runs++ > 0) {
            while (!IsTerminated())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        Join();
        if (probe.restartFromBody)
            Start();
        probe.joined = true;
        if (probe.pollAfterJoin) {
            while (!IsTerminated())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        probe.ended = true;
    }

    void DoTerminate() override { ++m_probe.wakeups; }

private:
    SelfJoinProbe& m_probe;
};

// Waits, at most 5 s (scaled), for `done`.
bool WaitUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + nuvtest::Scaled(std::chrono::seconds(5));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int ThreadsOfProcess()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

} // namespace

TEST(WorkerThread, TerminateWakesTheBodyOnceAndJoins)
{
    EventWorker worker;
    EXPECT_FALSE(worker.Terminate(false)) << "never started";
    EXPECT_EQ(worker.wakeups, 0);

    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(WaitUntil([&] { return worker.passes > 0; }));
    EXPECT_FALSE(worker.Start()) << "already running";
    EXPECT_FALSE(worker.IsTerminated());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker.Terminate(true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, nuvtest::Scaled(std::chrono::seconds(5)))
        << "the body was not woken";
    EXPECT_TRUE(worker.IsTerminated());
    EXPECT_EQ(worker.wakeups, 1);

    // Joined: a second Terminate has nothing to do, and the object restarts.
    EXPECT_FALSE(worker.Terminate(true));
    ASSERT_TRUE(worker.Start());
    EXPECT_FALSE(worker.IsTerminated());
    EXPECT_TRUE(worker.Terminate(false));
    EXPECT_TRUE(worker.Terminate(true)) << "still started until joined";
    EXPECT_EQ(worker.wakeups, 2) << "one wake-up per run";
}

TEST(WorkerThread, EscapingExceptionsAreLoggedAndEndTheThread)
{
    std::atomic<unsigned long> id{0};
    struct Case {
        std::function<void()> body;
        std::function<std::string()> expected; // a regular expression
    };
    const Case cases[] = {
        {[&] {
             id = static_cast<unsigned long>(pthread_self());
             throw std::runtime_error("disk on fire");
         },
         [&] { return "Thread " + std::to_string(id) + " raised an exception: disk on fire\n"; }},
        {[] { throw 42; },
         [] { return std::string("Unexpected error [0-9]+ in NUVThread.cpp:[0-9]+ - ThreadProc\\(\\)\n"); }},
    };
    for (const Case& c : cases) {
        EventWorker worker;
        worker.extra = c.body;
        CaptureStderr();
        ASSERT_TRUE(worker.Start());
        ASSERT_TRUE(WaitUntil([&] { return worker.IsTerminated(); }));
        worker.Join();
        const std::string log = GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("-- ERROR:"));
        EXPECT_THAT(log, testing::ContainsRegex(c.expected()));
        EXPECT_EQ(worker.passes, 0);
        EXPECT_EQ(worker.wakeups, 1) << "the ending thread terminates its object";
    }
}

// The owner joins while the body is still at work; the body then ends on its
// own and its end must still stop the object.
TEST(WorkerThread, JoinWaitsForABodyThatEndsByItself)
{
    EventWorker worker;
    worker.extra = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    worker.loop = false;
    ASSERT_TRUE(worker.Start());
    worker.Join();
    EXPECT_TRUE(worker.IsTerminated());
    EXPECT_EQ(worker.wakeups, 1);
    EXPECT_FALSE(worker.Terminate(false)) << "joined";
}

// Join from inside the body cannot wait for itself; the object must still be
// restartable and destructible once the thread has gone.
TEST(WorkerThread, BodyThatJoinsItself)
{
    const int baseline = ThreadsOfProcess();
    for (const bool restart : {false, true}) {
        EventWorker worker;
        worker.extra = [&] { worker.Join(); };
        worker.loop = false;
        ASSERT_TRUE(worker.Start());
        ASSERT_TRUE(WaitUntil([&] { return ThreadsOfProcess() == baseline; }));
        EXPECT_FALSE(worker.Terminate(false)) << "marked not started by its own Join";
        if (restart) {
            worker.extra = nullptr;
            worker.loop = true;
            ASSERT_TRUE(worker.Start());
            ASSERT_TRUE(WaitUntil([&] { return worker.passes > 0; }));
            EXPECT_TRUE(worker.Terminate(true));
        }
    }
}

// Nobody waits for a body that joined itself, yet ThreadProc still ends on its
// object: the object must outlive it, and a new run must not be stopped by it.
TEST(WorkerThread, BodyThatJoinsItselfIsDoneWithItsObjectFirst)
{
    const int baseline = ThreadsOfProcess();
    enum Then { destroy, restartByOwner, restartByBody };
    for (const Then then : {destroy, restartByOwner, restartByBody}) {
        SCOPED_TRACE(then);
        SelfJoinProbe probe;
        probe.restartFromBody = then == restartByBody;
        auto worker = std::make_unique<SelfJoiner>(probe);
        ASSERT_TRUE(worker->Start());
        // The body now lingers long enough for what follows to meet it.
        ASSERT_TRUE(WaitUntil([&] { return probe.joined.load(); }));

        if (then == destroy) {
            worker.reset();
            EXPECT_TRUE(probe.ended) << "destroyed under the running body";
            continue;
        }
        if (then == restartByOwner) {
            EXPECT_TRUE(worker->Start());
            EXPECT_TRUE(probe.ended) << "started anew under the running body";
        }
        ASSERT_TRUE(WaitUntil([&] { return probe.runs == 2 && probe.ended; }));
        ASSERT_TRUE(WaitUntil([&] { return ThreadsOfProcess() <= baseline + 1; }));
        EXPECT_FALSE(worker->IsTerminated()) << "the first run's end stopped the second";
        const int before = probe.wakeups;
        EXPECT_TRUE(worker->Terminate(true));
        EXPECT_EQ(probe.wakeups, before + 1);
        // A new Start by the owner first stops the lingering body; the
        // body's own Start does not stop itself.
        EXPECT_EQ(before, then == restartByOwner ? 1 : 0);
    }
}

// A body that joined itself and then waits for its stop must still get it:
// from the destructor, from a new Start and from Terminate. Each case runs in
// a child that an alarm ends should anything wait forever.
TEST(WorkerThread, BodyThatJoinsItselfStillHearsTheStop)
{
    enum Then { destroy, restart, terminate };
    for (const Then then : {destroy, restart, terminate}) {
        SCOPED_TRACE(then);
        const int status = nuvtest::RunInChild([then] {
            alarm(nuvtest::ScaledSeconds(10));
            SelfJoinProbe probe;
            probe.pollAfterJoin = true;
            auto worker = std::make_unique<SelfJoiner>(probe);
            if (!worker->Start() || !WaitUntil([&] { return probe.joined.load(); }))
                return 2;
            switch (then) {
            case destroy:
                worker.reset();
                break;
            case restart:
                if (!worker->Start() || !probe.ended)
                    return 3;
                if (worker->IsTerminated())
                    return 6; // the new run must not inherit the stop
                worker->Terminate(true);
                break;
            case terminate:
                if (worker->Terminate(true))
                    return 4; // the body's Join marked the object not started
                break;
            }
            return probe.ended ? 0 : 5;
        });
        EXPECT_EQ(nuvtest::ExitCode(status), 0) << "status " << status;
    }
}

namespace {

// Tells when the thread that set it has ended: thread-local objects are
// destroyed after the thread's function has returned.
struct ThreadEndSignal {
    std::promise<void>* ended = nullptr;
    ~ThreadEndSignal()
    {
        if (ended != nullptr)
            ended->set_value();
    }
};
thread_local ThreadEndSignal t_endSignal;

// Its body destroys its own object, after joining itself or not.
class SelfDeleter : public CNUVAbstractThread {
public:
    SelfDeleter(bool joinFirst, std::promise<void>& ended) : m_joinFirst(joinFirst), m_ended(ended)
    {
    }

protected:
    void Execute() override
    {
        t_endSignal.ended = &m_ended;
        if (m_joinFirst)
            Join();
        delete this;
    }

private:
    bool m_joinFirst;
    std::promise<void>& m_ended;
};

} // namespace

// Nothing of the object may be touched once its body has deleted it
// (AddressSanitizer reports a use after free otherwise).
TEST(WorkerThread, BodyThatDeletesItsObject)
{
    for (const bool joinFirst : {false, true}) {
        SCOPED_TRACE(joinFirst);
        std::promise<void> ended;
        std::future<void> done = ended.get_future();
        ASSERT_TRUE((new SelfDeleter(joinFirst, ended))->Start());
        ASSERT_EQ(done.wait_for(nuvtest::Scaled(std::chrono::seconds(5))),
                  std::future_status::ready);
    }
}

// A process forked while the worker runs has the object but not the thread:
// the copy lets go of it without waking the worker of the other process
// (they share its event) and ends without waiting or aborting.
TEST(WorkerThread, CopyInAForkedProcessLetsGoOfTheThread)
{
    auto worker = std::make_unique<EventWorker>();
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(WaitUntil([&] { return worker->passes > 0; }));
    const int passes = worker->passes;
    const int status = nuvtest::RunInChild([&] {
        worker->AbandonAfterFork();
        const bool let = worker->IsTerminated() && !worker->Terminate(true) && worker->wakeups == 0;
        worker.reset();
        return let ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(worker->passes, passes) << "the worker of this process was woken";
    EXPECT_FALSE(worker->IsTerminated());
}
