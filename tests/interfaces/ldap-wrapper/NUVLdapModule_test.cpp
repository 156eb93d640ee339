// The LDAP module's entry points and its wrapper, linked in and registered
// with a core whose settings name a domain server.
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVLdapWrapper.h"
#include "NUVModuleEntry.h"
#include "NUVModuleInfo.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

const char* const kClientConfig = "/etc/ldap/ldap.conf";

class LdapModuleTest : public testing::Test {
protected:
    // Needs the sandbox because it deletes and writes system paths. It writes nuv.conf before the
    // core is made, so the core starts from these values: the server dc1.example.org and the
    // schema directory /srv/schema.
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        fs::remove_all("/usr/lib/x86_64-linux-gnu/nuv");
        fs::remove(kClientConfig);
        fs::create_directories("/etc/nuv");
        WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\n"
                                       "NETWORK_FS_TYPE=local\nDOMAIN=.example.org\n"
                                       "SERVER=dc1.example.org\n"
                                       "NUV_LDAP_SCHEMA_DIR=/srv/schema\n");
        core = std::make_unique<CNUVCore>();
        InitCore(*core);
    }
    void TearDown() override
    {
        // module_done runs only when SetUp got as far as making the core.
        if (core)
            module_done(core.get());
        core.reset();
        // The log provider and signal handlers are process-wide, so they are reset to keep one
        // test's changes out of the next.
        ResetLogProvider();
        RestoreSignalHandlers();
    }

    // When no "ldap" interface is registered, the lookup throws "Interface 'ldap' not found."
    // instead of returning null.
    CNUVInterfacePtr Registered() { return core->GetInterface("ldap"); }

    std::unique_ptr<CNUVCore> core;
};

} // namespace

TEST_F(LdapModuleTest, RecordOnlyForTheHost)
{
    // get_module_info hands back the module's record only to a host whose kind is mkHost.
    NUVModuleInfo host = {NUV_API_VERSION, "host", NUV_MODULE_VERSION, mkHost, "a host"};
    const NUVModuleInfo* info = get_module_info(&host);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->api_version, 0x10725u);
    EXPECT_STREQ(info->name, "ldap");
    EXPECT_STREQ(info->version, "1.7.37");
    EXPECT_EQ(info->kind, 1u);
    EXPECT_STREQ(info->description, "Openldap interface");

    // For any other kind it returns null and prints the kind as a number on stderr: 1 for
    // mkInterface.
    host.kind = mkInterface;
    const std::string err = StderrOf([&] { info = get_module_info(&host); });
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(err, "Invalid host type 1.\n");
}

TEST_F(LdapModuleTest, InitRegistersOncePerProcessUntilDone)
{
    // The first init registers an INUVLdapWrapper under "ldap" and overwrites NUV_LDAP_SCHEMA_DIR
    // with /etc/ldap/schema, replacing the /srv/schema read from nuv.conf.
    EXPECT_TRUE(module_init(core.get(), "client"));
    const CNUVInterfacePtr first = Registered();
    ASSERT_NE(std::dynamic_pointer_cast<INUVLdapWrapper>(first), nullptr);
    // The schema directory is the module's, whatever the file said.
    EXPECT_EQ(core->SettingsValue("NUV_LDAP_SCHEMA_DIR"), "/etc/ldap/schema");

    // A second init while registered keeps the same object and leaves the setting alone, so the
    // override happens only on the first init after start or after module_done.
    core->SetSettingsValue("NUV_LDAP_SCHEMA_DIR", "/srv/other");
    EXPECT_TRUE(module_init(core.get(), "server"));
    EXPECT_EQ(Registered(), first);
    EXPECT_EQ(core->SettingsValue("NUV_LDAP_SCHEMA_DIR"), "/srv/other");

    // module_done unregisters the wrapper, so the next init creates a new one.
    module_done(core.get());
    EXPECT_EQ(ErrorOf([&] { Registered(); }), "Interface 'ldap' not found.");
    EXPECT_TRUE(module_init(core.get(), "client"));
    const CNUVInterfacePtr second = Registered();
    EXPECT_NE(second, first); // `first` is still held, so the address is not reused
}

TEST_F(LdapModuleTest, InitFailsWithTheCoresErrorAndStaysUninitialised)
{
    // Another object holds the name: the registration is refused.
    core->AddInterface(std::make_shared<CNUVLdapWrapper>(*core));
    // Another object already holds "ldap", so module_init fails with the core's error. Init
    // succeeding once the name is freed shows the failed attempt did not mark the module as
    // initialised.
    EXPECT_EQ(ErrorOf([&] { module_init(core.get(), "client"); }),
              "Interface 'ldap' already exists.");
    core->RemoveInterface("ldap");
    EXPECT_TRUE(module_init(core.get(), "client"));
    EXPECT_NO_THROW(Registered());
}

TEST_F(LdapModuleTest, ConnectionsAreNewAndUnconnected)
{
    // A wrapper made directly, without registering it. Each getConnection call returns a new
    // connection that is not yet connected.
    CNUVLdapWrapper wrapper(*core);
    const auto one = wrapper.getConnection();
    const auto two = wrapper.getConnection();
    ASSERT_NE(one, nullptr);
    EXPECT_NE(one, two);
    EXPECT_FALSE(one->IsConnected());
}

namespace {

// A slapadd first on PATH: it appends its arguments to a list of calls and
// exits with the code it is given.
class StandInSlapadd {
public:
    // The script keeps its state beside itself, in the "calls" and "exit" files of the temp
    // directory, and is marked executable so PATH lookup can run it.
    StandInSlapadd()
    {
        WriteFile(m_dir / "slapadd", "#!/bin/sh\n"
                                     "dir=$(dirname \"$0\")\n"
                                     "echo \"$*\" >> \"$dir/calls\"\n"
                                     "exit $(cat \"$dir/exit\" 2>/dev/null || echo 0)\n");
        fs::permissions(m_dir / "slapadd", fs::perms(0755));
    }
    std::string Calls() const
    {
        // A missing calls file means slapadd never ran, so this returns "".
        return fs::exists(m_dir / "calls") ? ReadFile(m_dir / "calls") : "";
    }
    // Until this is called there is no exit file, and the script exits 0.
    void ExitWith(int code) { WriteFile(m_dir / "exit", std::to_string(code)); }

private:
    TempDir m_dir;
    // This must stay declared after m_dir, because its initialiser reads m_dir's path. The
    // directory is put first on PATH so this slapadd is found before any other.
    ScopedEnv m_path{"PATH", (m_dir.path() + ":" + std::getenv("PATH")).c_str()};
};

const char* const kServerConfig = "/etc/ldap/slapd.d";

} // namespace

TEST_F(LdapModuleTest, RegisterLdapSchemaLoadsTheFileForTheServersUser)
{
    StandInSlapadd slapadd;
    // A fresh config tree holding a top directory, a subdirectory and a file, so the ownership
    // check below covers each kind.
    fs::remove_all(kServerConfig);
    fs::create_directories(std::string(kServerConfig) + "/cn=config");
    WriteFile(std::string(kServerConfig) + "/cn=config.ldif", "dn: cn=config\n");
    fs::create_directories("/srv/schema");
    WriteFile("/srv/schema/extra.ldif", "dn: cn=extra,cn=schema,cn=config\n");

    // The name is resolved against NUV_LDAP_SCHEMA_DIR from nuv.conf, giving
    // /srv/schema/extra.ldif, which is passed to slapadd after -l.
    CNUVLdapWrapper(*core).RegisterLdapSchema("extra.ldif");
    EXPECT_EQ(slapadd.Calls(), "-n 0 -F /etc/ldap/slapd.d -v -l /srv/schema/extra.ldif\n");
    const passwd* openldap = getpwnam("openldap");
    ASSERT_NE(openldap, nullptr);
    const std::string top = kServerConfig;
    // After a successful load, each path in the server config has mode 0750 and is owned by the
    // openldap user and group.
    for (const std::string& path : {top, top + "/cn=config", top + "/cn=config.ldif"}) {
        SCOPED_TRACE(path);
        struct stat st = {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(st.st_uid, openldap->pw_uid);
        EXPECT_EQ(st.st_gid, openldap->pw_gid);
    }
}

TEST_F(LdapModuleTest, RegisterLdapSchemaRefusals)
{
    StandInSlapadd slapadd;
    fs::remove_all(kServerConfig);
    fs::create_directories(kServerConfig);
    fs::create_directories("/srv/schema");
    // The first three names contain whitespace, which would split the command line; the last two
    // resolve outside /srv/schema.
    const std::string unsafe[] = {"a b.ldif", "tab\t.ldif", "line\n.ldif", "../outside.ldif",
                                  "/srv/outside.ldif"};
    // Names without a slash are created inside the schema directory, and /srv/outside.ldif is
    // created below. Every name therefore exists, so any refusal comes from the name itself, not
    // from the missing-file check.
    for (const std::string& name : unsafe)
        if (name.find('/') == std::string::npos)
            WriteFile("/srv/schema/" + name, "x\n");
    WriteFile("/srv/outside.ldif", "x\n");
    WriteFile("/srv/schema/bad.ldif", "x\n");
    CNUVLdapWrapper wrapper(*core);

    // Each names an existing file, but would add arguments to the command
    // line or leave the schema directory: refused before anything runs.
    for (const std::string& name : unsafe) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { wrapper.RegisterLdapSchema(name); }),
                  "Failed to register LDAP schema '" + name + "'.");
    }
    EXPECT_EQ(slapadd.Calls(), "");

    // A safe name with no file fails with a different message that shows the full path, and
    // slapadd still does not run.
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { wrapper.RegisterLdapSchema("none.ldif"); }),
              "File '/srv/schema/none.ldif' doesn't exists.");
    EXPECT_EQ(slapadd.Calls(), "");

    // When slapadd itself fails, the command is still run and logged, but the modes of the config
    // tree are not changed.
    slapadd.ExitWith(1);
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { wrapper.RegisterLdapSchema("bad.ldif"); }),
              "Failed to register LDAP schema 'bad.ldif'.");
    EXPECT_EQ(slapadd.Calls(), "-n 0 -F /etc/ldap/slapd.d -v -l /srv/schema/bad.ldif\n");
    struct stat st = {};
    ASSERT_EQ(stat(kServerConfig, &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0750u) << "a failed load leaves the modes";

    // Without the server config directory the call is refused as "not a server", even though
    // bad.ldif exists.
    fs::remove_all(kServerConfig);
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { wrapper.RegisterLdapSchema("bad.ldif"); }),
              "This computer isn't an NUV server.");
}

TEST_F(LdapModuleTest, DefaultUrisComeFromTheClientsFirstUriLine)
{
    struct Case {
        const char* name;
        const char* file; // nullptr: no file
        std::string uris;
    };
    const Case cases[] = {
        {"first URI line, URLs only",
         "# URI ldap://commented.example.org\n"
         "\n"
         "BASE dc=example,dc=org\n"
         "URI ldap://a.example.org   ldaps://b.example.org  word\n"
         "URI ldap://second.example.org\n",
         "ldap://a.example.org ldaps://b.example.org"},
        {"a longer keyword counts as one", "URIS ldap://c.example.org\n", "ldap://c.example.org"},
        {"tab after the keyword", "URI\tldap://d.example.org \n", "ldap://d.example.org"},
        {"no URL on the line", "URI dc1 word\nURI ldap://late.example.org\n", ""},
        {"indented keyword", "  URI ldap://e.example.org\n", ""},
        {"no URI line", "BASE dc=example,dc=org\n", ""},
        {"bare keyword", "URI\nURI ldap://late.example.org\n", ""},
        {"bare keyword at the end of the file", "URI", ""},
        {"no file", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file != nullptr) {
            fs::create_directories("/etc/ldap");
            WriteFile(kClientConfig, c.file);
        } else {
            fs::remove(kClientConfig);
        }
        // A new wrapper for each case, because the client config is read when the wrapper is
        // constructed.
        CNUVLdapWrapper wrapper(*core);
        EXPECT_EQ(wrapper.getDefaultURIs(), c.uris);
        EXPECT_EQ(core->SettingsValue("NUV_PRM_LDAP_URIS"),
                  c.uris.empty() ? "ldap://dc1.example.org" : c.uris);
    }
}

TEST_F(LdapModuleTest, ClientConfigThatIsNoFileIsAnError)
{
    // A directory at the client config path makes the constructor throw. It is removed afterwards
    // so later tests do not find it.
    fs::create_directories(kClientConfig);
    EXPECT_EQ(ErrorOf([&] { CNUVLdapWrapper wrapper(*core); }),
              "Path '/etc/ldap/ldap.conf' is not a file.");
    fs::remove(kClientConfig);
}
