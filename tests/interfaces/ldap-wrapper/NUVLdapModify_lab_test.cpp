// The LDAP connection's writes against the lab's slapd, as the lab's
// administrator (GSSAPI) on a small tree per test, read back as root: the
// modes of each operation, what one request carries, subtree deletion,
// organizational units, binary values, refused writes and the state they
// leave, and the character set of the values.
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LdapLabTree.h"
#include "NUVLdapError.h"
#include "NUVLdapText.h"
#include "NUVLdapWrapper.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAre;

namespace {

typedef std::multimap<std::string, std::string> ValueMap;
typedef std::vector<std::pair<std::string, std::list<std::string>>> ModList;
typedef std::vector<std::string> Texts;

const std::string kAccess = "OpenLDAP error Insufficient access. The user should have "
                            "administrator privilege. - Insufficient access";
const std::string kNotEstablished = "Check error LDAP connection isn`t established.";
const char* const kLocaleFile = "/etc/default/locale";

class LdapModifyLabTest : public LdapLabTree {
protected:
    // An entry of each kind the tests write to.
    void Fill()
    {
        Add("dn: cn=e,@\nobjectClass: organizationalRole\ncn: e\n"
            "description: x\ndescription: y\n\n"
            "dn: cn=p,@\nobjectClass: inetOrgPerson\ncn: p\nsn: p\n\n"
            "dn: cn=g,@\nobjectClass: groupOfNames\ncn: g\nmember: cn=m1\n");
    }

    // The host's character set is `codeset`, and a new administrator's
    // connection takes it; for forked children, since the locale and the
    // file are the whole program's.
    std::shared_ptr<INUVLdapConnection> ConnectUnder(const std::string& codeset)
    {
        std::setlocale(LC_ALL, "C");
        std::filesystem::create_directories("/etc/default");
        WriteFile(kLocaleFile, "LANG=xx_XX." + codeset + "\n");
        const auto connection = CNUVLdapWrapper(*core).getConnection();
        connection->Connect(DirectoryLab::kServer, NUVAuthCCache);
        return connection;
    }

    // Puts the host's character set file back when the guard goes.
    static std::unique_ptr<AtScopeExit> KeepLocaleFile()
    {
        const bool had = std::filesystem::exists(kLocaleFile);
        const std::string old = had ? ReadFile(kLocaleFile) : "";
        return std::make_unique<AtScopeExit>([had, old] {
            if (had)
                WriteFile(kLocaleFile, old);
            else
                std::filesystem::remove(kLocaleFile);
        });
    }

    // The text of a located error, when `error` is one placed in `function`
    // of the module's write operations; else `error` whole.
    static std::string Placed(const std::string& error, const std::string& function)
    {
        const std::string site = " in NUVLdapModify.cpp:";
        const size_t at = error.rfind(site);
        if (at == std::string::npos ||
            !testing::Value(error.substr(at + site.size()),
                            MatchesRegex("[0-9]+\\(" + function + "\\)")))
            return error;
        return error.substr(0, at);
    }
};

} // namespace

TEST_F(LdapModifyLabTest, SingleAttributeOperationsByMode)
{
    Fill();
    const std::string dn = Dn("cn=e");
    std::list<std::string> none, pq = {"p", "q"}, y = {"y"};
    const alOPERATION other = alOPERATION('x');
    struct Case {
        const char* name;
        std::function<void()> write;
        Texts after; // from x, y
    };
    const Case cases[] = {
        {"'!' without a value", [&] { admin->SetAttrValue(dn, "description", "", aloRemove); }, {}},
        {"'!' with a value", [&] { admin->SetAttrValue(dn, "description", "x", aloRemove); },
         {"y"}},
        {"'+'", [&] { admin->SetAttrValue(dn, "description", "z", aloAdd); }, {"x", "y", "z"}},
        {"'-'", [&] { admin->SetAttrValue(dn, "description", "x", aloDelete); }, {"y"}},
        {"'='", [&] { admin->SetAttrValue(dn, "description", "z", aloReplace); }, {"z"}},
        {"'x' replaces", [&] { admin->SetAttrValue(dn, "description", "z", other); }, {"z"}},
        {"values '+'", [&] { admin->SetAttrValues(dn, "description", pq, aloAdd); },
         {"x", "y", "p", "q"}},
        {"values 'x' replaces", [&] { admin->SetAttrValues(dn, "description", pq, other); },
         {"p", "q"}},
        {"values '!' without any", [&] { admin->SetAttrValues(dn, "description", none, aloRemove); },
         {}},
        {"values '!' with one", [&] { admin->SetAttrValues(dn, "description", y, aloRemove); },
         {"x"}},
        {"binary 'x' replaces",
         [&] { admin->SetAttrBinaryValue(dn, "description", "z", 1, other); }, {"z"}},
        {"binary '!' without data",
         [&] { admin->SetAttrBinaryValue(dn, "description", nullptr, 0, aloRemove); }, {}},
        {"binary '!' with data",
         [&] { admin->SetAttrBinaryValue(dn, "description", "x", 1, aloRemove); }, {"y"}},
        {"DeleteAttr", [&] { admin->DeleteAttr(dn, "description"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lab->Modify("dn: " + dn + "\nchangetype: modify\nreplace: description\n"
                    "description: x\ndescription: y\n");
        EXPECT_EQ(ErrorOf(c.write), "");
        EXPECT_EQ(Values(dn, "description"), c.after);
    }
}

TEST_F(LdapModifyLabTest, RefusedWritesNameTheirStep)
{
    Fill();
    const std::string dn = Dn("cn=e"), gone = Dn("cn=gone");
    std::list<std::string> one = {"v"};
    ValueMap entry = {{"objectClass", "organizationalRole"}, {"cn", "e"}};
    ValueMap change = {{"+description", "v"}};
    ModList listChange = {{"+description", {"v"}}};
    struct Case {
        const char* function;
        std::function<void()> write;
        std::string error;
    };
    const Case cases[] = {
        {"SetAttrValue", [&] { admin->SetAttrValue(dn, "description", "none", aloDelete); },
         "OpenLDAP error on modifying attribute 'description' of dn '" + dn +
             "' to value 'none' - No such attribute"},
        {"SetAttrValues", [&] { admin->SetAttrValues(gone, "description", one, aloAdd); },
         "OpenLDAP error on modifying attribute 'description' of dn '" + gone +
             "' - No such object"},
        {"SetAttrBinaryValue",
         [&] { admin->SetAttrBinaryValue(gone, "description", "v", 1, aloAdd); },
         "OpenLDAP error on modifying attribute 'description' of dn '" + gone +
             "' to binary value - No such object"},
        {"DeleteAttr", [&] { admin->DeleteAttr(dn, "telephoneNumber"); },
         "OpenLDAP error on deleting attribute 'telephoneNumber' of dn '" + dn +
             "' - No such attribute"},
        {"UpdateDN", [&] { admin->UpdateDN(gone, change); },
         "OpenLDAP error on modifying dn '" + gone + "' - No such object"},
        {"UpdateDN", [&] { admin->UpdateDN(gone, listChange); },
         "OpenLDAP error on modifying dn '" + gone + "' - No such object"},
        {"UpdateDNIf", [&] { admin->UpdateDNIf(dn, "(!(description=*))", listChange); },
         "OpenLDAP error on modifying dn '" + dn + "' - Assertion Failed"},
        {"AddDN", [&] { admin->AddDN(dn, entry); },
         "OpenLDAP error on adding dn '" + dn + "' - Already exists"},
        {"RenameDN", [&] { admin->RenameDN(gone, "cn=other"); },
         "OpenLDAP error on renaming dn '" + gone + "' to rdn 'cn=other' - No such object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(Placed(ErrorOfClass<ENUVOpenLdapError>(c.write), c.function), c.error);
    }
    EXPECT_TRUE(admin->IsConnected());
}

// A change under an assertion is made only while the entry matches it, and
// the refusal says so by its result code.
TEST_F(LdapModifyLabTest, UpdateUnderAnAssertion)
{
    Fill();
    const std::string dn = Dn("cn=p");
    ModList add = {{"+description", {"first"}}};
    admin->UpdateDNIf(dn, "(!(description=*))", add);
    EXPECT_EQ(Values(dn, "description"), std::vector<std::string>{"first"});
    ModList another = {{"+description", {"second"}}};
    EXPECT_THAT(ErrorOf([&] { admin->UpdateDNIf(dn, "(!(description=*))", another); }),
                HasSubstr("Assertion Failed"));
    EXPECT_EQ(admin->GetLastError(), kLdapAssertionFailed);
    EXPECT_EQ(Values(dn, "description"), std::vector<std::string>{"first"});
}

// The map's order puts '+' before '-': adding a value and deleting it again
// works in one request only in that order.
TEST_F(LdapModifyLabTest, UpdateByMapIsOneRequestInKeyOrder)
{
    Fill();
    const std::string group = Dn("cn=g"), person = Dn("cn=p"), role = Dn("cn=e");
    ValueMap addThenDelete = {{"-member", "cn=z"}, {"+member", "cn=z"}};
    auto mark = lab->Mark();
    admin->UpdateDN(group, addThenDelete);
    EXPECT_EQ(Occurrences(OperationsSince(mark), "MOD dn=\"" + group + "\""), 1);
    EXPECT_THAT(Values(group, "member"), ElementsAre("cn=m1"));

    ValueMap mails = {{"=mail", "c@x"}, {"=mail", "a@x"}, {"=mail", "b@x"}};
    admin->UpdateDN(person, mails);
    EXPECT_THAT(Values(person, "mail"), ElementsAre("c@x", "a@x", "b@x"));

    ValueMap removal = {{"!description", "x"}, {"!description", "not there"}};
    admin->UpdateDN(role, removal);
    EXPECT_THAT(Values(role, "description"), IsEmpty());
}

// The list form keeps the vector's order and sends its values unchanged.
TEST_F(LdapModifyLabTest, UpdateByListKeepsTheVectorsOrder)
{
    Fill();
    const std::string role = Dn("cn=e");
    ModList replaceThenAdd = {{"=description", {"p", "q"}}, {"+description", {"r"}}};
    admin->UpdateDN(role, replaceThenAdd);
    EXPECT_THAT(Values(role, "description"), ElementsAre("p", "q", "r"));
    ModList removal = {{"!description", {}}};
    admin->UpdateDN(role, removal);
    EXPECT_THAT(Values(role, "description"), IsEmpty());
}

TEST_F(LdapModifyLabTest, MalformedChangesSendNothing)
{
    Fill();
    const std::string dn = Dn("cn=e");
    ValueMap emptyKey = {{"", "v"}, {"+description", "v"}};
    ValueMap badMode = {{"+description", "v"}, {"xdescription", "v"}};
    ValueMap emptyValue = {{"objectClass", "organizationalRole"}, {"cn", ""}};
    ValueMap emptyType = {{"objectClass", "organizationalRole"}, {"", "n"}};
    ModList listEmptyKey = {{"+description", {"v"}}, {"", {"v"}}};
    ModList listBadMode = {{"xdescription", {"v"}}};
    ModList listEmptyAdd = {{"+description", {}}};
    ModList listEmptyReplace = {{"=description", {}}};
    const std::string invalid = "Internal error Invalid attribute of dn '" + dn + "'";
    struct Case {
        const char* function;
        std::function<void()> write;
        std::string error;
    };
    const Case cases[] = {
        {"UpdateDN", [&] { admin->UpdateDN(dn, emptyKey); }, invalid},
        {"UpdateDN", [&] { admin->UpdateDN(dn, badMode); },
         "Internal error Invalid attribute update mode 'xdescription' of dn '" + dn + "'"},
        {"AddDN", [&] { admin->AddDN(dn, emptyValue); }, invalid},
        {"AddDN", [&] { admin->AddDN(dn, emptyType); }, invalid},
        {"UpdateDN", [&] { admin->UpdateDN(dn, listEmptyKey); }, invalid},
        {"UpdateDN", [&] { admin->UpdateDN(dn, listBadMode); },
         "Internal error Invalid attribute update mode 'xdescription' of dn '" + dn + "'"},
        {"UpdateDN", [&] { admin->UpdateDN(dn, listEmptyAdd); },
         "Internal error Empty attribute values list '+description' of dn '" + dn + "'"},
        {"UpdateDN", [&] { admin->UpdateDN(dn, listEmptyReplace); },
         "Internal error Empty attribute values list '=description' of dn '" + dn + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto mark = lab->Mark();
        EXPECT_EQ(Placed(ErrorOfClass<ENUVInternalError>(c.write), c.function), c.error);
        const std::string operations = OperationsSince(mark);
        EXPECT_THAT(operations, Not(HasSubstr(" MOD ")));
        EXPECT_THAT(operations, Not(HasSubstr(" ADD ")));
    }
    EXPECT_THAT(Values(dn, "description"), ElementsAre("x", "y"));
}

// slapd lists parents before their children and refuses to delete an entry
// that still has some: the children go deepest first.
TEST_F(LdapModifyLabTest, DeleteDnRemovesSubtreesLeavesAndNamesAMissingEntry)
{
    Add("dn: cn=a,@\nobjectClass: organizationalRole\ncn: a\n\n"
        "dn: cn=b,@\nobjectClass: organizationalRole\ncn: b\n\n"
        "dn: cn=c,cn=a,@\nobjectClass: organizationalRole\ncn: c\n\n"
        "dn: cn=e,cn=a,@\nobjectClass: organizationalRole\ncn: e\n\n"
        "dn: cn=d,cn=c,cn=a,@\nobjectClass: organizationalRole\ncn: d\n");
    admin->DeleteDN(Dn("cn=a"));
    EXPECT_THAT(Dns(tree), ElementsAre(Dn("cn=b"), tree));

    const auto mark = lab->Mark();
    admin->DeleteDN(Dn("cn=b"));
    EXPECT_EQ(Occurrences(OperationsSince(mark), " DEL dn="), 1);
    EXPECT_THAT(Dns(tree), ElementsAre(tree));

    EXPECT_EQ(Placed(ErrorOfClass<ENUVOpenLdapError>([&] { admin->DeleteDN(Dn("cn=b")); }),
                     "DeleteDN"),
              "OpenLDAP error on deleting dn '" + Dn("cn=b") + "' - No such object");
}

// More entries below than one search returns to the administrator
// (slapd's 500): every one goes, and the base after them. The listing is
// this program's first that the server cuts: it says once, at Notice, that
// listings are split and what spares it; the next says nothing.
TEST_F(LdapModifyLabTest, DeleteDnTakesEveryEntryBelowWhateverTheSizeLimit)
{
    std::string ldif = "dn: cn=a,@\nobjectClass: organizationalRole\ncn: a\n\n";
    for (int i = 0; i < 510; ++i)
        ldif += "dn: cn=c" + std::to_string(i) + ",cn=a,@\nobjectClass: organizationalRole\ncn: c" +
                std::to_string(i) + "\n\n";
    const std::string notice =
        "The directory server's size limit cuts listings of this identity: each is listed again "
        "in parts split by entryUUID, at the cost of more searches. The olcLimits lines of the "
        "README (\"What the daemons need of the directory\") give the daemons and the "
        "administrators a limit above the number of records.";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Add(ldif);
        const std::string log = StderrOf([&] { admin->DeleteDN(Dn("cn=a")); });
        EXPECT_THAT(Dns(tree), ElementsAre(tree));
        EXPECT_EQ(Occurrences(log, notice), round == 0 ? 1 : 0) << log;
    }
}

TEST_F(LdapModifyLabTest, EnsureOuAddsTheMissingUnitsTopDown)
{
    const std::string b = Dn("ou=b"), a = Dn("ou=a,ou=b");
    auto mark = lab->Mark();
    admin->EnsureOU("cn=x," + a);
    std::string operations = OperationsSince(mark);
    const size_t addB = operations.find("ADD dn=\"" + b + "\"");
    const size_t addA = operations.find("ADD dn=\"" + a + "\"");
    ASSERT_NE(addB, std::string::npos);
    ASSERT_NE(addA, std::string::npos);
    EXPECT_LT(addB, addA);
    EXPECT_EQ(Occurrences(operations, " ADD "), 2); // the tree's own unit exists
    EXPECT_THAT(Dns(tree), UnorderedElementsAre(a, b, tree));
    EXPECT_THAT(Values(a, "ou"), ElementsAre("a"));
    EXPECT_THAT(Values(a, "objectClass"), ElementsAre("top", "organizationalUnit"));

    // Present units are only looked for.
    mark = lab->Mark();
    admin->EnsureOU("cn=x," + a);
    EXPECT_THAT(OperationsSince(mark), Not(HasSubstr(" ADD ")));

    // Without a unit nothing is sent.
    mark = lab->Mark();
    admin->EnsureOU(std::string("cn=x,") + DirectoryLab::kBaseDn);
    EXPECT_EQ(Occurrences(OperationsSince(mark), " SRCH "), 0);
}

// A unit's name is a value: characters of the filter syntax in it match
// only themselves, never a unit of another name.
TEST_F(LdapModifyLabTest, EnsureOuLooksForTheUnitsOwnName)
{
    Add("dn: ou=ab,@\nobjectClass: organizationalUnit\nou: ab\n");
    for (const std::string name : {"a*", "ab)(objectClass=*"}) {
        SCOPED_TRACE(name);
        admin->EnsureOU("cn=x,ou=" + EscapeRdnValue(name) + "," + tree);
        EXPECT_THAT(Values(Dn("ou=" + EscapeRdnValue(name)), "ou"), ElementsAre(name));
    }
}

TEST_F(LdapModifyLabTest, BinaryValuesRoundTrip)
{
    Fill();
    const std::string person = Dn("cn=p");
    const std::string photo("\xff\xd8\0\x01\0photo\0", 11);
    admin->SetAttrBinaryValue(person, "jpegPhoto", photo.data(), photo.size(), aloReplace);
    unsigned long length = 0;
    char* copy = admin->GetAttrBinaryValue(person, "jpegPhoto", length);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy, length), photo);
    std::free(copy);

    // A missing entry or attribute gives nothing.
    const std::pair<std::string, std::string> absent[] = {
        {Dn("cn=gone"), "jpegPhoto"}, {Dn("cn=e"), "jpegPhoto"}, {person, "audio"}};
    for (const auto& [dn, attr] : absent) {
        SCOPED_TRACE(dn + " " + attr);
        length = 5;
        EXPECT_EQ(admin->GetAttrBinaryValue(dn, attr, length), nullptr);
        EXPECT_EQ(length, 0u);
    }
}

// Result 50 leaves the connection stale: its queries and a new Connect are
// refused until it is disconnected.
TEST_F(LdapModifyLabTest, PlainUsersWritesAreRefusedAndLeaveTheConnectionStale)
{
    Fill();
    const std::string dn = Dn("cn=e");
    ValueMap change = {{"+description", "v"}};
    ValueMap entry = {{"objectClass", "organizationalRole"}, {"cn", "new"}};
    const std::function<void(INUVLdapConnection&)> writes[] = {
        [&](INUVLdapConnection& c) { c.SetAttrValue(dn, "description", "v", aloAdd); },
        [&](INUVLdapConnection& c) { c.UpdateDN(dn, change); },
        [&](INUVLdapConnection& c) { c.AddDN(Dn("cn=new"), entry); },
        [&](INUVLdapConnection& c) { c.RenameDN(dn, "cn=renamed"); },
        [&](INUVLdapConnection& c) { c.DeleteDN(dn); },
    };
    std::list<std::string> all;
    for (const auto& write : writes) {
        const auto user = ConnectAs(DirectoryLab::kUser, DirectoryLab::kUserPassword);
        const auto query = user->Search(tree, "(objectClass=*)", all, alsSubtree);
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(ErrorOfClass<ENUVOpenLdapError>([&] { write(*user); }), kAccess);
        EXPECT_EQ(user->GetLastError(), 50);
        EXPECT_TRUE(user->IfReconnectNeeded());
        EXPECT_FALSE(user->IsConnected());
        std::shared_ptr<INUVLdapEntity> found;
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { query->Fetch(found); }), kNotEstablished);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { query->Count(); }), kNotEstablished);
        EXPECT_EQ(ErrorOf([&] { user->Connect(DirectoryLab::kServer, NUVAuthCCache); }),
                  "Check error LDAP connection is already established.");
        user->Disconnect();
        EXPECT_TRUE(user->Connect(DirectoryLab::kServer, NUVAuthCCache));
        EXPECT_TRUE(user->IsConnected());
    }
    EXPECT_THAT(Dns(tree), ElementsAre(Dn("cn=e"), Dn("cn=g"), Dn("cn=p"), tree));
    EXPECT_THAT(Values(dn, "description"), ElementsAre("x", "y"));
}

// Under KOI8-R, texts are converted on their way to the server and back;
// binary values and the list form of UpdateDN are sent as they are.
TEST_F(LdapModifyLabTest, ValuesTravelInUtf8UnderALocalCharacterSet)
{
    Fill();
    const std::string person = Dn("cn=p");
    const std::string koi8 = "\xf0\xd2\xc9\xd7\xc5\xd4"; // "Привет" in KOI8-R
    const std::string utf8 = "Привет";
    const auto restore = KeepLocaleFile();

    const std::string seen = OutputOfChild([&] {
        const auto local = ConnectUnder("KOI8-R");
        local->SetAttrValue(person, "description", koi8, aloReplace);
        local->SetAttrBinaryValue(person, "jpegPhoto", koi8.data(), koi8.size(), aloReplace);
        ModList asIs = {{"=title", {utf8}}};
        local->UpdateDN(person, asIs);
        std::list<std::string> attrs = {"description", "title"};
        std::shared_ptr<INUVLdapEntity> entry;
        local->Search(person, "(objectClass=*)", attrs, alsBase)->Fetch(entry);
        unsigned long length = 0;
        char* photo = local->GetAttrBinaryValue(person, "jpegPhoto", length);
        const std::string bytes(photo, length);
        std::free(photo);
        return entry->ValByAttr("description", false) + "\n" + bytes + "\n" +
               entry->ValByAttr("title", false) + "\n";
    });
    // Back in the child's set; the title was UTF-8 and reads back converted.
    EXPECT_EQ(seen, koi8 + "\n" + koi8 + "\n" + koi8 + "\n");

    // What the server holds, read without conversion.
    std::list<std::string> attrs = {"description", "title"};
    std::shared_ptr<INUVLdapEntity> entry;
    ASSERT_TRUE(admin->Search(person, "(objectClass=*)", attrs, alsBase)->Fetch(entry));
    EXPECT_EQ(entry->ValByAttr("description", false), utf8);
    EXPECT_EQ(entry->ValByAttr("title", false), utf8);
    unsigned long length = 0;
    char* photo = admin->GetAttrBinaryValue(person, "jpegPhoto", length);
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(std::string(photo, length), koi8);
    std::free(photo);
}

// A value that cannot be converted stops the request before it is sent;
// UpdateDN and AddDN report it as a failure to build their request. (A host
// character set that iconv cannot open at all is taken as UTF-8; ASCII opens
// and refuses a byte above 127.)
TEST_F(LdapModifyLabTest, UnconvertibleValuesSendNothing)
{
    Fill();
    const std::string dn = Dn("cn=e");
    const auto restore = KeepLocaleFile();
    const auto mark = lab->Mark();
    const std::string seen = OutputOfChild([&] {
        const auto local = ConnectUnder("ASCII");
        ValueMap change = {{"+description", "v\xe9"}};
        ValueMap entry = {{"objectClass", "organizationalRole"}, {"cn", "n\xe9"}};
        std::string lines;
        const std::pair<const char*, std::function<void()>> writes[] = {
            {"UpdateDN", [&] { local->UpdateDN(dn, change); }},
            {"AddDN", [&] { local->AddDN(Dn("cn=n"), entry); }},
            {"SetAttrValue", [&] { local->SetAttrValue(dn, "description", "v\xe9", aloAdd); }},
        };
        // The conversion's own site is not this test's business.
        const std::regex conversionSite(" in NUVLdapConnection\\.cpp:[0-9]+\\(InternalIconv\\)");
        for (const auto& [function, write] : writes) {
            try {
                write();
                lines += "no error\n";
            } catch (const ENUVError& e) {
                lines += std::regex_replace(Placed(e.msg(), function) + " | " + e.details(),
                                            conversionSite, "") +
                         "\n";
            }
        }
        return lines;
    });
    const std::string iconv = "Internal error iconv conversion failed.";
    // The located form marks its details with ":> ".
    EXPECT_EQ(seen, "Internal error on building attributes | :> " + iconv + "\n" +
                        "Internal error on building attributes | :> " + iconv + "\n" + iconv +
                        " | \n");
    const std::string operations = OperationsSince(mark);
    EXPECT_THAT(operations, Not(HasSubstr(" MOD ")));
    EXPECT_THAT(operations, Not(HasSubstr(" ADD ")));
}
