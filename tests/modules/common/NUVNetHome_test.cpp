// Network homes over CIFS and NFS: both modules' handlers as the core fires
// them for logins and for the client's stop, with the mount programs'
// stand-ins, the counters of a real nuvd and real PAM handles.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVFd.h"
#include "NUVModuleEntry.h"
#include "NUVProcess.h"
#include "TestModules.h"
#include "NetHomeSandbox.h"

namespace nuvtest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Call = std::vector<std::string>;

const std::string kHome = std::string(kMountDir) + "/bob";

// What sets the two file systems apart, as the tests see it.
struct Kind {
    const char* fs;
    const char* type;
    const char* program;
    const char* counter;
    const char* word;
    // The options for bob (uid 3001, group 2500).
    std::string options;
};

const Kind kKinds[] = {
    {"cifs", "cifs", "mount.cifs", "cifs_cnt_bob", "CIFS",
     "user=bob,uid=3001,gid=2500,sec=krb5i,rw,setuids,perm,soft,iocharset=utf8,nosharesock,"
     "vers=1.0,cruid=3001"},
    {"nfs", "nfs4", "mount.nfs4", "nfs_cnt_bob", "NFS", "user=bob,sec=krb5i,rw,soft"},
};

std::string Told(const Kind& kind, const char* what, const std::string& path = kHome)
{
    return std::string(what) + " " + kind.word + " user home '" + path + "'...";
}

struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner& o) const { return uid == o.uid && gid == o.gid; }
};

Owner OwnerOf(const std::string& path)
{
    struct stat status = {};
    stat(path.c_str(), &status);
    return {status.st_uid, status.st_gid};
}

class NetHomeHandlersTest : public NetHomeTest {
protected:
    void Use(const Kind& kind, std::map<std::string, std::string> settings = {})
    {
        settings.emplace("NETWORK_FS_TYPE", kind.fs);
        StartCore(settings);
    }
};

TEST_F(NetHomeHandlersTest, TwoSessionsShareOneMount)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        // The caller's own, which is not the login's (su of root).
        const ScopedEnv cache("KRB5CCNAME", "FILE:/tmp/krb5cc_0");
        Login first("bob", 3001, 2500, "", "fs1.lab.test");
        Login second("bob", 3001, 2500, "", "fs1.lab.test");
        first.extra.login_ccache = "FILE:/tmp/krb5cc_3001_first";
        second.extra.login_ccache = "FILE:/tmp/krb5cc_3001_second";
        const std::string source =
            kind.fs == std::string("cifs") ? "//fs1.lab.test/bob" : "fs1.lab.test:/bob";

        std::string log;
        EXPECT_TRUE(Fire("MountHome", first, &log));
        EXPECT_EQ(Runs(), (std::vector<Call>{{kind.program, source, kHome, "-o", kind.options}}));
        EXPECT_EQ(ModeOf(kHome), 0750u);
        EXPECT_EQ(OwnerOf(kHome), (Owner{3001, 2500}));
        EXPECT_EQ(ModeOf(kMountDir), 0755u);
        EXPECT_THAT(first.extra.mount_points, ElementsAre(kHome));
        EXPECT_THAT(first.pam.told(), ElementsAre(Told(kind, "Mounting")));
        EXPECT_THAT(log, HasSubstr(Told(kind, "Mounting")));
        EXPECT_EQ(Counter(kind.counter), 1);

        EXPECT_TRUE(Fire("MountHome", second, &log));
        EXPECT_EQ(Runs().size(), 1u);
        EXPECT_THAT(second.pam.told(), ElementsAre(Told(kind, "Reusing")));
        EXPECT_THAT(log, HasSubstr(Told(kind, "Reusing")));
        EXPECT_THAT(second.extra.mount_points, IsEmpty());
        EXPECT_EQ(Counter(kind.counter), 2);

        // Another session still uses it.
        EXPECT_FALSE(Fire("UnMountHome", first));
        EXPECT_EQ(Runs().size(), 1u);
        EXPECT_THAT(first.extra.mount_points, IsEmpty());
        EXPECT_EQ(Counter(kind.counter), 1);

        EXPECT_TRUE(Fire("UnMountHome", second, &log));
        EXPECT_EQ(Runs().back(), (Call{"umount", "-l", "-f", kHome}));
        EXPECT_EQ(Runs().size(), 2u);
        EXPECT_THAT(second.pam.told(),
                    ElementsAre(Told(kind, "Reusing"), Told(kind, "Unmounting")));
        EXPECT_THAT(log, HasSubstr(Told(kind, "Unmounting")));
        EXPECT_FALSE(Exists(kHome));
        EXPECT_EQ(Counter(kind.counter), 0);
        EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
        // Kerberos mounts find the tickets of the login that runs them.
        const RecordingProgramAt& mount =
            kind.fs == std::string("cifs") ? mounts->mountCifs : mounts->mountNfs;
        EXPECT_THAT(mount.Environment(), testing::Contains("KRB5CCNAME=FILE:/tmp/krb5cc_3001_first"));
        EXPECT_THAT(mounts->umount.Environment(),
                    testing::Contains("KRB5CCNAME=FILE:/tmp/krb5cc_3001_second"));
        TearDown();
        SetUp();
    }
}

TEST_F(NetHomeHandlersTest, AMountTheCounterDoesNotKnowIsReusedAndKept)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        Mounted("fs1:/bob " + kHome + " " + kind.type + " rw 0 0");
        Login login("bob", 3001, 2500);
        EXPECT_TRUE(Fire("MountHome", login));
        EXPECT_THAT(login.pam.told(), ElementsAre(Told(kind, "Reusing")));
        EXPECT_EQ(Counter(kind.counter), 2);
        EXPECT_FALSE(Fire("UnMountHome", login));
        EXPECT_EQ(Counter(kind.counter), 1);
        EXPECT_THAT(Runs(), IsEmpty());
        EXPECT_EQ(Table().size(), 2u);
        TearDown();
        SetUp();
    }
}

// Holds the lock that a login of `user` takes around its count and its
// mount or unmount, as another login of the user does, for `ms`; `meanwhile`
// runs before it is let go.
std::thread HoldingTheHomeLock(const std::string& user, int ms,
                               std::function<void()> meanwhile = [] {})
{
    fs::create_directories(kMountDir);
    const std::string path = std::string(kMountDir) + "/.lock@" + user;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    return std::thread([fd, ms, meanwhile] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        meanwhile();
        close(fd);
    });
}

// A login that comes while another login of the user counts and mounts
// waits for it and mounts nothing itself; one held up past the bounded wait
// gives up with a clear error and counts nothing; a count that no mount
// follows is left from sessions that never closed.
TEST_F(NetHomeHandlersTest, ALaterLoginWaitsForTheMountOfAnEarlierOne)
{
    const struct {
        const char* what;
        int counted; // sessions counted before
        int heldMs; // another login holds the user's lock so long; 0 none
        bool appears; // that login's mount shows up meanwhile
        bool fired;
        size_t runs;
        std::vector<std::string> told;
        int after;
        const char* logged; // "" nothing in particular
    } cases[] = {
        {"the earlier login still mounting", 1, 300, true, true, 0, {"Reusing"}, 2, ""},
        {"a count left behind", 3, 0, false, true, 1, {"Mounting"},  1,
         "Invalid count in use counter file"},
        {"the earlier login held up past the wait", 1, 4500, false, false, 0, {}, 1,
         "Gave up waiting 3 seconds for '/run/nuv_home/.lock@bob': another login of user 'bob' "
         "is still mounting or unmounting the home."},
    };
    for (const Kind& kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.fs) + ", " + c.what);
            Use(kind);
            SetCounterTo(kind.counter, c.counted);
            Login login("bob", 3001, 2500);
            std::thread earlier;
            // A hold past the wait (3 s in the tests' build of the module)
            // outlasts it by a margin a busy machine may need to begin the
            // login's wait.
            const int lockWaitMs = 3000;
            const int heldMs =
                c.heldMs <= lockWaitMs
                    ? c.heldMs
                    : lockWaitMs + static_cast<int>(
                                       Scaled(std::chrono::milliseconds(c.heldMs - lockWaitMs))
                                           .count());
            if (heldMs > 0)
                earlier = HoldingTheHomeLock("bob", heldMs, [&] {
                    if (c.appears)
                        Mounted("fs1:/bob " + kHome + " " + kind.type + " rw 0 0");
                });
            std::string log;
            const bool fired = Fire("MountHome", login, &log);
            if (earlier.joinable())
                earlier.join();
            EXPECT_EQ(fired, c.fired) << log;
            EXPECT_EQ(Runs().size(), c.runs);
            std::vector<std::string> told;
            for (const std::string& what : c.told)
                told.push_back(Told(kind, what.c_str()));
            EXPECT_EQ(login.pam.told(), told);
            EXPECT_EQ(Counter(kind.counter), c.after);
            EXPECT_THAT(log, HasSubstr(c.logged));
            if (!*c.logged) {
                EXPECT_THAT(log, Not(HasSubstr("Invalid count in use counter file")));
            }
            TearDown();
            SetUp();
        }
    }
}

// Only a session that counted itself takes itself off the count: the close
// of one whose mount failed, whose home is of another kind or that never
// opened on its handle leaves the home that a later login mounted, and its
// count, to that login.
TEST_F(NetHomeHandlersTest, OnlyASessionThatCountedItselfUncounts)
{
    const struct {
        const char* what;
        const char* homeType; // the first login's
        bool failMount; // its mount fails
        bool opened; // "MountHome" was fired for it
    } cases[] = {
        {"its mount failed", "", true, true},
        {"its home is local", "local", false, true},
        {"it never opened on its handle", "", false, false},
    };
    for (const Kind& kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.fs) + ", " + c.what);
            Use(kind);
            RecordingProgramAt& mounter =
                kind.fs == std::string("cifs") ? mounts->mountCifs : mounts->mountNfs;
            Login first("bob", 3001, 2500, c.homeType);
            if (c.failMount)
                mounter.Fail(kind.options, 32);
            if (c.opened) {
                EXPECT_EQ(Fire("MountHome", first), !c.failMount);
            }
            EXPECT_EQ(Counter(kind.counter), 0);
            mounter.Succeed();

            Login second("bob", 3001, 2500);
            ASSERT_TRUE(Fire("MountHome", second));
            EXPECT_EQ(Counter(kind.counter), 1);
            const size_t runs = Runs().size();

            EXPECT_TRUE(Fire("UnMountHome", first));
            EXPECT_EQ(Runs().size(), runs);
            EXPECT_THAT(Table(), testing::Contains(HasSubstr(" " + kHome + " " + kind.type + " ")));
            EXPECT_TRUE(fs::is_directory(kHome));
            EXPECT_EQ(Counter(kind.counter), 1);
            EXPECT_THAT(second.extra.mount_points, ElementsAre(kHome));

            // The later login's own close is the last.
            EXPECT_TRUE(Fire("UnMountHome", second));
            EXPECT_EQ(Runs().back(), (Call{"umount", "-l", "-f", kHome}));
            EXPECT_EQ(Counter(kind.counter), 0);
            // A second close of the same session finds nothing of its own.
            Mounted("fs1:/bob " + kHome + " " + kind.type + " rw 0 0");
            SetCounterTo(kind.counter, 1);
            EXPECT_TRUE(Fire("UnMountHome", second));
            EXPECT_EQ(Counter(kind.counter), 1);
            TearDown();
            SetUp();
        }
    }
}

// The last session's logout, its unmount slowed to a second, in a child; a
// login of the same user meanwhile: the home is mounted for that login
// once the unmount is over, and the counter counts it alone.
TEST_F(NetHomeHandlersTest, ALoginDuringTheLastLogoutKeepsItsHome)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        mounts.reset();
        mounts = std::make_unique<MountStandIns>(1);
        Login first("bob", 3001, 2500);
        ASSERT_TRUE(Fire("MountHome", first));
        std::fflush(nullptr);
        const pid_t closing = fork();
        ASSERT_GE(closing, 0);
        if (closing == 0)
            _exit(Fire("UnMountHome", first) ? 0 : 1);
        EXPECT_TRUE(WaitUntil([&] { return !mounts->umount.Calls().empty(); },
                              nuvtest::kBusyMachineSeconds));
        Login second("bob", 3001, 2500);
        std::string log;
        EXPECT_TRUE(Fire("MountHome", second, &log)) << log;
        int status = 0;
        ASSERT_EQ(waitpid(closing, &status, 0), closing);
        EXPECT_EQ(ExitCode(status), 0);
        EXPECT_THAT(second.pam.told(), ElementsAre(Told(kind, "Mounting")));
        EXPECT_THAT(Table(), testing::Contains(HasSubstr(" " + kHome + " " + kind.type + " ")));
        EXPECT_THAT(second.extra.mount_points, ElementsAre(kHome));
        EXPECT_EQ(Counter(kind.counter), 1);
        TearDown();
        SetUp();
    }
}

// The lines of the stand-ins' table that mount something on bob's home.
size_t MountsOnTheHome(const std::vector<std::string>& table, const Kind& kind)
{
    const std::string mount = " " + kHome + " " + kind.type + " ";
    return static_cast<size_t>(std::count_if(
        table.begin(), table.end(),
        [&](const std::string& line) { return line.find(mount) != std::string::npos; }));
}

// Whether the process `pid` has the file `path` open.
bool HasOpen(pid_t pid, const std::string& path)
{
    std::error_code error;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : fs::directory_iterator(dir, error))
        if (fs::read_symlink(entry.path(), error) == path)
            return true;
    return false;
}

// Two logins of one user that came while the lock was taken both wait for
// the lock file they opened. The first to get it writes the new mount's
// stamp, which replaces the file, and mounts: the second, handed the lock of
// the file that lost its name, waits on for the one that took it, and
// reuses the mount once it is made.
TEST_F(NetHomeHandlersTest, LoginsWaitingForAReplacedLockFileWaitForItsSuccessor)
{
    const std::string lockFile = std::string(kMountDir) + "/.lock@bob";
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        // The second waits on the file that took the name while the first
        // mounts: long enough to be waited for, short beside the lock's wait,
        // which also holds the logins' start and the stand-in's on a busy
        // machine.
        mounts->SlowNext("mount", 0.5, true);
        fs::create_directories(kMountDir);
        const int held = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        // The logins start at once, when the pipe closes, so that both wait
        // well within the lock's wait (3 s in the tests' build).
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        // Each login tells by its exit code what it was told.
        enum { kMounted = 10, kReused = 11, kOther = 12 };
        std::fflush(nullptr);
        pid_t logins[2];
        for (pid_t& pid : logins) {
            pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(held); // the lock stays the test's
                close(go[1]);
                Login login("bob", 3001, 2500);
                char byte;
                while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
                }
                if (!Fire("MountHome", login))
                    _exit(kOther);
                const auto told = login.pam.told();
                _exit(told == std::vector<std::string>{Told(kind, "Mounting")}  ? kMounted
                      : told == std::vector<std::string>{Told(kind, "Reusing")} ? kReused
                                                                                 : kOther);
            }
        }
        close(go[0]);
        close(go[1]);
        for (pid_t pid : logins)
            EXPECT_TRUE(WaitUntil([&] { return HasOpen(pid, lockFile) || ProcessEnded(pid); },
                                  kBusyMachineSeconds));
        close(held);
        std::vector<int> codes;
        for (pid_t pid : logins) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            codes.push_back(ExitCode(status));
        }
        std::sort(codes.begin(), codes.end());
        EXPECT_THAT(codes, ElementsAre(kMounted, kReused));
        EXPECT_EQ(Runs().size(), 1u);
        EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
        EXPECT_EQ(Counter(kind.counter), 2);
        TearDown();
        SetUp();
    }
}

// A mount program that hangs past its (lowered) limit is ended before its
// login gives up: it mounts nothing later for no session, a second login
// that waited meanwhile mounts the home once, and after that login's logout
// nothing is mounted and nothing counted.
TEST_F(NetHomeHandlersTest, AMountProgramPastItsLimitIsEndedBeforeItsLoginGivesUp)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        // What a busy machine may take to start the stand-in, in polls of
        // 10 ms; the stand-in hangs past that limit and its grace.
        const int limitSeconds = ScaledSeconds(5);
        NUV::execPollBudget = limitSeconds * 100;
        mounts->SlowNext("mount", limitSeconds + 10, true);
        const TempDir logs;
        Login first("bob", 3001, 2500);
        std::fflush(nullptr);
        const pid_t giving = fork();
        ASSERT_GE(giving, 0);
        if (giving == 0) {
            std::string log;
            const bool fired = Fire("MountHome", first, &log);
            WriteFile(logs / "first", log);
            _exit(fired ? 0 : 1);
        }
        ASSERT_TRUE(WaitUntil([&] { return mounts->SlowedCall("mount") != 0; },
                              kBusyMachineSeconds));
        // The second login waits for the lock at most 3 s: it comes no
        // sooner than half a second before the first login's limit is over
        // (it began before the stand-in was seen), so that its wait
        // outlasts the first login however long the stand-in took to start.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                      std::chrono::seconds(limitSeconds) -
                                      std::chrono::milliseconds(500));
        NUV::execPollBudget = 6000; // this login's own mount has its time
        Login second("bob", 3001, 2500);
        std::string log;
        EXPECT_TRUE(Fire("MountHome", second, &log)) << log;
        int status = 0;
        ASSERT_EQ(waitpid(giving, &status, 0), giving);
        EXPECT_EQ(ExitCode(status), 1) << "the first login gave up";
        EXPECT_THAT(ReadFile(logs / "first"),
                    HasSubstr("': stopped at its time limit."));
        const pid_t hung = mounts->SlowedCall("mount");
        EXPECT_TRUE(ProcessEnded(hung)) << "ended before its login gave up";
        // Left alone, it would have mounted once its wait was over.
        EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(hung); }, kBusyMachineSeconds));
        EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
        EXPECT_THAT(second.pam.told(), ElementsAre(Told(kind, "Mounting")));
        EXPECT_THAT(second.extra.mount_points, ElementsAre(kHome));
        EXPECT_EQ(Counter(kind.counter), 1);

        EXPECT_TRUE(Fire("UnMountHome", second));
        EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
        EXPECT_EQ(Counter(kind.counter), 0);
        TearDown();
        SetUp();
    }
}

// A login ended from its terminal while its mount or last unmount program
// hangs (su opens and closes the session in the terminal's foreground
// group, leading it, without a handler of its own, and a Ctrl-C ends it
// there) takes the program with it. Nothing is mounted for nobody
// afterwards, and a home its logout left mounted is nobody's: a later login
// counts and mounts the home as if that login had never come, and its
// logout leaves nothing mounted. So does a login that su opened for a user
// who ran it.
TEST_F(NetHomeHandlersTest, ALoginEndedFromItsTerminalLeavesNoMountBehind)
{
    const ProcessIds root = {0, 0, 0, 0};
    const struct {
        const char* what;
        const char* program; // the one that hangs
        const char* trigger; // fired by the login that is ended
        size_t left;         // mounts on the home once it is ended
        ProcessIds caller;   // of the login that is ended
    } cases[] = {
        {"while it mounts", "mount", "MountHome", 0, root},
        {"while its logout unmounts", "umount", "UnMountHome", 1, root},
        {"su of a user, while it mounts", "mount", "MountHome", 0, kSuOfNobody},
        {"su of a user, while its logout unmounts", "umount", "UnMountHome", 1, kSuOfNobody},
    };
    for (const Kind& kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.fs) + ", " + c.what);
            Use(kind);
            Login first("bob", 3001, 2500);
            if (std::string(c.trigger) == "UnMountHome") {
                ASSERT_TRUE(Fire("MountHome", first));
            }
            mounts->SlowNext(c.program, 3, true);
            std::fflush(nullptr);
            const pid_t login = fork();
            ASSERT_GE(login, 0);
            if (login == 0) {
                setpgid(0, 0);
                signal(SIGINT, SIG_DFL);
                _exit(TakeIds(c.caller) && Fire(c.trigger, first) ? 0 : 1);
            }
            setpgid(login, login);
            ASSERT_TRUE(WaitUntil([&] { return mounts->SlowedCall(c.program) != 0; },
                                  kBusyMachineSeconds));
            const pid_t hung = mounts->SlowedCall(c.program);
            ASSERT_EQ(kill(-login, SIGINT), 0);
            int status = 0;
            ASSERT_EQ(waitpid(login, &status, 0), login);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
            // Left alone, it does its work once its wait is over, and then
            // ends.
            EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(hung); }, kBusyMachineSeconds));
            EXPECT_EQ(MountsOnTheHome(Table(), kind), c.left);

            Login later("bob", 3001, 2500);
            std::string log;
            EXPECT_TRUE(Fire("MountHome", later, &log)) << log;
            EXPECT_THAT(later.pam.told(), ElementsAre(Told(kind, "Mounting")));
            EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
            EXPECT_TRUE(Fire("UnMountHome", later));
            EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
            EXPECT_EQ(Counter(kind.counter), 0);
            TearDown();
            SetUp();
        }
    }
}

// A program stopped at its limit may have done its work before it hung:
// the mount table read again decides. A home it mounted is counted for the
// login, a home it unmounted is gone with its count. The limit is what a
// busy machine needs to start the stand-in and let it work.
TEST_F(NetHomeHandlersTest, AfterAProgramStoppedAtItsLimitTheMountTableDecides)
{
    const auto hanging = [this](const std::string& program) {
        mounts->SlowNext(program, 60, false);
        // Five seconds in polls of 10 ms.
        NUV::execPollBudget = static_cast<int>(Scaled(5.0) * 100);
    };
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        for (const char* program : {"mount", "umount"}) {
            SCOPED_TRACE(std::string(program) + " hangs once it has done its work");
            Use(kind);
            Login login("bob", 3001, 2500);
            std::string log;
            if (program == std::string("mount"))
                hanging(program);
            EXPECT_TRUE(Fire("MountHome", login, &log)) << log;
            NUV::execPollBudget = 6000;
            EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
            EXPECT_THAT(login.extra.mount_points, ElementsAre(kHome));
            EXPECT_EQ(Counter(kind.counter), 1);

            if (program == std::string("umount"))
                hanging(program);
            std::string closing;
            EXPECT_TRUE(Fire("UnMountHome", login, &closing)) << closing;
            EXPECT_THAT(log + closing, HasSubstr("': stopped at its time limit."));
            EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
            EXPECT_THAT(login.extra.mount_points, IsEmpty());
            EXPECT_EQ(Counter(kind.counter), 0);
            const pid_t hung = mounts->SlowedCall(program);
            EXPECT_TRUE(hung != 0 && ProcessEnded(hung));
            TearDown();
            SetUp();
        }
    }
}

// The client's stop unmounts the homes while their sessions stay open, and
// its start may restart the daemon that keeps the counters (a client host)
// or not (a domain server). A login after the start mounts the home anew;
// the sessions of before find nothing of their own to give back at their
// logout, and the new login's home stays until its own logout.
TEST_F(NetHomeHandlersTest, SessionsOfBeforeAClientStopLeaveTheHomeOfALoginAfterIt)
{
    for (const Kind& kind : kKinds) {
        for (bool restarted : {false, true}) {
            SCOPED_TRACE(std::string(kind.fs) +
                         (restarted ? ", the daemon started again" : ", the daemon kept running"));
            Use(kind);
            Login before("bob", 3001, 2500);
            Login alsoBefore("bob", 3001, 2500);
            ASSERT_TRUE(Fire("MountHome", before));
            ASSERT_TRUE(Fire("MountHome", alsoBefore));
            ASSERT_EQ(Counter(kind.counter), 2);
            EXPECT_TRUE(UnmountAll());
            EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
            EXPECT_EQ(Counter(kind.counter), 0);
            if (restarted)
                StartDaemon();

            Login after("bob", 3001, 2500);
            std::string log;
            EXPECT_TRUE(Fire("MountHome", after, &log));
            EXPECT_THAT(after.pam.told(), ElementsAre(Told(kind, "Mounting")));
            EXPECT_THAT(log, Not(HasSubstr("Invalid count in use counter file")));
            EXPECT_EQ(Counter(kind.counter), 1);
            const size_t runs = Runs().size();

            for (Login* old : {&before, &alsoBefore}) {
                EXPECT_TRUE(Fire("UnMountHome", *old));
                EXPECT_EQ(Runs().size(), runs) << "nothing unmounted";
                EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
                EXPECT_EQ(Counter(kind.counter), 1);
                EXPECT_THAT(old->extra.mount_points, IsEmpty());
                EXPECT_THAT(old->extra.counted_homes, IsEmpty());
            }
            EXPECT_TRUE(Fire("UnMountHome", after));
            EXPECT_EQ(Runs().back(), (Call{"umount", "-l", "-f", kHome}));
            EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
            EXPECT_EQ(Counter(kind.counter), 0);
            TearDown();
            SetUp();
        }
    }
}

// A close that cannot take the session off the count (another login holds
// the user's lock past the wait, or the daemon does not answer) keeps its
// count in the record: a later close of the record takes it and unmounts
// the home it was the last to use.
TEST_F(NetHomeHandlersTest, ACloseThatCouldNotTakeItsCountLeavesItTakeable)
{
    const struct {
        const char* what;
        bool lockHeld; // else the daemon is silent
        const char* logged;
    } cases[] = {
        {"another login holds the lock past the wait", true, "Gave up waiting 3 seconds"},
        {"the daemon is silent", false, "Failed to execute local command 'lpc-inc-counter:"},
    };
    for (const Kind& kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.fs) + ", " + c.what);
            Use(kind);
            Login login("bob", 3001, 2500);
            ASSERT_TRUE(Fire("MountHome", login));
            std::thread holder;
            // The lock is held until the close has given up its wait,
            // however late that wait began: closing `given[1]` lets it go.
            int given[2];
            ASSERT_EQ(pipe2(given, O_CLOEXEC), 0);
            if (c.lockHeld)
                holder = HoldingTheHomeLock("bob", 0, [&given] {
                    char byte;
                    while (read(given[0], &byte, 1) > 0) {
                    }
                });
            else
                daemon->Stop();
            std::string log;
            EXPECT_FALSE(Fire("UnMountHome", login, &log));
            EXPECT_THAT(log, HasSubstr(c.logged));
            close(given[1]);
            if (holder.joinable())
                holder.join();
            close(given[0]);
            if (!c.lockHeld)
                StartDaemon();
            EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
            EXPECT_EQ(login.extra.counted_homes.size(), 1u);

            EXPECT_TRUE(Fire("UnMountHome", login, &log)) << log;
            EXPECT_EQ(Runs().back(), (Call{"umount", "-l", "-f", kHome}));
            EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
            EXPECT_EQ(Counter(kind.counter), 0);
            EXPECT_THAT(login.extra.counted_homes, IsEmpty());
            TearDown();
            SetUp();
        }
    }
}

// The last logout's unmount fails and leaves the home mounted with a count
// of one that is nobody's: the next login tries the unmount again before it
// mounts, and where that fails too, it counts itself alone, so that its own
// logout is the last and tries once more.
TEST_F(NetHomeHandlersTest, ALastUnmountThatFailedIsTriedAgain)
{
    const struct {
        const char* what;
        bool failsAtTheLogin; // the unmount fails when the next login tries it
        std::vector<std::string> told;
    } cases[] = {
        {"by the next login", false, {"Mounting", "Unmounting"}},
        {"by the next login's logout", true, {"Reusing", "Unmounting"}},
    };
    for (const Kind& kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.fs) + ", " + c.what);
            Use(kind);
            Login first("bob", 3001, 2500);
            ASSERT_TRUE(Fire("MountHome", first));
            mounts->umount.Fail(kHome, 1);
            EXPECT_FALSE(Fire("UnMountHome", first));
            EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
            EXPECT_EQ(Counter(kind.counter), 1);

            if (!c.failsAtTheLogin)
                mounts->umount.Succeed();
            Login next("bob", 3001, 2500);
            std::string log;
            EXPECT_TRUE(Fire("MountHome", next, &log)) << log;
            EXPECT_EQ(MountsOnTheHome(Table(), kind), 1u);
            EXPECT_EQ(Counter(kind.counter), 1);
            mounts->umount.Succeed();
            EXPECT_TRUE(Fire("UnMountHome", next, &log)) << log;
            std::vector<std::string> told;
            for (const std::string& what : c.told)
                told.push_back(Told(kind, what.c_str()));
            EXPECT_EQ(next.pam.told(), told);
            EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
            EXPECT_EQ(Counter(kind.counter), 0);
            EXPECT_FALSE(Exists(kHome));
            TearDown();
            SetUp();
        }
    }
}

// The lock file of a user's logins holds the stamps of the user's mounts.
// A login replaces it whole: a reader beside logins that mount the home
// anew, again and again, finds the stamps of before or of after, never an
// empty or partly written file; a stamp of the other file system, in the
// file as the module wrote it before, stays.
TEST_F(NetHomeHandlersTest, TheLockFileIsNeverSeenHalfWritten)
{
    Use(kKinds[0]);
    const std::string lockFile = std::string(kMountDir) + "/.lock@bob";
    const std::string nfsStamp = "nfs_cnt_bob 00112233445566778899aabb\n";
    fs::create_directories(kMountDir);
    WriteFile(lockFile, nfsStamp);
    chmod(lockFile.c_str(), 0600);
    // A last logout marks its unmount while it runs.
    const std::regex whole(
        "(cifs_cnt_bob ([0-9a-f]{24})\n(cifs_cnt_bob@unmount-failed \\2\n)?)?" + nfsStamp);

    std::atomic<bool> writing{true};
    std::vector<std::string> seen; // texts that are not whole
    long reads = 0;
    std::thread reader([&] {
        while (writing) {
            const std::string text = ReadFile(lockFile);
            ++reads;
            if (!std::regex_match(text, whole) && seen.size() < 5)
                seen.push_back(text);
        }
    });
    for (int i = 0; i < 30; ++i) {
        Login login("bob", 3001, 2500);
        ASSERT_TRUE(Fire("MountHome", login));
        ASSERT_TRUE(Fire("UnMountHome", login));
    }
    writing = false;
    reader.join();
    EXPECT_THAT(seen, IsEmpty());
    EXPECT_GT(reads, 100);
    EXPECT_TRUE(std::regex_match(ReadFile(lockFile), whole)) << ReadFile(lockFile);
    EXPECT_EQ(ModeOf(lockFile), 0600u);
}

// su that a user ran opens the login as root by its effective user id
// only: the mount programs, which refuse a user (so do the stand-ins), run
// for it as root all the same. The home is mounted, and unmounted at the
// logout.
TEST_F(NetHomeHandlersTest, ALoginThatSuOfAUserOpenedMountsAndUnmountsTheHome)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        EXPECT_EQ(OutputOfChild([&] {
                      if (!TakeIds(kSuOfNobody))
                          return std::string("the caller's ids not taken");
                      Login login("bob", 3001, 2500);
                      std::string log;
                      if (!Fire("MountHome", login, &log) || MountsOnTheHome(Table(), kind) != 1)
                          return "not mounted: " + log;
                      if (!Fire("UnMountHome", login, &log))
                          return "not unmounted: " + log;
                      return std::string("mounted and unmounted");
                  }),
                  "mounted and unmounted");
        const std::vector<Call> runs = Runs();
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0][0], kind.program);
        EXPECT_EQ(runs[1], (Call{"umount", "-l", "-f", kHome}));
        EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
        EXPECT_EQ(Counter(kind.counter), 0);
        TearDown();
        SetUp();
    }
}

// Starts a login of bob that is killed as it creates the file that is to
// replace the lock file: fanotify holds that open until the test has killed
// it. Whether the login was killed there.
bool LoginKilledReplacingTheLockFile(const std::function<bool()>& login)
{
    const NUV::CFd watch(fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    if (watch.get() < 0 || fanotify_mark(watch.get(), FAN_MARK_ADD,
                                         FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                         kMountDir) != 0) {
        ADD_FAILURE() << "fanotify: " << std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(login() ? 0 : 1);
    const std::string temporary = "..lock@bob.";
    bool killed = false;
    const auto until = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(
                                                              kBusyMachineSeconds));
    while (pid > 0 && !killed && !ProcessEnded(pid) && std::chrono::steady_clock::now() < until) {
        pollfd ready = {watch.get(), POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        fanotify_event_metadata events[16];
        ssize_t got = read(watch.get(), events, sizeof events);
        for (const fanotify_event_metadata* event = events; FAN_EVENT_OK(event, got);
             event = FAN_EVENT_NEXT(event, got)) {
            if (event->fd < 0)
                continue;
            std::error_code error;
            const std::string name =
                fs::read_symlink("/proc/self/fd/" + std::to_string(event->fd), error)
                    .filename();
            if (event->pid == pid && name.rfind(temporary, 0) == 0) {
                kill(pid, SIGKILL);
                killed = true;
            }
            const fanotify_response answer = {event->fd, FAN_ALLOW};
            (void)!write(watch.get(), &answer, sizeof answer);
            close(event->fd);
        }
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) != pid)
        return false;
    return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A login killed while it replaces the lock file (its user can kill their
// su at will) leaves the new file behind under a temporary name. The next
// login that replaces the file removes what killed ones left: after four
// such logins, a whole login and logout leave none.
TEST_F(NetHomeHandlersTest, LoginsKilledWhileTheyReplaceTheLockFileLeaveNothingBehind)
{
    Use(kKinds[0]);
    fs::create_directories(kMountDir);
    const auto temporaries = [] {
        std::vector<std::string> found;
        for (const std::string& name : EntryNames(kMountDir))
            if (name.rfind("..lock@bob.", 0) == 0)
                found.push_back(name);
        return found;
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("login " + std::to_string(i + 1));
        ASSERT_TRUE(LoginKilledReplacingTheLockFile([this] {
            Login login("bob", 3001, 2500);
            return Fire("MountHome", login);
        }));
        EXPECT_THAT(temporaries(), Not(IsEmpty()));
    }
    Login login("bob", 3001, 2500);
    std::string log;
    EXPECT_TRUE(Fire("MountHome", login, &log)) << log;
    EXPECT_THAT(login.pam.told(), ElementsAre(Told(kKinds[0], "Mounting")));
    EXPECT_TRUE(Fire("UnMountHome", login, &log)) << log;
    EXPECT_THAT(temporaries(), IsEmpty());
    EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0"));
    EXPECT_EQ(Counter(kKinds[0].counter), 0);
}

// A stamp that cannot be written (the mount directory's file system is
// full) fails the login's count, loudly: no session is counted in a mount
// that its logout could not tell from the next, and none is mounted.
TEST_F(NetHomeHandlersTest, AStampThatCannotBeWrittenFailsTheCount)
{
    const struct {
        const char* what;
        bool mounted; // the home is mounted already, without a stamp
        int after;    // the counter afterwards
    } cases[] = {
        {"a home to mount", false, 0},
        // Mounted before the counter knew of it: a session of before.
        {"a mounted home", true, 1},
    };
    for (const Kind& kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind.fs) + ", " + c.what);
            Use(kind);
            fs::create_directories(kMountDir);
            ASSERT_EQ(mount("tmpfs", kMountDir, "tmpfs", 0, "size=16k"), 0);
            {
                const AtScopeExit unmount([] { umount(kMountDir); });
                {
                    // The space goes to another file.
                    std::ofstream filler(std::string(kMountDir) + "/filler", std::ios::binary);
                    const std::string block(1024, 'x');
                    for (int i = 0; i < 64 && filler.write(block.data(), block.size()).flush();
                         ++i) {
                    }
                }
                if (c.mounted)
                    Mounted("fs1:/bob " + kHome + " " + kind.type + " rw 0 0");
                Login login("bob", 3001, 2500);
                std::string log;
                EXPECT_FALSE(Fire("MountHome", login, &log));
                EXPECT_THAT(log, HasSubstr("Failed to save file '" + std::string(kMountDir) +
                                           "/.lock@bob'."));
                EXPECT_THAT(Runs(), IsEmpty());
                EXPECT_EQ(MountsOnTheHome(Table(), kind), c.mounted ? 1u : 0u);
                EXPECT_EQ(Counter(kind.counter), c.after);
                EXPECT_THAT(login.extra.counted_homes, IsEmpty());
                EXPECT_THAT(login.extra.mount_points, IsEmpty());
            }
            TearDown();
            SetUp();
        }
    }
}

// The login record as the login module laid it out before its layout had
// a size and a mark: what a login process that loaded the login module
// before an upgrade hands to the modules loaded after it.
struct FirstLayoutRecord {
    std::shared_ptr<NUV::CNUVConnection> connection;
    std::string user_name;
    std::string home_dir;
    std::string home_type;
    std::string home_server;
    uid_t uid = 0;
    gid_t gid = 0;
    nuv_string_list mount_points;
    nuv_string_list counted_homes;
    int pam_options = 0;
    pam_handle_t* pamh = nullptr;
    void* reserved = nullptr;
    NUV::INUVCore* core = nullptr;
    bool client_on = false;
    bool server_unavailable = false;
    bool host_disabled = true;
    bool user_locked = true;
    bool host_allowed = false;
    int ngroups = 0;
    gid_t* groups = nullptr;
};

TEST_F(NetHomeHandlersTest, ARecordOfTheFirstLayoutIsRefused)
{
    int stand = 0; // where a record's connection points, never used
    for (const Kind& kind : kKinds) {
        for (bool connected : {false, true}) {
            SCOPED_TRACE(std::string(kind.fs) + (connected ? ", connected" : ", no connection"));
            Use(kind);
            PamHandle pam("nuv-net-home", "bob");
            FirstLayoutRecord old;
            old.user_name = "bob";
            old.home_dir = "/run/home/bob";
            old.uid = 3001;
            old.gid = 2500;
            old.pamh = pam.get();
            old.core = core.get();
            if (connected)
                old.connection.reset(reinterpret_cast<NUV::CNUVConnection*>(&stand),
                                     [](NUV::CNUVConnection*) {});
            const auto fire = [&](const char* trigger) {
                bool fired = true;
                std::string log = StderrOf([&] {
                    pam.Run([&](pam_handle_t*) {
                        fired = core->TriggerAction(trigger, core->hostName(), nullptr, &old);
                    });
                });
                EXPECT_FALSE(fired) << trigger;
                EXPECT_THAT(log, HasSubstr("has a layout this module does not know: refused."))
                    << trigger;
            };
            fire("MountHome");
            EXPECT_THAT(Runs(), IsEmpty());
            EXPECT_EQ(Counter(kind.counter), 0);
            EXPECT_THAT(old.mount_points, IsEmpty());
            EXPECT_THAT(old.counted_homes, IsEmpty());

            // Its close leaves the home of a login of this layout alone.
            Login login("bob", 3001, 2500);
            ASSERT_TRUE(Fire("MountHome", login));
            old.counted_homes = {kind.counter};
            old.mount_points = {kHome};
            fire("UnMountHome");
            EXPECT_EQ(Runs().size(), 1u);
            EXPECT_EQ(Counter(kind.counter), 1);
            TearDown();
            SetUp();
        }
    }
}

TEST_F(NetHomeHandlersTest, TheSourceNamesTheHomeServerOrTheDomainsServer)
{
    struct Case {
        const char* fs;
        const char* server;
        const char* useDns;
        const char* source;
    };
    const Case cases[] = {
        {"cifs", "", "0", "//dc1.lab.test/bob"},
        {"cifs", "", "1", "//_cifs_tcp/bob"},
        {"nfs", "", "1", "dc1.lab.test:/bob"},
        {"nfs", "fs1.lab.test", "0", "fs1.lab.test:/bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fs) + " '" + c.server + "' " + c.useDns);
        StartCore({{"NETWORK_FS_TYPE", c.fs}, {"USE_DNS", c.useDns}});
        Login login("bob", 3001, 2500, c.fs, c.server);
        EXPECT_TRUE(Fire("MountHome", login));
        ASSERT_EQ(Runs().size(), 1u);
        EXPECT_EQ(Runs()[0][1], c.source);
        TearDown();
        SetUp();
    }
}

// Each module mounts only homes of its own file system, and only on a host
// that uses it.
TEST_F(NetHomeHandlersTest, HomesOfAnotherFileSystemAreLeftAlone)
{
    struct Case {
        const char* hostFs;
        const char* homeType;
        const char* mounter; // "" none
    };
    const Case cases[] = {
        {"nfs", "", "mount.nfs4"},   {"cifs", "", "mount.cifs"},  {"cifs", "nfs", ""},
        {"nfs", "cifs", ""},         {"local", "", ""},           {"cifs", "local", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hostFs) + " " + c.homeType);
        StartCore({{"NETWORK_FS_TYPE", c.hostFs}});
        Login login("bob", 3001, 2500, c.homeType);
        EXPECT_TRUE(Fire("MountHome", login));
        std::vector<std::string> programs;
        for (const Call& call : Runs())
            programs.push_back(call[0]);
        EXPECT_EQ(programs, *c.mounter ? std::vector<std::string>{c.mounter}
                                       : std::vector<std::string>{});
        TearDown();
        SetUp();
    }
    // A host of NFS homes leaves a CIFS mount on the stop.
    StartCore({{"NETWORK_FS_TYPE", "nfs"}});
    Mounted("//fs1/bob " + kHome + " cifs rw 0 0");
    EXPECT_TRUE(UnmountAll());
    EXPECT_THAT(Runs(), IsEmpty());
}

TEST_F(NetHomeHandlersTest, NamesThatAreNoPathComponentOrHostNameAreRefused)
{
    struct Case {
        const char* user;
        const char* server;
        const char* reason;
    };
    const Case cases[] = {
        {"a b", "", "Incorrect path '/run/nuv_home/a b'."},
        // The per-user lock's name holds "@".
        {".lock@bob", "", "Incorrect path '/run/nuv_home/.lock@bob'."},
        {".", "", "Invalid user name or user home path."},
        {"..", "", "Invalid user name or user home path."},
        {"x/y", "", "Invalid user name or user home path."},
        {"bob", "x'y", "x'y"},
        {"bob", "fs1;reboot", "fs1;reboot"},
    };
    for (const Kind& kind : kKinds)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.fs) + " " + c.user + " " + c.server);
            Use(kind);
            Login login(c.user, 3001, 2500, "", c.server);
            std::string log;
            EXPECT_FALSE(Fire("MountHome", login, &log));
            EXPECT_THAT(log, HasSubstr(c.reason));
            EXPECT_THAT(Runs(), IsEmpty());
            EXPECT_FALSE(Exists(kMountDir));
            EXPECT_THAT(login.extra.mount_points, IsEmpty());
            TearDown();
            SetUp();
        }
}

TEST_F(NetHomeHandlersTest, AFailedMountOrUnmountKeepsWhatItFound)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        Login login("bob", 3001, 2500);
        (kind.fs == std::string("cifs") ? mounts->mountCifs : mounts->mountNfs)
            .Fail(kind.options, 32);
        std::string log;
        EXPECT_FALSE(Fire("MountHome", login, &log));
        EXPECT_THAT(log, HasSubstr(std::string("Failed to mount ") + kind.word + " user home '" +
                                   kHome + "':8192."));
        EXPECT_TRUE(fs::is_directory(kHome));
        EXPECT_EQ(Counter(kind.counter), 0);
        EXPECT_THAT(login.extra.mount_points, IsEmpty());

        // Mounted by another login, the last; its unmount fails.
        (kind.fs == std::string("cifs") ? mounts->mountCifs : mounts->mountNfs).Succeed();
        Login other("bob", 3001, 2500);
        ASSERT_TRUE(Fire("MountHome", other));
        EXPECT_EQ(Counter(kind.counter), 1);
        mounts->umount.Fail(kHome, 1);
        EXPECT_FALSE(Fire("UnMountHome", other, &log));
        EXPECT_THAT(log, HasSubstr(std::string("Failed to unmount ") + kind.word +
                                   " user home '" + kHome + "':256."));
        EXPECT_TRUE(fs::is_directory(kHome));
        EXPECT_EQ(Counter(kind.counter), 1);
        EXPECT_EQ(Table().size(), 2u);
        TearDown();
        SetUp();
    }
}

TEST_F(NetHomeHandlersTest, WithoutTheLocalDaemonNothingIsMounted)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        daemon->Stop();
        Login login("bob", 3001, 2500);
        std::string log;
        EXPECT_FALSE(Fire("MountHome", login, &log));
        // The first call to the daemon is the session's count of itself.
        EXPECT_THAT(log, HasSubstr(std::string("Failed to execute local command "
                                               "'lpc-inc-counter:") +
                                   kind.counter + ":1'"));
        EXPECT_THAT(Runs(), IsEmpty());
        EXPECT_FALSE(Exists(kHome));
        TearDown();
        SetUp();
    }
}

// A helper of this test's session working in `dir`; its pid.
pid_t WorkingIn(const std::string& dir)
{
    return StartHelper([dir](int ready) {
        if (chdir(dir.c_str()) != 0)
            _exit(1);
        close(ready);
        while (true)
            pause();
    });
}

// Whether the helper was ended before this call (by anything but the
// SIGKILL this call sends).
bool WasEnded(pid_t pid)
{
    const int status = StopHelper(pid, SIGKILL);
    return !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(NetHomeHandlersTest, TheLastCloseEndsTheSessionsProcessesInTheHome)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        Login login("bob", 3001, 2500);
        fs::create_directories(login.extra.home_dir);
        ASSERT_TRUE(Fire("MountHome", login));
        const pid_t inHome = WorkingIn(login.extra.home_dir);
        const pid_t inMount = WorkingIn(kHome);
        EXPECT_TRUE(Fire("UnMountHome", login));
        EXPECT_TRUE(WasEnded(inMount));
        // Only CIFS homes are reached through the home directory.
        EXPECT_EQ(WasEnded(inHome), kind.fs == std::string("cifs"));
        TearDown();
        SetUp();
    }
}

TEST_F(NetHomeHandlersTest, StoppingUnmountsEveryHomeBelowTheMountDirectory)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        const std::string dir = kMountDir;
        for (const std::string& home : {dir + "/bob", dir + "/carol", dir + "/c d"})
            fs::create_directories(home);
        fs::create_directories("/run/nuv_home2/x");
        const std::string other = kind.type == std::string("cifs") ? "nfs4" : "cifs";
        Mounted("s:/bob " + dir + "/bob " + kind.type + " rw 0 0");
        Mounted("s:/carol " + dir + "/carol " + kind.type + " rw 0 0");
        Mounted("s:/c\\040d " + dir + "/c\\040d " + kind.type + " rw 0 0");
        Mounted("s:/x /run/nuv_home2/x " + std::string(kind.type) + " rw 0 0");
        Mounted("s:/dave " + dir + "/dave " + other + " rw 0 0");
        SetCounterTo(kind.counter, 1);
        std::string log;
        EXPECT_TRUE(UnmountAll(&log));
        EXPECT_THAT(log, HasSubstr(std::string("Removing ") + kind.word + " mountpoints..."));
        EXPECT_EQ(Runs(), (std::vector<Call>{{"umount", "-l", "-f", dir + "/bob"},
                                            {"umount", "-l", "-f", dir + "/carol"},
                                            {"umount", "-l", "-f", dir + "/c d"}}));
        EXPECT_THAT(EntryNames(dir), IsEmpty());
        EXPECT_TRUE(fs::is_directory("/run/nuv_home2/x"));
        EXPECT_THAT(Table(), ElementsAre("proc /proc proc rw 0 0",
                                         "s:/x /run/nuv_home2/x " + std::string(kind.type) +
                                             " rw 0 0",
                                         "s:/dave " + dir + "/dave " + other + " rw 0 0"));
        // The count of a home that went goes with it.
        EXPECT_EQ(Counter(kind.counter), 0);
        fs::remove_all("/run/nuv_home2");
        TearDown();
        SetUp();
    }
}

// The mount table is read by fields, not by a pattern built from the path;
// the mount programs run from a fixed PATH with none of the caller's
// environment.
TEST_F(NetHomeHandlersTest, MendsOfTheMountTableAndTheProgramsEnvironment)
{
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.fs);
        Use(kind);
        Mounted("s:/axb " + std::string(kMountDir) + "/axb " + kind.type + " rw 0 0");
        RecordingProgramOnPath callersMount(kind.program);
        RecordingProgramOnPath callersUmount("umount");
        const ScopedEnv bashEnv("BASH_ENV", "/tmp/evil");
        const ScopedEnv unset("KRB5CCNAME", nullptr);
        Login login("a.b", 3001, 2500);
        const std::string home = std::string(kMountDir) + "/a.b";
        EXPECT_TRUE(Fire("MountHome", login));
        EXPECT_THAT(login.extra.mount_points, ElementsAre(home));
        EXPECT_TRUE(Fire("UnMountHome", login));
        ASSERT_EQ(Runs().size(), 2u);
        EXPECT_EQ(Runs()[0][2], home);
        EXPECT_EQ(Runs()[1], (Call{"umount", "-l", "-f", home}));
        EXPECT_THAT(callersMount.Calls(), IsEmpty());
        EXPECT_THAT(callersUmount.Calls(), IsEmpty());
        for (const RecordingProgramAt* program :
             {&mounts->umount,
              kind.fs == std::string("cifs") ? &mounts->mountCifs : &mounts->mountNfs})
            for (const std::string& line : program->Environment())
                EXPECT_TRUE(line == "PATH=/usr/sbin:/usr/bin:/sbin:/bin" ||
                            line.rfind("PWD=", 0) == 0)
                    << line;
        TearDown();
        SetUp();
    }
}

// The two modules' handlers stand in each trigger in the order the core
// initialises the modules, by name: NFS first. A refusing handler stops
// the chain.
TEST_F(NetHomeHandlersTest, BothModulesHandlersRunInLoadOrder)
{
    StartCore();
    for (const char* trigger : {"MountHome", "UnMountHome", "UnMountFS"}) {
        std::map<std::string, std::string> handlers;
        core->EnumerateTriggers(trigger, handlers);
        EXPECT_EQ(handlers.size(), 2u) << trigger;
    }
    // A login counted in both homes, each used by another login too, as the
    // two modules' "MountHome" leave them on a host that changed its file
    // system.
    Login login("bob", 3001, 2500);
    Login other("bob", 3001, 2500);
    for (const char* fs : {"nfs", "cifs"}) {
        StartCore({{"NETWORK_FS_TYPE", fs}});
        ASSERT_TRUE(Fire("MountHome", login));
        ASSERT_TRUE(Fire("MountHome", other));
    }
    ASSERT_EQ(Counter("nfs_cnt_bob"), 2);
    ASSERT_EQ(Counter("cifs_cnt_bob"), 2);
    EXPECT_FALSE(Fire("UnMountHome", login));
    EXPECT_EQ(Counter("nfs_cnt_bob"), 1);
    EXPECT_EQ(Counter("cifs_cnt_bob"), 2);
}

TEST_F(NetHomeHandlersTest, TheModulesRegisterInClientModeOnlyAndRemoveTheirHandlers)
{
    StartCore({}, "server");
    nuv_string_list configurators;
    core->EnumerateConfigurators(configurators);
    EXPECT_THAT(configurators, IsEmpty());
    for (const char* trigger : {"MountHome", "UnMountHome", "UnMountFS"}) {
        std::map<std::string, std::string> handlers;
        core->EnumerateTriggers(trigger, handlers);
        EXPECT_THAT(handlers, IsEmpty()) << trigger;
    }

    core->UseConfigurators("client");
    core->EnumerateConfigurators(configurators);
    EXPECT_THAT(configurators, ElementsAre("nuv-cfg-nfsc", "nuv-cfg-smbc"));
    std::map<std::string, std::string> all;
    core->EnumerateTriggers("", all);
    EXPECT_EQ(all, (std::map<std::string, std::string>{
                       {"nuv-cfg-nfsc:DoMountNFSUserHome", "MountHome"},
                       {"nuv-cfg-nfsc:DoUnMountNFSUserHome", "UnMountHome"},
                       {"nuv-cfg-nfsc:DoUnMountNFS", "UnMountFS"},
                       {"nuv-cfg-smbc:DoMountCIFSUserHome", "MountHome"},
                       {"nuv-cfg-smbc:DoUnMountCIFSUserHome", "UnMountHome"},
                       {"nuv-cfg-smbc:DoUnMountCIFS", "UnMountFS"}}));

    struct Module {
        const char* file;
        const char* name;
        const char* description;
    };
    for (const Module& m : {Module{"libnuv-cfg-smbc.so", "nuv-cfg-smbc", "Samba for client"},
                            Module{"libnuv-cfg-nfsc.so", "nuv-cfg-nfsc", "NFS for client"}}) {
        SCOPED_TRACE(m.file);
        const auto info =
            ConfiguratorEntry<NUV::nuv_get_module_info_fn>(m.file, "get_module_info");
        ASSERT_NE(info, nullptr);
        NUV::NUVModuleInfo host = {NUV::NUV_API_VERSION, "test", "1", NUV::mkHost, "test"};
        const NUV::NUVModuleInfo* record = info(&host);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, m.name);
        EXPECT_EQ(record->kind, 2u);
        EXPECT_STREQ(record->description, m.description);
    }

    const auto done =
        ConfiguratorEntry<NUV::nuv_module_done_fn>("libnuv-cfg-smbc.so", "module_done");
    ASSERT_NE(done, nullptr);
    done(core.get());
    core->EnumerateConfigurators(configurators);
    EXPECT_THAT(configurators, ElementsAre("nuv-cfg-nfsc"));
    core->EnumerateTriggers("", all);
    EXPECT_EQ(all, (std::map<std::string, std::string>{
                       {"nuv-cfg-nfsc:DoMountNFSUserHome", "MountHome"},
                       {"nuv-cfg-nfsc:DoUnMountNFSUserHome", "UnMountHome"},
                       {"nuv-cfg-nfsc:DoUnMountNFS", "UnMountFS"}}));
}

} // namespace
} // namespace nuvtest
