// What a connection does to the SASL library of its process: with nobody
// before it, the library loads only the plug-in of the mechanism the
// connections bind with; a process that set the library up first keeps all
// of its plug-ins; either way the process's own later use of the library
// still works. Each case runs in a child of this process, which never uses
// the library itself, so each starts with the library not set up.
#include <sasl/sasl.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVLdapConnection.h"
#include "NUVSignals.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::Contains;
using testing::ElementsAre;
using testing::Not;

namespace {

// The SASL plug-ins this process has mapped, by file name without its
// version.
std::set<std::string> MappedPlugins()
{
    std::set<std::string> plugins;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find("/sasl2/");
        if (at != std::string::npos)
            plugins.insert(line.substr(at + 7, line.find(".so", at) - at - 7));
    }
    return plugins;
}

std::string Joined(const std::set<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += word + " ";
    return text;
}

std::set<std::string> Words(const std::string& line)
{
    std::istringstream text(line);
    std::set<std::string> words;
    for (std::string word; text >> word;)
        words.insert(word);
    return words;
}

} // namespace

TEST(LdapSasl, AConnectionLoadsOnlyTheMechanismItBindsWith)
{
    struct Case {
        const char* what;
        bool processFirst; // the process set the library up before any connection
        bool onlyGssapi;   // what is mapped and offered after the connection
    };
    const Case cases[] = {
        {"nobody before the connection", false, true},
        {"the process's own set-up first", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = OutputOfChild([&] {
            if (c.processFirst && sasl_client_init(nullptr) != SASL_OK)
                return std::string("the process's own set-up failed");
            {
                CNUVCore core;
                CNUVLdapConnection connection(core);
                // Nobody listens there: the handle is made, the bind fails.
                ErrorOf([&] { connection.Connect("127.0.0.1:1", NUVAuthNone); });
            }
            RestoreSignalHandlers();
            std::string mechanisms;
            for (const char** name = sasl_global_listmech(); name != nullptr && *name != nullptr;
                 ++name)
                mechanisms += std::string(*name) + " ";
            // A set-up of the process's own after the connection's, and a
            // GSSAPI exchange begun on it: no tickets, but a mechanism.
            sasl_conn_t* conn = nullptr;
            const char* first = nullptr;
            unsigned length = 0;
            const char* chosen = nullptr;
            const int later = sasl_client_init(nullptr);
            const int made = sasl_client_new("ldap", "dc1.lab.test", nullptr, nullptr, nullptr, 0,
                                             &conn);
            const int started =
                conn != nullptr
                    ? sasl_client_start(conn, "GSSAPI", nullptr, &first, &length, &chosen)
                    : SASL_NOTINIT;
            sasl_dispose(&conn);
            return Joined(MappedPlugins()) + "\n" + mechanisms + "\n" + std::to_string(later) +
                   " " + std::to_string(made) + " " + std::to_string(started) + "\n";
        });
        std::istringstream lines(out);
        std::string plugins, mechanisms, later;
        std::getline(lines, plugins);
        std::getline(lines, mechanisms);
        std::getline(lines, later);
        if (c.onlyGssapi) {
            EXPECT_THAT(Words(plugins), ElementsAre("libgssapiv2")) << out;
            EXPECT_THAT(Words(mechanisms), Not(Contains("PLAIN"))) << out;
        } else {
            EXPECT_THAT(Words(plugins), Contains("libplain")) << out;
            EXPECT_THAT(Words(mechanisms), Contains("PLAIN")) << out;
        }
        EXPECT_THAT(Words(mechanisms), Contains("GSSAPI")) << out;
        EXPECT_THAT(Words(mechanisms), Contains("EXTERNAL")) << out;
        std::istringstream codes(later);
        int init = -100, made = -100, started = SASL_NOMECH;
        codes >> init >> made >> started;
        EXPECT_EQ(init, SASL_OK) << out;
        EXPECT_EQ(made, SASL_OK) << out;
        EXPECT_NE(started, SASL_NOMECH) << out;
    }
}
