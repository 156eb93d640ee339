// Outside text inside LDAP filters and DNs: each helper against a table of
// values that would otherwise add a condition or a component, and the
// valid names that must come out as they went in.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "NUVLdapText.h"

using namespace NUV;

namespace {

struct Case {
    std::string value;
    std::string escaped;
};

const std::string kNul("a\0b", 3);

} // namespace

TEST(LdapTextTest, FilterValues)
{
    const Case cases[] = {
        {"alice", "alice"},
        {"NUV/DOMAIN/NextUID", "NUV/DOMAIN/NextUID"},
        {"a,b+c=d;e#<>\" ", "a,b+c=d;e#<>\" "},
        {"", ""},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"2501)(uid=*", "2501\\29\\28uid=\\2a"},
        {"*", "\\2a"},
        {"(cn=x)", "\\28cn=x\\29"},
        {"back\\slash", "back\\5cslash"},
        {kNul, "a\\00b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeFilterValue(c.value), c.escaped) << c.value;
}

TEST(LdapTextTest, RdnValues)
{
    const Case cases[] = {
        {"alice", "alice"},
        {"NUV/DOMAIN/NextUID", "NUV/DOMAIN/NextUID"},
        {"Domain Computers", "Domain Computers"},
        {"a#b", "a#b"},
        {"(x)*", "(x)*"},
        {"", ""},
        {"a,b", "a\\,b"},
        {"x+cn=y", "x\\+cn\\=y"},
        {"k=v", "k\\=v"},
        {"\"q\"", "\\\"q\\\""},
        {"a\\b", "a\\\\b"},
        {"<a>;", "\\<a\\>\\;"},
        {"12,ou=x", "12\\,ou\\=x"},
        {"#1", "\\#1"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {" ", "\\ "},
        {"  ", "\\ \\ "},
        {kNul, "a\\00b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeRdnValue(c.value), c.escaped) << c.value;
        EXPECT_EQ(UnescapeRdnValue(c.escaped), c.value) << c.escaped;
    }
}

// What slapd hands back: its hex escapes, in either case, and the UTF-8
// bytes it spells so; a backslash that ends the text stays.
TEST(LdapTextTest, RdnValuesAsTheServerSpellsThem)
{
    const Case cases[] = {
        {"a,b", "a\\2Cb"},   {"a,b", "a\\2cb"}, {"\\", "\\5C"},
        {"x+y=z", "x\\2By\\3Dz"}, {"\xc3\xa9", "\\c3\\a9"}, {"x\\", "x\\"},
        {"\\g", "\\\\g"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnescapeRdnValue(c.escaped), c.value) << c.escaped;

    const std::pair<const char*, size_t> ends[] = {
        {"uid=a\\,b,ou=x", 8}, {"uid=a\\2Cb,ou=x", 9}, {"cn=a\\\\,ou=x", 6},
        {"cn=x", std::string::npos}, {"cn=x\\,", std::string::npos},
    };
    for (const auto& end : ends)
        EXPECT_EQ(RdnEnd(end.first), end.second) << end.first;
}

TEST(LdapTextTest, DnsAndFiltersOfNames)
{
    EXPECT_EQ(ChildDn("cn", "pc1", "ou=hosts,dc=lab,dc=test"), "cn=pc1,ou=hosts,dc=lab,dc=test");
    EXPECT_EQ(ChildDn("x-nuv-id", "12,ou=x", "ou=tasks"), "x-nuv-id=12\\,ou\\=x,ou=tasks");
    EXPECT_EQ(AndFilter("objectClass=posixGroup", "cn", "staff"),
              "(&(objectClass=posixGroup)(cn=staff))");
    EXPECT_EQ(AndFilter("objectClass=posixGroup", "gidNumber", "2500)(cn=*"),
              "(&(objectClass=posixGroup)(gidNumber=2500\\29\\28cn=\\2a))");
}

// Valid domain names give their suffix as before; others stay one suffix of
// their own labels, never the own domain's or an added component.
TEST(LdapTextTest, DomainSuffixes)
{
    const Case cases[] = {
        {".lab.test", "dc=lab,dc=test"},
        {".partner.test", "dc=partner,dc=test"},
        {".test", "dc=test"},
        {"", ""},
        {".lab,dc=test", "dc=lab\\,dc\\=test"},
        {".x)(olcSuffix=*", "dc=x)(olcSuffix\\=*"},
        {".a+cn=b.c", "dc=a\\+cn\\=b,dc=c"},
        {".a..b", "dc=a,dc=,dc=b"},
        {".", "dc="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DomainDn(c.value), c.escaped) << c.value;
}

// Two DNs name one entry as the server matches this system's naming
// attributes: case and the blanks that the rules ignore do not count, what
// the escapes spell does, and so does every component.
TEST(LdapTextTest, DnsNamingOneEntry)
{
    struct Pair {
        const char* a;
        const char* b;
        bool same;
    };
    const Pair pairs[] = {
        {"uid=cody,ou=users,dc=lab,dc=test", "UID=Cody,OU=Users,DC=lab,DC=TEST", true},
        {"uid=cody\\20,ou=users,dc=lab", "uid=cody,ou=users,dc=lab", true},
        {"uid=\\ cody,ou=users,dc=lab", "uid=cody,ou=users,dc=lab", true},
        {"uid=co  dy,ou=users,dc=lab", "uid=co dy,ou=users,dc=lab", true},
        {"uid=co dy,ou=users,dc=lab", "uid=cody,ou=users,dc=lab", false},
        {"uid=b\\2Cc,ou=users,dc=lab", "uid=b\\,c,ou=users,dc=lab", true},
        {"uid=b\\2Cc,ou=users,dc=lab", "uid=b,c,ou=users,dc=lab", false},
        {"uid=cody,ou=users,dc=lab", "uid=cody,ou=hosts,dc=lab", false},
        {"uid=cody,ou=users,dc=lab", "uid=cody,ou=users", false},
        {"uid=cody,ou=users,dc=lab", "cn=cody,ou=users,dc=lab", false},
    };
    for (const Pair& p : pairs) {
        EXPECT_EQ(SameEntryDn(p.a, p.b), p.same) << p.a << " / " << p.b;
        EXPECT_EQ(SameEntryDn(p.b, p.a), p.same) << p.b << " / " << p.a;
    }
    EXPECT_EQ(ListedDn({"uid=admin,ou=users,dc=lab", "uid=Cody\\20,ou=users,dc=lab"},
                       "uid=cody,ou=users,dc=lab"),
              "uid=Cody\\20,ou=users,dc=lab");
    EXPECT_EQ(ListedDn({"uid=admin,ou=users,dc=lab"}, "uid=cody,ou=users,dc=lab"), "");
}
