// Child processes run with real programs, systemd units through the recording
// systemctl, and the client mount point with trigger handlers and a
// configurator module loaded by the core.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVSignals.h"
#include "RecordingSystemctl.h"
#include "Sandbox.h"
#include "TestPty.h"
#include "TestUtils.h"
#include "modules/TestModules.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

namespace fs = std::filesystem;

using Lines = std::list<std::string>;

class ExecTest : public testing::Test {
protected:
    void SetUp() override { UseTermColors(false); }
    void TearDown() override
    {
        execPollBudget = 6000;
        ResetLogProvider();
        RestoreSignalHandlers();
    }

    // Sends the log to a file as well, where the child's output lines go.
    std::string LogToFile()
    {
        CNUVLogProvider* log = CNUVLogProvider::GetLogProvider();
        log->dest = ldStdErr | ldCsvLog;
        log->OpenLog("nuv-test", logDir / "test.log");
        return logDir / "test.log";
    }

    TempDir logDir;
};

// Lines of `count` copies of a 99-character text: more than a pipe holds.
Lines LargeInput(size_t count)
{
    return Lines(count, std::string(99, 'i'));
}

TEST_F(ExecTest, RunsProgramsWithoutAShellAndCollectsTheirLines)
{
    struct Case {
        const char* what;
        std::string cmdline;
        Lines in;
        int code;
        Lines out; // after the line that was there before
    };
    const Case cases[] = {
        {"two blanks give an empty argument", "printf \"[%s]\\n\" a  b", {}, 0,
         {"[a]", "[]", "[b]"}},
        {"a quoted argument stays one", "printf \"[%s]\\n\" \"x y\" 'z  w' $HOME", {}, 0,
         {"[x y]", "[z  w]", "[$HOME]"}},
        {"exit code and both streams", "sh -c \"echo out; echo err >&2; exit 3\"", {}, 3,
         {"out", "err"}},
        {"no final line feed", "printf \"a\\nb\"", {}, 0, {"a", "b\n"}},
        {"input through cat", "cat", {"one", "two"}, 0, {"one", "two"}},
        // An output line that differs from the next input line is left out;
        // past the input every line is taken.
        {"output against input", "printf \"one\\nx\\ny\\n\"", {"one", "two"}, 0,
         {"one", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lines out = {"kept"};
        EXPECT_EQ(ExecCommandInOut(c.cmdline, out, c.in, false), c.code);
        Lines expected = c.out;
        expected.push_front("kept");
        EXPECT_EQ(out, expected);
    }
}

TEST_F(ExecTest, OutputLinesGoToTheLogFileOnly)
{
    const std::string path = LogToFile();
    Lines out;
    const std::string shown = StderrOf([&] { ExecCommandOut("echo 100% done", out, false); });
    EXPECT_THAT(ReadFile(path), HasSubstr("<n> > 100% done\n"));
    EXPECT_THAT(shown, HasSubstr("Execute echo 100% done"));
    EXPECT_THAT(shown, Not(HasSubstr("> 100% done")));
}

TEST_F(ExecTest, AProgramThatCannotStartGives255AndItsErrorLineOnly)
{
    TempDir dir;
    const std::string file = dir / "pending";
    const std::string result = OutputOfChild([&] {
        // The caller's buffered output: the failed child must neither flush
        // it into its pipe nor write it a second time. Errors only, so that
        // no notice of the caller flushes it before the fork.
        CNUVLogProvider::GetLogProvider()->level = llError;
        std::freopen("/dev/null", "w", stdout);
        std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        std::fputs("caller's output\n", stdout);
        FILE* pending = std::fopen(file.c_str(), "w");
        std::fputs("written once\n", pending);
        Lines out;
        const int code = ExecCommandOut("nuv-no-such-program --flag", out, false);
        std::fclose(pending);
        std::string text = std::to_string(code) + "\n";
        for (const std::string& line : out)
            text += line + "\n";
        return text;
    });
    EXPECT_EQ(result.substr(0, 4), "255\n") << result;
    EXPECT_THAT(result, HasSubstr("\nError occured in 'nuv-no-such-program --flag'.\n"));
    EXPECT_THAT(result, Not(HasSubstr("caller's output")));
    EXPECT_EQ(ReadFile(file), "written once\n");
}

TEST_F(ExecTest, AProgramMissingFromPathNeverRunsFromTheWorkingDirectory)
{
    // As under su, the working directory is another user's and holds an
    // executable of the name looked for.
    TempDir dir;
    WriteFile(dir / "nuv-planted", "#!/bin/sh\necho planted ran\n");
    chmod((dir / "nuv-planted").c_str(), 0755);
    WorkingDir inside(dir.path());
    ScopedEnv path("PATH", "/usr/bin:/bin");
    Lines out;
    EXPECT_EQ(ExecCommandOut("nuv-planted --flag", out, false), 255);
    EXPECT_THAT(out, Not(testing::Contains(HasSubstr("planted ran"))));
    Lines byVector;
    EXPECT_EQ(ExecProgram({"nuv-planted"}, {"PATH=/usr/bin:/bin"}, byVector, {}, false, ""), 255);
    EXPECT_THAT(byVector, testing::Contains(HasSubstr("Error occured in 'nuv-planted'.")));
    EXPECT_THAT(byVector, Not(testing::Contains(HasSubstr("planted ran"))));
}

// The processes this thread has forked and not reaped.
std::vector<pid_t> ChildrenOfThisThread()
{
    std::vector<pid_t> children;
    std::istringstream listed(
        ReadFile("/proc/self/task/" + std::to_string(gettid()) + "/children"));
    for (pid_t pid = 0; listed >> pid;)
        children.push_back(pid);
    return children;
}

// A fork copies the locks that the caller's other threads hold at that
// moment, the C library's time-zone lock among them: the child of a start
// that failed must take none, as a log line's time stamp would.
TEST_F(ExecTest, AChildWhoseProgramCannotStartEndsBesideAThreadConvertingTimes)
{
    TempDir dir;
    const std::string notAProgram = dir / "not-a-program";
    WriteFile(notAProgram, "neither a script nor a binary\n");
    chmod(notAProgram.c_str(), 0755);
    LogToFile();
    CNUVLogProvider::GetLogProvider()->dest = ldCsvLog;
    // Far longer than a fork and an exit take on a busy machine.
    execPollBudget = 300;
    const std::vector<pid_t> before = ChildrenOfThisThread();
    std::atomic<bool> converting{true};
    std::thread times([&] {
        char text[64];
        for (time_t at = 0; converting; at += 3607) {
            struct tm local {};
            localtime_r(&at, &local);
            std::strftime(text, sizeof text, "%c %Z", &local);
            mktime(&local);
        }
    });
    const struct {
        const char* what;
        std::string cmdline; // missing: nothing to execute; not a program: the exec fails
    } cases[] = {{"a missing program", "nuv-no-such-program"},
                 {"a file that is no program", notAProgram}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int ended = 0;
        int stuck = 0;
        for (int run = 0; run < 100 && stuck < 3; ++run) {
            Lines out;
            try {
                ended += ExecCommandOut(c.cmdline, out, false) == 255;
            } catch (const ENUVError&) {
                ++stuck; // not reaped within the wait
            }
        }
        EXPECT_EQ(ended, 100);
    }
    converting = false;
    times.join();
    // A child stuck on a copied lock stays so for ever.
    for (const pid_t pid : ChildrenOfThisThread())
        if (std::find(before.begin(), before.end(), pid) == before.end() && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
}

TEST_F(ExecTest, FullOutputOfAChildThatWritesMoreThanAPipeHolds)
{
    execPollBudget = 300; // a child held up by a full pipe would time out
    Lines out;
    ASSERT_EQ(ExecCommandOut("sh -c \"yes 0123456789abcde | head -c 1048576\"", out, false), 0);
    EXPECT_EQ(out.size(), 65536u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(),
                            [](const std::string& line) { return line == "0123456789abcde"; }));
}

TEST_F(ExecTest, TheChildSeesNoDescriptorOfTheCallerAboveTheStandardOnes)
{
    // Like the daemon's listening socket: open without close-on-exec.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    Lines out;
    EXPECT_EQ(ExecCommandOut("ls /proc/self/fd", out, false), 0);
    EXPECT_THAT(out, ElementsAre("0", "1", "2", "3")); // 3: the directory ls reads
    close(listener);
}

TEST_F(ExecTest, AChildKilledBySignalIsAnErrorWithStatusZero)
{
    const std::string path = LogToFile();
    const std::string cmdline = "sh -c \"echo before; kill -9 $$\"";
    Lines out;
    EXPECT_EQ(ErrorOf([&] { ExecCommandOut(cmdline, out, false); }),
              "Error occured in '" + cmdline + "': exit status 0.");
    EXPECT_EQ(out, Lines{"before"});
    EXPECT_THAT(ReadFile(path), HasSubstr("<e> > before\n"));
}

// A child still running at its limit is stopped with what it started in its
// process group: SIGTERM first, SIGKILL after a grace for what does not
// end on it; the call returns once it is reaped, with an error that says
// it was stopped, and nothing of the run is left to do its work later.
TEST_F(ExecTest, AChildStillRunningAtItsLimitIsStoppedWithItsGroup)
{
    const std::string path = LogToFile();
    // What a busy machine may take to start sh and let it write its files,
    // in polls of 10 ms.
    const int limitSeconds = ScaledSeconds(5);
    execPollBudget = limitSeconds * 100;
    const std::string pidFile = logDir / "pid";
    const std::string startedFile = logDir / "started";
    const std::string lateFile = logDir / "late";
    // Work that the child starts and that would be done past the limit and
    // both graces (2 s each).
    const std::string record = "echo $$ >" + pidFile + "; (sleep " +
                               std::to_string(limitSeconds + 6) + "; touch " + lateFile +
                               ") & echo $! >" + startedFile + "; echo started; ";
    // Long past the limit: nobody waits for it.
    const int sleepSeconds = limitSeconds + 30;
    const std::string sleeping = "exec sleep " + std::to_string(sleepSeconds);
    const struct {
        const char* what;
        std::string script;
        Lines in;
    } cases[] = {
        {"it ends on SIGTERM", record + sleeping, {}},
        // The wait is not held up by input the child never takes (and its
        // output line, unlike the input, is left out).
        {"it takes none of its input", record + sleeping, LargeInput(20000)},
        {"it ignores SIGTERM", "trap '' TERM; " + record + "while :; do sleep 0.1; done", {}},
        {"it ends with 0 on SIGTERM",
         "trap 'exit 0' TERM; " + record + "while :; do sleep 0.1; done", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(lateFile);
        const std::string cmdline = "sh -c \"" + c.script + "\"";
        Lines out;
        std::string error;
        const auto before = std::chrono::steady_clock::now();
        const std::string shown = StderrOf(
            [&] { error = ErrorOf([&] { ExecCommandInOut(cmdline, out, c.in, false); }); });
        const auto took = std::chrono::steady_clock::now() - before;

        EXPECT_EQ(error, "Error occured in '" + cmdline + "': stopped at its time limit.");
        EXPECT_THAT(shown,
                    HasSubstr("Could not wait for completion the command '" + cmdline + "'."));
        // (The shell may say that a program it waited for was terminated.)
        if (c.in.empty()) {
            EXPECT_THAT(out, testing::Contains("started"));
        } else {
            EXPECT_EQ(out, Lines{});
        }
        const pid_t child = std::atoi(ReadFile(pidFile).c_str());
        const pid_t started = std::atoi(ReadFile(startedFile).c_str());
        ASSERT_GT(child, 0);
        ASSERT_GT(started, 0);
        EXPECT_TRUE(ProcessEnded(child)) << "the child is reaped";
        EXPECT_LT(took, std::chrono::seconds(sleepSeconds - 10))
            << "nobody waited for the " << sleepSeconds << " s";
        if (!ProcessEnded(child)) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        // What it started was signalled before the call returned; left
        // alone, it would end by itself after its work.
        EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(started); }, kBusyMachineSeconds));
        EXPECT_FALSE(Exists(lateFile)) << "nothing of the run does its work after the call";
    }
    EXPECT_THAT(ReadFile(path), HasSubstr("<e> > started\n"));
}

// A program that works for its caller: it writes its process id to a file
// in `dir`, and after `seconds` it does its work, making another file there.
// Whatever ids it runs with, it may write there.
class WorkForTheCaller {
public:
    WorkForTheCaller(const TempDir& dir, int seconds)
        : cmdline("sh -c \"echo $$ >" + (dir / "pid") + "; sleep " + std::to_string(seconds) +
                  "; touch " + (dir / "done") + "\""),
          m_pidFile(dir / "pid"), m_doneFile(dir / "done")
    {
        std::filesystem::remove(m_pidFile);
        std::filesystem::remove(m_doneFile);
        std::filesystem::permissions(dir.path(), std::filesystem::perms::all |
                                                     std::filesystem::perms::sticky_bit);
    }

    // The program's process id once it runs; 0 when it did not start in
    // time.
    pid_t Started() const
    {
        WaitUntil([&] { return Pid() > 0; }, kBusyMachineSeconds);
        return Pid();
    }
    // Waits for the program's end; whether it ended without doing its work.
    bool EndedUndone() const
    {
        const pid_t pid = Pid();
        return WaitUntil([&] { return ProcessEnded(pid); }, kBusyMachineSeconds) &&
               !Exists(m_doneFile);
    }

    const std::string cmdline;

private:
    pid_t Pid() const { return std::atoi(ReadFile(m_pidFile).c_str()); }

    std::string m_pidFile;
    std::string m_doneFile;
};

// A caller killed while its program runs takes the program with it, though
// the program leads a group of its own: a login ended by its terminal's
// Ctrl-C (su leads its group and has no handler yet) leaves nothing that
// works for it. So does a caller that is root by its effective ids only
// (su that a user ran): the kernel keeps no death signal across the exec of
// a program whose real and effective ids differ.
TEST_F(ExecTest, AProgramWithALimitDiesWithItsCaller)
{
    const ProcessIds root = {0, 0, 0, 0};
    const struct {
        const char* what;
        int signo;
        bool toGroup; // to the caller's process group, as from its terminal
        ProcessIds caller;
    } cases[] = {
        {"the caller killed", SIGKILL, false, root},
        {"SIGINT to the group the caller leads", SIGINT, true, root},
        {"su that a user ran killed", SIGKILL, false, kSuOfNobody},
        {"SIGINT to the group that su of a user leads", SIGINT, true, kSuOfNobody},
        {"a caller root by its effective group id only killed", SIGKILL, false, {0, 0, 65534, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkForTheCaller work(logDir, 2);
        std::fflush(nullptr);
        const pid_t caller = fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            setpgid(0, 0);
            signal(SIGINT, SIG_DFL);
            if (!TakeIds(c.caller))
                _exit(99);
            Lines out;
            _exit(ExecCommandOut(work.cmdline, out, false));
        }
        setpgid(caller, caller);
        ASSERT_GT(work.Started(), 0);
        ASSERT_EQ(kill(c.toGroup ? -caller : caller, c.signo), 0);
        int status = 0;
        ASSERT_EQ(waitpid(caller, &status, 0), caller);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signo) << status;
        // Left alone, it ends once it has done its work.
        EXPECT_TRUE(work.EndedUndone()) << "the program worked for a caller that was gone";
    }
}

// A program run as root is root's whoever started its caller: su that a
// user ran opens the login as root by its effective user id only, and with
// the user's real id the mount programs refuse the call and a shell drops
// to the user's id. Its group is the caller's effective one. A caller that
// is not root runs the program with its own ids.
TEST_F(ExecTest, AProgramRunAsRootIsRootsWhoeverStartedItsCaller)
{
    const struct {
        const char* what;
        ProcessIds caller;
        const char* seen; // the program's ids, as its status shows them
    } cases[] = {
        {"su that a user ran", kSuOfNobody,
         "Uid:\t0\t0\t0\t0\nGid:\t65534\t65534\t65534\t65534\n"},
        {"root by its effective group id only", {0, 0, 65534, 0},
         "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"},
        {"a user", {65534, 65534, 65534, 65534},
         "Uid:\t65534\t65534\t65534\t65534\nGid:\t65534\t65534\t65534\t65534\n"},
    };
    for (const auto& c : cases) {
        for (bool limited : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (limited ? ", with a limit" : ", without"));
            EXPECT_EQ(OutputOfChild([&] {
                          if (!TakeIds(c.caller))
                              return std::string("the caller's ids not taken");
                          Lines out;
                          ExecCommandOut("grep -E ^(Uid|Gid): /proc/self/status", out, !limited);
                          std::string seen;
                          for (const std::string& line : out)
                              seen += line + "\n";
                          return seen;
                      }),
                      c.seen);
        }
    }
}

// The files a program run as root makes are root's, and nobody else writes
// them because the user who started its caller (su of a user whose umask
// is 0) lets everybody write theirs: the caller's umask with 022 added. A
// stricter umask stays, and a user's program keeps the user's.
TEST_F(ExecTest, ARootProgramMakesNothingThatOthersMayWriteWhateverItsCallersUmask)
{
    const ProcessIds root = {0, 0, 0, 0};
    const ProcessIds nobody = {65534, 65534, 65534, 65534};
    const struct {
        const char* what;
        ProcessIds caller;
        mode_t umask;
        const char* modes; // of the file, then of the directory
    } cases[] = {
        {"su of a user with umask 0", kSuOfNobody, 0, "644 755"},
        {"root with umask 0", root, 0, "644 755"},
        {"su of a user with umask 002", kSuOfNobody, 002, "644 755"},
        {"root with umask 077", root, 077, "600 700"},
        {"a user with umask 0", nobody, 0, "666 777"},
    };
    TempDir dir;
    // Any id may make its files there.
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    int run = 0;
    for (const auto& c : cases) {
        for (bool limited : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (limited ? ", with a limit" : ", without"));
            const std::string file = dir / ("file" + std::to_string(run));
            const std::string made = dir / ("dir" + std::to_string(run++));
            EXPECT_EQ(OutputOfChild([&] {
                          if (!TakeIds(c.caller))
                              return std::string("the caller's ids not taken");
                          umask(c.umask);
                          Lines out;
                          ExecCommandOut("touch " + file, out, !limited);
                          ExecProgram({"mkdir", made}, {"PATH=/usr/bin:/bin"}, out, {}, !limited);
                          struct stat fileStat = {};
                          struct stat dirStat = {};
                          if (stat(file.c_str(), &fileStat) != 0 || stat(made.c_str(), &dirStat) != 0)
                              return std::string("nothing made");
                          char modes[16];
                          std::snprintf(modes, sizeof modes, "%o %o", fileStat.st_mode & 07777,
                                        dirStat.st_mode & 07777);
                          // The caller's own stays as it was.
                          const mode_t own = umask(0);
                          return own == c.umask ? std::string(modes) : std::string("changed");
                      }),
                      c.modes);
        }
    }
}

// A caller that outlives the terminal's Ctrl-C, Ctrl-\ or hang-up (its core
// notes them: "nuv-client join" goes on after a Ctrl-C) passes the signal on
// to its program, which the terminal no longer reaches in a group of its
// own: the program ends as it did in the caller's group, and the call fails.
TEST_F(ExecTest, TheTerminalsSignalsReachAProgramWithALimit)
{
    const ProcessIds root = {0, 0, 0, 0};
    const struct {
        const char* what;
        const char* keys; // typed at the terminal; none: it hangs up
        ProcessIds caller;
    } cases[] = {
        {"Ctrl-C", "\x03", root},
        {"Ctrl-\\", "\x1c", root},
        {"a hang-up", nullptr, root},
        {"Ctrl-C to su that a user ran", "\x03", kSuOfNobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WorkForTheCaller work(logDir, 3);
        PtySession session([&] {
            if (!TakeIds(c.caller))
                return std::string("the caller's ids not taken");
            // A program ended by SIGQUIT leaves no core file behind.
            const rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            InstallCoreSignalHandlers();
            SetSigIntModeState(asmContinue);
            InstallSigIntHandler();
            Lines out;
            return std::to_string(ExecCommandOut(work.cmdline, out, false));
        });
        ASSERT_TRUE(session.started());
        ASSERT_GT(work.Started(), 0);
        if (c.keys != nullptr)
            session.Type(c.keys);
        else
            session.Hangup();
        EXPECT_THAT(session.Finish(),
                    HasSubstr("ERROR: Error occured in '" + work.cmdline + "': exit status 0."));
        EXPECT_TRUE(work.EndedUndone());
    }
}

TEST_F(ExecTest, WithoutTimeOutTheCallWaitsForTheEnd)
{
    execPollBudget = 5;
    EXPECT_EQ(ExecCommand("sleep 0.3", true), 0);
    EXPECT_THAT(ErrorOf([] { ExecCommand("sleep 0.3", false); }),
                HasSubstr("Error occured in 'sleep 0.3': stopped at its time limit."));
}

TEST_F(ExecTest, TheWaitSleepsUntilTheChildEnds)
{
    // A login runs a site script each time: a wait that woke on a clock to
    // look at the child would add up to a wake's interval to every run. The
    // thread's voluntary context switches count its wakes.
    const auto sleeps = [] {
        rusage usage = {};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    Lines out;
    const long before = sleeps();
    ASSERT_EQ(ExecProgram({"/bin/sleep", "0.3"}, {}, out, {}, false), 0);
    EXPECT_LT(sleeps() - before, 10);
}

TEST_F(ExecTest, TheChildStartsWithTheTerminatingSignalsAtTheirDefaults)
{
    // A daemon ignores or catches these; its programs must still end on
    // them. Other ignored signals stay ignored, as across any exec.
    struct Case {
        int signo;
        bool ignoredInChild;
    };
    const Case cases[] = {{SIGQUIT, false}, {SIGTERM, false}, {SIGPIPE, false},
                          {SIGALRM, false}, {SIGUSR2, true}};
    std::vector<struct sigaction> kept(std::size(cases));
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < std::size(cases); ++i)
        sigaction(cases[i].signo, &ignore, &kept[i]);
    Lines out;
    const int code = ExecProgram({"/bin/grep", "^SigIgn:", "/proc/self/status"}, {}, out, {}, false);
    for (size_t i = 0; i < std::size(cases); ++i)
        sigaction(cases[i].signo, &kept[i], nullptr);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(out.size(), 1u);
    const unsigned long long ignored = std::stoull(out.front().substr(8), nullptr, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signo);
        EXPECT_EQ((ignored >> (c.signo - 1) & 1) != 0, c.ignoredInChild);
    }
}

// A server loop blocks the signals it waits for, and the threads it starts
// inherit that: the programs they run must still end on SIGTERM.
TEST_F(ExecTest, TheChildStartsWithNoSignalBlocked)
{
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    for (const int signo : {SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
        sigaddset(&blocked, signo);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    Lines out;
    const int code = ExecProgram({"/bin/grep", "^SigBlk:", "/proc/self/status"}, {}, out, {}, false);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(code, 0);
    EXPECT_THAT(out, ElementsAre("SigBlk:\t0000000000000000"));
}

// A child's output is collected (and logged) up to 1 MiB; the rest is read
// and dropped, and one line says how much: a child that writes without end
// costs neither memory nor a wait past its time-out.
TEST_F(ExecTest, OutputBeyondTheLimitIsDroppedWithOneLine)
{
    const std::string path = LogToFile();
    CNUVLogProvider::GetLogProvider()->dest = ldCsvLog;
    struct Case {
        const char* cmdline;
        int budget; // in 10 ms steps
        bool ends;
    };
    const Case cases[] = {
        {"sh -c \"yes | head -c 4194304\"", 6000, true},
        {"yes", 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        execPollBudget = c.budget;
        WriteFile(path, "");
        Lines out;
        const auto started = std::chrono::steady_clock::now();
        const std::string error = ErrorOf([&] { ExecCommandOut(c.cmdline, out, false); });
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(error.empty(), c.ends) << error;
        EXPECT_LT(took, nuvtest::ScaledSeconds(10));
        size_t bytes = 0;
        for (const std::string& line : out)
            bytes += line.size() + 1;
        EXPECT_LE(bytes, 1048576u + 1);
        EXPECT_GE(bytes, 1048576u - 2);
        const std::string log = ReadFile(path);
        EXPECT_EQ(Occurrences(log, "Output of '" + std::string(c.cmdline) +
                                       "' beyond 1048576 bytes dropped: "),
                  1);
        EXPECT_LE(Occurrences(log, "> y\n"), 524288);
    }
}

// A child that writes without end (a site's session script gone wrong, or
// "rpc-execute") costs the log a bounded number of lines and the call little
// beyond its limit. The call's own time is its thread's processor time, which
// the machine's other processes do not stretch as they stretch the wall
// clock; a busy host still may, where a virtual CPU's time away counts as its
// task's (1.55 s once, beside other tests, in a test that takes 0.7 s alone).
// So its margin is seconds: the half a million lines that a call past its
// limit used to log are counted below.
TEST_F(ExecTest, AChildThatWritesWithoutEndCostsABoundedLogAndLittleBeyondItsLimit)
{
    const std::string path = LogToFile();
    CNUVLogProvider::GetLogProvider()->dest = ldCsvLog;
    const auto ownTime = [] {
        rusage usage = {};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    execPollBudget = 50;
    const double limit = 0.5;
    Lines out;
    const double before = ownTime();
    const std::string error = ErrorOf([&] { ExecCommandOut("yes", out, false); });
    const double took = ownTime() - before;
    EXPECT_EQ(error, "Error occured in 'yes': stopped at its time limit.");
    EXPECT_LT(took - limit, nuvtest::ScaledSeconds(3));
    EXPECT_GT(out.size(), 200u) << "the caller still gets the lines";
    const std::string log = ReadFile(path);
    EXPECT_LT(Occurrences(log, "\n"), 1000);
    EXPECT_EQ(Occurrences(log, "<e> > y\n"), 200);
    EXPECT_EQ(Occurrences(log, "<e> > ... " + std::to_string(out.size() - 200) +
                                   " more lines of output not logged.\n"),
              1);
}

TEST_F(ExecTest, InputThatTheChildDoesNotTakeRaisesNoSigPipe)
{
    CNUVCore core; // its SIGPIPE handler notes the signal
    execPollBudget = 300;
    for (const char* cmdline : {"true", "sleep 0.2", "head -c 10"}) {
        SCOPED_TRACE(cmdline);
        Lines out;
        std::string shown = StderrOf(
            [&] { EXPECT_EQ(ExecCommandInOut(cmdline, out, LargeInput(20000), false), 0); });
        shown += StderrOf([&] { EXPECT_FALSE(core.IfSigPipe()); });
        EXPECT_THAT(shown, Not(HasSubstr("SIGPIPE")));
    }
}

TEST_F(ExecTest, AnEmptyCommandLineIsRefused)
{
    Lines out;
    for (const auto& run : std::vector<std::function<void()>>{
             [] { ExecCommand("", false); }, [&] { ExecCommandInOut("", out, {"x"}, true); }})
        EXPECT_EQ(ErrorOf(run), "Check error Argument is empty for 'ExecCommandInOut'.");
    EXPECT_THAT(out, IsEmpty());
}

TEST(CheckValidExitsTest, AcceptsListedStatusesOrAnyWithAnEmptyList)
{
    struct Case {
        std::list<int> valid;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {{}, 5, ""},
        {{0, 2}, 2, ""},
        {{0, 2}, 1, "Invalid exit status of 'prog -x': 1."},
    };
    for (Case c : cases)
        EXPECT_EQ(ErrorOf([&] { CheckValidExits("prog -x", c.status, c.valid); }), c.error);
}

// ---------------------------------------------------------------------------
// Services

class ServiceTest : public testing::Test {
protected:
    void SetUp() override { UseTermColors(false); }
    void TearDown() override { ResetLogProvider(); }

    RecordingSystemctl systemctl;
};

using Call = std::vector<std::string>;

TEST_F(ServiceTest, EachOperationRunsSystemctlAfterItsNotice)
{
    struct Case {
        NUVServiceOperation op;
        const char* verb;
        const char* notice;
    };
    const Case cases[] = {
        {nsoStop, "stop", "Stopping service sssd..."},
        {nsoStart, "start", "Starting service sssd..."},
        {nsoRestart, "restart", "Restarting service sssd..."},
        {nsoEnable, "enable", "Enabling service sssd..."},
        {nsoDisable, "disable", "Disabling service sssd..."},
        {nsoReload, "restart", "Reload service sssd..."},
    };
    std::vector<Call> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        int result = -1;
        EXPECT_EQ(StderrOf([&] { result = ManageService("sssd", c.op, false); }),
                  std::string(c.notice) + "\n");
        EXPECT_EQ(result, 0);
        expected.push_back({c.verb, "sssd"});
    }
    EXPECT_EQ(systemctl.Calls(), expected);
}

TEST_F(ServiceTest, TheUnitNameReachesSystemctlAsOneWord)
{
    TempDir dir;
    const std::string unit = "nfs-client.target; touch " + (dir / "ran") + " `id`";
    EXPECT_EQ(ManageService(unit, nsoStop, false), 0);
    EXPECT_EQ(systemctl.Calls(), (std::vector<Call>{{"stop", unit}}));
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(ServiceTest, RefusedCallsRunNothing)
{
    const auto unknown = static_cast<NUVServiceOperation>(6);
    const auto negative = static_cast<NUVServiceOperation>(-1);
    const std::pair<std::function<void()>, const char*> calls[] = {
        {[&] { ManageService("sssd", unknown, false); },
         "Internal error Unknown service management operation."},
        {[&] { ManageService("sssd", negative, true); },
         "Internal error Unknown service management operation."},
        {[] { ManageService("", nsoStart, false); },
         "Check error Argument is empty for 'ManageService'."},
        {[] { ManageService("", nsoStart, true); },
         "Check error Argument is empty for 'ManageService'."},
        {[] { ManageService("--root=/tmp", nsoStop, false); },
         "Check error Invalid service name '--root=/tmp'."},
        {[] { ManageService("-H", nsoRestart, true); }, "Check error Invalid service name '-H'."},
    };
    for (const auto& call : calls) {
        std::string error;
        EXPECT_EQ(StderrOf([&] { error = ErrorOf(call.first); }), ""); // not even the notice
        EXPECT_THAT(error, HasSubstr(call.second));
    }
    EXPECT_THAT(systemctl.Calls(), IsEmpty());
}

TEST_F(ServiceTest, AFailingUnitThrowsOrWithNoThrowReturnsItsStatusQuietly)
{
    systemctl.Fail("broken", 3);
    struct Case {
        NUVServiceOperation op;
        const char* notice;
        const char* error;
    };
    const Case cases[] = {
        {nsoStart, "Starting service broken...\n",
         "Failed to start service broken. Exit status 3."},
        {nsoReload, "Reload service broken...\n",
         "Failed to restart service broken. Exit status 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(ErrorOf([&] { ManageService("broken", c.op, false); }), c.error);
        int status = 0;
        EXPECT_EQ(StderrOf([&] { status = ManageService("broken", c.op, true); }), c.notice);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);
    }
    EXPECT_EQ(systemctl.Calls().size(), 4u);
}

TEST_F(ServiceTest, AMissingSystemctlIsAFailure)
{
    // Only the system's own directories count, so the stand-in steps aside.
    const std::string at = "/usr/bin/systemctl";
    fs::rename(at, at + ".aside");
    const std::string error = ErrorOf([] { ManageService("sssd", nsoStop, false); });
    int status = 0;
    StderrOf([&] { status = ManageService("sssd", nsoStop, true); });
    fs::rename(at + ".aside", at);
    EXPECT_EQ(error, "Failed to stop service sssd. Exit status 127.");
    EXPECT_NE(status, 0);
}

// Under su a login module runs as root with the caller's environment: the
// caller's PATH must not choose the program, nor its variables reach it.
TEST_F(ServiceTest, NeitherTheCallersPathNorItsEnvironmentReachSystemctl)
{
    RecordingProgramOnPath callers("systemctl");
    ScopedEnv secret("NUV_TEST_CALLER", "set");
    EXPECT_EQ(ManageService("sssd", nsoRestart, false), 0);
    EXPECT_THAT(callers.Calls(), IsEmpty());
    EXPECT_EQ(systemctl.Calls(), (std::vector<Call>{{"restart", "sssd"}}));
    const std::vector<std::string> environment = systemctl.Environment();
    EXPECT_THAT(environment, testing::Contains("PATH=/usr/sbin:/usr/bin:/sbin:/bin"));
    for (const std::string& line : environment)
        EXPECT_TRUE(line.rfind("PATH=", 0) == 0 || line.rfind("PWD=", 0) == 0) << line;
}

// ---------------------------------------------------------------------------
// The client mount point

std::vector<std::string> fired;
bool handlerAnswer = true;

bool RecordTrigger(INUVCore*, const std::string& action, const std::string& argument,
                   CNUVCommand*, void*)
{
    fired.push_back(action + " " + argument);
    return handlerAnswer;
}

class MountPointTest : public testing::Test {
protected:
    void SetUp() override
    {
        UseTermColors(false);
        fired.clear();
        handlerAnswer = true;
        core.SetSettingsValue("CLIENT_MOUNT_DIR", mountDir);
        core.RegisterTrigger("MountFS", "test", RecordTrigger);
    }
    void TearDown() override
    {
        ResetLogProvider();
        RestoreSignalHandlers();
    }

    void Use(const std::string& fs, const std::string& clientOn)
    {
        core.SetSettingsValue("NETWORK_FS_TYPE", fs);
        core.SetSettingsValue("CLIENT_ON", clientOn);
    }

    unsigned int ModeOfMountDir()
    {
        struct stat status;
        return stat(mountDir.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    TempDir dir;
    const std::string mountDir = dir / "homes/nuv";
    CNUVCore core;
};

TEST_F(MountPointTest, MountingMakesTheDirectoryForNetworkHomesAndFiresMountFS)
{
    struct Case {
        const char* fs;
        const char* clientOn;
        bool fires;
        unsigned int mode; // 0: no directory
    };
    const Case cases[] = {
        {"local", "0", false, 0},
        {"local", "1", true, 0},
        {"nfs", "0", true, 0755},
        {"cifs", "1", true, 0755},
        {"none", "1", true, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fs) + " client " + c.clientOn);
        fs::remove_all(dir / "homes");
        fired.clear();
        Use(c.fs, c.clientOn);
        MountClientMountPoint(core, "client");
        EXPECT_EQ(fired, c.fires ? std::vector<std::string>{"MountFS client"}
                                 : std::vector<std::string>{});
        EXPECT_EQ(ModeOfMountDir(), c.mode);
    }
}

TEST_F(MountPointTest, AnExistingDirectoryGetsMode0755)
{
    fs::create_directories(mountDir);
    chmod(mountDir.c_str(), 0700);
    Use("nfs", "1");
    CreateClientMountPoint(core);
    EXPECT_EQ(ModeOfMountDir(), 0755u);
}

TEST_F(MountPointTest, ARefusingMountFSHandlerFailsTheMount)
{
    handlerAnswer = false;
    Use("nfs", "1");
    EXPECT_EQ(ErrorOf([&] { MountClientMountPoint(core, "client"); }),
              "Failed to mount client mount point.");
}

TEST_F(MountPointTest, UnmountingWithoutHandlersPassesSilently)
{
    Use("nfs", "1");
    EXPECT_EQ(StderrOf([&] { UmountClientMountPoint(core, "client"); }), "");
}

// "UnMountFS" reaches the configurator modules the core has loaded; their
// refusal is only logged.
TEST(UnmountTest, RunsTheConfiguratorsHandlersAndOnlyLogsARefusal)
{
    NUV_REQUIRE_SANDBOX();
    UseTermColors(false);
    const std::string modules = "/usr/lib/x86_64-linux-gnu/nuv";
    const std::string configurators = modules + "/config-modules";
    fs::create_directories("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf",
              "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=nfs\n");
    struct Case {
        const char* module;
        bool refuses;
    };
    for (const Case& c : {Case{"tm-cfg-a", false}, Case{"tm-cfg-unmount-refuses", true}}) {
        SCOPED_TRACE(c.module);
        fs::remove_all(modules);
        fs::create_directories(configurators);
        fs::copy_file(TestModule(c.module), configurators + "/" + c.module + ".so");
        std::string log;
        {
            CNUVCore core;
            InitCore(core);
            core.UseConfigurators("client");
            log = StderrOf([&] { EXPECT_NO_THROW(UmountClientMountPoint(core, "client")); });
        }
        EXPECT_THAT(Events(log), ElementsAre(std::string(c.module) + " trigger UnMountFS client"));
        if (c.refuses)
            EXPECT_THAT(log, HasSubstr("Failed to unmount client mount point."));
        else
            EXPECT_THAT(log, Not(HasSubstr("Failed to unmount")));
    }
    RestoreSignalHandlers();
}

} // namespace
