// The login that the task thread keeps from pass to pass, in-process on the
// lab host (TaskThreadLab.h): what the process holds over thousands of
// passes, and a login that the server no longer takes. A program of its
// own: its passes take minutes, which ctest spends beside the other lab
// programs.
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "HeapInUse.h"
#include "LabKerberos.h"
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

// The logins of this host's daemon that the KDC logged since `mark`.
int DaemonLogins(const DirectoryLab& lab, const DirectoryLab::LogMark& mark)
{
    int logins = 0;
    std::istringstream lines(lab.LogSince(DirectoryLab::Daemon::Kdc, mark));
    for (std::string line; std::getline(lines, line);)
        logins += line.find("AS_REQ") != std::string::npos &&
                  line.find("ISSUE") != std::string::npos &&
                  line.find(std::string(DirectoryLab::kDaemonService) + "@LAB.TEST for krbtgt/") !=
                      std::string::npos;
    return logins;
}

// Short tickets, and this host's clock ahead of the KDC's within Kerberos's
// skew: the kept login still serves half its tickets' life, timed from when
// it was made, rather than look half spent from the first look on, this
// host's clock against the KDC's start time, and be made anew every pass.
// And it is made anew once half that life has gone. Its logins are told
// apart by their tickets' times, which the KDC gives to the second.
TEST_F(TaskThreadTest, AKeptLoginServesHalfItsTicketsLifeWhateverTheHostsClock)
{
    const std::string principal = DirectoryLab::kDaemonService;
    const AtScopeExit restore([&] { lab->KadminLocal("modprinc -maxlife \"1 day\" " + principal); });
    const struct {
        const char* what;
        const char* life;
        long ahead;
        std::chrono::seconds passing;
        size_t least;
        size_t most;
    } rows[] = {
        {"480 s tickets, the clock 250 s ahead", "480 seconds", 250, 4s, 1, 1},
        // The directory's library renews its own tickets from the keytab
        // too, past a part of their life: the KDC's count is not the kept
        // login's here.
        {"12 s tickets", "12 seconds", 0, 9s, 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        lab->KadminLocal("modprinc -maxlife \"" + std::string(row.life) + "\" " + principal);
        StartDaemonCore();
        const ClockAhead clock(row.ahead);
        const DirectoryLab::LogMark mark = lab->Mark();
        StartThread();
        ASSERT_TRUE(watch->AwaitPasses(1));
        // The kept login's tickets between the passes, by their start.
        std::set<long> logins;
        const auto look = [&] {
            const long authtime = ReadCache(core->Krb5CCName()).grantingAuthtime;
            if (authtime != 0)
                logins.insert(authtime);
        };
        look();
        int passes = 1;
        for (const auto begun = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - begun < row.passing && !HasFatalFailure(); ++passes) {
            NextPass();
            look();
        }
        EXPECT_GE(logins.size(), row.least) << passes << " passes";
        EXPECT_LE(logins.size(), row.most) << passes << " passes";
        if (row.ahead != 0) {
            EXPECT_LE(DaemonLogins(*lab, mark), 1) << passes << " passes";
        }
        thread.reset();
    }
}

// A KDC out of reach when the kept login is due to be made anew takes
// nothing from the passes while its tickets last: the renewal waits for the
// KDC, the passes bind with the login they have, and the directory is not
// taken for lost; the login is made anew as soon as the KDC answers.
TEST_F(TaskThreadTest, AKeptLoginServesOnWhileTheKdcCannotMakeItAnew)
{
    const std::string principal = DirectoryLab::kDaemonService;
    const AtScopeExit restore([&] {
        lab->Start(DirectoryLab::Daemon::Kdc);
        lab->KadminLocal("modprinc -maxlife \"1 day\" " + principal);
    });
    lab->KadminLocal("modprinc -maxlife \"16 seconds\" " + principal);
    StartDaemonCore();
    StartThread();
    ASSERT_TRUE(watch->AwaitPasses(1));
    const auto made = std::chrono::steady_clock::now();
    const long first = ReadCache(core->Krb5CCName()).grantingAuthtime;
    ASSERT_NE(first, 0);

    lab->Stop(DirectoryLab::Daemon::Kdc);
    // Past half the tickets' life, short of their end.
    while (std::chrono::steady_clock::now() - made < 11s && !HasFatalFailure())
        NextPass();
    EXPECT_EQ(ReadCache(core->Krb5CCName()).grantingAuthtime, first);
    EXPECT_EQ(watch->Count("ConnectionLost"), 0);
    EXPECT_TRUE(Exists(kMarker));

    lab->Start(DirectoryLab::Daemon::Kdc);
    NextPass();
    EXPECT_NE(ReadCache(core->Krb5CCName()).grantingAuthtime, first);
    EXPECT_EQ(watch->Count("ConnectionLost"), 0);
    thread.reset();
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
