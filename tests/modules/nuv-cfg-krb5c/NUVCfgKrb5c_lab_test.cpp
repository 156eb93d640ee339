// The Kerberos client configurator against the lab's directory: the KDC
// list and the trusted realms in "/etc/krb5.conf", weak encryption types,
// the local id limits in Debian's own "/etc/login.defs" and
// "/etc/adduser.conf", pam-auth-update, and reserves restored.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ConfiguratorLab.h"

namespace nuvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const kKrb5Conf = "/etc/krb5.conf";
const char* const kLoginDefs = "/etc/login.defs";
const char* const kAdduserConf = "/etc/adduser.conf";

// One inner vector per pam-auth-update call, holding that call's arguments.
typedef std::vector<std::vector<std::string>> Calls;

class Krb5cTest : public ConfiguratorLabTest {
protected:
    void SetUp() override
    {
        ConfiguratorLabTest::SetUp();
        // With no lab from the base SetUp there is nothing to seed.
        if (lab == nullptr)
            return;
        // Two more hosts are flagged like controllers. The cases below expect them in the KDC list
        // after the server from the settings.
        seed->Host("dc2.lab.test", "[C]");
        seed->Host("dc3.lab.test", "[C]");
    }

    // Runs `operation` and checks its result; the directory is down while
    // it runs unless `up`.
    void Run(const std::string& operation, int expected, bool up = true)
    {
        // Slapd is stopped only around the operation and started again before the checks, so later
        // steps see the directory up.
        if (!up)
            lab->Stop(DirectoryLab::Daemon::Slapd);
        std::string log;
        const int result = Operation(kKrb5cName, operation, &log);
        if (!up)
            lab->Start(DirectoryLab::Daemon::Slapd);
        EXPECT_EQ(result, expected) << log;
        // Kept for the assertions that follow on what the operation logged.
        lastLog = log;
    }

    std::string lastLog;
};

TEST_F(Krb5cTest, TheKdcListComesFromTheControllers)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        const char* operation;
        bool up;
        const char* kdcs;
    };
    // "configure", or any operation while the directory is down, yields only dc1. With preferred
    // "dc3.lab.test, other.lab.test" the list is dc3, then dc1 and dc2; other.lab.test is not a
    // seeded controller and is dropped. With DNS the first entry is "_kerberos_tcp".
    const Case cases[] = {
        {"configure: the server alone", {{"PREFERRED_SERVERS", "dc2.lab.test"}}, "configure", true,
         "dc1.lab.test\n"},
        {"configure with the directory down", {}, "configure", false, "dc1.lab.test\n"},
        {"on with the directory down", {{"PREFERRED_SERVERS", "dc2.lab.test"}}, "on", false,
         "dc1.lab.test\n"},
        {"on: preferred first, other names left out",
         {{"PREFERRED_SERVERS", "dc3.lab.test, other.lab.test"}}, "on", true,
         "dc3.lab.test\n\t\tkdc = dc1.lab.test\n\t\tkdc = dc2.lab.test\n"},
        {"on with DNS", {{"USE_DNS", "1"}}, "on", true,
         "_kerberos_tcp\n\t\tkdc = dc1.lab.test\n\t\tkdc = dc2.lab.test\n"
         "\t\tkdc = dc3.lab.test\n"},
        {"DNS with the directory down", {{"USE_DNS", "1"}}, "on", false,
         "_kerberos_tcp\n\t\tkdc = dc1.lab.test\n"},
    };
    seed->TrustedDomain(".two.test", "kdc.two.test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartConfigurators(c.settings);
        Run(c.operation, 0, c.up);
        EXPECT_EQ(TemplateValue("${kdc_server}"), c.kdcs);
        // The same condition that limits the KDC list to dc1 also leaves the realm blocks empty.
        const bool local = std::string(c.operation) == "configure" || !c.up;
        EXPECT_EQ(TemplateValue("${realms}"),
                  local ? "" : "\tTWO.TEST = {\n\t\tkdc = kdc.two.test\n\t}\n");
        // The multi-line values are written as they are.
        EXPECT_THAT(ReadFile(kKrb5Conf), HasSubstr("\t\tkdc = " + std::string(c.kdcs)));
    }
}

TEST_F(Krb5cTest, AShortNameInsideAListedOneIsNotAdded)
{
    // "dc1.lab.test" is contained in "xdc1.lab.test", and the expected list keeps xdc1 without
    // adding dc1.
    seed->Host("xdc1.lab.test", "[PC]");
    StartConfigurators();
    Run("on", 0);
    EXPECT_EQ(TemplateValue("${kdc_server}"),
              "xdc1.lab.test\n\t\tkdc = dc2.lab.test\n\t\tkdc = dc3.lab.test\n");
}

TEST_F(Krb5cTest, TrustedDomainsGiveRealmBlocks)
{
    // The own domain first, then a domain twice in a row under two entries.
    seed->TrustedDomain(".lab.test", "kdc.lab.test");
    // The own domain ".lab.test" gets no block. ".two.test" appears under two hosts but yields one
    // TWO.TEST block with kdc.two.test only.
    seed->TrustedDomain(".one.test", "kdc.one.test");
    seed->Entry(LabSeed::Dn("cn=.two.test+host=kdc.two.test", "ou=trustedDomains"),
                "objectClass: x-nuv-trusted-domain-object\ncn: .two.test\nhost: kdc.two.test\n");
    seed->Entry(LabSeed::Dn("cn=.two.test+host=kdc2.two.test", "ou=trustedDomains"),
                "objectClass: x-nuv-trusted-domain-object\ncn: .two.test\nhost: kdc2.two.test\n");
    StartConfigurators();
    Run("on", 0);
    const std::string realms = TemplateValue("${realms}");
    EXPECT_EQ(realms, "\tONE.TEST = {\n\t\tkdc = kdc.one.test\n\t}\n"
                      "\tTWO.TEST = {\n\t\tkdc = kdc.two.test\n\t}\n");
    EXPECT_THAT(ReadFile(kKrb5Conf), HasSubstr(realms));
}

TEST_F(Krb5cTest, WeakEncryptionTypesForNfsAndOldDomains)
{
    struct Case {
        const char* fs;
        const char* version;
        const char* weak;
    };
    // Each "nfs" case is weak whatever its version. For "local", 1.4 and 1.10 are weak and 1.7 is
    // not.
    const Case cases[] = {
        {"nfs", "1.7", "true"},
        {"local", "1.4", "true"},
        // Compared as text, 1.10 comes before 1.5.
        {"local", "1.10", "true"},
        {"local", "1.7", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fs) + " " + c.version);
        StartConfigurators({{"NETWORK_FS_TYPE", c.fs}, {"VERSION", c.version}});
        Run("configure", 0);
        // The template value and the written line must agree.
        EXPECT_EQ(TemplateValue("${allow_weak_crypto}"), c.weak);
        EXPECT_THAT(ReadFile(kKrb5Conf),
                    HasSubstr("allow_weak_crypto = " + std::string(c.weak) + "\n"));
    }
}

TEST_F(Krb5cTest, LocalIdsStayBelowTheDomainsAndPamLosesKerberos)
{
    const std::string defs = ReadFile(kLoginDefs);
    const std::string adduser = ReadFile(kAdduserConf);
    StartConfigurators();
    Run("configure", 0);

    // Built from the original login.defs. Each "\nUID_MAX\t…" or "\nGID_MAX\t…" line is replaced
    // up to its newline by the key, three tabs, a space and 2499. The search starts at at + 1, so
    // the leading newline is kept.
    std::string expected = defs;
    for (const char* key : {"UID_MAX", "GID_MAX"}) {
        const size_t at = expected.find(std::string("\n") + key + "\t");
        ASSERT_NE(at, std::string::npos) << key;
        const size_t end = expected.find('\n', at + 1);
        expected.replace(at + 1, end - at - 1, std::string(key) + "\t\t\t 2499");
    }
    EXPECT_EQ(ReadFile(kLoginDefs), expected);
    const std::string users = ReadFile(kAdduserConf);
    EXPECT_THAT(users, HasSubstr("\nLAST_UID=2499\n"));
    EXPECT_THAT(users, HasSubstr("\nLAST_GID=2499\n"));
    EXPECT_THAT(users, Not(HasSubstr("NUV")));
    // An equal newline count shows the limits were replaced in place and no lines were added.
    EXPECT_EQ(std::count(users.begin(), users.end(), '\n'),
              std::count(adduser.begin(), adduser.end(), '\n'));
    // The only call removes the krb5 profile.
    EXPECT_EQ(pamAuthUpdate->Calls(), (Calls{{"--remove", "krb5"}}));
    EXPECT_THAT(lastLog, HasSubstr("Configuring PAM..."));

    // The limit follows the domain's first id.
    StartConfigurators({{"MINIMUM_UID", "10000"}});
    Run("on", 0);
    EXPECT_THAT(ReadFile(kLoginDefs), HasSubstr("\nUID_MAX\t\t\t 9999\n"));
    EXPECT_THAT(ReadFile(kAdduserConf), HasSubstr("\nLAST_GID=9999\n"));

    // A host without login.defs keeps none.
    std::filesystem::remove(kLoginDefs);
    Run("on", 0);
    EXPECT_FALSE(Exists(kLoginDefs));
}

TEST_F(Krb5cTest, AFailingPamAuthUpdateComesAfterTheFiles)
{
    StartConfigurators();
    // With pam-auth-update failing on "krb5", each operation returns -2, yet krb5.conf and both id
    // files are already written.
    pamAuthUpdate->Fail("krb5", 1);
    std::filesystem::remove(kKrb5Conf);
    for (const char* operation : {"configure", "on"}) {
        SCOPED_TRACE(operation);
        Run(operation, -2);
        EXPECT_THAT(lastLog, HasSubstr(LoggedError("Failed to call pam-auth-update.")));
        EXPECT_TRUE(Exists(kKrb5Conf));
        EXPECT_THAT(ReadFile(kLoginDefs), HasSubstr("\nUID_MAX\t\t\t 2499\n"));
        EXPECT_THAT(ReadFile(kAdduserConf), HasSubstr("\nLAST_UID=2499\n"));
    }
    // Without the program at all.
    std::filesystem::remove("/usr/sbin/pam-auth-update");
    Run("on", -2);
}

TEST_F(Krb5cTest, UninstallRestoresTheFiles)
{
    // Snapshot of the client files before install. Each value is read through *original.at(path).
    const auto original = ClientFiles();
    StartConfigurators();
    Run("install", 0);
    EXPECT_TRUE(Exists(installedTemplates / "krb5.conf"));
    // Install keeps ".before_nuv" copies equal to the originals.
    EXPECT_EQ(ReadFile(std::string(kLoginDefs) + ".before_nuv"), *original.at(kLoginDefs));
    EXPECT_EQ(ReadFile(std::string(kAdduserConf) + ".before_nuv"), *original.at(kAdduserConf));
    Run("on", 0);
    EXPECT_NE(ReadFile(kLoginDefs), *original.at(kLoginDefs));

    // "off" changes nothing.
    const auto on = ClientFiles();
    Run("off", 0);
    EXPECT_EQ(ClientFiles(), on);

    Run("uninstall", 0);
    for (const char* file : {kKrb5Conf, kLoginDefs, kAdduserConf}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(ReadFile(file), *original.at(file));
        EXPECT_FALSE(Exists(std::string(file) + ".before_nuv"));
    }
    // Uninstall adds "--package --force" after the earlier "--remove krb5".
    EXPECT_EQ(pamAuthUpdate->Calls(),
              (Calls{{"--remove", "krb5"}, {"--package", "--force"}}));

    // A failing "--force" call makes uninstall return 105 and log the error.
    pamAuthUpdate->Fail("--force", 3);
    Run("uninstall", 105);
    EXPECT_THAT(lastLog, HasSubstr(LoggedError("Failed to call pam-auth-update.")));
}

// A host joined without "reset-config" ever running: the first edit keeps
// the files' first versions, later edits keep them as they are, and
// "uninstall" gives the host back its local id range.
TEST_F(Krb5cTest, TheLocalIdLimitsGoBackWithoutAnInstallFirst)
{
    // No install runs. The first edit by "configure" keeps the pristine files as ".before_nuv",
    // and the later "on" with limit 9999 leaves those copies alone.
    const std::string defs = ReadFile(kLoginDefs);
    const std::string adduser = ReadFile(kAdduserConf);
    StartConfigurators();
    Run("configure", 0);
    StartConfigurators({{"MINIMUM_UID", "10000"}});
    Run("on", 0);
    ASSERT_THAT(ReadFile(kLoginDefs), HasSubstr("\nUID_MAX\t\t\t 9999\n"));
    EXPECT_EQ(ReadFile(std::string(kLoginDefs) + ".before_nuv"), defs);
    EXPECT_EQ(ReadFile(std::string(kAdduserConf) + ".before_nuv"), adduser);

    Run("uninstall", 0);
    EXPECT_EQ(ReadFile(kLoginDefs), defs);
    EXPECT_EQ(ReadFile(kAdduserConf), adduser);
    for (const char* file : {kLoginDefs, kAdduserConf})
        EXPECT_FALSE(Exists(std::string(file) + ".before_nuv")) << file;
}

TEST_F(Krb5cTest, NamesThatWouldAddSettingsAreLeftOut)
{
    // The controller name carries a newline and an extra "kdc =" line. The host name closes the
    // realm block and opens another. ".bad.test}" holds a brace. Each is left out with a warning
    // naming it, and only the well-formed names reach krb5.conf.
    const std::string controller = "dc9.lab.test\n\t\tkdc = x.attacker.test";
    const std::string host = "kdc.evil.test\n\t}\n\tATTACKER.TEST = {\n\t\tkdc = x.attacker.test";
    SeedRawHost(controller, "[C]");
    SeedRawTrustedDomain(".evil.test", host);
    seed->TrustedDomain(".bad.test}", "kdc.bad.test");
    seed->TrustedDomain(".one.test", "kdc.one.test");
    StartConfigurators();
    Run("on", 0);
    EXPECT_EQ(TemplateValue("${kdc_server}"),
              "dc1.lab.test\n\t\tkdc = dc2.lab.test\n\t\tkdc = dc3.lab.test\n");
    EXPECT_EQ(TemplateValue("${realms}"), "\tONE.TEST = {\n\t\tkdc = kdc.one.test\n\t}\n");
    for (const std::string& name : {controller, host, std::string(".bad.test}")})
        EXPECT_THAT(lastLog, HasSubstr("-- WARNING:\nName '" + name +
                                       "' from the directory is left out"));
    const std::string written = ReadFile(kKrb5Conf);
    EXPECT_THAT(written, Not(HasSubstr("attacker")));
    EXPECT_THAT(written, Not(HasSubstr("EVIL")));
    EXPECT_THAT(written, Not(HasSubstr("bad.test")));
}

} // namespace
} // namespace nuvtest
