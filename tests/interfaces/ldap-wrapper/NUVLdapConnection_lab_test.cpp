// The LDAP connection against the lab's slapd and KDC: each kind of bind,
// its refusals, and the state a connection is left in, on a core loaded with
// the lab's "/etc/nuv/nuv.conf". slapd's own log tells which bind it saw.
#include <ldap.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVLdapWrapper.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLdapError.h"
#include "NUVLdapWrapper.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::AllOf;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

namespace {

typedef DirectoryLab::Daemon Daemon;

const char* const kServer = DirectoryLab::kServer;
// The module's text for refused binds, followed in the messages by the library's text for the
// result code.
const std::string kAccess = "OpenLDAP error Insufficient access. The user should have "
                            "administrator privilege.";
// The simple bind that "rootpw" selects: the module's built-in DN, under a
// domain of its own, and its built-in password.
const std::string kFixedDn = "uid=admin/admin,ou=users,dc=example,dc=org";
const std::string kFixedPassword = "secret";

// Unlike LdapLabTree, this fixture makes no tree and binds nothing: each test chooses how its one
// connection binds.
class LdapLabTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        lab->WriteNuvConf();
        core = std::make_unique<CNUVCore>();
        InitCore(*core);
        // The connection is made but not connected yet.
        connection = CNUVLdapWrapper(*core).getConnection();
    }
    void TearDown() override
    {
        // The connection is released before the core it was made from.
        connection.reset();
        core.reset();
        ResetLogProvider();
        RestoreSignalHandlers();
    }

    // What slapd logged of the binds since `mark`, once `awaited` is there.
    std::string Binds(const DirectoryLab::LogMark& mark, const std::string& awaited)
    {
        // awaited is a text the log must show, such as "mech=GSSAPI" or "RESULT tag=97", where 97
        // is 0x61, the LDAP bind response.
        return lab->SlapdStatsSince(mark, awaited);
    }

    // A database whose rootdn is the module's built-in DN, with `password`.
    void FixedBindDatabase(const std::string& password)
    {
        // Looks one level under cn=config for the database with the example suffix; its output
        // starts with that database's "dn: " line.
        const std::string found = lab->Search("cn=config", "(olcSuffix=dc=example,dc=org)", "one",
                                              {"olcDatabase"});
        // Only the first call creates the mdb database, with its directory under the lab's. Later
        // calls only replace its rootpw, so tests put kFixedPassword back when they finish.
        if (found.empty()) {
            const std::string dir = lab->Dir() + "/example";
            std::filesystem::create_directories(dir);
            lab->Modify("dn: olcDatabase=mdb,cn=config\n"
                        "objectClass: olcDatabaseConfig\n"
                        "objectClass: olcMdbConfig\n"
                        "olcDatabase: mdb\n"
                        "olcSuffix: dc=example,dc=org\n"
                        "olcDbDirectory: " + dir + "\n"
                        "olcRootDN: " + kFixedDn + "\n"
                        "olcRootPW: " + password + "\n");
            return;
        }
        // Skips "dn: " and stops at the first newline: "dn: olcDatabase={2}mdb,cn=config\n…" gives
        // "olcDatabase={2}mdb,cn=config".
        const std::string dn = found.substr(4, found.find('\n') - 4);
        lab->Modify("dn: " + dn + "\nchangetype: modify\nreplace: olcRootPW\nolcRootPW: " +
                    password + "\n");
    }

    DirectoryLab* lab = nullptr;
    std::unique_ptr<CNUVCore> core;
    std::shared_ptr<INUVLdapConnection> connection;
};

} // namespace

TEST_F(LdapLabTest, GssapiBindTakesTheIdentityOfTheCachedTickets)
{
    struct Case {
        const char* principal;
        const char* password;
        const char* dn;
    };
    const Case cases[] = {
        {DirectoryLab::kAdmin, DirectoryLab::kAdminPassword, DirectoryLab::kAdminDn},
        {DirectoryLab::kUser, DirectoryLab::kUserPassword, DirectoryLab::kUserDn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal);
        // A new cache for each case, so the bind of each case reads only the tickets of its own
        // principal.
        ScopedEnv ccache("KRB5CCNAME", lab->Kinit(c.principal, c.password).c_str());
        const auto mark = lab->Mark();
        EXPECT_TRUE(connection->Connect(kServer, NUVAuthCCache));
        EXPECT_TRUE(connection->IsConnected());
        EXPECT_EQ(connection->AuthType(), NUVAuthCCache);
        EXPECT_EQ(connection->GetLastError(), 0);
        // slapd logs the DN that it mapped the GSSAPI identity to, which shows the bind took the
        // identity of the cached tickets.
        EXPECT_THAT(Binds(mark, "mech=GSSAPI"),
                    HasSubstr(std::string("BIND dn=\"") + c.dn + "\" mech=GSSAPI"));
        // Disconnecting lets the same connection bind again in the next case.
        connection->Disconnect();
        EXPECT_FALSE(connection->IsConnected());
    }
}

TEST_F(LdapLabTest, AuthNoneBindsAnonymously)
{
    ScopedEnv ccache("KRB5CCNAME", nullptr); // not needed
    const auto mark = lab->Mark();
    EXPECT_TRUE(connection->Connect(kServer, NUVAuthNone));
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(connection->AuthType(), NUVAuthNone);
    const std::string binds = Binds(mark, "RESULT tag=97");
    // method=128 (0x80) is the simple bind, and with an empty DN it is anonymous.
    EXPECT_THAT(binds, HasSubstr("BIND dn=\"\" method=128"));
    EXPECT_THAT(binds, Not(HasSubstr("mech=")));
}

TEST_F(LdapLabTest, SecondConnectKeepsTheFirstHandleUntilDisconnect)
{
    ASSERT_TRUE(connection->Connect(kServer, NUVAuthNone));
    // The mark comes after the first bind, so the log window holds only the refused call and the
    // disconnect.
    const auto mark = lab->Mark();
    EXPECT_EQ(ErrorOf([&] { connection->Connect(kServer, NUVAuthNone); }),
              "Check error LDAP connection is already established.");
    EXPECT_TRUE(connection->IsConnected());
    // slapd saw nothing of the refused call; the disconnect unbinds.
    connection->Disconnect();
    // Waits for the UNBIND the disconnect sends; an ACCEPT or a BIND in the window would mean the
    // refused Connect reached slapd.
    const std::string ops = Binds(mark, "UNBIND");
    EXPECT_THAT(ops, Not(HasSubstr("ACCEPT")));
    EXPECT_THAT(ops, Not(HasSubstr("BIND dn=")));
    EXPECT_THAT(ops, HasSubstr("UNBIND"));
}

TEST_F(LdapLabTest, FailedBindsReportTheirStepAndLeaveTheHandle)
{
    struct Case {
        const char* name;
        const char* ccache;   // KRB5CCNAME; nullptr: unset
        std::string error;    // a regular expression for msg()
        bool details;         // the server or SASL said more
        bool connected;       // IsConnected afterwards
    };
    // Messages end with the site of the throw; [0-9]+ leaves the line number free.
    const std::string located = " in NUVLdapConnection.cpp:[0-9]+\\(Connect\\)";
    // The first case fails before the library binds, so there are no details. The second names a
    // memory cache holding no tickets, which SASL refuses with details.
    const Case cases[] = {
        {"no cache name", nullptr,
         "OpenLDAP error can't bind via GGSAPI: KRB5CCNAME not set" + located, false, true},
        {"no tickets in the cache", "MEMORY:nuv-empty-cache",
         "OpenLDAP error on GGSAPI bind - Local error" + located, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv ccache("KRB5CCNAME", c.ccache);
        try {
            connection->Connect(kServer, NUVAuthCCache);
            // Reached only if Connect returned instead of throwing.
            ADD_FAILURE() << "Connect succeeded";
        } catch (const ENUVOpenLdapError& e) {
            EXPECT_THAT(e.msg(), MatchesRegex(c.error));
            EXPECT_EQ(std::string(e.details()).empty(), !c.details) << e.details();
        }
        // In both cases the handle stays after the failed bind, so a second Connect is refused
        // until Disconnect.
        EXPECT_EQ(connection->IsConnected(), c.connected);
        EXPECT_EQ(ErrorOf([&] { connection->Connect(kServer, NUVAuthCCache); }),
                  "Check error LDAP connection is already established.");
        connection->Disconnect();
    }
}

TEST_F(LdapLabTest, UnreachableServerFailsOnBind)
{
    lab->Stop(Daemon::Slapd);
    // The error is kept and slapd started again before any check, so later tests find slapd
    // running.
    const std::string error =
        ErrorOfClass<ENUVOpenLdapError>([&] { connection->Connect(kServer, NUVAuthNone); });
    lab->Start(Daemon::Slapd);
    EXPECT_THAT(error, MatchesRegex("OpenLDAP error on bind - Can't contact LDAP server in "
                                    "NUVLdapConnection.cpp:[0-9]+\\(Connect\\)"));
}

// The key "rootpw" selects a simple bind as the built-in DN whatever the
// kind of authentication; its value is the password, the built-in one while
// the value is empty.
TEST_F(LdapLabTest, RootpwSelectsTheFixedSimpleBind)
{
    ScopedEnv ccache("KRB5CCNAME", nullptr); // a GSSAPI bind would fail
    struct Case {
        const char* name;
        std::string setting;  // the value of "rootpw"
        std::string server;   // the database's rootdn password
        NUVAuthType auth;
        std::string error;    // empty: the bind succeeds
    };
    // 49, invalid credentials, is one of the codes the module reports with its access text.
    const std::string refused = kAccess + " - Invalid credentials";
    // In the last two cases the password sent differs from the server's. An empty setting means
    // "secret", which no longer matches.
    const Case cases[] = {
        {"empty value, built-in password", "", kFixedPassword, NUVAuthNone, ""},
        {"empty value, ticket kind", "", kFixedPassword, NUVAuthCCache, ""},
        {"the value is the password", "lab-fixed-pw", "lab-fixed-pw", NUVAuthNone, ""},
        {"the value, ticket kind", "lab-fixed-pw", "lab-fixed-pw", NUVAuthCCache, ""},
        {"empty value no longer matches", "", "lab-fixed-pw", NUVAuthNone, refused},
        {"wrong value", "wrong-pw", "lab-fixed-pw", NUVAuthCCache, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server's password is set before the setting, for each case.
        FixedBindDatabase(c.server);
        core->SetSettingsValue("rootpw", c.setting);
        const auto mark = lab->Mark();
        const auto connect = [&] { connection->Connect(kServer, c.auth); };
        // On success ErrorOf must return ""; on failure the error must also be an
        // ENUVOpenLdapError.
        EXPECT_EQ(c.error.empty() ? ErrorOf(connect) : ErrorOfClass<ENUVOpenLdapError>(connect),
                  c.error);
        // Whatever the kind requested, slapd sees a simple bind as the built-in DN.
        EXPECT_THAT(Binds(mark, "RESULT tag=97"),
                    HasSubstr("BIND dn=\"" + kFixedDn + "\" method=128"));
        // AuthType reports the kind that was asked for, even though the bind was a simple one.
        EXPECT_EQ(connection->AuthType(), c.auth);
        if (c.error.empty()) {
            EXPECT_TRUE(connection->IsConnected());
        } else {
            // Stale: the handle stays, refused again until Disconnect.
            EXPECT_EQ(connection->GetLastError(), LDAP_INVALID_CREDENTIALS);
            EXPECT_FALSE(connection->IsConnected());
            EXPECT_TRUE(connection->IfReconnectNeeded());
            EXPECT_EQ(ErrorOf([&] { connection->Connect(kServer, c.auth); }),
                      "Check error LDAP connection is already established.");
        }
        connection->Disconnect();
    }
    // Puts the built-in password back for the tests that follow.
    FixedBindDatabase(kFixedPassword);
}

TEST_F(LdapLabTest, RootpwValueIsNeverLogged)
{
    FixedBindDatabase("lab-hidden-pw");
    core->SetSettingsValue("rootpw", "lab-hidden-pw");
    // The trace level makes the module log as much as it can, so the absence checks below cover
    // the most output.
    CNUVLogProvider::GetLogProvider()->level = llTrace;
    const std::string log = StderrOf([&] {
        const auto traced = CNUVLdapWrapper(*core).getConnection();
        EXPECT_TRUE(traced->Connect(kServer, NUVAuthNone));
        // A second connection with a wrong value also traces the path of a refused bind.
        core->SetSettingsValue("rootpw", "lab-wrong-pw");
        const auto refused = CNUVLdapWrapper(*core).getConnection();
        ErrorOf([&] { refused->Connect(kServer, NUVAuthNone); });
    });
    // Both levels are process-wide: back to the defaults.
    ResetLogProvider();
    const int quiet = 0;
    // A null handle sets the library's global option; 0 turns its debug output off.
    ldap_set_option(nullptr, LDAP_OPT_DEBUG_LEVEL, &quiet);
    // This line shows tracing reached the log, so the checks that the passwords are absent are not
    // passing on an empty log.
    EXPECT_THAT(log, HasSubstr("Initilize LDAP connection to: ldap://dc1.lab.test"));
    EXPECT_THAT(log, AllOf(Not(HasSubstr("lab-hidden-pw")), Not(HasSubstr("lab-wrong-pw"))));
    FixedBindDatabase(kFixedPassword);
}
