// "help", "status", "internal-info" and their registration, run in the
// test's own core on a configured host with the configuration module.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CommandHost.h"
#include "INUVConfig.h"
#include "NUVCommonCommands.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVInterface.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::StderrOf;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

namespace {

// The status test runs each case with this path as a plain file, as nothing, or as a directory.
// "status --server" returns 4 when the path is absent, and throws when it is a directory.
const char* const kServerInitTool = "/usr/sbin/nuv-init";
// Every status case removes and recreates this directory, so status files saved in one case never
// carry into the next.
const char* const kStatusDir = "/var/lib/nuv";

// Every global option line of the general help, in its order.
const std::vector<std::pair<std::string, std::string>> kOptionLines = {
    {"force", " -f, --force        disable interactive and verbosity modes.\n"
              "                    All input data should be set via command-line\n"
              "                    and password file.\n"},
    {"verbose", " -v, --verbose      add verbosity in force mode.\n"},
    {"log-file", " --log-file=file    set path to log file.\n"},
    {"log-dest", " --log-dest=dests   set log destination, where dests is taken as a set of "
                 "bits:\n                      1 - stderr, 2 - syslog, 4 - csvlog.\n"},
    {"log-level", " --log-level=level  set log sensitivity:\n                      0 - Error, 1 "
                  "- Warning, 2 - Notice, 3 - Info, 4 - Debug, 5 - Trace.\n"},
    {"pass-file", " --pass-file=file   set path to password file.\n"},
    {"admin", " --admin=username   connect to NUV server as user 'username' instead of\n"
              "                    default admin. (The user must have administrator "
              "privilege.)\n"},
    {"ccache", " -c, --ccache       use Kerberos credential cache.\n"},
    {"forget-admin", " --forget-admin     remove NUV administrator credentials after command "
                     "is done.\n                    This option should be used when last "
                     "administration command\n                    is invoked.\n"},
    {"paranoid", " --paranoid         disable storing user secrets.\n"
                 "                    All operations must be confirmed by password.\n"},
    {"no-rpc", " --no-rpc           disable using RPC interface.\n"},
    {"no-colors", " --no-colors        disable coloring.\n"},
    {"testparm", " -t, --testparm     check NUV configuration and exit.\n"},
    {"version", " -V, --version      print version and exit.\n"},
    {"help", " -?, --help         show help message and exit.\n"},
};

// Expected opening of both the general and the wide help. "nuv-test" comes from the application
// name that SetUp gives the core.
const char* const kHelpHead = "Usage: nuv-test command [arg] [options]\n"
                              "Type 'nuv-test help [command]' for more information.\n"
                              "\n"
                              "List of available commands:\n";

// The global options part of the general help, without the options named.
std::string HelpTail(const std::vector<std::string>& missing = {})
{
    // The leading blank line separates the global options from the last command list.
    std::string tail = "\nGlobal options for all commands:\n";
    // Keeps the order of kOptionLines and skips each named entry. With missing = {"force"}, the
    // whole three-line force entry is dropped and the list starts at "verbose".
    for (const auto& line : kOptionLines)
        if (std::find(missing.begin(), missing.end(), line.first) == missing.end())
            tail += line.second;
    // The final newline ends the help after the last option line.
    return tail + "\n";
}

std::string StdoutOf(const std::function<void()>& body)
{
    // Everything the body writes to stdout between these two calls is returned as one string.
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// A command of a program of its own.
class ProgramCommand : public CNUVCommand {
public:
    // A minimal command placed in any section, used to fill help listings. Its description and
    // usage text are built from its name, so the expected output can be derived.
    ProgramCommand(INUVCore& core, const std::string& section, const std::string& name)
        : CNUVCommand(core)
    {
        m_section = section;
        m_name = name;
        // Appears verbatim in the wide help, e.g. "Does what short does.".
        m_description = "Does what " + name + " does.";
        m_argumentNecessity = acOptionalArgument;
    }
    int Execute() override { return 0; }
    void ShowUsage() const override { std::cout << "usage of " << m_name << "\n"; }
};

// Each test gets a new core with the four common commands registered and the nuv-config client
// interface in use.
class CommonCommandsTest : public testing::Test {
protected:
    void SetUp() override
    {
        // SetUp deletes paths under /usr/sbin and /var/lib, so the tests run only behind the
        // sandbox guard.
        NUV_REQUIRE_SANDBOX();
        // Expected outputs are plain strings, so terminal coloring is switched off before any
        // command writes.
        UseTermColors(false);
        nuvtest::PrepareCommandHost();
        // Both paths are cleared so no test starts with status files or a server init tool from an
        // earlier one.
        fs::remove_all(kStatusDir);
        fs::remove_all(kServerInitTool);
        core = std::make_unique<CNUVCore>();
        core->SetApplicationName("nuv-test");
        // "Test core" shows up as the second line of the internal-info output.
        core->SetHostModuleInfo("nuv-test", "Test core");
        InitCore(*core);
        // The status command looks this interface up by name. One test removes it or replaces it
        // to check the resulting errors.
        core->UseInterface("nuv-config", "client");
        // Registering all four puts them in one section, which the general help prints as "cmd,
        // help, internal-info, status".
        for (const char* name : {"help", "status", "internal-info", "cmd"})
            UseCommonCommand(*core, name);
    }
    void TearDown() override
    {
        // The core is destroyed before signal handlers and the log provider are reset, so nothing
        // from it is left when the next SetUp builds a new core.
        core.reset();
        RestoreSignalHandlers();
        nuvtest::ResetLogProvider();
    }

    void Add(const std::string& section, const std::string& name)
    {
        // The section passed here becomes its own block in the general help. Blocks follow
        // registration order, not name order.
        core->CLCommands()->Add(std::make_shared<ProgramCommand>(*core, section, name));
    }

    struct Outcome {
        // Stays -1 when Run throws, because the assignment inside the lambda never happens.
        int result = -1;
        std::string out;
        std::string error; // the message of what it threw
    };

    // Runs the registered command as the frame does, with the arguments
    // and its own options (name, value).
    Outcome Run(const std::string& name, const std::vector<std::string>& arguments = {},
                const std::map<std::string, std::string>& options = {})
    {
        Outcome outcome;
        const CNUVCommandPtr command = core->CLCommands()->CommandByName(name);
        // The same registered command object is reused across Run calls, as in the status loop.
        // Clearing drops the arguments and options of the previous call.
        command->Clear();
        for (const std::string& argument : arguments)
            command->AddArgument(argument);
        for (const auto& option : options)
            command->OptionByName(option.first)->SetActive(option.second);
        // ErrorOf sits inside the stdout capture, so a throw is turned into a message before
        // GetCapturedStdout runs, and any output written before the throw is still collected.
        outcome.out = StdoutOf(
            [&] { outcome.error = nuvtest::ErrorOf([&] { outcome.result = command->Run(); }); });
        return outcome;
    }

    // Expected outputs are assembled from the core's own settings and status text, so the tests
    // check how commands compose these parts, not their contents.
    std::string Settings()
    {
        std::ostringstream text;
        core->ShowSettings(text);
        return text.str();
    }
    std::string Status()
    {
        std::ostringstream text;
        core->ShowStatus(text);
        return text.str();
    }

    std::unique_ptr<CNUVCore> core;
};

// ---------------------------------------------------------------------------
// help

TEST_F(CommonCommandsTest, GeneralHelpListsTheCommonCommandsOnOneLine)
{
    // The common section is printed comma-joined in name order on one line, followed directly by
    // the global options.
    const Outcome outcome = Run("help");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.out,
              std::string(kHelpHead) + "cmd, help, internal-info, status\n" + HelpTail());
}

// Trigger handler that marks which section and which command fired it. It prints no note before
// the common section, and after it returns false the section's list still follows.
bool SectionNotes(INUVCore*, const std::string&, const std::string& section, CNUVCommand* command,
                  void*)
{
    std::cout << "[notes of " << section << " by " << command->name() << "]\n";
    return false;
}

TEST_F(CommonCommandsTest, GeneralHelpWrapsLongListsAndLetsHandlersAnnotateSections)
{
    // Sixteen names force a wrap. The first line ends after "india," at 64 characters, and adding
    // " juliet," would make it 72.
    for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                             "hotel", "india", "juliet", "kilo", "lima", "mike", "november",
                             "oscar", "papa"})
        Add("Extra", name);
    // zulu is added before yankee but is listed as "yankee, zulu": names are sorted within a
    // section. Extra still comes before Another, in the order the sections were added.
    Add("Another", "zulu");
    Add("Another", "yankee");
    core->RegisterTrigger("SectionHelp", "notes", SectionNotes);

    EXPECT_EQ(Run("help").out,
              std::string(kHelpHead) +
                  "cmd, help, internal-info, status\n"
                  "\n"
                  "[notes of Extra by help]\n"
                  "alpha, bravo, charlie, delta, echo, foxtrot, golf, hotel, india,\n"
                  "juliet, kilo, lima, mike, november, oscar, papa\n"
                  "\n"
                  "[notes of Another by help]\n"
                  "yankee, zulu\n" +
                  HelpTail());
}

TEST_F(CommonCommandsTest, WideHelpWritesACommandPerLineCutTo20Columns)
{
    // A name longer than 20 characters is cut to "a-very-long-command-" (20 characters). Shorter
    // ones, such as "cmd", are padded with spaces to column 21 before the description.
    Add("Extra", "a-very-long-command-name");
    Add("Extra", "short");
    // In wide mode, each section starts after a blank line and ends with one, giving two newlines
    // between sections.
    EXPECT_EQ(Run("help", {}, {{"wide", ""}}).out,
              std::string(kHelpHead) +
                  "\n"
                  "cmd                  Launches utility in command-prompt mode or executes the "
                  "script.\n"
                  "help                 Displays usage and list of available commands.\n"
                  "internal-info        Displays the internal info.\n"
                  "status               Displays current status.\n"
                  "\n"
                  "\n"
                  "a-very-long-command- Does what a-very-long-command-name does.\n"
                  "short                Does what short does.\n" +
                  HelpTail());
}

TEST_F(CommonCommandsTest, GeneralHelpLeavesOutCommonOptionsTheProgramLacks)
{
    const std::vector<std::string> missing = {"force", "verbose", "forget-admin", "paranoid",
                                              "pass-file"};
    // Removing options from the program's common option set removes only their help lines. The
    // remaining lines keep their order.
    for (const std::string& name : missing)
        core->CommonCLOptions()->Remove(name);
    EXPECT_EQ(Run("help").out,
              std::string(kHelpHead) + "cmd, help, internal-info, status\n" + HelpTail(missing));
}

TEST_F(CommonCommandsTest, HelpOnNamesShowsEachUsageOnceInNameOrderAndWarnsOfUnknownOnes)
{
    Outcome outcome;
    const std::string log =
        StderrOf([&] { outcome = Run("help", {"status", "nosuch", "help", "status"}); });
    // An unknown name only warns and does not change the result of 0.
    EXPECT_EQ(outcome.result, 0);
    // "status" was asked for twice but is shown once, and "help" comes before it although it was
    // named later.
    EXPECT_EQ(outcome.out, "\nnuv-test help [command] --wide\n\n"
                           "Displays list of available commands or short info about a particular "
                           "command.\n --wide   - displays one command by line with short info.\n"
                           "\n"
                           "\nnuv-test status [--client] [--server]\n\n"
                           "Displays current status.\n --client   - displays only client status.\n"
                           " --server   - displays only server status.\n");
    EXPECT_THAT(log, HasSubstr("WARNING:\nUnknown command 'nosuch'."));
}

TEST_F(CommonCommandsTest, UsagesOfInternalInfoAndCmd)
{
    // Given as internal-info then cmd, the usages still come out with cmd first.
    EXPECT_EQ(Run("help", {"internal-info", "cmd"}).out,
              "\nnuv-test cmd [script_file]\n\n"
              "Launches utility in command-prompt mode. If specified, executes the script.\n\n"
              "\nnuv-test internal-info\n\nDisplays the internal info.\n\n");
}

TEST_F(CommonCommandsTest, HelpCompletesTheSortedNamesOfAllCommands)
{
    Add("Extra", "alpha");
    // The leftover entry must disappear: completion replaces the list rather than appending to it.
    std::list<std::string> candidates = {"left over"};
    bool fileCompletion = true;
    core->CLCommands()->CommandByName("help")->FillRLArguments("", candidates, fileCompletion);
    // Names from every section, including the added "alpha", are merged into one sorted list.
    EXPECT_THAT(candidates,
                testing::ElementsAre("alpha", "cmd", "help", "internal-info", "status"));
    // Help completes only command names, so file completion is turned off.
    EXPECT_FALSE(fileCompletion);
}

// ---------------------------------------------------------------------------
// internal-info

TEST_F(CommonCommandsTest, InternalInfoReportsProgramVersionSettingsInternalsAndStatus)
{
    std::ostringstream internals;
    // Internals are rendered before the run so the expected text can be built from the same core.
    core->ShowInternals(internals);
    const Outcome outcome = Run("internal-info");
    EXPECT_EQ(outcome.result, 0);
    // Header, version, then settings, internals and status, each followed by a blank line.
    EXPECT_EQ(outcome.out, "NUV application 'nuv-test'\nTest core\n\nVersion 1.7.37\n\n" +
                               Settings() + "\n" + internals.str() + "\n" + Status() + "\n");
}

// ---------------------------------------------------------------------------
// status

enum class InitTool { present, missing, directory };

// Covers 3 options × 2 status-file states × 2 on/off states × 3 init-tool states, i.e. 36 cases,
// each labelled by SCOPED_TRACE.
TEST_F(CommonCommandsTest, StatusByOptionsStatusFilesPartsSwitchedOnAndServerInstallation)
{
    // The status files as the parts saved them when they were switched on:
    // the settings of then, one line each after the title.
    nuvtest::WriteHostSettings("CLIENT_ON=1\nSERVER_ON=1\nDESCRIPTION=saved=then\n");
    core->LoadSettings();
    const std::string saved = Settings();
    // Drops the title line and keeps only the setting lines, including DESCRIPTION=saved=then, for
    // comparison with what the status files hold.
    const std::string savedLines = saved.substr(saved.find('\n') + 1);
    const std::shared_ptr<INUVConfig> config = GetConfig(*core);
    for (const char* option : {"", "client", "server"}) {
        for (const bool files : {false, true}) {
            for (const bool on : {false, true}) {
                for (const InitTool tool :
                     {InitTool::present, InitTool::missing, InitTool::directory}) {
                    // The init-tool state is printed as its enum number: 0 present, 1 missing, 2
                    // directory.
                    SCOPED_TRACE(std::string("option '") + option + "', status files " +
                                 (files ? "present" : "missing") + ", parts " +
                                 (on ? "on" : "off") + ", nuv-init " +
                                 std::to_string(static_cast<int>(tool)));
                    fs::remove_all(kServerInitTool);
                    if (tool == InitTool::present)
                        nuvtest::WriteFile(kServerInitTool, "");
                    else if (tool == InitTool::directory)
                        fs::create_directories(kServerInitTool);
                    fs::remove_all(kStatusDir);
                    fs::create_directories(kStatusDir);
                    if (files) {
                        // The files are saved while DESCRIPTION is set, so they differ from the
                        // settings loaded next and show which source the command printed.
                        nuvtest::WriteHostSettings("CLIENT_ON=1\nSERVER_ON=1\n"
                                                   "DESCRIPTION=saved=then\n");
                        core->LoadSettings();
                        config->SaveConfigStatus("client");
                        config->SaveConfigStatus("server");
                    }
                    // The current settings have no DESCRIPTION and switch both parts on or off.
                    nuvtest::WriteHostSettings(on ? "CLIENT_ON=1\nSERVER_ON=1\n"
                                                  : "CLIENT_ON=0\nSERVER_ON=0\n");
                    core->LoadSettings();

                    const std::string which = option;
                    std::map<std::string, std::string> options;
                    if (!which.empty())
                        options[which] = "";
                    const Outcome outcome = Run("status", {}, options);

                    // Without an option, or without files, the current settings are printed. With
                    // files, the saved lines appear under a part title; the client form adds one
                    // more newline than the server form.
                    std::string shown = Settings();
                    if (files && which == "client")
                        shown = "NUV client status:\n" + savedLines + "\n";
                    else if (files && which == "server")
                        shown = "NUV server status:\n" + savedLines;
                    // This is checked before the directory case below, so even the failing server
                    // case must have written its settings and status.
                    EXPECT_EQ(outcome.out, shown + "\n" + Status() + "\n");

                    // A directory at the init-tool path makes "--server" throw after its output is
                    // written.
                    if (which == "server" && tool == InitTool::directory) {
                        EXPECT_EQ(outcome.error, "Path '/usr/sbin/nuv-init' is not a file.");
                        continue;
                    }
                    EXPECT_EQ(outcome.error, "");
                    // No option gives 0. "--client" gives 0 when on and 3 when off. "--server"
                    // gives 4 whenever nuv-init is missing, else 0 or 3; e.g. off with nuv-init
                    // present gives 3.
                    int expected = 0;
                    if (which == "client")
                        expected = on ? 0 : 3;
                    else if (which == "server")
                        expected = tool == InitTool::missing ? 4 : on ? 0 : 3;
                    EXPECT_EQ(outcome.result, expected);
                }
            }
        }
    }
}

TEST_F(CommonCommandsTest, StatusRefusesBothPartsAndWritesNothing)
{
    // The clash is reported before anything is written, so stdout stays empty.
    const Outcome outcome = Run("status", {}, {{"client", ""}, {"server", ""}});
    EXPECT_EQ(outcome.error, "Options '--client' and '--server' are mutual exclusive.");
    EXPECT_EQ(outcome.out, "");
}

TEST_F(CommonCommandsTest, StatusNeedsTheConfigurationInterface)
{
    core->RemoveInterface("nuv-config");
    Outcome outcome = Run("status");
    EXPECT_EQ(outcome.error, "Interface 'nuv-config' not found.");
    EXPECT_EQ(outcome.out, "");

    // Another kind of interface registered under the name.
    core->AddInterface(std::make_shared<CNUVInterface>("nuv-config", *core));
    outcome = Run("status");
    EXPECT_THAT(outcome.error,
                HasSubstr("Interface 'nuv-config' is not a configuration interface."));
    EXPECT_EQ(outcome.out, "");
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(CommonCommandsTest, UseCommonCommandRegistersEachOfTheFourOnce)
{
    // A separate core, so the registry starts empty apart from what this test registers.
    CNUVCore fresh;
    CNUVCommands& registry = *fresh.CLCommands();
    const std::map<std::string, std::string> kinds = {{"help", typeid(CNUVCmdHelp).name()},
                                                      {"status", typeid(CNUVCmdStatus).name()},
                                                      {"internal-info",
                                                       typeid(CNUVCmdInternalInfo).name()},
                                                      {"cmd", typeid(CNUVCmdCmd).name()}};
    for (const auto& kind : kinds) {
        UseCommonCommand(fresh, kind.first);
        const CNUVCommandPtr command = registry.CommandByName(kind.first);
        ASSERT_TRUE(command) << kind.first;
        EXPECT_EQ(typeid(*command).name(), kind.second);
        EXPECT_EQ(command->section(), "NUV Common API");
        // Every common command except "cmd" reports itself as independent.
        EXPECT_EQ(command->IsIndependent(), kind.first != "cmd") << kind.first;
        // A second registration must keep the first object, compared here by pointer.
        UseCommonCommand(fresh, kind.first);
        EXPECT_EQ(registry.CommandByName(kind.first), command) << "registered again";
    }
    // Four names, each registered twice, leave exactly four entries.
    EXPECT_EQ(registry.Size(), 4u);
    // Signal handlers are restored here as TearDown does for the fixture's core.
    RestoreSignalHandlers();
}

TEST_F(CommonCommandsTest, UseCommonCommandKeepsAProgramsOwnCommandAndRefusesOtherNames)
{
    CNUVCore fresh;
    const auto own = std::make_shared<ProgramCommand>(fresh, "Program", "status");
    fresh.CLCommands()->Add(own);
    // A command the program already registered under a common name is left in place.
    UseCommonCommand(fresh, "status");
    EXPECT_EQ(fresh.CLCommands()->CommandByName("status"), own);
    // An unknown name throws ENUVError with this message and adds nothing, so the registry still
    // holds only the program's command.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVError>([&] { UseCommonCommand(fresh, "nosuch"); }),
              "Common command 'nosuch' not found.");
    EXPECT_EQ(fresh.CLCommands()->Size(), 1u);
    RestoreSignalHandlers();
}

} // namespace
