// The guard of the test command (scripts/machine-record): a change that a
// test could leave on the machine must show between a record taken before
// and one taken after. Run in the sandbox, whose private places stand in
// for the machine's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sandbox.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string kScript = NUV_MACHINE_RECORD;

// A record of the sandbox's places, the checkout and the build tree left out
// as scripts/test leaves them out.
std::string Record()
{
    std::vector<std::string> argv = {kScript};
    for (const std::string& tree : TreesInUse()) {
        argv.push_back("--skip");
        argv.push_back(tree);
    }
    const ProgramResult run = RunProgram(argv);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// What --compare says of two records: its exit code and its report.
ProgramResult Compare(const std::string& before, const std::string& after)
{
    TempDir dir;
    WriteFile(dir / "before", before);
    WriteFile(dir / "after", after);
    return RunProgram({kScript, "--compare", dir / "before", dir / "after"});
}

// One byte of `path` replaced in place, its size and modification time kept.
void ChangeAByteInPlace(const std::string& path, off_t offset)
{
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, "y", 1, offset), 1);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    EXPECT_EQ(futimens(fd, times), 0);
    close(fd);
}

// Whether the report of --compare names `path` as it is after.
bool NamedAfter(const std::string& report, const std::string& path)
{
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("+ ", 0) == 0 && line.find(path) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(MachineRecord, NamesWhatChangedOnTheMachine)
{
    NUV_REQUIRE_SANDBOX();
    const std::string large = "/var/lib/.record-probe-large";
    const std::string small = "/etc/.record-probe-small";
    WriteFile(large, std::string(3 << 20, 'x'));
    WriteFile(small, "small file\n");
    const AtScopeExit removed([&] {
        unlink(large.c_str());
        unlink(small.c_str());
    });
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string named; // the path the report names; empty: none of the probes
    };
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, ""},
        {"a byte of a large file, its size and modification time kept",
         [&] { ChangeAByteInPlace(large, 2 << 20); }, large},
        {"a byte of a small file, its size and modification time kept",
         [&] { ChangeAByteInPlace(small, 3); }, small},
        {"a new entry under /run",
         [] {
             ASSERT_EQ(mkdir("/run/.record-probe", 0700), 0);
             WriteFile("/run/.record-probe/saves.lock", "");
         },
         "/run/.record-probe/saves.lock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = Record();
        c.change();
        const ProgramResult compared = Compare(before, Record());
        if (c.named.empty()) {
            // Read by the records, the probes have new access times; and
            // the machine's own services may write beside them meanwhile.
            EXPECT_THAT(compared.err, Not(HasSubstr(".record-probe"))) << compared.err;
        } else {
            EXPECT_EQ(compared.exitCode, 1);
            EXPECT_TRUE(NamedAfter(compared.err, c.named)) << compared.err;
        }
    }
    unlink("/run/.record-probe/saves.lock");
    rmdir("/run/.record-probe");
}
