// The directory server's configuration against the lab's cn=config, as the
// administrator: reads of the seeded configuration, writes by membership,
// access rules by position, schemas and the gecos repair, chained providers
// and schema registration; and the plain user, who may do none of it.
// Each test puts back what it changed; slapd's log shows what was sent.
#include <pwd.h>
#include <sys/stat.h>

#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LdapConfigLab.h"
#include "NUVException.h"
#include "NUVLdapError.h"
#include "NUVLdapWrapper.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;

namespace {

// Enumerations fill a List or a Map; Listed turns a List into Texts so that it compares directly
// with what Values reads from the lab.
typedef std::list<std::string> List;
typedef std::vector<std::string> Texts;
typedef std::map<std::string, std::string> Map;

const std::string kDatabase = DirectoryLab::kDatabaseDn;
const std::string kBase = DirectoryLab::kBaseDn;
// The chain overlay on the frontend database. Each chained provider has an ldap database below
// this entry and a plain ldap database in cn=config as well.
const char* const kChainDn = "olcOverlay={0}chain,olcDatabase={-1}frontend,cn=config";
// The nis schema sits at position {2} among the seeded schemas and holds the gecos attribute type
// that the repair tests rewrite.
const std::string kNisDn = "cn={2}nis,cn=schema,cn=config";
// Test schemas take their OIDs below the lab's own arc.
const std::string kTestOid = "2.25.181274447563951727160262564117334343109.3.";

// What an enumeration gives, in order; it empties its output first.
Texts Listed(const std::function<void(List&)>& enumerate)
{
    // The "stale" seed shows whether the enumeration clears its output: if it only appended, the
    // result would still begin with "stale".
    List out = {"stale"};
    enumerate(out);
    return Texts(out.begin(), out.end());
}

// The same check for enumerations that fill a map: a surviving "stale" key means the map was not
// cleared.
Map Mapped(const std::function<void(Map&)>& enumerate)
{
    // The seed entry proves the callee empties the map before filling it.
    Map out = {{"stale", "stale"}};
    enumerate(out);
    return out;
}

// An LDIF modify of one attribute of `dn`.
std::string Change(const std::string& dn, const std::string& op, const std::string& attr,
                   const std::string& value = "")
{
    // With an empty value only the operation line is written. A delete then removes every value of
    // the attribute, and a replace can have values appended by the caller, as the access-rule
    // restore does.
    std::string ldif = "dn: " + dn + "\nchangetype: modify\n" + op + ": " + attr + "\n";
    if (!value.empty())
        ldif += attr + ": " + value + "\n";
    return ldif;
}

} // namespace

TEST_F(LdapConfigLab, ReadsOfTheSeededConfiguration)
{
    INUVLdapConnection& c = *admin;
    // The lab's, those the README asks of a domain.
    EXPECT_EQ(Listed([&](List& l) { c.EnumerateIndexes(l); }), Values(kDatabase, "olcDbIndex"));
    // Rules read through the connection must equal the raw olcAccess values, {n} prefixes
    // included.
    const Texts rules = Listed([&](List& l) { c.EnumerateDBAccessRules(l); });
    EXPECT_EQ(rules, Values(kDatabase, "olcAccess"));
    // Seven seeded rules end in "by * break", so slapd goes on to later rules; the last rule gives
    // read access to all.
    EXPECT_THAT(rules, ElementsAre(MatchesRegex("\\{0\\}to \\* by .* manage by \\* break"),
                                   MatchesRegex("\\{1\\}to dn.regex=.*hosts.* write by \\* break"),
                                   MatchesRegex("\\{2\\}to dn.regex=.*children.* write by \\* break"),
                                   MatchesRegex("\\{3\\}to dn.regex=.*tasks.* read by \\* break"),
                                   MatchesRegex("\\{4\\}to dn.regex=.*tasks.* write by \\* break"),
                                   MatchesRegex("\\{5\\}to dn.regex=.*tasks.* read by \\* break"),
                                   MatchesRegex("\\{6\\}to attrs=userPassword .*"),
                                   "{7}to * by * read"));
    // The size is checked first so that begin() + 5 cannot run past the end when fewer schemas are
    // registered.
    const Texts schemas = Listed([&](List& l) { c.EnumerateLdapSchemas(l); });
    ASSERT_GE(schemas.size(), 5u);
    EXPECT_THAT(Texts(schemas.begin(), schemas.begin() + 5),
                ElementsAre("{0}core", "{1}cosine", "{2}nis", "{3}inetorgperson", "{4}nuv"));
    EXPECT_THAT(Listed([&](List& l) { c.EnumerateModules(l); }),
                ElementsAre("{0}back_mdb", "{1}back_ldap", "{2}syncprov", "{3}unique",
                            "{4}deref", "{5}sssvlv"));
    // Only the domain's mdb database is listed, keyed by its prefixed name with the base as value.
    EXPECT_EQ(Mapped([&](Map& m) { c.EnumerateDatabases(m); }), (Map{{"{1}mdb", kBase}}));
    // The overlay is there, without rules; so are limits.
    EXPECT_THAT(Listed([&](List& l) { c.EnumerateDBUniqueness(l); }), IsEmpty());
    EXPECT_THAT(Mapped([&](Map& m) { c.EnumerateDBLimits(m); }), IsEmpty());

    struct Case {
        const char* name;
        bool registered;
    };
    // "ni" is a prefix of "nis" and still unregistered, so a name has to match in full.
    for (const Case& s : {Case{"nis", true}, Case{"core", true}, Case{"ni", false}}) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(c.IsLdapSchemaRegistered(s.name), s.registered);
    }
}

TEST_F(LdapConfigLab, PlainUserReadsNothingAndWritesNothing)
{
    // A second connection bound as the plain user. The admin connection stays open.
    const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
    INUVLdapConnection& c = *user;
    List list;
    Map map;
    // The mark is taken before any call, so the final WritesSince covers every refused call.
    const auto mark = lab->Mark();
    // Each call must fail with kConfigAccess. The writes fail at the read they make first, before
    // sending anything.
    const std::function<void()> refused[] = {
        [&] { c.EnumerateIndexes(list); },
        [&] { c.EnumerateDBAccessRules(list); },
        [&] { c.EnumerateLdapSchemas(list); },
        [&] { c.IsLdapSchemaRegistered("nis"); },
        [&] { c.EnumerateModules(list); },
        [&] { c.EnumerateDatabases(map); },
        [&] { c.EnumerateDBUniqueness(list); },
        [&] { c.EnumerateDBLimits(map); },
        [&] { c.EnumerateLdapProviders(map); },
        // Writes that read first.
        [&] { c.AddDBIndex("mail eq"); },
        [&] { c.DeleteDBIndex("objectClass eq"); },
        [&] { c.AddDBUniqueness("ldap:///" + kBase + "?mail?sub"); },
        [&] { c.AddDBLimit("users", "size=1"); },
        [&] { c.DeleteDBLimit("users"); },
        [&] { c.AdjustGecosType(); },
        [&] { c.AddLdapProvider(".trusted.test", "h", ""); },
    };
    int n = 0;
    for (const auto& call : refused) {
        // n numbers the calls, so a failure names which entry of refused it came from.
        SCOPED_TRACE(n++);
        EXPECT_EQ(ErrorOfClass<ENUVError>(call), kConfigAccess);
    }
    // Replication shows nothing to those who may not see it.
    map = {{"stale", "stale"}};
    list = {"stale"};
    c.EnumerateServerIds(map);
    c.EnumerateSyncRepls(list);
    EXPECT_THAT(map, IsEmpty());
    EXPECT_THAT(list, IsEmpty());
    EXPECT_EQ(WritesSince(mark), "");
}

TEST_F(LdapConfigLab, IndexesUniquenessAndLimitsAreWrittenByMembership)
{
    INUVLdapConnection& c = *admin;
    const std::string uri = "ldap:///" + kBase + "?mail?sub";
    // The unique overlay at {0} on the domain database, where uniqueness URIs are stored.
    std::string overlay = "olcOverlay={0}unique," + kDatabase;
    const std::string limited = "dn.exact=\"cn=nobody," + kBase + "\"";
    // At scope exit, every value the test may have left is deleted. For olcLimits the value is
    // empty, so every limit goes.
    AtScopeExit restore(Guarded([&] {
        for (const auto& [dn, attr, value] :
             {std::make_tuple(kDatabase, "olcDbIndex", std::string("mail eq")),
              std::make_tuple(overlay, "olcUniqueURI", uri),
              std::make_tuple(kDatabase, "olcLimits", std::string())}) {
            // Deleting a value that is not there throws; that case is skipped so the remaining
            // deletions still run.
            try {
                lab->Modify(Change(dn, "delete", attr, value));
            } catch (...) {
                // Not there: nothing to put back.
            }
        }
    }));

    struct Step {
        const char* name;
        std::function<void()> call;
        // Whether the step should reach the server as a write.
        bool sends;
    };
    // A repeated add or delete sends nothing, because each method reads first and writes only on a
    // change. A second limit for a selector that already has one is not written either.
    const Step steps[] = {
        {"add a new index", [&] { c.AddDBIndex("mail eq"); }, true},
        {"add it again", [&] { c.AddDBIndex("mail eq"); }, false},
        {"delete it", [&] { c.DeleteDBIndex("mail eq"); }, true},
        {"delete it again", [&] { c.DeleteDBIndex("mail eq"); }, false},
        {"add a uniqueness rule", [&] { c.AddDBUniqueness(uri); }, true},
        {"add it again", [&] { c.AddDBUniqueness(uri); }, false},
        {"add limits, trimmed", [&] { c.AddDBLimit(limited, "  size=10 "); }, true},
        {"the selector has limits", [&] { c.AddDBLimit(limited, "size=20"); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto mark = lab->Mark();
        step.call();
        // The step writes exactly when it is expected to.
        EXPECT_EQ(WritesSince(mark).empty(), !step.sends);
    }
    // The index was added and deleted again, so the seeded indexes are all that is left.
    EXPECT_THAT(Values(kDatabase, "olcDbIndex"), Not(testing::Contains("mail eq")));
    EXPECT_THAT(Listed([&](List& l) { c.EnumerateDBUniqueness(l); }), ElementsAre(uri));
    // The map key is the selector. The value is as stored: the {0} prefix, the selector, one blank
    // and the limit trimmed from "  size=10 " to "size=10". The later "size=20" did not replace
    // it.
    EXPECT_EQ(Mapped([&](Map& m) { c.EnumerateDBLimits(m); }),
              (Map{{limited, "{0}" + limited + " size=10"}}));

    // The stored value goes, prefix and all; then nothing is left to send.
    c.DeleteDBLimit(limited);
    EXPECT_THAT(Values(kDatabase, "olcLimits"), IsEmpty());
    c.DeleteDBUniqueness(uri);
    EXPECT_THAT(Values(overlay, "olcUniqueURI"), IsEmpty());
    // Both values are already gone, so a second deletion of each finds nothing to send.
    const auto mark = lab->Mark();
    c.DeleteDBLimit(limited);
    c.DeleteDBUniqueness(uri);
    EXPECT_EQ(WritesSince(mark), "");
}

TEST_F(LdapConfigLab, UniquenessNeedsTheOverlay)
{
    const std::string overlay = "olcOverlay={0}unique," + kDatabase;
    // The unique overlay entry is removed, so there is no entry to hold uniqueness rules.
    lab->Modify("dn: " + overlay + "\nchangetype: delete\n");
    // Puts the overlay back at {0} with both of its object classes, as seeded.
    AtScopeExit restore(Guarded([&] {
        lab->Modify("dn: olcOverlay={0}unique," + kDatabase +
                    "\nobjectClass: olcOverlayConfig\nobjectClass: olcUniqueConfig\n"
                    "olcOverlay: {0}unique\n");
    }));
    // Without the overlay, the method raises an internal error naming the 'unique' module and
    // UniqueOverlayDn rather than an LDAP error.
    EXPECT_THAT(ErrorOfClass<ENUVInternalError>(
                    [&] { admin->AddDBUniqueness("ldap:///" + kBase + "?mail?sub"); }),
                MatchesRegex("Internal error LDAP configuration for module 'unique' not found\\. "
                           "in NUVLdapServerConfig\\.cpp:[0-9]+\\(UniqueOverlayDn\\)"));
}

TEST_F(LdapConfigLab, AccessRulesByPosition)
{
    INUVLdapConnection& c = *admin;
    // The eight seeded rules with their prefixes. The restore writes them back verbatim.
    const Texts seeded = Values(kDatabase, "olcAccess");
    ASSERT_EQ(seeded.size(), 8u);
    // A single replace puts back all seeded rules, whatever order or count the test left.
    AtScopeExit restore(Guarded([&] {
        // Whatever the test left: the seeded rules again.
        std::string ldif = Change(kDatabase, "replace", "olcAccess");
        for (const std::string& rule : seeded)
            ldif += "olcAccess: " + rule + "\n";
        lab->Modify(ldif);
    }));
    const std::string last = "to dn.base=\"cn=last," + kBase + "\" by * none";
    const std::string first = "to dn.base=\"cn=first," + kBase + "\" by * none";

    // Position -1 appends after the eight seeded rules and 0 inserts before them. That yields ten
    // rules, and the appended one ends at {9}.
    c.AddDBAccessRule(-1, last);
    c.AddDBAccessRule(0, first);
    const Texts rules = Listed([&](List& l) { c.EnumerateDBAccessRules(l); });
    ASSERT_EQ(rules.size(), 10u);
    // The rule inserted at 0 is stored with a blank after its prefix; the appended one is stored
    // without a blank.
    EXPECT_EQ(rules.front(), "{0} " + first) << "the server keeps the blank";
    EXPECT_EQ(rules.back(), "{9}" + last);

    // The last rule goes first, because removing {0} first would renumber it from {9} to {8}.
    c.DeleteDBAccessRule(9);
    c.DeleteDBAccessRule(0);
    EXPECT_EQ(Listed([&](List& l) { c.EnumerateDBAccessRules(l); }), seeded);

    // Positions below -1 for adding, and -1 for deleting, are rejected before any write.
    const auto mark = lab->Mark();
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.AddDBAccessRule(-2, last); }),
              "Invalid DB access rule index -2.");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.DeleteDBAccessRule(-1); }),
              "Invalid DB access rule index -1.");
    EXPECT_EQ(WritesSince(mark), "");
}

TEST_F(LdapConfigLab, SchemaNamesMatchBehindTheirPrefix)
{
    // A schema whose name begins with "nis": still one match for "nis".
    if (!admin->IsLdapSchemaRegistered("nisext"))
        lab->Modify("dn: cn=nisext,cn=schema,cn=config\nobjectClass: olcSchemaConfig\n"
                    "cn: nisext\nolcAttributeTypes: ( " + kTestOid +
                    "1 NAME 'nuvTestNisExt' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n");
    // Both "nis" and "nisext" must be found, each by its whole name behind the {n} prefix.
    EXPECT_TRUE(admin->IsLdapSchemaRegistered("nis"));
    EXPECT_TRUE(admin->IsLdapSchemaRegistered("nisext"));
    // "nise" is a prefix of "nisext" and still does not match.
    EXPECT_FALSE(admin->IsLdapSchemaRegistered("nise"));
    // A name is matched as it is written, never as a pattern of the filter.
    EXPECT_FALSE(admin->IsLdapSchemaRegistered("nis*"));
}

namespace {

// The stock gecos definition, and one that the repair turns into a definition
// the server refuses: the "1.26" of its description is replaced, not the
// syntax, and the general matching rules do not fit IA5 strings.
const std::string kGecos = "( 1.3.6.1.1.1.1.2 NAME 'gecos' DESC 'The GECOS field; the common "
                           "name' EQUALITY caseIgnoreIA5Match SUBSTR caseIgnoreIA5SubstringsMatch "
                           "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )";
// The definition the repair must produce: the IA5 matching rules become the general ones, and the
// syntax ending in .26 becomes the one ending in .15.
const std::string kRepairedGecos = "( 1.3.6.1.1.1.1.2 NAME 'gecos' DESC 'The GECOS field; the "
                                   "common name' EQUALITY caseIgnoreMatch SUBSTR "
                                   "caseIgnoreSubstringsMatch SYNTAX "
                                   "1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )";
// The description contains "1.26", and the syntax still ends in .26.
const std::string kTrickyGecos = "( 1.3.6.1.1.1.1.2 NAME 'gecos' DESC 'GECOS 1.26' EQUALITY "
                                 "caseIgnoreIA5Match SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX "
                                 "1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )";

// A single modify with two operations: delete the value at {0} and add the given definition at
// {0}. The server applies both or neither.
std::string SetGecosDefinition(const std::string& definition)
{
    return "dn: " + kNisDn + "\nchangetype: modify\ndelete: olcAttributeTypes\n"
           "olcAttributeTypes: {0}\n-\nadd: olcAttributeTypes\nolcAttributeTypes: {0}" +
           definition + "\n";
}

// The first attribute type naming gecos, prefix included, or empty when none does.
std::string GecosDefinition(const Texts& types)
{
    for (const std::string& type : types)
        if (type.find("NAME 'gecos'") != std::string::npos)
            return type;
    return "";
}

} // namespace

TEST_F(LdapConfigLab, GecosRepairLetsUtf8InAndKeepsTheTypeWhenRefused)
{
    // The test starts from the stock definition at position {0}.
    ASSERT_EQ(GecosDefinition(Values(kNisDn, "olcAttributeTypes")), "{0}" + kGecos);
    // A replace of the user's gecos with a non-ASCII UTF-8 value. It is used twice: refused before
    // the repair and accepted after it.
    const std::string utf8Gecos =
        Change(DirectoryLab::kUserDn, "replace", "gecos", "\xd0\x90\xd0\xbb\xd0\xb8\xd1\x81\xd0\xb0");
    // Removes the user's gecos if any, then puts back the stock definition, whichever definition
    // the test left.
    AtScopeExit restore(Guarded([&] {
        try {
            lab->Modify(Change(DirectoryLab::kUserDn, "delete", "gecos"));
        } catch (...) {
            // alice had no gecos
        }
        lab->Modify(SetGecosDefinition(kGecos));
    }));

    // The server refuses the repaired definition: one request, so the old
    // one stays and gecos stays defined.
    lab->Modify(SetGecosDefinition(kTrickyGecos));
    // The refused repair surfaces as an OpenLDAP error on the nis schema entry.
    EXPECT_THAT(ErrorOfClass<ENUVOpenLdapError>([&] { admin->AdjustGecosType(); }),
                MatchesRegex("OpenLDAP error on modifying dn 'cn=\\{2\\}nis,cn=schema,cn=config' - .*"));
    // The refused definition is still in place unchanged, so gecos remains defined.
    EXPECT_EQ(GecosDefinition(Values(kNisDn, "olcAttributeTypes")), "{0}" + kTrickyGecos);

    // The stock definition again, from which the repair can succeed.
    lab->Modify(SetGecosDefinition(kGecos));
    EXPECT_THROW(lab->Modify(utf8Gecos), std::exception) << "IA5 strings are ASCII";
    // The repair rewrites the stock definition into kRepairedGecos.
    admin->AdjustGecosType();
    EXPECT_EQ(GecosDefinition(Values(kNisDn, "olcAttributeTypes")), "{0}" + kRepairedGecos);
    // Under the new syntax the server now takes the non-ASCII value.
    lab->Modify(utf8Gecos);
    // A second run finds nothing to change and leaves the type in place.
    admin->AdjustGecosType();
    // After the second run the definition is unchanged and still at {0}.
    const Texts types = Values(kNisDn, "olcAttributeTypes");
    EXPECT_EQ(types.front(), "{0}" + kRepairedGecos);
    // The stored value comes back base64-encoded, marked by "::" in LDIF, as its bytes are not
    // ASCII.
    EXPECT_THAT(lab->Search(DirectoryLab::kUserDn, "(objectClass=*)", "base", {"gecos"}),
                HasSubstr("gecos:: 0JDQu9C40YHQsA=="));
}

namespace {

// Takes away every database of the suffix: chain databases first.
void RemoveProviders(DirectoryLab& lab, const std::string& suffix)
{
    // Databases under the chain overlay are removed before those in cn=config, matching the order
    // providers are made.
    for (const std::string& base : {std::string(kChainDn), std::string("cn=config")}) {
        // Only direct children whose suffix is the given one are found.
        const std::string found =
            lab.Search(base, "(olcSuffix=" + suffix + ")", "one", {"olcDatabase"});
        std::istringstream lines(found);
        std::string line;
        std::list<std::string> dns;
        // push_front reverses the listed order, so higher-numbered databases go first and the {n}
        // names of those still to be deleted stay valid.
        while (std::getline(lines, line))
            if (line.compare(0, 4, "dn: ") == 0)
                dns.push_front(line.substr(4));
        for (const std::string& dn : dns)
            lab.Modify("dn: " + dn + "\nchangetype: delete\n");
    }
}

} // namespace

TEST_F(LdapConfigLab, ChainedProviders)
{
    INUVLdapConnection& c = *admin;
    const std::string suffix = "dc=trusted,dc=test";
    // Removes every provider database for the suffix, even when a step below fails.
    AtScopeExit restore(Guarded([&] { RemoveProviders(*lab, suffix); }));
    // The chained copy under the chain overlay, and the plain one placed after the domain's
    // {1}mdb.
    const std::string chain = std::string("olcDatabase={0}ldap,") + kChainDn;
    const std::string plain = "olcDatabase={2}ldap,cn=config";

    // The name ".trusted.test" becomes the suffix dc=trusted,dc=test, and one call creates both
    // databases.
    c.AddLdapProvider(".trusted.test", "kdc.trusted.test", "unused");
    // The provider enumeration lists the chained database; the database enumeration lists the
    // plain one next to the mdb.
    EXPECT_EQ(Mapped([&](Map& m) { c.EnumerateLdapProviders(m); }),
              (Map{{"{0}ldap", suffix}}));
    EXPECT_EQ(Mapped([&](Map& m) { c.EnumerateDatabases(m); }),
              (Map{{"{1}mdb", kBase}, {"{2}ldap", suffix}}));
    // Both copies carry the same URI and binding settings.
    for (const std::string& dn : {chain, plain}) {
        SCOPED_TRACE(dn);
        EXPECT_THAT(Values(dn, "olcDbURI"), ElementsAre("ldap://kdc.trusted.test"));
        // This host's daemon, in the lab's realm.
        EXPECT_THAT(Values(dn, "olcDbIDAssertBind"),
                    ElementsAre(HasSubstr("binddn=uid=\"nuvd/dc1.lab.test@LAB.TEST\"")));
        EXPECT_THAT(Values(dn, "olcDbRebindAsUser"), ElementsAre("FALSE"));
        EXPECT_THAT(Values(dn, "olcDbChaseReferrals"), ElementsAre("TRUE"));
        EXPECT_THAT(Values(dn, "olcDbUseTemporaryConn"), ElementsAre("FALSE"));
    }

    auto mark = lab->Mark();
    // A suffix that already has a provider is refused before anything is sent.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.AddLdapProvider(".trusted.test", "h", ""); }),
              "LDAP provider for suffix 'dc=trusted,dc=test' already exists.");
    // Not "ldap://", so prefixed, and the server takes no such URL.
    EXPECT_THAT(ErrorOfClass<ENUVOpenLdapError>(
                    [&] { c.AddLdapProvider(".other.test", "ldaps://kdc.other.test", ""); }),
                HasSubstr("on adding dn 'olcDatabase=ldap," + std::string(kChainDn) + "'"));
    EXPECT_THAT(WritesSince(mark), Not(HasSubstr("ADD dn=\"olcDatabase=ldap,cn=config\"")));
    EXPECT_EQ(Mapped([&](Map& m) { c.EnumerateLdapProviders(m); }),
              (Map{{"{0}ldap", suffix}}));

    // The returned entry is the chained database, not the plain one.
    const auto entry = c.GetLdapProvider(".trusted.test");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->dn, chain);
    EXPECT_EQ(entry->ValByAttr("olcDbURI", false), "ldap://kdc.trusted.test");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.GetLdapProvider(".none.test"); }),
              "LDAP provider for suffix 'dc=none,dc=test' not found.");

    // An update rewrites the URI in both copies.
    c.UpdateLdapProvider(".trusted.test", "ldap://kdc2.trusted.test:1389");
    EXPECT_THAT(Values(chain, "olcDbURI"), ElementsAre("ldap://kdc2.trusted.test:1389"));
    EXPECT_THAT(Values(plain, "olcDbURI"), ElementsAre("ldap://kdc2.trusted.test:1389"));
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.UpdateLdapProvider(".none.test", "h"); }),
              "LDAP provider for suffix 'dc=none,dc=test' not found.");

    // The own domain, in any letters, before any search; an unknown one
    // finds nothing to delete.
    mark = lab->Mark();
    // Case does not matter for the own domain, and the refusal comes before any search below the
    // chain overlay.
    for (const char* own : {".lab.test", ".LAB.Test"}) {
        SCOPED_TRACE(own);
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.DeleteLdapProvider(own); }),
                  "NUV domain backend can't be deleted!");
    }
    EXPECT_THAT(OperationsSince(mark), Not(HasSubstr("base=\"" + std::string(kChainDn))));
    mark = lab->Mark();
    // An unknown provider has nothing to delete and raises no error.
    c.DeleteLdapProvider(".none.test");
    // A name that is no domain name is a suffix of its own labels: it
    // neither widens the filter nor spells the suffix of another database.
    for (const char* other : {".x)(olcSuffix=*", ".trusted,dc=test", ".lab,dc=test"}) {
        SCOPED_TRACE(other);
        c.DeleteLdapProvider(other);
        EXPECT_THAT(ErrorOfClass<ENUVError>([&] { c.UpdateLdapProvider(other, "h"); }),
                    HasSubstr("not found"));
    }
    EXPECT_EQ(WritesSince(mark), "");

    // Deleting removes both copies, leaving only the domain's mdb database.
    c.DeleteLdapProvider(".trusted.test");
    EXPECT_THAT(Mapped([&](Map& m) { c.EnumerateLdapProviders(m); }), IsEmpty());
    EXPECT_EQ(Mapped([&](Map& m) { c.EnumerateDatabases(m); }), (Map{{"{1}mdb", kBase}}));
}

// Names whose suffix the server reads as the domain's own, and names
// whose suffix is the domain's spelled otherwise: the domain database is
// never sent a deletion, and neither is any database but an ldap one.
TEST_F(LdapConfigLab, ProviderDeletionsNeverReachTheDomainDatabase)
{
    INUVLdapConnection& c = *admin;
    // "xlab.test" has no leading dot, yet its suffix is read as the domain's own.
    for (const char* own : {"xlab.test", ".LAB.TEST"}) {
        SCOPED_TRACE(own);
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.DeleteLdapProvider(own); }),
                  "NUV domain backend can't be deleted!");
    }
    const auto mark = lab->Mark();
    // Blanks around the name make a suffix that matches no database: deletion does nothing and
    // update finds nothing.
    for (const char* alike : {". lab.test", ".lab.test "}) {
        SCOPED_TRACE(alike);
        EXPECT_EQ(ErrorOf([&] { c.DeleteLdapProvider(alike); }), "");
        EXPECT_THAT(ErrorOfClass<ENUVError>([&] { c.UpdateLdapProvider(alike, "h"); }),
                    HasSubstr("not found"));
    }
    EXPECT_EQ(WritesSince(mark), "");
    EXPECT_EQ(Mapped([&](Map& m) { c.EnumerateDatabases(m); }), (Map{{"{1}mdb", kBase}}));
}

// Below cn=config slapd lists no subordinates: the children of a database
// are found all the same, and go before it.
TEST_F(LdapConfigLab, DeletingAConfigurationEntryTakesItsChildren)
{
    // The lab has only {1}mdb in cn=config, so the database added below takes {2}.
    const std::string database = "olcDatabase={2}ldap,cn=config";
    const std::string overlay = "olcOverlay={0}deref," + database;
    // Deletes the overlay before its database, and only entries still present.
    AtScopeExit restore(Guarded([&] {
        for (const std::string& dn : {overlay, database})
            if (!lab->Search(dn, "(objectClass=*)", "base").empty())
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
    }));
    // The database is added without a position and becomes {2}, which is why the overlay's DN
    // names {2}.
    lab->Modify("dn: olcDatabase=ldap,cn=config\nobjectClass: olcDatabaseConfig\n"
                "objectClass: olcLDAPConfig\nolcDatabase: ldap\nolcSuffix: dc=tmp,dc=test"
                "\nolcDbURI: ldap://kdc.tmp.test\n\n"
                "dn: olcOverlay=deref,olcDatabase={2}ldap,cn=config\n"
                "objectClass: olcOverlayConfig\nolcOverlay: deref\n");
    // DeleteDN must remove the overlay first; otherwise the server would refuse to delete a
    // database that has a child.
    admin->DeleteDN(database);
    EXPECT_EQ(Mapped([&](Map& m) { admin->EnumerateDatabases(m); }), (Map{{"{1}mdb", kBase}}));
}

TEST_F(LdapConfigLab, RegisterLdapSchemaLoadsIntoTheStoppedServer)
{
    // The schema is written as an LDIF file into the directory the setting below names.
    const std::string file = "/etc/ldap/schema/nuvtest.ldif";
    WriteFile(file, "dn: cn=nuvtest,cn=schema,cn=config\nobjectClass: olcSchemaConfig\n"
                    "cn: nuvtest\nolcAttributeTypes: ( " + kTestOid +
                        "2 NAME 'nuvTestRegistered' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n");
    core->SetSettingsValue("NUV_LDAP_SCHEMA_DIR", "/etc/ldap/schema");
    // The wrapper reads NUV_LDAP_SCHEMA_DIR from the core just set.
    CNUVLdapWrapper wrapper(*core);
    ASSERT_FALSE(admin->IsLdapSchemaRegistered("nuvtest"));
    // The admin connection is dropped before slapd stops, and is made again once slapd runs.
    admin.reset();

    // slapadd writes the files; the server reads them when it starts.
    lab->Stop(DirectoryLab::Daemon::Slapd);
    // Restarts slapd at scope exit if the test leaves early, so later tests still find a server.
    AtScopeExit start(Guarded([&] { lab->Start(DirectoryLab::Daemon::Slapd); }));
    // Registration goes through slapadd against the stopped server's configuration files.
    wrapper.RegisterLdapSchema("nuvtest.ldif");
    // A second registration of the same file fails because slapadd refuses it.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { wrapper.RegisterLdapSchema("nuvtest.ldif"); }),
              "Failed to register LDAP schema 'nuvtest.ldif'.")
        << "slapadd refuses a schema that is there";
    // The server is started here so the schema can be checked through a new connection.
    lab->Start(DirectoryLab::Daemon::Slapd);

    admin = ConnectAs(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword);
    EXPECT_TRUE(admin->IsLdapSchemaRegistered("nuvtest"));
    // The schema directory slapadd wrote must belong to the openldap account with mode 0750, not
    // to the account that ran slapadd.
    const passwd* openldap = getpwnam("openldap");
    ASSERT_NE(openldap, nullptr);
    struct stat st = {};
    ASSERT_EQ(stat("/etc/ldap/slapd.d/cn=config/cn=schema", &st), 0);
    // Only the permission bits are compared, not the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, openldap->pw_uid);
}
