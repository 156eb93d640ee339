// The program nuvd started in test hosts: the foreground process, the split
// of a daemon-mode start into the RPC server process and the root task
// process, the account and capabilities the RPC server keeps, the files it
// hands over, the failures of a start, the lock that keeps one set of
// processes at a time, the statistics block that each set makes and takes
// with it, and what links planted in the daemon's directories reach.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sandbox.h"
#include "TestDaemonHost.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kLog = "/var/log/nuv/nuvd.log";
const std::string kRpcLog = "/var/log/nuv/nuvd-rpc.log";
const std::string kPidFile = "/var/run/nuv/nuvd.pid";
const std::string kTimestamp = "/var/lib/nuv/nuv-server-timestamp";
const std::string kLockFile = "/var/lock/nuv/nuvd.lock";
const std::string kSocket = "/var/run/nuv/nuvd.sock";
const std::vector<std::string> kDaemon = {"daemon", "--user", "nuvd", "--group", "nuvd"};

constexpr int kStartFailed = 111;
constexpr int kError = 101;

int Exited(int code) { return code << 8; }

using ProcessSet = DaemonRun::Processes;

std::string OwnerOf(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

std::set<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::set<std::string> words;
    std::string word;
    while (in >> word)
        words.insert(word);
    return words;
}

class NuvdTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        host = NewHost();
    }

    static std::unique_ptr<DaemonHost> NewHost()
    {
        auto made = std::make_unique<DaemonHost>("member1.example.org");
        made->AddPlugin("tm-nuvd");
        return made;
    }

    std::string Read(const std::string& path) const { return ReadFile(host->Path(path)); }

    // The processes of a daemon-mode start once its starter has ended and
    // the RPC server has written its pid file.
    ProcessSet Started(const DaemonRun& run) const
    {
        EXPECT_EQ(run.WaitEnd(run.starter()), 0) << Read(kLog);
        const ProcessSet set = run.Forked(host->Path(kPidFile));
        if (set.server < 0)
            ADD_FAILURE() << "no pid file\n" << Read(kLog) << Read(kRpcLog);
        return set;
    }

    // A process that was not seen stays -1: kill(-1, ...) as root reaches
    // every process of the machine, other test programs' daemons too, and
    // kill(0, ...) the test's whole process group.
    static void Signal(pid_t pid, int signo)
    {
        if (pid > 0)
            kill(pid, signo);
        else
            ADD_FAILURE() << "no process to signal";
    }

    // Whether the process logs the Notice line: a process may log its start
    // a moment after the pid file is there, or after its sibling has ended.
    bool Logged(const std::string& log, pid_t pid, const std::string& line) const
    {
        const std::string whole = "nuvd[" + std::to_string(pid) + "] <n> " + line;
        return WaitUntil([&] { return Read(log).find(whole) != std::string::npos; });
    }

    // SIGTERM to both processes: each ends by itself.
    void Stop(const DaemonRun& run, const ProcessSet& set) const
    {
        Signal(set.server, SIGTERM);
        Signal(set.tasks, SIGTERM);
        EXPECT_EQ(run.WaitEnd(set.server), 0) << Read(kRpcLog);
        EXPECT_EQ(run.WaitEnd(set.tasks), 0) << Read(kLog);
    }

    // Starts a set and a second start beside it, once that waits.
    void StartWaiting(struct WaitingStart& started) const;

    std::unique_ptr<DaemonHost> host;
};

// ---------------------------------------------------------------------------
// The two ways of running

// Ctrl-C, the README's way to end it, ends it as SIGTERM does: its
// statistics block and its socket go with it.
TEST_F(NuvdTest, AloneItServesInTheForegroundUntilSigint)
{
    DaemonRun run(*host, {});
    ASSERT_TRUE(WaitUntil([&] { return Read(kLog).find("NUV Daemon started.") != std::string::npos; }))
        << Read(kLog);
    EXPECT_EQ(run.Living(), std::vector<pid_t>{run.starter()});
    EXPECT_EQ(ProcStatus(run.starter(), "Uid"), "0\t0\t0\t0");
    EXPECT_FALSE(Exists(host->Path(kPidFile)));
    EXPECT_THAT(Read(kLog), Not(HasSubstr("task process")));
    EXPECT_NE(host->StatisticsFile(), "");
    // The server makes its socket as its loop begins, after it has said it
    // started.
    EXPECT_TRUE(WaitUntil([&] { return Exists(host->Path(kSocket)); })) << Read(kLog);

    Signal(run.starter(), SIGINT);
    EXPECT_EQ(run.WaitEnd(run.starter(), kBusyMachineSeconds), 0) << Read(kLog);
    EXPECT_EQ(host->StatisticsFile(), "") << Read(kLog);
    EXPECT_FALSE(Exists(host->Path(kSocket)));
}

TEST_F(NuvdTest, DaemonModeLeavesAnRpcServerAsTheAccountAndARootTaskProcess)
{
    // The starter's own supplementary groups must not reach the server.
    DaemonRun run(*host, kDaemon, {}, {10, 20, 4242});
    const ProcessSet set = Started(run);
    ASSERT_GT(set.tasks, 0);
    EXPECT_EQ(run.Living().size(), 2u);

    EXPECT_EQ(Read(kPidFile), std::to_string(set.server)) << "no line end";
    EXPECT_EQ(ModeOf(host->Path(kPidFile)), 0644u);

    EXPECT_EQ(ProcStatus(set.server, "Uid"), "4801\t4801\t4801\t4801");
    EXPECT_EQ(ProcStatus(set.server, "Gid"), "4801\t4801\t4801\t4801");
    EXPECT_EQ(Words(ProcStatus(set.server, "Groups")), (std::set<std::string>{"4801", "4802"}));
    // CAP_SETUID and CAP_SETGID only permitted, CAP_CHOWN also effective,
    // nothing inheritable and nothing else of root's.
    EXPECT_EQ(ProcStatus(set.server, "CapInh"), "0000000000000000");
    EXPECT_EQ(ProcStatus(set.server, "CapPrm"), "00000000000000c1");
    EXPECT_EQ(ProcStatus(set.server, "CapEff"), "0000000000000001");
    EXPECT_EQ(ProcStatus(set.tasks, "Uid"), "0\t0\t0\t0");

    const std::vector<std::pair<std::string, std::string>> owners = {
        {"/var/run/nuv", "4801:4801"},   {"/var/log/nuv", "4801:4803"},
        {"/var/lib/nuv", "4801:4801"},   {"/var/lock/nuv", "4801:4801"},
        {kLockFile, "4801:4801"},        {"/var/log/kerberos", "0:0"},
    };
    for (const auto& owner : owners)
        EXPECT_EQ(OwnerOf(host->Path(owner.first)), owner.second) << owner.first;
    const std::vector<std::pair<std::string, unsigned int>> modes = {
        {"/var/run/nuv", 0755}, {"/var/log/nuv", 0770}, {"/var/log/kerberos", 0770},
        {"/var/lib/nuv", 0755}, {"/var/lock/nuv", 0755},
    };
    for (const auto& mode : modes)
        EXPECT_EQ(ModeOf(host->Path(mode.first)), mode.second) << mode.first;
    EXPECT_FALSE(Exists(host->Path(kTimestamp)));

    EXPECT_TRUE(Logged(kLog, set.tasks, "NUV Daemon task process started.")) << Read(kLog);
    EXPECT_TRUE(Logged(kRpcLog, set.server, "NUV Daemon started.")) << Read(kRpcLog);
    const std::string log = Read(kLog);
    EXPECT_THAT(log, HasSubstr("Daemon will be started on behalf of nuvd:nuvd."));
    EXPECT_THAT(log, HasSubstr("NUV Daemon starter exitted."));
    EXPECT_THAT(Read(kRpcLog), HasSubstr("tm: tm-nuvd trigger DaemonFork child"));

    // SIGTERM ends both, the pid file goes and the next start proceeds.
    Stop(run, set);
    EXPECT_FALSE(Exists(host->Path(kPidFile)));
    DaemonRun again(*host, kDaemon);
    const ProcessSet next = Started(again);
    EXPECT_GT(next.tasks, 0);
    Stop(again, next);
}

TEST_F(NuvdTest, TheLogDirectoryGoesToOpenldapWhereThatAccountExists)
{
    for (const bool openldap : {true, false}) {
        SCOPED_TRACE(openldap ? "openldap present" : "openldap absent");
        host->SetOpenldap(openldap);
        DaemonRun run(*host, kDaemon);
        const ProcessSet set = Started(run);
        EXPECT_EQ(OwnerOf(host->Path("/var/log/nuv")), openldap ? "4801:4803" : "4801:4801");
        Stop(run, set);
    }
}

// ---------------------------------------------------------------------------
// The account

TEST_F(NuvdTest, TheAccountComesFromTheOptionsOrTheSetting)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string settings;
        int starterStatus;
        std::string logged;
        std::string serverUid; // "" when nothing may start
        std::string runDirOwner;
    };
    const std::vector<Case> cases = {
        {"a user id", {"daemon", "--user=4801"}, "", 0,
         "Daemon will be started on behalf of nuvd:nuvd.", "4801", "4801:4801"},
        {"a group id", {"daemon", "--group=4802"}, "", 0,
         "Daemon will be started on behalf of nuvd:nuvd-mates.", "4801", "4801:4802"},
        {"an unknown group", {"daemon", "--group=nosuch"}, "", Exited(kError),
         "Invalid param --group. Group 'nosuch' not found.", "", "0:0"},
        {"an unknown user", {"daemon", "--user=nosuch"}, "", Exited(kError),
         "Invalid param --user. User 'nosuch' not found.", "", "0:0"},
        // No group of the setting's name either: the user given is named.
        {"an unknown user without the daemon's account", {"daemon", "--user=nosuch"},
         "NUVD_USER=nuvd-missing\n", Exited(kError),
         "Invalid param --user. User 'nosuch' not found.", "", "0:0"},
        {"no account set", {"daemon"}, "NUVD_USER=\n", 0,
         "Daemon will be started on behalf of root:root.", "0", "0:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host = NewHost();
        host->WriteSettings(c.settings);
        DaemonRun run(*host, c.args);
        EXPECT_EQ(run.WaitEnd(run.starter()), c.starterStatus) << Read(kLog);
        EXPECT_THAT(Read(kLog), HasSubstr(c.logged));
        if (c.serverUid.empty()) {
            // Whoever started it learns why; a start that goes on says
            // nothing there.
            EXPECT_THAT(run.Err(), HasSubstr(c.logged));
            EXPECT_EQ(OwnerOf(host->Path("/var/run/nuv")), c.runDirOwner);
            EXPECT_TRUE(run.Living().empty()) << "nothing was forked";
            EXPECT_FALSE(Exists(host->Path(kRpcLog)));
            continue;
        }
        EXPECT_THAT(run.Err(), Not(HasSubstr(c.logged)));
        // The RPC server hands the directory over after the starter ended.
        const ProcessSet set = Started(run);
        EXPECT_EQ(OwnerOf(host->Path("/var/run/nuv")), c.runDirOwner);
        EXPECT_EQ(ProcStatus(set.server, "Uid"),
                  c.serverUid + "\t" + c.serverUid + "\t" + c.serverUid + "\t" + c.serverUid);
        Stop(run, set);
    }
}

// A start as another account takes the directories of the setting's
// account and hands them to its own: the next start as that account takes
// them again, and one as another account is told whose they are and whose
// they should be.
TEST_F(NuvdTest, AStartAsAnotherAccountCanBeRepeated)
{
    host->AddAccount("alt", 4805);
    const std::vector<std::string> asAlt = {"daemon", "--user=alt", "--group=alt"};
    const struct {
        std::vector<std::string> args;
        std::string uid;
    } starts[] = {{kDaemon, "4801"}, {asAlt, "4805"}, {asAlt, "4805"}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.args.back());
        DaemonRun run(*host, start.args);
        const ProcessSet set = Started(run);
        ASSERT_GT(set.server, 0) << run.Err();
        EXPECT_EQ(ProcStatus(set.server, "Uid"),
                  start.uid + "\t" + start.uid + "\t" + start.uid + "\t" + start.uid);
        for (const char* directory : {"/var/lock/nuv", "/var/lib/nuv/rcache"})
            EXPECT_EQ(OwnerOf(host->Path(directory)), start.uid + ":" + start.uid) << directory;
        Stop(run, set);
    }
    DaemonRun run(*host, kDaemon);
    EXPECT_EQ(run.WaitEnd(run.starter()), Exited(kError));
    EXPECT_THAT(run.Err(), HasSubstr("Directory '/var/run/nuv' is owned by alt, not by root or "
                                     "nuvd."));
    EXPECT_THAT(run.Err(), Not(HasSubstr("link")));
    EXPECT_TRUE(run.Living().empty());
    EXPECT_EQ(OwnerOf(host->Path("/var/run/nuv")), "4805:4805");
}

// The README's way back to the daemon's account after a start as another
// one, run as written on the host: the next default start takes the
// directories again, and root's files in them stay root's.
TEST_F(NuvdTest, TheReadmesWayBackFromAnotherAccountHandsOverTheDirectoriesAlone)
{
    const std::string wayBack = ReadmeBlockWith("/var/lib/nuv/rcache");
    ASSERT_FALSE(wayBack.empty()) << "no way back in the README";
    host->AddAccount("alt", 4805);
    // Root's documents, as the task process keeps them.
    const std::string documents = "/var/lib/nuv/documents";
    ASSERT_EQ(mkdir(host->Path(documents).c_str(), 0755), 0);
    WriteFile(host->Path(documents + "/policy.pdf"), "text");
    {
        DaemonRun run(*host, {"daemon", "--user=alt", "--group=alt"});
        const ProcessSet set = Started(run);
        ASSERT_GT(set.server, 0) << run.Err();
        Stop(run, set);
    }
    ASSERT_EQ(OwnerOf(host->Path("/var/lib/nuv")), "4805:4805");

    EXPECT_EQ(host->Shell("set -e\n" + wayBack), 0) << wayBack;
    DaemonRun run(*host, kDaemon);
    const ProcessSet set = Started(run);
    ASSERT_GT(set.server, 0) << run.Err();
    EXPECT_EQ(ProcStatus(set.server, "Uid"), "4801\t4801\t4801\t4801");
    for (const char* directory : {"/var/run/nuv", "/var/lib/nuv", "/var/lib/nuv/rcache",
                                  "/var/lock/nuv"})
        EXPECT_EQ(OwnerOf(host->Path(directory)), "4801:4801") << directory;
    for (const std::string& path : {documents, documents + "/policy.pdf"})
        EXPECT_EQ(OwnerOf(host->Path(path)), "0:0") << path;
    Stop(run, set);
}

// The same way back after a start as another account that did not end
// cleanly: that account's pid file stays behind, in the run directory that
// the way back hands over alone, and the next start, root until it forks,
// removes it; its RPC server, no longer root, could not write its own. By
// then the pid it names may be another program's living process: pids are
// reused, and the start holds the lock that the killed set held.
TEST_F(NuvdTest, AfterAKilledStartAsAnotherAccountTheReadmesWayBackServes)
{
    const std::string wayBack = ReadmeBlockWith("/var/lib/nuv/rcache");
    ASSERT_FALSE(wayBack.empty()) << "no way back in the README";
    host->AddAccount("alt", 4805);
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "its pid now another process's" : "its pid gone");
        {
            DaemonRun run(*host, {"daemon", "--user=alt", "--group=alt"});
            const ProcessSet set = Started(run);
            ASSERT_GT(set.server, 0) << run.Err();
            ASSERT_TRUE(Logged(kRpcLog, set.server, "NUV Daemon started."));
            Signal(set.server, SIGKILL);
            Signal(set.tasks, SIGKILL);
            run.WaitEnd(set.server);
            run.WaitEnd(set.tasks);
        }
        ASSERT_EQ(OwnerOf(host->Path(kPidFile)), "4805:4805");
        if (reused)
            std::ofstream(host->Path(kPidFile), std::ios::trunc) << getpid();

        EXPECT_EQ(host->Shell("set -e\n" + wayBack), 0) << wayBack;
        DaemonRun run(*host, kDaemon);
        const ProcessSet set = Started(run);
        ASSERT_GT(set.server, 0) << run.Err();
        EXPECT_TRUE(Logged(kRpcLog, set.server, "NUV Daemon started.")) << Read(kRpcLog);
        EXPECT_EQ(Read(kPidFile), std::to_string(set.server));
        EXPECT_EQ(OwnerOf(host->Path(kPidFile)), "4801:4801");
        EXPECT_EQ(ProcStatus(set.server, "Uid"), "4801\t4801\t4801\t4801");
        EXPECT_THAT(Read(kRpcLog), Not(HasSubstr("Failed to create")));
        Stop(run, set);
    }
}

// The RPC server watches the task process, which works the host's queue: an
// end of it that no stop asked for leaves the host without it, so the
// server says so and ends as a failure, for its service manager to start
// the set anew. A stop of the task process alone is no failure.
TEST_F(NuvdTest, ATaskProcessThatEndsUnaskedEndsTheServerAsAFailure)
{
    const struct {
        int signo;
        std::string logged;
        bool serverEnds;
    } cases[] = {
        {SIGKILL, "<e> The task process has ended without being stopped.", true},
        {SIGTERM, "<n> The task process has stopped.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signo);
        DaemonRun run(*host, kDaemon);
        const ProcessSet set = Started(run);
        ASSERT_GT(set.tasks, 0);
        ASSERT_TRUE(Logged(kRpcLog, set.server, "NUV Daemon started."));
        Signal(set.tasks, c.signo);
        const std::string line = "nuvd[" + std::to_string(set.server) + "] " + c.logged;
        EXPECT_TRUE(WaitUntil([&] { return Read(kRpcLog).find(line) != std::string::npos; }))
            << Read(kRpcLog);
        if (c.serverEnds) {
            EXPECT_EQ(run.WaitEnd(set.server, kBusyMachineSeconds), Exited(kError));
            EXPECT_THAT(Read(kRpcLog), HasSubstr("<e> Daemon will be terminated."));
            continue;
        }
        EXPECT_FALSE(run.HasEnded(set.server));
        Signal(set.server, SIGTERM);
        EXPECT_EQ(run.WaitEnd(set.server, kBusyMachineSeconds), 0);
    }
}

// A session whose server's task process failed is the failed set's: the
// server does not wait for it (here it is stopped, so that it could end by
// nothing but a signal), and the session ends as soon as it can run.
TEST_F(NuvdTest, AServerWhoseTaskProcessFailedLeavesNoSessionBehind)
{
    // A session serves its connection once the daemon's key is at hand: a
    // keytab the daemon's account can read, for a realm that needs no KDC.
    const std::string krb5Conf = "/etc/krb5.conf";
    const bool hadKrb5Conf = Exists(krb5Conf);
    const std::string before = hadKrb5Conf ? ReadFile(krb5Conf) : "";
    const AtScopeExit restore([&] {
        if (hadKrb5Conf)
            WriteFile(krb5Conf, before);
        else
            unlink(krb5Conf.c_str());
    });
    WriteFile(krb5Conf, "[libdefaults]\n default_realm = EXAMPLE.ORG\n"
                                " dns_canonicalize_hostname = false\n rdns = false\n"
                                "[domain_realm]\n .example.org = EXAMPLE.ORG\n");
    const std::string keytab = host->Path("/var/lib/nuv/nuvd.keytab");
    RunProgram({"/usr/bin/ktutil"},
               "addent -password -p nuvd/member1.example.org@EXAMPLE.ORG -k 1 -e "
               "aes256-cts-hmac-sha1-96\nsession-test-key\nwkt " + keytab + "\nquit\n");
    chmod(keytab.c_str(), 0644);
    DaemonRun run(*host, kDaemon);
    const ProcessSet set = Started(run);
    ASSERT_GT(set.tasks, 0);
    ASSERT_TRUE(Logged(kRpcLog, set.server, "Local server listen on " + kSocket));
    const pid_t peer = host->StartHelper([](int ready) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(17302);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            _exit(3);
        close(ready);
        for (;;)
            pause();
    });
    const AtScopeExit stopPeer([&] { StopHelper(peer, SIGKILL); });
    std::vector<pid_t> sessions;
    ASSERT_TRUE(WaitUntil([&] { return (sessions = SessionsOf(set.server)).size() == 1; },
                          kBusyMachineSeconds))
        << testing::PrintToString(sessions);
    const pid_t session = sessions.front();
    ASSERT_EQ(kill(session, SIGSTOP), 0) << Read("/var/log/nuv/rpc-localhost.log");
    const AtScopeExit resume([&] { kill(session, SIGCONT); });

    Signal(set.tasks, SIGKILL);
    EXPECT_EQ(run.WaitEnd(set.server, kBusyMachineSeconds), Exited(kError)) << Read(kRpcLog);
    EXPECT_THAT(Read(kRpcLog), HasSubstr("<e> The task process has ended without being stopped."));
    EXPECT_FALSE(HasExited(session)) << "stopped, it cannot end yet";
    kill(session, SIGCONT);
    EXPECT_TRUE(WaitUntil([&] { return HasExited(session); }, kBusyMachineSeconds));
}

// The task process watches the RPC server in turn: without it nothing wakes
// the passes, and the set's lock, which the task process holds too, would
// keep every later start waiting. The server's end, whichever way, ends the
// task process, and a new start serves at once.
TEST_F(NuvdTest, AnRpcServerThatEndsTakesItsTaskProcessWithIt)
{
    const struct {
        int signo;
        std::string logged;
        int status;
    } cases[] = {
        {SIGKILL, "<e> The RPC server has ended without being stopped.", Exited(kError)},
        {SIGTERM, "<n> The RPC server has stopped.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signo);
        DaemonRun run(*host, kDaemon);
        const ProcessSet set = Started(run);
        ASSERT_GT(set.tasks, 0);
        ASSERT_TRUE(Logged(kRpcLog, set.server, "NUV Daemon started."));
        ASSERT_TRUE(Logged(kLog, set.tasks, "NUV Daemon task process started."));
        const auto ended = std::chrono::steady_clock::now();
        Signal(set.server, c.signo);
        EXPECT_EQ(run.WaitEnd(set.tasks, kBusyMachineSeconds), c.status) << Read(kLog);
        EXPECT_THAT(Read(kLog), HasSubstr("nuvd[" + std::to_string(set.tasks) + "] " + c.logged));

        DaemonRun next(*host, kDaemon);
        const ProcessSet again = Started(next);
        ASSERT_GT(again.server, 0) << next.Err();
        EXPECT_TRUE(Logged(kRpcLog, again.server, "NUV Daemon started."));
        EXPECT_LE(std::chrono::steady_clock::now() - ended, Scaled(std::chrono::seconds(15)));
        EXPECT_EQ(host->StatisticsFile().empty(), false);
        Stop(next, again);
    }
}

// The descriptors of the process that a program it runs would inherit,
// standard input, output and error aside, as "<number> -> <target>". The
// process goes on while it is looked at: a descriptor closed before its
// flags were read was not seen open, while one seen open without
// close-on-exec counts even when it is gone before its target is read.
std::vector<std::string> Inherited(pid_t pid)
{
    std::vector<std::string> open;
    const std::string process = "/proc/" + std::to_string(pid);
    for (const std::string& name : EntryNames(process + "/fdinfo")) {
        const int fd = std::stoi(name);
        std::istringstream info(ReadFile(process + "/fdinfo/" + name));
        std::string line;
        bool seen = false;
        unsigned long flags = 0;
        while (!seen && std::getline(info, line))
            if (line.compare(0, 6, "flags:") == 0) {
                flags = std::stoul(line.substr(6), nullptr, 8);
                seen = true;
            }
        if (seen && fd > 2 && (flags & O_CLOEXEC) == 0) {
            char target[256] = "";
            const ssize_t size = readlink((process + "/fd/" + name).c_str(), target, sizeof target - 1);
            open.push_back(name + " -> " +
                           (size > 0 ? std::string(target, size) : std::string("(closed since)")));
        }
    }
    return open;
}

TEST_F(NuvdTest, ProgramsTheDaemonRunsInheritNoneOfItsDescriptors)
{
    // kinit, kadmin, ps and systemctl from the task process, and what a
    // session switched to a user runs from the RPC server's copy.
    DaemonRun run(*host, kDaemon);
    const ProcessSet set = Started(run);
    ASSERT_GT(set.tasks, 0);
    ASSERT_TRUE(Logged(kRpcLog, set.server, "NUV Daemon started."));
    EXPECT_THAT(Inherited(set.server), testing::IsEmpty());
    EXPECT_THAT(Inherited(set.tasks), testing::IsEmpty());
    // The task and reconfigure events and the log are among what is checked.
    EXPECT_GE(EventCounts(set.tasks).size(), 3u);
    Stop(run, set);
}

// ---------------------------------------------------------------------------
// Settings and failures of a start

TEST_F(NuvdTest, TheServerKeytabAndKrb5KtnameFollowEachOther)
{
    struct Case {
        const char* what;
        std::string env;
        std::string keytab;
    };
    for (const Case& c : std::vector<Case>{
             {"inherited", "KRB5_KTNAME=FILE:/etc/nuv/other.keytab", "FILE:/etc/nuv/other.keytab"},
             {"not inherited", "KRB5_KTNAME", "/var/lib/nuv/nuvd.keytab"},
         }) {
        SCOPED_TRACE(c.what);
        DaemonRun run(*host, {"--testparm"}, {c.env});
        EXPECT_EQ(run.WaitEnd(run.starter()), 0) << Read(kLog);
        EXPECT_THAT(run.Out(), HasSubstr("\nSERVER_KEYTAB=" + c.keytab + "\n"));
        // What the modules see once the daemon has set it up.
        EXPECT_THAT(run.Err(), HasSubstr("tm: tm-nuvd init server KRB5_KTNAME=" + c.keytab + "\n"));
    }
}

TEST_F(NuvdTest, AStartFailsBeforeAnyForkWhenItCannotPrepare)
{
    struct Case {
        const char* what;
        std::function<void(DaemonHost&)> prepare;
        int status;
        std::string logged;
        std::vector<std::string> args = kDaemon;
    };
    const std::vector<Case> cases = {
        {"the lib directory is read-only",
         [](DaemonHost& h) { ASSERT_EQ(h.Shell("mount -o remount,bind,ro /var/lib/nuv"), 0); },
         Exited(kStartFailed), "Failed to create '" + kTimestamp + "'."},
        {"the host is not configured",
         [](DaemonHost& h) { WriteFile(h.Path("/etc/nuv/nuv.conf"),
                       "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n"); },
         Exited(kError),
         "Lumra Linux Directory is not configured.\nFill config file '/etc/nuv/nuv.conf' "
         "correctly."},
        {"a plug-in refuses the fork", [](DaemonHost& h) { h.AddPlugin("tm-nuvd-prefork"); },
         Exited(kError), "Failed to fork. Prefork trigger error"},
        {"a log level that is no number", [](DaemonHost&) {}, Exited(kError),
         "Option 'log-level' should have format '--log-level=number'.",
         {"daemon", "--log-level=abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host = NewHost();
        c.prepare(*host);
        DaemonRun run(*host, c.args);
        EXPECT_EQ(run.WaitEnd(run.starter()), c.status);
        EXPECT_THAT(Read(kLog), HasSubstr(c.logged));
        EXPECT_THAT(run.Err(), HasSubstr(c.logged));
        EXPECT_TRUE(run.Living().empty());
        EXPECT_FALSE(Exists(host->Path(kRpcLog)));
    }
}

// A daemon that could not open its log would tell nobody anything: the start
// ends before it takes anything, and says why where it was started.
TEST_F(NuvdTest, AStartWhoseLogFileCannotBeOpenedEndsAndSaysWhy)
{
    for (const std::string& file : {std::string("/var/log/nuv/missing/nuvd.log"),
                                    std::string("/var/log/nuv")}) {
        SCOPED_TRACE(file);
        host = NewHost();
        DaemonRun run(*host, {"daemon", "--log-file=" + file});
        EXPECT_EQ(run.WaitEnd(run.starter()), Exited(kStartFailed));
        EXPECT_THAT(run.Err(),
                    HasSubstr("Invalid param --log-file. Failed to open file '" + file + "'."));
        EXPECT_TRUE(run.Living().empty());
        EXPECT_FALSE(Exists(host->Path(kPidFile)));
        EXPECT_FALSE(Exists(host->Path(kRpcLog)));
    }
}

// A set whose RPC server could not start has failed as a whole: its task
// process, which would hold the set's lock for ever, ends too.
TEST_F(NuvdTest, ARefusedServerForkEndsTheTaskProcessToo)
{
    host->AddPlugin("tm-nuvd-child");
    DaemonRun run(*host, kDaemon);
    EXPECT_EQ(run.WaitEnd(run.starter()), 0);
    EXPECT_TRUE(WaitUntil([&] { return run.Living().empty(); }, kBusyMachineSeconds))
        << testing::PrintToString(run.Living());
    EXPECT_THAT(Read(kLog), HasSubstr("<e> The RPC server has ended without being stopped."));
    EXPECT_THAT(Read(kRpcLog), HasSubstr("Failed to fork. Child fork trigger error"));
    // Once the start has split, its processes' errors go to their logs only.
    EXPECT_THAT(run.Err(), Not(HasSubstr("Child fork trigger error")));
    EXPECT_FALSE(Exists(host->Path(kPidFile)));
    EXPECT_EQ(host->StatisticsFile(), "");
}

// ---------------------------------------------------------------------------
// One set at a time

// Whether a lock request waits on the file with this inode.
bool LockWaitsOn(ino_t inode)
{
    std::istringstream locks(ReadFile("/proc/locks"));
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos &&
            line.find(":" + std::to_string(inode) + " ") != std::string::npos)
            return true;
    return false;
}

// A daemon-mode start whose set runs, and a second start that waits for its
// lock.
struct WaitingStart {
    std::unique_ptr<DaemonRun> first;
    ProcessSet set;
    struct stat lock {};
    // The first set's statistics block, as DaemonHost::StatisticsFile names it.
    std::string block;
    std::unique_ptr<DaemonRun> second;
};

void NuvdTest::StartWaiting(WaitingStart& started) const
{
    started.first = std::make_unique<DaemonRun>(*host, kDaemon);
    started.set = Started(*started.first);
    ASSERT_GT(started.set.server, 0);
    ASSERT_GT(started.set.tasks, 0);
    ASSERT_EQ(stat(host->Path(kLockFile).c_str(), &started.lock), 0);
    started.block = host->StatisticsFile();
    started.second = std::make_unique<DaemonRun>(*host, kDaemon);
    ASSERT_TRUE(WaitUntil([&] { return LockWaitsOn(started.lock.st_ino); }))
        << "the second start waits";
}

// Each start's statistics block goes with its own last process, not with
// another start's: the second start makes its block once it has the lock,
// and leaves the first set's alone while it waits.
TEST_F(NuvdTest, ASecondStartWaitsUntilTheWholeFirstSetHasEnded)
{
    WaitingStart started;
    ASSERT_NO_FATAL_FAILURE(StartWaiting(started));
    const DaemonRun& first = *started.first;
    const DaemonRun& second = *started.second;
    const ProcessSet& set = started.set;
    const struct stat& lock = started.lock;
    ASSERT_NE(started.block, "");
    EXPECT_EQ(host->StatisticsFile(), started.block) << "the waiting start leaves it";
    // The task process ends with its server, and still holds the set's lock
    // meanwhile.
    Signal(set.server, SIGSTOP);
    Signal(set.tasks, SIGSTOP);
    Signal(set.server, SIGTERM);
    Signal(set.server, SIGCONT);
    EXPECT_EQ(first.WaitEnd(set.server), 0);
    EXPECT_TRUE(LockWaitsOn(lock.st_ino));
    EXPECT_FALSE(second.HasEnded(second.starter()));
    EXPECT_EQ(host->StatisticsFile(), started.block) << "the first set's task process counts";

    Signal(set.tasks, SIGCONT);
    EXPECT_EQ(first.WaitEnd(set.tasks), 0);
    const ProcessSet next = Started(second);
    EXPECT_NE(next.server, set.server);
    const std::string block = host->StatisticsFile();
    EXPECT_NE(block, "");
    EXPECT_NE(block, started.block);
    Stop(second, next);
    EXPECT_EQ(host->StatisticsFile(), "");
}

// Every process of a set counts into the block its start made until the
// set's last process has ended, whichever of the two that is (the RPC
// server runs as the daemon's account, which the block is handed to); the
// name goes with it, as it goes with the process of a start in the
// foreground.
TEST_F(NuvdTest, TheStatisticsBlockGoesWithTheLastProcessOfItsStart)
{
    for (const bool serverLast : {false, true}) {
        SCOPED_TRACE(serverLast ? "the RPC server ends last" : "the task process ends last");
        DaemonRun run(*host, kDaemon);
        const ProcessSet set = Started(run);
        ASSERT_GT(set.tasks, 0);
        EXPECT_THAT(host->StatisticsFile(), testing::EndsWith(" 4801:4801"));
        const pid_t before = serverLast ? set.tasks : set.server;
        const pid_t last = serverLast ? set.server : set.tasks;
        // The task process ends with its server: held until the server has
        // gone.
        Signal(last, SIGSTOP);
        Signal(before, SIGTERM);
        EXPECT_EQ(run.WaitEnd(before), 0);
        EXPECT_NE(host->StatisticsFile(), "") << "the set's other process still counts";
        Signal(last, SIGTERM);
        Signal(last, SIGCONT);
        EXPECT_EQ(run.WaitEnd(last), 0);
        EXPECT_EQ(host->StatisticsFile(), "") << Read(kLog) << Read(kRpcLog);
    }

    DaemonRun alone(*host, {});
    ASSERT_TRUE(WaitUntil([&] { return Read(kLog).find("NUV Daemon started.") != std::string::npos; }))
        << Read(kLog);
    EXPECT_NE(host->StatisticsFile(), "");
    Signal(alone.starter(), SIGTERM);
    EXPECT_EQ(alone.WaitEnd(alone.starter()), 0);
    EXPECT_EQ(host->StatisticsFile(), "") << Read(kLog);

    // A start that ends before it forks, such as a check of the settings.
    DaemonRun check(*host, {"--testparm"});
    EXPECT_EQ(check.WaitEnd(check.starter()), 0) << check.Err();
    EXPECT_EQ(host->StatisticsFile(), "");

    // Nor does a check beside a running set touch that set's block.
    DaemonRun running(*host, kDaemon);
    const ProcessSet set = Started(running);
    ASSERT_GT(set.tasks, 0);
    const std::string block = host->StatisticsFile();
    ASSERT_NE(block, "");
    DaemonRun beside(*host, {"--testparm"});
    EXPECT_EQ(beside.WaitEnd(beside.starter()), 0);
    EXPECT_EQ(host->StatisticsFile(), block);
    Stop(running, set);
    EXPECT_EQ(host->StatisticsFile(), "");
}

// A start that waits for a running set says so, and SIGTERM ends it with the
// lock's failure; the running set goes on untouched.
TEST_F(NuvdTest, AStartWaitingForTheLockEndsOnSigterm)
{
    WaitingStart started;
    ASSERT_NO_FATAL_FAILURE(StartWaiting(started));
    DaemonRun& first = *started.first;
    const DaemonRun& second = *started.second;
    const ProcessSet& set = started.set;
    const std::string waits =
        "'" + kLockFile + "' is held by a running nuvd: waiting until it has ended.\n";
    ASSERT_TRUE(WaitUntil([&] { return second.Err().find(waits) != std::string::npos; },
                          kBusyMachineSeconds))
        << second.Err();
    Signal(second.starter(), SIGTERM);
    EXPECT_EQ(second.WaitEnd(second.starter(), 5), Exited(kStartFailed));
    EXPECT_EQ(Occurrences(second.Err(), waits), 1);
    const std::string stopped = "Failed to lock '" + kLockFile +
                                "'. The start was stopped while it waited for the running nuvd.";
    EXPECT_THAT(second.Err(), HasSubstr(stopped));
    EXPECT_THAT(second.Err(), Not(HasSubstr("Interrupted system call")));
    EXPECT_THAT(Read(kLog), HasSubstr(stopped));

    EXPECT_FALSE(first.HasEnded(set.server));
    EXPECT_FALSE(first.HasEnded(set.tasks));
    EXPECT_EQ(Read(kPidFile), std::to_string(set.server));
    Stop(first, set);
    EXPECT_EQ(host->StatisticsFile(), "") << "neither start leaves a block";
}

// /dev/shm is open to every local user: one that makes the statistics
// block's name in a loop, exclusively and as fast as it can, fails no
// start. Each start serves until it is stopped.
TEST_F(NuvdTest, StartsBesideALocalUsersLoopOnTheStatisticsBlocksNameServe)
{
    const pid_t loop = host->StartHelper([](int ready) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        close(ready);
        for (;;) {
            const int fd =
                open("/dev/shm/NUVD_STATISTICS", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0)
                close(fd);
        }
    });
    const AtScopeExit stop([&] { StopHelper(loop, SIGKILL); });
    ASSERT_TRUE(WaitUntil([&] { return host->StatisticsFile().find(" 65534:") != std::string::npos; }));
    constexpr int kStarts = 20;
    int served = 0;
    std::string failed;
    for (int i = 0; i < kStarts; ++i) {
        DaemonRun run(*host, {});
        const auto serving = [&] {
            return host->Counters().size() >= kCounters && Exists(host->Path(kSocket));
        };
        WaitUntil([&] { return serving() || run.HasEnded(run.starter()); }, kBusyMachineSeconds);
        if (serving() && !run.HasEnded(run.starter()))
            ++served;
        else
            failed = run.Err();
        Signal(run.starter(), SIGTERM);
        EXPECT_NO_THROW(run.WaitEnd(run.starter(), kBusyMachineSeconds));
    }
    EXPECT_EQ(served, kStarts) << failed;
}

// A local user may fill /dev/shm (no limit per user there): the start
// finds no room for its statistics block, says so, and serves with its
// counters kept in memory that the set's processes share.
TEST_F(NuvdTest, AStartServesWhenALocalUserHasFilledDevShm)
{
    ASSERT_EQ(ExitCode(host->Run([] {
                  return mount("tmpfs", "/dev/shm", "tmpfs", MS_REMOUNT, "size=64k") == 0 ? 0 : 1;
              })),
              0);
    ASSERT_EQ(ExitCode(host->Run([] {
                  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                      setresuid(65534, 65534, 65534) != 0)
                      return 2;
                  const int fd =
                      open("/dev/shm/fill", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                  const std::string piece(4096, 'x');
                  while (fd >= 0 && write(fd, piece.data(), piece.size()) > 0) {
                  }
                  return fd >= 0 && errno == ENOSPC ? 0 : 3;
              })),
              0);
    DaemonRun run(*host, kDaemon);
    const ProcessSet set = Started(run);
    ASSERT_GT(set.tasks, 0) << run.Err();
    EXPECT_TRUE(Logged(kRpcLog, set.server, "NUV Daemon started.")) << Read(kRpcLog);
    EXPECT_THAT(Read(kLog), HasSubstr("<w> The statistics block cannot be made in /dev/shm: No "
                                      "space left on device. The daemon's processes keep their "
                                      "counters in memory that they share."));
    EXPECT_EQ(host->StatisticsFile(), "");
    EXPECT_TRUE(WaitUntil([&] { return Exists(host->Path(kSocket)); })) << Read(kRpcLog);
    Stop(run, set);
}

// /run/lock is open to every local user, who may keep entries of its own
// at the lock directory's name and exchange them there in a loop: whichever
// of them a start's swap brings out goes aside, and each start serves.
// Between the starts the daemon's directory is removed, so that each meets
// the loop anew.
TEST_F(NuvdTest, StartsBesideALocalUsersExchangeLoopAtTheLockDirectoryServe)
{
    const std::string slots = "/var/lock/slots";
    ASSERT_EQ(mkdir(host->Path(slots).c_str(), 0755), 0);
    ASSERT_EQ(chown(host->Path(slots).c_str(), 65534, 65534), 0);
    const pid_t loop = host->StartHelper([&](int ready) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        close(ready);
        for (unsigned i = 0;; i = (i + 1) % 16) {
            const std::string slot = slots + "/" + std::to_string(i);
            const bool exchanged =
                renameat2(AT_FDCWD, slot.c_str(), AT_FDCWD, "/var/lock/nuv", RENAME_EXCHANGE) == 0;
            if (exchanged || errno != ENOENT)
                continue;
            // The slot's directory went aside, or the name is free: a new
            // one is made, and put at the name when it is free.
            if (mkdir(slot.c_str(), 0755) == 0)
                close(open((slot + "/nuvd.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            rename(slot.c_str(), "/var/lock/nuv");
        }
    });
    const AtScopeExit stop([&] { StopHelper(loop, SIGKILL); });
    constexpr int kStarts = 10;
    int served = 0;
    std::string failed;
    for (int i = 0; i < kStarts; ++i) {
        // No user moves the daemon's directory.
        if (OwnerOf(host->Path("/var/lock/nuv")) == "4801:4801")
            std::filesystem::remove_all(host->Path("/var/lock/nuv"));
        ASSERT_TRUE(
            WaitUntil([&] { return OwnerOf(host->Path("/var/lock/nuv")) == "65534:65534"; }));
        DaemonRun run(*host, kDaemon);
        const int status = run.WaitEnd(run.starter(), kBusyMachineSeconds);
        const ProcessSet set = status == 0 ? run.Forked(host->Path(kPidFile)) : ProcessSet{};
        if (set.server > 0 && set.tasks > 0 && Logged(kRpcLog, set.server, "NUV Daemon started.")) {
            ++served;
            EXPECT_EQ(OwnerOf(host->Path("/var/lock/nuv")), "4801:4801");
        } else {
            failed = "status " + std::to_string(status) + "\n" + run.Err();
        }
        if (set.server > 0 && set.tasks > 0)
            Stop(run, set);
    }
    EXPECT_EQ(served, kStarts) << failed;
    EXPECT_EQ(Occurrences(Read(kLog), "it was moved aside to '/var/lock/.nuv."), kStarts);
}

// ---------------------------------------------------------------------------
// Links and foreign directories

TEST_F(NuvdTest, LinksInTheDaemonsDirectoriesAreNeverFollowed)
{
    const std::string victim = "/etc/nuv/victim";
    const std::string victimDir = "/etc/nuv/victim-dir";
    struct Case {
        const char* what;
        std::vector<std::string> links; // planted at these names, to the victim
        int status;
        std::string logged;
        bool starts;
        // A second name of the victim (as the daemon account can make one
        // of any file on the file system) instead of a symbolic link.
        bool hard = false;
    };
    const std::vector<Case> cases = {
        {"at the timestamp", {kTimestamp}, Exited(kStartFailed),
         "Failed to create '" + kTimestamp + "'.", false},
        {"at the lock file", {kLockFile}, Exited(kStartFailed),
         "Failed to open file '" + kLockFile + "'.", false},
        // A log that is not opened ends the start rather than leave a
        // daemon that tells nobody anything.
        {"at the logs", {kLog, kRpcLog}, Exited(kStartFailed),
         "Failed to open file '" + kLog + "'.", false},
        {"a hard link at the timestamp", {kTimestamp}, Exited(kStartFailed),
         "Failed to create '" + kTimestamp + "'.", false, true},
        {"hard links at the logs", {kLog, kRpcLog}, Exited(kStartFailed),
         "Failed to open file '" + kLog + "'.", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host = NewHost();
        WriteFile(host->Path(victim), "victim\n");
        chmod(host->Path(victim).c_str(), 0600);
        mkdir(host->Path("/var/lock/nuv").c_str(), 0755);
        for (const std::string& name : c.links)
            ASSERT_EQ(c.hard ? link(host->Path(victim).c_str(), host->Path(name).c_str())
                             : symlink(victim.c_str(), host->Path(name).c_str()),
                      0)
                << name;

        DaemonRun run(*host, kDaemon);
        EXPECT_EQ(run.WaitEnd(run.starter()), c.status);
        if (c.starts) {
            Stop(run, Started(run));
        } else {
            EXPECT_THAT(run.Err(), HasSubstr(c.logged));
            if (std::find(c.links.begin(), c.links.end(), kLog) == c.links.end()) {
                EXPECT_THAT(Read(kLog), HasSubstr(c.logged));
            }
        }
        EXPECT_EQ(Read(victim), "victim\n");
        EXPECT_EQ(ModeOf(host->Path(victim)), 0600u);
        EXPECT_EQ(OwnerOf(host->Path(victim)), "0:0");
    }

    // The lock directory's parent is open to every local user, who may make
    // its name before the first start after a boot. Root's own link there
    // is refused; what another user made there is moved aside, never
    // followed, and the daemon's own directory made in its place, even a
    // directory whose lock file a process of that user holds.
    const std::string movedAside =
        "'/var/lock/nuv' is owned by uid 4804, not by root or nuvd: it was moved aside to "
        "'/var/lock/.nuv.";
    pid_t holder = -1;
    const struct {
        const char* what;
        std::function<void(DaemonHost&)> plant;
        std::string logged;
        // The start serves, what was planted aside as it was.
        bool moved;
    } foreign[] = {
        {"a link",
         [&](DaemonHost& h) {
             mkdir(h.Path(victimDir).c_str(), 0700);
             symlink(victimDir.c_str(), h.Path("/var/lock/nuv").c_str());
         },
         "Directory '/var/lock/nuv' must be a directory of root or of the daemon account, not a "
         "link.", false},
        {"a user's link",
         [&](DaemonHost& h) {
             mkdir(h.Path(victimDir).c_str(), 0700);
             symlink(victimDir.c_str(), h.Path("/var/lock/nuv").c_str());
             lchown(h.Path("/var/lock/nuv").c_str(), 4804, 4804);
         },
         movedAside, true},
        {"a user's directory",
         [&](DaemonHost& h) {
             mkdir(h.Path("/var/lock/nuv").c_str(), 0777);
             chown(h.Path("/var/lock/nuv").c_str(), 4804, 4804);
             mkdir(h.Path(victimDir).c_str(), 0700);
         },
         movedAside, true},
        {"a user's file",
         [&](DaemonHost& h) {
             WriteFile(h.Path("/var/lock/nuv"), "");
             chown(h.Path("/var/lock/nuv").c_str(), 4804, 4804);
             mkdir(h.Path(victimDir).c_str(), 0700);
         },
         movedAside, true},
        {"a user's directory with its lock file held",
         [&](DaemonHost& h) {
             mkdir(h.Path(victimDir).c_str(), 0700);
             holder = h.StartHelper([](int ready) {
                 if (setgroups(0, nullptr) != 0 || setresgid(4804, 4804, 4804) != 0 ||
                     setresuid(4804, 4804, 4804) != 0 || mkdir("/var/lock/nuv", 0777) != 0)
                     _exit(2);
                 const int fd = open("/var/lock/nuv/nuvd.lock", O_RDWR | O_CREAT, 0644);
                 struct flock whole {};
                 whole.l_type = F_WRLCK;
                 if (fd < 0 || fcntl(fd, F_OFD_SETLK, &whole) != 0)
                     _exit(3);
                 close(ready);
                 for (;;)
                     pause();
             });
         },
         movedAside, true},
        // What cannot be set aside (a user's own mount there, where the
        // machine lets users mount) ends the start with the reason.
        {"a mount on a user's directory",
         [&](DaemonHost& h) {
             mkdir(h.Path(victimDir).c_str(), 0700);
             const pid_t mounter = h.StartHelper([](int ready) {
                 if (mkdir("/var/lock/nuv", 0777) != 0 || chown("/var/lock/nuv", 4804, 4804) != 0 ||
                     mount("user", "/var/lock/nuv", "tmpfs", 0, "uid=4804,gid=4804") != 0)
                     _exit(2);
                 close(ready);
                 for (;;)
                     pause();
             });
             StopHelper(mounter, SIGKILL);
         },
         "Device or resource busy", false},
    };
    for (const auto& f : foreign) {
        SCOPED_TRACE(f.what);
        host = NewHost();
        holder = -1;
        f.plant(*host);
        struct stat planted {};
        ASSERT_EQ(lstat(host->Path("/var/lock/nuv").c_str(), &planted), 0);
        DaemonRun run(*host, kDaemon);
        if (f.moved) {
            const ProcessSet set = Started(run);
            EXPECT_THAT(Read(kLog), HasSubstr(f.logged));
            std::vector<std::string> aside;
            for (const std::string& name : EntryNames(host->Path("/var/lock")))
                if (name.compare(0, 5, ".nuv.") == 0)
                    aside.push_back(name);
            ASSERT_EQ(aside.size(), 1u) << testing::PrintToString(aside);
            struct stat moved {};
            ASSERT_EQ(lstat(host->Path("/var/lock/" + aside[0]).c_str(), &moved), 0);
            EXPECT_EQ(moved.st_ino, planted.st_ino);
            EXPECT_EQ(moved.st_mode, planted.st_mode);
            EXPECT_EQ(OwnerOf(host->Path("/var/lock/" + aside[0])), "4804:4804");
            struct stat own {};
            EXPECT_EQ(lstat(host->Path("/var/lock/nuv").c_str(), &own), 0);
            EXPECT_TRUE(S_ISDIR(own.st_mode));
            EXPECT_EQ(OwnerOf(host->Path("/var/lock/nuv")), "4801:4801");
            Stop(run, set);
        } else {
            EXPECT_EQ(run.WaitEnd(run.starter()), Exited(kError));
            EXPECT_THAT(Read(kLog), HasSubstr(f.logged));
            EXPECT_TRUE(run.Living().empty());
        }
        if (holder > 0)
            StopHelper(holder, SIGKILL);
        EXPECT_EQ(ModeOf(host->Path(victimDir)), 0700u);
        EXPECT_EQ(OwnerOf(host->Path(victimDir)), "0:0");
        EXPECT_TRUE(EntryNames(host->Path(victimDir)).empty());
    }
}

// A directory of another account at the lock directory's name is moved
// aside only while no set runs in it: a set started as another account
// holds its lock there, and a start beside it is refused as before, the
// running set and its directory left as they are. Once that set has ended
// a start moves the directory aside.
TEST_F(NuvdTest, TheLockDirectoryOfARunningSetIsNeverMovedAside)
{
    host->AddAccount("alt", 4805);
    DaemonRun first(*host, {"daemon", "--user=alt", "--group=alt"});
    const ProcessSet set = Started(first);
    ASSERT_GT(set.server, 0) << first.Err();
    ASSERT_EQ(OwnerOf(host->Path("/var/lock/nuv")), "4805:4805");
    // Every other directory given back, so that the lock directory is the
    // one a start as the daemon's account finds another's.
    for (const char* directory :
         {"/var/run/nuv", "/var/log/nuv", "/var/lib/nuv", "/var/lib/nuv/rcache"})
        ASSERT_EQ(chown(host->Path(directory).c_str(), 0, 0), 0) << directory;
    struct stat before {};
    ASSERT_EQ(lstat(host->Path("/var/lock/nuv").c_str(), &before), 0);
    const auto aside = [&] {
        size_t count = 0;
        for (const std::string& name : EntryNames(host->Path("/var/lock")))
            count += name.compare(0, 5, ".nuv.") == 0;
        return count;
    };
    {
        DaemonRun beside(*host, kDaemon);
        EXPECT_EQ(beside.WaitEnd(beside.starter()), Exited(kError));
        EXPECT_THAT(beside.Err(),
                    HasSubstr("Directory '/var/lock/nuv' is owned by alt, not by root or nuvd."));
        EXPECT_TRUE(beside.Living().empty());
    }
    struct stat after {};
    ASSERT_EQ(lstat(host->Path("/var/lock/nuv").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(aside(), 0u);
    EXPECT_FALSE(first.HasEnded(set.server));
    EXPECT_FALSE(first.HasEnded(set.tasks));
    Stop(first, set);

    DaemonRun next(*host, kDaemon);
    const ProcessSet served = Started(next);
    EXPECT_GT(served.server, 0) << next.Err();
    EXPECT_EQ(aside(), 1u);
    EXPECT_EQ(OwnerOf(host->Path("/var/lock/nuv")), "4801:4801");
    Stop(next, served);
}

// ---------------------------------------------------------------------------
// The command line

TEST_F(NuvdTest, UsageAndTheCommonOptionsItDoesNotTake)
{
    DaemonRun help(*host, {"--help"});
    EXPECT_EQ(help.WaitEnd(help.starter()), 0);
    EXPECT_EQ(help.Out(),
              "Usage: nuvd [daemon] [options]\n"
              "If specified command 'daemon' nuvd starts as daemon.\n"
              "Options:\n"
              " --user=user        nuvd daemon user.\n"
              " --group=group      nuvd daemon group.\n"
              " --log-file=file    set path to log file.\n"
              " --log-dest=dests   set log destination, where dests is taken as a set of bits:\n"
              "                      1 - stderr, 2 - syslog, 4 - csvlog.\n"
              " --log-level=level  set log sensitivity:\n"
              "                      0 - Error, 1 - Warning, 2 - Notice, 3 - Info, 4 - Debug, 5 - "
              "Trace.\n"
              " -t, --testparm     check NUV configuration and exit.\n"
              " -V, --version      print version and exit.\n"
              " -?, --help         show help message and exit.\n"
              "\n");

    for (const char* option :
         {"--force", "--verbose", "--forget-admin", "--paranoid", "--pass-file=/etc/nuv/p"}) {
        SCOPED_TRACE(option);
        DaemonRun run(*host, {"daemon", option});
        EXPECT_EQ(run.WaitEnd(run.starter()), Exited(112));
        EXPECT_THAT(run.Out(), HasSubstr("Usage: nuvd [daemon] [options]"));
        EXPECT_TRUE(run.Living().empty());
    }
    EXPECT_THAT(Read(kLog), HasSubstr("Invalid usage of nuvd."));
    EXPECT_EQ(help.Err(), "");
}

// The usage and the version need no core: a host that has not joined, or
// has no settings at all, answers them.
TEST_F(NuvdTest, UsageAndVersionBeforeAJoin)
{
    const std::string usage = "Usage: nuvd [daemon] [options]\n";
    const std::string version = "Version 1.7.37\n";
    const std::pair<const char*, std::string> answers[] = {
        {"--help", usage}, {"-?", usage}, {"--version", version}, {"-V", version}};
    for (const bool hasSettings : {true, false}) {
        host = NewHost();
        const std::string settings = host->Path("/etc/nuv/nuv.conf");
        if (hasSettings)
            WriteFile(settings,
                      "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n");
        else
            std::remove(settings.c_str());
        for (const auto& answer : answers) {
            SCOPED_TRACE(std::string(answer.first) +
                         (hasSettings ? ", not joined" : ", no settings"));
            DaemonRun run(*host, {answer.first});
            EXPECT_EQ(run.WaitEnd(run.starter()), 0) << run.Err();
            EXPECT_THAT(run.Out(), testing::StartsWith(answer.second));
            EXPECT_EQ(run.Err(), "");
        }
    }
}

} // namespace
