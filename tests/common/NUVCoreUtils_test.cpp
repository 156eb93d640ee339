// The core's life, and the core utilities that reach beyond the process:
// the local daemon's counters (against nuvd, and a scripted stand-in on its
// socket for the answers nuvd does not give),
// the domain's active server (through the stand-in RPC module, as the core
// loads it) and the SSSD configuration (through the configuration module as
// the core loads it, with the shipped template).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVCoreUtilsInternal.h"
#include "NUVException.h"
#include "NUVInterface.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "ForegroundDaemon.h"
#include "Sandbox.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"
#include "modules/TestModules.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;

namespace {

class CoreLifeTest : public testing::Test {
protected:
    void TearDown() override { RestoreSignalHandlers(); }
};

TEST_F(CoreLifeTest, FreeCoreReleasesOnceAndClearsThePointer)
{
    INUVCore* core = AllocateCore();
    ASSERT_NE(dynamic_cast<CNUVCore*>(core), nullptr);
    FreeCore(core);
    EXPECT_EQ(core, nullptr);
    FreeCore(core); // a second release does nothing

    INUVCore* none = nullptr;
    FreeCore(none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(CoreLifeTest, AnInitialisedCoreIsUsable)
{
    NUV_REQUIRE_SANDBOX();
    ASSERT_EQ(std::system("mkdir -p /etc/nuv"), 0);
    std::filesystem::create_directories("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.org\n"
                                            "SERVER=dc1.example.org\nCLIENT_ON=1\n"
                                            "SERVER_ON=0\nNETWORK_FS_TYPE=local\n");
    INUVCore* core = AllocateCore();
    InitCore(*core);
    EXPECT_TRUE(core->RE_match("^host/", "host/a", 0, 0));
    EXPECT_TRUE(core->IfConfigured());
    EXPECT_EQ(core->SettingsValue("REALM"), "EXAMPLE.ORG");
    EXPECT_NO_THROW(core->GetValidator("PolicyLifeTime"));
    FreeCore(core);
}

TEST_F(CoreLifeTest, InitCoreFailsWithoutConfigurationFileAndTemplate)
{
    NUV_REQUIRE_SANDBOX();
    std::system("rm -rf /etc/nuv/nuv.conf /usr/share/nuv/config-templates/nuv.conf");
    INUVCore* core = AllocateCore();
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { InitCore(*core); }),
              "CAUTION! Configuration file template '/usr/share/nuv/config-templates/nuv.conf' "
              "was not found.\nReinstall NUV packages.");
    FreeCore(core);
}

// ---------------------------------------------------------------------------
// Counters

TEST(CounterTest, RepliesAndFailuresOfTheLocalDaemon)
{
    NUV_REQUIRE_SANDBOX();
    enum Daemon { counters, scripted, none };
    struct Case {
        const char* what;
        Daemon daemon;
        std::string answer; // of the scripted daemon
        std::function<int()> call;
        int value;
        std::string sent;  // the request, when checked
        std::string error; // a pattern of the error's message
    };
    const auto get = [](const char* name) { return [=] { return GetCounter(name); }; };
    const Case cases[] = {
        {"never set", counters, "", get("mounts"), 0, "", ""},
        {"set", counters, "", [] { SetCounter("mounts", 3); return GetCounter("mounts"); }, 3,
         "", ""},
        {"incremented", counters, "", [] { return IncrementCounter("mounts", -1); }, 2, "", ""},
        {"another counter", counters, "", get("other"), 0, "", ""},
        {"reply with a number first", scripted, RpcFrame(49, "12abc"),
         [] { return IncrementCounter("alice", -5); }, 12, "lpc-inc-counter:alice:-5", ""},
        {"empty reply", scripted, RpcFrame(49, ""), get("alice"), 0, "lpc-get-counter:alice", ""},
        {"error answer", scripted, RpcFrame(0, "Attempt to set invalid counter value"),
         [] { SetCounter("alice", 7); return 0; }, 0, "lpc-set-counter:alice:7",
         "Failed to execute local command 'lpc-set-counter:alice:7':Attempt to set invalid "
         "counter value"},
        // The errno of the failed connect: no socket.
        {"no daemon, get", none, "", get("alice"), 0, "",
         "Failed to execute local command 'lpc-get-counter:alice':Unexpected error 2 in "
         "NUVCoreUtils\\.cpp:[0-9]+ - GetCounter\\(\\)"},
        {"no daemon, set", none, "", [] { SetCounter("alice", 1); return 0; }, 0, "",
         "Failed to execute local command 'lpc-set-counter:alice:1':Unexpected error 2 in "
         "NUVCoreUtils\\.cpp:[0-9]+ - SetCounter\\(\\)"},
        {"no daemon, increment", none, "", [] { return IncrementCounter("alice", 1); }, 0, "",
         "Failed to execute local command 'lpc-inc-counter:alice:1':Unexpected error 2 in "
         "NUVCoreUtils\\.cpp:[0-9]+ - IncrementCounter\\(\\)"},
    };
    std::filesystem::create_directories("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.org\nSERVER=dc1.example.org\n"
                                   "CLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n");
    InstallDaemonModules();
    const AtScopeExit uninstall([] { std::filesystem::remove_all("/usr/lib/x86_64-linux-gnu/nuv"); });
    // Both serve the one socket: one at a time.
    std::unique_ptr<ForegroundDaemon> nuvd;
    std::unique_ptr<TestLocalDaemon> daemon;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.daemon != counters) {
            nuvd.reset();
        } else if (!nuvd) {
            nuvd = std::make_unique<ForegroundDaemon>(std::vector<std::string>{kClientPlugin},
                                                      ForegroundDaemon::OwnNetwork);
            ASSERT_TRUE(nuvd->answers()) << nuvd->Log();
        }
        if (c.daemon == scripted) {
            daemon = std::make_unique<TestLocalDaemon>(c.answer);
            ASSERT_TRUE(daemon->ready());
        }
        int value = -1;
        const std::string error = ErrorOfClass<ENUVError>([&] { value = c.call(); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "no exception");
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_THAT(error, MatchesRegex(c.error));
        }
        if (!c.sent.empty()) {
            EXPECT_EQ(daemon->received(), RpcFrame(48, c.sent));
        }
        daemon.reset();
    }
}

// ---------------------------------------------------------------------------
// A core for the domain ".example.org" of the server "dc1.example.org",
// with the stand-in of "nuv-rpc" and the configuration module as the core
// loads them.

const char* const kSssdConf = "/etc/sssd/sssd.conf";
const char* const kReserve = "/etc/sssd/sssd.conf.before_nuv";
const char* const kMarker = "/etc/sssd/sssd.conf.no_file_before_nuv";
const char* const kInstalledTemplate = "/etc/nuv/config-templates/sssd.conf";

enum Modules : unsigned { withRpc = 1, withConfig = 2 };

class CoreServicesTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        UseTermColors(false);
        const std::string modules = "/usr/lib/x86_64-linux-gnu/nuv";
        std::filesystem::remove_all(modules);
        std::filesystem::create_directories(modules);
        std::filesystem::copy_file(TestModule("tm-nuv-rpc"), modules + "/libnuv-rpc.so");
        std::filesystem::copy_file(NUV_CONFIG_MODULE, modules + "/libnuv-config.so");
        // The shipped template; the installed copy is made from it on use.
        const std::string shipped = "/usr/share/nuv/config-templates";
        std::filesystem::create_directories(shipped);
        std::filesystem::copy_file(NUV_TEMPLATE_DIR "/sssd.conf", shipped + "/sssd.conf",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(kInstalledTemplate);
        std::filesystem::remove_all("/etc/sssd");
        std::filesystem::create_directories("/etc/sssd");
    }

    void TearDown() override
    {
        core.reset();
        RestoreSignalHandlers();
        ResetLogProvider();
    }

    // A new core whose main configuration file adds `settings`.
    void StartCore(unsigned modules, const std::map<std::string, std::string>& settings = {})
    {
        core.reset();
        std::string conf = "VERSION=1.7\nDOMAIN=.example.org\nSERVER=dc1.example.org\n"
                           "CLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\nUSE_RPC=1\n";
        for (const auto& setting : settings)
            conf += setting.first + "=" + setting.second + "\n";
        std::filesystem::create_directories("/etc/nuv");
        WriteFile("/etc/nuv/nuv.conf", conf);
        core = std::make_unique<CNUVCore>();
        InitCore(*core);
        if ((modules & withRpc) != 0)
            core->UseInterface("nuv-rpc", "admin");
        if ((modules & withConfig) != 0)
            core->UseInterface("nuv-config", "admin");
    }

    std::unique_ptr<CNUVCore> core;
};

// ---------------------------------------------------------------------------
// The active server

using ActiveServerTest = CoreServicesTest;

TEST_F(ActiveServerTest, TakesOnlyAValidFirstReply)
{
    struct Case {
        const char* what;
        unsigned modules;
        std::map<std::string, std::string> settings;
        bool found;
        std::string logged; // a part of the log, when something is logged
    };
    const Case cases[] = {
        {"no RPC interface", 0, {}, false, ""},
        {"no reply", withRpc, {}, false, ""},
        {"one valid reply", withRpc, {{"TEST_RPC_REPLIES", "dc2.example.org"}}, true, ""},
        {"the first of two replies", withRpc,
         {{"TEST_RPC_REPLIES", "dc2.example.org dc3.example.org"}}, true, ""},
        {"an invalid reply before a valid one", withRpc,
         {{"TEST_RPC_REPLIES", "bad_host.example.org dc2.example.org"}}, false, ""},
        {"the module throws", withRpc,
         {{"TEST_RPC_FAIL", "broadcast"}, {"TEST_RPC_REPLIES", "dc2.example.org"}}, false,
         "-- ERROR:\ntest RPC broadcast refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCore(c.modules, c.settings);
        std::string server;
        bool found = true;
        const std::string log =
            StderrOf([&] { found = GetActiveNUVServerName(*core, ".example.org", server); });
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(server, c.found ? "dc2.example.org" : "");
        if (c.modules == 0) {
            EXPECT_THAT(Events(log), IsEmpty());
        } else {
            EXPECT_THAT(Events(log), ElementsAre("nuv-rpc broadcast 0 bc-check-dc:.example.org"));
        }
        if (c.logged.empty()) {
            EXPECT_THAT(log, Not(HasSubstr("ERROR")));
        } else {
            EXPECT_THAT(log, HasSubstr(c.logged));
        }
    }
}

// ---------------------------------------------------------------------------
// The SSSD configuration

// The domain's servers and the role of each, as the directory would answer.
class TestServers : public ISSSDServerSource {
public:
    TestServers(nuv_string_list servers, std::map<std::string, Role> roles)
        : servers(std::move(servers)), roles(std::move(roles))
    {
    }

    void EnumerateServers(nuv_string_list& out) override
    {
        if (fails)
            throw ENUVError("Can't contact LDAP server", "");
        out.insert(out.end(), servers.begin(), servers.end());
    }
    Role RoleOf(const std::string& host) override
    {
        const auto found = roles.find(host);
        return found != roles.end() ? found->second : srMissing;
    }

    nuv_string_list servers;
    std::map<std::string, Role> roles; // hosts not named do not load
    bool fails = false;
};

constexpr ISSSDServerSource::Role primary = ISSSDServerSource::srPrimary;
constexpr ISSSDServerSource::Role backup = ISSSDServerSource::srBackup;
constexpr ISSSDServerSource::Role member = ISSSDServerSource::srMember;

// The value of the first "key = value" line of the file.
std::string ParamOf(const std::string& text, const std::string& key)
{
    std::smatch found;
    const std::regex line("(^|\n)[ \t]*" + key + "[ \t]*=[ \t]*([^\n]*)");
    return std::regex_search(text, found, line) ? found[2].str() : "<none>";
}

// The lines of the section "[name]" of an ini file, up to the next section;
// empty when there is none.
std::string SectionOf(const std::string& text, const std::string& name)
{
    const std::string header = "[" + name + "]\n";
    const size_t at = text.rfind(header, 0) == 0 ? 0 : text.find("\n" + header);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = text.find(header, at) + header.size();
    const size_t end = text.find("\n[", begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
}

struct SssdLists {
    std::string ldap, kdc, kadmin;
};

SssdLists ListsIn(const std::string& path)
{
    const std::string text = ReadFile(path);
    return {ParamOf(text, "ldap_uri"), ParamOf(text, "krb5_server"), ParamOf(text, "krb5_kpasswd")};
}

struct FileState {
    ino_t inode;
    std::string content;
    bool operator==(const FileState& other) const
    {
        return inode == other.inode && content == other.content;
    }
};

FileState StateOf(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return {st.st_ino, ReadFile(path)};
}

using SssdTest = CoreServicesTest;

TEST_F(SssdTest, ListsFollowPreferenceServersAndRoles)
{
    const std::string dc2 = "dc2.example.org", dc3 = "dc3.example.org", dc9 = "dc9.example.org";
    struct Case {
        const char* what;
        const char* preferred; // null: not set
        nuv_string_list servers;
        std::map<std::string, ISSSDServerSource::Role> roles;
        SssdLists lists;
    };
    const Case cases[] = {
        {"the directory's order", nullptr, {dc9, dc2, dc3}, {{dc9, primary}, {dc2, backup}, {dc3, backup}},
         {"ldap://dc9.example.org, ldap://dc2.example.org, ldap://dc3.example.org",
          "dc9.example.org, dc2.example.org, dc3.example.org", "dc9.example.org"}},
        {"a preferred backup first", "dc3.example.org", {dc9, dc2, dc3},
         {{dc9, primary}, {dc2, backup}, {dc3, backup}},
         {"ldap://dc3.example.org, ldap://dc9.example.org, ldap://dc2.example.org",
          "dc3.example.org, dc9.example.org, dc2.example.org", "dc9.example.org"}},
        {"a preferred name that is no domain server, and empty items", "other.example.org,, dc2.example.org,",
         {dc9, dc2}, {{dc9, primary}, {dc2, backup}, {"other.example.org", backup}},
         {"ldap://dc2.example.org, ldap://dc9.example.org", "dc2.example.org, dc9.example.org",
          "dc9.example.org"}},
        {"a primary alone", nullptr, {dc9}, {{dc9, primary}},
         {"ldap://dc9.example.org", "dc9.example.org", "dc9.example.org"}},
        // Without a primary the administration server is the configured one.
        {"hosts that do not load and members left out", nullptr, {dc2, dc3, dc9},
         {{dc3, member}, {dc9, backup}},
         {"ldap://dc9.example.org", "dc9.example.org", "dc1.example.org"}},
        {"nothing usable", "dc2.example.org", {}, {{dc2, primary}},
         {"ldap://dc1.example.org", "dc1.example.org", "dc1.example.org"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> settings;
        if (c.preferred != nullptr)
            settings["PREFERRED_SERVERS"] = c.preferred;
        StartCore(withConfig, settings);
        std::filesystem::remove(kSssdConf);
        TestServers source(c.servers, c.roles);
        bool written = false;
        StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
        EXPECT_TRUE(written);
        const SssdLists lists = ListsIn(kSssdConf);
        EXPECT_EQ(lists.ldap, c.lists.ldap);
        EXPECT_EQ(lists.kdc, c.lists.kdc);
        EXPECT_EQ(lists.kadmin, c.lists.kadmin);
    }
}

TEST_F(SssdTest, WritesOnlyWhenTheServersChange)
{
    StartCore(withConfig);
    TestServers source({"dc1.example.org"}, {{"dc1.example.org", primary}});

    // No file: the current values are empty, so it is written.
    bool written = false;
    std::string log = StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
    EXPECT_TRUE(written);
    EXPECT_EQ(ModeOf(kSssdConf), 0600u);
    EXPECT_TRUE(Exists(kMarker)) << "a file made where there was none is marked as made";
    EXPECT_TRUE(Exists(kInstalledTemplate));
    const std::string text = ReadFile(kSssdConf);
    EXPECT_THAT(text, HasSubstr("# $ nuv-client commit-config\n"));
    EXPECT_THAT(text, HasSubstr("ldap_uri = ldap://dc1.example.org\n"));
    EXPECT_THAT(text, Not(HasSubstr("${"))) << text;
    EXPECT_THAT(text, Not(HasSubstr("NUV_TEMPLATE_COMMENT"))) << text;

    // The same servers: the file is left as it is.
    const FileState before = StateOf(kSssdConf);
    log = StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
    EXPECT_FALSE(written);
    EXPECT_TRUE(StateOf(kSssdConf) == before);

    // A new backup: the file is rewritten; there was no first version. What
    // SSSD holds of the domain was taken where it looks now, and stays.
    const std::string cache = "/var/lib/sss/db/cache_example.org.ldb";
    WriteFile(cache, "");
    source.servers.push_back("dc2.example.org");
    source.roles["dc2.example.org"] = backup;
    log = StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
    EXPECT_TRUE(written);
    EXPECT_TRUE(Exists(cache));
    EXPECT_EQ(ListsIn(kSssdConf).kdc, "dc1.example.org, dc2.example.org");
    EXPECT_EQ(ModeOf(kSssdConf), 0600u);
    EXPECT_FALSE(Exists(kReserve));
    EXPECT_TRUE(Exists(kMarker));
    // Nothing of a removal reaches the caller's terminal.
    EXPECT_THAT(log, Not(HasSubstr("rm:")));
    EXPECT_THAT(log, Not(HasSubstr("cannot remove")));
}

// SSSD looks for accounts only where the domain keeps them, so that an
// entry elsewhere below the base (below a host entry, which that host's
// daemon may write) is no account; nor are the netgroups and services that
// its name service answers taken from anywhere else, and no sudo rule,
// automount map, host or network is read at all. A file that the
// version before wrote, for the same servers and from whatever template is
// installed, gets the search bases in the domain's own section at the next
// rewrite (SSSD takes them from no other section, and a site's template may
// end with another one), and SSSD's cache of the domain goes with the rewrite:
// what it took below the whole base must not outlive the file. A template
// that names bases or providers of its own keeps them; then the file is left
// alone.
TEST_F(SssdTest, AccountsAreLookedForOnlyWhereTheDomainKeepsThem)
{
    const std::string users = "ou=users,dc=example,dc=org?onelevel?(objectClass=x-nuv-user)";
    const std::string groups = "ou=users,dc=example,dc=org?onelevel?";
    const std::string shipped = ReadFile(NUV_TEMPLATE_DIR "/sssd.conf");
    // The shipped template with its search base lines changed by `edit`
    // ("" drops them).
    const auto bases = [&](const std::function<std::string(const std::string&)>& edit) {
        std::string out;
        std::istringstream lines(shipped);
        for (std::string line; std::getline(lines, line);) {
            // The lines of the template's own variables and the maps it
            // switches off: the domain's base (ldap_search_base) was there
            // before.
            const bool base = (line.find("_search_base = ${") != std::string::npos &&
                               line.rfind("ldap_search_base", 0) != 0) ||
                              line.find("_provider = none") != std::string::npos;
            const std::string changed = base ? edit(line) : line;
            if (!base || !changed.empty())
                out += changed + "\n";
        }
        return out;
    };
    const std::string before = bases([](const std::string&) { return std::string(); });
    const std::string ownUsers = bases([](const std::string& line) {
        return line.rfind("ldap_user_", 0) == 0 ? "ldap_user_search_base = ou=people,dc=example,dc=org"
                                                 : line;
    });
    const std::string sudoers = "ou=sudoers,dc=example,dc=org";
    const std::string ownSudo = bases([&](const std::string& line) {
        return line.rfind("sudo_", 0) == 0
                   ? "sudo_provider = ldap\nldap_sudo_search_base = " + sudoers
                   : line;
    });
    // The earlier template with its domain section before InfoPipe's.
    std::string reordered = before;
    const size_t ifp = reordered.find("[ifp]\n");
    const size_t domain = reordered.find("[domain/");
    ASSERT_TRUE(ifp != std::string::npos && domain != std::string::npos && ifp < domain);
    reordered = reordered.substr(0, ifp) + reordered.substr(domain) + "\n" +
                reordered.substr(ifp, domain - ifp);
    const std::string earlierFile = "[domain/example.org]\nldap_uri = ldap://dc1.example.org\n"
                                    "ldap_search_base = dc=example,dc=org\n"
                                    "krb5_server = dc1.example.org\nkrb5_kpasswd = dc1.example.org\n";
    struct Case {
        const char* what;
        std::string installed; // the template in /etc/nuv/config-templates
        std::string file;      // sssd.conf before, "" for none
        std::string userBase;
        std::string sudo = "none"; // its provider
    };
    const Case cases[] = {
        {"written anew", shipped, "", users},
        {"the file of the version before", shipped, earlierFile, users},
        {"the file and the template of the version before", before, earlierFile, users},
        {"a template naming its own base", ownUsers, earlierFile, "ou=people,dc=example,dc=org"},
        {"a template keeping sudo rules in the directory", ownSudo, earlierFile, users, "ldap"},
        {"an earlier template whose domain section is not the last", reordered, earlierFile, users},
    };
    TestServers source({"dc1.example.org"}, {{"dc1.example.org", primary}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCore(withConfig);
        std::filesystem::create_directories("/etc/nuv/config-templates");
        WriteFile(kInstalledTemplate, c.installed);
        std::filesystem::remove_all("/etc/sssd");
        std::filesystem::create_directories("/etc/sssd");
        if (!c.file.empty())
            WriteFile(kSssdConf, c.file);
        // SSSD's cache of this domain, of another one and its own.
        const std::string db = "/var/lib/sss/db/";
        std::filesystem::remove_all(db);
        std::filesystem::create_directories(db);
        for (const char* file : {"cache_example.org.ldb", "timestamps_example.org.ldb",
                                 "cache_other.test.ldb", "config.ldb"})
            WriteFile(db + file, "");
        bool written = false;
        StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
        EXPECT_TRUE(written);
        EXPECT_FALSE(Exists(db + "cache_example.org.ldb"));
        EXPECT_FALSE(Exists(db + "timestamps_example.org.ldb"));
        EXPECT_TRUE(Exists(db + "cache_other.test.ldb"));
        EXPECT_TRUE(Exists(db + "config.ldb"));
        const std::string text = ReadFile(kSssdConf);
        const std::string domain = SectionOf(text, "domain/example.org");
        EXPECT_EQ(ParamOf(domain, "ldap_user_search_base"), c.userBase) << text;
        EXPECT_EQ(ParamOf(domain, "ldap_group_search_base"), groups) << text;
        // The domain keeps no netgroups or services: SSSD looks for them
        // where only its administrators write, beside its groups.
        EXPECT_EQ(ParamOf(domain, "ldap_netgroup_search_base"), groups) << text;
        EXPECT_EQ(ParamOf(domain, "ldap_service_search_base"), groups) << text;
        // Nor does it keep the maps that SSSD would read below the whole
        // base: they are switched off, unless the site's template says
        // where it keeps them.
        EXPECT_EQ(ParamOf(domain, "sudo_provider"), c.sudo) << text;
        EXPECT_EQ(ParamOf(domain, "ldap_sudo_search_base"), c.sudo == "none" ? "<none>" : sudoers);
        EXPECT_EQ(ParamOf(domain, "autofs_provider"), "none") << text;
        EXPECT_EQ(ParamOf(domain, "resolver_provider"), "none") << text;
        EXPECT_EQ(ParamOf(domain, "ldap_uri"), "ldap://dc1.example.org");
        EXPECT_EQ(ModeOf(kSssdConf), 0600u);
        const FileState state = StateOf(kSssdConf);
        StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
        EXPECT_FALSE(written) << "written once";
        EXPECT_TRUE(StateOf(kSssdConf) == state);
    }
}

TEST_F(SssdTest, AFailingSourceWarnsAndLeavesTheFile)
{
    StartCore(withConfig);
    TestServers source({"dc2.example.org"}, {{"dc2.example.org", primary}});
    StderrOf([&] { ASSERT_TRUE(ReConfigureSSSD(core.get(), source)); });
    const FileState before = StateOf(kSssdConf);

    source.fails = true;
    bool written = true;
    const std::string log = StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
    EXPECT_FALSE(written);
    EXPECT_THAT(log, HasSubstr("-- WARNING:\nReconfigure error\n"));
    EXPECT_TRUE(StateOf(kSssdConf) == before);
}

TEST_F(SssdTest, AUserOtherThanRootTouchesNothing)
{
    StartCore(withConfig);
    WriteFile(kSssdConf, "ldap_uri = ldap://old.example.org\n");
    const FileState before = StateOf(kSssdConf);
    TestServers source({"dc1.example.org"}, {{"dc1.example.org", primary}});
    const std::string outcome = OutputOfChild([&] {
        if (seteuid(65534) != 0)
            return std::string("seteuid failed");
        bool written = true;
        const std::string log = StderrOf([&] { written = ReConfigureSSSD(core.get(), source); });
        return std::string(written ? "written" : "not written") + "|" + log;
    });
    EXPECT_EQ(outcome, "not written|");
    EXPECT_TRUE(StateOf(kSssdConf) == before);
    EXPECT_FALSE(Exists(kReserve));
}

// The host's own SSSD configuration (another domain's) outlives every
// rewrite and comes back byte for byte, with its mode.
TEST_F(SssdTest, TheHostsOwnConfigurationIsKeptOnceAndComesBack)
{
    StartCore(withConfig);
    const std::string own = "[sssd]\ndomains = other.test\n[domain/other.test]\nid_provider = ldap\n";
    WriteFile(kSssdConf, own);
    ASSERT_EQ(chmod(kSssdConf, 0600), 0);
    TestServers source({"dc1.example.org"}, {{"dc1.example.org", primary}});

    StderrOf([&] { ASSERT_TRUE(ReConfigureSSSD(core.get(), source)); });
    EXPECT_EQ(ReadFile(kReserve), own);
    source.servers.push_back("dc2.example.org");
    source.roles["dc2.example.org"] = backup;
    StderrOf([&] { ASSERT_TRUE(ReConfigureSSSD(core.get(), source)); });
    EXPECT_EQ(ReadFile(kReserve), own) << "a rewrite keeps the first version";
    EXPECT_FALSE(Exists(kMarker));

    EXPECT_EQ(StderrOf([&] { UnConfigureSSSD(core.get()); }),
              "Renaming '/etc/sssd/sssd.conf.before_nuv' to '/etc/sssd/sssd.conf'...\n");
    EXPECT_EQ(ReadFile(kSssdConf), own);
    EXPECT_EQ(ModeOf(kSssdConf), 0600u);
    EXPECT_FALSE(Exists(kReserve));
}

TEST_F(SssdTest, UnConfigureRemovesOnlyWhatTheSystemWroteAndTheCacheFiles)
{
    const std::string header = "# --NUV_CONFIG_COMMENT--\n# generated\nldap_uri = ldap://dc1\n";
    struct Case {
        const char* what;
        const char* file;    // nullptr: none
        const char* reserve; // nullptr: none
        bool marker;
        const char* left; // what the file holds afterwards, nullptr: none
    };
    const Case cases[] = {
        {"the host's own file put back", "ours", "own\n", false, "own\n"},
        {"a file made where there was none", "ours", nullptr, true, nullptr},
        {"written from the template before first versions were kept", header.c_str(), nullptr,
         false, nullptr},
        {"the host's own file, never rewritten", "own\n", nullptr, false, "own\n"},
        {"no file at all", nullptr, nullptr, false, nullptr},
    };
    StartCore(withConfig);
    const std::string cache = "/var/lib/sss/db";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(cache);
        std::filesystem::create_directories(cache + "/keep");
        for (const std::string& path : {cache + "/cache_example.org.ldb", cache + "/config.ldb",
                                       cache + "/.keep", cache + "/keep/x"})
            WriteFile(path, "x");
        std::filesystem::create_symlink(cache + "/keep", cache + "/link");
        if (c.file != nullptr)
            WriteFile(kSssdConf, c.file);
        if (c.reserve != nullptr)
            WriteFile(kReserve, c.reserve);
        if (c.marker)
            WriteFile(kMarker, "");

        // Only a reserve put back is told; no removal reaches the terminal.
        EXPECT_EQ(StderrOf([&] { UnConfigureSSSD(core.get()); }),
                  c.reserve == nullptr
                      ? ""
                      : "Renaming '/etc/sssd/sssd.conf.before_nuv' to '/etc/sssd/sssd.conf'...\n");
        if (c.left == nullptr) {
            EXPECT_FALSE(Exists(kSssdConf));
        } else {
            EXPECT_EQ(ReadFile(kSssdConf), c.left);
        }
        EXPECT_FALSE(Exists(kReserve));
        EXPECT_FALSE(Exists(kMarker));
        EXPECT_EQ(EntryNames(cache), (std::set<std::string>{".keep", "keep"}));
        EXPECT_TRUE(Exists(cache + "/keep/x")) << "a link is removed, not followed";
        std::filesystem::remove(kSssdConf);
    }

    // Nothing left to remove, no cache directory: silence all the same.
    std::filesystem::remove_all(cache);
    EXPECT_EQ(StderrOf([&] { UnConfigureSSSD(core.get()); }), "");
}

TEST_F(SssdTest, UnConfigureNeedsTheConfigurationInterface)
{
    struct Case {
        const char* what;
        bool foreign; // another kind of object under the name
        const char* error;
    };
    const Case cases[] = {
        {"not loaded", false, "Interface 'nuv-config' not found."},
        {"not a configuration interface", true,
         "Interface 'nuv-config' is not a configuration interface."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCore(0);
        if (c.foreign)
            core->AddInterface(std::make_shared<CNUVInterface>("nuv-config", *core));
        WriteFile(kSssdConf, "x");
        WriteFile(kMarker, "");
        EXPECT_THAT(ErrorOf([&] { UnConfigureSSSD(core.get()); }), HasSubstr(c.error));
        EXPECT_TRUE(Exists(kSssdConf));
        EXPECT_TRUE(Exists(kMarker));
    }
}

} // namespace
