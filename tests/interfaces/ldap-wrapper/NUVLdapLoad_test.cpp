// The built LDAP module, loaded by the core from its module directory as a
// program loads it, and used through its abstract interface alone.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;

TEST(LdapModuleLoad, CoreLoadsTheModuleAndRegistersLdap)
{
    NUV_REQUIRE_SANDBOX();
    namespace fs = std::filesystem;
    const std::string dir = "/usr/lib/x86_64-linux-gnu/nuv";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(NUV_LDAP_MODULE, dir + "/libnuv-ldap-wrapper.so");
    fs::create_directories("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n"
                                   "DOMAIN=.example.org\nSERVER=dc1.example.org\n");
    {
        CNUVCore core;
        InitCore(core);
        std::map<std::string, std::string> modules;
        core.EnumerateModules(mkInterface, modules);
        EXPECT_EQ(modules, (std::map<std::string, std::string>{{"ldap", "1"}}));

        core.UseInterface("ldap", "client");
        const auto wrapper = std::dynamic_pointer_cast<INUVLdapWrapper>(core.GetInterface("ldap"));
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(wrapper->name(), "ldap");
        EXPECT_EQ(core.SettingsValue("NUV_LDAP_SCHEMA_DIR"), "/etc/ldap/schema");
        EXPECT_FALSE(core.SettingsValue("NUV_PRM_LDAP_URIS").empty());
        // Its code lives in the library: released before the core closes it.
        const auto connection = wrapper->getConnection();
        ASSERT_NE(connection, nullptr);
        EXPECT_FALSE(connection->IsConnected());
        EXPECT_EQ(ErrorOf([&] { connection->Connect("", NUVAuthNone); }),
                  "Check error Argument is empty for 'Connect'.");
    }
    RestoreSignalHandlers();
}
