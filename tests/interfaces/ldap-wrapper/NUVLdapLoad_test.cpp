// The built LDAP module, loaded by the core from its module directory as a
// program loads it, and used through its abstract interface alone. This
// program links the SASL library itself, as a host with SASL users of its
// own (a display manager, a service with an LDAP client of its own) does.
#include <sasl/sasl.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVLdapWrapper.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::Contains;
using testing::HasSubstr;

namespace {

// The module in its directory and the settings of a member host, in the
// sandbox.
void InstallModule()
{
    namespace fs = std::filesystem;
    const std::string dir = "/usr/lib/x86_64-linux-gnu/nuv";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(NUV_LDAP_MODULE, dir + "/libnuv-ldap-wrapper.so");
    fs::create_directories("/etc/nuv");
    WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n"
                                   "DOMAIN=.example.org\nSERVER=dc1.example.org\n");
}

// The program's own SASL callbacks: each says when the library asked it.
std::set<std::string> g_asked;

int ProgramsName(void* context, int id, const char** result, unsigned* length)
{
    g_asked.insert(id == SASL_CB_AUTHNAME ? "authname" : "user");
    *result = static_cast<const char*>(context);
    if (length != nullptr)
        *length = static_cast<unsigned>(std::strlen(*result));
    return SASL_OK;
}

int ProgramsPassword(sasl_conn_t*, void*, int, sasl_secret_t** secret)
{
    g_asked.insert("password");
    // The library's secret: a length, and the bytes after it.
    alignas(sasl_secret_t) static unsigned char room[sizeof(sasl_secret_t) + 8];
    auto* password = reinterpret_cast<sasl_secret_t*>(room);
    password->len = 6;
    std::memcpy(password->data, "secret", 7);
    *secret = password;
    return SASL_OK;
}

// A callback of any kind, as the library's list holds it.
template <typename Callback>
int (*Entry(Callback* callback))()
{
    return reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(callback));
}

} // namespace

TEST(LdapModuleLoad, CoreLoadsTheModuleAndRegistersLdap)
{
    NUV_REQUIRE_SANDBOX();
    InstallModule();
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

// The program connects through the module first, as a login through pam_nuv
// does in a long-lived process, and sets SASL up afterwards with its own
// callbacks: it is offered the mechanisms it binds with, a PLAIN exchange
// asks its callbacks, and the module says at Debug that it left the set-up
// to the program. The module is unloaded in between, as the core unloads
// it at a login's end.
TEST(LdapModuleLoad, AProgramWithSaslOfItsOwnKeepsItsMechanisms)
{
    NUV_REQUIRE_SANDBOX();
    InstallModule();
    const std::string out = OutputOfChild([] {
        std::string log;
        {
            CNUVCore core;
            InitCore(core);
            core.UseInterface("ldap", "client");
            const auto wrapper =
                std::dynamic_pointer_cast<INUVLdapWrapper>(core.GetInterface("ldap"));
            if (wrapper == nullptr)
                return std::string("no interface");
            const auto connection = wrapper->getConnection();
            CNUVLogProvider& provider = *CNUVLogProvider::GetLogProvider();
            provider.level = llDebug;
            provider.dest = ldStdErr;
            // Nobody listens there: the handle is made, the bind fails.
            log = StderrOf([&] { ErrorOf([&] { connection->Connect("127.0.0.1:1", NUVAuthNone); }); });
            provider.level = llInfo;
        }
        RestoreSignalHandlers();
        static char name[] = "hostuser";
        const sasl_callback_t callbacks[] = {
            {SASL_CB_AUTHNAME, Entry(&ProgramsName), name},
            {SASL_CB_USER, Entry(&ProgramsName), name},
            {SASL_CB_PASS, Entry(&ProgramsPassword), nullptr},
            {SASL_CB_LIST_END, nullptr, nullptr}};
        const int init = sasl_client_init(callbacks);
        std::string mechanisms;
        for (const char** mechanism = sasl_global_listmech();
             mechanism != nullptr && *mechanism != nullptr; ++mechanism)
            mechanisms += std::string(*mechanism) + " ";
        sasl_conn_t* conn = nullptr;
        const char* first = nullptr;
        unsigned length = 0;
        const char* chosen = nullptr;
        const int made = sasl_client_new("ldap", "dc1.example.org", nullptr, nullptr, callbacks, 0,
                                         &conn);
        const int started = conn != nullptr ? sasl_client_start(conn, "PLAIN", nullptr, &first,
                                                                &length, &chosen)
                                            : SASL_NOTINIT;
        sasl_dispose(&conn);
        std::string asked;
        for (const std::string& callback : g_asked)
            asked += callback + " ";
        return mechanisms + "\n" + std::to_string(init) + " " + std::to_string(made) + " " +
               std::to_string(started) + "\n" + asked + "\n" + log;
    });
    std::istringstream lines(out);
    std::string mechanisms, codes, asked;
    std::getline(lines, mechanisms);
    std::getline(lines, codes);
    std::getline(lines, asked);
    std::set<std::string> offered;
    std::istringstream words(mechanisms);
    for (std::string word; words >> word;)
        offered.insert(word);
    EXPECT_THAT(offered, Contains("PLAIN")) << out;
    EXPECT_THAT(offered, Contains("DIGEST-MD5")) << out;
    EXPECT_THAT(offered, Contains("GSSAPI")) << out;
    EXPECT_EQ(codes, "0 0 0") << out;
    EXPECT_EQ(asked, "authname password user ") << out;
    EXPECT_THAT(out, HasSubstr("SASL library loaded before the LDAP module: its set-up is left to "
                               "the process"));
}
