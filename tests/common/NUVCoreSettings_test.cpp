/*
 * Tests how CNUVCore loads /etc/nuv/nuv.conf: how lines become key-value pairs, which keys are
 * checked by the registered validators, which keys and cached answers each load derives, and how
 * the file is recreated from its template. Every test runs in a sandbox as root against the real
 * system paths. SetUp deletes the file, the template and the server tool, so each test writes
 * exactly what it loads. Load writes the file and then calls LoadSettings, and Shown dumps the
 * whole table so that a refused load can be compared with the table before it. Tests that need an
 * unreadable file or another user run the core in a child after setuid, which leaves the test
 * process root.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestUtils.h"
#include "NUVBaseValidators.h"
#include "NUVCore.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOf;
using nuvtest::Exists;
using nuvtest::ModeOf;
using nuvtest::OutputOfChild;
using nuvtest::ReadFile;
using nuvtest::StderrOf;
using nuvtest::WriteFile;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

// SetUp deletes these three paths before each test: the file the core loads, the template it is
// recreated from, and the tool whose presence marks the server part installed.
const std::string kConf = "/etc/nuv/nuv.conf";
const std::string kTemplate = "/usr/share/nuv/config-templates/nuv.conf";
const std::string kServerInitTool = "/usr/sbin/nuv-init";

// A configured client; tests add lines (a later line wins) or drop keys.
const std::string kConfigured = "VERSION=1.7\n"
                                "DOMAIN=.example.org\n"
                                "SERVER=dc1.example.org\n"
                                "NUV_HOSTNAME=ws1.example.org\n"
                                "CLIENT_ON=1\n"
                                "SERVER_ON=0\n"
                                "NETWORK_FS_TYPE=nfs\n";

// Appended lines override kConfigured's because a later line wins; e.g. With("MINIMUM_UID=999\n")
// makes the file's MINIMUM_UID 999.
std::string With(const std::string& lines) { return kConfigured + lines; }

// Removes the first line that starts at key + "=", its line end included. For example,
// Without("CLIENT_ON") drops "CLIENT_ON=1\n", and the core then sees the key as absent.
std::string Without(const std::string& key)
{
    std::string file = kConfigured;
    const size_t start = file.find(key + "=");
    return file.erase(start, file.find('\n', start) + 1 - start);
}

std::string InvalidValue(const std::string& key, const std::string& value)
{
    return "Configuration parameter '" + key + "' has invalid value '" + value + "'.";
}

// Counts calls of the "LoadSettings" trigger; the tests reset it to zero before the load they
// watch.
int g_loadTriggers = 0;
bool CountLoad(INUVCore*, const std::string&, const std::string&, CNUVCommand*, void*)
{
    ++g_loadTriggers;
    return true;
}

// Every test starts without configuration file, template and server tool.
class SettingsTest : public testing::Test {
protected:
    // The sandbox check comes first, because the lines after it delete and create system paths.
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        for (const std::string& path : {kConf, kTemplate, kServerInitTool})
            std::system(("rm -rf " + path).c_str());
        std::system("mkdir -p /etc/nuv /usr/share/nuv/config-templates");
        RegisterBaseValidators(core);
    }
    // The core's signal handling is put back, so a SIGHUP raised in one test does not reach the
    // next.
    void TearDown() override
    {
        nuvtest::ResetLogProvider();
        RestoreSignalHandlers();
    }

    // Each call replaces the whole file, so nothing of an earlier Load stays in it.
    void Load(const std::string& file)
    {
        WriteFile(kConf, file);
        core.LoadSettings();
    }
    // The text of the exception the load throws, or "" when the load succeeds.
    std::string LoadError(const std::string& file)
    {
        return ErrorOf([&] { Load(file); });
    }
    // The whole table as the core lists it.
    std::string Shown()
    {
        std::ostringstream shown;
        core.ShowSettings(shown);
        return shown.str();
    }

    CNUVCore core;
};

// ---------------------------------------------------------------------------
// The built-in defaults

// Written out once more, so that a typo in a path, a port or a prefix shows.
TEST(BuiltInSettings, AFreshCoreHoldsTheFortyFourDefaults)
{
    // A std::map is ordered by key, so expected lists the settings alphabetically. ShowSettings
    // must use the same order and the same "key=value" lines for the comparison to hold.
    const std::map<std::string, std::string> defaults = {
        {"NUV_CC_PREFIX", "admin_tickets"},
        {"NUV_VAR_LIB_DIR", "/var/lib/nuv"},
        {"NUV_COMMON_KEYTAB", "/etc/krb5.keytab"},
        {"SERVER_KEYTAB", "/var/lib/nuv/nuvd.keytab"},
        {"NUV_CFG_TEMPL_DIR", "/usr/share/nuv/config-templates"},
        {"NUV_CFG_DIR", "/etc/nuv/config-templates"},
        {"NUV_CFG", "/etc/nuv/nuv.conf"},
        {"NUV_ITFS_DIR", "/usr/lib/x86_64-linux-gnu/nuv"},
        {"NUV_PLUGINS_DIR", "/usr/lib/x86_64-linux-gnu/nuv/plugins"},
        {"NUV_CFG_MODULES_DIR", "/usr/lib/x86_64-linux-gnu/nuv/config-modules"},
        {"NUV_CFG_ROOT_DIR", "/etc/nuv"},
        {"NUV_USR_SHARE_DIR", "/usr/share/nuv"},
        {"NUV_LDAP_SCHEMA_DIR", "/etc/ldap/schema"},
        {"NUV_PRM_CACHE_DIR", "/var/lib/nuv/cache"},
        {"NUV_PRM_DOCS_DIR", "/var/lib/nuv/documents"},
        {"UTF8_GECOS", "1"},
        {"NUVD_USER", "nuvd"},
        {"DESCRIPTION", ""},
        {"SERVER_ID", "0"},
        {"MINIMUM_UID", "2500"},
        {"DEFAULT_LOGIN_SHELL", "/bin/bash"},
        {"ALLOWED_LOCAL_GROUPS", "users,audio,video,scanner,cdrom,floppy,fuse"},
        {"DEFAULT_LOCAL_GROUPS", "users,audio,video,scanner"},
        {"TICKET_MAX_LIFE", "10h"},
        {"TICKET_MAX_RENEWABLE_LIFE", "7d"},
        {"SERVER_EXPORT_DIR", "/nuv_export_home"},
        {"SERVER_ARCHIVE_DIR", "/nuv_archive_home"},
        {"CLIENT_MOUNT_DIR", "/nuv_home"},
        {"SERVER_FS_KRB_MODES", "krb5i"},
        {"CLIENT_FS_KRB_MODE", "krb5i"},
        {"CLIENT_SMB_VERSION", "1.0"},
        {"SERVER_POLLING_PERIOD", "60"},
        {"CACHE_REFRESH_PERIOD", "600"},
        {"CACHE_ACCESS_USERS", ""},
        {"LOCAL_SOCKET_PATH", "/var/run/nuv/nuvd.sock"},
        {"NUV_PRM_CONN_LOCK_FILE", "/var/run/nuv/conn.alive"},
        {"RPC_PORT", "17302"},
        {"USE_RPC", "1"},
        {"USE_DNS", "0"},
        {"USER_GROUPS", "0"},
        {"USE_DOCUMENTS", "1"},
        {"AUTORECONFIGURE", "1"},
        {"VALID_USER_NAMES", "^[a-z][a-z0-9\\.\\_\\-]*$"},
        {"VALID_GROUP_NAMES", "^[A-Za-z][A-Za-z0-9\\.\\_\\-\\ ]*$"},
    };
    ASSERT_EQ(defaults.size(), 44u);
    std::string expected;
    for (const auto& setting : defaults)
        expected += setting.first + "=" + setting.second + "\n";

    UseTermColors(false);
    std::ostringstream shown;
    {
        CNUVCore core;
        core.ShowSettings(shown);
    }
    RestoreSignalHandlers();
    nuvtest::ResetLogProvider();
    EXPECT_EQ(shown.str(),
              "Current settings based on configuration file '/etc/nuv/nuv.conf':\n" + expected);
}

// ---------------------------------------------------------------------------
// Lines of the file and the checks of their values

TEST_F(SettingsTest, LinesAreTakenAsTheyStandAndCheckedKeysRefuseBadValues)
{
    // A null value stands for a key that must not be in the table.
    using Settings = std::vector<std::pair<std::string, const char*>>;
    // settings lists only the keys a case looks at; all other keys are not checked.
    struct Case {
        const char* what;
        std::string file;
        std::string error; // empty: the load succeeds
        Settings settings;
        bool configured;
    };
    const std::string longLabel(64, 'a');
    // Values are taken as written. "DESCRIPTION = a host" stores key "DESCRIPTION " with value " a
    // host" and leaves DESCRIPTION at its default "". A line is split at its first '=', and only a
    // '#' in the first column makes a comment. A line without '=' is skipped, and CR is not
    // stripped, so CLIENT_ON is "1\r" and refused.
    const Case cases[] = {
        {"blanks around '='", With("DESCRIPTION = a host\n"), "",
         {{"DESCRIPTION ", " a host"}, {"DESCRIPTION", ""}}, true},
        {"two '='", With("NUV_PRM_CACHE_DIR=/a=b\n"), "", {{"NUV_PRM_CACHE_DIR", "/a=b"}}, true},
        {"leading '='", With("=orphan\n"), "", {{"", "orphan"}}, true},
        {"no '=' and comments", With("just words\n#USE_DNS=1\n"), "",
         {{"just words", nullptr}, {"USE_DNS", "0"}}, true},
        {"blank before '#'", With(" #USE_DNS=1\n"), "", {{" #USE_DNS", "1"}, {"USE_DNS", "0"}},
         true},
        {"later line wins", With("DESCRIPTION=first\nDESCRIPTION=\n"), "", {{"DESCRIPTION", ""}},
         true},
        {"last line without line end", With("DESCRIPTION=last"), "", {{"DESCRIPTION", "last"}},
         true},
        {"unregistered key kept", With("PREFERRED_SERVERS=dc2,dc1\n"), "",
         {{"PREFERRED_SERVERS", "dc2,dc1"}}, true},
        {"carriage returns", "# comment\r\nCLIENT_ON=1\r\nSERVER_ON=0\r\nNETWORK_FS_TYPE=local\r\n",
         InvalidValue("CLIENT_ON", "1\r"), {}, false},
        {"no CLIENT_ON", Without("CLIENT_ON"), InvalidValue("CLIENT_ON", ""), {}, false},
        {"no SERVER_ON", Without("SERVER_ON"), InvalidValue("SERVER_ON", ""), {}, false},
        {"no NETWORK_FS_TYPE", Without("NETWORK_FS_TYPE"), InvalidValue("NETWORK_FS_TYPE", ""),
         {}, false},
        {"first failing key", With("USE_RPC=2\nCLIENT_ON=5\n"), InvalidValue("CLIENT_ON", "5"), {},
         false},

        {"domain commented out in the value", With("DOMAIN=#.example.org\n"), "",
         {{"DOMAIN", ""}, {"DOMAIN_DN", ""}, {"REALM", ""}}, false},
        {"server empty", With("SERVER=\n"), "", {{"SERVER", ""}, {"REALM", ""}}, false},
        {"no DOMAIN and SERVER", Without("DOMAIN") + "SERVER=\n", "", {}, false},
        {"domain without period", With("DOMAIN=example.org\n"),
         InvalidValue("DOMAIN", "example.org"), {}, false},
        {"server label of 64", With("SERVER=" + longLabel + ".org\n"),
         InvalidValue("SERVER", longLabel + ".org"), {}, false},
        {"host name label of 64", With("NUV_HOSTNAME=" + longLabel + "\n"),
         InvalidValue("NUV_HOSTNAME", longLabel), {}, false},

        {"MINIMUM_UID 999", With("MINIMUM_UID=999\n"), InvalidValue("MINIMUM_UID", "999"), {},
         false},
        {"MINIMUM_UID 1000", With("MINIMUM_UID=1000\n"), "", {{"MINIMUM_UID", "1000"}}, true},
        {"MINIMUM_UID digits and letters", With("MINIMUM_UID=1000abc\n"), "",
         {{"MINIMUM_GID", "1000abc"}}, true},
        {"MINIMUM_UID negative", With("MINIMUM_UID=-1\n"), InvalidValue("MINIMUM_UID", "-1"), {},
         false},
        {"MINIMUM_UID beyond 32 bits", With("MINIMUM_UID=4294968296\n"),
         InvalidValue("MINIMUM_UID", "4294968296"), {}, false},
        {"RPC_PORT 0", With("RPC_PORT=0\n"), "", {{"RPC_PORT", "0"}}, true},
        {"RPC_PORT 65535", With("RPC_PORT=65535\n"), "", {{"RPC_PORT", "65535"}}, true},
        {"RPC_PORT 65536", With("RPC_PORT=65536\n"), InvalidValue("RPC_PORT", "65536"), {}, false},
        {"RPC_PORT beyond 32 bits", With("RPC_PORT=4294967296\n"),
         InvalidValue("RPC_PORT", "4294967296"), {}, false},
        {"SERVER_POLLING_PERIOD 0", With("SERVER_POLLING_PERIOD=0\n"),
         InvalidValue("SERVER_POLLING_PERIOD", "0"), {}, false},
        {"SERVER_POLLING_PERIOD 1", With("SERVER_POLLING_PERIOD=1\n"), "", {}, true},
        {"SERVER_ID empty", With("SERVER_ID=\n"), "", {{"SERVER_ID", ""}}, true},
        {"SERVER_ID word", With("SERVER_ID=x\n"), InvalidValue("SERVER_ID", "x"), {}, false},
        {"NETWORK_FS_TYPE none", With("NETWORK_FS_TYPE=none\n"), "",
         {{"NETWORK_FS_TYPE", "none"}}, true},
        {"NETWORK_FS_TYPE cifs", With("NETWORK_FS_TYPE=cifs\n"), "", {}, true},
        {"NETWORK_FS_TYPE ext4", With("NETWORK_FS_TYPE=ext4\n"),
         InvalidValue("NETWORK_FS_TYPE", "ext4"), {}, false},
        {"SERVER_FS_KRB_MODES two bad", With("SERVER_FS_KRB_MODES=krb5,krb4,sys\n"),
         InvalidValue("SERVER_FS_KRB_MODES", "krb4, sys"), {}, false},
        {"SERVER_FS_KRB_MODES any order", With("SERVER_FS_KRB_MODES=krb5p,krb5\n"), "", {}, true},
        {"SERVER_FS_KRB_MODES empty", With("SERVER_FS_KRB_MODES=\n"), "", {}, true},
        {"CLIENT_FS_KRB_MODE krb5p", With("CLIENT_FS_KRB_MODE=krb5p\n"), "", {}, true},
        {"CLIENT_FS_KRB_MODE krb5x", With("CLIENT_FS_KRB_MODE=krb5x\n"),
         InvalidValue("CLIENT_FS_KRB_MODE", "krb5x"), {}, false},
        {"CLIENT_SMB_VERSION 3.1.1", With("CLIENT_SMB_VERSION=3.1.1\n"), "", {}, true},
        {"CLIENT_SMB_VERSION 4", With("CLIENT_SMB_VERSION=4\n"),
         InvalidValue("CLIENT_SMB_VERSION", "4"), {}, false},
        {"TICKET_MAX_LIFE largest", With("TICKET_MAX_LIFE=24855d\n"), "", {}, true},
        {"TICKET_MAX_LIFE too long", With("TICKET_MAX_LIFE=24856d\n"),
         InvalidValue("TICKET_MAX_LIFE", "24856d"), {}, false},
        {"TICKET_MAX_RENEWABLE_LIFE upper unit", With("TICKET_MAX_RENEWABLE_LIFE=7D\n"),
         InvalidValue("TICKET_MAX_RENEWABLE_LIFE", "7D"), {}, false},
        {"SERVER_EXPORT_DIR absolute", With("SERVER_EXPORT_DIR=/srv/export\n"), "", {}, true},
        {"SERVER_ARCHIVE_DIR relative", With("SERVER_ARCHIVE_DIR=archive\n"),
         InvalidValue("SERVER_ARCHIVE_DIR", "archive"), {}, false},
        {"CLIENT_MOUNT_DIR with ..", With("CLIENT_MOUNT_DIR=/a/../b\n"),
         InvalidValue("CLIENT_MOUNT_DIR", "/a/../b"), {}, false},
        {"LOCAL_SOCKET_PATH with //", With("LOCAL_SOCKET_PATH=/run//nuvd.sock\n"),
         InvalidValue("LOCAL_SOCKET_PATH", "/run//nuvd.sock"), {}, false},
        {"UTF8_GECOS 2", With("UTF8_GECOS=2\n"), InvalidValue("UTF8_GECOS", "2"), {}, false},
        {"USE_RPC yes", With("USE_RPC=yes\n"), InvalidValue("USE_RPC", "yes"), {}, false},
        {"USE_DNS 1", With("USE_DNS=1\n"), "", {{"USE_DNS", "1"}}, true},
        {"USER_GROUPS 01", With("USER_GROUPS=01\n"), InvalidValue("USER_GROUPS", "01"), {}, false},
    };
    // The cases share one core, so each load replaces the table that the case before it left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case after the first loads again: a refused file leaves the
        // settings of the load before.
        const std::string before = Shown();
        EXPECT_EQ(LoadError(c.file), c.error);
        if (!c.error.empty()) {
            // A refused file must leave the table exactly as it was, values included.
            EXPECT_EQ(Shown(), before);
            continue;
        }
        // configured is checked only after a successful load: it is true only when both DOMAIN and
        // SERVER hold a value.
        EXPECT_EQ(core.IfConfigured(), c.configured);
        for (const auto& setting : c.settings) {
            SCOPED_TRACE(setting.first);
            if (setting.second == nullptr) {
                EXPECT_FALSE(core.SettingsValueExists(setting.first));
            } else {
                EXPECT_TRUE(core.SettingsValueExists(setting.first));
                EXPECT_EQ(core.SettingsValue(setting.first), setting.second);
            }
        }
    }
}

TEST_F(SettingsTest, AMissingKeyIsNamedInAWarningBeforeTheError)
{
    const std::string log = StderrOf([&] {
        EXPECT_EQ(LoadError(Without("CLIENT_ON")), InvalidValue("CLIENT_ON", ""));
    });
    EXPECT_THAT(log, HasSubstr("NUV settings parameter 'CLIENT_ON' not found."));
}

TEST_F(SettingsTest, AValidatorMissingFromTheRegistryFailsTheLoadWithTheRegistrysError)
{
    struct Case {
        const char* validator;
        std::string file;
        const char* error; // empty: the validator is not needed
    };
    const Case cases[] = {
        {"DomainName", kConfigured, "Validator 'DomainName' not found."},
        {"DNSName", kConfigured, "Validator 'DNSName' not found."},
        {"PolicyLifeTime", kConfigured, "Validator 'PolicyLifeTime' not found."},
        {"Path", kConfigured, "Validator 'Path' not found."},
        // An unset domain is not checked.
        {"DomainName", Without("DOMAIN"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.validator);
        // The validator is kept aside and added back after the load, so the next case finds the
        // registry complete again.
        const CNUVValidatorPtr validator = core.GetValidator(c.validator);
        core.RemoveValidator(c.validator);
        // With DOMAIN removed the DomainName validator is never asked for, so the load succeeds
        // without it.
        EXPECT_EQ(LoadError(c.file), c.error);
        // The core starts with nothing loaded, so domain() throws after a failed load and answers
        // after a successful one. This shows that a refused first load leaves the core unloaded.
        EXPECT_EQ(ErrorOf([&] { core.domain(); }).empty(), *c.error == '\0');
        core.AddValidator(validator);
    }
}

// ---------------------------------------------------------------------------
// Keys and values each load derives

TEST_F(SettingsTest, EachLoadDerivesItsKeysAndCaches)
{
    // The file sets keys that the load derives itself, so the assertions below show which value
    // wins.
    Load(With("MINIMUM_UID=3000\nMINIMUM_GID=10\nNUV_DOMAIN_USERS_GID=20\n"
              "DOMAIN_DN=dc=wrong\nREALM=WRONG\n"
              "DEFAULT_LOCAL_GROUPS=users, audio\nALLOWED_LOCAL_GROUPS=\n"));
    EXPECT_TRUE(core.IfConfigured());
    // Both GIDs are overwritten with MINIMUM_UID's 3000, and the file's 10 and 20 are lost.
    EXPECT_EQ(core.SettingsValue("MINIMUM_GID"), "3000");
    EXPECT_EQ(core.SettingsValue("NUV_DOMAIN_USERS_GID"), "3000");
    // Derived from DOMAIN: ".example.org" drops its leading period, giving DOMAIN_DN
    // "dc=example,dc=org" and REALM "EXAMPLE.ORG". The file's own DOMAIN_DN and REALM are
    // replaced.
    EXPECT_EQ(core.SettingsValue("DOMAIN_DN"), "dc=example,dc=org");
    EXPECT_EQ(core.SettingsValue("REALM"), "EXAMPLE.ORG");
    // The list is split at commas and the blank after "users," is dropped; an empty value gives an
    // empty list.
    EXPECT_THAT(core.DefaultLocalGroups(), ElementsAre("users", "audio"));
    EXPECT_THAT(core.AllowedLocalGroups(), ElementsAre());
    EXPECT_EQ(core.domain(), ".example.org");
    EXPECT_EQ(core.serverName(), "dc1.example.org");
    EXPECT_EQ(core.hostName(), "ws1.example.org");
    EXPECT_EQ(core.compatibilityVersion(), "1.7");
    // The host is the server host only when its name equals SERVER; here ws1 is not dc1.
    EXPECT_FALSE(core.isServerHost());

    // Without a host name in the file the system's is stored.
    Load(Without("NUV_HOSTNAME"));
    // HostName("") is the system's host name, which the load also writes back into the table.
    EXPECT_EQ(core.hostName(), HostName(""));
    EXPECT_EQ(core.SettingsValue("NUV_HOSTNAME"), core.hostName());
    // This file has no DEFAULT_LOCAL_GROUPS line, so the default list returns; a load keeps
    // nothing of the last file.
    EXPECT_THAT(core.DefaultLocalGroups(), ElementsAre("users", "audio", "video", "scanner"));

    Load(With("NUV_HOSTNAME=dc1.example.org\n"));
    EXPECT_TRUE(core.isServerHost());
    // Host names ignore case.
    Load(With("NUV_HOSTNAME=DC1.Example.ORG\n"));
    EXPECT_TRUE(core.isServerHost());
}

TEST_F(SettingsTest, ChangesInMemoryLastUntilTheNextLoad)
{
    Load(kConfigured);
    // Setting DOMAIN re-derives DOMAIN_DN and REALM at once; setting SERVER and NUV_HOSTNAME
    // updates serverName() and isServerHost().
    core.SetSettingsValue("DOMAIN", ".corp.test");
    EXPECT_EQ(core.domain(), ".corp.test");
    EXPECT_EQ(core.SettingsValue("DOMAIN_DN"), "dc=corp,dc=test");
    EXPECT_EQ(core.SettingsValue("REALM"), "CORP.TEST");
    core.SetSettingsValue("SERVER", "dc9.corp.test");
    core.SetSettingsValue("NUV_HOSTNAME", "dc9.corp.test");
    EXPECT_EQ(core.serverName(), "dc9.corp.test");
    EXPECT_TRUE(core.isServerHost());
    core.SetSettingsValue("VERSION", "2.0");
    EXPECT_EQ(core.compatibilityVersion(), "1.7") << "only a load reads the version";
    core.SetSettingsValue("NUV_SUB_DIR", "/nowhere");

    // A load without a new file reads the same file again, which drops every value set in memory
    // since, including keys the file never had.
    core.LoadSettings();
    EXPECT_EQ(core.domain(), ".example.org");
    EXPECT_EQ(core.hostName(), "ws1.example.org");
    EXPECT_FALSE(core.SettingsValueExists("NUV_SUB_DIR"));
}

TEST_F(SettingsTest, AnOldVersionRunsInCompatibilityMode)
{
    struct Case {
        const char* version; // null: no VERSION line
        const char* host;
        const char* serverId;
        bool notice;
        const char* resultingId;
    };
    // In compatibility mode on the server host, a SERVER_ID of 0 becomes 1. A non-zero id, or a
    // host that is not the server, keeps its value. With no VERSION line the version is "", and
    // the notice quotes it as ''.
    const Case cases[] = {
        {nullptr, "dc1.example.org", "0", true, "1"},
        {"1.6", "ws1.example.org", "0", true, "0"},
        {"1.10", "dc1.example.org", "5", true, "5"},
        {"1.7", "dc1.example.org", "0", false, "0"},
        {"2.0", "dc1.example.org", "0", false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "none");
        std::string file = Without("VERSION") + "NUV_HOSTNAME=" + c.host + "\nSERVER_ID=" +
                           c.serverId + "\n";
        if (c.version != nullptr)
            file += std::string("VERSION=") + c.version + "\n";
        const std::string log = StderrOf([&] { Load(file); });
        const std::string notice = std::string("NUV in the compatibility mode (Core version '1.7' "
                                               "> version in nuv.conf '") +
                                   (c.version ? c.version : "") +
                                   "').\nSome features will be unavailable.";
        if (c.notice)
            EXPECT_THAT(log, HasSubstr(notice));
        else
            EXPECT_THAT(log, Not(HasSubstr("compatibility mode")));
        EXPECT_EQ(core.SettingsValue("SERVER_ID"), c.resultingId);
        EXPECT_EQ(core.compatibilityVersion(), c.version ? c.version : "");
    }
}

// ---------------------------------------------------------------------------
// The file, its template and the directories

TEST_F(SettingsTest, AMissingFileIsRecreatedFromTheTemplate)
{
    // Without a file or a template the load fails and creates no file.
    EXPECT_EQ(ErrorOf([&] { core.LoadSettings(); }),
              "CAUTION! Configuration file template '" + kTemplate +
                  "' was not found.\nReinstall NUV packages.");
    EXPECT_FALSE(Exists(kConf));

    const std::string templ = kConfigured + "DESCRIPTION=from the template\n";
    WriteFile(kTemplate, templ);
    // The template is made 0600 so that the 0644 checked below is shown to be set by the core, not
    // copied from the template.
    ASSERT_EQ(chmod(kTemplate.c_str(), 0600), 0);
    const std::string log = StderrOf([&] { core.LoadSettings(); });
    EXPECT_THAT(log, HasSubstr("Configuration file '/etc/nuv/nuv.conf' was not found - recreated "
                               "from the template."));
    // The recreated file is the template byte for byte, and the load that recreated it also loaded
    // it.
    EXPECT_EQ(ReadFile(kConf), templ);
    EXPECT_EQ(ModeOf(kConf), 0644u);
    EXPECT_EQ(core.SettingsValue("DESCRIPTION"), "from the template");
}

TEST_F(SettingsTest, TheShippedTemplateLoadsAnUnconfiguredHost)
{
    // NUV_TEMPLATE_DIR is set by the build; it points at the template shipped with the source.
    WriteFile(kTemplate, ReadFile(NUV_TEMPLATE_DIR "/nuv.conf"));
    core.LoadSettings();
    EXPECT_FALSE(core.IfConfigured());
    EXPECT_FALSE(core.IfClientOn());
    EXPECT_TRUE(core.IfNotUseFS());
    EXPECT_EQ(core.compatibilityVersion(), "1.7");
    EXPECT_EQ(core.SettingsValue("REALM"), "");
}

TEST_F(SettingsTest, AFileThatCannotBeOpenedFailsTheLoad)
{
    // The first load, as root, creates the file and its directories; the chmod after it leaves
    // only root able to read the file.
    Load(kConfigured); // as root: makes the directories
    ASSERT_EQ(chmod(kConf.c_str(), 0600), 0);
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    // The child switches to nobody, so the root-owned 0600 file cannot be read. The test process
    // stays root.
    EXPECT_EQ(OutputOfChild([&] {
                  if (setuid(nobody) != 0)
                      return std::string("setuid failed");
                  return ErrorOf([&] { core.LoadSettings(); });
              }),
              "Error reading configuration file '/etc/nuv/nuv.conf'.\nCheck it and fill it out "
              "correctly.");
}

TEST_F(SettingsTest, TheLoadMakesItsDirectoriesWithMode0755)
{
    // /var/lib/nuv is made 0700 beforehand; the check expects 0755, so the load also changes the
    // mode of a directory that already exists.
    std::system("rm -rf /etc/nuv/config-templates /usr/share/nuv /var/lib/nuv");
    ASSERT_EQ(mkdir("/var/lib/nuv", 0700), 0);
    Load(kConfigured);
    for (const char* dir : {"/etc/nuv", "/etc/nuv/config-templates", "/var/lib/nuv",
                            "/usr/share/nuv"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(ModeOf(dir), 0755u);
    }
}

// A daemon reloads on SIGHUP and serves on: a reload that fails must leave
// it the settings it served with, values set in memory since included, and
// the next reload must still take the file.
TEST_F(SettingsTest, AReloadThatFailsKeepsTheSettingsOfBefore)
{
    // A first load that fails has nothing to keep.
    EXPECT_EQ(LoadError(With("RPC_PORT=99999\n")), InvalidValue("RPC_PORT", "99999"));
    // With no load before, the settings still count as not loaded.
    EXPECT_EQ(ErrorOf([&] { core.domain(); }), "Check error NUV settings aren't loaded.");

    core.RegisterTrigger("LoadSettings", "count", CountLoad);
    struct Case {
        const char* what;
        std::string file; // empty: the file of before, which the load may not read
        std::string error;
    };
    // The third case changes every host key and the version, and only its last line is refused;
    // none of its other values may be taken.
    const Case cases[] = {
        {"refused port", With("RPC_PORT=99999\n"), InvalidValue("RPC_PORT", "99999")},
        {"refused id", With("MINIMUM_UID=abc\n"), InvalidValue("MINIMUM_UID", "abc")},
        {"refused later key, host keys changed",
         "VERSION=1.6\nDOMAIN=.other.test\nSERVER=dc9.other.test\nNUV_HOSTNAME=dc9.other.test\n"
         "CLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\nDEFAULT_LOCAL_GROUPS=video\n"
         "USE_DNS=yes\n",
         InvalidValue("USE_DNS", "yes")},
        {"unreadable file", "",
         "Error reading configuration file '/etc/nuv/nuv.conf'.\nCheck it and fill it out "
         "correctly."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case first loads a good file and sets NUV_SUB_DIR in memory, so the table to keep
        // holds a value that is not in the file.
        Load(With("DESCRIPTION=before\n"));
        core.SetSettingsValue("NUV_SUB_DIR", "/var/lib/nuv");
        const std::string before = Shown();
        // SIGHUP is raised after the good load. A successful load clears it, so the failed load is
        // left to serve it.
        g_loadTriggers = 0;
        raise(SIGHUP);
        // What a reload that failed leaves, read by the process that tried it.
        const auto after = [&] {
            std::ostringstream kept;
            kept << (Shown() == before) << " " << core.IfConfigured() << " " << core.domain()
                 << " " << core.serverName() << " " << core.hostName() << " "
                 << core.compatibilityVersion() << " " << core.isServerHost() << " "
                 << core.DefaultLocalGroups().size() << " " << core.IfSigHup() << " "
                 << g_loadTriggers;
            return kept.str();
        };
        // In order: table unchanged, configured, domain, server, host, version, not the server
        // host, 4 default groups, SIGHUP still pending, and no trigger fired.
        const std::string kept = "1 1 .example.org dc1.example.org ws1.example.org 1.7 0 4 1 0";
        if (c.file.empty()) {
            ASSERT_EQ(chmod(kConf.c_str(), 0600), 0);
            const uid_t nobody = getpwnam("nobody")->pw_uid;
            // The unreadable-file case runs in a child as nobody, so after() must be computed
            // there too; only the output crosses back.
            EXPECT_EQ(OutputOfChild([&] {
                          if (setuid(nobody) != 0)
                              return std::string("setuid failed");
                          return ErrorOf([&] { core.LoadSettings(); }) + "\n" + after();
                      }),
                      c.error + "\n" + kept);
        } else {
            EXPECT_EQ(LoadError(c.file), c.error);
            EXPECT_EQ(after(), kept);
        }
        // Clears the SIGHUP left pending by the failed load before the next case raises it again.
        ClearSignalState(SIGHUP);
    }
    // The next load takes the file again.
    Load(With("DESCRIPTION=after\n"));
    EXPECT_EQ(core.SettingsValue("DESCRIPTION"), "after");
    // The good load drops the in-memory NUV_SUB_DIR that every failed reload had kept.
    EXPECT_FALSE(core.SettingsValueExists("NUV_SUB_DIR"));
}

// ---------------------------------------------------------------------------
// Questions

TEST_F(SettingsTest, QuestionsReadTheSettingsAtEachCall)
{
    // Before the first load only the built-in defaults are there.
    const std::string log = StderrOf([&] { EXPECT_FALSE(core.IfClientOn()); });
    // Before any load, IfClientOn() finds no CLIENT_ON, warns about it and answers false;
    // SettingsValueExists asks without any warning.
    EXPECT_THAT(log, HasSubstr("NUV settings parameter 'CLIENT_ON' not found."));
    EXPECT_EQ(StderrOf([&] { EXPECT_FALSE(core.SettingsValueExists("CLIENT_ON")); }), "");
    for (const auto& cached : std::vector<std::function<void()>>{
             [&] { core.domain(); }, [&] { core.serverName(); }, [&] { core.hostName(); },
             [&] { core.compatibilityVersion(); }, [&] { core.isServerHost(); }})
        EXPECT_EQ(ErrorOf(cached), "Check error NUV settings aren't loaded.");

    Load(kConfigured);
    EXPECT_TRUE(core.IfClientOn());
    EXPECT_TRUE(core.IfUseFS("nfs"));
    EXPECT_FALSE(core.IfNotUseFS());
    EXPECT_FALSE(core.IfUseDNS());
    // IfUseDNS reads the table at each call, so a value set in memory counts at once.
    core.SetSettingsValue("USE_DNS", "1");
    EXPECT_TRUE(core.IfUseDNS());

    Load(With("NETWORK_FS_TYPE=none\n"));
    // IfNotUseFS is true only for "local"; "none" turns it off and matches neither nfs nor cifs.
    EXPECT_FALSE(core.IfNotUseFS()) << "\"none\" is not \"local\"";
    EXPECT_FALSE(core.IfUseFS("nfs"));
    EXPECT_FALSE(core.IfUseFS("cifs"));
    core.SetSettingsValue("NETWORK_FS_TYPE", "local");
    EXPECT_TRUE(core.IfNotUseFS());
}

TEST_F(SettingsTest, TheServerPartIsInstalledWhenItsToolExists)
{
    struct Case {
        const char* tool; // command that makes the tool, or null
        const char* serverOn;
        bool installed, on;
    };
    // IfServer depends only on the tool's path existing, whatever its kind. IfServerOn also needs
    // SERVER_ON=1, so "0" with the tool gives installed but not on.
    const Case cases[] = {
        {nullptr, "1", false, false},
        {"touch", "1", true, true},
        {"touch", "0", true, false},
        {"mkdir", "1", true, true}, // any kind of file counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool ? c.tool : "none") + " " + c.serverOn);
        std::system(("rm -rf " + kServerInitTool).c_str());
        if (c.tool != nullptr)
            std::system((std::string(c.tool) + " " + kServerInitTool).c_str());
        Load(With(std::string("SERVER_ON=") + c.serverOn + "\n"));
        EXPECT_EQ(core.IfServer(), c.installed);
        EXPECT_EQ(core.IfServerOn(), c.on);
    }
}

// ---------------------------------------------------------------------------
// What a load tells the rest of the process

TEST_F(SettingsTest, ASuccessfulLoadServesTheHangUpAndFiresItsTrigger)
{
    core.RegisterTrigger("LoadSettings", "count", CountLoad);
    g_loadTriggers = 0;

    raise(SIGHUP);
    ASSERT_TRUE(core.IfSigHup());
    // Without SERVER_ON the load is refused, which leaves SIGHUP pending and fires no trigger.
    EXPECT_NE(LoadError(Without("SERVER_ON")), "");
    EXPECT_TRUE(core.IfSigHup()) << "a failed load serves nothing";
    EXPECT_EQ(g_loadTriggers, 0);

    Load(kConfigured);
    EXPECT_FALSE(core.IfSigHup());
    // A successful load clears the pending SIGHUP and fires the trigger exactly once.
    EXPECT_EQ(g_loadTriggers, 1);
}

// ---------------------------------------------------------------------------
// The host module record

TEST_F(SettingsTest, TheHostModuleRecordKeepsCopiesOfItsTexts)
{
    // A fresh core's record has empty name and description, the version 1.7.37 and kind 0.
    const NUVModuleInfo* record = core.HostModuleInfo();
    EXPECT_STREQ(record->name, "");
    EXPECT_STREQ(record->description, "");
    EXPECT_STREQ(record->version, "1.7.37");
    EXPECT_EQ(record->kind, 0u);

    // Both arguments are temporaries built with +, destroyed right after the call, so the texts
    // read back below must be copies the record holds.
    core.SetHostModuleInfo(std::string("pam_nuv-") + "handle", std::string("PAM ") + "module");
    // The record is updated where it is, so a pointer taken earlier stays valid.
    EXPECT_EQ(core.HostModuleInfo(), record);
    EXPECT_STREQ(record->name, "pam_nuv-handle");
    EXPECT_STREQ(record->description, "PAM module");

    // An empty name or an empty description is refused, and the record keeps the texts it had.
    for (const auto& args : {std::make_pair("", "text"), std::make_pair("name", "")}) {
        EXPECT_EQ(ErrorOf([&] { core.SetHostModuleInfo(args.first, args.second); }),
                  "Check error Argument is empty for 'SetHostModuleInfo'.");
        EXPECT_STREQ(record->name, "pam_nuv-handle");
        EXPECT_STREQ(record->description, "PAM module");
    }
}

// ---------------------------------------------------------------------------
// The per-user directory

TEST_F(SettingsTest, ThePerUserDirectoryIsMadeInTheHomeOfTheRealUser)
{
    core.SetSettingsValue("NUV_SUB_DIR", "/nowhere/.nuv");
    // A NUV_SUB_DIR already in the table is returned as it is, without checking or creating the
    // directory.
    EXPECT_EQ(core.NUVSubdir(), "/nowhere/.nuv");
    EXPECT_FALSE(Exists("/nowhere"));

    // plain is made the user's home below; rootowned stays root's so creating .nuv in it fails,
    // and file is a regular file, not a directory.
    std::system("mkdir -p /tmp/homes/plain /tmp/homes/rootowned && touch /tmp/homes/file");
    struct Case {
        const char* user; // null: an id without an account
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"nuvplain", "/tmp/homes/plain", "/tmp/homes/plain/.nuv"},
        {"nuvmissing", "/tmp/homes/missing",
         "Unable to stat user home directory '/tmp/homes/missing'."},
        {"nuvfile", "/tmp/homes/file",
         "Invalid user home directory '/tmp/homes/file'. It isn't directory."},
        {"nuvrootowned", "/tmp/homes/rootowned",
         "Failed to create nuv sub directory '/tmp/homes/rootowned/.nuv'."},
        {nullptr, "", "Internal error Failed to get user info."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        // 54321 is used only for the case without an account, where getting the user's information
        // fails.
        uid_t uid = 54321;
        if (c.user != nullptr) {
            // -M creates no home, so each home is exactly what the lines above made, or missing.
            const std::string add = std::string("useradd -M -d ") + c.home + " " + c.user;
            ASSERT_EQ(std::system(add.c_str()), 0);
            uid = getpwnam(c.user)->pw_uid;
        }
        if (std::string(c.home) == "/tmp/homes/plain") {
            ASSERT_EQ(chown(c.home, uid, uid), 0);
        }
        // Each case runs in a child with its own core, because setuid to the user cannot be undone
        // in the test process.
        EXPECT_EQ(OutputOfChild([&] {
                      CNUVCore own;
                      umask(022);
                      if (setuid(uid) != 0)
                          return std::string("setuid failed");
                      std::string result = ErrorOf([&] { own.NUVSubdir(); });
                      if (result != "")
                          return result;
                      // The second call must return the same path, which the first call stored in
                      // NUV_SUB_DIR; the directory must have mode 0700.
                      result = own.NUVSubdir();
                      if (own.SettingsValue("NUV_SUB_DIR") != result || ModeOf(result) != 0700)
                          return std::string("not remembered or wrong mode");
                      return result;
                  }),
                  c.expected);
    }
}

} // namespace
