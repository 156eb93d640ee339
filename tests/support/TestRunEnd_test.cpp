// How a test run ends: nuv-test-reaper, which scripts/test runs ctest under,
// names and kills what a command left running; scripts/test ends its run on
// a signal, and nothing else, and still compares the machine record;
// scripts/test-under-load ends its run and its CPU hogs on a signal, and its
// hogs also when it is killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ProcessTree.h"
#include "ReapedRun.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

namespace fs = std::filesystem;

TEST(TestReaper, NamesAndKillsWhatTheCommandLeftRunning)
{
    const struct {
        const char* what;
        const char* script;
        int exitCode;
        const char* left; // "" nothing
    } cases[] = {
        {"nothing left", "exit 3", 3, ""},
        // As a systemctl stand-in starts a daemon.
        {"a process in a session of its own", "setsid sleep 300 & exit 0", 1, "sleep 300"},
        {"the command killed", "setsid sleep 301 & kill -KILL $$", 128 + SIGKILL, "sleep 301"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReapedRun run({"sh", "-c", c.script});
        EXPECT_EQ(ExitCode(run.WaitEnd(kBusyMachineSeconds)), c.exitCode) << run.Err();
        if (*c.left == '\0') {
            EXPECT_EQ(run.LeftRunning(), "");
            continue;
        }
        EXPECT_THAT(run.LeftRunning(), HasSubstr(std::string("'sh -c ") + c.script + "': PID "));
        EXPECT_THAT(run.LeftRunning(), HasSubstr(c.left));
        ASSERT_EQ(run.LeftPids().size(), 1u) << run.Err();
        EXPECT_TRUE(ProcessEnded(run.LeftPids().front())) << "killed";
    }
}

// What a hog runs: the test's own copy of the script writes it.
const char* const kHogLoop = "while :; do :; done";

// The processes below `root` whose command line is `line`, or holds it.
std::vector<pid_t> Running(pid_t root, const std::string& line)
{
    std::vector<pid_t> found;
    for (const pid_t pid : DescendantsOf(root))
        if (CommandLineOf(pid).find(line) != std::string::npos)
            found.push_back(pid);
    return found;
}

// The steps of scripts/test, for a stand-in run that lasts in one of them.
enum class Step { None, Install, Build, Tests, PlainBuild, TestsBesidePlainBuild, PlainTests };

// A checkout with copies of scripts/test and scripts/test-under-load whose
// steps stand in for a run's: no package to install, a cmake that builds
// nothing, a machine record whose comparison is noted in a file, and in
// each build tree the reaper and a test that passes at once. The step that
// lasts runs a bash script waiting on its child, `sleep 600` and up, until
// it is ended: like apt-get and scripts/install-deps it keeps the signal
// dispositions it started with; `prelude` runs first (ignores SIGINT, say).
// The plain build's cmake notes its parent, the leader of that step.
class TestCommandCheckout {
public:
    TestCommandCheckout(Step lasting, const char* prelude = "")
        : m_prelude(prelude)
    {
        for (const char* dir : {"scripts", "bin"})
            fs::create_directories(m_dir / dir);
        for (const char* script : {"test", "test-under-load", "own-group.bash"})
            fs::copy_file(std::string(NUV_TEST_SOURCE_DIR "/scripts/") + script,
                          m_dir / "scripts" + "/" + script);
        Executable("scripts/install-deps", Lasts(lasting == Step::Install, kInstall));
        Executable("scripts/machine-record",
                   "if [ \"$1\" = --compare ]; then echo compared >> " + Compared() +
                       "; exit 0; fi\necho record\n");
        Executable("bin/cmake",
                   "if [ \"$1 $2\" = \"--build build/test\" ]; then\n" +
                       Lasts(lasting == Step::Build, kBuild) +
                       "elif [ \"$1 $2\" = \"--build build/plain\" ]; then\n"
                       "echo $PPID > " +
                       PlainBuildNote() + "\n" +
                       Lasts(lasting == Step::PlainBuild ||
                                 lasting == Step::TestsBesidePlainBuild,
                             kPlainBuild) +
                       "fi\n");
        for (const std::string build : {"build/test", "build/plain"}) {
            const bool lasts = build == "build/test" ? lasting == Step::Tests ||
                                                           lasting == Step::TestsBesidePlainBuild
                                                     : lasting == Step::PlainTests;
            fs::create_directories(m_dir / build + "/tests/support");
            fs::create_symlink(NUV_TEST_REAPER, m_dir / build + "/tests/support/nuv-test-reaper");
            Executable(build + "/test", Lasts(lasts, build == "build/test" ? kTests : kPlainTests));
            WriteFile(m_dir / build + "/CTestTestfile.cmake",
                      "add_test(stand-in " + (m_dir / build) + "/test)\n");
        }
    }
    // What runs while the lasting step does.
    static constexpr const char* kInstall = "sleep 601";
    static constexpr const char* kBuild = "sleep 602";
    static constexpr const char* kPlainBuild = "sleep 603";
    static constexpr const char* kTests = "sleep 600";
    static constexpr const char* kPlainTests = "sleep 604";

    // scripts/test, or scripts/test-under-load, with the stand-in cmake
    // first on the path, leading a process group of its own, as a shell
    // runs a command in the foreground: Ctrl-C reaches that group.
    // `readerGone`: its output goes to a pipe whose reader has ended, as
    // `| tee`'s does when Ctrl-C ends it too.
    std::vector<std::string> Command(const char* script = "test", bool readerGone = false) const
    {
        const char* path = getenv("PATH");
        std::vector<std::string> command = {
            "setsid", "env", "PATH=" + (m_dir / "bin") + ":" + (path != nullptr ? path : ""),
            "bash"};
        if (readerGone)
            command.insert(command.end(), {"-c", "exec bash \"$0\" > >(exec true) 2>&1"});
        command.push_back(m_dir / "scripts" + "/" + script);
        return command;
    }
    // The file each comparison of machine records adds a line to.
    std::string Compared() const { return m_dir / "compared"; }
    // The process id of the plain build's leader once that step has begun;
    // -1, with a failure, when it never does.
    pid_t PlainBuildLeader() const
    {
        if (WaitUntil([&] { return !ReadFile(PlainBuildNote()).empty(); }, kBusyMachineSeconds))
            return std::atoi(ReadFile(PlainBuildNote()).c_str());
        ADD_FAILURE() << "the plain build never began";
        return -1;
    }

private:
    std::string PlainBuildNote() const { return m_dir / "plain-build-leader"; }
    std::string Lasts(bool lasts, const char* sleep) const
    {
        if (!lasts)
            return "true\n";
        return std::string(m_prelude) + "\n" + sleep + "\n";
    }
    void Executable(const std::string& name, const std::string& body) const
    {
        WriteFile(m_dir / name, "#!/bin/bash\n" + body);
        chmod((m_dir / name).c_str(), 0755);
    }

    TempDir m_dir;
    const char* m_prelude;
};

// The signals a case sends: one, or the same twice.
std::vector<int> Signals(int sig, bool twice)
{
    return twice ? std::vector<int>{sig, sig} : std::vector<int>{sig};
}

// Sends `sig` to a run's script the way it comes to one: Ctrl-C (SIGINT)
// to the script's whole process group, as a terminal sends it to the
// command in its foreground, what the script runs at that moment included;
// SIGTERM, SIGHUP and SIGKILL to the script alone, as a CI runner that
// cancels a job sends them.
void Send(pid_t script, int sig)
{
    kill(sig == SIGINT ? -script : script, sig);
}

// Sends `signals` to `script`, a run's first process below the reaper; a
// second one once each of the run's `scripts` (scripts/test-under-load
// runs scripts/test) has said it is ending the run, so that each takes it
// as a second signal. False, with a failure, when they never say so.
bool SignalRun(const ReapedRun& run, pid_t script, const std::vector<int>& signals,
               int scripts = 1)
{
    for (size_t i = 0; i < signals.size(); ++i) {
        if (i > 0) {
            if (!WaitUntil([&] { return Occurrences(run.Err(), ": ending the run") >= scripts; },
                           kBusyMachineSeconds)) {
                ADD_FAILURE() << "the run never took the signal\n" << run.Err();
                return false;
            }
        }
        Send(script, signals[i]);
    }
    return true;
}

// Waits until `line` runs below the run's reaper; false, with a failure,
// when it never does. A table's next case still runs.
bool Runs(const ReapedRun& run, const std::string& line)
{
    if (WaitUntil([&] { return !Running(run.pid(), line).empty(); }, kBusyMachineSeconds))
        return true;
    ADD_FAILURE() << line << " never ran\n" << run.Err();
    return false;
}

// The run's first process below the reaper, whose command line holds
// `script`; -1, with a failure, when it is not there.
pid_t ScriptOf(const ReapedRun& run, const std::string& script)
{
    const std::vector<pid_t> below = DescendantsOf(run.pid());
    if (!below.empty() && CommandLineOf(below.front()).find(script) != std::string::npos)
        return below.front();
    ADD_FAILURE() << script << " is not the run's first process\n" << run.Err();
    return -1;
}

// How soon (scaled) after the last signal sent the whole run of
// scripts/test has ended. Steps that end on the signal end it at once, well
// before the 10 s after which the script kills what is left of them; a
// second Ctrl-C kills that at once; what ignores the signal is killed at
// those 10 s.
constexpr int kEndsOnTheSignal = 5;
constexpr int kEndsOnTheSecond = 3;
constexpr int kEndsAtTheLimit = 15;
// What scripts/test-under-load adds: it ends scripts/test, then its hogs,
// and scripts/test runs on the hogs' CPUs.
constexpr int kBesideTheHogs = 4;

// The run's exit code, or -1 with a failure when it has not ended within
// `seconds`: the next case of a table still runs.
int ExitCodeWithin(ReapedRun& run, int seconds)
{
    try {
        return ExitCode(run.WaitEnd(seconds));
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
        return -1;
    }
}

// Ctrl-C (once or twice), SIGTERM and SIGHUP to scripts/test (Ctrl-C to its
// process group, the others to it alone) end its whole run at any step, the
// plain build beside the tests included, and leave nothing running; once
// the tests have begun, the machine record is compared all the same. Each
// step starts with the default SIGINT, and ends on it at once. A second
// Ctrl-C does not end the script while a step runs on: it ends the step at
// once.
TEST(TestCommand, ASignalEndsItsWholeRunAndTheRecordIsStillCompared)
{
    NUV_REQUIRE_SANDBOX();
    using C = TestCommandCheckout;
    const struct {
        const char* what;
        Step step;
        std::vector<int> signals;
        std::vector<const char*> running; // what runs when the signal comes
        const char* prelude;               // what the lasting step runs first
        bool readerGone;                   // of the run's output
        int endsWithin;                    // seconds after the last signal
    } cases[] = {
        {"SIGINT in install-deps", Step::Install, Signals(SIGINT, false), {C::kInstall}, "", false,
         kEndsOnTheSignal},
        {"SIGINT twice in install-deps", Step::Install, Signals(SIGINT, true), {C::kInstall},
         "", false, kEndsOnTheSecond},
        {"SIGINT twice in a step that ignores it", Step::Install, Signals(SIGINT, true),
         {C::kInstall}, "trap '' INT", false, kEndsOnTheSecond},
        {"SIGTERM in a step that ignores it", Step::Install, Signals(SIGTERM, false),
         {C::kInstall}, "trap '' INT TERM", false, kEndsAtTheLimit},
        // Its parent ends on the signal and leaves it outside the step's
        // tree; started in the background, it ignores SIGINT.
        {"SIGINT in a step that started a process in a session of its own", Step::Install,
         Signals(SIGINT, false), {C::kInstall, "sleep 605"}, "setsid sleep 605 &", false,
         kEndsAtTheLimit},
        // Nothing the run writes before the signal: the script first writes
        // as it ends the run, to a pipe whose reader has gone.
        {"SIGINT in install-deps, the reader of the run's output gone", Step::Install,
         Signals(SIGINT, false), {C::kInstall}, "", true, kEndsOnTheSignal},
        {"SIGTERM in install-deps", Step::Install, Signals(SIGTERM, false), {C::kInstall}, "",
         false, kEndsOnTheSignal},
        {"SIGINT in the build", Step::Build, Signals(SIGINT, false), {C::kBuild}, "", false,
         kEndsOnTheSignal},
        {"SIGTERM in the build", Step::Build, Signals(SIGTERM, false), {C::kBuild}, "", false,
         kEndsOnTheSignal},
        {"SIGINT in the tests", Step::Tests, Signals(SIGINT, false), {C::kTests}, "", false,
         kEndsOnTheSignal},
        {"SIGTERM in the tests", Step::Tests, Signals(SIGTERM, false), {C::kTests}, "", false,
         kEndsOnTheSignal},
        {"SIGHUP in the tests", Step::Tests, Signals(SIGHUP, false), {C::kTests}, "", false,
         kEndsOnTheSignal},
        {"SIGINT twice in the tests that ignore it", Step::Tests, Signals(SIGINT, true),
         {C::kTests}, "trap '' INT", false, kEndsOnTheSecond},
        {"SIGINT in the tests beside the plain build", Step::TestsBesidePlainBuild,
         Signals(SIGINT, false), {C::kTests, C::kPlainBuild}, "", false, kEndsOnTheSignal},
        {"SIGINT twice in the plain build", Step::PlainBuild, Signals(SIGINT, true),
         {C::kPlainBuild}, "", false, kEndsOnTheSecond},
        {"SIGINT in the plain tests", Step::PlainTests, Signals(SIGINT, false), {C::kPlainTests},
         "", false, kEndsOnTheSignal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestCommandCheckout checkout(c.step, c.prelude);
        ReapedRun run(checkout.Command("test", c.readerGone));
        bool running = true;
        for (const char* line : c.running)
            running = running && Runs(run, line);
        const pid_t script = running ? ScriptOf(run, "scripts/test") : -1;
        if (script < 0 || !SignalRun(run, script, c.signals))
            continue;
        EXPECT_EQ(ExitCodeWithin(run, c.endsWithin), 128 + c.signals.front()) << run.Err();
        EXPECT_EQ(run.LeftRunning(), "") << "no step, nor anything it started, is left";
        const bool testsBegun = c.step != Step::Install && c.step != Step::Build;
        EXPECT_EQ(ReadFile(checkout.Compared()), testsBegun ? "compared\n" : "")
            << "the record is compared once the tests have begun, and only then";
    }
}

// Starts `command` outside the run as the process `pid`, an id that a
// process of the run had and that has been freed: the namespace's last
// given id set just below it (the test program's own PID namespace, as
// root), as the ids of a busy machine come round again. -1, with a
// failure, when the id is never free.
pid_t StartAs(pid_t pid, const std::vector<std::string>& command)
{
    pid_t started = -1;
    const bool given = WaitUntil([&] {
        WriteFile("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
        started = StartProgram(command, {}, -1, -1, -1, true);
        if (started == pid)
            return true;
        StopHelper(started, SIGKILL);
        return false;
    }, kBusyMachineSeconds);
    if (given)
        return pid;
    ADD_FAILURE() << "process id " << pid << " was never free";
    return -1;
}

// A step or a hog that ended has left the run: Ctrl-C neither signals nor
// waits for whatever process has been given its id since, a session leader
// (a daemon) included. The plain build ends while the tests run on, or a
// hog of scripts/test-under-load is killed; Ctrl-C then ends the run at
// once, and the process with that former id runs on.
TEST(TestCommand, ASignalLeavesAloneWhatWasGivenTheIdOfAStepOrHogThatEnded)
{
    NUV_REQUIRE_SANDBOX();
    const struct {
        const char* what;
        const char* script;
        bool hog; // the id freed: a hog's, or else the plain build's
        std::vector<std::string> command;
    } cases[] = {
        {"the plain build's id given to a process", "test", false, {"sleep", "606"}},
        {"the plain build's id given to a session leader", "test", false,
         {"setsid", "sleep", "607"}},
        {"a hog's id given to a process", "test-under-load", true, {"sleep", "608"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestCommandCheckout checkout(Step::Tests);
        ReapedRun run(checkout.Command(c.script));
        if (!Runs(run, TestCommandCheckout::kTests))
            continue;
        const pid_t script = ScriptOf(run, c.script);
        pid_t freed = -1;
        if (!c.hog) {
            freed = checkout.PlainBuildLeader();
        } else if (const std::vector<pid_t> hogs = Running(run.pid(), kHogLoop); !hogs.empty()) {
            freed = hogs.front();
            kill(freed, SIGKILL);
        } else {
            ADD_FAILURE() << "no hog\n" << run.Err();
        }
        if (script < 0 || freed < 0)
            continue;
        const pid_t other = StartAs(freed, c.command);
        if (other < 0 || !SignalRun(run, script, Signals(SIGINT, false))) {
            StopHelper(other, SIGKILL);
            continue;
        }
        const int exitCode =
            ExitCodeWithin(run, kEndsOnTheSignal + (c.hog ? kBesideTheHogs : 0));
        EXPECT_EQ(exitCode, 128 + SIGINT) << run.Err();
        if (exitCode < 0) // the run's end shows what it did to that process
            ExitCodeWithin(run, kEndsAtTheLimit);
        EXPECT_EQ(run.LeftRunning(), "") << run.Err();
        EXPECT_FALSE(ProcessEnded(other)) << "the process with the former id";
        StopHelper(other, SIGKILL);
    }
}

// A run that passes names each step with its time, the plain build beside
// the sanitizer tests among them.
TEST(TestCommand, APassingRunTimesEachStep)
{
    NUV_REQUIRE_SANDBOX();
    const TestCommandCheckout checkout(Step::None);
    ReapedRun run(checkout.Command());
    EXPECT_EQ(ExitCode(run.WaitEnd(kBusyMachineSeconds)), 0) << run.Err();
    for (const std::string step : {"install-deps", "sanitizer configure and build",
                                   "sanitizer tests",
                                   "plain configure and build (beside the sanitizer tests)",
                                   "plain tests"}) {
        const std::string err = run.Err();
        const size_t at = err.find("=== scripts/test: " + step + ": ");
        ASSERT_NE(at, std::string::npos) << step << "\n" << err;
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_THAT(line, testing::MatchesRegex(".*: [0-9]+ s")) << step;
    }
    EXPECT_EQ(ReadFile(checkout.Compared()), "compared\n");
}

// Ctrl-C (once or twice, to its process group), SIGTERM and SIGHUP end the
// run (scripts/test, its steps and the tests) and the hogs; a second Ctrl-C
// ends at once tests that ignore the first; SIGKILL leaves the run but ends
// the hogs.
TEST(TestUnderLoad, ASignalEndsItsRunAndItsHogs)
{
    NUV_REQUIRE_SANDBOX();
    const struct {
        std::vector<int> signals;
        const char* prelude; // what the tests run first
        int endsWithin;      // seconds after the last signal
    } cases[] = {{Signals(SIGTERM, false), "", kEndsOnTheSignal + kBesideTheHogs},
                 {Signals(SIGHUP, false), "", kEndsOnTheSignal + kBesideTheHogs},
                 {Signals(SIGINT, false), "", kEndsOnTheSignal + kBesideTheHogs},
                 {Signals(SIGINT, true), "", kEndsOnTheSecond + kBesideTheHogs},
                 {Signals(SIGINT, true), "trap '' INT", kEndsOnTheSecond + kBesideTheHogs},
                 {Signals(SIGKILL, false), "", kBusyMachineSeconds}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signals.front())) + " x" +
                     std::to_string(c.signals.size()) + ", the tests running `" + c.prelude +
                     "`");
        const TestCommandCheckout checkout(Step::Tests, c.prelude);
        ReapedRun run(checkout.Command("test-under-load"));
        if (!Runs(run, TestCommandCheckout::kTests))
            continue;
        // A hog is a fork of the script until it has run setpriv: on a busy
        // machine the last may still be one when the tests start.
        std::vector<pid_t> hogs;
        WaitUntil([&] { return (hogs = Running(run.pid(), kHogLoop)).size() >= 4; },
                  kBusyMachineSeconds);
        EXPECT_EQ(hogs.size(), 4u) << "two on each of two CPUs\n" << run.Err();
        const pid_t script = ScriptOf(run, "test-under-load");
        if (script < 0 || !SignalRun(run, script, c.signals, 2))
            continue;
        EXPECT_EQ(ExitCodeWithin(run, c.endsWithin), 128 + c.signals.front()) << run.Err();
        const bool runEnds = c.signals.front() != SIGKILL;
        if (runEnds) {
            EXPECT_EQ(run.LeftRunning(), "") << "no step, no test and no hog is left";
            EXPECT_EQ(ReadFile(checkout.Compared()), "compared\n") << run.Err();
        } else {
            EXPECT_THAT(run.LeftRunning(), Not(HasSubstr(kHogLoop)));
        }
        for (const pid_t hog : hogs)
            EXPECT_TRUE(ProcessEnded(hog)) << "hog " << hog;
    }
}

} // namespace
