// The domain scenario's hosts read the stage, the lab's modules and the
// stand-ins' sources at their build and source paths, also when those trees
// lie where a host has a place of its own (/tmp, /home); their systemctl
// runs nuvd as its installed unit says.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DomainHost.h"
#include "Sandbox.h"
#include "TestDaemonHost.h"
#include "TestUtils.h"

using namespace nuvtest;

namespace {

namespace fs = std::filesystem;

// What the scenario reads inside its hosts from the build and source trees.
const std::vector<std::string> kTreeFiles = {
    NUV_DOMAIN_STAGE "/usr/bin/nuv-client",
    NUV_DOMAIN_STAGE "/usr/lib/systemd/system/nuvd.service",
    NUV_DOMAIN_STAGE "/usr/lib/x86_64-linux-gnu/nuv/libnuv-rpc.so",
    NUV_LAB_LDAP_MODULE,
    NUV_LAB_KADM5_MODULE,
    NUV_LAB_CONFIG_MODULE,
    NUV_LAB_RPC_STAND_IN,
    NUV_RPC_MODULE,
    NUV_TEST_SOURCE_DIR "/tests/demo/domain-systemctl",
    NUV_TEST_SOURCE_DIR "/tests/support/lab",
};

// Those of `paths` that cannot be read inside `host`, one a line.
std::string Unreadable(const DomainHost& host, const std::vector<std::string>& paths)
{
    return host.Output([&] {
        std::string missing;
        for (const std::string& path : paths)
            if (access(path.c_str(), R_OK) != 0)
                missing += path + "\n";
        return missing;
    });
}

} // namespace

TEST(DomainHost, TreesReadableInsideBothHosts)
{
    NUV_REQUIRE_SANDBOX();
    // A tree in use where the hosts have their own /tmp or /home: the
    // working directory counts as one, as the build tree does.
    for (const char* place : {"/tmp/tree-in-use", "/home/tree-in-use"}) {
        fs::create_directories(std::string(place) + "/build");
        WriteFile(std::string(place) + "/build/mark", "built\n");
        const AtScopeExit gone([&] { fs::remove_all(place); });
        const WorkingDir inTree(place);
        for (const bool ownTmp : {false, true}) {
            SCOPED_TRACE(std::string(place) + (ownTmp ? ", host with its own /tmp (cli)"
                                                      : ", host with the program's /tmp (srv)"));
            const DomainHost host("h.lab.test", "127.0.0.1 localhost\n", ownTmp);
            std::vector<std::string> paths = kTreeFiles;
            paths.push_back(std::string(place) + "/build/mark");
            EXPECT_EQ(Unreadable(host, paths), "");
            // Still the host's own places: what it writes there stays in it.
            EXPECT_EQ(ExitCode(host.Run([] { return WriteFile("/home/own", ""), 0; })), 0);
            EXPECT_TRUE(Exists(host.Own("/home") + "/own"));
            EXPECT_FALSE(Exists("/home/own"));
        }
    }
}

// The daemon's unit as the client commands drive it: the start leaves the
// RPC server with the child that starts its sessions and the session
// processes that child keeps forked ahead, and the task process; the stop
// ends them all; without the unit there is nothing to start.
TEST(DomainHost, SystemctlRunsTheDaemonAsItsInstalledUnitSays)
{
    NUV_REQUIRE_SANDBOX();
    const DomainHost host("h.lab.test", "127.0.0.1 localhost\n", true);
    ASSERT_EQ(host.Systemctl("start", "nuvd"), 0);
    EXPECT_TRUE(WaitUntil([&] { return host.UnitProcesses("nuvd").size() == 3 + kSessionsAhead; }))
        << host.UnitProcesses("nuvd").size() << " processes";
    EXPECT_EQ(host.Systemctl("stop", "nuvd"), 0);
    EXPECT_TRUE(host.UnitProcesses("nuvd").empty());

    host.Run([] { return unlink("/usr/lib/systemd/system/nuvd.service"), 0; });
    EXPECT_EQ(host.Systemctl("start", "nuvd"), 5);
    EXPECT_TRUE(host.UnitProcesses("nuvd").empty());
}
