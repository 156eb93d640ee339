// The build's install as an administrator makes it, with the build's prefix
// (/usr unless the build names another) or another one given to the install,
// and its removal as the README tells it: run in the sandbox, whose /usr,
// /etc and /var are its own. The programs start without help from the
// loader's cache, and the daemon's unit starts the installed nuvd as a
// service manager would.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

const std::string kUnit = "/usr/lib/systemd/system/nuvd.service";

// Installs the build, with another prefix when one is given, and returns the
// lines of the manifest the install wrote. Tests run in processes of their
// own, each in its sandbox, but the manifest lies in the one build tree:
// installs of this program take turns, so that each reads its own.
std::string Install(const std::string& prefix = "")
{
    std::vector<std::string> argv = {NUV_CMAKE_COMMAND, "--install", NUV_BUILD_DIR};
    if (!prefix.empty())
        argv.insert(argv.end(), {"--prefix", prefix});
    const int lock = open(NUV_BUILD_DIR "/Install_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        ADD_FAILURE() << "the install's lock: " << std::strerror(errno);
    const ProgramResult install = RunProgram(argv);
    std::string manifest;
    if (install.exitCode == 0)
        manifest = ReadFile(NUV_BUILD_DIR "/install_manifest.txt");
    if (lock >= 0)
        close(lock);
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    return manifest;
}

class InstallTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        manifest = Install();
        ASSERT_FALSE(manifest.empty());
    }

    std::string manifest;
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
    // A server that fails (its session starter lost) is started again, a
    // few times within a while at most.
    EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
    EXPECT_THAT(unit, testing::ContainsRegex("\nRestartSec=[1-9][0-9]*s?\n"));
    EXPECT_THAT(unit, testing::ContainsRegex("\nStartLimitIntervalSec=[1-9][0-9]*s?\n"));
    EXPECT_THAT(unit, testing::ContainsRegex("\nStartLimitBurst=[1-9][0-9]*\n"));

    if (!Exists("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed: the unit is not verified";
    const ProgramResult verified = RunProgram({"/usr/bin/systemd-analyze", "verify", kUnit});
    EXPECT_EQ(verified.exitCode, 0) << verified.err;
    EXPECT_EQ(verified.err, "");
}

// `cmake --install --prefix` names a prefix the build did not know: the
// programs find the library installed beside them, not another one, and the
// unit names them where they are.
TEST(InstallElsewhereTest, AnotherPrefixGivesProgramsThatStartAndAUnitThatNamesThem)
{
    NUV_REQUIRE_SANDBOX();
    TempDir prefix;
    ASSERT_FALSE(Install(prefix.path()).empty());
    for (const std::string& program : {prefix / NUV_INSTALL_BINDIR "/nuv-client",
                                      prefix / NUV_INSTALL_SBINDIR "/nuvd"}) {
        SCOPED_TRACE(program);
        const ProgramResult version = RunProgram({program, "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out, "Version 1.7.37\n");
        const ProgramResult libraries = RunProgram({"/usr/bin/ldd", program});
        EXPECT_THAT(libraries.out, HasSubstr("libnuv-core.so.1 => " + prefix.path() + "/"));
    }
    EXPECT_THAT(ReadFile(kUnit),
                HasSubstr("\nExecStart=" + (prefix / NUV_INSTALL_SBINDIR "/nuvd") + " daemon\n"));
}

namespace {

// The indented block of the README whose commands include `marker`.
std::string ReadmeBlockWith(const std::string& marker)
{
    std::ifstream readme(NUV_SOURCE_DIR "/README.md");
    std::string block;
    std::string line;
    bool found = false;
    while (std::getline(readme, line)) {
        if (line.compare(0, 4, "    ") == 0) {
            block += line.substr(4) + "\n";
            found = found || line.find(marker) != std::string::npos;
            continue;
        }
        if (found)
            return block;
        if (!line.empty())
            block.clear();
    }
    return found ? block : "";
}

} // namespace

// The removal the README gives, run as it is written after the install, the
// account and a first start of the client tool as the README gives them.
TEST_F(InstallTest, TheReadmesRemovalLeavesNoFileOfTheInstallNorOfTheSystem)
{
    const std::string removal = ReadmeBlockWith("install_manifest.txt");
    ASSERT_FALSE(removal.empty()) << "no removal block in the README";
    const ProgramResult account =
        RunProgram({"/bin/sh", "-c",
                    "getent passwd nuvd >/dev/null || "
                    "adduser --system --group --no-create-home nuvd"});
    ASSERT_EQ(account.exitCode, 0) << account.err;
    ASSERT_EQ(RunProgram({NUV_INSTALLED_BINDIR "/nuv-client", "--version"}).exitCode, 0);
    const std::string service = "/etc/pam.d/nuv-removal-test";
    WriteFile(service, "@include common-account\naccount required pam_nuv.so\n"
                       "@include common-session\nsession required pam_nuv.so debug\n");
    std::vector<std::string> installed;
    std::istringstream lines(manifest);
    for (std::string path; std::getline(lines, path);)
        installed.push_back(path);

    // The README's commands name the build tree "build", in the checkout;
    // this install's manifest is the one there.
    TempDir checkout;
    ASSERT_EQ(mkdir((checkout / "build").c_str(), 0755), 0);
    WriteFile(checkout / "build/install_manifest.txt", manifest);
    WorkingDir inside(checkout.path());
    const ProgramResult removed = RunProgram({"/bin/sh", "-ex", "-c", removal});
    EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;

    for (const std::string& path : installed)
        EXPECT_FALSE(Exists(path)) << path;
    for (const char* path : {"/etc/nuv", "/var/lib/nuv", "/var/log/nuv", "/var/run/nuv",
                             "/var/lock/nuv", "/usr/lib/x86_64-linux-gnu/nuv", "/usr/share/nuv",
                             "/root/.nuv"})
        EXPECT_FALSE(Exists(path)) << path;
    EXPECT_EQ(ReadFile(service), "@include common-account\n@include common-session\n");
    EXPECT_NE(RunProgram({"getent", "passwd", "nuvd"}).exitCode, 0);
    EXPECT_NE(RunProgram({"getent", "group", "nuvd"}).exitCode, 0);
}
