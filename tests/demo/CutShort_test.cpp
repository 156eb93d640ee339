// The domain tests cut short by ctest at their limit while their daemons
// run, as a busy machine may cut them: nothing they started outlives them.
// Their daemons leave the test's process tree (the systemctl stand-in
// starts them in sessions of their own), and ctest ends only that tree.
//
// ctest runs the test as scripts/test runs it: under nuv-test-reaper, from
// outside the sandbox, which the test enters itself; here with a limit of
// a few seconds. ctest is held (SIGSTOP) from the moment it has started the
// test until the daemons run; then the test's own processes are held, so
// that they stop nothing, and ctest is let go: its limit, over by then or
// soon, cuts the test. The reaper names what is left.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ProcessTree.h"
#include "ReapedRun.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;

namespace {

// The kernel keeps the first 15 characters of a program's name.
constexpr size_t kNameLength = 15;

struct Process {
    pid_t pid;
    std::string name;
    pid_t session;
};

// The processes below `root`, with their names and sessions.
std::vector<Process> Below(pid_t root)
{
    std::vector<Process> found;
    for (const pid_t pid : DescendantsOf(root)) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        int parent = 0, group = 0, session = 0;
        char state = 0;
        if (open == std::string::npos || close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &parent, &group,
                        &session) != 4)
            continue;
        found.push_back({pid, stat.substr(open + 1, close - open - 1), session});
    }
    return found;
}

// The sessions in which processes named `name` run.
std::set<pid_t> SessionsOf(const std::vector<Process>& processes, const std::string& name)
{
    std::set<pid_t> sessions;
    for (const Process& process : processes)
        if (process.name == name)
            sessions.insert(process.session);
    return sessions;
}

std::string Names(const std::vector<Process>& processes)
{
    std::string names;
    for (const Process& process : processes)
        names += " " + process.name + "(" + std::to_string(process.pid) + ")";
    return names;
}

struct Cut {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    // When the test's daemons run.
    std::function<bool(const std::vector<Process>&)> running;
};

// srv's nuvd, cli's nuvd with sssd after the join, and the lab's daemons.
bool DomainRuns(const std::vector<Process>& processes)
{
    for (const char* daemon : {"slapd", "krb5kdc", "kadmind", "sssd"})
        if (SessionsOf(processes, daemon).empty())
            return false;
    return SessionsOf(processes, "nuvd").size() >= 2;
}

const Cut kCuts[] = {
    {"DomainScenario", NUV_DOMAIN_SCENARIO_TEST, {}, DomainRuns},
    {"DomainHost", NUV_DOMAIN_HOST_TEST,
     {"--gtest_filter=DomainHost.SystemctlRunsTheDaemonAsItsInstalledUnitSays"},
     [](const std::vector<Process>& processes) {
         return !SessionsOf(processes, "nuvd").empty();
     }},
};

void PrintTo(const Cut& cut, std::ostream* out) { *out << cut.name; }

class CutShortTest : public testing::TestWithParam<Cut> {};

TEST_P(CutShortTest, NothingTheTestStartedOutlivesIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the test it runs enters the sandbox";
    const Cut& cut = GetParam();
    const TempDir dir;
    // Time enough for this test to hold ctest before the limit is over.
    const int limit = ScaledSeconds(5);
    std::string command = "add_test(cut [==[" + cut.program + "]==]";
    for (const std::string& arg : cut.args)
        command += " [==[" + arg + "]==]";
    WriteFile(dir / "CTestTestfile.cmake",
              command + ")\nset_tests_properties(cut PROPERTIES TIMEOUT " +
                  std::to_string(limit) + ")\n");
    ReapedRun run({NUV_CTEST, "--test-dir", dir.path(), "--output-on-failure"});
    pid_t ctest = -1;
    const AtScopeExit letGo([&] {
        if (ctest > 0)
            kill(ctest, SIGCONT);
    });
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<pid_t> below = DescendantsOf(run.pid());
        // ctest, then the test it started.
        if (below.size() < 2)
            return false;
        ctest = below.front();
        return kill(ctest, SIGSTOP) == 0;
    }, kBusyMachineSeconds))
        << "ctest did not start the test";

    // A lab, two hosts and a join on a busy machine.
    std::vector<Process> processes;
    if (!WaitUntil([&] { return cut.running(processes = Below(run.pid())); }, 300)) {
        // What ctest tells of the test once it has ended it.
        kill(ctest, SIGCONT);
        ctest = -1;
        run.WaitEnd(limit + kBusyMachineSeconds);
        FAIL() << "the test's daemons never ran together; running:" << Names(processes) << "\n"
               << run.Out() << run.Err();
    }
    // The test's own processes, which would stop its daemons, are held
    // where they are; those that run another program go on.
    const std::string name =
        cut.program.substr(cut.program.rfind('/') + 1).substr(0, kNameLength);
    for (const Process& process : Below(run.pid()))
        if (process.name == name)
            kill(process.pid, SIGSTOP);
    processes = Below(run.pid());
    ASSERT_TRUE(cut.running(processes)) << "the daemons ended before the cut:" << Names(processes);
    kill(ctest, SIGCONT);
    ctest = -1;

    const int status = run.WaitEnd(limit + kBusyMachineSeconds);
    EXPECT_THAT(run.Out(), HasSubstr("***Timeout")) << run.Out();
    EXPECT_EQ(run.LeftRunning(), "") << "running at the cut:" << Names(processes);
    // ctest's own code for a test that failed.
    EXPECT_EQ(ExitCode(status), 8) << run.Err();
}

INSTANTIATE_TEST_SUITE_P(AtTheLimit, CutShortTest, testing::ValuesIn(kCuts),
                         [](const testing::TestParamInfo<Cut>& info) { return info.param.name; });

} // namespace
