// Logins through the real pam_nuv.so under pam_wrapper, by pamtester and by
// the libpamtest driver, against the lab directory and the InfoPipe
// stand-in: the account decision, the groups, the session's triggers, home
// directory and scripts, the close of the session, and a CIFS home mounted
// by the real module for the session and counted by a real nuvd.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "ForegroundDaemon.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "MountStandIns.h"
#include "NUVCoreUtils.h"
#include "PamLab.h"
#include "PamTest.h"
#include "PamWrapped.h"
#include "RecordingSystemctl.h"
#include "TestInfoPipe.h"
#include "modules/TestModules.h"
#include "TestSysLog.h"
#include "TestSystemBus.h"

using namespace nuvtest;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

namespace fs = std::filesystem;

const char* const kConfigModules = "/usr/lib/x86_64-linux-gnu/nuv/config-modules";
const char* const kLocked = "1073741824"; // the locked bit of "x-nuv-user-cap"

// What the entry point itself answered, as the "probe" service shows it:
// each group stacks pam_nuv, ending the stack on success, ignored
// otherwise, and then pam_deny, whose result stands for PAM_IGNORE.
// Linux-PAM replays the answers of authenticate for set credentials and of
// open session for close session on one handle, so those are asked alone.
const std::map<std::string, int> kIgnored = {
    {"authenticate", PAM_AUTH_ERR},    {"setcred", PAM_CRED_ERR},
    {"acct_mgmt", PAM_AUTH_ERR},   {"open_session", PAM_SESSION_ERR},
    {"close_session", PAM_SESSION_ERR}, {"chauthtok", PAM_AUTHTOK_ERR}};
const int kIgnore = -1;

std::string Probe(const std::string& operation, int result)
{
    return operation + "=" +
           std::to_string(result == kIgnore ? kIgnored.at(operation) : result);
}

const Attributes kHanaHere = {{"x-nuv-user-cap", {"0"}}, {"x-nuv-allowed-hosts", {kWs1}}};

class PamEntryTest : public PamLabTest {
protected:
    void SetUp() override
    {
        PamLabTest::SetUp();
        if (lab == nullptr)
            return;
        keptPasswd = ReadFile("/etc/passwd");
        services = std::make_unique<PamServices>();
        services->Passwords("hana:hana-pw:nuv\nivan:ivan-pw:nuv\n");
        const std::string matrix =
            std::string(kPamMatrix) + " passdb=" + services->passdb() + "\n";
        const std::string nuv = std::string(kPamNuv) + "\n";
        // The stack the issue names for a login.
        services->Service("nuv", "auth required " + matrix + "auth optional " + nuv +
                                     "account required " + nuv + "account required pam_permit.so\n"
                                     "session required " + nuv);
        std::string probe;
        for (const char* group : {"auth", "account", "session", "password"})
            probe += std::string(group) + " [success=done ignore=ignore default=die] " + nuv +
                     group + " required pam_deny.so\n";
        services->Service("probe", probe);
        services->Service("systemd-user", probe);
        services->Service("sufficient", "auth sufficient " + nuv + "auth required pam_deny.so\n");
    }

    void TearDown() override
    {
        if (lab != nullptr) {
            services.reset();
            WriteFile("/etc/passwd", keptPasswd);
            std::error_code ignored;
            for (const char* path : {"/home/hana", "/home/ivan", "/home/olga", "/srv/hana", kMountDir})
                fs::remove_all(path, ignored);
        }
        PamLabTest::TearDown();
    }

    // The lab's nuv.conf with the test configurator installed beside the
    // product's modules.
    void Configure(const std::map<std::string, std::string>& settings = {})
    {
        std::map<std::string, std::string> all = {{"CLIENT_MOUNT_DIR", kMountDir}};
        for (const auto& setting : settings)
            all[setting.first] = setting.second;
        PamLabTest::Configure(all);
        fs::create_directories(kConfigModules);
        fs::copy_file(TestModule("tm-cfg-pam"), std::string(kConfigModules) + "/tm-cfg-pam.so",
                      fs::copy_options::overwrite_existing);
    }

    // A file cache of the user's tickets, the user's own, as a login
    // service holds it: the variable that names it.
    std::string Cache(const std::string& user, uid_t uid)
    {
        const std::string file = caches / user;
        const ProgramResult kinit =
            RunProgram({"/usr/bin/kinit", "-c", "FILE:" + file, user}, user + "-pw\n");
        EXPECT_EQ(kinit.exitCode, 0) << kinit.err;
        EXPECT_EQ(chown(file.c_str(), uid, 2500), 0);
        return "KRB5CCNAME=FILE:" + file;
    }

    // A login of `user` with its tickets through the driver on `service`;
    // the system log's lines and the test module's events are kept.
    ProgramResult Login(const std::string& service, const std::string& user, uid_t uid,
                        const std::vector<std::string>& operations,
                        std::vector<std::string> env = {})
    {
        env.push_back(Cache(user, uid));
        SysLogSink sink;
        ProgramResult run = services->Driver(service, user, operations, env);
        lines = sink.Drain();
        events = Events(run.err);
        return run;
    }

    // The session stack `service`: the tickets of `user`'s login reach it
    // through the PAM environment, as a Kerberos module of the stack puts
    // them there, and the module follows. Returns the cache's variable.
    std::string SessionWithTickets(const std::string& service, const std::string& user, uid_t uid)
    {
        const std::string cache = Cache(user, uid);
        const std::string conf = caches / (service + ".env");
        WriteFile(conf, "KRB5CCNAME DEFAULT=" + cache.substr(11) + "\n");
        services->Service(service, "session required pam_env.so readenv=0 user_readenv=0 "
                                   "conffile=" + conf + "\nsession required " + kPamNuv + "\n");
        return cache;
    }

    // hana's home is a CIFS home on fs1, which the real CIFS module mounts
    // in its test build. Once the local daemon runs.
    void GiveHanaACifsHome()
    {
        InstallNetHomeModules(kConfigModules);
        Attributes attributes = kHanaHere;
        attributes.push_back({"x-nuv-user-home-type", {"cifs"}});
        attributes.push_back({"x-nuv-user-home-server", {"fs1.lab.test"}});
        Sssd(true, {Known("hana", attributes)});
    }

    bool Logged(int severity, const std::string& text) const
    {
        return SysLogSink::Has(lines, severity, text);
    }

    // The test configurator's records of the login's triggers.
    std::vector<std::string> Triggers() const
    {
        std::vector<std::string> found;
        for (const std::string& event : events)
            if (event.compare(0, 19, "tm-cfg-pam trigger ") == 0)
                found.push_back(event.substr(19));
        return found;
    }

    std::unique_ptr<PamServices> services;
    TempDir caches;
    std::vector<std::string> events;
    std::string keptPasswd;
};

// The session script "/etc/nuv/nuv.session" as a gate: the first session
// that opens says so and waits in its open until the test lets it go (at
// most 30 s), so that the test sees a session between its open and its
// close on one handle; later sessions pass.
class SessionHeldOpen {
public:
    SessionHeldOpen()
    {
        WriteFile(kScript, "#!/bin/sh\n[ -e " + m_dir / "opened" + " ] && exit 0\ntouch " +
                               m_dir / "opened" + "\ni=0\nwhile [ ! -e " + m_dir / "go" +
                               " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
        chmod(kScript, 0755);
    }
    ~SessionHeldOpen()
    {
        Close();
        unlink(kScript);
    }
    // Whether the first session opened and waits.
    bool WaitOpened() const { return WaitUntil([&] { return Exists(m_dir / "opened"); }); }
    // Lets the waiting session (and every later one) go on.
    void Close() const { WriteFile(m_dir / "go", ""); }

private:
    static constexpr const char* kScript = "/etc/nuv/nuv.session";
    TempDir m_dir;
};

TEST_F(PamEntryTest, AuthenticationOnlyTellsTheDomain)
{
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    ProgramResult run = Login("probe", "hana", 3101,
                              {Probe("authenticate", kIgnore), Probe("chauthtok", kIgnore)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(PamServices::Lines(run, "told"),
                Contains("\\nLumra Linux Directory is active with default domain '.lab.test'.\\n"));

    // A "sufficient" line of the module lets nobody in.
    SysLogSink sink;
    run = services->Pamtester("sufficient", "hana", {"authenticate"}, "",
                              {Cache("hana", 3101)});
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr("Authentication failure"));
}

TEST_F(PamEntryTest, LocalUsersAndSystemdUserAreLeftAlone)
{
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    // systemd's own session of a domain user: no lookup at all.
    ProgramResult run = Login("systemd-user", "hana", 3101, {Probe("acct_mgmt", kIgnore)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(infoPipe->Calls(), IsEmpty());

    // The same name in /etc/passwd makes the user local.
    WriteFile("/etc/passwd", keptPasswd + "hana:x:3101:2500::/home/hana:/bin/sh\n");
    run = Login("probe", "hana", 3101,
                {Probe("authenticate", kIgnore), Probe("acct_mgmt", kIgnore),
                 Probe("setcred", kIgnore), Probe("open_session", kIgnore)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(infoPipe->Calls(), IsEmpty());
    EXPECT_FALSE(Exists("/home/hana"));
    // Close asks for the record before it looks at the user.
    run = Login("probe", "hana", 3101, {Probe("close_session", kIgnore)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(infoPipe->Calls(), Not(IsEmpty()));
    EXPECT_THAT(Triggers(), IsEmpty());
}

TEST_F(PamEntryTest, UnknownUsersAndAClientThatIsOff)
{
    Configure();
    Sssd(true, {});
    ProgramResult run = services->Driver(
        "probe", "nobody-here",
        {Probe("authenticate", PAM_SYSTEM_ERR), Probe("acct_mgmt", PAM_SYSTEM_ERR),
         Probe("open_session", PAM_SYSTEM_ERR), Probe("close_session", PAM_SYSTEM_ERR)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

    Configure({{"CLIENT_ON", "0"}});
    run = Login("probe", "hana", 3101,
                {Probe("authenticate", kIgnore), Probe("acct_mgmt", kIgnore),
                 Probe("setcred", kIgnore), Probe("open_session", kIgnore)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(PamServices::Lines(run, "told"), Contains("NUV client is off."));
    // Close on a handle of its own: Linux-PAM would replay open's answer.
    run = Login("probe", "hana", 3101, {Probe("close_session", PAM_SUCCESS)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(Triggers(), IsEmpty());
}

TEST_F(PamEntryTest, TheAccountDecision)
{
    struct Case {
        const char* what;
        const char* host;
        std::string user;
        uid_t uid;
        Attributes sssd;
        int result; // of the entry point
        const char* critical;
    };
    const Case cases[] = {
        {"locked", kWs1, "hana", 3101, {{"x-nuv-user-cap", {kLocked}}}, PAM_PERM_DENIED,
         "User account 'hana' is temporary locked."},
        {"unknown to SSSD: locked", kWs1, "hana", 3101, {}, PAM_PERM_DENIED,
         "User account 'hana' is temporary locked."},
        {"host disabled", "ws2.lab.test", "hana", 3101,
         {{"x-nuv-user-cap", {"0"}}, {"x-nuv-allowed-hosts", {"ws2.lab.test"}}}, PAM_PERM_DENIED,
         "Host account 'ws2.lab.test' is temporary disabled."},
        {"not allowed", kWs1, "olga", 3104, {{"x-nuv-user-cap", {"0"}}}, PAM_PERM_DENIED,
         "User 'olga' isn't allowed to log on on this host (ws1.lab.test)."},
        {"allowed by host", kWs1, "hana", 3101, {{"x-nuv-user-cap", {"0"}}}, kIgnore, ""},
        {"allowed by host group", kWs1, "ivan", 3102, {{"x-nuv-user-cap", {"0"}}}, kIgnore, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Configure({{"NUV_HOSTNAME", c.host}});
        Sssd(true, c.sssd.empty() ? std::vector<InfoPipeUser>{}
                            : std::vector<InfoPipeUser>{Known(c.user, c.sssd)});
        const ProgramResult run = Login("probe", c.user, c.uid, {Probe("acct_mgmt", c.result)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        if (*c.critical != '\0') {
            EXPECT_TRUE(Logged(LOG_CRIT, c.critical));
        }
    }
    // The whole stack admits those the module leaves to it.
    for (const auto& [user, uid] : {std::pair<const char*, uid_t>{"hana", 3101}, {"ivan", 3102}}) {
        SCOPED_TRACE(user);
        Configure();
        Sssd(true, {Known(user, {{"x-nuv-user-cap", {"0"}}})});
        const ProgramResult run = services->Pamtester("nuv", user, {"authenticate", "acct_mgmt"},
                                                      std::string(user) + "-pw",
                                                      {Cache(user, uid)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    }
}

// A password entry whose ids are not those of the user's account in the
// directory (the name service took another entry of the name, one below a
// host entry, say) logs nobody on: the account check refuses it with the
// reason, and a stack that goes on all the same gets neither the groups nor
// the home for those ids, nor, when it closes the session that the module
// refused to open, the site's reset script and the close's triggers.
TEST_F(PamEntryTest, APasswordEntryOfOtherIdsLogsNobodyOn)
{
    const RecordingProgramAt reset("/etc/nuv/nuv.reset");
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    services->Service("optional", std::string("session optional ") + kPamNuv +
                                      "\nsession required pam_permit.so\n");
    const AtScopeExit back([&] { users->User("hana", 3101, "/home/hana"); });
    const std::string reason = "PAM user info doesn't match NUV user info for user 'hana'.";
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
    };
    const Case cases[] = {{"another uid", 2500, 2500}, {"another gid", 3101, 3200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        users->User("hana", c.uid, "/home/hana", c.gid);
        for (const std::string& step : {Probe("acct_mgmt", PAM_PERM_DENIED),
                                        Probe("setcred", PAM_CRED_ERR),
                                        Probe("open_session", PAM_PERM_DENIED)}) {
            SCOPED_TRACE(step);
            const ProgramResult run = Login("probe", "hana", c.uid, {step});
            EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(Logged(LOG_CRIT, reason));
            EXPECT_THAT(Triggers(), Not(Contains(HasSubstr("PamSetCredentials"))));
            EXPECT_THAT(Triggers(), Not(Contains(HasSubstr("PamOpenSession"))));
        }
        const ProgramResult run = Login("optional", "hana", c.uid,
                                        {Probe("open_session", PAM_SUCCESS),
                                         Probe("close_session", PAM_SUCCESS)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Logged(LOG_CRIT, reason));
        EXPECT_THAT(Triggers(), IsEmpty());
        EXPECT_THAT(reset.Calls(), IsEmpty());
        EXPECT_FALSE(Exists("/home/hana"));
    }
}

// The login's directory bind loads the SASL plug-in of its mechanism and
// none of the others installed beside it, in a login service that uses no
// SASL of its own (pamtester links libpam alone, as sshd and login link no
// SASL library; the driver links the libraries of the lab's modules), and
// the module says so at Notice: the set-up holds for the whole process.
TEST_F(PamEntryTest, ALoginMapsOnlyTheSaslPluginItBindsWith)
{
    Configure();
    Sssd(true, {Known("ivan", {{"x-nuv-user-cap", {"0"}}})});
    services->Service("debug", "account required " + std::string(kPamNuv) +
                                   " debug\naccount required pam_permit.so\n");
    // Only the directory's host group allows ivan here: the bind was made.
    SysLogSink sink;
    const ProgramResult run = services->Pamtester("debug", "ivan", {"acct_mgmt"}, "",
                                                  {Cache("ivan", 3102), "LD_DEBUG=files"});
    lines = sink.Drain();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(SaslPluginsMapped(run.err), ElementsAre("libgssapiv2"));
    EXPECT_TRUE(Logged(LOG_NOTICE, "SASL client side set up with the GSSAPI plug-in only"));
}

// Without the directory only SSSD's own list of hosts admits a user.
TEST_F(PamEntryTest, WithoutTheDirectoryOnlySssdsHostListAdmits)
{
    struct Case {
        std::string user;
        uid_t uid;
        Attributes sssd;
        int result;
    };
    const Case cases[] = {
        {"hana", 3101, kHanaHere, PAM_SUCCESS},
        {"ivan", 3102, {{"x-nuv-user-cap", {"0"}}, {"x-nuv-allowed-host-groups", {"wsgroup"}}},
         PAM_PERM_DENIED},
        {"olga", 3104, {{"x-nuv-user-cap", {"0"}}, {"x-nuv-allowed-hosts", {"ws2.lab.test"}}},
         PAM_PERM_DENIED},
    };
    Configure();
    lab->Stop(DirectoryLab::Daemon::Slapd);
    const AtScopeExit restart([this] { lab->Start(DirectoryLab::Daemon::Slapd); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Sssd(true, {Known(c.user, c.sssd)});
        const ProgramResult run = Login("probe", c.user, c.uid, {Probe("acct_mgmt", c.result)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_TRUE(Logged(LOG_CRIT, "NUV server not available."));
        if (c.result == PAM_PERM_DENIED) {
            EXPECT_TRUE(Logged(LOG_CRIT, "User '" + c.user +
                                             "' isn't allowed to log on on this host (ws1.lab.test)."));
        }
    }
}

TEST_F(PamEntryTest, SetCredentialsGivesTheGroupsToTheSession)
{
    TempDir records;
    const std::string groups = records / "groups";
    const RecordingProgramAt script("/etc/nuv/nuv.session", "id -G > " + groups);
    Configure();
    Sssd(true, {Known("hana", {{"x-nuv-user-cap", {"0"}},
                         {"x-nuv-allowed-hosts", {kWs1}},
                         {"x-nuv-user-local-groups", {"audio,video"}}})});
    fs::create_directories("/home/hana");
    ASSERT_EQ(chown("/home/hana", 3101, 2500), 0);
    ASSERT_EQ(chmod("/home/hana", 0700), 0);
    const ProgramResult run =
        Login("probe", "hana", 3101, {Probe("setcred", PAM_SUCCESS), Probe("open_session", 0)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Root's own group, then the database's groups and the allowed local
    // groups (the kernel keeps them sorted).
    EXPECT_EQ(ReadFile(groups), "0 29 44 2500 3200\n");
    EXPECT_THAT(Triggers(), Contains("PamSetCredentials ws1.lab.test hana"));
}

TEST_F(PamEntryTest, ANetworkHomeIsMountedBeforeTheHomeIsMade)
{
    Configure({{"NETWORK_FS_TYPE", "cifs"}});
    Sssd(true, {Known("hana", kHanaHere)});
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "mounted");
        std::vector<std::string> env;
        if (refused)
            env.push_back("TM_REFUSE=MountHome");
        const ProgramResult run =
            Login("probe", "hana", 3101, {Probe("open_session", PAM_SUCCESS)}, env);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_THAT(Triggers(), ElementsAre("PamSessionOpening ws1.lab.test hana",
                                            "MountHome ws1.lab.test hana",
                                            "PamOpenSession ws1.lab.test hana",
                                            "PamCheckSession ws1.lab.test hana"));
        EXPECT_TRUE(Logged(LOG_CRIT, "Client mount directory '/run/nuv_home/hana' for user "
                                     "'hana' does not exists."));
        EXPECT_EQ(Logged(LOG_CRIT, "Failed to mount home directory '/run/nuv_home/hana' for "
                                   "user 'hana'."),
                  refused);
    }
    // A local home type, given or taken from the settings, mounts nothing.
    for (const char* type : {"local", ""}) {
        SCOPED_TRACE(type);
        Configure();
        Attributes attributes = kHanaHere;
        if (*type != '\0')
            attributes.push_back({"x-nuv-user-home-type", {type}});
        Sssd(true, {Known("hana", attributes)});
        const ProgramResult run =
            Login("probe", "hana", 3101, {Probe("open_session", PAM_SUCCESS)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_THAT(Triggers(), Not(Contains(HasSubstr("MountHome"))));
        EXPECT_THAT(Triggers(), Contains("PamCheckSession ws1.lab.test hana"));
    }
}

TEST_F(PamEntryTest, TheHomeIsMadeAndChecked)
{
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    struct Case {
        const char* what;
        std::function<void()> prepare;
        int result;
        const char* critical;
    };
    const auto home = [](uid_t uid, gid_t gid, mode_t mode) {
        return [=] {
            fs::create_directories("/home/hana");
            ASSERT_EQ(chown("/home/hana", uid, gid), 0);
            ASSERT_EQ(chmod("/home/hana", mode), 0);
        };
    };
    const Case cases[] = {
        {"missing: made", [] {}, PAM_SUCCESS, ""},
        {"another group", home(3101, 29, 0700), PAM_PERM_DENIED,
         "Home directory '/home/hana' doesn't belong to user 'hana' or his group."},
        {"another owner", home(0, 2500, 0700), PAM_PERM_DENIED,
         "Home directory '/home/hana' doesn't belong to user 'hana' or his group."},
        {"mode 0750", home(3101, 2500, 0750), PAM_PERM_DENIED,
         "Invalid user home directory '/home/hana' access permissions 750 (must be 0700)."},
        {"a file", [] { WriteFile("/home/hana", ""); }, PAM_SYSTEM_ERR, "/home/hana"},
        {"through a link", [] {
             fs::create_directories("/srv/hana");
             ASSERT_EQ(chown("/srv/hana", 3101, 2500), 0);
             ASSERT_EQ(chmod("/srv/hana", 0700), 0);
             fs::create_directories("/home");
             fs::create_directory_symlink("/srv/hana", "/home/hana");
         }, PAM_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all("/home/hana", ignored);
        c.prepare();
        const ProgramResult run =
            Login("probe", "hana", 3101, {Probe("open_session", c.result)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        if (*c.critical != '\0') {
            EXPECT_TRUE(Logged(LOG_CRIT, c.critical));
        }
        if (c.result == PAM_SUCCESS) {
            struct stat st = {};
            ASSERT_EQ(stat("/home/hana", &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, 3101u);
            EXPECT_EQ(st.st_gid, 2500u);
        }
    }
}

TEST_F(PamEntryTest, SessionScriptsRunWithTheirOwnEnvironment)
{
    TempDir records;
    RecordingProgramAt script("/etc/nuv/nuv.session");
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    const std::string cache = SessionWithTickets("scripts", "hana", 3101);
    // The caller's environment as su hands it on, hostile.
    const ProgramResult run = services->Driver(
        "scripts", "hana", {"open_session"},
        {"KRB5CCNAME=FILE:" + (records / "roots-cache"),
         "PATH=" + records.path() + ":/usr/bin:/bin", "BASH_ENV=" + (records / "evil"),
         "USER=root", "LD_LIBRARY_PATH=" + records.path()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(script.Calls().size(), 1u);
    EXPECT_THAT(script.Calls()[0], IsEmpty());
    std::vector<std::string> environment = script.Environment();
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [](const std::string& line) {
                                         return line.compare(0, 4, "PWD=") == 0; // the shell's own
                                     }),
                      environment.end());
    EXPECT_THAT(environment,
                ElementsAre(cache, "NUV_DOMAIN=.lab.test", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                            "USER=hana"));
}

TEST_F(PamEntryTest, AFailingScriptIsLoggedAndTheSessionOpens)
{
    RecordingProgramAt script("/etc/nuv/nuv.session", "exit 3");
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    const ProgramResult run = Login("probe", "hana", 3101, {Probe("open_session", PAM_SUCCESS)});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Logged(LOG_WARNING, "Error while runnning NUV session script: errcode 3"));
}

// su that a user ran opens and closes the session as root by its
// effective user id only: the session and reset scripts run as root all the
// same, real user id too, or the shell they start drops to the user.
TEST_F(PamEntryTest, TheScriptsOfALoginThatSuOfAUserOpenedRunAsRoot)
{
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    TempDir records;
    // Any id may write there: a script dropped to the user shows it.
    fs::permissions(records.path(), fs::perms::all | fs::perms::sticky_bit);
    const std::string ids = records / "ids";
    const char* const scripts[] = {"/etc/nuv/nuv.session", "/etc/nuv/nuv.reset"};
    for (const char* script : scripts) {
        WriteFile(script, "#!/bin/sh\necho \"$0 $(id -ru) $(id -u)\" >> " + ids + "\n");
        ASSERT_EQ(chmod(script, 0755), 0);
    }
    const ProgramResult run =
        Login("probe", "hana", 3101,
              {Probe("open_session", PAM_SUCCESS), Probe("close_session", PAM_SUCCESS)},
              {"NUV_PAMTEST_SU_OF=65534"});
    for (const char* script : scripts)
        unlink(script);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(Exists(ids) ? ReadFile(ids) : "", "/etc/nuv/nuv.session 0 0\n/etc/nuv/nuv.reset 0 0\n");
}

TEST_F(PamEntryTest, CloseResetsUnmountsAndDropsTheRecord)
{
    const RecordingProgramAt reset("/etc/nuv/nuv.reset");
    Configure();
    Sssd(true, {Known("hana", kHanaHere)});
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty home" : "home with a file");
        const std::vector<std::string> operations = {Probe("open_session", PAM_SUCCESS)};
        ProgramResult run = Login("probe", "hana", 3101, operations);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        if (!empty)
            WriteFile("/home/hana/kept", "");
        const size_t resets = reset.Calls().size();
        run = Login("probe", "hana", 3101,
                    {Probe("open_session", PAM_SUCCESS), Probe("close_session", PAM_SUCCESS)});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(reset.Calls().size(), resets + 1);
        const std::vector<std::string> triggers = Triggers();
        EXPECT_THAT(std::vector<std::string>(triggers.end() - 3, triggers.end()),
                    ElementsAre("PamSessionClosing ws1.lab.test hana",
                                "UnMountHome ws1.lab.test hana",
                                "PamCloseSession ws1.lab.test hana"));
        // The record and its core went with the close: the module's done
        // came after its last trigger.
        const auto last = std::find(events.rbegin(), events.rend(),
                                    "tm-cfg-pam trigger PamCloseSession ws1.lab.test hana");
        EXPECT_NE(std::find(events.rbegin(), last, "tm-cfg-pam done"), last);
        EXPECT_EQ(Exists("/home/hana"), !empty);
    }
}

// The real CIFS module, in its test build, mounts the home of a user whose
// home type is cifs when the session opens, and the local daemon counts the
// sessions that use it; the close on the same handle unmounts it. The
// mount programs get the login's tickets, not the directory connection's
// private copy. The session script holds the session open while the test
// looks.
TEST_F(PamEntryTest, ACifsHomeIsMountedForTheSessionOnly)
{
    Configure({{"NETWORK_FS_TYPE", "cifs"}, {"SERVER_ON", "0"}});
    const ForegroundDaemon nuvd({kClientPlugin}, ForegroundDaemon::OwnNetwork);
    ASSERT_TRUE(nuvd.answers()) << nuvd.Log();
    GiveHanaACifsHome();
    const MountStandIns mounts;
    const std::string cache = SessionWithTickets("tickets", "hana", 3101);
    const std::string mountPoint = std::string(kMountDir) + "/hana";
    using Call = std::vector<std::string>;
    const SessionHeldOpen held;

    ProgramResult run;
    std::thread session([&] { run = services->Driver("tickets", "hana", {"open_session", "close_session"}); });
    const bool opened = held.WaitOpened();
    if (opened) {
        EXPECT_EQ(mounts.Runs(),
                  (std::vector<Call>{{"mount.cifs", "//fs1.lab.test/hana", mountPoint, "-o",
                                      "user=hana,uid=3101,gid=2500,sec=krb5i,rw,setuids,perm,soft,"
                                      "iocharset=utf8,nosharesock,vers=1.0,cruid=3101"}}));
        EXPECT_THAT(mounts.mountCifs.Environment(), Contains(cache));
        struct stat st = {};
        EXPECT_EQ(stat(mountPoint.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(st.st_uid, 3101u);
        EXPECT_EQ(st.st_gid, 2500u);
        EXPECT_EQ(NUV::GetCounter("cifs_cnt_hana"), 1);
    }
    held.Close();
    session.join();
    ASSERT_TRUE(opened) << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(PamServices::Lines(run, "told"),
                Contains("Mounting CIFS user home '" + mountPoint + "'..."));
    EXPECT_EQ(mounts.Runs().size(), 2u);
    EXPECT_EQ(mounts.Runs().back(), (Call{"umount", "-l", "-f", mountPoint}));
    EXPECT_FALSE(Exists(mountPoint));
    EXPECT_THAT(mounts.Table(), ElementsAre("proc /proc proc rw 0 0"));
    EXPECT_EQ(NUV::GetCounter("cifs_cnt_hana"), 0);
}

// A first login of hana whose mount fails opens its session all the same;
// a second login mounts the home; the first one's close leaves it to the
// second: still mounted, counted once.
TEST_F(PamEntryTest, TheCloseOfASessionWhoseMountFailedLeavesTheHome)
{
    Configure({{"NETWORK_FS_TYPE", "cifs"}, {"SERVER_ON", "0"}});
    const ForegroundDaemon nuvd({kClientPlugin}, ForegroundDaemon::OwnNetwork);
    ASSERT_TRUE(nuvd.answers()) << nuvd.Log();
    GiveHanaACifsHome();
    MountStandIns mounts;
    SessionWithTickets("tickets", "hana", 3101);
    const std::string mountPoint = std::string(kMountDir) + "/hana";
    const std::string options = "user=hana,uid=3101,gid=2500,sec=krb5i,rw,setuids,perm,soft,"
                                "iocharset=utf8,nosharesock,vers=1.0,cruid=3101";
    mounts.mountCifs.Fail(options, 32);
    const SessionHeldOpen held;

    ProgramResult first;
    std::thread session([&] { first = services->Driver("tickets", "hana", {"open_session", "close_session"}); });
    const bool opened = held.WaitOpened();
    if (opened) {
        EXPECT_EQ(NUV::GetCounter("cifs_cnt_hana"), 0);
        mounts.mountCifs.Succeed();
        // The second login's session stays open: its driver ends without a
        // close (and its handle's end cannot detach the stand-ins' mount).
        const ProgramResult second = services->Driver("tickets", "hana", {"open_session"});
        EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
        EXPECT_EQ(NUV::GetCounter("cifs_cnt_hana"), 1);
    }
    held.Close();
    session.join();
    ASSERT_TRUE(opened) << first.out << first.err;
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(mounts.umount.Calls().size(), 0u);
    EXPECT_THAT(mounts.Table(), Contains(HasSubstr(" " + mountPoint + " cifs ")));
    EXPECT_TRUE(fs::is_directory(mountPoint));
    EXPECT_EQ(NUV::GetCounter("cifs_cnt_hana"), 1);
}

// A login service whose threads serve several users at once: each login
// is looked up in the directory with its own tickets, whichever logins run
// beside it, and its session opens and closes. SSSD knows none of them,
// so none asks for its groups: the test's name service beside the
// password file is not safe for that from several threads, as SSSD's is.
TEST_F(PamEntryTest, LoginsServedAtOnceOnThreadsAreEachTheirOwn)
{
    Configure();
    Sssd(true, {});
    const std::map<std::string, uid_t> users = {{"hana", 3101}, {"ivan", 3102}, {"olga", 3104}};
    const int rounds = 5;
    std::vector<std::string> env = {"NUV_PAMTEST_THREADS=hana,ivan,olga",
                                    "NUV_PAMTEST_ROUNDS=" + std::to_string(rounds)};
    for (const auto& user : users)
        env.push_back("NUV_PAMTEST_CACHE_" + user.first + "=" +
                      Cache(user.first, user.second).substr(std::strlen("KRB5CCNAME=")));
    services->Service("at-once", "account required " + std::string(kPamNuv) +
                                     "\nsession required " + kPamNuv + "\n");
    const DirectoryLab::LogMark mark = lab->Mark();
    SysLogSink sink;
    const ProgramResult run = services->Driver("at-once", "hana", {}, env);
    lines = sink.Drain();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The account refused (unknown to SSSD: locked), the session made.
    for (const auto& user : users)
        EXPECT_THAT(PamServices::Lines(run, "thread"),
                    testing::Contains(user.first + " 0 6 0 0").Times(rounds))
            << run.out;
    EXPECT_FALSE(Logged(LOG_CRIT, "NUV server not available.")) << run.err;
    // Each connection that looked a user up had bound as that user.
    std::map<std::string, std::string> boundAs;
    std::map<std::string, int> lookedUp;
    std::istringstream stats(lab->SlapdStatsSince(mark));
    for (std::string line; std::getline(stats, line);) {
        const size_t conn = line.find("conn=");
        if (conn == std::string::npos)
            continue;
        const std::string id = line.substr(conn, line.find(' ', conn) - conn);
        const std::string bound = "BIND dn=\"uid=";
        const size_t bind = line.find(bound);
        if (bind != std::string::npos)
            boundAs[id] = line.substr(bind + bound.size(),
                                      line.find(',', bind) - bind - bound.size());
        // A user is read at the DN its name gives, or found by a filter.
        if (line.find(" SRCH ") == std::string::npos)
            continue;
        std::string user;
        const size_t atDn = line.find("base=\"uid=");
        const size_t byFilter = line.find("(uid=");
        if (atDn != std::string::npos)
            user = line.substr(atDn + 10, line.find(',', atDn) - atDn - 10);
        else if (byFilter != std::string::npos)
            user = line.substr(byFilter + 5, line.find(')', byFilter) - byFilter - 5);
        if (!user.empty()) {
            EXPECT_EQ(boundAs[id], user) << line;
            ++lookedUp[user];
        }
    }
    for (const auto& user : users)
        EXPECT_EQ(lookedUp[user.first], rounds) << user.first;
}

} // namespace
