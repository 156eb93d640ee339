// The shipped templates, filled with the lab domain's values by the built
// module, read by the real clients: Kerberos and LDAP tools reach the lab's
// servers through the generated files, and SSSD's own checker accepts the
// generated SSSD configuration.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVConfig.h"
#include "NUVConvert.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVSignals.h"
#include "NUVStringList.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

namespace fs = std::filesystem;

const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";

class ConfigTemplatesLabTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        fs::remove_all(kModuleDir);
        fs::create_directories(kModuleDir);
        fs::copy_file(NUV_CONFIG_MODULE, std::string(kModuleDir) + "/libnuv-config.so");
        lab->WriteNuvConf({{"NUV_CFG_TEMPL_DIR", NUV_SHIPPED_TEMPLATES},
                           {"NUV_CFG_DIR", m_dir / "installed"}});
        fs::create_directories(m_dir / "installed");
        core = std::make_unique<CNUVCore>();
        InitCore(*core);
        core->UseInterface("nuv-config", "client");
        config = GetConfig(*core);
        ASSERT_NE(config, nullptr);
    }
    void TearDown() override
    {
        config.reset();
        core.reset();
        RestoreSignalHandlers();
        if (lab != nullptr)
            lab->WriteNuvConf();
        ResetLogProvider();
    }

    // The template processed into the file `name` of the test's directory.
    std::string Generate(const std::string& templ, const std::string& name)
    {
        const std::string path = m_dir / name;
        config->ProcessConfigFileTemplate(templ, path, "client", nullptr);
        return path;
    }

    // The value of a setting of the generated file, read as the system
    // reads managed files.
    std::string ParamOf(const std::string& path, const std::string& key)
    {
        const INUVConfigFilePtr file = config->OpenConfigFile(path, "client", false);
        EXPECT_NE(file, nullptr) << path;
        return file ? file->GetParamValue(key) : std::string();
    }

    static std::string Report(const ProgramResult& run)
    {
        return "exit " + std::to_string(run.exitCode) + "\n" + run.out + run.err;
    }

    DirectoryLab* lab = nullptr;
    TempDir m_dir;
    std::unique_ptr<CNUVCore> core;
    std::shared_ptr<INUVConfig> config;
};

TEST_F(ConfigTemplatesLabTest, KerberosToolsReachTheLabKdc)
{
    lab->AddTrustedRealm();
    const std::string server = DirectoryLab::kServer;
    // As the Kerberos configurator sets them: a first KDC that answers
    // nothing, then the lab's; a realm block of a trusted domain.
    config->SetTemplateValue("${kdc_server}", "127.0.0.1:1\n\t\tkdc = " + server + "\n");
    config->SetTemplateValue("${realms}", std::string("\t") + DirectoryLab::kTrustedRealm +
                                              " = {\n\t\tkdc = " + server + "\n\t}\n");
    config->SetTemplateValue("${allow_weak_crypto}", "false");
    const std::string krb5 = Generate("krb5.conf", "krb5.conf");
    const std::string text = ReadFile(krb5);
    EXPECT_THAT(text, HasSubstr("default_realm = LAB.TEST\n"));
    EXPECT_THAT(text, Not(HasSubstr("${")));

    const std::string password = std::string(DirectoryLab::kUserPassword) + "\n";
    const std::vector<std::string> env = {"KRB5_CONFIG=" + krb5,
                                          "KRB5CCNAME=FILE:" + m_dir / "cc"};
    ProgramResult run = RunProgram({"kinit", DirectoryLab::kUser}, password, env);
    EXPECT_EQ(run.exitCode, 0) << Report(run);
    run = RunProgram({"kvno", "ldap/" + server + "@" + DirectoryLab::kRealm}, "", env);
    EXPECT_EQ(run.exitCode, 0) << Report(run);

    // The trusted realm's block alone leads to its KDC.
    const std::string trusted = std::string(DirectoryLab::kUser) + "@" + DirectoryLab::kTrustedRealm;
    run = RunProgram({"kinit", trusted}, password,
                     {"KRB5_CONFIG=" + krb5, "KRB5CCNAME=FILE:" + m_dir / "cc-trusted"});
    EXPECT_EQ(run.exitCode, 0) << Report(run);
}

TEST_F(ConfigTemplatesLabTest, LdapSearchReadsTheBase)
{
    const std::string ldap = Generate("ldap.conf", "ldap.conf");
    EXPECT_THAT(ReadFile(ldap), HasSubstr("\nBASE\tdc=lab,dc=test\nURI\tldap://dc1.lab.test\n"));

    // Only the generated file names the server and the base.
    const std::string system = "/etc/ldap/ldap.conf";
    fs::rename(system, system + ".lab");
    AtScopeExit back([&] { fs::rename(system + ".lab", system); });
    const ProgramResult run =
        RunProgram({"ldapsearch", "-x", "-LLL", "-s", "base", "1.1"}, "",
                   {"LDAPCONF=" + ldap, "LDAPRC=no-ldaprc"});
    EXPECT_EQ(run.exitCode, 0) << Report(run);
    EXPECT_EQ(run.out, std::string("dn: ") + DirectoryLab::kBaseDn + "\n\n");
}

TEST_F(ConfigTemplatesLabTest, SssdConfigurationPassesSssdsCheck)
{
    fs::create_directories(m_dir / "sssd/conf.d");
    const std::string sssd = Generate("sssd.conf", "sssd/sssd.conf");
    EXPECT_EQ(ModeOf(sssd), 0600u);
    const ProgramResult run = RunProgram({"sssctl", "config-check", "-c", sssd});
    EXPECT_EQ(run.exitCode, 0) << Report(run) << ReadFile(sssd);

    // The servers it was written for, as the SSSD reconfiguration reads them.
    EXPECT_EQ(ParamOf(sssd, "ldap_uri"), "ldap://dc1.lab.test");
    EXPECT_EQ(ParamOf(sssd, "krb5_server"), "dc1.lab.test");
    EXPECT_EQ(ParamOf(sssd, "krb5_kpasswd"), "dc1.lab.test");
    EXPECT_EQ(ParamOf(sssd, "domains"), "lab.test");
    // Accounts only where the domain keeps them: nothing below a host entry.
    EXPECT_EQ(ParamOf(sssd, "ldap_user_search_base"),
              "ou=users,dc=lab,dc=test?onelevel?(objectClass=x-nuv-user)");
    EXPECT_EQ(ParamOf(sssd, "ldap_group_search_base"), "ou=users,dc=lab,dc=test?onelevel?");
    // Nor are netgroups and services, which the name service answers too.
    EXPECT_EQ(ParamOf(sssd, "ldap_netgroup_search_base"), "ou=users,dc=lab,dc=test?onelevel?");
    EXPECT_EQ(ParamOf(sssd, "ldap_service_search_base"), "ou=users,dc=lab,dc=test?onelevel?");

    // The domain fetches the attributes and InfoPipe publishes them.
    const std::set<std::string> attributes = {
        "x-nuv-user-cap",          "x-nuv-user-home-type", "x-nuv-user-home-server",
        "x-nuv-user-local-groups", "x-nuv-allowed-hosts",  "x-nuv-allowed-host-groups"};
    nuv_string_list fetched;
    StrTolist(ParamOf(sssd, "ldap_user_extra_attrs"), fetched, ',');
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()), attributes);
    nuv_string_list published;
    StrTolist(ParamOf(sssd, "user_attributes"), published, ',');
    std::set<std::string> names;
    for (const std::string& item : published) {
        EXPECT_EQ(item.substr(0, 1), "+") << item;
        names.insert(item.substr(1));
    }
    EXPECT_EQ(names, attributes);
}

TEST_F(ConfigTemplatesLabTest, IdMapperNamesTheDomain)
{
    const std::string idmapd = Generate("idmapd.conf", "idmapd.conf");
    EXPECT_EQ(ParamOf(idmapd, "Domain"), "lab.test");
}

} // namespace
