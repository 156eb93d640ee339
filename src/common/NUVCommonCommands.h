// The commands every program can offer besides its own: "help", "status",
// "internal-info" and "cmd", which runs the program's other commands from an
// interactive prompt or from script files.
#pragma once

#include <functional>
#include <iosfwd>
#include <list>
#include <string>

#include "NUVCommand.h"

namespace NUV {

// Registers the common command `name` unless the registry already holds a
// command of that name; a name that is not common throws.
void UseCommonCommand(INUVCore& core, const std::string& name);

// The report of "internal-info", also written by the prompt's "-t": the
// program, its version, the settings, the core's internals and the status.
// A program that prints its version its own way passes `version`, which
// writes the version line to standard output in its place.
void ShowInternalInfo(INUVCore& core, std::ostream& out,
                      const std::function<void()>& version = nullptr);

class CNUVCmdHelp : public CNUVCommand {
public:
    explicit CNUVCmdHelp(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
    // The names of all registered commands, sorted.
    void FillRLArguments(const std::string& text, std::list<std::string>& candidates,
                         bool& fileCompletion) override;
    ~CNUVCmdHelp() override;
    // The command list of one help section: names separated by commas, or
    // one line per command with its description with "--wide".
    virtual void ShowSectionCommands(const std::string& section);
};

class CNUVCmdStatus : public CNUVCommand {
public:
    explicit CNUVCmdStatus(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
    ~CNUVCmdStatus() override;
};

class CNUVCmdInternalInfo : public CNUVCommand {
public:
    explicit CNUVCmdInternalInfo(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
    ~CNUVCmdInternalInfo() override;
};

// "cmd": the program's commands from lines read at a readline prompt, or
// from script files. Each line starts from the common options of the
// program's own command line and runs in the same process, with the same
// core, as it would from that command line.
class CNUVCmdCmd : public CNUVCommand {
public:
    // The readline callbacks are installed when the prompt starts.
    explicit CNUVCmdCmd(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
    // "exit" and the names of the registered commands.
    void FillRLArguments(const std::string& text, std::list<std::string>& candidates,
                         bool& fileCompletion) override;
    ~CNUVCmdCmd() override;

    // Fills the completion list of command names.
    void BuildRLCommands();
    // Reads the next line at the prompt; false at the end of input and for
    // an empty line.
    bool NextCmdLine();
    // Keeps the states of the common options that the program's own command
    // line gave, and puts them back before each line.
    void PreserveCommonCLOptions();
    void RestoreCommonCLOptions();
    // Splits and parses the current line: 0, or 112 for an unknown command
    // or option, and for one that the parser refused (its usage shown).
    int ParseCommandLine();
    // Runs the lines of one script; the errno of a file that cannot be
    // opened or read, else 0. The first nonzero result of a line goes to
    // `failed` while it is still 0. An error of a line stops the script and
    // passes on.
    int ProcessScript(const std::string& path, int& failed);
    // The interactive loop: 0 after "exit" or the end of input that is not
    // a terminal, 110 after Ctrl-C or a termination signal.
    int ProcessCmdLine();

private:
    // The parse and the run of the current line: the parse's nonzero
    // result, else the command's. What ends every line follows separately,
    // after the caller has reported an error.
    int RunLine();
    void EndLine();

    bool m_fromGui = false;
    CNUVCommands m_commands;
    CNUVCommandOptions m_commandOptions;
    CNUVCommandOptions m_savedCommonOptions;
    std::string m_currentLine;
    CNUVCommandPtr m_currentCommand;
    // The last NextCmdLine found the end of its input.
    bool m_inputEnded = false;
};

// Skips the blanks and tabs at the start and cuts those at the end, in
// place; the result points into `s`.
char* stripwhite(char* s);

// Readline's callbacks, installed by CNUVCmdCmd.
int _rl_event_hook_func();
char** _rl_completion(const char* text, int start, int end);
char* _rl_command_generator(const char* text, int state);
char* _rl_option_generator(const char* text, int state);
char* _rl_args_generator(const char* text, int state);

} // namespace NUV
