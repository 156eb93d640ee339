// The task thread's reconfiguration of the host after a change of the
// domain controller, in-process on the lab host: the candidate comes from the
// broadcast answers of the recording "nuv-rpc" stand-in and is checked with
// kadmin against the lab's kadmind; the real configuration service and
// client configurators rewrite the main configuration file and the client
// files, which the fixture keeps and puts back; the local directory server's
// agreements follow the new server in the lab's cn=config.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfiguratorLab.h"
#include "INUVLdapWrapper.h"
#include "NDTaskThread.h"
#include "TaskProcessLab.h"

namespace nuvtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace fs = std::filesystem;

// Another name of the lab's server, and a name where nothing answers (the
// lab's network has no route to it; any loopback address would reach the
// lab's kadmind).
const std::string kAlias = "kdc.lab.test";
const std::string kDead = "dead.lab.test";
// A server of the past, unreachable too: slapd ignores an agreement with
// itself, and a mirror mode without one.
const std::string kOld = "dc0.lab.test";
const char* const kNuvConf = "/etc/nuv/nuv.conf";
const char* const kServerPart = "/usr/sbin/nuv-init";
const std::string kDatabase = DirectoryLab::kDatabaseDn;
const std::string kConfigDb = "olcDatabase={0}config,cn=config";

class ReconfigureTest : public ConfiguratorLabTest {
protected:
    static void SetUpTestSuite()
    {
        NUV_REQUIRE_LAB();
        DirectoryLab::Get();
        PrepareTaskProcess();
    }

    void SetUp() override
    {
        ConfiguratorLabTest::SetUp();
        if (lab == nullptr)
            return;
        systemctl = std::make_unique<RecordingSystemctl>();
        // Put back by the fixture.
        std::ofstream("/etc/hosts", std::ios::app)
            << DirectoryLab::kServerAddress << " " << kAlias << "\n192.0.2.1 " << kDead << "\n192.0.2.2 "
            << kOld << "\n";
    }
    void TearDown() override
    {
        thread.reset();
        systemctl.reset();
        ConfiguratorLabTest::TearDown();
    }

    // This host's daemon with the configurators of a client, the broadcast
    // answered by `replies` (none when empty).
    void StartDaemon(const std::string& replies, std::map<std::string, std::string> settings = {})
    {
        thread.reset();
        settings.emplace("NUVD_USER", "nuvd");
        settings.emplace("SERVER_KEYTAB", DirectoryLab::kDaemonKeytab);
        settings.emplace("USE_RPC", "1");
        StartConfigurators(settings, "client", labAllModules);
        if (!replies.empty())
            core->SetSettingsValue("TEST_RPC_REPLIES", replies);
        thread = std::make_unique<NUV::CNDTaskThread>(*core, -1);
    }
    // Reconfigure on an unconnected connection of a pass; what it logged.
    std::string Reconfigure()
    {
        auto conn = std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthKeytab, 0x301);
        return LabLogOf([&] { thread->Reconfigure(conn); });
    }
    // The reconfiguration that the reconfigure event asks for, on the
    // connection of a pass as the pass leaves it: logged in as the daemon
    // with its keytab, and disconnected. What it logged.
    std::string AnnouncedReconfigure()
    {
        core->SetSecret(DirectoryLab::kDaemonService, DirectoryLab::kDaemonKeytab);
        core->LoginAdmin(DirectoryLab::kDaemonService, NUV::NUVAuthKeytab, false);
        auto conn = std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthKeytab, 0x301);
        conn->Connect(NUV::NUVAuthKeytab, 0);
        conn->Disconnect();
        return LabLogOf([&] { thread->Reconfigure(conn, true); });
    }

    std::unique_ptr<NUV::CNDTaskThread> thread;
    std::unique_ptr<RecordingSystemctl> systemctl;
};

TEST_F(ReconfigureTest, AnotherNameOfTheServerBecomesTheServer)
{
    // A controller of the domain: the client files list the controllers.
    seed->Host(kAlias, "[C]");
    StartDaemon(kAlias);
    const std::string log = Reconfigure();
    EXPECT_THAT(Rpc().broadcasts, ElementsAre("bc-check-dc:.lab.test"));
    EXPECT_THAT(log, HasSubstr("Domain Controller has been changed to '" + kAlias +
                               "'. Updating configuration..."));
    EXPECT_THAT(ReadFile(kNuvConf), HasSubstr("SERVER=" + kAlias + "\n"));
    EXPECT_THAT(ReadFile(kNuvConf), Not(HasSubstr("SERVER=dc1.lab.test")));
    EXPECT_EQ(core->serverName(), kAlias);
    EXPECT_EQ(TemplateValue("${server}"), kAlias);
    EXPECT_THAT(ReadFile("/etc/krb5.conf"), HasSubstr("admin_server = " + kAlias));
    EXPECT_THAT(ReadFile("/etc/krb5.conf"), HasSubstr("kdc = " + kAlias));
    EXPECT_THAT(ReadFile("/etc/ldap/ldap.conf"), HasSubstr("ldap://" + kAlias));
}

TEST_F(ReconfigureTest, WhatDoesNotAnswerAsAControllerChangesNothing)
{
    const auto files = ClientFiles();
    StartDaemon(kDead);
    const std::string conf = ReadFile(kNuvConf);
    const std::string log = Reconfigure();
    EXPECT_THAT(log, HasSubstr(LoggedWarning("Host '" + kDead +
                                             "' is not valid domain controller.")));
    EXPECT_EQ(ReadFile(kNuvConf), conf);
    EXPECT_EQ(core->serverName(), DirectoryLab::kServer);
    EXPECT_EQ(ClientFiles(), files);
}

TEST_F(ReconfigureTest, SwitchedOffItOnlyWarns)
{
    const auto files = ClientFiles();
    StartDaemon(kAlias, {{"AUTORECONFIGURE", "0"}});
    const std::string log = Reconfigure();
    EXPECT_THAT(log, HasSubstr(LoggedWarning("Autoreconfiguration disabled.")));
    EXPECT_THAT(Rpc().broadcasts, IsEmpty());
    EXPECT_EQ(core->serverName(), DirectoryLab::kServer);
    EXPECT_EQ(ClientFiles(), files);
}

TEST_F(ReconfigureTest, WithoutAnAnswerAClientIsConfiguredAgain)
{
    StartDaemon("");
    const std::string before = ReadFile("/etc/krb5.conf");
    const std::string log = Reconfigure();
    EXPECT_THAT(log, HasSubstr("Updating configuration..."));
    EXPECT_THAT(log, Not(HasSubstr("Domain Controller has been changed")));
    // "configure" and then "on" wrote the Kerberos client's file anew.
    const std::string after = ReadFile("/etc/krb5.conf");
    EXPECT_NE(after, before);
    EXPECT_THAT(after, HasSubstr("kdc = " + std::string(DirectoryLab::kServer)));
    EXPECT_EQ(core->serverName(), DirectoryLab::kServer);
}

// SSSD reads its configuration only as it starts, and a login that finds
// the file current restarts nothing: a reconfiguration that rewrote the
// file restarts SSSD, and one that left it does not. The first rewrite
// after an upgrade is one, whose search bases keep SSSD from taking as
// accounts the entries that member hosts write below their host entries.
TEST_F(ReconfigureTest, ARewrittenSssdConfigurationRestartsSssd)
{
    const char* const sssd = "/etc/sssd/sssd.conf";
    const std::vector<std::string> restart = {"restart", "sssd"};
    StartDaemon("");
    Reconfigure();
    ASSERT_THAT(ReadFile(sssd), HasSubstr("\nldap_user_search_base = "));
    const size_t first = systemctl->Calls().size();
    Reconfigure();
    EXPECT_EQ(systemctl->Calls().size(), first) << "the file was current";

    // The same servers, as the version before wrote them: no search bases.
    std::string earlier;
    std::istringstream lines(ReadFile(sssd));
    for (std::string line; std::getline(lines, line);)
        if (line.find("_search_base") == std::string::npos || line.rfind("ldap_search_base", 0) == 0)
            earlier += line + "\n";
    WriteFile(sssd, earlier);
    Reconfigure();
    EXPECT_THAT(ReadFile(sssd), HasSubstr("\nldap_user_search_base = "));
    const auto calls = systemctl->Calls();
    EXPECT_THAT(std::vector<std::vector<std::string>>(calls.begin() + first, calls.end()),
                ElementsAre(restart));
}

// A host upgraded from a version whose SSSD looked below the whole base (no
// search bases, no maps switched off) gets the confined configuration at
// the first pass of its daemon's start, and SSSD is restarted to read it,
// before any login of a user.
TEST_F(ReconfigureTest, AStartWritesTheSssdConfigurationOfAnEarlierVersion)
{
    const char* const sssd = "/etc/sssd/sssd.conf";
    StartDaemon("");
    Reconfigure();
    std::string earlier;
    std::istringstream lines(ReadFile(sssd));
    for (std::string line; std::getline(lines, line);)
        if ((line.find("_search_base") == std::string::npos ||
             line.rfind("ldap_search_base", 0) == 0) &&
            line.find("_provider = none") == std::string::npos)
            earlier += line + "\n";
    WriteFile(sssd, earlier);
    const size_t before = systemctl->Calls().size();
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return systemctl->Calls().size() > before; }, 20));
    const std::string written = ReadFile(sssd);
    for (const char* line : {"\nldap_user_search_base = ", "\nldap_group_search_base = ",
                             "\nsudo_provider = none\n", "\nautofs_provider = none\n"})
        EXPECT_THAT(written, HasSubstr(line));
    const auto calls = systemctl->Calls();
    EXPECT_THAT(std::vector<std::vector<std::string>>(calls.begin() + before, calls.end()),
                ElementsAre(std::vector<std::string>{"restart", "sssd"}));
}

// Anybody may send "bc-reconfigure", and the creation or change of a trusted
// domain sends it so that the members' Kerberos clients learn the trusted
// realm and its KDC from the directory. Where the network names the
// configured server, or nothing, the reconfiguration it asks for refreshes
// the client when the trusted domains have changed since the thread's last
// such refresh (its first counts as one), and else not at all.
TEST_F(ReconfigureTest, AnAnnouncedReconfigurationRefreshesTheClientForTrustedDomainsOnly)
{
    const std::string kUpdating = "Updating configuration...";
    const struct {
        std::string replies;
        std::string domain; // of the row's own, made by the row
    } cases[] = {{DirectoryLab::kServer, ".partner.test"}, {"", ".other.test"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replies.empty() ? "no answer" : "the configured server answers");
        StartDaemon(c.replies);
        EXPECT_EQ(Occurrences(AnnouncedReconfigure(), kUpdating), 1);
        std::string flood;
        for (int datagram = 0; datagram < 5; ++datagram)
            flood += AnnouncedReconfigure();
        EXPECT_EQ(Occurrences(flood, kUpdating), 0) << flood;
        EXPECT_THAT(flood, Not(HasSubstr("Domain Controller has been changed")));

        const std::string realm = c.domain.substr(1);
        std::string upper;
        for (const char letter : realm)
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        SeedRawTrustedDomain(c.domain, "kdc." + realm);
        EXPECT_EQ(Occurrences(AnnouncedReconfigure(), kUpdating), 1);
        EXPECT_THAT(ReadFile("/etc/krb5.conf"), HasSubstr(upper + " = {\n\t\tkdc = kdc." + realm));
        EXPECT_EQ(Occurrences(AnnouncedReconfigure(), kUpdating), 0);

        lab->Modify("dn: cn=" + c.domain + ",ou=trustedDomains," + DirectoryLab::kBaseDn +
                    "\nchangetype: modify\nreplace: host\nhost: kdc2." + realm + "\n");
        EXPECT_EQ(Occurrences(AnnouncedReconfigure(), kUpdating), 1);
        EXPECT_THAT(ReadFile("/etc/krb5.conf"), HasSubstr("kdc = kdc2." + realm));
        EXPECT_EQ(Occurrences(AnnouncedReconfigure(), kUpdating), 0);
        EXPECT_EQ(core->serverName(), DirectoryLab::kServer);
    }
}

class ReplicationFollowsTest : public ReconfigureTest {
protected:
    void SetUp() override
    {
        ReconfigureTest::SetUp();
        if (lab == nullptr)
            return;
        std::ofstream(kServerPart).flush();
    }
    // The administrator's tickets, for the binds to the local server: a
    // new core forgets the cache.
    void UseAdminTickets()
    {
        setenv("KRB5CCNAME", lab->Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(),
               1);
    }
    void TearDown() override
    {
        if (lab != nullptr) {
            fs::remove(kServerPart);
            // Agreements before mirror modes, then the ids.
            for (const auto& [dn, attr] : {std::make_pair(kDatabase, "olcSyncrepl"),
                                           std::make_pair(kDatabase, "olcMirrorMode"),
                                           std::make_pair(kConfigDb, "olcSyncrepl"),
                                           std::make_pair(kConfigDb, "olcMirrorMode"),
                                           std::make_pair(std::string("cn=config"), "olcServerID")})
                if (!Values(dn, attr == std::string("olcMirrorMode") ? "olcMultiProvider" : attr)
                         .empty())
                    lab->Modify("dn: " + dn + "\nchangetype: modify\ndelete: " + attr + "\n");
        }
        ReconfigureTest::TearDown();
    }
    std::shared_ptr<NUV::INUVLdapConnection> Admin()
    {
        const auto ldap = NUV::GetLdapConnection(*core, NUV::NUVAuthAdminPassword, 0x201);
        ldap->Connect(DirectoryLab::kServer, NUV::NUVAuthAdminPassword);
        return ldap;
    }
    std::list<std::string> Agreements()
    {
        std::list<std::string> agreements;
        Admin()->EnumerateSyncRepls(agreements);
        return agreements;
    }
};

TEST_F(ReplicationFollowsTest, TheAgreementWithTheOldServerNamesTheNewOne)
{
    StartDaemon(kAlias, {{"SERVER", kOld}});
    UseAdminTickets();
    std::map<std::string, std::string> ids = {{"001", DirectoryLab::kServer}};
    Admin()->AddServerId(ids, false);
    Admin()->AddSyncRepl("001", kOld);
    ASSERT_EQ(Agreements().size(), 2u);
    const std::string log = Reconfigure();
    const std::list<std::string> agreements = Agreements();
    ASSERT_EQ(agreements.size(), 2u) << log;
    for (const std::string& agreement : agreements) {
        EXPECT_THAT(agreement, HasSubstr("rid=\"001\" provider=\"ldap://" + kAlias + "\""));
        EXPECT_THAT(agreement, Not(HasSubstr(kOld)));
    }
}

} // namespace
} // namespace nuvtest
