// The CIFS client configurator: the key-request file of cifs.spnego, kept
// as first found and put back across file systems.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NetHomeSandbox.h"
#include "Sandbox.h"

namespace nuvtest {
namespace {

namespace fs = std::filesystem;

const char* const kKeyRequests = "/etc/request-key.d/cifs.spnego.conf";
// The original is kept under /usr/share/nuv, not beside the file as ".before_nuv"; the sandbox
// puts that directory on another file system.
const char* const kKept = "/usr/share/nuv/cifs.spnego.conf";
const char* const kOriginal = "# the kernel's CIFS key requests\n"
                              "create  cifs.spnego    * * /usr/sbin/cifs.upcall %k\n";
// The single create line that install writes, which differs from the original by "-t".
const char* const kCreateLine =
    "create  cifs.spnego     *       *               /usr/sbin/cifs.upcall -t %k";

class CfgSmbcTest : public NetHomeTest {
protected:
    void SetUp() override
    {
        NetHomeTest::SetUp();
        if (!InSandbox())
            return;
        // Both directories are emptied and made again, so Files() sees only what each test and the
        // configurator write.
        fs::remove_all("/etc/request-key.d");
        fs::remove_all("/usr/share/nuv");
        fs::create_directories("/etc/request-key.d");
        fs::create_directories("/usr/share/nuv");
        StartCore();
    }

    int Operation(const std::string& operation)
    {
        return core->Configurator("nuv-cfg-smbc")->OperationConfig("client", operation);
    }

    // Every file below the two directories the configurator touches.
    std::map<std::string, std::string> Files()
    {
        // Maps each regular file's path to its content, so comparing the maps checks both which
        // files exist and what they hold.
        std::map<std::string, std::string> files;
        for (const char* dir : {"/etc/request-key.d", "/usr/share/nuv"})
            for (const auto& entry : fs::recursive_directory_iterator(dir))
                if (entry.is_regular_file())
                    files[entry.path()] = ReadFile(entry.path());
        return files;
    }
};

TEST_F(CfgSmbcTest, InstallKeepsTheFirstVersionAndSetsOneCreateLine)
{
    WriteFile(kKeyRequests, kOriginal);
    ASSERT_EQ(Operation("install"), 0);
    const std::string installed = ReadFile(kKeyRequests);
    EXPECT_EQ(ReadFile(kKept), kOriginal);
    EXPECT_THAT(installed, testing::HasSubstr(
                               "# the kernel's CIFS key requests\n"
                               "# --PRE-NUV-- create  cifs.spnego    * * /usr/sbin/cifs.upcall %k\n"
                               "# ---NUV_BEGIN---\n" +
                               std::string(kCreateLine) + "\n# ----NUV_END----\n"));
    EXPECT_FALSE(Exists(std::string(kKeyRequests) + ".before_nuv"));

    // A second install leaves the kept original alone; it does not replace it with the already
    // edited file.
    ASSERT_EQ(Operation("install"), 0);
    EXPECT_EQ(ReadFile(kKept), kOriginal);
    EXPECT_EQ(ReadFile(kKeyRequests), installed);
    // The original create line now starts with "# --PRE-NUV-- ", so "\ncreate" counts only the
    // active line: exactly one.
    EXPECT_EQ(Occurrences(installed, "\ncreate"), 1);
}

TEST_F(CfgSmbcTest, InstallWithoutTheFileMakesNothing)
{
    EXPECT_EQ(Operation("install"), 0);
    EXPECT_THAT(Files(), testing::IsEmpty());
}

TEST_F(CfgSmbcTest, UninstallCopiesTheKeptFileBackAcrossFileSystems)
{
    struct stat etc = {};
    struct stat usr = {};
    ASSERT_EQ(stat("/etc/request-key.d", &etc), 0);
    ASSERT_EQ(stat("/usr/share/nuv", &usr), 0);
    // rename(2) cannot move a file across devices, so the test needs the two directories on
    // different file systems to show that uninstall copies; on one device it fails with this
    // message.
    ASSERT_NE(etc.st_dev, usr.st_dev) << "a rename would do here";

    WriteFile(kKeyRequests, kOriginal);
    ASSERT_EQ(Operation("install"), 0);
    EXPECT_EQ(Operation("uninstall"), 0);
    // After uninstall only the original file is left, and the kept copy is gone.
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{kKeyRequests, kOriginal}}));

    // Nothing kept: nothing changes.
    WriteFile(kKeyRequests, "edited\n");
    // With no kept copy, uninstall leaves the edited file as it is.
    EXPECT_EQ(Operation("uninstall"), 0);
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{kKeyRequests, "edited\n"}}));
}

TEST_F(CfgSmbcTest, ConfigureOnAndOffChangeNothing)
{
    WriteFile(kKeyRequests, kOriginal);
    // None of these three operations adds, removes or changes a file in either directory.
    for (const char* operation : {"configure", "on", "off"}) {
        SCOPED_TRACE(operation);
        EXPECT_EQ(Operation(operation), 0);
        EXPECT_EQ(Files(), (std::map<std::string, std::string>{{kKeyRequests, kOriginal}}));
    }
}

} // namespace
} // namespace nuvtest
