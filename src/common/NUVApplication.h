// The frame every program of the system runs in: it owns the process's core,
// brings it up in a fixed order, parses the command line against the core's
// commands and common options, runs the chosen command and turns every
// failure into the process's exit code.
#pragma once

#include <string>

#include "NUVCommand.h"
#include "NUVTypes.h"

namespace NUV {

class CNUVApplication {
public:
    // Allocates the process's core, which the frame owns.
    CNUVApplication();
    CNUVApplication(const CNUVApplication&) = delete;
    CNUVApplication& operator=(const CNUVApplication&) = delete;

    // Virtual operations, in this order: derived programs rely on it.
    // Runs the current command: login, the command, the clean-up after it.
    virtual int Exec();
    // A run without a command, where the program allows one.
    virtual int SimpleExec();
    // The program's own start-up once the settings are loaded; 0 on success.
    virtual int Init() = 0;
    // The general help text, when the help command was added.
    virtual void ShowUsage();
    virtual void ShowVersionInfo();
    // The configuration report of "--testparm".
    virtual void TestParm();
    // Answers a common option given as a word: 2 when it was handled and the
    // run is over, 1 when it was taken, 0 when it is no such option.
    virtual int ProcessCommonOption(const std::string& arg);
    // The program's own settings, after the core's.
    virtual void LoadSettings() = 0;
    // Called once the command line, the log and RPC are set up.
    virtual void OnParseCommandLine();
    virtual ~CNUVApplication();

    // The program's whole run; the process's exit code.
    int Run(int argc, char** argv);
    // 0 no command, 1 command parsed, 2 a common option was answered, 3
    // usage error.
    int ParseCommandLine();
    // argv[0] as the program started (`initial`) or as it reads now.
    std::string name(bool initial) const;
    // Writes `title` over argv[0], never longer than argv[0] was at the first
    // call, so the process shows under that name.
    void SetProcTitle(const std::string& title);
    // Each adds its common command to the core's registry once.
    void UseHelpCommand();
    void UseStatusCommand();
    void UseCmdCommand();

protected:
    int m_argc = 0;
    char** m_argv = nullptr;
    // Also the text domain and the log's ident.
    std::string m_name;
    std::string m_logFile;
    std::string m_description;
    std::string m_firstArgument;
    bool m_commandOptional = false;
    bool m_detectServer = false;
    // "--help" and "--version" as the first argument are answered before the
    // core starts: for a program whose start-up refuses a host that has not
    // joined, and whose usage and version need nothing of the core.
    bool m_usageNeedsNoCore = false;
    CNUVCommandPtr m_currentCommand;
    // The current command's own options, shared with it.
    CNUVCommandOptions m_options;
    INUVCore* m_core = nullptr;
    // Owned by the core's registry; null until added.
    CNUVCommand* m_helpCommand = nullptr;
    CNUVCommand* m_cmdCommand = nullptr;
    CNUVCommand* m_statusCommand = nullptr;

private:
    // The steps of Run, whose failures Run turns into exit codes.
    int Start(int argc, char** argv);
    void ApplyLogOptions();
    void ChooseRpc();
    // Logs the administrator in when the options ask for it; false when the
    // login failed.
    bool LoginIfAsked();
    template <typename Command>
    void AddCommonCommand(CNUVCommand*& added);
    void RemoveCommonCommand(const char* name, CNUVCommand* added);
};

} // namespace NUV
