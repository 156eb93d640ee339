// The NSS client configurator against the lab's directory: SSSD's
// configuration written when the servers change and removed with its
// markers and cache when the client goes off.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfiguratorLab.h"

namespace nuvtest {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

const char* const kSssdConf = "/etc/sssd/sssd.conf";

class NsscTest : public ConfiguratorLabTest {
protected:
    void SetUp() override
    {
        ConfiguratorLabTest::SetUp();
        if (lab == nullptr)
            return;
        fs::remove_all("/etc/sssd");
        fs::create_directories("/etc/sssd");
        fs::remove_all("/var/lib/sss/db");
        fs::create_directories("/var/lib/sss/db");
        seed->Host("dc2.lab.test", "[C]");
    }
};

TEST_F(NsscTest, OnWritesTheServersWhenTheyChange)
{
    StartConfigurators();
    EXPECT_EQ(Operation(kNsscName, "install"), 0);
    EXPECT_TRUE(Exists(installedTemplates / "sssd.conf"));

    std::string log;
    EXPECT_EQ(Operation(kNsscName, "on", &log), 0) << log;
    const std::string first = ReadFile(kSssdConf);
    EXPECT_THAT(first, HasSubstr("ldap_uri = ldap://dc1.lab.test, ldap://dc2.lab.test"));
    EXPECT_EQ(ModeOf(kSssdConf), 0600u);

    // The same servers leave the file; another controller rewrites it.
    WriteFile(kSssdConf, first + "# kept\n");
    EXPECT_EQ(Operation(kNsscName, "on"), 0);
    EXPECT_EQ(ReadFile(kSssdConf), first + "# kept\n");
    seed->Host("dc3.lab.test", "[C]");
    EXPECT_EQ(Operation(kNsscName, "on"), 0);
    EXPECT_THAT(ReadFile(kSssdConf), HasSubstr("ldap_uri = ldap://dc1.lab.test, "
                                               "ldap://dc2.lab.test, ldap://dc3.lab.test"));
    EXPECT_FALSE(Exists(std::string(kSssdConf) + ".before_nuv"));

    // "configure" is not this configurator's business.
    const auto before = ClientFiles();
    EXPECT_EQ(Operation(kNsscName, "configure"), 0);
    EXPECT_EQ(ClientFiles(), before);
}

TEST_F(NsscTest, OffAndUninstallRemoveTheConfigurationAndTheCache)
{
    StartConfigurators();
    for (const char* operation : {"off", "uninstall"}) {
        SCOPED_TRACE(operation);
        ASSERT_EQ(Operation(kNsscName, "on"), 0);
        WriteFile(std::string(kSssdConf) + ".before_nuv", "old\n");
        WriteFile(std::string(kSssdConf) + ".no_file_before_nuv", "");
        WriteFile("/var/lib/sss/db/cache_lab.test.ldb", "cache");
        EXPECT_EQ(Operation(kNsscName, operation), 0);
        EXPECT_THAT(EntryNames("/etc/sssd"), ::testing::IsEmpty());
        EXPECT_THAT(EntryNames("/var/lib/sss/db"), ::testing::IsEmpty());
    }
}

} // namespace
} // namespace nuvtest
