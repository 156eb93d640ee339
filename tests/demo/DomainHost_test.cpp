// The domain scenario's hosts read the stage, the lab's modules and the
// stand-ins' sources at their build and source paths, also when those trees
// lie where a host has a place of its own (/tmp, /home); their systemctl
// runs nuvd as its installed unit says, and restarts sssd as systemd does.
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

// sssd's restart returns once the new sssd serves, as systemd's restart of
// its unit does: libnss_sss answers from SSSD's memory cache without asking
// sssd, so until the new responder has set that cache up anew, what the
// stopped one left there is still answered, also where the configuration
// that the restart brings in knows no such account.
TEST(DomainHost, SystemctlRestartsSssdOnceItIsReady)
{
    NUV_REQUIRE_SANDBOX();
    const DomainHost host("h.lab.test", "127.0.0.1 localhost\n", true);
    // sssd takes its users from `file`.
    const auto configure = [](const std::string& file) {
        WriteFile("/etc/sssd/sssd.conf",
                  "[sssd]\nservices = nss\ndomains = local\n\n[domain/local]\n"
                  "id_provider = files\npasswd_files = " + file + "\ngroup_files = /etc/group\n");
        chmod("/etc/sssd/sssd.conf", 0600);
    };
    const std::string gone = "gone:x:2600:2600::/home/gone:/bin/sh\n";
    ASSERT_EQ(ExitCode(host.Run([&] {
                  WriteFile("/etc/nsswitch.conf", "passwd: files sss\ngroup: files\n");
                  WriteFile("/etc/nuv-test-passwd", gone);
                  WriteFile("/etc/nuv-test-passwd-after", "");
                  fs::create_directories("/etc/sssd");
                  configure("/etc/nuv-test-passwd");
                  return 0;
              })),
              0);
    ASSERT_EQ(host.Systemctl("start", "sssd"), 0);
    const AtScopeExit stop([&] { host.Systemctl("stop", "sssd"); });
    std::string before;
    EXPECT_TRUE(WaitUntil([&] {
        return (before = host.Output([] {
                    return RunProgram({"/usr/bin/getent", "passwd", "gone"}).out;
                })) == gone;
    })) << before;

    // The lookup right after the restart returns, from the shell that ran
    // it: a fork of this program takes long enough for a new sssd to come up.
    const std::string after = host.Output([&] {
        configure("/etc/nuv-test-passwd-after");
        const ProgramResult run = RunProgram({"/bin/sh", "-c",
                                              "/usr/sbin/systemctl restart sssd && "
                                              "exec /usr/bin/getent passwd gone"});
        if (run.exitCode == 2)
            return run.out;
        return "exit " + std::to_string(run.exitCode) + ": " + run.out + run.err;
    });
    EXPECT_EQ(after, "");
    EXPECT_EQ(host.Systemctl("stop", "sssd"), 0);
    EXPECT_TRUE(host.UnitProcesses("sssd").empty());
}
