// Searches, their results and entries against the lab's slapd, as the lab's
// administrator (GSSAPI) on a small tree per test: scopes, requested
// attributes, the walk through a result, the server's size limit, and the
// entry's own writes and stamps.
#include <dlfcn.h>
#include <ldap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LdapLabTree.h"
#include "NUVLdapError.h"
#include "NUVLdapQuery.h"

using namespace NUV;
using namespace nuvtest;

// While set, runs once before the next search of the LDAP module whose
// filter holds its text: this program's ldap_search_ext stands in front of
// libldap's, so that a test changes the directory between the searches of
// one listing. It also notes the attributes each search asks for.
static std::pair<std::string, std::function<void()>> g_beforeSearch;
static std::vector<std::set<std::string>> g_asked;

extern "C" int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter,
                               char** attrs, int attrsonly, LDAPControl** serverctrls,
                               LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                               int* msgidp)
{
    using Real = int (*)(LDAP*, const char*, int, const char*, char**, int, LDAPControl**,
                         LDAPControl**, struct timeval*, int, int*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ldap_search_ext"));
    g_asked.emplace_back();
    for (char** attr = attrs; attr != nullptr && *attr != nullptr; ++attr)
        g_asked.back().insert(*attr);
    if (g_beforeSearch.second && filter != nullptr &&
        std::string(filter).find(g_beforeSearch.first) != std::string::npos) {
        const std::function<void()> before = std::move(g_beforeSearch.second);
        g_beforeSearch = {};
        before();
    }
    return real(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                sizelimit, msgidp);
}
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

namespace {

typedef std::shared_ptr<INUVLdapEntity> Entity;
typedef std::multimap<std::string, std::string> ValueMap;

class LdapQueryLabTest : public LdapLabTree {
protected:
    // The tree with two levels below its top: a (two descriptions) with c
    // below it, and b.
    void Fill()
    {
        Add("dn: cn=a,@\nobjectClass: organizationalRole\ncn: a\n"
            "description: first\ndescription: second\n\n"
            "dn: cn=b,@\nobjectClass: organizationalRole\ncn: b\n\n"
            "dn: cn=c,cn=a,@\nobjectClass: organizationalRole\ncn: c\n");
    }

    // The DNs of every entry of the query, sorted.
    static std::vector<std::string> Walk(INUVLdapQuery& query)
    {
        std::vector<std::string> dns;
        Entity entry;
        while (query.Fetch(entry))
            dns.push_back(entry->dn);
        std::sort(dns.begin(), dns.end());
        return dns;
    }

    static std::set<std::string> Names(const INUVLdapEntity& entry)
    {
        std::set<std::string> names;
        for (const auto& value : entry.values)
            names.insert(value.first);
        return names;
    }

    // The lab's plain user gets `limits` on the domain's database until the
    // guard goes.
    std::unique_ptr<AtScopeExit> LimitUser(const std::string& limits) const
    {
        return lab->Limit(DirectoryLab::kUserDn, limits);
    }

    // The entries cn=e0 .. cn=e<count - 1> below the tree's top.
    void AddRoles(int count)
    {
        std::string ldif;
        for (int i = 0; i < count; ++i)
            ldif += "dn: cn=e" + std::to_string(i) + ",@\nobjectClass: organizationalRole\ncn: e" +
                    std::to_string(i) + "\n\n";
        Add(ldif);
    }

    std::list<std::string> all; // no attribute named: all user attributes
};

} // namespace

TEST_F(LdapQueryLabTest, ScopesSelectTheEntries)
{
    Fill();
    const std::string a = Dn("cn=a"), b = Dn("cn=b"), c = Dn("cn=c,cn=a");
    struct Case {
        int scope;
        std::vector<std::string> dns; // sorted
    };
    const Case cases[] = {
        {alsBase, {tree}},
        {alsOneLevel, {a, b}},
        {alsSubtree, {a, c, b, tree}},
        {alsSubordinates, {a, c, b}}, // without the base
        {7, {a, c, b, tree}},         // any other value: the subtree
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scope);
        const auto query = admin->Search(tree, "(objectClass=*)", all, alSCOPE(k.scope));
        ASSERT_NE(query, nullptr);
        std::vector<std::string> expected = k.dns;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Walk(*query), expected);
        // A base that does not exist is no error: there is no result.
        EXPECT_EQ(admin->Search(Dn("cn=none"), "(objectClass=*)", all, alSCOPE(k.scope)),
                  nullptr);
    }
    EXPECT_TRUE(admin->IsConnected());
}

TEST_F(LdapQueryLabTest, OperationalAttributesComeOnlyWhenNamed)
{
    Fill();
    struct Case {
        std::list<std::string> attrs;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {{}, {"cn", "description", "objectClass"}},
        {{"cn"}, {"cn"}},
        {{"cn", "createTimestamp"}, {"cn", "createTimestamp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attrs.size());
        std::list<std::string> attrs = c.attrs;
        const auto query = admin->Search(Dn("cn=a"), "(objectClass=*)", attrs, alsBase);
        ASSERT_NE(query, nullptr);
        Entity entry;
        ASSERT_TRUE(query->Fetch(entry));
        EXPECT_EQ(entry->dn, Dn("cn=a"));
        EXPECT_EQ(Names(*entry), c.names);
    }
    // Values of one attribute keep the server's order.
    const auto query = admin->Search(Dn("cn=a"), "(objectClass=*)", all, alsBase);
    Entity entry;
    ASSERT_TRUE(query->Fetch(entry));
    std::list<std::string> descriptions;
    entry->ValsByAttr("description", descriptions, false);
    EXPECT_THAT(descriptions, ElementsAre("first", "second"));
}

TEST_F(LdapQueryLabTest, FetchWalksOnceAndStartsOver)
{
    Fill();
    const auto query = admin->Search(tree, "(objectClass=*)", all, alsSubordinates);
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->Count(), 3);

    Entity entry; // empty: Fetch allocates
    ASSERT_TRUE(query->Fetch(entry));
    ASSERT_NE(entry, nullptr);
    const INUVLdapEntity* allocated = entry.get();
    const std::string first = entry->dn;
    EXPECT_EQ(query->Count(), 3);

    // Nothing of what the entity held stays: values, DN, stamps.
    entry->values.emplace("left", "over");
    entry->creator();
    ASSERT_TRUE(query->Fetch(entry));
    EXPECT_EQ(entry.get(), allocated);
    EXPECT_NE(entry->dn, first);
    EXPECT_EQ(entry->values.count("left"), 0u);
    const ValueMap seen = entry->values;
    Entity fresh;
    const auto again = admin->Search(entry->dn, "(objectClass=*)", all, alsBase);
    ASSERT_TRUE(again->Fetch(fresh));
    EXPECT_EQ(seen, fresh->values);
    const auto mark = lab->Mark();
    entry->creator();
    EXPECT_THAT(OperationsSince(mark), HasSubstr("SRCH base=\"" + entry->dn + "\""));

    // First in the middle of the walk starts it again.
    query->First();
    ASSERT_TRUE(query->Fetch(entry));
    EXPECT_EQ(entry->dn, first);

    // After the end, the walk starts over.
    ASSERT_TRUE(query->Fetch(entry));
    ASSERT_TRUE(query->Fetch(entry));
    EXPECT_FALSE(query->Fetch(entry));
    EXPECT_EQ(query->Count(), 3);
    ASSERT_TRUE(query->Fetch(entry));
    EXPECT_EQ(entry->dn, first);
}

// A search cut at the server's size limit gives what came, and its own end
// says so, whatever the connection did since: another search, cut or whole,
// walked in between decides nothing.
TEST_F(LdapQueryLabTest, SizeLimitGivesWhatCameAndWarnsAtItsOwnEnd)
{
    Fill();
    const auto limited = LimitUser("size=2");
    const std::string warning = "LDAP search size limit exceeded. Some entries may be unavailable.";

    const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
    const auto cut = user->Search(tree, "(objectClass=*)", all, alsSubtree);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->Count(), 2);
    // A whole search after it, on the same connection.
    const auto whole = user->Search(tree, "(objectClass=*)", all, alsBase);
    ASSERT_NE(whole, nullptr);
    Entity entry;
    EXPECT_TRUE(cut->Fetch(entry));
    EXPECT_TRUE(cut->Fetch(entry));
    bool more = true;
    std::string log = StderrOf([&] { more = cut->Fetch(entry); });
    EXPECT_FALSE(more);
    EXPECT_THAT(log, HasSubstr(warning));
    // The whole one, walked after another cut search: no Warning.
    user->Search(tree, "(objectClass=*)", all, alsSubtree);
    log = StderrOf([&] {
        EXPECT_TRUE(whole->Fetch(entry));
        EXPECT_FALSE(whole->Fetch(entry));
    });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(user->IsConnected());
    // The administrator has no such limit.
    EXPECT_EQ(admin->Search(tree, "(objectClass=*)", all, alsSubtree)->Count(), 4);
}

// SearchAll gives every entry whatever the user's limits: slapd's default
// form (its total of paged entries is the limit too), a hard limit that
// lets pages through, and a limit on pages below the module's page size.
// Plain Search stays cut.
TEST_F(LdapQueryLabTest, SearchAllGivesEveryEntryWhateverTheSizeLimit)
{
    std::string ldif;
    std::vector<std::string> dns;
    for (int i = 0; i < 9; ++i) {
        const std::string cn = "e" + std::to_string(i);
        ldif += "dn: cn=" + cn + ",@\nobjectClass: organizationalRole\ncn: " + cn + "\n\n";
        dns.push_back(Dn("cn=" + cn));
    }
    Add(ldif);
    std::sort(dns.begin(), dns.end());
    for (const char* limits : {"size=2", "size.soft=2 size.hard=unlimited", "size=2 size.pr=1"}) {
        SCOPED_TRACE(limits);
        const auto limited = LimitUser(limits);
        const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
        std::list<std::string> cn = {"cn"};
        std::shared_ptr<INUVLdapQuery> query;
        g_asked.clear();
        const std::string log = StderrOf([&] {
            query = user->SearchAll(tree, "(objectClass=organizationalRole)", cn, alsOneLevel);
            ASSERT_NE(query, nullptr);
            EXPECT_EQ(query->Count(), 9);
            EXPECT_EQ(Walk(*query), dns);
        });
        EXPECT_THAT(log, Not(HasSubstr("size limit exceeded")));
        // What was asked for, and the key the listing splits by, asked for
        // only once the server cut the listing.
        ASSERT_FALSE(g_asked.empty());
        EXPECT_EQ(g_asked.front(), std::set<std::string>{"cn"});
        const bool keyed = g_asked.back().count("entryUUID") != 0;
        query->First();
        Entity entry;
        ASSERT_TRUE(query->Fetch(entry));
        EXPECT_EQ(Names(*entry), (keyed ? std::set<std::string>{"cn", "entryUUID"}
                                        : std::set<std::string>{"cn"}));
        EXPECT_TRUE(user->IsConnected());
        EXPECT_EQ(user->Search(tree, "(objectClass=organizationalRole)", cn, alsOneLevel)->Count(),
                  2);
        EXPECT_EQ(user->SearchAll(Dn("cn=none"), "(objectClass=*)", cn, alsOneLevel), nullptr);
    }
}

// The key that SearchAll splits a cut listing by is asked for only once the
// server has cut it: a listing that comes whole (the administrator, without
// a limit) asks for what the caller asked alone, in one search; one that
// the limit cuts asks again with the key.
TEST_F(LdapQueryLabTest, SearchAllAsksForItsKeyOnlyWhenTheListingIsCut)
{
    AddRoles(5);
    const auto limited = LimitUser("size=2");
    struct Case {
        const char* principal;
        const char* password;
        bool cut;
    };
    const Case cases[] = {{DirectoryLab::kAdmin, DirectoryLab::kAdminPassword, false},
                          {DirectoryLab::kUser, DirectoryLab::kUserPassword, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal);
        const auto connection = ConnectAs(c.principal, c.password);
        std::list<std::string> cn = {"cn"};
        g_asked.clear();
        const auto query =
            connection->SearchAll(tree, "(objectClass=organizationalRole)", cn, alsOneLevel);
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(query->Count(), 5);
        ASSERT_FALSE(g_asked.empty());
        EXPECT_EQ(g_asked.front(), std::set<std::string>{"cn"});
        if (c.cut) {
            EXPECT_GT(g_asked.size(), 1u);
            EXPECT_EQ(g_asked.back(), (std::set<std::string>{"cn", "entryUUID"}));
        } else {
            EXPECT_EQ(g_asked.size(), 1u);
        }
        Entity entry;
        ASSERT_TRUE(query->Fetch(entry));
        EXPECT_EQ(Names(*entry), (c.cut ? std::set<std::string>{"cn", "entryUUID"}
                                        : std::set<std::string>{"cn"}));
    }
}

// What no part of a listing changes ends SearchAll with the module's error
// naming the size limit, never with a short result: a limit of one entry a
// search, a server that looks at fewer entries than the base holds, and
// entries whose entryUUID the identity may not read.
TEST_F(LdapQueryLabTest, SearchAllThatCannotBeWholeFailsNamingTheSizeLimit)
{
    AddRoles(9);
    const std::string database =
        std::string("dn: ") + DirectoryLab::kDatabaseDn + "\nchangetype: modify\n";
    const std::string hidden = std::string("olcAccess: {1}to dn.subtree=\"") + tree +
                               "\" attrs=entryUUID by dn.exact=\"" + DirectoryLab::kUserDn +
                               "\" none by * break\n";
    struct Case {
        const char* limits;
        bool hideKeys;
        const char* why;
        const char* code;
    };
    const Case cases[] = {
        {"size=1", false, "the server gives fewer than two entries a search",
         "Size limit exceeded"},
        {"size=2 size.unchecked=5", false,
         "the server looks at fewer entries than the listing holds (its size.unchecked limit)",
         "Administrative limit exceeded"},
        {"size=2", true, "its entries carry no entryUUID to list it in parts by",
         "Size limit exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits + std::string(c.hideKeys ? ", keys hidden" : ""));
        const auto limited = LimitUser(c.limits);
        std::unique_ptr<AtScopeExit> shown;
        if (c.hideKeys) {
            lab->Modify(database + "add: olcAccess\n" + hidden);
            shown = std::make_unique<AtScopeExit>(
                [&] { lab->Modify(database + "delete: olcAccess\nolcAccess: {1}\n"); });
        }
        const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
        std::list<std::string> cn = {"cn"};
        const std::string error = ErrorOfClass<ENUVOpenLdapError>([&] {
            user->SearchAll(tree, "(objectClass=organizationalRole)", cn, alsOneLevel);
        });
        EXPECT_THAT(error, StartsWith("OpenLDAP error on listing every entry of '" + tree +
                                      " (objectClass=organizationalRole)': the server's size "
                                      "limit cuts the listing, and " + c.why +
                                      ". A size limit above the number of records for this "
                                      "identity (olcLimits, see the README) lists it whole - " +
                                      c.code + " in NUVLdapQuery.cpp:"));
    }
}

// Keys that the server gives in no order of theirs (records restored with
// the entryUUIDs of another server) still give each entry once; entries
// that share a key cannot be told apart by any range, and end the listing
// with the error naming the size limit instead of splitting for ever.
TEST_F(LdapQueryLabTest, SearchAllOfKeysOutOfOrderGivesEachOnceOrFailsOnSharedKeys)
{
    constexpr int kCount = 12;
    struct Case {
        const char* name;
        const char* limits;
        // The number in the i-th record's entryUUID, the same for entries
        // that share it.
        std::function<int(int)> key;
    };
    const Case cases[] = {
        {"falling", "size=2", [](int i) { return kCount - i; }},
        {"scrambled", "size=3", [](int i) { return (i * 7) % kCount; }},
        {"three share one", "size=2", [](int i) { return i < 3 ? 5 : 100 + i; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ldif;
        std::set<int> keys;
        std::vector<std::string> expected;
        for (int i = 0; i < kCount; ++i) {
            char key[40];
            std::snprintf(key, sizeof key, "%08x-0000-1000-8000-000000000000",
                          static_cast<unsigned>(c.key(i)));
            keys.insert(c.key(i));
            const std::string dn = Dn("cn=k" + std::to_string(i));
            ldif += "dn: " + dn + "\nobjectClass: organizationalRole\ncn: k" + std::to_string(i) +
                    "\nentryUUID: " + key + "\n\n";
            expected.push_back(dn);
        }
        std::sort(expected.begin(), expected.end());
        lab->ModifyAsRootDn(ldif);
        const AtScopeExit gone([&] {
            std::string dns;
            for (const std::string& dn : expected)
                dns += dn + "\n";
            lab->LdapTool({"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H",
                           lab->LdapiUri()},
                          dns);
        });
        const auto limited = LimitUser(c.limits);
        const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
        std::list<std::string> cn = {"cn"};
        const auto listing = [&] {
            return user->SearchAll(tree, "(objectClass=organizationalRole)", cn, alsOneLevel);
        };
        if (keys.size() == kCount) {
            std::shared_ptr<INUVLdapQuery> query;
            StderrOf([&] { query = listing(); });
            ASSERT_NE(query, nullptr);
            EXPECT_EQ(Walk(*query), expected);
        } else {
            std::string error;
            StderrOf([&] { error = ErrorOfClass<ENUVOpenLdapError>(listing); });
            EXPECT_THAT(error, HasSubstr("the server's size limit cuts the listing, and several "
                                         "of its entries carry the same entryUUID"));
        }
    }
}

// Records made in one burst come in the order they were made, their
// time-based entryUUIDs rising with it, or wrapping once (the leading field
// is the clock's low bits): a listing of 3,000 as an identity that gets 500
// a search gives each once, in about two searches for each time the server
// cut it, with filters of the same depth however many parts it took.
TEST_F(LdapQueryLabTest, AListingOfRecordsMadeInOneBurstCostsAboutTwoSearchesAPage)
{
    constexpr int kCount = 3000;
    constexpr int kLimit = 500; // slapd's default, the lab's for its users
    // A slapd-like key of the tick `ticks` (100 ns since 1582).
    const auto uuid = [](uint64_t ticks, int i) {
        char text[40];
        std::snprintf(text, sizeof text, "%08x-%04x-%04x-8000-%012x",
                      static_cast<unsigned>(ticks & 0xffffffffu),
                      static_cast<unsigned>((ticks >> 32) & 0xffffu),
                      static_cast<unsigned>(((ticks >> 48) & 0x0fffu) | 0x1000u),
                      static_cast<unsigned>(i));
        return std::string(text);
    };
    struct Case {
        const char* name;
        // The entryUUID of the i-th record; the server's own when null.
        std::function<std::string(int)> key;
    };
    // A millisecond apart, the 251st just past the wrap of the low bits.
    const uint64_t first = (uint64_t{0x1ef4a3b} << 32) - 250 * 10000;
    const Case cases[] = {
        {"made one after another", nullptr},
        {"their keys wrap after the first 250",
         [&](int i) { return uuid(first + static_cast<uint64_t>(i) * 10000, i); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ldif;
        std::string dns;
        std::vector<std::string> expected;
        for (int i = 0; i < kCount; ++i) {
            const std::string dn = Dn("cn=b" + std::to_string(i));
            ldif += "dn: " + dn + "\nobjectClass: organizationalRole\ncn: b" + std::to_string(i) +
                    "\n" + (c.key ? "entryUUID: " + c.key(i) + "\n" : "") + "\n";
            dns += dn + "\n";
            expected.push_back(dn);
        }
        std::sort(expected.begin(), expected.end());
        // Gone in one run: the lab's own listings stop at 500 too.
        const AtScopeExit gone([&] {
            lab->LdapTool(
                {"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H", lab->LdapiUri()},
                dns);
        });
        if (c.key)
            lab->ModifyAsRootDn(ldif);
        else
            lab->Modify(ldif);

        const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
        std::list<std::string> cn = {"cn"};
        const auto mark = lab->Mark();
        std::shared_ptr<INUVLdapQuery> query;
        StderrOf([&] {
            query = user->SearchAll(tree, "(objectClass=organizationalRole)", cn, alsOneLevel);
        });
        const std::string operations = OperationsSince(mark);
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(query->Count(), kCount);
        EXPECT_EQ(Walk(*query), expected); // each once

        const SlapdSearches searches = SearchesIn(operations, tree);
        EXPECT_LE(searches.count, 2 * kCount / kLimit + 6) << operations;
        EXPECT_GE(searches.count, kCount / kLimit);
        EXPECT_LE(searches.deepest, 4u);
    }
}

// An entry deleted and made again while a listing that the server cut runs
// comes back under a new key, in a part listed after the one that held it:
// the listing gives it once, as it is now.
TEST_F(LdapQueryLabTest, AnEntryMadeAgainDuringAListingIsListedOnce)
{
    constexpr int kCount = 600; // more than the 500 a search of the lab's user
    std::string ldif;
    std::vector<std::string> expected;
    for (int i = 0; i < kCount; ++i) {
        ldif += "dn: cn=d" + std::to_string(i) + ",@\nobjectClass: organizationalRole\ncn: d" +
                std::to_string(i) + "\n\n";
        expected.push_back(Dn("cn=d" + std::to_string(i)));
    }
    std::sort(expected.begin(), expected.end());
    // Gone in one run: the lab's own listings stop at 500 too.
    const AtScopeExit gone([&] {
        std::string dns;
        for (const std::string& dn : expected)
            dns += dn + "\n";
        lab->LdapTool({"/usr/bin/ldapdelete", "-c", "-Q", "-Y", "EXTERNAL", "-H", lab->LdapiUri()},
                      dns);
    });
    Add(ldif);
    const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
    // Before the part above the first one the server gave (whose entries the
    // part below it lists again), d0 goes and comes back.
    const std::string remade = Dn("cn=d0");
    bool ran = false;
    g_beforeSearch = {"(!(entryUUID<=", [&] {
                          ran = true;
                          lab->Modify("dn: " + remade + "\nchangetype: delete\n\ndn: " + remade +
                                      "\nobjectClass: organizationalRole\ncn: d0\n"
                                      "description: again\n");
                      }};
    std::list<std::string> attrs = {"cn", "description"};
    std::shared_ptr<INUVLdapQuery> query;
    StderrOf([&] {
        query = user->SearchAll(tree, "(objectClass=organizationalRole)", attrs, alsOneLevel);
    });
    g_beforeSearch = {};
    ASSERT_TRUE(ran);
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->Count(), kCount);
    EXPECT_EQ(Walk(*query), expected);
    query->First();
    Entity entry;
    std::string description = "unlisted";
    while (query->Fetch(entry))
        if (entry->dn == remade)
            description = entry->ValByAttr("description", true);
    EXPECT_EQ(description, "again");
}

TEST_F(LdapQueryLabTest, RefusedSearchesNameBaseAndFilter)
{
    struct Case {
        std::string base;
        std::string filter;
        std::string error; // the text before the site
    };
    const Case cases[] = {
        {tree, "(cn=", "OpenLDAP error on searching '" + tree + " (cn=' - Bad search filter"},
        {"not a dn", "(objectClass=*)",
         "OpenLDAP error on searching 'not a dn (objectClass=*)' - Invalid DN syntax"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const std::string error = ErrorOfClass<ENUVOpenLdapError>(
            [&] { admin->Search(c.base, c.filter, all, alsSubtree); });
        EXPECT_THAT(error, StartsWith(c.error + " in "));
        EXPECT_THAT(error, MatchesRegex(".* in NUVLdapQuery.cpp:[0-9]+\\(Search\\)"));
    }
}

// Create, Update, Rename and Delete write through the connection; the cache
// follows only what the server took.
TEST_F(LdapQueryLabTest, EntryWritesAndItsCache)
{
    const Entity entry = admin->AllocEntity();
    entry->dn = Dn("cn=e");
    entry->values = {{"objectClass", "organizationalRole"}, {"cn", "e"}, {"description", "d0"}};
    entry->Create();
    EXPECT_THAT(Values(entry->dn, "description"), ElementsAre("d0"));

    ValueMap add = {{"+description", "d1"}};
    entry->Update(add, false);
    EXPECT_THAT(Values(entry->dn, "description"), ElementsAre("d0", "d1"));
    EXPECT_EQ(entry->values.count("description"), 2u);

    // Refused by the server: the cache stays.
    ValueMap missing = {{"-description", "none"}};
    EXPECT_THAT(ErrorOfClass<ENUVOpenLdapError>([&] { entry->Update(missing, false); }),
                StartsWith("OpenLDAP error on modifying dn '" + entry->dn + "' - No such"));
    EXPECT_EQ(entry->values.count("description"), 2u);

    // Only the cache.
    ValueMap removed = {{"!description", ""}};
    entry->Update(removed, true);
    EXPECT_EQ(entry->values.count("description"), 0u);
    EXPECT_THAT(Values(entry->dn, "description"), ElementsAre("d0", "d1"));

    entry->Rename("cn=f");
    EXPECT_EQ(entry->dn, Dn("cn=f"));
    EXPECT_EQ(entry->ValByAttr("cn", false), "f");
    EXPECT_FALSE(Exists(Dn("cn=e")));
    EXPECT_THAT(Values(Dn("cn=f"), "cn"), ElementsAre("f"));

    entry->Delete();
    EXPECT_FALSE(Exists(Dn("cn=f")));
    EXPECT_EQ(entry->dn, Dn("cn=f")); // the entry keeps what it held
    EXPECT_TRUE(entry->IsValid());
}

// An escaped comma belongs to the RDN's value: the rename follows the
// entry's real parent.
TEST_F(LdapQueryLabTest, RenameKeepsTheParentOfAnEscapedComma)
{
    const Entity entry = admin->AllocEntity();
    entry->dn = Dn("cn=a\\,b");
    entry->values = {{"objectClass", "organizationalRole"}, {"cn", "a,b"}};
    entry->Create();
    entry->Rename("cn=c");
    EXPECT_EQ(entry->dn, Dn("cn=c"));
    EXPECT_TRUE(Exists(Dn("cn=c")));
    entry->Delete();
    EXPECT_FALSE(Exists(Dn("cn=c")));
}

TEST_F(LdapQueryLabTest, CreationStampsAreKeptModificationStampsReread)
{
    const std::string dn = Dn("cn=s");
    const Entity entry = admin->AllocEntity();
    entry->dn = dn;
    entry->values = {{"objectClass", "organizationalRole"}, {"cn", "s"}};
    entry->Create();
    EXPECT_EQ(entry->creator(), DirectoryLab::kAdminDn);
    EXPECT_THAT(entry->created(), MatchesRegex("[0-9]{14}Z"));

    // Another identity makes the entry anew.
    lab->Modify("dn: " + dn + "\nchangetype: delete\n\n"
                "dn: " + dn + "\nobjectClass: organizationalRole\ncn: s\n");
    EXPECT_EQ(entry->creator(), DirectoryLab::kAdminDn); // cached
    EXPECT_EQ(entry->modifier(), DirectoryLab::kExternalRootDn);
    EXPECT_EQ(entry->creator(), DirectoryLab::kExternalRootDn); // read along

    // Creation stamps cost one search, modification stamps one per call.
    const Entity other = admin->AllocEntity();
    other->dn = dn;
    const auto mark = lab->Mark();
    other->creator();
    other->created();
    other->modified();
    other->modified();
    const std::string operations = OperationsSince(mark);
    size_t searches = 0;
    for (size_t at = operations.find("SRCH base=\"" + dn + "\""); at != std::string::npos;
         at = operations.find("SRCH base=\"" + dn + "\"", at + 1))
        ++searches;
    EXPECT_EQ(searches, 3u);
    EXPECT_EQ(other->modifier(), DirectoryLab::kExternalRootDn);
}
