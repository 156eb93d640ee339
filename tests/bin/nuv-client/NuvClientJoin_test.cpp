// join, unjoin and the configuration commands, run as nuv-client on a
// member linked to the lab's host, which is the domain's server: the
// settings they write, the host's entry and keys in the real directory and
// KDC, the services they stop and start, and what they refuse before they
// change anything.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientHost.h"
#include "NUVRpcRequest.h"
#include "Sandbox.h"
#include "TestDatagram.h"
#include "TestLocalDaemon.h"

using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

namespace fs = std::filesystem;

const char* const kTemplateSettings = NUV_TEMPLATE_DIR "/nuv.conf";
const std::string kNotConfigured =
    "Lumra Linux Directory is not configured.\nFill config file '/etc/nuv/nuv.conf' correctly.";
// A service of the member's that outlives its host entry: the entry takes
// the daemon's, NFS and CIFS services with it.
const std::string kWebService = "http/client.lab.test";
const std::string kServerInit = "/usr/sbin/nuv-init";
// A configuration directory of the member's, for the purge.
const std::string kPurged = "/etc/nuv-purged";

class JoinTest : public ClientHostTest {
protected:
    void TearDown() override
    {
        ClientHostTest::TearDown();
        if (lab != nullptr && KdcKvno(kWebService + "@LAB.TEST") >= 0)
            lab->KadminLocal("delprinc -force " + kWebService + "@LAB.TEST");
    }

    std::string Settings() const { return ReadFile(s_client->Path("/etc/nuv/nuv.conf")); }
    unsigned SettingsMode() const
    {
        struct stat st {};
        stat(s_client->Path("/etc/nuv/nuv.conf").c_str(), &st);
        return st.st_mode & 07777;
    }
    // The member as it is before it joins: the template's settings, with
    // the build's templates.
    void WriteTemplateSettings(const char* useRpc = "0") const
    {
        WriteFile(s_client->Path("/etc/nuv/nuv.conf"),
                  ReadFile(kTemplateSettings) + "NUV_CFG_TEMPL_DIR=" + NUV_TEMPLATE_DIR +
                      "\nUSE_RPC=" + useRpc + "\nDESCRIPTION=" + kDescription + "\n");
    }
    // `args` with the administrator's forced login.
    std::vector<std::string> Forced(std::vector<std::string> args) const
    {
        for (const std::string& more : {std::string("--force"), std::string("--admin=admin/admin"),
                                        PassFile()})
            args.push_back(more);
        return args;
    }
    // join on a host that names no server yet: "Proceed?" answered yes, and
    // the administrator, whose password the password file holds, chosen at
    // the question of the user to log in.
    ProgramResult Answered(std::vector<std::string> args) const
    {
        args.push_back(PassFile());
        return OnClient(args, "yes\n\n");
    }
    // The member's client as a start leaves it, for the commands that only
    // ask whether it was started: "CLIENT_ON" "1" and the client status
    // file (an enrolment takes seconds).
    void MarkStarted(std::map<std::string, std::string> changes = {}) const
    {
        changes["CLIENT_ON"] = "1";
        WriteClientSettings(changes);
        WriteFile(s_client->Path(kStatusFile), "NETWORK_FS_TYPE=local\n");
    }
    // A file of the member's, as it sees it.
    std::string OnClientFile(const std::string& path) const
    {
        return s_client->Output([&] { return Exists(path) ? ReadFile(path) : "<none>"; });
    }
    bool OnClientExists(const std::string& path) const
    {
        return OnClientShell("test -e " + path) == 0;
    }
    // The system's own pam-auth-update on the member in place of the
    // stand-in, until the result goes; null when the machine has none.
    std::unique_ptr<AtScopeExit> RealPamAuthUpdate() const
    {
        const std::string tool = "/usr/sbin/pam-auth-update";
        const std::string real = MachineDir("/usr") + "/sbin/pam-auth-update";
        if (!Exists(real))
            return nullptr;
        EXPECT_EQ(ExitCode(s_client->Run([&] {
                      return mount(real.c_str(), tool.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0
                                                                                               : 1;
                  })),
                  0);
        return std::make_unique<AtScopeExit>(
            [tool] { s_client->Run([&] { return umount2(tool.c_str(), 0); }); });
    }
    // The member's /etc/pam.d, each entry's name and text.
    std::string PamStacks() const
    {
        return s_client->Output([] {
            std::string all;
            for (const std::string& name : EntryNames("/etc/pam.d"))
                all += name + ":\n" + ReadFile("/etc/pam.d/" + name) + "\n";
            return all;
        });
    }
    // Each stop of the member's client that a command runs first.
    static Calls StopCalls()
    {
        return {Call("stop", "nuvd"), Call("disable", "nuvd"), Call("stop", "sssd")};
    }
    static Calls StartCalls()
    {
        return {Call("stop", "sssd"), Call("start", "sssd"), Call("enable", "nuvd"),
                Call("restart", "nuvd")};
    }
    static Calls Then(Calls first, const Calls& second)
    {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }
    // A host that join enrolled under another name, and its keys, gone.
    void ForgetHost(const std::string& name) const
    {
        const std::string dn = "cn=" + name + ",ou=hosts,dc=lab,dc=test";
        if (!lab->Search(dn, "(objectClass=*)", "base").empty())
            lab->Modify("dn: " + dn + "\nchangetype: delete\n");
        if (!lab->Search(kComputersDn, "(x-nuv-hosts=" + name + ")", "base").empty())
            lab->Modify("dn: " + kComputersDn + "\nchangetype: modify\ndelete: x-nuv-hosts\n" +
                        "x-nuv-hosts: " + name + "\n");
        for (const char* service : {"host/", "nuvd/"})
            if (KdcKvno(service + name + "@LAB.TEST") >= 0)
                lab->KadminLocal("delprinc -force " + (service + name) + "@LAB.TEST");
    }
};

} // namespace

// ---------------------------------------------------------------------------
// join

TEST_F(JoinTest, AShortServerNameJoinsTheDomain)
{
    WriteTemplateSettings();
    const ProgramResult result = Answered({"join", "dc1"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ClientSetting("SERVER"), DirectoryLab::kServer);
    EXPECT_EQ(ClientSetting("DOMAIN"), DirectoryLab::kDomain);
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");
    EXPECT_EQ(ClientSetting("NUV_HOSTNAME"), "<none>");
    EXPECT_THAT(result.out, HasSubstr("Resolved host name: client.lab.test"));
    EXPECT_THAT(HostEntry(), HasSubstr("cn: client.lab.test"));
    EXPECT_TRUE(InComputers());
    ExpectKeysAsTheKdcHas();
    EXPECT_THAT(systemctl->Calls(), testing::ElementsAreArray(StartCalls()))
        << "no stop: the template's client is off";
}

TEST_F(JoinTest, AForcedJoinLogsInOnceTheHostIsConfigured)
{
    WriteTemplateSettings();
    const ProgramResult result = OnClient(Forced({"join", "dc1"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");
    EXPECT_THAT(HostEntry(), HasSubstr("cn: client.lab.test"));
    ExpectKeysAsTheKdcHas();
}

TEST_F(JoinTest, AGivenHostName)
{
    const AtScopeExit gone([&] { ForgetHost(kClientAlias); });
    const struct {
        const char* what;
        std::string name;
        std::vector<std::string> lines;
        std::string written;
    } cases[] = {
        {"the canonical name", kClient, {"Resolved host name: client.lab.test"}, "<none>"},
        {"another name",
         kClientAlias,
         {"Resolved given NUV host name: ws7.lab.test",
          "Given NUV host name 'ws7.lab.test' differs from hostname 'client.lab.test'"},
         kClientAlias},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTemplateSettings();
        const ProgramResult result = Answered({"join", "dc1", "--hostname=" + c.name});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        for (const std::string& line : c.lines)
            EXPECT_THAT(result.out, HasSubstr(line));
        EXPECT_EQ(ClientSetting("NUV_HOSTNAME"), c.written);
        EXPECT_THAT(lab->Search("cn=" + c.name + ",ou=hosts,dc=lab,dc=test", "(objectClass=*)",
                                "base"),
                    HasSubstr("cn: " + c.name));
    }
}

// A bad name is refused before the client is stopped or a setting written.
TEST_F(JoinTest, ABadHostNameIsRefusedBeforeAnythingChanges)
{
    Enrol();
    const std::string before = Settings();
    for (const std::string& name : {std::string("x\nSERVER=y"), std::string("Bad_Name")}) {
        SCOPED_TRACE(name);
        const ProgramResult result = OnClient(Forced({"join", "dc1", "--hostname=" + name}));
        EXPECT_EQ(result.exitCode, 101) << result.err;
        EXPECT_THAT(result.err, HasSubstr("Incorrect host name '" + name + "'."));
        EXPECT_EQ(Settings(), before);
        EXPECT_TRUE(StatusFileExists());
        EXPECT_THAT(systemctl->Calls(), IsEmpty());
    }
}

TEST_F(JoinTest, AForcedJoinStopsARunningClientFirst)
{
    Enrol();
    const ProgramResult result = OnClient(Forced({"join", DirectoryLab::kServer}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("Proceed?")));
    EXPECT_THAT(systemctl->Calls(), testing::ElementsAreArray(Then(StopCalls(), StartCalls())));
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");
}

// Refusals and a declined question leave the settings as they were.
TEST_F(JoinTest, RefusedOrDeclined)
{
    const struct {
        const char* what;
        std::map<std::string, std::string> settings;
        bool serverInstalled;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::vector<std::string> out;
        std::string err;
    } cases[] = {
        {"joined to another domain, declined",
         {{"DOMAIN", ".other.test"}, {"SERVER", "dc1.other.test"}},
         false,
         {"join", "dc1"},
         "no\n",
         110,
         {"CAUTION! NUV client will be joined to NUV domain .lab.test.\n",
          "Client seems to be already joined to domain .other.test!\n"},
         ""},
        {"server part installed",
         {},
         true,
         {"join", "dc1", "--force"},
         "",
         112,
         {},
         "You are trying to execute 'nuv-client join' command on machine with nuv-server "
         "installed."},
        {"a short name that does not resolve, no domain yet",
         {{"DOMAIN", ""}, {"SERVER", ""}},
         false,
         {"join", "nosuch", "--force"},
         "",
         101,
         {},
         "Incorrect name of object domain ''."},
        {"nothing given or found, not configured",
         {{"DOMAIN", ""}, {"SERVER", ""}},
         false,
         {"join", "--no-rpc", "--force"},
         "",
         101,
         {},
         kNotConfigured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteClientSettings(c.settings);
        s_client->SetServerInstalled(c.serverInstalled);
        const std::string before = Settings();
        const ProgramResult result = OnClient(c.args, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        for (const std::string& line : c.out)
            EXPECT_THAT(result.out, HasSubstr(line));
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_EQ(Settings(), before);
        EXPECT_THAT(systemctl->Calls(), IsEmpty());
    }
}

// Without a server given or found the configured domain and server serve,
// and nothing is written: a commented-out line that a write would replace
// stays.
TEST_F(JoinTest, WithoutAServerTheConfiguredOneServes)
{
    WriteClientSettings({});
    WriteFile(s_client->Path("/etc/nuv/nuv.conf"), Settings() + "#SERVER=old.lab.test\n");
    const ProgramResult result = OnClient(Forced({"join", "--no-rpc"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(Settings(), HasSubstr("\n#SERVER=old.lab.test\n"));
    EXPECT_EQ(ClientSetting("SERVER"), DirectoryLab::kServer);
    EXPECT_EQ(ClientSetting("CLIENT_ON"), "1");
    ExpectKeysAsTheKdcHas();
}

// With RPC the server's daemon answers the search; the start then asks it
// for directory requests that only a server plug-in outside this system
// carries out.
TEST_F(JoinTest, TheServersDaemonNamesTheServer)
{
    // The server part is installed on the lab's host while its daemon runs
    // (the member keeps its own "/usr/sbin" without it).
    lab->WriteNuvConf();
    InstallClientModules();
    WriteFile(kServerInit, "");
    s_client->SetServerInstalled(false);
    const TempDir logs;
    const std::string out = logs / "nuvd.out";
    const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t daemon = StartProgram({NUV_DAEMON_PROGRAM}, {}, -1, log, log, true);
    close(log);
    // The session logs in to kadmin with the forwarded ticket.
    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    const AtScopeExit stop([&] {
        lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin");
        StopHelper(daemon, SIGTERM);
        unlink(kServerInit.c_str());
        lab->WriteNuvConf();
    });
    const std::string search = RpcFrame(NUV::rmBroadcast, "bc-check-dc:.lab.test");
    ASSERT_TRUE(WaitUntil(
        [&] { return !ExchangeDatagram(*s_client, kServerOnLink, 17302, search, 200).empty(); },
        20))
        << ReadFile(out);

    WriteTemplateSettings("1");
    const std::string before = Settings();
    const ProgramResult result = Answered({"join"});
    EXPECT_NE(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Unknown RPC command"));
    // The start through the server found failed: the settings are the
    // template's again, and the join says so.
    EXPECT_THAT(result.err, HasSubstr("Failed to join NUV domain .lab.test.\n"
                                      "The configuration changed by the join is restored."));
    EXPECT_EQ(Settings(), before);
    EXPECT_FALSE(StatusFileExists());
    std::string sessions;
    for (const auto& entry : fs::directory_iterator("/var/log/nuv"))
        if (entry.path().filename().string().rfind("rpc-", 0) == 0)
            sessions += ReadFile(entry.path());
    EXPECT_THAT(sessions, HasSubstr("admin/admin")) << sessions;
}

// ---------------------------------------------------------------------------
// unjoin

TEST_F(JoinTest, UnjoinUndoesTheJoin)
{
    WriteTemplateSettings();
    const ProgramResult joined = Answered({"join", "dc1"});
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    lab->KadminLocal("addprinc -randkey " + kWebService);
    FreshSystemctl();

    const ProgramResult result = OnClient(Forced({"unjoin"}));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(HostEntry(), "");
    EXPECT_GE(KdcKvno(kWebService + "@LAB.TEST"), 0);
    const std::string warning = "The following services are registered on this host:\n";
    ASSERT_THAT(result.err, HasSubstr(warning));
    EXPECT_EQ(result.err.find(warning), result.err.rfind(warning));
    const std::string named = result.err.substr(result.err.find(warning) + warning.size());
    EXPECT_THAT(named.substr(0, named.find('\n')), HasSubstr(kWebService));
    EXPECT_FALSE(OnClientExists(kCommonKeytab));
    EXPECT_FALSE(OnClientExists(kServerKeytab));
    EXPECT_EQ(Settings(), ReadFile(kTemplateSettings));
    EXPECT_EQ(SettingsMode(), 0644u);
    // The member's file before the system first changed it: the lab's.
    EXPECT_EQ(OnClientFile("/etc/krb5.conf"), ReadFile("/etc/krb5.conf"));
    EXPECT_FALSE(OnClientExists("/etc/krb5.conf.before_nuv"));
    EXPECT_THAT(systemctl->Calls(), testing::ElementsAreArray(StopCalls()));
}

TEST_F(JoinTest, UnjoinRefusals)
{
    const struct {
        const char* what;
        bool started;
        bool entry;
        int exitCode;
        std::string err;
    } cases[] = {
        {"client not started", false, false, 101, "NUV client must be started for this command!"},
        {"host unknown to the directory", true, false, 109, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.started)
            MarkStarted();
        if (!c.entry && !HostEntry().empty())
            lab->Modify("dn: " + kHostDn + "\nchangetype: delete\n");
        const std::string before = Settings();
        const ProgramResult result = OnClient(Forced({"unjoin"}));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_EQ(Settings(), before);
        EXPECT_EQ(StatusFileExists(), c.started);
        EXPECT_THAT(systemctl->Calls(), IsEmpty());
        ForgetClient();
        WriteClientSettings({});
    }
}

// The lab's host is the domain's server: without the server part it may
// run unjoin, which refuses to remove it.
TEST_F(JoinTest, UnjoinOnTheServersName)
{
    lab->WriteNuvConf({{"USE_RPC", "0"}, {"SERVER_ON", "0"}});
    InstallClientModules();
    WriteFile(kStatusFile, "");
    const AtScopeExit back([&] {
        unlink(kStatusFile.c_str());
        lab->WriteNuvConf();
    });
    const std::string before = ReadFile("/etc/nuv/nuv.conf");
    std::vector<std::string> args = Forced({"unjoin"});
    args.push_back("--log-file=" + (dir / "client.log"));
    const ProgramResult result = RunClient(args);
    EXPECT_EQ(result.exitCode, 101) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Host 'dc1.lab.test' is a PDC and can't be removed."));
    EXPECT_EQ(ReadFile("/etc/nuv/nuv.conf"), before);
    EXPECT_THAT(lab->Search(std::string("cn=") + DirectoryLab::kServer + ",ou=hosts,dc=lab,dc=test",
                            "(objectClass=*)", "base"),
                HasSubstr("cn: dc1.lab.test"));
}

// Without the directory, or without the KDC, in which case no login can be
// made: the login that "--admin" asks for is the command's, which only logs
// its failure.
TEST_F(JoinTest, UnconnectedUnjoinGoesOnWithoutTheDirectory)
{
    const struct {
        const char* what;
        DirectoryLab::Daemon down;
        std::string err;
    } cases[] = {
        {"the directory down", DirectoryLab::Daemon::Slapd, "Can't contact LDAP server"},
        {"the KDC down", DirectoryLab::Daemon::Kdc, "Failed to authenticate user 'admin/admin'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Enrol();
        lab->Stop(c.down);
        const ProgramResult result = OnClient(Forced({"unjoin", "--unconnected"}));
        lab->Start(c.down);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_THAT(systemctl->Calls(), testing::ElementsAreArray(StopCalls()));
        EXPECT_FALSE(OnClientExists(kCommonKeytab));
        EXPECT_FALSE(OnClientExists(kServerKeytab));
        EXPECT_EQ(Settings(), ReadFile(kTemplateSettings));
        EXPECT_EQ(SettingsMode(), 0644u);
        ForgetClient();
        WriteClientSettings({});
        FreshSystemctl();
    }
}

// ---------------------------------------------------------------------------
// commit-config

TEST_F(JoinTest, CommitConfig)
{
    const ProgramResult neverStarted = OnClient(Forced({"commit-config"}));
    EXPECT_EQ(neverStarted.exitCode, 0) << neverStarted.err;
    EXPECT_THAT(neverStarted.out,
                HasSubstr("You need to invoke 'nuv-client start' command to enable NUV client."));
    EXPECT_THAT(systemctl->Calls(), IsEmpty());
    ExpectKeysAsTheKdcHas();

    MarkStarted({{"NETWORK_FS_TYPE", "nfs"}});
    const ProgramResult started = OnClient(Forced({"commit-config"}));
    EXPECT_EQ(started.exitCode, 0) << started.err;
    EXPECT_THAT(started.out, Not(HasSubstr("You need to invoke")));
    EXPECT_THAT(systemctl->Calls(),
                ElementsAre(Call("restart", "nfs-client.target"), Call("stop", "sssd"),
                            Call("start", "sssd"), Call("restart", "nuvd")));
}

TEST_F(JoinTest, CommitConfigChecksNameResolutionAndAsks)
{
    const struct {
        const char* what;
        std::map<std::string, std::string> settings;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        std::string out;
        std::string err;
    } cases[] = {
        {"forced, a server without an address",
         {{"SERVER", "nowhere.lab.test"}},
         {"commit-config", "--force"},
         "",
         101,
         "",
         "Failed to get network addresses for server 'nowhere.lab.test'."},
        {"declined", {}, {"commit-config"}, "no\n", 110, "CAUTION! Services sssd will be restarted.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteClientSettings(c.settings);
        const ProgramResult result = OnClient(c.args, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_THAT(result.out, HasSubstr(c.out));
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_EQ(HostEntry(), "");
        EXPECT_THAT(systemctl->Calls(), IsEmpty());
    }
}

// ---------------------------------------------------------------------------
// reset-config

TEST_F(JoinTest, ResetConfig)
{
    const std::string question = "CAUTION! The 'reset-config' command will destroy all config data";
    const struct {
        const char* what;
        bool started;
        bool serverInstalled;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        bool reset;
        Calls calls;
    } cases[] = {
        {"from the server", false, false, {"reset-config", "--from-server"}, "", 0, true, {}},
        {"declined", false, false, {"reset-config"}, "no\n", 110, false, {}},
        {"server part installed", false, true, {"reset-config", "--force"}, "", 112, false, {}},
        {"a started client", true, false, {"reset-config", "--force"}, "", 0, true, StopCalls()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteClientSettings({});
        if (c.started)
            MarkStarted();
        s_client->SetServerInstalled(c.serverInstalled);
        chmod(s_client->Path("/etc/nuv/nuv.conf").c_str(), 0600);
        const std::string before = Settings();
        const ProgramResult result = OnClient(c.args, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out.find(question) != std::string::npos, c.input == "no\n");
        if (c.reset) {
            EXPECT_EQ(Settings(), ReadFile(kTemplateSettings));
            EXPECT_EQ(SettingsMode(), 0644u);
        } else {
            EXPECT_EQ(Settings(), before);
        }
        EXPECT_FALSE(StatusFileExists());
        EXPECT_THAT(systemctl->Calls(), testing::ElementsAreArray(c.calls));
        FreshSystemctl();
    }
}

// ---------------------------------------------------------------------------
// uninstall-config

TEST_F(JoinTest, UninstallConfig)
{
    const std::string refusal = "You are trying to execute 'nuv-client uninstall-config' command";
    const std::string badPath = "Incorrect path '" + kPurged + "/../x'.";
    const struct {
        const char* what;
        std::string directory;
        bool serverInstalled;
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        bool kept;
        std::string err;
        Calls calls;
    } cases[] = {
        {"purged, forced", kPurged, false, {"--purge", "--force"}, "", 0, false, "", StopCalls()},
        {"purge declined", kPurged, false, {"--purge"}, "yes\nno\n", 0, true, "", StopCalls()},
        {"no purge", kPurged, false, {"--force"}, "", 0, true, "", StopCalls()},
        {"server part installed", kPurged, true, {"--force"}, "", 112, true, refusal, {}},
        // The server's own daemon keeps running.
        {"from the installer", kPurged, true, {"--from-installer", "--force"}, "", 0, true, "",
         {Call("stop", "sssd")}},
        // Unforced: a purge that went ahead would still stop at the question.
        {"the root", "/", false, {"--purge"}, "no\n", 101, true, "Directory '/' can't be purged.",
         {}},
        {"not a plain path", kPurged + "/../x", false, {"--purge"}, "no\n", 101, true, badPath, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MarkStarted({{"NUV_CFG_ROOT_DIR", c.directory}});
        s_client->SetServerInstalled(c.serverInstalled);
        ASSERT_EQ(OnClientShell("mkdir -p " + kPurged + " && touch " + kPurged + "/kept"), 0);
        std::vector<std::string> args{"uninstall-config"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult result = OnClient(args, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.err));
        EXPECT_EQ(OnClientExists(kPurged + "/kept"), c.kept);
        const bool ran = c.exitCode == 0;
        EXPECT_EQ(StatusFileExists(), !ran);
        EXPECT_THAT(systemctl->Calls(), testing::ElementsAreArray(c.calls));
        s_client->SetServerInstalled(false);
        ForgetClient();
        FreshSystemctl();
    }
}

// A join that fails once start has written the keys (the daemon's enable
// refused) on a host never joined before: the daemon's keytab goes as
// unjoin takes it, and the settings come back whole.
TEST_F(JoinTest, AJoinRefusedAtTheDaemonsEnableTakesTheDaemonsKeytab)
{
    WriteTemplateSettings();
    const std::string before = Settings();
    systemctl->Fail("nuvd", 3);
    const ProgramResult result = OnClient(Forced({"join", "dc1"}));
    EXPECT_NE(result.exitCode, 0);
    EXPECT_THAT(result.err, HasSubstr("Failed to enable service nuvd."));
    EXPECT_THAT(result.err, HasSubstr("The configuration changed by the join is restored."));
    EXPECT_FALSE(OnClientExists(kServerKeytab));
    EXPECT_EQ(Settings(), before);
    EXPECT_EQ(SettingsMode(), 0644u);
    // No temporary file of the settings' left beside them.
    for (const std::string& name : EntryNames(s_client->Path("/etc/nuv")))
        EXPECT_EQ(name.find("nuv.conf."), std::string::npos) << name;
}

// The system's own pam-auth-update on the member in place of the stand-in:
// run with "--force" it keeps a copy of each stack it rewrites, which go
// again; a copy that was there before stays with its text, which the tool
// overwrites.
TEST_F(JoinTest, WithTheRealPamAuthUpdateJoinAndUnjoinLeaveThePamStacks)
{
    const auto realTool = RealPamAuthUpdate();
    if (!realTool)
        GTEST_SKIP() << "the machine has no pam-auth-update";
    const std::string kept = "/etc/pam.d/common-account.pam-old";
    ASSERT_EQ(OnClientShell("rm -f /etc/pam.d/*.pam-old"), 0);
    const std::string before = PamStacks();
    ASSERT_EQ(OnClientShell("echo kept > " + kept), 0);
    const AtScopeExit removed([&] { OnClientShell("rm -f " + kept); });

    WriteTemplateSettings();
    const ProgramResult joined = OnClient(Forced({"join", "dc1"}));
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(s_client->Output([&] { return ReadFile(kept); }), "kept\n");
    const ProgramResult left = OnClient(Forced({"unjoin"}));
    ASSERT_EQ(left.exitCode, 0) << left.err;
    EXPECT_TRUE(OnClientExists(kept));
    EXPECT_EQ(s_client->Output([&] { return ReadFile(kept); }), "kept\n");
    ASSERT_EQ(OnClientShell("rm -f " + kept), 0);
    EXPECT_EQ(PamStacks(), before);
}

// Text of the site's own in the PAM stacks: a line inside the block the
// tool manages, and a stack written by hand beside an older copy of the
// site's. The join leaves both and says so; the leave, whose tool rewrites
// the stacks, keeps their text in the copies the README names.
TEST_F(JoinTest, WithTheRealPamAuthUpdateTheSitesOwnPamTextOutlivesJoinAndUnjoin)
{
    const auto realTool = RealPamAuthUpdate();
    if (!realTool)
        GTEST_SKIP() << "the machine has no pam-auth-update";
    const std::string account = "/etc/pam.d/common-account";
    const std::string session = "/etc/pam.d/common-session";
    ASSERT_EQ(OnClientShell("rm -f /etc/pam.d/*.pam-old*"), 0);
    const std::string stockAccount = OnClientFile(account);
    const std::string stockSession = OnClientFile(session);
    const AtScopeExit restored([&] {
        s_client->Run([&] {
            WriteFile(account, stockAccount);
            WriteFile(session, stockSession);
            return 0;
        });
        OnClientShell("rm -f /etc/pam.d/*.pam-old*");
    });
    const std::string marker = "# here are the per-package modules (the \"Primary\" block)\n";
    const size_t block = stockAccount.find(marker);
    ASSERT_NE(block, std::string::npos) << stockAccount;
    const std::string ownAccount = std::string(stockAccount).insert(
        block + marker.size(), "account\trequired\t\t\tpam_access.so\n");
    const std::string ownSession =
        "# written by hand\nsession\trequired\tpam_unix.so\nsession\toptional\tpam_systemd.so\n";
    const std::string olderCopy = "# the site's copy of an older session stack\n";
    ASSERT_EQ(s_client->Run([&] {
                  WriteFile(account, ownAccount);
                  WriteFile(session, ownSession);
                  WriteFile(session + ".pam-old", olderCopy);
                  return 0;
              }),
              0);

    WriteTemplateSettings();
    const ProgramResult joined = OnClient(Forced({"join", "dc1"}));
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_THAT(joined.err, HasSubstr("The PAM stacks /etc/pam.d/common-* hold local changes: "
                                      "pam-auth-update left them as they are."));
    EXPECT_EQ(OnClientFile(account), ownAccount);
    EXPECT_EQ(OnClientFile(session), ownSession);

    const ProgramResult left = OnClient(Forced({"unjoin"}));
    ASSERT_EQ(left.exitCode, 0) << left.err;
    const struct {
        std::string stack;
        std::string keptIn;
        std::string text;
    } kept[] = {{account, account + ".pam-old", ownAccount},
                {session, session + ".pam-old.1", ownSession}};
    for (const auto& k : kept) {
        SCOPED_TRACE(k.stack);
        EXPECT_NE(OnClientFile(k.stack), k.text) << "rewritten by the tool";
        EXPECT_EQ(OnClientFile(k.keptIn), k.text);
        EXPECT_THAT(left.err, HasSubstr("pam-auth-update rewrote '" + k.stack +
                                        "'; its former text is kept in '" + k.keptIn + "'."));
    }
    EXPECT_EQ(OnClientFile(session + ".pam-old"), olderCopy);
    // The stacks the tool wrote as they were leave no copy.
    for (const char* stack : {"auth", "password", "session-noninteractive"})
        EXPECT_FALSE(OnClientExists(std::string("/etc/pam.d/common-") + stack + ".pam-old"))
            << stack;
}

// ---------------------------------------------------------------------------
// The host's own files

// A member that kept files of its own where the client services' files go:
// SSSD serving another domain, a key of another realm in the system keytab,
// and the stock local id limits. Each way of joining, leaving and switching
// the client off gives them back as they were.
TEST_F(JoinTest, TheHostsOwnFilesComeBack)
{
    const std::string sssdConf = "/etc/sssd/sssd.conf";
    const std::string ownSssd = "[sssd]\ndomains = other.test\n\n[domain/other.test]\n"
                                "id_provider = ldap\nldap_uri = ldap://dc.other.test\n";
    const std::string ownKey = "host/client.other.test@OTHER.TEST";
    const std::vector<std::string> idFiles = {"/etc/login.defs", "/etc/adduser.conf"};
    const struct {
        const char* what;
        bool configured; // the settings of a host of the domain, else the template's
        std::vector<std::vector<std::string>> runs;
        bool failed; // the last run ends with an error
        // "stop" leaves the id limits (and the key) of a started client:
        // switching the Kerberos client off changes no file.
        bool idLimitsBack;
    } cases[] = {
        {"join, then unjoin", false, {{"join", "dc1"}, {"unjoin"}}, false, true},
        {"start, then stop", true, {{"start"}, {"stop"}}, false, false},
        {"uninstall-config on a host never joined", true, {{"uninstall-config"}}, false, true},
        // No password for the forced login of start: it fails once join has
        // configured the services.
        {"a join that fails at start", false, {{"join", "dc1", "--force"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.configured)
            WriteClientSettings({});
        else
            WriteTemplateSettings();
        const std::string settingsBefore = Settings();
        ASSERT_EQ(OnClientShell("rm -f /etc/sssd/sssd.conf.* /etc/login.defs.* /etc/adduser.conf.* "
                                "/etc/krb5.conf.*_nuv && mkdir -p /etc/sssd"),
                  0);
        // The stock files, as the lab's /etc below the member's holds them.
        for (const std::string& file : idFiles) {
            const std::string stock = ReadFile(file);
            ASSERT_EQ(s_client->Run([&] {
                          WriteFile(file, stock);
                          return 0;
                      }),
                      0);
        }
        ASSERT_EQ(s_client->Run([&] {
                      WriteFile(sssdConf, ownSssd);
                      return chmod(sssdConf.c_str(), 0600);
                  }),
                  0);
        ASSERT_TRUE(AddOwnKey(*s_client, kCommonKeytab, ownKey));
        std::map<std::string, std::string> before;
        for (const std::string& file : idFiles)
            before[file] = OnClientFile(file);

        ProgramResult result;
        for (size_t i = 0; i < c.runs.size(); ++i) {
            const bool last = i + 1 == c.runs.size();
            std::vector<std::string> args = c.runs[i];
            if (last && c.failed) {
                args.push_back("--admin=admin/admin");
                args.push_back(PassFile(false));
            } else {
                args = Forced(args);
            }
            result = OnClient(args);
            if (!last || !c.failed) {
                ASSERT_EQ(result.exitCode, 0) << result.err;
            }
        }
        if (c.failed) {
            EXPECT_NE(result.exitCode, 0);
            EXPECT_THAT(result.err, HasSubstr("The configuration changed by the join is restored."));
            EXPECT_EQ(Settings(), settingsBefore);
        }
        EXPECT_EQ(OnClientFile(sssdConf), ownSssd);
        EXPECT_EQ(s_client->Output([&] {
                      struct stat st {};
                      return stat(sssdConf.c_str(), &st) == 0 ? std::to_string(st.st_mode & 07777)
                                                              : std::string("none");
                  }),
                  std::to_string(0600));
        EXPECT_EQ(KeytabKvnos(kCommonKeytab, ownKey), "1");
        // A started client that stops keeps its key; nothing else leaves one.
        EXPECT_EQ(KeytabKvnos(kCommonKeytab, kHostPrincipal).empty(), c.idLimitsBack);
        if (c.idLimitsBack) {
            for (const std::string& file : idFiles)
                EXPECT_EQ(OnClientFile(file), before[file]) << file;
        }
        ForgetClient();
        FreshSystemctl();
    }
    OnClientShell("rm -f " + sssdConf);
}

// ---------------------------------------------------------------------------

TEST_F(JoinTest, HelpListsTheTwelveCommands)
{
    const ProgramResult result = OnClient({"help"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    for (const char* command :
         {"start", "stop", "restart", "uninstall-config", "reset-config", "commit-config", "join",
          "unjoin", "domain-get", "check-ldap-conn", "check-ns", "update-svc-keytab"})
        EXPECT_THAT(result.out, HasSubstr(command));
}
