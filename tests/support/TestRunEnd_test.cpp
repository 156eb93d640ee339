// How a test run ends: nuv-test-reaper, which scripts/test runs ctest under,
// names and kills what a command left running; scripts/test ends its run on
// a signal and still compares the machine record; scripts/test-under-load
// ends its run and its CPU hogs on a signal, and its hogs also when it is
// killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
                       "elif [ \"$1 $2\" = \"--build build/plain\" ]; then\n" +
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
    // first on the path. `readerGone`: its output goes to a pipe whose
    // reader has ended, as `| tee`'s does when Ctrl-C ends it too.
    std::vector<std::string> Command(const char* script = "test", bool readerGone = false) const
    {
        const char* path = getenv("PATH");
        std::vector<std::string> command = {
            "env", "PATH=" + (m_dir / "bin") + ":" + (path != nullptr ? path : ""), "bash"};
        if (readerGone)
            command.insert(command.end(), {"-c", "exec bash \"$0\" > >(exec true) 2>&1"});
        command.push_back(m_dir / "scripts" + "/" + script);
        return command;
    }
    // The file each comparison of machine records adds a line to.
    std::string Compared() const { return m_dir / "compared"; }

private:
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

// Sends `signals` to `script`, a run's first process below the reaper; a
// second one once the script has said it is ending the run. False, with a
// failure, when it never says so.
bool SignalRun(const ReapedRun& run, pid_t script, const std::vector<int>& signals)
{
    for (size_t i = 0; i < signals.size(); ++i) {
        if (i > 0) {
            if (!WaitUntil([&] { return run.Err().find(": ending the run") != std::string::npos; },
                           kBusyMachineSeconds)) {
                ADD_FAILURE() << "the run never took the signal\n" << run.Err();
                return false;
            }
        }
        kill(script, signals[i]);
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

// The whole run ends within this (scaled): its steps end on the signal.
constexpr int kRunEndSeconds = 15;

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

// Ctrl-C (once or twice), SIGTERM and SIGHUP to scripts/test alone (as a
// CI runner that cancels a job sends them) end its whole run at any step,
// the plain build beside the tests included, and leave nothing running;
// once the tests have begun, the machine record is compared all the same.
// A second Ctrl-C does not end the script while a step runs on: it ends the
// step at once.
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
    } cases[] = {
        {"SIGINT in install-deps", Step::Install, Signals(SIGINT, false), {C::kInstall}, "", false},
        {"SIGINT twice in install-deps", Step::Install, Signals(SIGINT, true), {C::kInstall},
         "", false},
        {"SIGINT twice in a step that ignores it", Step::Install, Signals(SIGINT, true),
         {C::kInstall}, "trap '' INT", false},
        {"SIGTERM in a step that ignores it", Step::Install, Signals(SIGTERM, false),
         {C::kInstall}, "trap '' INT TERM", false},
        // Its parent ends on the signal and leaves it outside the step's tree.
        {"SIGINT in a step that started a process in a session of its own", Step::Install,
         Signals(SIGINT, false), {C::kInstall, "sleep 605"}, "setsid sleep 605 &", false},
        // Nothing the run writes before the signal: the script first writes
        // as it ends the run, to a pipe whose reader has gone.
        {"SIGINT in install-deps, the reader of the run's output gone", Step::Install,
         Signals(SIGINT, false), {C::kInstall}, "", true},
        {"SIGTERM in install-deps", Step::Install, Signals(SIGTERM, false), {C::kInstall}, "",
         false},
        {"SIGINT in the build", Step::Build, Signals(SIGINT, false), {C::kBuild}, "", false},
        {"SIGTERM in the build", Step::Build, Signals(SIGTERM, false), {C::kBuild}, "", false},
        {"SIGINT in the tests", Step::Tests, Signals(SIGINT, false), {C::kTests}, "", false},
        {"SIGTERM in the tests", Step::Tests, Signals(SIGTERM, false), {C::kTests}, "", false},
        {"SIGHUP in the tests", Step::Tests, Signals(SIGHUP, false), {C::kTests}, "", false},
        {"SIGINT in the tests beside the plain build", Step::TestsBesidePlainBuild,
         Signals(SIGINT, false), {C::kTests, C::kPlainBuild}, "", false},
        {"SIGINT twice in the plain build", Step::PlainBuild, Signals(SIGINT, true),
         {C::kPlainBuild}, "", false},
        {"SIGINT in the plain tests", Step::PlainTests, Signals(SIGINT, false), {C::kPlainTests},
         "", false},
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
        EXPECT_EQ(ExitCodeWithin(run, kRunEndSeconds), 128 + c.signals.front()) << run.Err();
        EXPECT_EQ(run.LeftRunning(), "") << "no step, nor anything it started, is left";
        const bool testsBegun = c.step != Step::Install && c.step != Step::Build;
        EXPECT_EQ(ReadFile(checkout.Compared()), testsBegun ? "compared\n" : "")
            << "the record is compared once the tests have begun, and only then";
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

// Ctrl-C (once or twice), SIGTERM and SIGHUP end the run (scripts/test,
// its steps and the tests) and the hogs; SIGKILL leaves the run but ends
// the hogs.
TEST(TestUnderLoad, ASignalEndsItsRunAndItsHogs)
{
    NUV_REQUIRE_SANDBOX();
    const struct {
        std::vector<int> signals;
        bool runEnds;
    } cases[] = {{Signals(SIGTERM, false), true},
                 {Signals(SIGHUP, false), true},
                 {Signals(SIGINT, false), true},
                 {Signals(SIGINT, true), true},
                 {Signals(SIGKILL, false), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signals.front())) + " x" +
                     std::to_string(c.signals.size()));
        const TestCommandCheckout checkout(Step::Tests);
        ReapedRun run(checkout.Command("test-under-load"));
        if (!Runs(run, TestCommandCheckout::kTests))
            continue;
        const std::vector<pid_t> hogs = Running(run.pid(), kHogLoop);
        EXPECT_EQ(hogs.size(), 4u) << "two on each of two CPUs\n" << run.Err();
        const pid_t script = ScriptOf(run, "test-under-load");
        if (script < 0 || !SignalRun(run, script, c.signals))
            continue;
        EXPECT_EQ(ExitCodeWithin(run, c.runEnds ? kRunEndSeconds : kBusyMachineSeconds),
                  128 + c.signals.front())
            << run.Err();
        if (c.runEnds) {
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
