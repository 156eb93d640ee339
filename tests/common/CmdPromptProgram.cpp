// A small program that runs the common commands as a program's frame does,
// for the tests of the prompt that need a process of their own (pipes,
// pseudo-terminals): its core loads the host's settings and modules, takes
// over SIGINT, registers the common commands and a few recording commands,
// and runs the command of its command line between OnBeforeCommand and
// OnAfterCommand.
//
//   nuv-cmd-test [--common-option[=value]...] command [--option[=value]...] [argument...]
//
// The recording commands write "ran <name>", their arguments in brackets,
// their active options and the core's force flag on one line of standard
// output.
#include <iostream>
#include <list>
#include <stdexcept>
#include <string>

#include "INUVCore.h"
#include "NUVCommand.h"
#include "NUVCommonCommands.h"
#include "NUVConsole.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVLogProvider.h"
#include "RecordingCommand.h"

using namespace NUV;

namespace {

const char* const kTestSection = "Test commands";

// The recording commands of this program run on any host.
class RecordingCommand : public nuvtest::RecordingCommand {
public:
    RecordingCommand(INUVCore& core, const char* name, acArgumentNecessity arguments)
        : nuvtest::RecordingCommand(core, kTestSection, name, arguments, true)
    {
    }
};

// Offers a value with a blank for its option "where".
class ValuesCommand : public RecordingCommand {
public:
    explicit ValuesCommand(INUVCore& core) : RecordingCommand(core, "values", acNoArgument)
    {
        AddOption("where", acRequiredArgument);
    }
    void FillRLArguments(const std::string& text, std::list<std::string>& candidates,
                         bool& fileCompletion) override
    {
        fileCompletion = false;
        candidates.clear();
        if (text == "--where")
            candidates = {"over there", "here"};
    }
};

class AskCommand : public RecordingCommand {
public:
    explicit AskCommand(INUVCore& core) : RecordingCommand(core, "ask", acNoArgument) {}
    int Execute() override
    {
        const std::string answer = AskText("Name", 64);
        std::cout << "answered " << answer << std::endl;
        return 0;
    }
};

class FailCommand : public RecordingCommand {
public:
    explicit FailCommand(INUVCore& core) : RecordingCommand(core, "fail", acNoArgument) {}
    int Execute() override { throw ENUVError("The recorded command failed.", ""); }
};

// Runs and gives a nonzero result without an error.
class RefuseCommand : public RecordingCommand {
public:
    explicit RefuseCommand(INUVCore& core) : RecordingCommand(core, "refuse", acNoArgument) {}
    int Execute() override
    {
        std::cout << "ran refuse" << std::endl;
        return 3;
    }
};

class BadOptionsCommand : public RecordingCommand {
public:
    explicit BadOptionsCommand(INUVCore& core) : RecordingCommand(core, "badopts", acNoArgument)
    {
    }
    void FillRLOptions(std::list<std::string>&) override
    {
        throw std::runtime_error("The options cannot be listed.");
    }
};

void RegisterCommands(INUVCore& core)
{
    for (const char* name : {"help", "status", "internal-info", "cmd"})
        UseCommonCommand(core, name);
    auto record = std::make_shared<RecordingCommand>(core, "record", acOptionalArgument);
    record->AddOption("flag", acNoArgument);
    record->AddOption("need", acRequiredArgument);
    record->AddOption("maybe", acOptionalArgument);
    CNUVCommands& registry = *core.CLCommands();
    registry.Add(record);
    registry.Add(std::make_shared<ValuesCommand>(core));
    registry.Add(std::make_shared<AskCommand>(core));
    registry.Add(std::make_shared<FailCommand>(core));
    registry.Add(std::make_shared<RefuseCommand>(core));
    registry.Add(std::make_shared<BadOptionsCommand>(core));
}

// Activates the option "--name[=value]" among `first`, else `second`.
void Activate(const std::string& word, CNUVCommandOptions& first, CNUVCommandOptions* second)
{
    const size_t equals = word.find('=');
    const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
    CNUVCommandOptionPtr option = first.OptionByName(name);
    if (!option && second != nullptr)
        option = second->OptionByName(name);
    if (!option)
        throw ENUVError("Invalid usage of " + word + ".", "");
    if (equals == std::string::npos)
        option->SetActive();
    else
        option->SetActive(word.substr(equals + 1));
}

int RunCommandLine(INUVCore& core, int argc, char** argv)
{
    int first = 1;
    while (first < argc && std::string(argv[first]).compare(0, 2, "--") == 0)
        Activate(argv[first++], *core.CommonCLOptions(), nullptr);
    if (first == argc)
        throw ENUVError("No command.", "");
    const CNUVCommandPtr command = core.CLCommands()->CommandByName(argv[first]);
    if (!command)
        throw ENUVError(std::string("Unknown command '") + argv[first] + "'.", "");
    command->Clear();
    for (int i = first + 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.compare(0, 2, "--") == 0)
            Activate(word, *core.CommonCLOptions(), &command->Options());
        else
            command->AddArgument(word);
    }
    core.OnBeforeCommand();
    int result = 0;
    try {
        result = command->Run();
    } catch (...) {
        core.OnAfterCommand();
        throw;
    }
    core.OnAfterCommand();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    UseTermColors(false);
    INUVCore* core = AllocateCore();
    int result = 0;
    try {
        core->SetApplicationName("nuv-cmd-test");
        core->SetHostModuleInfo("nuv-cmd-test", "Test program of the common commands");
        InitCore(*core);
        if (core->IfModuleLoaded("nuv-config"))
            core->UseInterface("nuv-config", "client");
        core->UseSigInt();
        RegisterCommands(*core);
        result = RunCommandLine(*core, argc, argv);
    } catch (const ENUVError& e) {
        NUV_LOG(llError, "%s", e.what());
        result = e.errcode();
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
        result = 102;
    }
    FreeCore(core);
    return result;
}
