// The CIFS and NFS client modules in a sandbox core, with stand-ins for the
// mount programs and a real nuvd for the counters.
#include "NetHomeSandbox.h"

#include <filesystem>

#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "Sandbox.h"

namespace nuvtest {

namespace {

namespace fs = std::filesystem;

// Both the daemon and the cores load modules from this directory, so StartDaemon empties it and
// fills it twice: once for the daemon and once for the cores.
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const char* const kPamService = "nuv-net-home";

} // namespace

// Fills the record the modules read at login. For example, user "u1" gets home_dir "/run/home/u1".
// pamh points at the handle that `pam` owns, so the record is usable only while this Login lives.
Login::Login(const std::string& user, uid_t uid, gid_t gid, const std::string& homeType,
             const std::string& homeServer)
    : pam(kPamService, user)
{
    extra.user_name = user;
    extra.home_dir = "/run/home/" + user;
    extra.home_type = homeType;
    extra.home_server = homeServer;
    extra.uid = uid;
    extra.gid = gid;
    extra.pamh = pam.get();
}

void NetHomeTest::SetUp()
{
    NUV_REQUIRE_SANDBOX();
    ResetLogProvider();
    NUV::UseTermColors(false);
    // The settings file is written with the defaults before the daemon starts, so
    // "/etc/nuv/nuv.conf" exists from the first step.
    WriteSettings();
    StartDaemon();
    // An ASSERT inside StartDaemon only leaves StartDaemon. This check stops SetUp from going on
    // when the daemon does not answer.
    if (HasFatalFailure())
        return;
    fs::remove_all(kMountDir);
    mounts = std::make_unique<MountStandIns>();
}

void NetHomeTest::StartDaemon()
{
    // Any running daemon is stopped before its module directory is wiped, which lets a test call
    // StartDaemon again to restart it.
    daemon.reset();
    // The daemon loads what it needs before the test's modules go in: the
    // test's cores load only those.
    fs::remove_all(kModuleDir);
    InstallDaemonModules();
    daemon = std::make_unique<ForegroundDaemon>(std::vector<std::string>{kClientPlugin},
                                                ForegroundDaemon::OwnNetwork);
    ASSERT_TRUE(daemon->answers()) << daemon->Log();
    // The daemon has loaded its modules by now. Wiping them means later cores find only the config
    // module and the net-home modules.
    fs::remove_all(kModuleDir);
    fs::create_directories(std::string(kModuleDir) + "/config-modules");
    fs::copy_file(NUV_CONFIG_MODULE, std::string(kModuleDir) + "/libnuv-config.so");
    InstallNetHomeModules(std::string(kModuleDir) + "/config-modules");
}

void NetHomeTest::TearDown()
{
    // Outside the sandbox nothing is removed, which protects the host's own "/run/home" and mount
    // directory.
    if (!InSandbox())
        return;
    core.reset();
    daemon.reset();
    mounts.reset();
    // The error_code overloads keep a failed removal from throwing during teardown.
    std::error_code ignored;
    fs::remove_all(kMountDir, ignored);
    fs::remove_all("/run/home", ignored);
    NUV::RestoreSignalHandlers();
    ResetLogProvider();
    NUV::execPollBudget = 6000;
}

void NetHomeTest::StartCore(const std::map<std::string, std::string>& settings,
                            const std::string& mode)
{
    // The old core goes before nuv.conf is rewritten, so the new core starts with the new
    // settings.
    core.reset();
    WriteSettings(settings);
    core = std::make_unique<TestCore>();
    NUV::InitCore(*core);
    core->UseInterface("nuv-config", "client");
    if (!mode.empty())
        core->UseConfigurators(mode);
}

void NetHomeTest::WriteSettings(const std::map<std::string, std::string>& settings)
{
    // Defaults, with each key of `settings` overriding one here. For example, {"USE_DNS", "1"}
    // replaces "0". std::map writes the lines sorted by key.
    std::map<std::string, std::string> all = {
        {"VERSION", "1.7"},        {"DOMAIN", ".lab.test"},     {"SERVER", "dc1.lab.test"},
        {"CLIENT_ON", "1"},        {"SERVER_ON", "0"},          {"NETWORK_FS_TYPE", "cifs"},
        {"USE_DNS", "0"},          {"CLIENT_MOUNT_DIR", kMountDir},
        {"NUV_CFG_TEMPL_DIR", NUV_TEMPLATE_DIR}};
    for (const auto& setting : settings)
        all[setting.first] = setting.second;
    // The string is rebuilt from scratch, so nuvConf always matches the file just written.
    nuvConf.clear();
    for (const auto& setting : all)
        nuvConf += setting.first + "=" + setting.second + "\n";
    fs::create_directories("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf", nuvConf);
}

bool NetHomeTest::Fire(const std::string& trigger, Login& login, std::string* log)
{
    bool result = false;
    // Set on every call because StartCore may have replaced the core since the Login was made.
    login.extra.core = core.get();
    const std::string logged = StderrOf([&] {
        // The trigger runs inside a PAM call on this login's own handle, so messages go through
        // its conversation. The handle passed in goes unused.
        login.pam.Run([&](pam_handle_t*) {
            result = core->TriggerAction(trigger, core->hostName(), nullptr, &login.extra);
        });
    });
    if (log != nullptr)
        *log = logged;
    return result;
}

bool NetHomeTest::UnmountAll(std::string* log)
{
    bool result = false;
    // The host name is "client" rather than the core's, and no login record is passed.
    const std::string logged =
        StderrOf([&] { result = core->TriggerAction("UnMountFS", "client", nullptr, nullptr); });
    if (log != nullptr)
        *log = logged;
    return result;
}

int NetHomeTest::Counter(const std::string& name) { return NUV::GetCounter(name); }

void NetHomeTest::SetCounterTo(const std::string& name, int value)
{
    NUV::SetCounter(name, value);
}

} // namespace nuvtest
