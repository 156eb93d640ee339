// The build's install as an administrator makes it, with the build's prefix
// (/usr unless the build names another): run in the sandbox, whose /usr is
// its own. The programs start without help from the loader's cache, and the
// daemon's unit starts the installed nuvd as a service manager would.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Sandbox.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;

namespace {

const std::string kUnit = "/usr/lib/systemd/system/nuvd.service";

class InstallTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        const ProgramResult install = RunProgram({NUV_CMAKE_COMMAND, "--install", NUV_BUILD_DIR});
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    }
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

    if (!Exists("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed: the unit is not verified";
    const ProgramResult verified = RunProgram({"/usr/bin/systemd-analyze", "verify", kUnit});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
}
