// The process environment as the product's threads change it: what getenv
// and a child's environment see, and what threads reading it meanwhile see.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HeapInUse.h"
#include "NUVEnvironment.h"

using namespace NUV;

extern char** environ;

namespace {

std::vector<std::string> Entries()
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    return entries;
}

// What setenv and unsetenv would do, seen through getenv and the whole
// environment: a variable added, changed and removed, also between others,
// leaves the others as they were.
TEST(Environment, AsSetenvAndUnsetenv)
{
    unsetenv("NUV_ENV_A");
    unsetenv("NUV_ENV_B");
    const std::vector<std::string> before = Entries();

    ASSERT_TRUE(SetEnvironment("NUV_ENV_A", "one"));
    EXPECT_STREQ(std::getenv("NUV_ENV_A"), "one");
    ASSERT_TRUE(SetEnvironment("NUV_ENV_B", "two"));
    ASSERT_TRUE(SetEnvironment("NUV_ENV_A", "three"));
    EXPECT_STREQ(std::getenv("NUV_ENV_A"), "three");
    EXPECT_STREQ(std::getenv("NUV_ENV_B"), "two");
    ASSERT_TRUE(SetEnvironment("NUV_ENV_A", ""));
    EXPECT_STREQ(std::getenv("NUV_ENV_A"), "");

    // Not the last one: the others stay, in their order.
    ASSERT_TRUE(UnsetEnvironment("NUV_ENV_A"));
    EXPECT_EQ(std::getenv("NUV_ENV_A"), nullptr);
    EXPECT_STREQ(std::getenv("NUV_ENV_B"), "two");
    ASSERT_TRUE(UnsetEnvironment("NUV_ENV_B"));
    EXPECT_TRUE(UnsetEnvironment("NUV_ENV_B")) << "an absent variable";
    EXPECT_EQ(Entries(), before);

    // The C library's writers still work on the table: a later setenv adds
    // to it, unsetenv takes from it.
    ASSERT_EQ(setenv("NUV_ENV_A", "libc", 1), 0);
    ASSERT_TRUE(SetEnvironment("NUV_ENV_B", "ours"));
    EXPECT_STREQ(std::getenv("NUV_ENV_A"), "libc");
    ASSERT_EQ(unsetenv("NUV_ENV_A"), 0);
    ASSERT_TRUE(UnsetEnvironment("NUV_ENV_B"));
    EXPECT_EQ(Entries(), before);

    for (const char* name : {"", "A=B"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_FALSE(SetEnvironment(name, "x"));
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_FALSE(UnsetEnvironment(name));
        EXPECT_EQ(errno, EINVAL);
    }
}

// Logins of one thread point KRB5CCNAME at a new cache and back while other
// threads read the environment (a krb5 context made, a message translated):
// every variable nobody changes is there for each of their reads, and no
// read walks a table that was freed. The plain setenv of a new variable
// frees the table it replaces (under the address sanitizer always), and
// unsetenv shifts the later entries back under a reader.
TEST(Environment, ReadersBesideLoginsSeeEveryOtherVariable)
{
    unsetenv("KRB5CCNAME");
    unsetenv("NUV_ENV_LATER");
    ASSERT_EQ(setenv("NUV_ENV_STABLE", "kept", 1), 0);
    const std::string config = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    std::atomic<bool> done{false};
    std::atomic<long> misses{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!done) {
                const char* stable = std::getenv("NUV_ENV_STABLE");
                const char* path = std::getenv("PATH");
                if (stable == nullptr || std::string(stable) != "kept" || path == nullptr ||
                    config != path)
                    ++misses;
                std::getenv("KRB5CCNAME");
                ++reads;
            }
        });
    for (int login = 0; login < 20000; ++login) {
        // Each login's own name, as each has its own cache; another
        // variable after it, so that its removal is not the last entry's.
        SetEnvironment("KRB5CCNAME", "MEMORY:nuv_test." + std::to_string(login));
        SetEnvironment("NUV_ENV_LATER", "x");
        UnsetEnvironment("KRB5CCNAME");
        UnsetEnvironment("NUV_ENV_LATER");
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);
    EXPECT_STREQ(std::getenv("NUV_ENV_STABLE"), "kept");
    unsetenv("NUV_ENV_STABLE");
}

// The process's own setenv and unsetenv between ours: the C library then
// reads a table of its own, and our next change goes to ours again, which
// holds what the process changed meanwhile: a variable gone, one changed,
// one added.
TEST(Environment, OurChangesFollowTheProcesssOwn)
{
    for (const char* name : {"NUV_ENV_A", "NUV_ENV_B", "NUV_ENV_C", "NUV_ENV_D"})
        unsetenv(name);
    std::vector<std::string> expected = Entries();

    ASSERT_EQ(setenv("NUV_ENV_A", "libc", 1), 0);
    ASSERT_TRUE(SetEnvironment("NUV_ENV_B", "ours"));
    ASSERT_EQ(setenv("NUV_ENV_C", "libc", 1), 0);
    ASSERT_EQ(unsetenv("NUV_ENV_A"), 0);
    ASSERT_EQ(setenv("NUV_ENV_B", "changed", 1), 0);
    ASSERT_TRUE(SetEnvironment("NUV_ENV_D", "ours"));

    EXPECT_EQ(std::getenv("NUV_ENV_A"), nullptr);
    EXPECT_STREQ(std::getenv("NUV_ENV_B"), "changed");
    EXPECT_STREQ(std::getenv("NUV_ENV_C"), "libc");
    EXPECT_STREQ(std::getenv("NUV_ENV_D"), "ours");
    expected.insert(expected.end(), {"NUV_ENV_B=changed", "NUV_ENV_C=libc", "NUV_ENV_D=ours"});
    std::vector<std::string> now = Entries();
    std::sort(expected.begin(), expected.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, expected);
    for (const char* name : {"NUV_ENV_B", "NUV_ENV_C", "NUV_ENV_D"})
        ASSERT_TRUE(UnsetEnvironment(name));
}

// A process (a login service) that changes its own environment between
// each two of our writes: the C library reads a table of its own each time,
// and none of our writes keeps a table, or a text, for good.
TEST(Environment, TheProcesssOwnChangesBetweenOursKeepNothing)
{
    const auto setAndUnset = [](int) {
        ASSERT_EQ(setenv("NUV_ENV_OWN", "own", 1), 0);
        ASSERT_EQ(unsetenv("NUV_ENV_OWN"), 0);
    };
    // Ours taken away, and of three variables of its own the one it took
    // away before given back and another one taken away: each refill of
    // our table takes out one between others.
    const auto rotate = [](int round) {
        const char* const names[] = {"NUV_ENV_R0", "NUV_ENV_R1", "NUV_ENV_R2"};
        ASSERT_EQ(unsetenv("NUV_ENV_A"), 0);
        ASSERT_EQ(setenv(names[(round + 2) % 3], "own", 1), 0);
        ASSERT_EQ(unsetenv(names[round % 3]), 0);
    };
    struct Case {
        const char* what;
        std::function<void(int)> host;
        std::function<void(int)> write;
    };
    const Case cases[] = {
        {"the value it holds", setAndUnset, [](int) { SetEnvironment("NUV_ENV_A", "same"); }},
        {"one of two values", setAndUnset,
         [](int round) { SetEnvironment("NUV_ENV_A", round % 2 != 0 ? "odd" : "even"); }},
        {"a variable added and taken away", setAndUnset,
         [](int) {
             SetEnvironment("NUV_ENV_B", "ours");
             UnsetEnvironment("NUV_ENV_B");
         }},
        {"ours taken away among changes of its own", rotate,
         [](int) { SetEnvironment("NUV_ENV_A", "same"); }},
    };
    // Less than a table of ours for each hundred rounds.
    constexpr size_t kMargin = 64 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("NUV_ENV_R0", "own", 1);
        setenv("NUV_ENV_R1", "own", 1);
        size_t settled = 0;
        for (int round = 0; round < 10000; ++round) {
            c.host(round);
            c.write(round);
            if (round == 999)
                settled = nuvtest::HeapInUse();
        }
        EXPECT_LT(nuvtest::HeapInUse(), settled + kMargin);
        for (const char* name : {"NUV_ENV_A", "NUV_ENV_R0", "NUV_ENV_R1", "NUV_ENV_R2"})
            UnsetEnvironment(name);
    }
}

} // namespace
