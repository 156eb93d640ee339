// The name-resolution check, each case on a test host of its own: a private
// host name, /etc/hosts and network interfaces.
#include <string>

#include <gtest/gtest.h>

#include "NUVCoreUtils.h"
#include "Sandbox.h"
#include "TestHost.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOf;
using nuvtest::TestHost;

namespace {

// The first line of every refusal; the line naming the reason follows it directly.
const std::string kRefused = "Incorrect setup of name resolution system.\n";
// Gives an address to dc1.example.test, the server that WriteSettings names as SERVER.
const std::string kServerLine = "10.77.5.1 dc1.example.test dc1\n";

// Writes the settings file with a fixed domain and server; extra appends further keys such as
// USE_DNS.
void WriteSettings(const std::string& extra)
{
    // An ASSERT in a void helper only returns from the helper; the calling test goes on.
    ASSERT_EQ(std::system("mkdir -p /etc/nuv"), 0);
    nuvtest::WriteFile("/etc/nuv/nuv.conf", "VERSION=1.7\nDOMAIN=.example.test\n"
                                            "SERVER=dc1.example.test\nCLIENT_ON=1\nSERVER_ON=0\n"
                                            "NETWORK_FS_TYPE=local\n" +
                                                extra);
}

// The check's error on a fresh core of the host, "" when it passes.
std::string CheckOn(const TestHost& host)
{
    // Runs through host.Output, so the check sees the test host's own name, hosts file and
    // interfaces.
    return host.Output([] {
        INUVCore* core = AllocateCore();
        // ErrorOf catches any failure, so FreeCore below runs whether the check passes or not.
        std::string error = ErrorOf([&] {
            InitCore(*core);
            core->CheckNameResolution();
        });
        FreeCore(core);
        return error;
    });
}

} // namespace

TEST(NameResolution, HostSetups)
{
    NUV_REQUIRE_SANDBOX();
    // Hosts lines for the three service names; the DNS cases need them, since looking up _ldap_tcp
    // is what fails without them.
    const std::string services = "10.77.5.1 _ldap_tcp _kerberos_tcp _cifs_tcp\n";
    struct Case {
        const char* what;
        const char* hostName;
        std::string hosts;
        const char* settings;
        std::string error;
    };
    // Each case changes one thing from a member host: USE_DNS, a missing service or server line, a
    // host name containing localhost, a loopback address, or an address no interface holds.
    const Case cases[] = {
        {"a member host", "ws1.example.test", kServerLine + "10.77.5.2 ws1.example.test ws1\n", "",
         ""},
        {"service names are only looked up with DNS", "ws1.example.test",
         kServerLine + "10.77.5.2 ws1.example.test\n", "USE_DNS=0\n", ""},
        {"DNS with every service name", "ws1.example.test",
         kServerLine + services + "10.77.5.2 ws1.example.test\n", "USE_DNS=1\n", ""},
        {"DNS without the LDAP service name", "ws1.example.test",
         kServerLine + "10.77.5.2 ws1.example.test\n", "USE_DNS=1\n",
         kRefused + "Failed to get network addresses for host '_ldap_tcp'."},
        {"an unknown server", "ws1.example.test", "10.77.5.2 ws1.example.test\n", "",
         kRefused + "Failed to get network addresses for server 'dc1.example.test'."},
        {"localhost in the name", "my-localhost", kServerLine + "10.77.5.2 my-localhost\n", "",
         kRefused + "The name of this host 'my-localhost' contains 'localhost'."},
        {"a Debian desktop's 127.0.1.1", "ws1.example.test",
         kServerLine + "127.0.1.1 ws1.example.test ws1\n", "",
         kRefused + "Resolved IP address for host 'ws1.example.test' is a loopback address."},
        {"a stale address", "ws1.example.test", kServerLine + "10.77.5.9 ws1.example.test\n", "",
         kRefused + "Failed to find active interfaces for IP address '10.77.5.9'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings(c.settings);
        TestHost host(c.hostName, c.hosts);
        host.AddInterface("eth0", "10.77.5.2/24");
        EXPECT_EQ(CheckOn(host), c.error);
    }
}

TEST(NameResolution, UnresolvableHostName)
{
    NUV_REQUIRE_SANDBOX();
    WriteSettings("");
    // The hosts file names the server but not this host, so its own name cannot be resolved.
    TestHost host("ws1.example.test", kServerLine);
    host.AddInterface("eth0", "10.77.5.2/24");
    EXPECT_EQ(CheckOn(host), kRefused + "Failed to get network addresses for host 'ws1.example.test'.");
}

TEST(NameResolution, PassesOnceAndNeedsLoadedSettings)
{
    NUV_REQUIRE_SANDBOX();
    WriteSettings("");
    TestHost host("ws1.example.test", kServerLine + "10.77.5.2 ws1.example.test\n");
    host.AddInterface("eth0", "10.77.5.2/24");
    const std::string stale = kServerLine + "10.77.5.9 ws1.example.test\n";
    EXPECT_EQ(host.Output([&] {
                  INUVCore* core = AllocateCore();
                  // Before InitCore the settings aren't loaded, and the check fails with that
                  // message instead of looking anything up.
                  std::string trace = ErrorOf([&] { core->CheckNameResolution(); });
                  trace += "|" + ErrorOf([&] {
                               InitCore(*core);
                               core->CheckNameResolution();
                           });
                  // Once passed, a changed hosts file is not looked at again.
                  nuvtest::WriteFile("/etc/hosts", stale);
                  // The stale address would be refused on a new core, as the check below shows;
                  // this core passes because it passed once.
                  trace += "|" + ErrorOf([&] { core->CheckNameResolution(); });
                  FreeCore(core);
                  return trace;
              }),
              "Check error NUV settings aren't loaded.||");
    EXPECT_EQ(CheckOn(host), kRefused + "Failed to find active interfaces for IP address '10.77.5.9'.")
        << "a new core checks again";
}
