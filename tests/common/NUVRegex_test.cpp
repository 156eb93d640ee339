// Patterns compiled once for many texts: a studied pattern answers as the
// plain one does, also where its machine code runs out of stack; a pattern
// shared in the process answers as its own compilation would, whatever the
// options, tables, locale and threads of the callers.
#include <locale.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pcre.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVException.h"
#include "NUVRegex.h"
#include "NUVUtils.h"
#include "TestUtils.h"

using namespace NUV;
using testing::HasSubstr;

TEST(RegexTest, StudiedAndPlainPatternsAgree)
{
    const struct {
        const char* pattern;
        std::string subject;
        bool matches;
    } cases[] = {
        {"^#*\\s*KEY\\s*=", "# KEY = 1", true},
        {"^#*\\s*KEY\\s*=", "OTHER=1", false},
        {"^\\s*KEY\\s*=", "", false},
        {"(a)(b)(c)(d)", "xabcd", true},
        // Deep enough to exhaust the machine code's own stack.
        {"^(a|b)*c", std::string(3000, 'a') + "c", true},
        {"^(a|b)*c", std::string(3000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        CNUVRegex plain(c.pattern, 0, NUV_SITE);
        CNUVRegex studied(c.pattern, 0, NUV_SITE);
        studied.Study();
        EXPECT_EQ(plain.Match(c.subject), c.matches);
        EXPECT_EQ(studied.Match(c.subject), c.matches);
    }
}

// Compiled alone or shared, and shared a second time: a refused pattern is
// never kept, and each asking names its own site.
TEST(RegexTest, RefusedPatternNamesTheCallersSiteEachTime)
{
    const struct {
        const char* how;
        bool shared;
    } cases[] = {{"alone", false}, {"shared", true}, {"shared again", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        try {
            if (c.shared)
                SharedRegex("(", 0, NUV_SITE);
            else
                CNUVRegex("(", 0, NUV_SITE);
            ADD_FAILURE() << "no error";
        } catch (const ENUVInternalError& e) {
            EXPECT_THAT(e.what(), HasSubstr("Invalid RE pattern '('.\nmissing )."));
            EXPECT_THAT(e.what(), HasSubstr("(TestBody)"));
        }
    }
}

namespace {

// PCRE's character tables of the "C" locale, with 'x' made a digit: a
// caller's own tables, which a pattern must follow.
std::vector<unsigned char> TablesWithDigitX()
{
    const auto* made = static_cast<const unsigned char*>(pcre_maketables());
    // The character types follow the lower case, case flip and class bits.
    const size_t types = 256 + 256 + 320;
    std::vector<unsigned char> tables(made, made + types + 256);
    pcre_free(const_cast<unsigned char*>(made));
    tables[types + 'x'] |= 0x04; // a digit
    return tables;
}

} // namespace

TEST(SharedRegexTest, SameTextWithOtherOptionsOrTablesIsAnotherPattern)
{
    const std::vector<unsigned char> digitX = TablesWithDigitX();
    const struct {
        const char* pattern;
        int options;
        const unsigned char* tables;
        const char* subject;
        bool matches;
    } cases[] = {
        // Each asked again after the other has been kept.
        {"^abc$", 0, nullptr, "ABC", false},
        {"^abc$", PCRE_CASELESS, nullptr, "ABC", true},
        {"^abc$", 0, nullptr, "ABC", false},
        {"^a$", 0, nullptr, "a\n", true},
        {"^a$", PCRE_DOLLAR_ENDONLY, nullptr, "a\n", false},
        {"^a$", 0, nullptr, "a\n", true},
        {"^\\d$", 0, nullptr, "x", false},
        {"^\\d$", 0, digitX.data(), "x", true},
        {"^\\d$", 0, nullptr, "x", false},
        {"^\\d$", 0, digitX.data(), "7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.subject);
        EXPECT_EQ(SharedRegex(c.pattern, c.options, NUV_SITE, c.tables)->Match(c.subject),
                  c.matches);
        EXPECT_EQ(CNUVRegex(c.pattern, c.options, NUV_SITE, c.tables).Match(c.subject), c.matches);
    }
    // One compilation serves the same three; tables count by content.
    const std::vector<unsigned char> copy = digitX;
    EXPECT_EQ(SharedRegex("^\\d$", 0, NUV_SITE, copy.data()),
              SharedRegex("^\\d$", 0, NUV_SITE, digitX.data()));
    EXPECT_NE(SharedRegex("^\\d$", 0, NUV_SITE, copy.data()),
              SharedRegex("^\\d$", 0, NUV_SITE));
}

TEST(SharedRegexTest, KeepsTheTablesAsTheCallerGaveThem)
{
    std::vector<unsigned char> tables = TablesWithDigitX();
    const auto regex = SharedRegex("^\\d+y$", 0, NUV_SITE, tables.data());
    // The caller's memory goes to other uses.
    std::fill(tables.begin(), tables.end(), 0);
    EXPECT_TRUE(regex->Match("x7y"));
}

// Without tables of its own, a pattern follows the locale of the thread that
// asks for it: the global one after each setlocale, or the thread's own.
// In a child: the C library keeps memory of the locales it loaded.
TEST(SharedRegexTest, FollowsTheCallersLocale)
{
    if (nuvtest::GermanLocaleDir().empty())
        GTEST_SKIP() << "the locale sources are not installed";
    const std::string got = nuvtest::OutputOfChild([] {
        setenv("LOCPATH", nuvtest::GermanLocaleDir().c_str(), 1);
        const auto letter = [] {
            return SharedRegex("^\\w$", 0, NUV_SITE)->Match("\xe9") ? "letter " : "other ";
        };
        std::string answers;
        for (const char* locale : {"C", nuvtest::kGermanLocale, "C"})
            answers += setlocale(LC_CTYPE, locale) != nullptr ? letter() : "no-locale ";
        const locale_t german = newlocale(LC_CTYPE_MASK, nuvtest::kGermanLocale, nullptr);
        if (german == nullptr)
            return answers + "no-locale";
        std::thread([&] {
            uselocale(german);
            answers += letter();
            uselocale(LC_GLOBAL_LOCALE);
        }).join();
        freelocale(german);
        return answers + letter();
    });
    // The German locale on its own thread only; the global one stays "C".
    EXPECT_EQ(got, "other letter other letter other ");
}

// Logins run on several threads: they ask for the same patterns at once,
// study them while others match, and ask for more than are kept while
// others still hold theirs.
TEST(SharedRegexTest, ThreadsAskStudyAndMatchAtOnce)
{
    const std::vector<unsigned char> digitX = TablesWithDigitX();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const auto held = SharedRegex("^held" + std::to_string(t) + "$", 0, NUV_SITE);
            for (int i = 0; i < 300; ++i) {
                const std::string key = std::to_string(i % 7);
                const auto shared = SharedRegex("^k" + key + "\\d$", 0, NUV_SITE);
                if (i % 5 == 0)
                    shared->Study();
                const auto own = SharedRegex("^k" + key + "\\d$", 0, NUV_SITE, digitX.data());
                const std::string name = "t" + std::to_string(t) + "n" + std::to_string(i);
                const auto many = SharedRegex("^" + name + "$", 0, NUV_SITE);
                const bool right = shared->Match("k" + key + "5") &&
                                   !shared->Match("k" + key + "x") &&
                                   own->Match("k" + key + "x") && many->Match(name) &&
                                   held->Match("held" + std::to_string(t));
                if (!right)
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A host forks on one thread while a login studies a shared pattern on
// another: the child, which has the pattern too, must be able to study it.
TEST(SharedRegexTest, ChildForkedDuringAStudyStudiesToo)
{
#ifdef __SANITIZE_ADDRESS__
    // Its allocator may be copied locked by another thread into the child.
    GTEST_SKIP() << "the address sanitizer's allocator does not survive such a fork";
#endif
    // Long to make into machine code, so that the forks fall into studies.
    const auto pattern = [](int n) {
        return "^p" + std::to_string(n) + "(?:[a-z]+\\d{1,3}[A-Z]?_){1,60}$";
    };
    std::atomic<int> studying{-1};
    std::atomic<bool> stop{false};
    std::thread studies([&] {
        // Fewer than the cache keeps: every one studied stays for the child.
        for (int n = 0; n < 400 && !stop; ++n) {
            const auto regex = SharedRegex(pattern(n), 0, NUV_SITE);
            studying = n;
            regex->Study();
        }
    });
    int hung = 0;
    for (int fork = 0; fork < 20 && studying < 390; ++fork) {
        while (studying < 0)
            std::this_thread::yield();
        const int last = studying + 1;
        const pid_t child = ::fork();
        if (child == 0) {
            alarm(static_cast<unsigned>(nuvtest::ScaledSeconds(5)));
            for (int n = 0; n <= last; ++n)
                SharedRegex(pattern(n), 0, NUV_SITE)->Study();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++hung;
    }
    stop = true;
    studies.join();
    EXPECT_EQ(hung, 0);
}
