// Patterns compiled once for many texts: a studied pattern answers as the
// plain one does, also where its machine code runs out of stack.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVException.h"
#include "NUVRegex.h"
#include "NUVUtils.h"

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

TEST(RegexTest, RefusedPatternNamesTheCallersSite)
{
    try {
        CNUVRegex("(", 0, NUV_SITE);
        ADD_FAILURE() << "no error";
    } catch (const ENUVInternalError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Invalid RE pattern '('.\nmissing )."));
        EXPECT_THAT(e.what(), HasSubstr("(TestBody)"));
    }
}
