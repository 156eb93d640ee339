// The build's install as an administrator makes it, with the build's prefix
// (/usr unless the build names another) or another one given to the install,
// and its removal as the README tells it: run in the sandbox, whose /usr,
// /etc and /var are its own. The programs start without help from the
// loader's cache, and the daemon's unit starts the installed nuvd as a
// service manager would.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVRpcUtils.h"
#include "Sandbox.h"
#include "TestHost.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kUnit = "/usr/lib/systemd/system/nuvd.service";

// Installs the build, with another prefix when one is given, and returns the
// lines of the manifest the install wrote. Tests run in processes of their
// own, each in its sandbox, but the manifest lies in the one build tree:
// installs of this program take turns, so that each reads its own.
class InstallTurn {
public:
    InstallTurn() : m_lock(open(NUV_BUILD_DIR "/Install_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (m_lock < 0 || flock(m_lock, LOCK_EX) != 0)
            ADD_FAILURE() << "the install's lock: " << std::strerror(errno);
    }
    ~InstallTurn()
    {
        if (m_lock >= 0)
            close(m_lock);
    }
    InstallTurn(const InstallTurn&) = delete;
    InstallTurn& operator=(const InstallTurn&) = delete;

private:
    int m_lock;
};

std::string Install(const std::string& prefix = "")
{
    std::vector<std::string> argv = {NUV_CMAKE_COMMAND, "--install", NUV_BUILD_DIR};
    if (!prefix.empty())
        argv.insert(argv.end(), {"--prefix", prefix});
    std::string manifest;
    ProgramResult install;
    {
        const InstallTurn turn;
        install = RunProgram(argv);
        if (install.exitCode == 0)
            manifest = ReadFile(NUV_BUILD_DIR "/install_manifest.txt");
    }
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    return manifest;
}

// The daemon's account, as the README makes it, with the `options` given.
ProgramResult AddDaemonAccount(const std::string& options = "")
{
    return RunProgram({"/bin/sh", "-c",
                       "getent passwd nuvd >/dev/null || "
                       "adduser --system --group --no-create-home " + options + " nuvd"});
}

// The lines of a manifest: the paths of the files an install wrote.
std::vector<std::string> Paths(const std::string& manifest)
{
    std::vector<std::string> paths;
    std::istringstream lines(manifest);
    for (std::string path; std::getline(lines, path);)
        paths.push_back(path);
    return paths;
}

class InstallTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        manifest = Install();
        ASSERT_FALSE(manifest.empty());
    }

    std::string manifest;
};

} // namespace

TEST_F(InstallTest, TheInstalledProgramsStart)
{
    for (const char* program : {NUV_INSTALLED_BINDIR "/nuv-client", NUV_INSTALLED_SBINDIR "/nuvd"}) {
        SCOPED_TRACE(program);
        const ProgramResult version = RunProgram({program, "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out, "Version 1.7.37\n");
    }
}

// The unit systemd finds as "nuvd": the commands of the client drive it by
// that name.
TEST_F(InstallTest, TheDaemonsUnitStartsTheInstalledDaemon)
{
    const std::string unit = ReadFile(kUnit);
    EXPECT_THAT(unit, HasSubstr("\nExecStart=" NUV_INSTALLED_SBINDIR "/nuvd daemon\n"));
    // The starter ends once it has forked; the RPC server writes the pid file.
    EXPECT_THAT(unit, HasSubstr("\nType=forking\n"));
    EXPECT_THAT(unit, HasSubstr("\nPIDFile=/run/nuv/nuvd.pid\n"));
    // A stop ends the task process too.
    EXPECT_THAT(unit, HasSubstr("\nKillMode=control-group\n"));
    // A server that fails (its session starter lost) is started again, a
    // few times within a while at most.
    EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
    EXPECT_THAT(unit, testing::ContainsRegex("\nRestartSec=[1-9][0-9]*s?\n"));
    EXPECT_THAT(unit, testing::ContainsRegex("\nStartLimitIntervalSec=[1-9][0-9]*s?\n"));
    EXPECT_THAT(unit, testing::ContainsRegex("\nStartLimitBurst=[1-9][0-9]*\n"));

    if (!Exists("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed: the unit is not verified";
    const ProgramResult verified = RunProgram({"/usr/bin/systemd-analyze", "verify", kUnit});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
}

// `cmake --install --prefix` names a prefix the build did not know: the
// programs find the library installed beside them, not another one, and the
// unit names them where they are.
TEST(InstallElsewhereTest, AnotherPrefixGivesProgramsThatStartAndAUnitThatNamesThem)
{
    NUV_REQUIRE_SANDBOX();
    TempDir prefix;
    ASSERT_FALSE(Install(prefix.path()).empty());
    for (const std::string& program : {prefix / NUV_INSTALL_BINDIR "/nuv-client",
                                      prefix / NUV_INSTALL_SBINDIR "/nuvd"}) {
        SCOPED_TRACE(program);
        const ProgramResult version = RunProgram({program, "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out, "Version 1.7.37\n");
        const ProgramResult libraries = RunProgram({"/usr/bin/ldd", program});
        EXPECT_THAT(libraries.out, HasSubstr("libnuv-core.so.1 => " + prefix.path() + "/"));
    }
    EXPECT_THAT(ReadFile(kUnit),
                HasSubstr("\nExecStart=" + (prefix / NUV_INSTALL_SBINDIR "/nuvd") + " daemon\n"));
}

// The removal the README gives, run as it is written after the install, the
// account and a first start of the client tool as the README gives them.
TEST_F(InstallTest, TheReadmesRemovalLeavesNoFileOfTheInstallNorOfTheSystem)
{
    const std::string removal = ReadmeBlockWith("install_manifest.txt");
    ASSERT_FALSE(removal.empty()) << "no removal block in the README";
    const ProgramResult account = AddDaemonAccount();
    ASSERT_EQ(account.exitCode, 0) << account.err;
    ASSERT_EQ(RunProgram({NUV_INSTALLED_BINDIR "/nuv-client", "--version"}).exitCode, 0);
    const std::string service = "/etc/pam.d/nuv-removal-test";
    WriteFile(service, "@include common-account\naccount required pam_nuv.so\n"
                       "@include common-session\nsession required pam_nuv.so debug\n");
    const std::vector<std::string> installed = Paths(manifest);
    // What a killed daemon leaves (the sandbox's /dev/shm is its own).
    const std::string statistics = "/dev/shm/NUVD_STATISTICS";
    WriteFile(statistics, "");

    // The README's commands name the build tree "build", in the checkout;
    // this install's manifest is the one there.
    TempDir checkout;
    ASSERT_EQ(mkdir((checkout / "build").c_str(), 0755), 0);
    WriteFile(checkout / "build/install_manifest.txt", manifest);
    WorkingDir inside(checkout.path());
    const ProgramResult removed = RunProgram({"/bin/sh", "-ex", "-c", removal});
    EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;

    for (const std::string& path : installed)
        EXPECT_FALSE(Exists(path)) << path;
    for (const char* path : {"/etc/nuv", "/var/lib/nuv", "/var/log/nuv", "/var/run/nuv",
                             "/var/lock/nuv", "/usr/lib/x86_64-linux-gnu/nuv", "/usr/share/nuv",
                             "/root/.nuv"})
        EXPECT_FALSE(Exists(path)) << path;
    EXPECT_FALSE(Exists(statistics));
    EXPECT_EQ(ReadFile(service), "@include common-account\n@include common-session\n");
    EXPECT_NE(RunProgram({"getent", "passwd", "nuvd"}).exitCode, 0);
    EXPECT_NE(RunProgram({"getent", "group", "nuvd"}).exitCode, 0);
}

namespace {

// The value of `key` in the unit's text as a number of seconds ("10s",
// "300"); -1 when it is missing or not such a number.
long UnitSeconds(const std::string& unit, const std::string& key)
{
    const size_t start = unit.find("\n" + key + "=");
    if (start == std::string::npos)
        return -1;
    std::istringstream value(unit.substr(start + key.size() + 2));
    long seconds = -1;
    std::string rest;
    if (!(value >> seconds) || (std::getline(value, rest) && rest != "" && rest != "s"))
        return -1;
    return seconds;
}

// systemd's start limit, as systemd.unit(5) documents it and the service
// manager counts it: every start of the unit counts, whoever asked for it;
// a start more than `interval` after the first one counted begins a new
// count, and more than `burst` starts within one are refused (the unit then
// stays failed until `systemctl reset-failed`). How many of the starts at
// `times` (seconds) get through before the first refusal.
size_t StartsThrough(const std::vector<long>& times, long interval, long burst)
{
    long begin = 0;
    long counted = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        if (counted == 0 || times[i] - begin > interval) {
            begin = times[i];
            counted = 0;
        }
        if (++counted > burst)
            return i;
    }
    return times.size();
}

// `count` starts `apart` seconds apart.
std::vector<long> Every(long apart, size_t count)
{
    std::vector<long> times;
    for (size_t i = 0; i < count; ++i)
        times.push_back(static_cast<long>(i) * apart);
    return times;
}

} // namespace

// The unit's start limit stops a loop of failed starts, which the restart
// policy repeats RestartSec apart, but never an administrator (or NUV's own
// commands) restarting nuvd by hand now and then while setting a host up.
TEST_F(InstallTest, TheStartLimitStopsALoopOfFailedStartsAndNoAdministrator)
{
    const std::string unit = ReadFile(kUnit);
    const long restartSec = UnitSeconds(unit, "RestartSec");
    const long interval = UnitSeconds(unit, "StartLimitIntervalSec");
    const long burst = UnitSeconds(unit, "StartLimitBurst");
    ASSERT_GT(restartSec, 0) << unit;
    ASSERT_GT(interval, 0) << unit;
    ASSERT_GT(burst, 0) << unit;

    struct Case {
        const char* what;
        std::vector<long> times;
        bool allThrough;
    };
    // A start that fails at once takes RestartSec to the next; one that
    // fails later, or a slow machine, adds to that.
    const Case cases[] = {
        {"six starts by hand a minute apart", Every(60, 6), true},
        {"a day of starts by hand a minute apart", Every(60, 24 * 60), true},
        {"failed starts RestartSec apart", Every(restartSec, 100), false},
        {"failed starts RestartSec and 10 s apart", Every(restartSec + 10, 100), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t through = StartsThrough(c.times, interval, burst);
        if (c.allThrough) {
            EXPECT_EQ(through, c.times.size());
            continue;
        }
        ASSERT_LT(through, c.times.size()) << "never stopped";
        // Stopped within a few minutes.
        EXPECT_LE(c.times[through], 5 * 60);
    }
}

namespace {

// The service manager's stand-in of the test hosts, at "/usr/bin/systemctl"
// while the object lives: it starts, restarts and stops the unit nuvd as
// the installed unit file says (tests/demo/domain-systemctl).
class ServiceManagerStandIn {
public:
    ServiceManagerStandIn() : m_hadProgram(Exists(kProgram))
    {
        if (m_hadProgram)
            std::rename(kProgram, kKept);
        const ProgramResult copied = RunProgram(
            {"/bin/cp", NUV_SOURCE_DIR "/tests/demo/domain-systemctl", kProgram});
        EXPECT_EQ(copied.exitCode, 0) << copied.err;
        chmod(kProgram, 0755);
    }
    ~ServiceManagerStandIn()
    {
        unlink(kProgram);
        if (m_hadProgram)
            std::rename(kKept, kProgram);
    }
    ServiceManagerStandIn(const ServiceManagerStandIn&) = delete;
    ServiceManagerStandIn& operator=(const ServiceManagerStandIn&) = delete;

    // The calls so far, each as a line of its arguments.
    static std::vector<std::string> Calls() { return Paths(ReadFile("/var/lib/nuv-test/calls")); }
    // The processes of the unit's start that have not ended.
    static std::set<pid_t> Processes()
    {
        std::set<pid_t> processes;
        const std::string session = ReadFile("/var/lib/nuv-test/nuvd.session");
        if (session.empty())
            return processes;
        const long sid = std::stol(session);
        for (const std::string& name : EntryNames("/proc")) {
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = ReadFile("/proc/" + name + "/stat");
            const size_t end = stat.rfind(')');
            if (end == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(end + 1));
            std::string state;
            long parent = 0, group = 0, processSession = 0;
            if (fields >> state >> parent >> group >> processSession && state != "Z" &&
                processSession == sid)
                processes.insert(static_cast<pid_t>(std::stol(name)));
        }
        return processes;
    }
    // Whether the start is at rest: the program started (which leads the
    // session) has ended, and five processes run, among them the two
    // sessions forked ahead, with their title.
    static bool AtRest(const std::set<pid_t>& processes)
    {
        const std::string session = ReadFile("/var/lib/nuv-test/nuvd.session");
        const std::string waiting = "RPC waiting";
        return !session.empty() && processes.count(std::stoi(session)) == 0 &&
               processes.size() == 5 &&
               std::count_if(processes.begin(), processes.end(), [&](pid_t pid) {
                   return ReadFile("/proc/" + std::to_string(pid) + "/cmdline")
                              .compare(0, waiting.size(), waiting) == 0;
               }) == 2;
    }

private:
    static constexpr const char* kProgram = "/usr/bin/systemctl";
    static constexpr const char* kKept = "/usr/bin/systemctl.kept-by-test";
    bool m_hadProgram;
};

// Whether the daemon of this host answers a local call.
bool AnswersLocalCalls()
{
    char reply[32];
    char* error = nullptr;
    const int got = nuv_lpc_call("lpc-get-counter:upgrade-test", reply, sizeof reply, &error);
    // A refusal is an answer too.
    const bool answered = got >= 0 || errno == EPROTO;
    std::free(error);
    return answered;
}

std::string ExeOf(pid_t pid)
{
    char target[256] = "";
    const ssize_t size =
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    return size > 0 ? std::string(target, static_cast<size_t>(size)) : "";
}

std::string DaemonLogs()
{
    return ReadFile("/var/log/nuv-test-nuvd.out") + ReadFile("/var/log/nuv/nuvd.log") +
           ReadFile("/var/log/nuv/nuvd-rpc.log");
}

} // namespace

// The upgrade the README gives, each of its lines run as written, in the
// checkout, on a host whose daemon runs from the install before (each file
// of which the new install writes again): the install leaves the running
// processes to the files they loaded, and the restart ends every one of
// them and starts the daemon from the new files, which serves.
TEST_F(InstallTest, TheReadmesUpgradeRunsOverARunningDaemon)
{
    const std::vector<std::string> steps = Paths(ReadmeBlockWith("systemctl daemon-reload"));
    ASSERT_EQ(steps.size(), 3u) << "no upgrade block in the README";
    // An id of its own: adduser gives the account the same first free id
    // in every sandbox, and the removal's `deluser` beside this test refuses
    // an account whose id a running process has ("userdel: user nuvd is
    // currently used by process").
    const ProgramResult account = AddDaemonAccount("--uid 4870");
    ASSERT_EQ(account.exitCode, 0) << account.err;
    ASSERT_EQ(RunProgram({"/bin/mkdir", "-p", "/etc/nuv"}).exitCode, 0);
    WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.org\nSERVER=srv.example.org\n"
                                   "CLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n");
    // The install before is of other files: the new one writes each again.
    for (const std::string& path : Paths(manifest)) {
        const timespec old[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    const ServiceManagerStandIn systemctl;
    // A host of its own: the daemon's port is no other test's.
    TestHost host("upgrade.example.org", "127.0.0.1 localhost\n127.0.1.1 upgrade.example.org\n");
    const AtScopeExit stop([&] { host.Shell("systemctl stop nuvd"); });
    // At rest, a start's processes are the RPC server, the task process,
    // the server's session starter and the two sessions forked ahead.
    const auto serving = [](std::set<pid_t>& processes) {
        return WaitUntil([&] {
            processes = ServiceManagerStandIn::Processes();
            return ServiceManagerStandIn::AtRest(processes) && AnswersLocalCalls();
        }, kBusyMachineSeconds);
    };

    ASSERT_EQ(host.Shell("systemctl start nuvd"), 0);
    std::set<pid_t> before;
    ASSERT_TRUE(serving(before)) << DaemonLogs();
    const pid_t server = std::stoi(ReadFile("/var/run/nuv/nuvd.pid"));
    EXPECT_EQ(ExeOf(server), NUV_INSTALLED_SBINDIR "/nuvd");

    // In the checkout, whose build tree is "build".
    TempDir checkout;
    ASSERT_EQ(symlink(NUV_BUILD_DIR, (checkout / "build").c_str()), 0);
    const auto run = [&](const std::string& step) {
        return host.ProgramOn([&] {
            return RunProgram({"/bin/sh", "-ex", "-c", "cd '" + checkout.path() + "'\n" + step});
        });
    };
    {
        const InstallTurn turn;
        const ProgramResult install = run(steps[0]);
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
        EXPECT_THAT(install.out, HasSubstr("-- Installing: " NUV_INSTALLED_SBINDIR "/nuvd\n"));
        EXPECT_EQ(ReadFile(NUV_BUILD_DIR "/install_manifest.txt"), manifest);
    }
    // The running daemon goes on with the files it loaded.
    EXPECT_EQ(ExeOf(server), NUV_INSTALLED_SBINDIR "/nuvd (deleted)");
    const std::set<pid_t> running = ServiceManagerStandIn::Processes();
    for (const pid_t pid : before)
        EXPECT_EQ(running.count(pid), 1u) << pid << " of the start before has ended";
    EXPECT_TRUE(AnswersLocalCalls());

    for (size_t i = 1; i < steps.size(); ++i) {
        const ProgramResult step = run(steps[i]);
        EXPECT_EQ(step.exitCode, 0) << steps[i] << step.err;
    }
    const std::vector<std::string> calls = ServiceManagerStandIn::Calls();
    EXPECT_THAT(calls, testing::ElementsAre("systemctl\tstart\tnuvd", "systemctl\tdaemon-reload",
                                            "systemctl\trestart\tnuvd"));
    std::set<pid_t> after;
    ASSERT_TRUE(serving(after)) << DaemonLogs();
    for (const pid_t pid : before)
        EXPECT_EQ(after.count(pid), 0u) << pid << " of the start before still runs";
    const pid_t restarted = std::stoi(ReadFile("/var/run/nuv/nuvd.pid"));
    EXPECT_NE(restarted, server);
    EXPECT_EQ(ExeOf(restarted), NUV_INSTALLED_SBINDIR "/nuvd");
}
