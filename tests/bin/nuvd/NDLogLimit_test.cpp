// The daemon's log limiter: one line a minute per source with the number
// left out, real senders named while forged ones fill the table, and a
// table that the processes forked from its maker share, which none of them
// holds up by stopping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NDLogLimit.h"
#include "TestUtils.h"

namespace {

using NUV::CNDLogLimit;
using std::chrono::seconds;

// One event: when (seconds after the start), whose, and what the limiter
// says of it: whether its line is due, and then how many it left out.
struct Step {
    int at;
    const char* source;
    bool due;
    unsigned long left;
};

struct Script {
    const char* what;
    std::vector<Step> steps;
};

TEST(LogLimitTest, OneLineAMinuteForEachSourceWhateverSendersTheTableHolds)
{
    // Four places, an interval of 60 s.
    const std::vector<Script> scripts = {
        {"a source alone",
         {{0, "a", true, 0}, {1, "a", false, 0}, {59, "a", false, 0}, {60, "a", true, 2},
          {61, "a", false, 0}, {200, "a", true, 1}}},
        // Forged senders that keep sending fill the table: a new sender
        // takes the place of the oldest, and is named; one that comes back
        // after another took its place is named again. The forged keep
        // their counts.
        {"a full table that owes lines",
         {{0, "f1", true, 0}, {0, "f2", true, 0}, {0, "f3", true, 0}, {0, "f4", true, 0},
          {1, "f1", false, 0}, {1, "f2", false, 0}, {1, "f3", false, 0}, {1, "f4", false, 0},
          {2, "real1", true, 0}, {3, "real2", true, 0}, {4, "real1", true, 0},
          {61, "f2", true, 1}}},
        // Those that owe nothing go first: a sender that owes keeps its
        // place and its count.
        {"the oldest that owes nothing goes first",
         {{0, "a", true, 0}, {1, "b", true, 0}, {2, "c", true, 0}, {3, "d", true, 0},
          {4, "a", false, 0}, {5, "e", true, 0}, {6, "f", true, 0}, {7, "g", true, 0},
          {61, "a", true, 1}}},
        // Beyond four new senders an interval in others' places, the next
        // share one line, which also counts what those pushed out owed.
        {"more new senders than places in an interval",
         {{0, "a", true, 0}, {0, "b", true, 0}, {0, "c", true, 0}, {0, "d", true, 0},
          {1, "a", false, 0}, {1, "b", false, 0}, {1, "c", false, 0}, {1, "d", false, 0},
          {2, "e", true, 0}, {2, "f", true, 0}, {2, "g", true, 0}, {2, "h", true, 0},
          {3, "i", true, 1}, {3, "j", false, 0},
          // A new interval lets senders in again.
          {62, "i", true, 0}, {63, "b", true, 1}}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.what);
        CNDLogLimit limit(seconds(60), 4);
        const CNDLogLimit::Clock::time_point start = CNDLogLimit::Clock::now();
        for (const Step& step : script.steps) {
            SCOPED_TRACE(std::string(step.source) + " at " + std::to_string(step.at));
            unsigned long left = 99;
            EXPECT_EQ(limit.Due(step.source, left, start + seconds(step.at)), step.due);
            if (step.due) {
                EXPECT_EQ(left, step.left);
            }
        }
    }
}

// A line left out and written later (a session's, once its peer has
// authenticated) is not counted again.
TEST(LogLimitTest, ALineWrittenAfterAllIsNotCountedAgain)
{
    CNDLogLimit limit(seconds(60), 4);
    const CNDLogLimit::Clock::time_point start = CNDLogLimit::Clock::now();
    unsigned long left = 0;
    ASSERT_TRUE(limit.Due("a", left, start));
    EXPECT_FALSE(limit.Due("a", left, start + seconds(1)));
    EXPECT_FALSE(limit.Due("a", left, start + seconds(2)));
    limit.Unfold("a");
    limit.Unfold("unknown");
    ASSERT_TRUE(limit.Due("a", left, start + seconds(60)));
    EXPECT_EQ(left, 1u);
}

// A table in shared memory is the same table in the processes forked from
// its maker: a source seen in one is seen in all.
TEST(LogLimitTest, ASharedTableIsOneForTheProcessesForkedFromItsMaker)
{
    for (const auto memory : {CNDLogLimit::Memory::kShared, CNDLogLimit::Memory::kProcess}) {
        const bool shared = memory == CNDLogLimit::Memory::kShared;
        SCOPED_TRACE(shared ? "shared" : "the process's own");
        CNDLogLimit limit(seconds(60), 4, memory);
        const pid_t child = fork();
        if (child == 0) {
            unsigned long left = 0;
            _exit(limit.Due("peer/started", left) ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
        unsigned long left = 0;
        EXPECT_EQ(limit.Due("peer/started", left), !shared);
    }
}

// A process that stops holding a shared table (a signal, a debugger) or
// hangs there holds up no other: their lines wait for it a bounded time and
// are left out, and once the holder is killed the table serves again.
TEST(LogLimitTest, AProcessStoppedHoldingASharedTableHoldsUpNoOther)
{
    // Long to search: a process that looks up source after new source holds
    // the table nearly all the time (milliseconds a look-up, microseconds
    // between two). It tells each look-up done, so that it is stopped once
    // it runs.
    CNDLogLimit limit(seconds(60), 1 << 18, CNDLogLimit::Memory::kShared);
    int done[2] = {-1, -1};
    ASSERT_EQ(pipe2(done, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t holder = nuvtest::StartHelper([&limit, &done](int ready) {
        close(ready);
        unsigned long left = 0;
        for (unsigned long i = 0;; ++i) {
            limit.Due("holder/" + std::to_string(i), left);
            static_cast<void>(write(done[1], "", 1));
        }
    });
    close(done[1]);
    // The rare stop outside the table, which lets the caller have it, is
    // tried again.
    enum Probe { kLeftOutAfterTheWait, kDue, kOther };
    int probe = kDue;
    for (int attempt = 0; attempt < 10 && probe == kDue; ++attempt) {
        int status = 0;
        ASSERT_EQ(kill(holder, SIGCONT), 0);
        char byte;
        while (read(done[0], &byte, 1) == 1) {
        }
        pollfd next{done[0], POLLIN, 0};
        ASSERT_EQ(poll(&next, 1, nuvtest::ScaledSeconds(nuvtest::kBusyMachineSeconds) * 1000), 1);
        // Not at the edge of a look-up, where the holder is let go on.
        usleep(10000);
        ASSERT_EQ(kill(holder, SIGSTOP), 0);
        ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
        ASSERT_TRUE(WIFSTOPPED(status));
        const pid_t caller = fork();
        if (caller == 0) {
            const auto start = CNDLogLimit::Clock::now();
            const std::string source = "caller/" + std::to_string(attempt);
            unsigned long left = 0;
            const bool due = limit.Due(source, left);
            limit.Unfold(source);
            const bool waited = CNDLogLimit::Clock::now() - start >= CNDLogLimit::kTableWait;
            _exit(due ? kDue : waited ? kLeftOutAfterTheWait : kOther);
        }
        ASSERT_GT(caller, 0);
        const bool ended = nuvtest::WaitUntil(
            [&] { return waitpid(caller, &status, WNOHANG) == caller; }, nuvtest::kBusyMachineSeconds);
        if (!ended) {
            kill(caller, SIGKILL);
            waitpid(caller, &status, 0);
        }
        ASSERT_TRUE(ended) << "held up by the stopped holder";
        probe = nuvtest::ExitCode(status);
    }
    EXPECT_EQ(probe, kLeftOutAfterTheWait);
    // Killed where it stopped, as the server kills a stopped session to make
    // room.
    nuvtest::StopHelper(holder, SIGKILL);
    close(done[0]);
    unsigned long left = 0;
    EXPECT_TRUE(limit.Due("caller/after", left));
}

} // namespace
