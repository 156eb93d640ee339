// The client tool run in the sandbox over a written "/etc/nuv/nuv.conf"
// with the build's modules installed: its command line, its usage texts,
// the commands that need no directory, its log file.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientRuns.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

namespace fs = std::filesystem;

// A configured member of ".example.org". RPC stays off: a broadcast from
// the sandbox would reach the machine's networks.
const std::string kSettings = "VERSION=1.7\nDOMAIN=.example.org\nSERVER=dc1.example.org\n"
                              "CLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\nUSE_RPC=0\n";

// SetUp writes kSettings over nuv.conf before each test, so a test that rewrites the file still
// leaves the next one the configured member.
class ClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        fs::create_directories("/etc/nuv");
        WriteFile("/etc/nuv/nuv.conf", kSettings);
        InstallClientModules();
    }

    // Each test's own log, unless it looks at the default one.
    ProgramResult Run(std::vector<std::string> args, const std::string& input = "")
    {
        // Tests that look at the default log in /root/.nuv call RunClient directly instead.
        args.push_back("--log-file=" + (dir / "client.log"));
        return RunClient(args, input);
    }

    TempDir dir;
};

TEST_F(ClientTest, CommandLinesEndWithTheirExitCodes)
{
    const std::string invalid = "Invalid usage of nuv-client.";
    // Unknown commands and options the tool does not take end with 112; bad option values,
    // repeated options and stray arguments end with 101.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {"the domain", {"domain-get"}, 0, ".example.org (version 1.7)\n", ""},
        {"an unknown command", {"nope"}, 112, "", "Unknown command 'nope'."},
        {"--forget-admin is not the tool's", {"status", "--forget-admin"}, 112, "", invalid},
        {"--paranoid is not the tool's", {"status", "--paranoid"}, 112, "", invalid},
        {"--no-rpc is", {"domain-get", "--no-rpc"}, 0, ".example.org (version 1.7)\n", ""},
        {"a time-out that is no number",
         {"check-ldap-conn", "--timeout=abc"},
         101,
         "",
         "Option 'timeout' should have format '--timeout=number'."},
        {"the delay twice",
         {"check-ldap-conn", "--retry-delay=1", "--retry-delay=2"},
         101,
         "",
         "Multiple options 'retry-delay' are not permitted."},
        {"an argument to a command that takes none",
         {"domain-get", "x"},
         101,
         "",
         "Command 'domain-get' doesn't require an argument."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, c.code) << result.err;
        // HasSubstr with an empty string matches anything, so an empty expected text leaves that
        // stream unchecked, as stderr is for the domain case.
        EXPECT_THAT(result.out, HasSubstr(c.out));
        EXPECT_THAT(result.err, HasSubstr(c.err));
    }
}

TEST_F(ClientTest, AnUnknownCommandSaysWhenNoPlugInIsLoaded)
{
    const std::string hint = "No plug-in was loaded from '/usr/lib/x86_64-linux-gnu/nuv/plugins'";
    const ProgramResult unknown = Run({"nope"});
    EXPECT_EQ(unknown.exitCode, 112);
    // With the plug-in directory in place an unknown command gets no hint; once it is removed,
    // 'join' is unknown and the hint names the directory.
    EXPECT_THAT(unknown.err, Not(HasSubstr(hint)));

    fs::remove_all("/usr/lib/x86_64-linux-gnu/nuv/plugins");
    const ProgramResult join = Run({"join"});
    EXPECT_EQ(join.exitCode, 112);
    EXPECT_THAT(join.err, HasSubstr("Unknown command 'join'."));
    EXPECT_THAT(join.err, HasSubstr(hint));
}

TEST_F(ClientTest, WithoutArgumentsTheUsageListsTheClientCommands)
{
    // No arguments and no --log-file: exit 112 with the usage on stdout, which lists the commands
    // and leaves out the options the tool refuses.
    const ProgramResult result = RunClient({});
    EXPECT_EQ(result.exitCode, 112) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Usage: nuv-client command [arg] [options]"));
    for (const char* command : {"domain-get", "check-ldap-conn", "check-ns", "help", "cmd",
                                "status", "internal-info"})
        EXPECT_THAT(result.out, HasSubstr(command));
    for (const char* option : {"--forget-admin", "--paranoid"})
        EXPECT_THAT(result.out, Not(HasSubstr(option)));
}

TEST_F(ClientTest, UsageTexts)
{
    const ProgramResult result = Run({"help", "domain-get", "check-ldap-conn", "check-ns"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The arguments name domain-get first, yet its block comes last, so the order printed does not
    // follow the order given; each block ends with an empty line.
    EXPECT_EQ(result.out, "nuv-client check-ldap-conn [--timeout=secs] [--retry-delay=secs]\n"
                          "Checks LDAP connection.\n"
                          "\n"
                          "nuv-client check-ns\n"
                          "Checks host naming system sanity.\n"
                          "\n"
                          "nuv-client domain-get\n"
                          "Displays domain name.\n"
                          "\n");
}

TEST_F(ClientTest, AnUnconfiguredHostRefusesTheClientCommands)
{
    // No domain and no server.
    WriteFile("/etc/nuv/nuv.conf",
              "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\nUSE_RPC=0\n");
    // Each command that needs the domain fails with 101 and prints nothing on stdout, while help,
    // which needs none, still exits 0.
    for (const char* command : {"domain-get", "check-ldap-conn", "check-ns"}) {
        SCOPED_TRACE(command);
        const ProgramResult result = Run({command});
        EXPECT_EQ(result.exitCode, 101) << result.err;
        EXPECT_THAT(result.err, HasSubstr("Lumra Linux Directory is not configured.\n"
                                          "Fill config file '/etc/nuv/nuv.conf' correctly."));
        EXPECT_EQ(result.out, "");
    }
    // The independent commands still run.
    EXPECT_EQ(Run({"help"}).exitCode, 0);
}

TEST_F(ClientTest, CheckNsReportsALoopbackHostAddress)
{
    const std::string hosts = ReadFile("/etc/hosts");
    const AtScopeExit back([hosts] { WriteFile("/etc/hosts", hosts); });
    WriteFile("/etc/hosts", "192.0.2.10 dc1.example.org dc1\n"
                            "127.0.1.1 client1.example.org client1\n");
    // NUV_HOSTNAME, appended to the usual settings, names the host whose address the error message
    // reports.
    WriteFile("/etc/nuv/nuv.conf", kSettings + "NUV_HOSTNAME=client1.example.org\n");

    const ProgramResult result = Run({"check-ns"});
    EXPECT_EQ(result.exitCode, 101) << result.err;
    EXPECT_THAT(result.err, HasSubstr("Incorrect setup of name resolution system.\n"
                                      "Resolved IP address for host 'client1.example.org' is a "
                                      "loopback address."));
}

// The tool's messages carry texts that others sent (the daemon's error
// texts, also an impostor's before Kerberos proves the daemon): the user
// reads each as it came, the log file gets it as one line of its own. A
// command's name, which such a message repeats, takes the same way.
TEST_F(ClientTest, OthersTextsStartNoLineOfTheLogFile)
{
    // Removed so the log read below is the one this run creates.
    fs::remove_all("/root/.nuv");
    const std::string forged = "Dec 16 00:00:00 nuv-client[1] <e> FORGED";
    // The command name holds a newline and then a text shaped like a log line: stderr shows it as
    // sent, while the log writes the newline as a backslash and n, keeping it inside the message's
    // own line.
    const ProgramResult result = RunClient({"nope\n" + forged});
    EXPECT_EQ(result.exitCode, 112);
    EXPECT_THAT(result.err, HasSubstr("Unknown command 'nope\n" + forged + "'."));
    const std::string log = ReadFile("/root/.nuv/nuv-client.log");
    EXPECT_THAT(log, HasSubstr("Unknown command 'nope\\n" + forged + "'."));
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind(forged, 0), 0u) << log;
}

TEST_F(ClientTest, TheLogGoesToTheUsersDirectory)
{
    // The run must create the directory itself, with mode 0700, and write the command's name into
    // the log there.
    fs::remove_all("/root/.nuv");
    const ProgramResult result = RunClient({"domain-get"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ModeOf("/root/.nuv"), 0700u);
    EXPECT_THAT(ReadFile("/root/.nuv/nuv-client.log"), HasSubstr("domain-get"));
}

// A user whose home cannot be used still gets the tool, without the log
// file.
TEST_F(ClientTest, AHomeThatIsNotThereLeavesOnlyTheLogFileOut)
{
    const std::string passwd = ReadFile("/etc/passwd");
    const AtScopeExit back([passwd] { WriteFile("/etc/passwd", passwd); });
    std::string changed = passwd;
    const std::string home = ":/root:";
    // Only the first ':/root:' in the file is replaced, turning that account's home into a missing
    // directory; AtScopeExit restores the file afterward.
    changed.replace(changed.find(home), home.size(), ":/nonexistent:");
    WriteFile("/etc/passwd", changed);

    const ProgramResult result = RunClient({"domain-get"});
    // The command still succeeds with its normal output; only the stat failure shows on stderr.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, ".example.org (version 1.7)\n");
    EXPECT_THAT(result.err, HasSubstr("Unable to stat user home directory '/nonexistent'."));
}

} // namespace
