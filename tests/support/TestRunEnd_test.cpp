// How a test run ends: nuv-test-reaper, which scripts/test runs ctest under,
// names and kills what a command left running; scripts/test-under-load ends
// its run and its CPU hogs on a signal, and its hogs also when it is killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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

// A checkout with a copy of scripts/test-under-load whose scripts/test
// stands in for a run: ctest under the reaper, as the real one runs it, on
// one test that lasts until it is ended.
class UnderLoadCheckout {
public:
    UnderLoadCheckout()
    {
        fs::create_directories(m_dir / "scripts");
        fs::create_directories(m_dir / "run");
        fs::copy_file(NUV_TEST_SOURCE_DIR "/scripts/test-under-load",
                      m_dir / "scripts/test-under-load");
        WriteFile(m_dir / "scripts/test", std::string("#!/usr/bin/env bash\n") + NUV_TEST_REAPER +
                                               " " + NUV_CTEST + " --test-dir " + (m_dir / "run") +
                                               " < /dev/null\n");
        chmod((m_dir / "scripts/test").c_str(), 0755);
        WriteFile(m_dir / "run/CTestTestfile.cmake", "add_test(lasting sleep 600)\n");
    }
    std::string Script() const { return m_dir / "scripts/test-under-load"; }

private:
    TempDir m_dir;
};

// The processes below `root` whose command line is `line`, or holds it.
std::vector<pid_t> Running(pid_t root, const std::string& line)
{
    std::vector<pid_t> found;
    for (const pid_t pid : DescendantsOf(root))
        if (CommandLineOf(pid).find(line) != std::string::npos)
            found.push_back(pid);
    return found;
}

// SIGTERM and SIGHUP end the run (scripts/test, ctest and the tests) and the
// hogs, as Ctrl-C does; SIGKILL leaves the run but ends the hogs.
TEST(TestUnderLoad, ASignalEndsItsRunAndItsHogs)
{
    NUV_REQUIRE_SANDBOX();
    const struct {
        int sig;
        bool runEnds;
    } cases[] = {{SIGTERM, true}, {SIGHUP, true}, {SIGINT, true}, {SIGKILL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        const UnderLoadCheckout checkout;
        ReapedRun run({"bash", checkout.Script()});
        ASSERT_TRUE(WaitUntil([&] { return !Running(run.pid(), "sleep 600").empty(); },
                              kBusyMachineSeconds))
            << "the run's test never ran\n" << run.Err();
        const std::vector<pid_t> hogs = Running(run.pid(), kHogLoop);
        EXPECT_EQ(hogs.size(), 4u) << "two on each of two CPUs\n" << run.Err();
        const pid_t script = DescendantsOf(run.pid()).front();
        ASSERT_THAT(CommandLineOf(script), HasSubstr("test-under-load"));
        kill(script, c.sig);
        EXPECT_EQ(ExitCode(run.WaitEnd(kBusyMachineSeconds)), 128 + c.sig) << run.Err();
        if (c.runEnds) {
            EXPECT_EQ(run.LeftRunning(), "") << "no ctest, no test and no hog is left";
        } else {
            EXPECT_THAT(run.LeftRunning(), Not(HasSubstr(kHogLoop)));
        }
        for (const pid_t hog : hogs)
            EXPECT_TRUE(ProcessEnded(hog)) << "hog " << hog;
    }
}

} // namespace
