// The NSS client configurator against the lab's directory: SSSD's
// configuration written when the servers change, and the host's own given
// back (or the system's removed) with the cache when the client goes off.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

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
    EXPECT_FALSE(Exists(std::string(kSssdConf) + ".before_nuv")) << "there was no first version";

    // "configure" is not this configurator's business.
    const auto before = ClientFiles();
    EXPECT_EQ(Operation(kNsscName, "configure"), 0);
    EXPECT_EQ(ClientFiles(), before);
}

// The host's own configuration (SSSD serving another domain) is kept when
// "on" first rewrites it and is back after "off" or "uninstall"; a file the
// system made where there was none goes, and so does the cache.
TEST_F(NsscTest, OffAndUninstallGiveBackTheHostsOwnConfiguration)
{
    StartConfigurators();
    const std::string own = "[sssd]\ndomains = other.test\n";
    for (const char* operation : {"off", "uninstall"}) {
        for (const bool hostsOwn : {true, false}) {
            SCOPED_TRACE(std::string(operation) + (hostsOwn ? ", the host's own file" : ", none"));
            if (hostsOwn) {
                WriteFile(kSssdConf, own);
                ASSERT_EQ(chmod(kSssdConf, 0600), 0);
            }
            ASSERT_EQ(Operation(kNsscName, "on"), 0);
            ASSERT_THAT(ReadFile(kSssdConf), HasSubstr("ldap_uri = ldap://dc1.lab.test"));
            // Servers that changed: a rewrite, which keeps the first version.
            WriteFile(kSssdConf, "ldap_uri = ldap://old.lab.test\n");
            ASSERT_EQ(Operation(kNsscName, "on"), 0);
            WriteFile("/var/lib/sss/db/cache_lab.test.ldb", "cache");
            EXPECT_EQ(Operation(kNsscName, operation), 0);
            if (hostsOwn) {
                EXPECT_EQ(ReadFile(kSssdConf), own);
                EXPECT_EQ(ModeOf(kSssdConf), 0600u);
                EXPECT_EQ(EntryNames("/etc/sssd"), (std::set<std::string>{"sssd.conf"}));
            } else {
                EXPECT_THAT(EntryNames("/etc/sssd"), ::testing::IsEmpty());
            }
            EXPECT_THAT(EntryNames("/var/lib/sss/db"), ::testing::IsEmpty());
            fs::remove(kSssdConf);
        }
    }
}

} // namespace
} // namespace nuvtest
