// The name helpers, lifetimes as text and the compatibility guard, on a core
// loaded with a domain of its own; the helpers that need a Kerberos session
// are tested against the lab (NUVPrincipalHelpers_lab_test.cpp).
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVPrincipalHelpers.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;

namespace {

// HostPrincipal only prefixes "host/" and takes an empty host as it is. UserToDN refuses either
// empty argument with an ENUVCheckError.
TEST(PrincipalNames, HostPrincipalAndDistinguishedNames)
{
    EXPECT_EQ(HostPrincipal("h1.example.org"), "host/h1.example.org");
    EXPECT_EQ(HostPrincipal(""), "host/");

    // UserToDN puts the name under ou=users of the given base. For example, "alice" with
    // "dc=example,dc=org" gives "uid=alice,ou=users,dc=example,dc=org".
    EXPECT_EQ(UserToDN("alice", "dc=example,dc=org"), "uid=alice,ou=users,dc=example,dc=org");
    EXPECT_EQ(UserToDN("admin/admin", "dc=x"), "uid=admin/admin,ou=users,dc=x");
    // Slashes and an at sign pass through unchanged; only commas, equals signs and plus signs are
    // backslash-escaped, as the next line shows.
    EXPECT_EQ(UserToDN("smtp/mx.other.test@OTHER.TEST", "dc=x"),
              "uid=smtp/mx.other.test@OTHER.TEST,ou=users,dc=x");
    // A name is one RDN value, whatever it holds: it never adds a component.
    EXPECT_EQ(UserToDN("a,ou=x+cn=y", "dc=x"), "uid=a\\,ou\\=x\\+cn\\=y,ou=users,dc=x");
    // Each pair leaves one argument empty, and the error names UserToDN for both; the streamed
    // pair tells which case failed.
    for (const auto& empty : {std::make_pair("", "dc=x"), std::make_pair("alice", "")})
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { UserToDN(empty.first, empty.second); }),
                  "Check error Argument is empty for 'UserToDN'.")
            << "'" << empty.first << "', '" << empty.second << "'";

    // DNToUser takes the text after the first equals sign up to the first comma. Without a comma
    // it runs to the end, and without an equals sign it starts at the beginning.
    const struct {
        const char* dn;
        const char* user;
    } cases[] = {
        {"uid=alice,ou=users,dc=example,dc=org", "alice"},
        {"uid=admin/admin,ou=users,dc=x", "admin/admin"},
        {"cn=administrators", "administrators"}, // no comma: the only name
        {"alice,ou=users", "alice"},             // no equals sign
        {"uid=a=b,ou=users", "a=b"},             // up to the first equals sign only
        {"uid=,ou=users", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DNToUser(c.dn), c.user) << c.dn;
    // A plain name built into a DN by UserToDN comes back unchanged from DNToUser.
    EXPECT_EQ(DNToUser(UserToDN("bob", "dc=x")), "bob");
}

TEST(PrincipalNames, FilterUserPrincipalsKeepsTheUnslashedInOrder)
{
    // is_slashed is true for any text holding a slash, "/" alone included, and false for the empty
    // text.
    EXPECT_TRUE(is_slashed("host/h1.example.org"));
    EXPECT_TRUE(is_slashed("/"));
    EXPECT_FALSE(is_slashed("alice@EXAMPLE.ORG"));
    EXPECT_FALSE(is_slashed(""));

    std::unique_ptr<CNUVCore> core = std::make_unique<CNUVCore>();
    nuv_string_list names = {"zoe",         "host/h1.example.org", "alice", "admin/admin",
                             "K/M@EXAMPLE.ORG", "bob@EXAMPLE.ORG",  "zoe"};
    FilterUserPrincipals(*core, names);
    EXPECT_THAT(names, ElementsAre("zoe", "alice", "bob@EXAMPLE.ORG", "zoe"));
    // A CNUVCore installs signal handlers, so each test that builds one puts them back after
    // releasing it.
    core.reset();
    RestoreSignalHandlers();
}

TEST(PrincipalSessionHelpers, EmptyArgumentsAreRefusedBeforeAnythingChanges)
{
    const INUVKadm5ConnectionPtr none;
    const struct {
        const char* keytab;
        const char* principal;
    } cases[] = {{"", "svc/a.example.org"}, {"/etc/krb5.keytab", ""}, {"", ""}};
    // The connection is null in every case, so the check on the keytab and principal texts comes
    // first.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                      [&] { UpdatePrincipalInKeytab(none, c.keytab, c.principal, true); }),
                  "Check error Argument is empty for 'UpdatePrincipalInKeytab'.")
            << "'" << c.keytab << "', '" << c.principal << "'";

    // A caller without a session gets an error, not a crash.
    INUVKadm5ConnectionPtr session;
    std::unique_ptr<CNUVCore> core = std::make_unique<CNUVCore>();
    // With both texts filled in, the null connection itself is reported as the empty argument.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                  [&] { UpdatePrincipalInKeytab(none, "/etc/krb5.keytab", "svc/a", false); }),
              "Check error Argument is empty for 'UpdatePrincipalInKeytab'.");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { SetAllowTix(session, true); }),
              "Check error Argument is empty for 'SetAllowTix'.");
    // UpdateLifetimes gets a real core, so its refusal comes from the null session alone.
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { UpdateLifetimes(*core, session); }),
              "Check error Argument is empty for 'UpdateLifetimes'.");
    core.reset();
    RestoreSignalHandlers();
}

// LifetimeToStr writes each nonzero unit from days down to seconds and skips the zero ones, so
// 86460 gives "1d1m" and 0 gives "0". The largest 32-bit value, 4294967295, is 49710 days
// (4294944000 s) plus 23295 s, which is 6h28m15s.
TEST(LifetimeText, WrittenAsDaysHoursMinutesAndSeconds)
{
    const struct {
        unsigned int seconds;
        const char* text;
    } cases[] = {
        {0, "0"},        {1, "1s"},       {59, "59s"},      {60, "1m"},
        {90, "1m30s"},   {3600, "1h"},    {3601, "1h1s"},   {86400, "1d"},
        {90000, "1d1h"}, {90061, "1d1h1m1s"}, {86460, "1d1m"}, {36000, "10h"},
        {4294967295u, "49710d6h28m15s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LifetimeToStr(c.seconds), c.text) << c.seconds;
}

// A core loaded from a configuration of its own: domain ".example.org",
// this host "h1.example.org", domain version "1.10".
class DomainHelpersTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The sandbox check comes first because SetUp writes to the real /etc/nuv path.
        NUV_REQUIRE_SANDBOX();
        std::filesystem::create_directories("/etc/nuv");
        WriteFile("/etc/nuv/nuv.conf", "VERSION=1.10\nDOMAIN=.example.org\n"
                                       "SERVER=dc1.example.org\nNUV_HOSTNAME=h1.example.org\n"
                                       "CLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n");
        // The core is built only after the file exists, since InitCore reads it.
        core = std::make_unique<CNUVCore>();
        InitCore(*core);
    }
    void TearDown() override
    {
        // The core goes first; then the handlers and the log provider are reset, so the next test
        // starts from the defaults.
        core.reset();
        RestoreSignalHandlers();
        ResetLogProvider();
    }

    std::unique_ptr<CNUVCore> core;
};

// A name whose domain text equals ".example.org" stays bare. Any other domain is appended without
// its leading dot and upper-cased, as the realm.
TEST_F(DomainHelpersTest, PrincipalNamesOfTheDomainAndOfOthers)
{
    const struct {
        const char* name;
        const char* domain;
        const char* result;
    } canonical[] = {
        {"alice", ".example.org", "alice"},
        {"host/h2.example.org", ".example.org", "host/h2.example.org"},
        {"alice", ".other.net", "alice@OTHER.NET"},
        {"host/h.sub.other.net", ".sub.other.net", "host/h.sub.other.net@SUB.OTHER.NET"},
        // The domains are compared as texts.
        {"alice", ".Example.org", "alice@EXAMPLE.ORG"},
    };
    for (const auto& c : canonical)
        EXPECT_EQ(CannonicalizePrincipalName(*core, c.name, c.domain), c.result)
            << c.name << " " << c.domain;

    const struct {
        const char* service;
        const char* host;
        const char* realm;
        const char* result;
    } services[] = {
        {"nuvd", "", "", "nuvd/h1.example.org@EXAMPLE.ORG"},
        {"ldap", "dc1.example.org", "", "ldap/dc1.example.org@EXAMPLE.ORG"},
        {"cifs", "", "OTHER.NET", "cifs/h1.example.org@OTHER.NET"},
        {"nfs", "fs.other.net", "OTHER.NET", "nfs/fs.other.net@OTHER.NET"},
    };
    for (const auto& c : services)
        EXPECT_EQ(SvcPrincipal(*core, c.service, c.host, c.realm), c.result) << c.service;
}

// CheckCompatibility throws ENUVError when the needed text sorts after "1.10". "1.2" fails because
// '2' sorts after '1' at the third character, and "1.10.1" fails because it extends "1.10". The
// empty text passes.
TEST_F(DomainHelpersTest, CompatibilityComparesVersionsAsTexts)
{
    // The version comes from the VERSION line written in SetUp.
    ASSERT_EQ(core->compatibilityVersion(), "1.10");
    const struct {
        const char* needed;
        bool passes;
    } cases[] = {
        {"1.10", true}, {"1.1", true}, {"1.09", true}, {"", true}, {"0.9", true},
        // A domain of version 1.10 is newer by number, but these texts sort
        // after its own.
        {"1.2", false}, {"1.7", false}, {"1.10.1", false}, {"2", false},
    };
    for (const auto& c : cases) {
        if (c.passes)
            EXPECT_NO_THROW(CheckCompatibility(*core, c.needed)) << c.needed;
        else
            EXPECT_EQ(ErrorOfClass<ENUVError>([&] { CheckCompatibility(*core, c.needed); }),
                      "This operation is not supported in the compatibility mode.")
                << c.needed;
    }
}

} // namespace
