// The places of the waiting local calls: a bound for each uid, one for all
// callers but root shared out among them (the caller with the most gives
// up its oldest call for one with fewer), root's apart, and the calls given
// up that still hold their descriptors.
#include <sys/resource.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NDWaitingCalls.h"

namespace {

using NUV::CNDWaitingCalls;
using Verdict = CNDWaitingCalls::Verdict;

constexpr Verdict kTaken = Verdict::kTaken;
constexpr Verdict kForUid = Verdict::kRefusedForUid;
constexpr Verdict kForAll = Verdict::kRefusedForAll;

// A call taken (or refused), or one leaving; what a take gives up for it.
struct Step {
    bool take;
    uid_t uid;
    uint64_t serial;
    Verdict verdict;
    uint64_t dropped;
    uid_t droppedUid;
};
Step Take(uid_t uid, uint64_t serial, Verdict verdict = kTaken, uint64_t dropped = 0,
          uid_t droppedUid = 0)
{
    return {true, uid, serial, verdict, dropped, droppedUid};
}
Step Leave(uid_t uid, uint64_t serial) { return {false, uid, serial, kTaken, 0, 0}; }

// Steps of `uid` taking the calls `from` to `to`, each taken.
std::vector<Step> Takes(uid_t uid, uint64_t from, uint64_t to)
{
    std::vector<Step> steps;
    for (uint64_t serial = from; serial <= to; ++serial)
        steps.push_back(Take(uid, serial));
    return steps;
}

struct Script {
    const char* what;
    size_t others;
    std::vector<std::vector<Step>> parts;
    size_t held; // at the end
};

TEST(WaitingCallsTest, TheOthersShareOneBoundAndRootKeepsItsOwn)
{
    constexpr uid_t a = 1000, b = 1001, c = 1002, d = 1003;
    const std::vector<Script> scripts = {
        {"a uid has 8 calls at most, whatever room there is",
         16, {Takes(a, 1, 8), {Take(a, 9, kForUid), Leave(a, 3), Take(a, 10)}}, 8},
        {"root's 64 calls beside the others' bound, which they fill",
         2, {Takes(a, 1, 1), Takes(b, 2, 2), Takes(0, 3, 66), {Take(0, 67, kForUid)}}, 66},
        {"at the bound a caller with fewer takes the oldest call of the one with most",
         4,
         {Takes(a, 1, 3),
          {Take(b, 4), Take(c, 5, kTaken, 1, a),
           // a has as many as the most (itself): refused.
           Take(a, 6, kForAll), Take(b, 7, kTaken, 2, a),
           // Now b has the most.
           Take(d, 8, kTaken, 4, b)}},
         7},
        {"of callers with as many, the one whose oldest came first gives up",
         2, {{Take(a, 1), Take(b, 2), Take(c, 3, kTaken, 1, a), Take(a, 4, kTaken, 2, b),
              Take(d, 5, kTaken, 3, c)}}, 5},
        {"a call given up and closed, and a call served, free their places",
         2, {{Take(a, 1), Take(b, 2), Take(c, 3, kTaken, 1, a), Leave(a, 1), Leave(b, 2),
              Take(d, 4), Take(d, 5, kForAll), Take(a, 6, kTaken, 3, c)}}, 3},
        {"a call served after it was given up is taken off once",
         1, {{Take(a, 1), Take(b, 2, kTaken, 1, a), Leave(a, 1), Leave(a, 1), Leave(b, 2)}}, 0},
        {"a refused call holds no place", 1, {{Take(a, 1), Take(a, 2, kForAll), Leave(a, 2)}}, 1},
        {"root's calls served before leave its bound and the others' sharing as they were",
         2,
         {{Take(0, 1), Leave(0, 1), Take(0, 2), Leave(0, 2)},
          Takes(0, 3, 66),
          {Take(0, 67, kForUid), Take(a, 68), Take(b, 69), Take(c, 70, kTaken, 68, a)}},
         67},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.what);
        CNDWaitingCalls calls(script.others);
        for (const auto& part : script.parts)
            for (const Step& step : part) {
                SCOPED_TRACE(step.serial);
                if (!step.take) {
                    calls.Leave(step.uid, step.serial);
                    continue;
                }
                const CNDWaitingCalls::Taken taken = calls.Take(step.uid, step.serial);
                EXPECT_EQ(taken.verdict, step.verdict);
                EXPECT_EQ(taken.dropped, step.dropped);
                if (step.dropped != 0) {
                    EXPECT_EQ(taken.droppedUid, step.droppedUid);
                    EXPECT_TRUE(calls.Dropped(step.dropped));
                }
            }
        EXPECT_EQ(calls.Held(), script.held);
    }
}

// Calls given up hold their descriptors until the thread closes them:
// beyond kDropping of them, nobody takes another's place.
TEST(WaitingCallsTest, CallsGivenUpAndNotClosedYetHoldTheBound)
{
    CNDWaitingCalls calls(1);
    ASSERT_EQ(calls.Take(1000, 1).verdict, kTaken);
    uint64_t serial = 1;
    for (size_t i = 0; i < CNDWaitingCalls::kDropping; ++i) {
        ++serial;
        const CNDWaitingCalls::Taken taken = calls.Take(1001 + static_cast<uid_t>(i), serial);
        ASSERT_EQ(taken.verdict, kTaken) << i;
        ASSERT_EQ(taken.dropped, serial - 1) << i;
    }
    EXPECT_EQ(calls.Take(5000, serial + 1).verdict, kForAll);
    EXPECT_EQ(calls.Held(), 1 + CNDWaitingCalls::kDropping);
    calls.Leave(1000, 1);
    EXPECT_FALSE(calls.Dropped(1));
    const CNDWaitingCalls::Taken taken = calls.Take(5000, serial + 2);
    EXPECT_EQ(taken.verdict, kTaken);
    EXPECT_EQ(taken.dropped, serial);
    EXPECT_EQ(calls.Held(), 1 + CNDWaitingCalls::kDropping);
    calls.Clear();
    EXPECT_EQ(calls.Held(), 0u);
    EXPECT_FALSE(calls.AnyDropped());
}

// A quarter of the descriptors, 256 at most: root's 64, those given up and
// the process's own fit beside them.
TEST(WaitingCallsTest, TheBoundOfTheOthersFollowsTheDescriptors)
{
    const std::vector<std::pair<uint64_t, size_t>> cases = {
        {1024, 256}, {524288, 256}, {RLIM_INFINITY, 256}, {512, 128}, {64, 16}, {2, 1}, {0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CNDWaitingCalls::OthersFor(c.first), c.second) << c.first;
    for (const auto& c : cases)
        EXPECT_LT(CNDWaitingCalls::OthersFor(c.first) + CNDWaitingCalls::kForRoot +
                      CNDWaitingCalls::kDropping,
                  std::max<uint64_t>(c.first, 512))
            << c.first;
}

} // namespace
