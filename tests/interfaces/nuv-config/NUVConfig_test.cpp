// The configuration service as programs get it: the built module loaded by
// the core from its module directory, its paths set by a written
// "/etc/nuv/nuv.conf", and used through INUVConfig alone.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVConfig.h"
#include "ManagedFileTexts.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "NUVModuleEntry.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

namespace fs = std::filesystem;
typedef std::map<std::string, std::string> Settings;

const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const char* const kMainConfig = "/etc/nuv/nuv.conf";

const std::string kBaseConfig = "VERSION=1.7\n"
                                "CLIENT_ON=1\n"
                                "SERVER_ON=0\n"
                                "NETWORK_FS_TYPE=local\n"
                                "DOMAIN=.example.org\n"
                                "SERVER=dc1.example.org\n"
                                "NUV_HOSTNAME=ws1.example.org\n";

class ConfigServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        ResetLogProvider();
        fs::remove_all(kModuleDir);
        fs::create_directories(kModuleDir);
        fs::copy_file(NUV_CONFIG_MODULE, std::string(kModuleDir) + "/libnuv-config.so");
        fs::create_directories(Shipped());
        fs::create_directories(m_dir / "installed");
        fs::create_directories(Lib());
        Start();
    }
    void TearDown() override
    {
        config.reset();
        core.reset();
        RestoreSignalHandlers();
        ResetLogProvider();
    }

    std::string Shipped() const { return m_dir / "shipped"; }
    std::string Installed(const std::string& name) const { return m_dir / "installed/" + name; }
    std::string Lib() const { return m_dir / "lib"; }

    // The main configuration file: the base lines, the template and status
    // directories of this test, then `extra`.
    std::string MainConfig(const std::string& extra = "",
                           const std::string& base = kBaseConfig) const
    {
        return base + "NUV_CFG_TEMPL_DIR=" + Shipped() + "\nNUV_CFG_DIR=" +
               m_dir.path() + "/installed\nNUV_VAR_LIB_DIR=" + Lib() + "\n" + extra;
    }

    // A new core that has read `mainConfig` and uses the module.
    void Start(const std::string& mainConfig = "")
    {
        config.reset();
        core.reset();
        fs::create_directories("/etc/nuv");
        WriteFile(kMainConfig, mainConfig.empty() ? MainConfig() : mainConfig);
        core = std::make_unique<CNUVCore>();
        InitCore(*core);
        core->UseInterface("nuv-config", "client");
        config = GetConfig(*core);
        ASSERT_NE(config, nullptr);
    }

    // An entry point of the module as the core loaded it.
    template <typename Fn>
    Fn EntryPoint(const char* name)
    {
        void* handle =
            dlopen((std::string(kModuleDir) + "/libnuv-config.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr);
        void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
        if (handle != nullptr)
            dlclose(handle);
        return reinterpret_cast<Fn>(symbol);
    }

    TempDir m_dir;
    std::unique_ptr<CNUVCore> core;
    std::shared_ptr<INUVConfig> config;
};

// ---------------------------------------------------------------------------
// Entry points

TEST_F(ConfigServiceTest, ModuleRecordAnswersOnlyTheHost)
{
    std::map<std::string, std::string> modules;
    core->EnumerateModules(mkInterface, modules);
    EXPECT_EQ(modules, (std::map<std::string, std::string>{{"nuv-config", "1"}}));

    const auto getInfo = EntryPoint<nuv_get_module_info_fn>("get_module_info");
    ASSERT_NE(getInfo, nullptr);
    NUVModuleInfo host = {NUV_API_VERSION, "host", NUV_MODULE_VERSION, mkHost, "a host"};
    const NUVModuleInfo* info = getInfo(&host);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->api_version, 0x10725u);
    EXPECT_STREQ(info->name, "nuv-config");
    EXPECT_STREQ(info->version, "1.7.37");
    EXPECT_EQ(info->kind, 1u);
    EXPECT_STREQ(info->description, "NUV config interface");

    host.kind = mkInterface;
    const std::string err = StderrOf([&] { info = getInfo(&host); });
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(err, "Invalid host type 1.\n");
}

TEST_F(ConfigServiceTest, InitActsOncePerProcessWhateverTheMode)
{
    const auto init = EntryPoint<nuv_module_init_fn>("module_init");
    const auto done = EntryPoint<nuv_module_done_fn>("module_done");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(done, nullptr);
    const CNUVInterfacePtr first = core->GetInterface("nuv-config");
    for (const char* mode : {"server", "client", "admin", ""}) {
        SCOPED_TRACE(mode);
        EXPECT_TRUE(init(core.get(), mode));
        EXPECT_EQ(core->GetInterface("nuv-config"), first);
    }

    done(core.get());
    EXPECT_EQ(ErrorOf([&] { core->GetInterface("nuv-config"); }),
              "Interface 'nuv-config' not found.");
    done(core.get()); // nothing registered: nothing to remove
    EXPECT_TRUE(init(core.get(), "server"));
    const CNUVInterfacePtr second = core->GetInterface("nuv-config");
    ASSERT_NE(std::dynamic_pointer_cast<INUVConfig>(second), nullptr);
    EXPECT_NE(second, first); // `first` is still held: the address is not reused
}

TEST_F(ConfigServiceTest, InitRefusedByTheCoreCanActLater)
{
    const auto init = EntryPoint<nuv_module_init_fn>("module_init");
    const auto done = EntryPoint<nuv_module_done_fn>("module_done");
    const CNUVInterfacePtr mine = core->GetInterface("nuv-config");
    done(core.get());
    // Another object holds the name: the core refuses the registration.
    core->AddInterface(mine);
    EXPECT_EQ(ErrorOf([&] { init(core.get(), "client"); }),
              "Interface 'nuv-config' already exists.");
    done(core.get()); // the other object stays
    EXPECT_EQ(core->GetInterface("nuv-config"), mine);
    core->RemoveInterface("nuv-config");
    EXPECT_TRUE(init(core.get(), "client"));
    EXPECT_NE(core->GetInterface("nuv-config"), mine);
}

// ---------------------------------------------------------------------------
// Template variables

struct MapCase {
    const char* name;
    std::string mainConfig; // replaces the base lines when set
    std::string extra;
    Settings expected;      // the keys that the case is about
};

TEST_F(ConfigServiceTest, TemplateVariablesComeFromTheSettings)
{
    const Settings all = {
        {"${realm}", "EXAMPLE.ORG"},
        {"${max_renewable_life}", "7d"},
        {"${max_life}", "10h"},
        {"${server}", "dc1.example.org"},
        {"${server_id}", "0"},
        {"${minimum_uid}", "2500"},
        {"${ldap_domain}", "dc=example,dc=org"},
        {"${ldap_dc}", "example"},
        {"${domain}", "example.org"},
        {"${server_export_dir}", "/nuv_export_home"},
        {"${valid_user_names}", "^[a-z][a-z0-9\\.\\_\\-]*$"},
        {"${valid_group_names}", "^[A-Za-z][A-Za-z0-9\\.\\_\\-\\ ]*$"},
        {"${host_name}", "ws1.example.org"},
        {"${ldap_uris}", "ldap://dc1.example.org"},
        {"${kdc_server}", "dc1.example.org"},
        {"${kadmin_server}", "dc1.example.org"},
        // Where SSSD looks for the domain's accounts.
        {"${ldap_user_search_base}", "ou=users,dc=example,dc=org?onelevel?(objectClass=x-nuv-user)"},
        {"${ldap_group_search_base}", "ou=users,dc=example,dc=org?onelevel?"},
    };
    const std::vector<MapCase> cases = {
        {"without DNS", "", "USE_DNS=0\n", all},
        {"with DNS: fixed names, the URI list ends in a blank",
         "",
         "USE_DNS=1\n",
         {{"${ldap_uris}", "ldap://_ldap_tcp "},
          {"${kdc_server}", "_kerberos_tcp"},
          {"${kadmin_server}", "_kadmin_tcp"},
          {"${server}", "dc1.example.org"}}},
        {"a three-label domain",
         "",
         "DOMAIN=.corp.example.org\nTICKET_MAX_LIFE=1d\n",
         {{"${domain}", "corp.example.org"},
          {"${ldap_dc}", "corp"},
          {"${ldap_domain}", "dc=corp,dc=example,dc=org"},
          {"${realm}", "CORP.EXAMPLE.ORG"},
          {"${max_life}", "1d"}}},
        // Joining needs the module before the host has a domain.
        {"a host not yet configured",
         "VERSION=1.7\nDOMAIN=\nSERVER=\nCLIENT_ON=0\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n",
         "",
         {{"${realm}", ""},
          {"${server}", ""},
          {"${ldap_domain}", ""},
          {"${ldap_dc}", ""},
          {"${domain}", ""},
          {"${ldap_uris}", "ldap://"},
          {"${kdc_server}", ""},
          {"${kadmin_server}", ""},
          {"${ldap_user_search_base}", ""},
          {"${ldap_group_search_base}", ""}}},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(
            Start(MainConfig(c.extra, c.mainConfig.empty() ? kBaseConfig : c.mainConfig)));
        const Settings& values = config->TemplatesValues();
        EXPECT_EQ(values.size(), 18u);
        for (const auto& expected : c.expected) {
            EXPECT_EQ(config->TemplateValue(expected.first), expected.second) << expected.first;
        }
    }
}

TEST_F(ConfigServiceTest, TemplateVariablesChangeByCallersAndRebuilds)
{
    EXPECT_FALSE(config->TemplateValueExists("${realms}"));
    config->SetTemplateValue("${realms}", "\tOTHER.ORG = {\n\t}\n");
    config->SetTemplateValue("${server}", "dc2.example.org");
    EXPECT_EQ(config->TemplateValue("${realms}"), "\tOTHER.ORG = {\n\t}\n");
    EXPECT_EQ(config->TemplatesValues().size(), 19u);

    // A rebuild takes the settings as they are now and forgets the rest.
    core->SetSettingsValue("SERVER", "dc3.example.org");
    config->RecreateTemplatesMap();
    EXPECT_FALSE(config->TemplateValueExists("${realms}"));
    EXPECT_EQ(config->TemplateValue("${server}"), "dc3.example.org");

    // The map itself, rebuilt when found empty.
    config->TemplatesValues().clear();
    EXPECT_EQ(config->TemplatesValues().size(), 18u);

    std::string value = "unset";
    const std::string err = StderrOf([&] { value = config->TemplateValue("${realms}"); });
    EXPECT_EQ(value, "");
    EXPECT_THAT(err, HasSubstr("Template parameter '${realms}' not found."));
    EXPECT_FALSE(config->TemplateValueExists("${realms}"));
}

// ---------------------------------------------------------------------------
// Templates

class ConfigTemplateTest : public ConfigServiceTest {
protected:
    void SetUp() override
    {
        ConfigServiceTest::SetUp();
        if (IsSkipped())
            return;
        WriteFile(Shipped() + "/t.conf", kTemplate);
        ASSERT_EQ(chmod((Shipped() + "/t.conf").c_str(), 0640), 0);
    }

    const std::string kTemplate = "# --NUV_TEMPLATE_COMMENT--\n"
                                  "# fills ${realm}\n"
                                  "# --NUV_COMMENT_END--\n"
                                  "realm=${realm}\n"
                                  "server=${server}\n";
    const std::string kFilled = "realm=EXAMPLE.ORG\nserver=dc1.example.org\n";

    // The change header of a file generated from the installed "t.conf".
    std::string Header(const char* program) const
    {
        return "# --NUV_CONFIG_COMMENT--\n"
               "# This file is generated automatically by nuv(7).\n"
               "# DO NOT EDIT THIS FILE, because it will be overwritten by nuv(7) and\n"
               "# your changes will be lost.\n"
               "# Edit '" + Installed("t.conf") + "'\n"
               "# and invoke the command:\n"
               "#\n"
               "# $ " + program + " commit-config\n"
               "#\n"
               "# --NUV_COMMENT_END--\n";
    }
};

TEST_F(ConfigTemplateTest, InstalledOnlyWhenMissingAndAlwaysOnRequest)
{
    ASSERT_NE(config->OpenConfigFileTemplate("t.conf", m_dir / "out.conf", "client", false),
              nullptr);
    EXPECT_EQ(ReadFile(Installed("t.conf")), kTemplate);
    EXPECT_EQ(ModeOf(Installed("t.conf")), 0640u);

    // The administrator's copy is left alone until asked for.
    WriteFile(Installed("t.conf"), "edited=${server}\n");
    const INUVConfigFilePtr opened =
        config->OpenConfigFileTemplate("t.conf", m_dir / "out.conf", "client", false);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetParamValue("edited"), "${server}");
    EXPECT_EQ(ReadFile(Installed("t.conf")), "edited=${server}\n");
    config->InstallConfigFileTemplate("t.conf");
    EXPECT_EQ(ReadFile(Installed("t.conf")), kTemplate);

    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] {
                  config->OpenConfigFileTemplate("", m_dir / "out.conf", "client", false);
              }),
              "Check error Argument is empty for 'OpenConfigFileTemplate'.");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                  [&] { config->OpenConfigFileTemplate("t.conf", "", "client", false); }),
              "Check error Argument is empty for 'OpenTemplate'.");
}

TEST_F(ConfigTemplateTest, MissingShippedTemplateWritesNothing)
{
    const std::string target = m_dir / "out.conf";
    INUVConfigFilePtr opened;
    std::string err = StderrOf(
        [&] { opened = config->OpenConfigFileTemplate("none.conf", target, "client", false); });
    EXPECT_EQ(opened, nullptr);
    EXPECT_THAT(err, HasSubstr("Config file '" + Shipped() + "/none.conf' doesn't exist."));

    err = StderrOf([&] { config->ProcessConfigFileTemplate("none.conf", target, "client", nullptr); });
    EXPECT_THAT(err, HasSubstr("doesn't exist."));
    EXPECT_THAT(err, HasSubstr("Failed to open file '" + Installed("none.conf") + "'."));
    EXPECT_EQ(EntryNames(m_dir.path()), (std::set<std::string>{"installed", "lib", "shipped"}));
    EXPECT_TRUE(EntryNames(m_dir / "installed").empty());
}

TEST_F(ConfigTemplateTest, GeneratedFileHasHeaderReserveAndTheTemplatesBits)
{
    const std::string target = m_dir / "out.conf";
    WriteFile(target, "old\n");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    config->ProcessConfigFileTemplate("t.conf", target, "server", nullptr);
    EXPECT_EQ(ReadFile(target), Header("nuv-init") + kFilled);
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_EQ(ReadFile(target + ".before_nuv"), "old\n");

    // A later run keeps the first version.
    config->ProcessConfigFileTemplate("t.conf", target, "client", nullptr);
    EXPECT_EQ(ReadFile(target), Header("nuv-client") + kFilled);
    EXPECT_EQ(ReadFile(target + ".before_nuv"), "old\n");

    const std::string fresh = m_dir / "fresh.conf";
    config->ProcessConfigFileTemplate("t.conf", fresh, "", nullptr);
    EXPECT_EQ(ReadFile(fresh), Header("nuv-client") + kFilled);
    EXPECT_TRUE(Exists(fresh + ".no_file_before_nuv"));
}

TEST_F(ConfigTemplateTest, ExtraValuesHoldForOneCall)
{
    const std::string target = m_dir / "out.conf";
    Settings extra = {{"${realm}", "OTHER.ORG"}, {"${new}", "x"}};
    config->ProcessConfigFileTemplate("t.conf", target, "client", &extra);
    EXPECT_THAT(ReadFile(target), HasSubstr("realm=OTHER.ORG\nserver=dc1.example.org\n"));
    EXPECT_EQ(config->TemplateValue("${realm}"), "EXAMPLE.ORG");
    EXPECT_FALSE(config->TemplateValueExists("${new}"));

    config->ProcessConfigFileTemplate("t.conf", target, "client", nullptr);
    EXPECT_THAT(ReadFile(target), HasSubstr(kFilled));
}

// ---------------------------------------------------------------------------
// Reserve copies

// A managed file and what lies beside it; nullopt: no such file.
struct Beside {
    std::optional<std::string> file;
    std::optional<std::string> reserve;
    bool marker = false;
};

struct ReserveCase {
    const char* name;
    Beside before;
    std::function<void(INUVConfig&, const std::string& file)> action;
    Beside after;
};

TEST_F(ConfigServiceTest, ReserveCopiesAreKeptRestoredAndRemoved)
{
    const auto reserve = [](INUVConfig& c, const std::string& f) { c.ReserveConfigFile(f); };
    const auto restore = [](INUVConfig& c, const std::string& f) { c.RestoreConfigFile(f); };
    const auto forget = [](INUVConfig& c, const std::string& f) { c.RemoveConfigFileReserve(f); };
    const std::vector<ReserveCase> cases = {
        {"reserve a file", {"v1", {}, false}, reserve, {"v1", "v1", false}},
        {"reserve twice keeps the first version",
         {"v1", {}, false},
         [](INUVConfig& c, const std::string& f) {
             c.ReserveConfigFile(f);
             WriteFile(f, "v2");
             c.ReserveConfigFile(f);
         },
         {"v2", "v1", false}},
        {"reserve a missing file", {{}, {}, false}, reserve, {{}, {}, true}},
        {"reserve a missing file beside a reserve", {{}, "v0", false}, reserve, {{}, "v0", true}},
        {"a marker counts as the first version", {"v1", {}, true}, reserve, {"v1", {}, true}},
        {"restore with a reserve", {"v2", "v1", false}, restore, {"v1", {}, false}},
        {"restore with the marker only", {"v2", {}, true}, restore, {"v2", {}, false}},
        {"restore with both", {"v2", "v1", true}, restore, {"v1", {}, false}},
        {"restore with neither", {"v2", {}, false}, restore, {"v2", {}, false}},
        {"forget the reserve", {"v2", "v1", true}, forget, {"v2", {}, false}},
        {"forget without a reserve", {"v2", {}, false}, forget, {"v2", {}, false}},
    };
    const std::string file = m_dir / "managed.conf";
    const auto read = [](const std::string& path) -> std::optional<std::string> {
        if (!Exists(path))
            return std::nullopt;
        return ReadFile(path);
    };
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path :
             {file, file + ".before_nuv", file + ".no_file_before_nuv"})
            fs::remove(path);
        if (c.before.file)
            WriteFile(file, *c.before.file);
        if (c.before.reserve)
            WriteFile(file + ".before_nuv", *c.before.reserve);
        if (c.before.marker)
            WriteFile(file + ".no_file_before_nuv", "");
        c.action(*config, file);
        EXPECT_EQ(read(file), c.after.file);
        EXPECT_EQ(read(file + ".before_nuv"), c.after.reserve);
        EXPECT_EQ(read(file + ".no_file_before_nuv"), c.after.marker ? std::optional<std::string>("")
                                                                     : std::nullopt);
    }
}

TEST_F(ConfigServiceTest, MarkersGoAndTheReserveKeepsThem)
{
    const std::string file = m_dir / "nfs-common";
    const std::string managed = "# --NUV_CONFIG_COMMENT--\n"
                                "# an old header\n"
                                "# --NUV_COMMENT_END--\n"
                                "A=1\n"
                                "# --PRE-NUV-- NEED_GSSD=\n"
                                "# ---NUV_BEGIN---\n"
                                "NEED_GSSD=yes\n"
                                "# ----NUV_END----\n"
                                "B=2\n";
    WriteFile(file, managed);
    config->RemoveNUVMarkersFromConfigFile(file);
    EXPECT_EQ(ReadFile(file), kPartialHeader + "A=1\n# --PRE-NUV-- NEED_GSSD=\nB=2\n");
    EXPECT_EQ(ReadFile(file + ".before_nuv"), managed);

    const std::string missing = m_dir / "missing.conf";
    config->RemoveNUVMarkersFromConfigFile(missing);
    EXPECT_FALSE(Exists(missing));
    EXPECT_FALSE(Exists(missing + ".no_file_before_nuv"));

    EXPECT_EQ(config->OpenConfigFile(missing, "client", false), nullptr);
    const INUVConfigFilePtr opened = config->OpenConfigFile(file, "client", false);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->GetParamValue("B"), "2");
}

// ---------------------------------------------------------------------------
// The main configuration file

struct UpdateCase {
    const char* name;
    std::string lines; // after the base lines
    std::string key;
    std::string value;
    std::string linesAfter;
};

TEST_F(ConfigServiceTest, UpdateSetsTheMainFileRawAndTheSettings)
{
    const std::vector<UpdateCase> cases = {
        {"only commented out", "# RPC_PORT=1\nX=1\n", "RPC_PORT", "17303", "RPC_PORT=17303\nX=1\n"},
        {"absent", "X=1\n", "USE_DNS", "1", "X=1\n\nUSE_DNS=1\n"},
        {"set twice", "RPC_PORT=1\n#RPC_PORT =2\n", "RPC_PORT", "3", "RPC_PORT=3\nRPC_PORT=3\n"},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start(MainConfig(c.lines)));
        EXPECT_TRUE(config->UpdateConfigFileParam(c.key, c.value));
        EXPECT_EQ(ReadFile(kMainConfig), MainConfig(c.linesAfter));
        EXPECT_EQ(core->SettingsValue(c.key), c.value);
        EXPECT_THAT(EntryNames("/etc/nuv"), Not(testing::Contains(HasSubstr("nuv.conf."))));
    }
}

TEST_F(ConfigServiceTest, UpdatedDomainCarriesItsDerivedSettings)
{
    EXPECT_TRUE(config->UpdateConfigFileParam("DOMAIN", ".other.net"));
    EXPECT_THAT(ReadFile(kMainConfig), HasSubstr("\nDOMAIN=.other.net\n"));
    EXPECT_EQ(core->domain(), ".other.net");
    EXPECT_EQ(core->SettingsValue("DOMAIN_DN"), "dc=other,dc=net");
    EXPECT_EQ(core->SettingsValue("REALM"), "OTHER.NET");
    // Template variables follow at the next rebuild.
    EXPECT_EQ(config->TemplateValue("${domain}"), "example.org");
    config->RecreateTemplatesMap();
    EXPECT_EQ(config->TemplateValue("${ldap_dc}"), "other");
}

TEST_F(ConfigServiceTest, RefusedUpdatesLeaveFileAndSettingsAlone)
{
    // A line break would add settings of the caller's choosing.
    const std::string before = ReadFile(kMainConfig);
    for (const auto& update : std::vector<std::pair<std::string, std::string>>{
             {"SERVER", "dc1.example.org\nCLIENT_ON=0"},
             {"SERVER", "dc1.example.org\rCLIENT_ON=0"},
             {"SERVER\nCLIENT_ON", "0"}}) {
        SCOPED_TRACE(update.first + "=" + update.second);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(
                      [&] { config->UpdateConfigFileParam(update.first, update.second); }),
                  "Check error Argument for 'SetParamValue' holds a line break.");
        EXPECT_EQ(ReadFile(kMainConfig), before);
        EXPECT_EQ(core->serverName(), "dc1.example.org");
        EXPECT_EQ(core->SettingsValue("CLIENT_ON"), "1");
    }

    // A main configuration file that cannot be read.
    ASSERT_NO_FATAL_FAILURE(Start(MainConfig("NUV_CFG=" + m_dir.path() + "/missing.conf\n")));
    bool updated = true;
    const std::string err =
        StderrOf([&] { updated = config->UpdateConfigFileParam("SERVER", "dc2.example.org"); });
    EXPECT_FALSE(updated);
    EXPECT_THAT(err, HasSubstr("Failed to open file '" + m_dir.path() + "/missing.conf'."));
    EXPECT_EQ(core->serverName(), "dc1.example.org");
    EXPECT_FALSE(Exists(m_dir / "missing.conf"));
}

// A whole text put back: written as a managed save writes, the file's
// permission bits kept, no header and no temporary file left; nothing is
// made where there is no file.
TEST_F(ConfigServiceTest, PutTextReplacesTheWholeFile)
{
    const std::string text = "# put back\nDOMAIN=.example.org\nno final line feed";
    chmod(kMainConfig, 0640);
    EXPECT_TRUE(config->PutConfigFileText(kMainConfig, text));
    EXPECT_EQ(ReadFile(kMainConfig), text);
    EXPECT_EQ(ModeOf(kMainConfig), 0640u);
    EXPECT_THAT(EntryNames("/etc/nuv"), Not(testing::Contains(HasSubstr("nuv.conf."))));

    const std::string missing = m_dir / "missing.conf";
    bool put = true;
    const std::string err = StderrOf([&] { put = config->PutConfigFileText(missing, text); });
    EXPECT_FALSE(put);
    EXPECT_THAT(err, HasSubstr("Failed to open file '" + missing + "'."));
    EXPECT_FALSE(Exists(missing));
}

// ---------------------------------------------------------------------------
// Status files

TEST_F(ConfigServiceTest, StatusFilesHoldTheSettings)
{
    ASSERT_NO_FATAL_FAILURE(Start(MainConfig("DESCRIPTION=a=b =c\n")));
    for (const bool colours : {true, false}) {
        SCOPED_TRACE(colours ? "colours" : "no colours");
        UseTermColors(colours);
        for (const char* mode : {"client", "server"}) {
            SCOPED_TRACE(mode);
            const std::string path = Lib() + "/nuv-" + mode + ".status";
            EXPECT_FALSE(config->IsConfigStatusExist(mode));
            config->SaveConfigStatus(mode);
            EXPECT_TRUE(config->IsConfigStatusExist(mode));
            EXPECT_EQ(ModeOf(path), 0644u);
            std::ostringstream shown;
            core->ShowSettings(shown);
            EXPECT_EQ(ReadFile(path), shown.str());

            Settings loaded = {{"stale", "1"}};
            config->LoadConfigStatus(mode, loaded);
            EXPECT_EQ(loaded.count("stale"), 0u);
            EXPECT_EQ(loaded["DESCRIPTION"], "a=b =c");
            EXPECT_EQ(loaded["DOMAIN_DN"], "dc=example,dc=org");
            EXPECT_EQ(loaded["NUV_CFG"], "/etc/nuv/nuv.conf");
            // One entry a setting: the title line is none.
            EXPECT_EQ(static_cast<int>(loaded.size()), Occurrences(shown.str(), "\n") - 1);

            config->RemoveConfigStatus(mode);
            EXPECT_FALSE(Exists(path));
            config->RemoveConfigStatus(mode);
            EXPECT_EQ(ErrorOfClass<ENUVError>([&] { config->LoadConfigStatus(mode, loaded); }),
                      "Failed to open file '" + path + "'.");
            EXPECT_TRUE(loaded.empty());
        }
    }
}

TEST_F(ConfigServiceTest, LoadedStatusSkipsNotesAndKeepsTheLastValue)
{
    WriteFile(Lib() + "/nuv-server.status", "# saved when switched on\nSERVER_ON=1\n"
                                            "no value here\n\nCLIENT_ON=0\nCLIENT_ON=1\n"
                                            " KEY = v \n");
    Settings loaded;
    config->LoadConfigStatus("server", loaded);
    EXPECT_EQ(loaded, (Settings{{"SERVER_ON", "1"}, {"CLIENT_ON", "1"}, {" KEY ", " v "}}));
}

TEST_F(ConfigServiceTest, StatusFilesRefuseOtherModes)
{
    Settings out;
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> uses = {
        {"SaveConfigStatus", [&](const std::string& m) { config->SaveConfigStatus(m); }},
        {"IsConfigStatusExist", [&](const std::string& m) { config->IsConfigStatusExist(m); }},
        {"RemoveConfigStatus", [&](const std::string& m) { config->RemoveConfigStatus(m); }},
        {"LoadConfigStatus", [&](const std::string& m) { config->LoadConfigStatus(m, out); }},
    };
    for (const auto& use : uses) {
        SCOPED_TRACE(use.first);
        EXPECT_THAT(ErrorOfClass<ENUVInternalError>([&] { use.second("x"); }),
                    HasSubstr("Invalid mode 'x'."));
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { use.second(""); }),
                  "Check error Argument is empty for 'ConfigStatusName'.");
    }
    EXPECT_TRUE(EntryNames(Lib()).empty());
}

TEST_F(ConfigServiceTest, FileServerStatusHoldsTheNetworkFileSystem)
{
    const std::string path = Lib() + "/nuv-client-fs.status";
    EXPECT_EQ(config->GetFileServerStatus(), "");
    EXPECT_TRUE(EntryNames(Lib()).empty());

    config->SaveFileServerStatus();
    EXPECT_EQ(ReadFile(path), "NETWORK_FS_TYPE=local\n");
    core->SetSettingsValue("NETWORK_FS_TYPE", "nfs");
    EXPECT_EQ(config->GetFileServerStatus(), "local");
    config->SaveFileServerStatus();
    EXPECT_EQ(config->GetFileServerStatus(), "nfs");

    WriteFile(path, "# note\nOTHER=1\n");
    EXPECT_EQ(config->GetFileServerStatus(), "");
    config->RemoveFileServerStatus();
    EXPECT_FALSE(Exists(path));
    config->RemoveFileServerStatus();
}

// The status directory belongs to the daemon's account: a link planted at
// a status file's name is replaced, never written through.
TEST_F(ConfigServiceTest, LinkAtAStatusFileIsReplaced)
{
    const std::vector<std::pair<std::string, std::function<void()>>> writers = {
        {"nuv-client.status", [&] { config->SaveConfigStatus("client"); }},
        {"nuv-server.status", [&] { config->SaveConfigStatus("server"); }},
        {"nuv-client-fs.status", [&] { config->SaveFileServerStatus(); }},
    };
    const std::string victim = m_dir / "victim";
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.first);
        WriteFile(victim, "precious\n");
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        const std::string path = Lib() + "/" + writer.first;
        fs::remove(path);
        fs::create_symlink(victim, path);
        writer.second();
        EXPECT_EQ(ReadFile(victim), "precious\n");
        EXPECT_EQ(ModeOf(victim), 0600u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_THAT(ReadFile(path), HasSubstr("NETWORK_FS_TYPE=local\n"));
        EXPECT_EQ(ModeOf(path), 0644u);
    }
    // What is no file cannot be replaced.
    fs::remove(Lib() + "/nuv-client.status");
    fs::create_directory(Lib() + "/nuv-client.status");
    EXPECT_EQ(ErrorOf([&] { config->SaveConfigStatus("client"); }),
              "Failed to open file '" + Lib() + "/nuv-client.status'.");
    EXPECT_TRUE(fs::is_empty(Lib() + "/nuv-client.status"));
}

// A writer saves the client status in a loop, the settings changing between
// saves, and is killed at varied moments: the file is always complete.
TEST_F(ConfigServiceTest, KilledStatusWriterLeavesTheOldOrTheNewFile)
{
    const std::string path = Lib() + "/nuv-client.status";
    std::set<std::string> texts;
    for (const char* value : {"old", "a", "b"}) {
        core->SetSettingsValue("DESCRIPTION", value);
        config->SaveConfigStatus("client");
        texts.insert(ReadFile(path));
    }
    ASSERT_EQ(texts.size(), 3u);
    core->SetSettingsValue("DESCRIPTION", "old");
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        config->SaveConfigStatus("client");
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CNUVLogProvider::GetLogProvider()->dest = 0;
            for (unsigned n = 0;; ++n) {
                core->SetSettingsValue("DESCRIPTION", n % 2 == 0 ? "a" : "b");
                config->SaveConfigStatus("client");
            }
        }
        usleep(static_cast<useconds_t>(300 + (round * 97) % 3000));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_THAT(texts, testing::Contains(ReadFile(path)));
    }
}

} // namespace
