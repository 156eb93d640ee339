// How SearchAll goes on after the server cut a listing, where no server is
// needed: the ranges of entryUUID it asks for next, and their filters. The
// ranges must split the cut one without overlap, or the listing would give
// an entry twice, and narrow it, or it would ask for the same range for
// ever.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVLdapQuery.h"

using namespace NUV;

namespace {

// A range as "(a,b]": "(" and ")" leave the key out, "[" and "]" take it
// in, "-" is an open end.
std::string Text(const CNUVKeyRange& range)
{
    const std::string lower = range.lower.key.empty()
                                  ? "(-"
                                  : (range.lower.inclusive ? "[" : "(") + range.lower.key;
    const std::string upper = range.upper.key.empty()
                                  ? "-)"
                                  : range.upper.key + (range.upper.inclusive ? "]" : ")");
    return lower + "," + upper;
}

CNUVKeyRange Range(const std::string& lower, bool lowerIn, const std::string& upper, bool upperIn)
{
    return {{lower, lowerIn}, {upper, upperIn}};
}

} // namespace

TEST(SplitCutListing, RangesSplitTheCutOneWithoutOverlap)
{
    struct Case {
        const char* name;
        CNUVKeyRange range;
        std::vector<std::string> keys; // in the server's order
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        // The first range is exactly the keys given.
        {"in order", {}, {"b", "c", "d"}, {"(-,d]", "(d,-)"}},
        {"in order, in a range", Range("a", false, "z", true), {"b", "c", "d"}, {"(a,d]", "(d,z]"}},
        // The range ends at them: what the server holds besides lies below.
        {"in order, up to the range's end",
         Range("a", false, "d", true),
         {"b", "c", "d"},
         {"(a,b)", "[b,d]"}},
        {"in order, the range's ends both",
         Range("b", true, "d", true),
         {"b", "c", "d"},
         {"[b,c]", "(c,d]"}},
        // The keys wrapped once: what comes next continues after the last.
        {"wrapped", {}, {"x", "y", "z", "a", "b"}, {"(-,b]", "(b,x)", "[x,-)"}},
        {"no order", {}, {"c", "a", "d", "b", "e"}, {"(-,c]", "(c,-)"}},
        {"one drop, the last above the first", {}, {"b", "c", "a", "d"}, {"(-,b]", "(b,-)"}},
        {"two keys out of order", {}, {"d", "c"}, {"(-,c]", "(c,d)", "[d,-)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CNUVKeyRange> parts = SplitCutListing(c.range, c.keys);
        std::vector<std::string> texts;
        for (const CNUVKeyRange& part : parts)
            texts.push_back(Text(part));
        EXPECT_EQ(texts, c.parts);
        for (const std::string& key : c.keys) {
            int holding = 0;
            for (const CNUVKeyRange& part : parts)
                holding += part.Holds(key) ? 1 : 0;
            EXPECT_EQ(holding, 1) << key;
        }
    }
}

TEST(SplitCutListing, ARangeIsOneConjunctionWithTheFilter)
{
    const std::string filter = "(&(objectClass=x)(cn=y))";
    EXPECT_EQ(CNUVKeyRange{}.Filter(filter), filter);
    EXPECT_EQ(Range("a", false, "b", true).Filter(filter),
              "(&" + filter + "(!(entryUUID<=a))(entryUUID<=b))");
    EXPECT_EQ(Range("a", true, "b", false).Filter(filter),
              "(&" + filter + "(entryUUID>=a)(!(entryUUID>=b)))");
    EXPECT_EQ(Range("", false, "b", true).Filter("(cn=y)"), "(&(cn=y)(entryUUID<=b))");
}
