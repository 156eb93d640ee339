// The parsers of what the directory server's configuration stores (limits,
// server ids) and the values put into its filters.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "NUVLdapServerConfig.h"

using namespace NUV;

namespace {

typedef std::map<std::string, std::string> Map;

} // namespace

// LimitsBySelector keys each value by the text between its first "}" and the next blank. Values
// without a "}", or with no blank after it, are skipped. When a selector repeats, the later value
// wins.
TEST(LdapServerConfigTest, LimitsAreKeyedByTheirSelector)
{
    struct Case {
        const char* name;
        std::list<std::string> values;
        Map expected;
    };
    const Case cases[] = {
        {"selector after the prefix",
         {"{0}dn.exact=\"cn=a,dc=x\" size=10", "{1}users time=5"},
         {{"dn.exact=\"cn=a,dc=x\"", "{0}dn.exact=\"cn=a,dc=x\" size=10"},
          {"users", "{1}users time=5"}}},
        {"no \"}\": skipped", {"users size=10"}, {}},
        {"no blank after the prefix: skipped", {"{0}users"}, {}},
        {"a repeated selector keeps the later value",
         {"{0}anonymous size=1", "{1}anonymous size=2"},
         {{"anonymous", "{1}anonymous size=2"}}},
        {"a blank right after the prefix gives the empty selector",
         {"{0} size=3"},
         {{"", "{0} size=3"}}},
        {"a quoted selector with a blank is cut there",
         {"{0}dn.exact=\"cn=a b,dc=x\" size=4"},
         {{"dn.exact=\"cn=a", "{0}dn.exact=\"cn=a b,dc=x\" size=4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map per case means the comparison sees only what this one call added.
        Map out;
        LimitsBySelector(c.values, out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(LdapServerConfigTest, ServerIdsGiveAPaddedKeyAndTheLdapHost)
{
    struct Case {
        const char* value;
        const char* key;
        const char* host;
    };
    const Case cases[] = {
        {"1 ldap://dc1.lab.test", "001", "dc1.lab.test"},
        {"7 ldap://dc2.lab.test:1389/", "007", "dc2.lab.test:1389/"},
        {"1234 ldap://h", "1234", "h"},
        {"2 ldaps://dc2.lab.test", "002", ""},
        {"3", "003", ""},
        {"4 ldap://h extra", "004", "h"},
        {"5 ldap://ldap://h", "005", ""}, // "ldap://" again further on
        {"x ldap://h", "x", "h"},         // a first word that is no number stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Prefilling "old" shows that the call overwrites both outputs, even with an empty host.
        std::string key = "old", host = "old";
        ServerIdEntry(c.value, key, host);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(host, c.host);
    }
}

// Filter specials become a backslash and two hex digits: ")" gives \29, "(" gives \28, "*" gives
// \2a, "\" gives \5c and NUL gives \00. Plain text and braces pass through unchanged.
TEST(LdapServerConfigTest, FilterValuesCannotChangeTheFilter)
{
    EXPECT_EQ(FilterValue("dc=trusted,dc=test"), "dc=trusted,dc=test");
    EXPECT_EQ(FilterValue("{2}nis"), "{2}nis");
    EXPECT_EQ(FilterValue("dc=x)(objectClass=*"), "dc=x\\29\\28objectClass=\\2a");
    EXPECT_EQ(FilterValue("a\\b"), "a\\5cb");
    // The explicit length of 3 keeps the embedded NUL, which would otherwise end the literal.
    EXPECT_EQ(FilterValue(std::string("a\0b", 3)), "a\\00b");
}
