// The login that the task thread keeps from pass to pass, in-process on the
// lab host (TaskThreadLab.h): what the process holds over thousands of
// passes. A program of its own: its passes take minutes, which ctest spends
// beside the other lab programs.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "HeapInUse.h"
#include "TaskThreadLab.h"
#include "TestUtils.h"

using namespace nuvtest;
using namespace std::chrono_literals;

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

} // namespace
