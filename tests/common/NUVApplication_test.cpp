// The application frame as a program runs it: the small program
// nuv-frame-test (FrameProgram.cpp) started in the sandbox over a written
// "/etc/nuv/nuv.conf", with the stand-in of "nuv-rpc" installed; what it
// prints, logs and exits with.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommandHost.h"
#include "FrameRuns.h"
#include "Sandbox.h"
#include "TestUtils.h"
#include "modules/TestModules.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

namespace fs = std::filesystem;

// SetUp empties this directory and then refills it, so a module or plug-in that an earlier test
// copied in never reaches a later run.
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
// Lies under kModuleDir, so SetUp's remove_all also clears it; only the plug-in test creates it
// again.
const char* const kPluginDir = "/usr/lib/x86_64-linux-gnu/nuv/plugins";
// The tests expect this on stdout for no command, for -? and --help given first, and for "-f"
// given as the first word.
const char* const kUsage = "Usage: nuv-frame-test command [arg] [options]";
// The RPC test module logs this line once for each server check the frame broadcasts; the tests
// count it to tell whether a check ran.
const char* const kBroadcast = "tm: nuv-rpc broadcast 0 bc-check-dc:.example.org";

// Each test runs the frame program as a child over freshly written host settings, with exactly one
// module in kModuleDir, and compares exit code, stdout and stderr.
class FrameTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because the following steps write /etc/nuv and /usr/lib, which only the
        // sandbox lets a test change.
        NUV_REQUIRE_SANDBOX();
        WriteHostSettings();
        // Without this, copy_file with default options would fail on the libnuv-rpc.so left by the
        // previous test, since it refuses an existing target.
        fs::remove_all(kModuleDir);
        fs::create_directories(kModuleDir);
        fs::copy_file(TestModule("tm-nuv-rpc"),
                      std::string(kModuleDir) + "/libnuv-rpc.so");
    }

    ProgramResult Run(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {})
    {
        // Every run of one test appends to the same log file in the test's temporary directory,
        // which Log() names for later reads.
        return RunFrameProgram(args, env, Log());
    }

    std::string Log() const { return dir / "frame.log"; }

    // SCOPED_TRACE labels each failing expectation with the case's name, since all cases share one
    // loop.
    void RunAll(const std::vector<RunCase>& cases)
    {
        for (const RunCase& c : cases) {
            SCOPED_TRACE(c.what);
            ExpectOutcome(Run(c.args, c.env), c.expected);
        }
    }

    TempDir dir;
};

// ---------------------------------------------------------------------------
// The command line

TEST_F(FrameTest, CommandLinesEndWithTheirExitCodes)
{
    const std::string invalid = "Invalid usage of nuv-frame-test.";
    const std::string version = "Version 1.7.37\n";
    // Own options come back sorted by name whatever the order given: "--text" is passed first but
    // printed last. "-f" as the first word gets the usage on stdout, while "--cache" gets only the
    // error; both exit with 112.
    RunAll({
        {"no command", {}, {}, {112, kUsage, "", false}},
        {"no command where none is needed",
         {},
         {"FRAME_COMMAND_OPTIONAL=1"},
         {0, kUsage, "", false}},
        {"--version first", {"--version", "indep"}, {}, {0, version, "", false}},
        {"-V first", {"-V"}, {}, {0, version, "", false}},
        {"-? first", {"-?", "indep"}, {}, {0, kUsage, "", false}},
        {"--help first", {"--help"}, {}, {0, kUsage, "", false}},
        {"-f first is no command",
         {"-f", "status"},
         {},
         {112, kUsage, "Unknown command '-f'.", false}},
        {"--cache first is no command",
         {"--cache", "status"},
         {},
         {112, "", "Unknown command '--cache'.", false}},
        {"an unknown command", {"nosuch"}, {}, {112, "", "Unknown command 'nosuch'.", false}},
        {"a value for a flag", {"indep", "--force=x"}, {}, {112, "", invalid, false}},
        {"-? after the command", {"indep", "-?"}, {}, {112, "", invalid, false}},
        {"--version after the command is only given",
         {"indep", "--version"},
         {},
         {0, "ran indep", "", true}},
        {"options and arguments in any order",
         {"indep", "-f", "a", "--verbose", "b"},
         {},
         {0, "ran indep [a] [b] force=1 verbose=1\n", "", true}},
        {"own options of each type",
         {"opts", "--text=a b", "--count=12", "--mask=0x1F", "--mode=0755", "--period=10d",
          "--flag", "--maybe"},
         {},
         {0, "ran opts --count=12 --flag --mask=0x1F --maybe --mode=0755 --period=10d --text=a b\n",
          "", true}},
        {"a required value in the next word",
         {"opts", "--count", "3"},
         {},
         {0, "ran opts --count=3\n", "", true}},
        {"an optional value after =",
         {"opts", "--maybe=x"},
         {},
         {0, "ran opts --maybe=x\n", "", true}},
        {"a refused number",
         {"opts", "--count=abc"},
         {},
         {101, "", "Option 'count' should have format '--count=number'.", false}},
        {"a refused hexadecimal number",
         {"opts", "--mask=1F"},
         {},
         {101, "", "Option 'mask' should have format '--mask=0xhexnumber'.", false}},
        {"a refused period",
         {"opts", "--period=10"},
         {},
         {101, "", "Option 'period' should have format --period=NNd", false}},
        {"an own option given twice",
         {"opts", "--text=a", "--text=b"},
         {},
         {101, "", "Multiple options 'text' are not permitted.", false}},
        {"a missing value", {"opts", "--text"}, {}, {112, "", invalid, false}},
        {"an unknown option", {"opts", "--nosuch"}, {}, {112, "", invalid, false}},
        {"the command's result", {"result", "7"}, {}, {7, "", "", false}},
        {"a missing argument",
         {"result"},
         {},
         {101, "", "Command 'result' requires an argument.", false}},
    });
}

TEST_F(FrameTest, TestparmFirstPrintsTheInternalInfoReport)
{
    // "-t" before a command prints the report and stops: the EXPECT_EQ with internal-info's whole
    // output shows that "indep" does not print "ran indep".
    const ProgramResult testparm = Run({"-t", "indep"});
    const ProgramResult internalInfo = Run({"internal-info"});
    EXPECT_EQ(testparm.exitCode, 0);
    EXPECT_EQ(internalInfo.exitCode, 0);
    // The report opens with the program's name, its description and the version, each separated by
    // a blank line.
    EXPECT_THAT(testparm.out, HasSubstr("NUV application 'nuv-frame-test'\nTest program of the "
                                        "frame\n\nVersion 1.7.37\n\n"));
    EXPECT_EQ(testparm.out, internalInfo.out);
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(FrameTest, FailuresEndWithTheirErrorCodes)
{
    // A command's own error code becomes the exit code, as "error:77" exits with 77. A standard
    // exception exits with 102, and any other thrown type exits with 101 and names the source
    // file.
    RunAll({
        {"Init fails",
         {"indep"},
         {"FRAME_INIT_FAILS=1"},
         {101, "", "Initialization error.", false}},
        {"the host record refuses an empty description",
         {"indep"},
         {"FRAME_EMPTY_DESCRIPTION=1"},
         {102, "", "Argument is empty for 'SetHostModuleInfo'.", false}},
        {"an error of its own code",
         {"throw", "error:77"},
         {},
         {77, "", "The recorded command failed.", false}},
        {"a standard exception",
         {"throw", "std"},
         {},
         {102, "", "A standard exception of the recorded command.", false}},
        {"anything else", {"throw", "int"}, {}, {101, "", "NUVApplication.cpp:", false}},
    });
    // MatchesRegex must match the whole text, and "." skips newlines, so "(.|\n)*" on both sides
    // lets the message sit anywhere in multi-line stderr.
    EXPECT_THAT(Run({"throw", "int"}).err, testing::MatchesRegex(
                                               "(.|\n)*Unexpected error [0-9]+ in "
                                               "NUVApplication.cpp:[0-9]+ - Run\\(\\)(.|\n)*"));
}

TEST_F(FrameTest, AnUnconfiguredHostRunsOnlyIndependentCommands)
{
    // Overwrites the settings from SetUp with a host that has no server; SERVER_ON=0 is what makes
    // it unconfigured here.
    WriteFile("/etc/nuv/nuv.conf",
                       "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n");
    const std::vector<std::string> detect{"FRAME_DETECT_SERVER=1"};
    // With detection asked, an independent command still runs, and no broadcast is sent for it.
    const ProgramResult independent = Run({"indep"}, detect);
    EXPECT_EQ(independent.exitCode, 0);
    EXPECT_THAT(independent.out, HasSubstr("ran indep"));
    EXPECT_THAT(independent.err, Not(HasSubstr(kBroadcast)));

    ExpectOutcome(Run({"show"}, detect),
                  {101, "",
                   "Lumra Linux Directory is not configured.\nFill config file "
                   "'/etc/nuv/nuv.conf' correctly.",
                   false});
}

// ---------------------------------------------------------------------------
// Logging

TEST_F(FrameTest, LogOptionsSetTheLog)
{
    struct Case {
        std::vector<std::string> args;
        Expected expected;
    };
    // Levels above 5 are clamped: 9 gives 5. "-v" turns trace on only when the level is at least
    // 4: level 4 gives trace=1, level 3 gives trace=0. A destination of 20 shows as 4.
    const Case cases[] = {
        {{"show"}, {0, "level=3 dest=5 trace=0 ", "", true}},
        {{"show", "--log-level=9"}, {0, "level=5 dest=5 trace=0 ", "", true}},
        {{"show", "--log-level=4"}, {0, "level=4 dest=5 trace=0 ", "", true}},
        {{"show", "--log-level=4", "-v"}, {0, "level=4 dest=5 trace=1 ", "", true}},
        {{"show", "--log-level=3", "-v"}, {0, "level=3 dest=5 trace=0 ", "", true}},
        {{"show", "--log-dest=20"}, {0, "level=3 dest=4 trace=0 ", "", true}},
        {{"show", "--log-level=x"},
         {101, "", "Option 'log-level' should have format '--log-level=number'.", false}},
    };
    for (const Case& c : cases) {
        // For the first case the label is "show" itself, since that is its only word.
        SCOPED_TRACE(c.args.back());
        ExpectOutcome(Run(c.args), c.expected);
    }
}

TEST_F(FrameTest, TheCommandLineGoesVerbatimIntoTheLogFile)
{
    const std::string other = dir / "other.log";
    // "50%s" is checked to come out literally, so the argument must not pass through a format
    // string; "--log-file" sends the record to the other file.
    const ProgramResult result = Run({"indep", "50%s", "--log-file=" + other});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string commandLine = kFrameProgram + " indep 50%s --log-file=" + other;
    EXPECT_THAT(ReadFile(other), HasSubstr(commandLine));
    // Once --log-file names another file, the default log does not get the command line.
    EXPECT_THAT(ReadFile(Log()), Not(HasSubstr(commandLine)));
    // Only the log file gets it.
    EXPECT_THAT(result.err, Not(HasSubstr(commandLine)));
}

// ---------------------------------------------------------------------------
// Logins

TEST_F(FrameTest, ACredentialCacheThatIsNoFileIsDropped)
{
    const ScopedEnv noCache("KRB5CCNAME", nullptr);
    // None of these names an existing cache file: empty, a MEMORY cache, and a FILE: path and a
    // bare path that were never created. Each one, with --ccache or -c, must warn and still exit 0
    // with no administrator.
    const std::vector<std::vector<std::string>> environments = {
        {},
        {"KRB5CCNAME="},
        {"KRB5CCNAME=MEMORY:frame-test"},
        {"KRB5CCNAME=FILE:" + (dir / "none")},
        {"KRB5CCNAME=" + (dir / "none")},
    };
    for (const auto& env : environments) {
        // An empty environment list is the case where KRB5CCNAME is unset, hence its label.
        SCOPED_TRACE(env.empty() ? "unset" : env.front());
        for (const char* option : {"--ccache", "-c"}) {
            const ProgramResult result = Run({"show", option}, env);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_THAT(result.err,
                        HasSubstr("WARNING:\nKerberos credential cache not defined or not exist."));
            EXPECT_THAT(result.out, HasSubstr(" admin=\n"));
        }
    }
}

// ---------------------------------------------------------------------------
// RPC and the active server

TEST_F(FrameTest, RpcStaysOnlyWhereItIsWantedAndTheServerIsChecked)
{
    const std::string notDetected = "NUV server for domain '.example.org' not detected.";
    const std::string detected =
        "NUV server for domain '.example.org' detected on 'dc1.example.org'.";
    const std::string other = "Detected NUV server 'dc2.example.org' doesn't match with server "
                              "'dc1.example.org' in nuv.conf file.";
    struct Case {
        const char* what;
        std::string settings; // lines of nuv.conf
        std::vector<std::string> env;
        std::vector<std::string> args;
        // Whether " rpc=1" or " rpc=0" is printed.
        bool rpc;
        // Whether exactly one broadcast line is logged, rather than none.
        bool broadcast;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const std::string detect = "FRAME_DETECT_SERVER=1";
    // Detection runs only with FRAME_DETECT_SERVER and RPC on. Without -v a match logs nothing,
    // and a failed broadcast still exits 0 with "not detected". A reply naming another server logs
    // both the detection and the mismatch.
    const Case cases[] = {
        {"USE_RPC 0", "USE_RPC=0\n", {detect}, {"show"}, false, false, {}, {notDetected}},
        // Set after the modules chose: the frame drops what they registered.
        {"USE_RPC yes", "", {detect, "FRAME_USE_RPC=yes"}, {"show"}, false, false, {}, {}},
        {"USE_RPC empty", "", {detect, "FRAME_USE_RPC="}, {"show"}, false, false, {}, {}},
        {"--no-rpc", "", {detect}, {"show", "--no-rpc"}, false, false, {}, {notDetected}},
        {"no check asked", "", {}, {"show"}, true, false, {}, {notDetected}},
        {"no answer", "", {detect}, {"show", "-v"}, true, true, {notDetected}, {}},
        {"the configured server",
         "TEST_RPC_REPLIES=dc1.example.org\n",
         {detect},
         {"show", "-v"},
         true,
         true,
         {detected},
         {"WARNING"}},
        {"the configured server, not verbose",
         "TEST_RPC_REPLIES=dc1.example.org\n",
         {detect},
         {"show"},
         true,
         true,
         {},
         {detected, "WARNING"}},
        {"the configured server with a final dot",
         "TEST_RPC_REPLIES=dc1.example.org.\n",
         {detect},
         {"show", "-v"},
         true,
         true,
         {"NUV server for domain '.example.org' detected on 'dc1.example.org.'."},
         {"WARNING"}},
        {"another server",
         "TEST_RPC_REPLIES=dc2.example.org\n",
         {detect},
         {"show", "-v"},
         true,
         true,
         {"NUV server for domain '.example.org' detected on 'dc2.example.org'.", other},
         {}},
        {"a broadcast that throws",
         "TEST_RPC_FAIL=broadcast\n",
         {detect},
         {"show"},
         true,
         true,
         {"test RPC broadcast refused", notDetected},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewritten for every case so that TEST_RPC_* lines of one case do not carry into the
        // next.
        WriteHostSettings(c.settings);
        const ProgramResult result = Run(c.args, c.env);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr(std::string(" rpc=") + (c.rpc ? "1" : "0")));
        // Counting, not HasSubstr, catches a check that runs twice.
        EXPECT_EQ(Occurrences(result.err, kBroadcast), c.broadcast ? 1 : 0) << result.err;
        for (const std::string& text : c.logged)
            EXPECT_THAT(result.err, HasSubstr(text));
        for (const std::string& text : c.notLogged)
            EXPECT_THAT(result.err, Not(HasSubstr(text)));
    }
}

// ---------------------------------------------------------------------------
// The process title

TEST_F(FrameTest, TheProcessTitleKeepsTheRoomOfTheFirstArgument)
{
    // The title can only reuse the bytes argv[0] occupied, which is the length of the program's
    // path.
    const size_t room = kFrameProgram.size();
    // The expected title is the first `room` bytes, so "-cut" must be dropped.
    const std::string longer = std::string(room, 'L') + "-cut";
    const std::string shorter = "nuvd: session";
    struct Case {
        const char* what;
        std::string title;
        std::string titled; // name(false) afterwards
    };
    const Case cases[] = {
        {"longer", longer, std::string(room, 'L')},
        {"shorter", shorter, shorter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramResult result = Run({"show", c.title});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The name the frame reports, before and after the title is set, stays the program path.
        EXPECT_THAT(result.out,
                    HasSubstr("initial=" + kFrameProgram + " now=" + kFrameProgram + "\n"));
        EXPECT_THAT(result.out, HasSubstr("titled=" + c.titled + "\n"));
        // The old title leaves no trace: zero bytes fill the rest of its room.
        const std::string cmdline =
            c.titled + std::string(room - c.titled.size(), '|') + "|show|" + c.title + "|";
        EXPECT_THAT(result.out, HasSubstr("cmdline=" + cmdline + "\n"));
    }
    const ProgramResult traced = Run({"show", shorter, "--log-level=4"});
    // At log level 4 the attempt is traced with the room as its length.
    EXPECT_THAT(traced.err, HasSubstr("try to set title '" + shorter + "' with len " +
                                      std::to_string(room)));
}

// ---------------------------------------------------------------------------
// Plug-ins

// A plug-in's command makes its options in the plug-in's code, which the
// core unloads: the frame lets go of them before.
TEST_F(FrameTest, APluginsCommandEndsCleanly)
{
    // Created again each time because SetUp's remove_all of kModuleDir deletes it.
    fs::create_directories(kPluginDir);
    fs::copy_file(TestModule("tm-plugin"), std::string(kPluginDir) + "/tm-plugin.so");
    const ProgramResult result = Run({"tm-plugin-cmd", "--tm-option"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Events extracts the logged event names; all four must appear.
    EXPECT_THAT(Events(result.err),
                testing::IsSupersetOf({"tm-plugin run", "tm-plugin option released",
                                       "tm-plugin done", "tm-plugin unloaded"}));
}

} // namespace
