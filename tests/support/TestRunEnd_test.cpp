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
        for (const char* script : {"test-under-load", "own-group.bash"})
            fs::copy_file(std::string(NUV_TEST_SOURCE_DIR "/scripts/") + script,
                          m_dir / "scripts" + "/" + script);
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

// A checkout with a copy of scripts/test whose steps stand in for a run's:
// no package to install, a cmake that builds nothing (or, for a slow build,
// lasts until it is ended), a machine record whose comparison is noted in a
// file, and in each build tree the reaper and one test that lasts until it
// is ended.
class TestCommandCheckout {
public:
    explicit TestCommandCheckout(bool slowBuild)
    {
        for (const char* dir : {"scripts", "bin"})
            fs::create_directories(m_dir / dir);
        for (const char* script : {"test", "own-group.bash"})
            fs::copy_file(std::string(NUV_TEST_SOURCE_DIR "/scripts/") + script,
                          m_dir / "scripts" + "/" + script);
        Executable("scripts/install-deps", "exit 0\n");
        Executable("scripts/machine-record",
                   "if [ \"$1\" = --compare ]; then echo compared >> " + Compared() +
                       "; exit 0; fi\necho record\n");
        Executable("bin/cmake",
                   slowBuild ? "[ \"$1\" = --build ] && exec sleep 602\nexit 0\n" : "exit 0\n");
        for (const std::string build : {"build/test", "build/plain"}) {
            fs::create_directories(m_dir / build + "/tests/support");
            fs::create_symlink(NUV_TEST_REAPER, m_dir / build + "/tests/support/nuv-test-reaper");
            WriteFile(m_dir / build + "/CTestTestfile.cmake", "add_test(lasting sleep 600)\n");
        }
    }
    // The script run with the stand-in cmake first on the path.
    std::vector<std::string> Command() const
    {
        const char* path = getenv("PATH");
        return {"env", "PATH=" + (m_dir / "bin") + ":" + (path != nullptr ? path : ""), "bash",
                m_dir / "scripts/test"};
    }
    // The file each comparison of machine records adds a line to.
    std::string Compared() const { return m_dir / "compared"; }

private:
    void Executable(const std::string& name, const std::string& body) const
    {
        WriteFile(m_dir / name, "#!/bin/sh\n" + body);
        chmod((m_dir / name).c_str(), 0755);
    }

    TempDir m_dir;
};

// Ctrl-C, SIGTERM and SIGHUP to scripts/test alone (as a CI runner that
// cancels a job sends it) end its whole run, in the build as in the tests,
// and leave nothing running; once the tests have begun, the machine record
// is compared all the same.
TEST(TestCommand, ASignalEndsItsWholeRunAndTheRecordIsStillCompared)
{
    NUV_REQUIRE_SANDBOX();
    const struct {
        const char* what;
        int sig;
        bool slowBuild;
        const char* step; // what runs when the signal comes
    } cases[] = {
        {"SIGTERM in the tests", SIGTERM, false, "sleep 600"},
        {"SIGHUP in the tests", SIGHUP, false, "sleep 600"},
        {"SIGINT in the tests", SIGINT, false, "sleep 600"},
        {"SIGTERM in the build", SIGTERM, true, "sleep 602"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestCommandCheckout checkout(c.slowBuild);
        ReapedRun run(checkout.Command());
        ASSERT_TRUE(WaitUntil([&] { return !Running(run.pid(), c.step).empty(); },
                              kBusyMachineSeconds))
            << "the step never ran\n" << run.Err();
        const pid_t script = DescendantsOf(run.pid()).front();
        ASSERT_THAT(CommandLineOf(script), HasSubstr("scripts/test"));
        kill(script, c.sig);
        EXPECT_EQ(ExitCode(run.WaitEnd(kBusyMachineSeconds)), 128 + c.sig) << run.Err();
        EXPECT_EQ(run.LeftRunning(), "") << "no ctest, no test and no build step is left";
        EXPECT_EQ(ReadFile(checkout.Compared()), c.slowBuild ? "" : "compared\n")
            << "the record is compared once the tests have begun, and only then";
    }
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
