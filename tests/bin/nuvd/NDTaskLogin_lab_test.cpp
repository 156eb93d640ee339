// The login that the task thread keeps from pass to pass, in-process on the
// lab host (TaskThreadLab.h): what the process holds over thousands of
// passes, and a login that the server no longer takes. A program of its
// own: its passes take minutes, which ctest spends beside the other lab
// programs.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "HeapInUse.h"
#include "TaskThreadLab.h"
#include "TestUtils.h"

using namespace nuvtest;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

// A daemon that runs for months makes hundreds of thousands of passes,
// each woken as "bc-do-tasks" wakes it: each binds to the directory on the
// login the thread keeps and lists the queues. What the process holds does
// not grow with them: after 5,000 passes it holds what it held after 500,
// give or take 16 bytes a pass (a login a pass, each with a cache name of
// its own, kept some 130).
TEST_F(TaskThreadTest, TheMemoryOfTheTaskThreadDoesNotGrowWithItsPasses)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    const auto passes = [&](int count) {
        for (int pass = 0; pass < count && !HasFatalFailure(); ++pass)
            NextPass();
    };
    // Once the thread waits again: a pass's own blocks go when it ends.
    const auto settled = [] {
        std::this_thread::sleep_for(Scaled(2s));
        return HeapInUse();
    };
    passes(499);
    const size_t before = settled();
    passes(4500);
    const size_t after = settled();
    EXPECT_LT(after, before + 4500 * 16) << before << " bytes after 500 passes, " << after
                                         << " after 5000";
}

// A clock set hours wrong and put right again: the passes meanwhile fail
// (Kerberos refuses such a clock), and a login that the thread made then
// holds tickets that the library, once the clock is right, takes for ones
// of another time. The first pass after the clock was put right binds, on a
// login made anew, rather than on such a login until its half-life.
TEST_F(TaskThreadTest, TheFirstPassAfterAClockStepBindsAgain)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    for (const long step : {2 * 86400L, -2 * 86400L, -3 * 3600L}) {
        SCOPED_TRACE(step);
        const int lost = watch->Count("ConnectionLost");
        {
            const ClockAhead clock(step);
            thread->DoProcessTasks();
            ASSERT_TRUE(watch->Await("ConnectionLost", lost + 1));
        }
        const int passes = watch->Count("TaskProcessing");
        thread->DoProcessTasks();
        EXPECT_TRUE(watch->AwaitPasses(passes + 1));
    }
}

// The kept login's tickets for the directory stop serving long before half
// their life when the directory server's key changes (its keytab exported
// anew, the realm restored), or when a clock steps by hours: the pass that
// finds its bind refused logs in anew and binds, rather than report the
// directory lost, pass after pass, until the old tickets' half-life.
// Last in the program: the tickets for the directory that other tests got
// before the new key are worthless after it.
TEST_F(TaskThreadTest, AKeptLoginThatTheDirectoryNoLongerTakesIsMadeAnew)
{
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    ASSERT_TRUE(Exists(kMarker));

    const std::string keytab = lab->Dir() + "/slapd.keytab";
    ASSERT_EQ(unlink(keytab.c_str()), 0);
    lab->KadminLocal("ktadd -k " + keytab + " ldap/" + DirectoryLab::kServer);

    const int passes = watch->Count("TaskProcessing");
    const std::string log = LabLogOf([&] {
        thread->DoProcessTasks();
        EXPECT_TRUE(watch->AwaitPasses(passes + 1));
    });
    EXPECT_EQ(watch->Count("ConnectionLost"), 0) << log;
    EXPECT_THAT(log, Not(HasSubstr("Can't contact LDAP server"))) << log;
    EXPECT_TRUE(Exists(kMarker));
    // The passes after it keep the new login again.
    const DirectoryLab::LogMark mark = lab->Mark();
    for (int pass = 0; pass < 3; ++pass)
        NextPass();
    EXPECT_LE(Occurrences(lab->LogSince(DirectoryLab::Daemon::Kdc, mark), "AS_REQ"), 1);
}

} // namespace
