// A small program built on the application frame, for the frame's tests,
// which run it as a process of its own. It registers the common commands and
// a few recording commands:
//
//   indep [arg...]      independent: "ran indep", its arguments in brackets
//                       and the core's force and verbose flags
//   opts                own options of every argument type, printed when given
//   result <n>          ends with the exit code n
//   throw <kind>        throws "error:<code>" (an ENUVError of that code),
//                       "std" (a standard exception) or "int"
//   show [title]        prints what the frame set: log level, destinations,
//                       trace locations, whether "nuv-rpc" is registered, the
//                       administrator, name(true) and name(false); with a
//                       title, then sets the process title and prints
//                       name(false) and /proc/self/cmdline ("|" for a NUL)
//
// Environment: FRAME_LOG_FILE the log file (destinations 5 with it);
// FRAME_COMMAND_OPTIONAL, FRAME_DETECT_SERVER, FRAME_INIT_FAILS and
// FRAME_EMPTY_DESCRIPTION ("1") set the flags, a failing Init and an empty
// description; FRAME_USE_RPC replaces the setting "USE_RPC" at the end of
// Init, once the modules have chosen by the file's value. Init uses the
// interface modules "kadmin" and "nuv-rpc" when they are loaded and the
// plug-ins in "client" mode.
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "INUVCore.h"
#include "NUVApplication.h"
#include "NUVCommand.h"
#include "NUVCommonCommands.h"
#include "NUVConvert.h"
#include "NUVException.h"
#include "NUVLogProvider.h"
#include "RecordingCommand.h"

using namespace NUV;

namespace {

const char* const kSection = "Frame test commands";

bool Flag(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

class CodedError : public ENUVError {
public:
    explicit CodedError(int code) : ENUVError("The recorded command failed.", "") { m_code = code; }
};

class FrameCommand : public nuvtest::RecordingCommand {
public:
    FrameCommand(INUVCore& core, const char* name, acArgumentNecessity arguments,
                 bool independent = false)
        : RecordingCommand(core, kSection, name, arguments, independent)
    {
    }
};

class IndependentCommand : public FrameCommand {
public:
    explicit IndependentCommand(INUVCore& core)
        : FrameCommand(core, "indep", acOptionalArgument, true)
    {
    }
    int Execute() override
    {
        WriteRun();
        std::cout << " force=" << m_core.IfForce() << " verbose=" << m_core.IfVerbose()
                  << std::endl;
        return 0;
    }
};

class OptionsCommand : public FrameCommand {
public:
    explicit OptionsCommand(INUVCore& core) : FrameCommand(core, "opts", acNoArgument)
    {
        AddOption("text", acRequiredArgument);
        AddOption("count", acRequiredArgument, acDecimal);
        AddOption("mask", acRequiredArgument, acHexadecimal);
        AddOption("mode", acRequiredArgument, acOctal);
        AddOption("period", acRequiredArgument, acTimePeriod);
        AddOption("flag", acNoArgument);
        AddOption("maybe", acOptionalArgument);
    }
    int Execute() override
    {
        WriteRun();
        std::cout << std::endl;
        return 0;
    }
};

class ResultCommand : public FrameCommand {
public:
    explicit ResultCommand(INUVCore& core) : FrameCommand(core, "result", acRequiredArgument) {}
    int Execute() override
    {
        int result = 0;
        if (!str2i(argument(), result))
            throw std::invalid_argument("not a number");
        return result;
    }
};

class ThrowCommand : public FrameCommand {
public:
    explicit ThrowCommand(INUVCore& core) : FrameCommand(core, "throw", acRequiredArgument) {}
    int Execute() override
    {
        const std::string kind = argument();
        int code = 0;
        if (kind.compare(0, 6, "error:") == 0 && str2i(kind.substr(6), code))
            throw CodedError(code);
        if (kind == "std")
            throw std::runtime_error("A standard exception of the recorded command.");
        throw 7;
    }
};

class ShowCommand : public FrameCommand {
public:
    ShowCommand(INUVCore& core, CNUVApplication& application)
        : FrameCommand(core, "show", acOptionalArgument), m_application(application)
    {
    }
    int Execute() override
    {
        const CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
        nuv_string_list interfaces;
        m_core.EnumerateInterfaces(interfaces);
        bool rpc = false;
        for (const std::string& name : interfaces)
            rpc = rpc || name == "nuv-rpc";
        std::cout << "level=" << log.level << " dest=" << log.dest
                  << " trace=" << log.traceLocation << " rpc=" << rpc
                  << " admin=" << m_core.admin() << "\n";
        std::cout << "initial=" << m_application.name(true)
                  << " now=" << m_application.name(false) << std::endl;
        const std::string title = argument();
        if (title.empty())
            return 0;
        m_application.SetProcTitle(title);
        std::ifstream file("/proc/self/cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
        for (char& c : cmdline)
            if (c == '\0')
                c = '|';
        std::cout << "titled=" << m_application.name(false) << "\n";
        std::cout << "cmdline=" << cmdline << std::endl;
        return 0;
    }

private:
    CNUVApplication& m_application;
};

class FrameTestApplication : public CNUVApplication {
public:
    FrameTestApplication()
    {
        m_name = "nuv-frame-test";
        m_description = Flag("FRAME_EMPTY_DESCRIPTION") ? "" : "Test program of the frame";
        if (const char* log = std::getenv("FRAME_LOG_FILE")) {
            m_logFile = log;
            CNUVLogProvider::GetLogProvider()->dest = ldStdErr | ldCsvLog;
        }
        m_commandOptional = Flag("FRAME_COMMAND_OPTIONAL");
        m_detectServer = Flag("FRAME_DETECT_SERVER");
        m_core->SetApplicationName(m_name);
        UseHelpCommand();
        UseStatusCommand();
        UseCmdCommand();
        UseCommonCommand(*m_core, "internal-info");
        CNUVCommands& registry = *m_core->CLCommands();
        registry.Add(std::make_shared<IndependentCommand>(*m_core));
        registry.Add(std::make_shared<OptionsCommand>(*m_core));
        registry.Add(std::make_shared<ResultCommand>(*m_core));
        registry.Add(std::make_shared<ThrowCommand>(*m_core));
        registry.Add(std::make_shared<ShowCommand>(*m_core, *this));
    }

    int Init() override
    {
        if (Flag("FRAME_INIT_FAILS"))
            return 1;
        if (m_core->IfModuleLoaded("kadmin"))
            m_core->UseInterface("kadmin", "client");
        if (m_core->IfModuleLoaded("nuv-rpc"))
            m_core->UseInterface("nuv-rpc", "admin");
        m_core->InitPlugins("client");
        if (const char* useRpc = std::getenv("FRAME_USE_RPC"))
            m_core->SetSettingsValue("USE_RPC", useRpc);
        return 0;
    }

    void LoadSettings() override {}
};

} // namespace

int main(int argc, char** argv)
{
    FrameTestApplication application;
    return application.Run(argc, argv);
}
