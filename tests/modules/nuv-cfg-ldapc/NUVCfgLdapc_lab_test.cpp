// The LDAP client configurator against the lab's directory: the URI list in
// the settings and in "/etc/ldap/ldap.conf", the reserve copy and its
// restoring, and controller names that cannot be host names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfiguratorLab.h"

namespace nuvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds two more controllers (role "[C]") and a workstation with no role to the seed, so each test
// here works from dc1 as primary, then dc2 and dc3 as further controllers, and ws1 as a name that
// is no controller.
class LdapcTest : public ConfiguratorLabTest {
protected:
    void SetUp() override
    {
        ConfiguratorLabTest::SetUp();
        // Without a lab the base fixture leaves `lab` null, and seeding would use it, so SetUp
        // stops here.
        if (lab == nullptr)
            return;
        // dc1.lab.test is the seed's primary controller.
        seed->Host("dc2.lab.test", "[C]");
        seed->Host("dc3.lab.test", "[C]");
        // ws1 gets an empty role, so it can be named in PREFERRED_SERVERS yet must not reach the
        // URI list.
        seed->Host("ws1.lab.test", "");
    }

    // The list that "on" gives, as the settings and the file hold it.
    std::string UrisOf(const std::map<std::string, std::string>& settings, bool directoryUp)
    {
        // The settings are only in memory: nuv.conf is read now and compared after "on", to show
        // that the operation rewrites no file of settings.
        StartConfigurators(settings);
        const std::string conf = ReadFile("/etc/nuv/nuv.conf");
        // With slapd stopped, "on" cannot read the controllers from the directory.
        if (!directoryUp)
            lab->Stop(DirectoryLab::Daemon::Slapd);
        std::string log;
        const int result = Operation(kLdapcName, "on", &log);
        // Slapd is started again right after the call and before any check, so the later cases and
        // tests find the directory up.
        if (!directoryUp)
            lab->Start(DirectoryLab::Daemon::Slapd);
        EXPECT_EQ(result, 0) << log;
        const std::string uris = core->SettingsValue("NUV_PRM_LDAP_URIS");
        // The newline on each side and the tab make the URI line match whole, so a longer list
        // that only starts with `uris` fails.
        EXPECT_THAT(ReadFile("/etc/ldap/ldap.conf"), HasSubstr("\nURI\t" + uris + "\n"));
        // Only the settings in memory change.
        EXPECT_EQ(ReadFile("/etc/nuv/nuv.conf"), conf);
        return uris;
    }
};

TEST_F(LdapcTest, TheUriListComesFromTheControllers)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        bool up;
        const char* uris;
    };
    // Example of the first case: dc2 is preferred and leads, then the other controllers follow in
    // seed order (dc1, dc3); other.lab.test and ws1 are no controllers and drop out. With the
    // directory down, the list is dc1 alone even though dc2 is preferred.
    const Case cases[] = {
        {"preferred first, other names than controllers left out",
         {{"PREFERRED_SERVERS", "dc2.lab.test, other.lab.test, ws1.lab.test"}}, true,
         "ldap://dc2.lab.test ldap://dc1.lab.test ldap://dc3.lab.test"},
        {"the primary first", {}, true,
         "ldap://dc1.lab.test ldap://dc2.lab.test ldap://dc3.lab.test"},
        // The DNS entry's blank stays before the first server's.
        {"DNS first", {{"USE_DNS", "1"}}, true,
         "ldap://_ldap_tcp  ldap://dc1.lab.test ldap://dc2.lab.test ldap://dc3.lab.test"},
        {"directory down: the server", {{"PREFERRED_SERVERS", "dc2.lab.test"}}, false,
         "ldap://dc1.lab.test"},
        {"directory down with DNS: the DNS entry alone", {{"USE_DNS", "1"}}, false,
         "ldap://_ldap_tcp"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE names the case in any failure inside UrisOf.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(UrisOf(c.settings, c.up), c.uris);
    }
}

TEST_F(LdapcTest, AControllerInsideALongerNameIsListedAlready)
{
    // xdc1.lab.test leads as a primary found after dc1.lab.test.
    seed->Host("xdc1.lab.test", "[PC]");
    EXPECT_EQ(UrisOf({}, true), "ldap://xdc1.lab.test ldap://dc2.lab.test ldap://dc3.lab.test");
}

TEST_F(LdapcTest, TheFirstWriteKeepsTheFileAndUninstallPutsItBack)
{
    // The file as the lab image ships it, read before any operation, so each later check compares
    // against it.
    const std::string original = ReadFile("/etc/ldap/ldap.conf");
    StartConfigurators();
    EXPECT_EQ(Operation(kLdapcName, "install"), 0);
    EXPECT_TRUE(Exists(installedTemplates / "ldap.conf"));
    EXPECT_EQ(Operation(kLdapcName, "configure"), 0);
    const std::string configured = ReadFile("/etc/ldap/ldap.conf");
    EXPECT_THAT(configured, HasSubstr("\nURI\tldap://dc1.lab.test\n"));
    EXPECT_THAT(configured, HasSubstr("BASE\tdc=lab,dc=test\n"));
    // The first write keeps the file as it was before, byte for byte, under ".before_nuv".
    EXPECT_EQ(ReadFile("/etc/ldap/ldap.conf.before_nuv"), original);

    // A later write keeps the first version.
    EXPECT_EQ(Operation(kLdapcName, "on"), 0);
    EXPECT_EQ(ReadFile("/etc/ldap/ldap.conf.before_nuv"), original);
    const std::string on = ReadFile("/etc/ldap/ldap.conf");
    EXPECT_EQ(Operation(kLdapcName, "off"), 0);
    // "off" leaves ldap.conf exactly as "on" wrote it.
    EXPECT_EQ(ReadFile("/etc/ldap/ldap.conf"), on);

    EXPECT_EQ(Operation(kLdapcName, "uninstall"), 0);
    // Uninstall puts the kept copy back and removes the copy itself.
    EXPECT_EQ(ReadFile("/etc/ldap/ldap.conf"), original);
    EXPECT_FALSE(Exists("/etc/ldap/ldap.conf.before_nuv"));
}

TEST_F(LdapcTest, NamesThatAreNoHostNamesAreLeftOut)
{
    // The name holds a newline and then a URI line of its own; written as it stands, it would add
    // a second line to ldap.conf.
    const std::string injected = "dc9.lab.test\nURI ldap://attacker.test";
    SeedRawHost(injected, "[C]");
    // A name in capitals is also rejected, so only lower-case host names pass.
    seed->Host("DC4.lab.test", "[C]");
    StartConfigurators();
    std::string log;
    EXPECT_EQ(Operation(kLdapcName, "on", &log), 0);
    EXPECT_EQ(core->SettingsValue("NUV_PRM_LDAP_URIS"),
              "ldap://dc1.lab.test ldap://dc2.lab.test ldap://dc3.lab.test");
    // The log quotes each rejected name as it stands, newline included.
    EXPECT_THAT(log, HasSubstr("Name '" + injected + "' from the directory is left out"));
    EXPECT_THAT(log, HasSubstr("Name 'DC4.lab.test' from the directory is left out"));
    const std::string written = ReadFile("/etc/ldap/ldap.conf");
    // Neither half of the injected name may reach the file.
    EXPECT_THAT(written, Not(HasSubstr("attacker")));
    EXPECT_THAT(written, Not(HasSubstr("dc9")));
}

} // namespace
} // namespace nuvtest
