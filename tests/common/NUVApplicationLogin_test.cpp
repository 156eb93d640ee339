// The frame's administrator login before a command: the program built on the
// frame (FrameProgram.cpp) on the lab's host, through the real "kadmin"
// module against the lab's kadmind.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "FrameRuns.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const std::string kAdmin = DirectoryLab::kAdmin;

class FrameLoginTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        lab->WriteNuvConf();
        unsetenv("KRB5CCNAME");
        fs::create_directories(kModuleDir);
        fs::copy_file(NUV_KADM5_MODULE, std::string(kModuleDir) + "/libnuv-kadm5-wrapper.so",
                      fs::copy_options::overwrite_existing);
    }

    ProgramResult Run(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {})
    {
        return RunFrameProgram(args, env, dir / "frame.log");
    }

    // A password file of the administrator, as "--pass-file" names it.
    std::string PassFileOption(const std::string& password) const
    {
        const std::string path = dir / "passwords";
        WriteFile(path, kAdmin + ":" + password + "\n");
        chmod(path.c_str(), 0600);
        return "--pass-file=" + path;
    }

    // A credential cache file holding the administrator's ticket for the
    // administration service, as "kinit -S" makes it.
    std::string AdminCacheFile() const
    {
        const std::string path = dir / "krb5cc_admin";
        const ProgramResult kinit =
            RunProgram({"kinit", "-S", std::string("kadmin/admin@") + DirectoryLab::kRealm, "-c",
                        "FILE:" + path, kAdmin},
                       std::string(DirectoryLab::kAdminPassword) + "\n");
        EXPECT_EQ(kinit.exitCode, 0) << kinit.err;
        return path;
    }

    DirectoryLab* lab = nullptr;
    TempDir dir;
};

TEST_F(FrameLoginTest, TheAdministratorLogsInBeforeTheCommand)
{
    const std::string failed = "Failed to log in as user 'admin/admin'.";
    const std::vector<RunCase> cases = {
        {"a password file",
         {"show", "--admin=" + kAdmin, PassFileOption(DirectoryLab::kAdminPassword)},
         {},
         {0, "admin=admin/admin\n", "", true}},
        {"the name in the next word",
         {"show", "--admin", kAdmin, PassFileOption(DirectoryLab::kAdminPassword)},
         {},
         {0, "admin=admin/admin\n", "", true}},
        {"no name", {"show", "--admin="}, {}, {101, "", "Option 'admin' isn't active.", false}},
        // The dropped cache is not tried: the password logs in.
        {"a password file and no cache",
         {"show", "--ccache", "--admin=" + kAdmin, PassFileOption(DirectoryLab::kAdminPassword)},
         {},
         {0, "admin=admin/admin\n", "Kerberos credential cache not defined or not exist.", true}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectOutcome(Run(c.args, c.env), c.expected);
    }

    // The command does not run after a refused login.
    const ProgramResult refused =
        Run({"show", "--admin=" + kAdmin, PassFileOption("not-the-password")});
    EXPECT_EQ(refused.exitCode, 113);
    EXPECT_THAT(refused.err, HasSubstr(failed));
    EXPECT_EQ(refused.out, "");
}

// Kerberos PAM modules name the login's cache "FILE:<path>"; both forms name
// a cache file the login takes, with nobody asked for a password.
TEST_F(FrameLoginTest, ACacheFileLogsInInEitherForm)
{
    const std::string cache = AdminCacheFile();
    for (const std::string& name : {"FILE:" + cache, cache}) {
        SCOPED_TRACE(name);
        const ProgramResult result =
            Run({"show", "--ccache", "--log-level=4"}, {"KRB5CCNAME=" + name});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("admin=admin/admin\n"));
        EXPECT_THAT(result.err, HasSubstr("ConnectCreds res admin/admin"));
        EXPECT_THAT(result.err, testing::Not(HasSubstr("Kerberos credential cache not defined")));
    }
}

} // namespace
