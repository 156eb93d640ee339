// The common commands "help", "status", "internal-info" and "cmd", with the
// readline callbacks of the prompt and the splitting of its lines.
#include "NUVCommonCommands.h"

#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "INUVConfig.h"
#include "INUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVModuleInfo.h"
#include "NUVReadline.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kCommonSection = "NUV Common API";
const char* const kServerInitTool = "/usr/sbin/nuv-init";
const char* const kExit = "exit";
// A line that names no command or whose options were refused.
constexpr int kUsageError = 112;

// An empty line, the usage line, an empty line, the usage text and, unless
// the command leaves it out, one more empty line.
void WriteUsage(const std::string& line, const char* text, bool finalEmptyLine)
{
    std::cout << "\n" << line << "\n\n" << text << "\n";
    if (finalEmptyLine)
        std::cout << "\n";
}

// An option of a common command: long form only, no argument.
void AddFlag(CNUVCommandOptions& options, const char* name)
{
    options.Add(std::make_shared<CNUVCommandOption>(name, 0, acNoArgument, acString, false, false));
}

// Makes `target` hold what `source` holds: active, with the same values,
// taken as they were stored (they were unquoted and checked once).
void ActivateLike(CNUVCommandOption& target, CNUVCommandOption& source)
{
    target.SetActive(std::string());
    target.Arguments() = source.Arguments();
}

// ---------------------------------------------------------------------------
// State of the prompt shared with readline's callbacks, which are plain
// functions: one per process, used only from within readline.

struct CandidateList {
    std::list<std::string> entries;
    std::list<std::string>::const_iterator cursor;
    size_t length = 0; // of the text being completed

    void Start(const char* text)
    {
        cursor = entries.begin();
        length = std::strlen(text);
    }
    // The next entry that begins with `text`, or with a double quote and
    // `text` when `quoted`; null at the end.
    const std::string* Next(const char* text, bool quoted)
    {
        while (cursor != entries.end()) {
            const std::string& entry = *cursor++;
            if (entry.compare(0, length, text, length) == 0)
                return &entry;
            if (quoted && !entry.empty() && entry[0] == '"' &&
                entry.compare(1, length, text, length) == 0)
                return &entry;
        }
        return nullptr;
    }
};

struct PromptState {
    INUVCore* core = nullptr; // only while readline waits for a line
    CandidateList commands;
    CandidateList options;
    CandidateList arguments;
    std::string command; // the command name left of the cursor
    std::string option;  // the option word left of the cursor
    bool fileNames = false;
    bool takesValue = false;
    // The input is not a terminal and has ended: readline, which polls while
    // an event hook is set, would wait for it forever.
    bool inputEnded = false;
    std::string readlineName;
};

PromptState& Prompt()
{
    static PromptState state;
    return state;
}

// The command named left of the cursor, while the core is known.
CNUVCommandPtr CompletedCommand(PromptState& state)
{
    if (state.core == nullptr || state.command.empty())
        return CNUVCommandPtr();
    return state.core->CLCommands()->CommandByName(state.command);
}

// A copy that readline owns, or null when there is none; a failure is
// logged and ends the matches.
char* Offer(const std::string* entry)
{
    if (entry == nullptr)
        return nullptr;
    try {
        return NUV::strdup(entry->c_str());
    } catch (...) {
        LogCaught(llError, NUV_SITE);
        return nullptr;
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the input, not a terminal, has nothing more to give: readable, with
// no byte waiting.
bool NonTerminalInputEnded()
{
    FILE* const input = *Readline().rl_instream;
    const int fd = fileno(input != nullptr ? input : stdin);
    if (isatty(fd))
        return false;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0 || (ready.revents & (POLLIN | POLLHUP)) == 0)
        return false;
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0;
}

// The words of a prompt or script line. Quotes group blanks into a word and
// stay in it, except that a word beginning with a quote loses its first and
// last character. Blanks after the last word give one more, empty word.
std::vector<std::string> SplitWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    while (i < line.size()) {
        const size_t start = i;
        char quote = 0;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quote == 0 && IsBlank(c))
                break;
            if (c == '"' || c == '\'') {
                if (quote == 0)
                    quote = c;
                else if (quote == c)
                    quote = 0;
            }
        }
        std::string word = line.substr(start, i - start);
        if (word[0] == '"' || word[0] == '\'')
            word = word.size() <= 2 ? std::string() : word.substr(1, word.size() - 2);
        words.push_back(std::move(word));
        const size_t end = i;
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        if (i == line.size() && i > end)
            words.emplace_back();
    }
    return words;
}

// The errno of a script file that cannot be opened or read, logged.
int ScriptUnreadable(const std::string& path)
{
    const int error = errno != 0 ? errno : EIO;
    errno = error;
    NUV_LOG(llError, _("Unable to read file '%s': %m."), path.c_str());
    return error;
}

} // namespace

// ---------------------------------------------------------------------------
// Registration and the report

void UseCommonCommand(INUVCore& core, const std::string& name)
{
    CNUVCommands& registry = *core.CLCommands();
    if (registry.CommandByName(name))
        return;
    CNUVCommandPtr command;
    if (name == "help")
        command = std::make_shared<CNUVCmdHelp>(core);
    else if (name == "status")
        command = std::make_shared<CNUVCmdStatus>(core);
    else if (name == "internal-info")
        command = std::make_shared<CNUVCmdInternalInfo>(core);
    else if (name == "cmd")
        command = std::make_shared<CNUVCmdCmd>(core);
    else
        throw ENUVError(NUV_FMT(_("Common command '%s' not found."), name.c_str()), "");
    registry.Add(command);
}

void ShowInternalInfo(INUVCore& core, std::ostream& out, const std::function<void()>& version)
{
    const NUVModuleInfo& host = *core.HostModuleInfo();
    out << NUV_FMT(_("NUV application '%s'\n%s\n"), core.ApplicationName().c_str(),
                   host.description)
        << "\n";
    if (version)
        version();
    else
        out << NUV_FMT(_("Version %s"), host.version) << "\n";
    out << "\n";
    core.ShowSettings(out);
    out << "\n";
    core.ShowInternals(out);
    out << "\n";
    core.ShowStatus(out);
    out << "\n";
}

// ---------------------------------------------------------------------------
// help

CNUVCmdHelp::CNUVCmdHelp(INUVCore& core) : CNUVCommand(core)
{
    m_section = kCommonSection;
    m_name = "help";
    m_description = _("Displays usage and list of available commands.");
    m_argumentNecessity = acOptionalArgument;
    m_independent = true;
    AddFlag(m_options, "wide");
}

CNUVCmdHelp::~CNUVCmdHelp() = default;

void CNUVCmdHelp::ShowUsage() const
{
    WriteUsage(NUV_FMT(_("%s help [command] --wide"), m_core.ApplicationName().c_str()),
               _("Displays list of available commands or short info about a particular "
                 "command.\n --wide   - displays one command by line with short info."),
               true);
}

int CNUVCmdHelp::Execute()
{
    CNUVCommands& registry = *m_core.CLCommands();
    const std::string& application = m_core.ApplicationName();
    if (!m_arguments.empty()) {
        m_arguments.sort();
        m_arguments.unique();
        for (const std::string& name : m_arguments) {
            if (const CNUVCommandPtr command = registry.CommandByName(name))
                command->ShowUsage();
            else
                NUV_LOG(llWarning, _("Unknown command '%s'."), name.c_str());
        }
        return 0;
    }

    std::cout << NUV_FMT(_("Usage: %s command [arg] [options]"), application.c_str()) << "\n";
    std::cout << NUV_FMT(_("Type '%s help [command]' for more information."), application.c_str())
              << "\n\n";
    std::cout << _("List of available commands:") << "\n";
    std::vector<std::string> sections;
    registry.begin();
    while (const CNUVCommandPtr command = registry.next()) {
        const std::string& section = command->section();
        if (section != kCommonSection &&
            std::find(sections.begin(), sections.end(), section) == sections.end())
            sections.push_back(section);
    }
    ShowSectionCommands(kCommonSection);
    for (const std::string& section : sections) {
        std::cout << "\n";
        // A handler may print a heading or notes for its section.
        m_core.TriggerAction("SectionHelp", section, this, nullptr);
        ShowSectionCommands(section);
    }

    static const struct {
        const char* option;
        const char* text;
    } kGlobalOptions[] = {
        {"force", N_(" -f, --force        disable interactive and verbosity modes.\n"
                     "                    All input data should be set via command-line\n"
                     "                    and password file.")},
        {"verbose", N_(" -v, --verbose      add verbosity in force mode.")},
        {"log-file", N_(" --log-file=file    set path to log file.")},
        {"log-dest", N_(" --log-dest=dests   set log destination, where dests is taken as a set "
                        "of bits:\n                      1 - stderr, 2 - syslog, 4 - csvlog.")},
        {"log-level", N_(" --log-level=level  set log sensitivity:\n                      0 - "
                         "Error, 1 - Warning, 2 - Notice, 3 - Info, 4 - Debug, 5 - Trace.")},
        {"pass-file", N_(" --pass-file=file   set path to password file.")},
        {"admin", N_(" --admin=username   connect to NUV server as user 'username' instead of\n"
                     "                    default admin. (The user must have administrator "
                     "privilege.)")},
        {"ccache", N_(" -c, --ccache       use Kerberos credential cache.")},
        {"forget-admin", N_(" --forget-admin     remove NUV administrator credentials after "
                            "command is done.\n                    This option should be used "
                            "when last administration command\n                    is invoked.")},
        {"paranoid", N_(" --paranoid         disable storing user secrets.\n"
                        "                    All operations must be confirmed by password.")},
        {"no-rpc", N_(" --no-rpc           disable using RPC interface.")},
        {"no-colors", N_(" --no-colors        disable coloring.")},
        {"maintenance", N_(" --maintenance      maintenance mode.")},
        {"testparm", N_(" -t, --testparm     check NUV configuration and exit.")},
        {"version", N_(" -V, --version      print version and exit.")},
        {"help", N_(" -?, --help         show help message and exit.")},
    };
    std::cout << "\n" << _("Global options for all commands:") << "\n";
    CNUVCommandOptions& common = *m_core.CommonCLOptions();
    for (const auto& entry : kGlobalOptions)
        if (common.OptionByName(entry.option))
            std::cout << _(entry.text) << "\n";
    std::cout << "\n";
    return 0;
}

void CNUVCmdHelp::ShowSectionCommands(const std::string& section)
{
    const bool wide = OptionIsActive("wide");
    std::string buffer;
    CNUVCommands& registry = *m_core.CLCommands();
    registry.begin();
    while (const CNUVCommandPtr command = registry.next()) {
        if (command->section() != section)
            continue;
        if (wide || buffer.size() > 60) {
            std::cout << buffer << (wide ? "" : ",") << "\n";
            buffer.clear();
        }
        if (wide) {
            buffer = NUV_FMT("%-20.20s %s", command->name().c_str(), command->desc().c_str());
        } else {
            if (!buffer.empty())
                buffer += ", ";
            buffer += command->name();
        }
    }
    if (!buffer.empty())
        std::cout << buffer << "\n";
}

void CNUVCmdHelp::FillRLArguments(const std::string&, std::list<std::string>& candidates,
                                  bool& fileCompletion)
{
    fileCompletion = false;
    candidates.clear();
    CNUVCommands& registry = *m_core.CLCommands();
    registry.begin();
    while (const CNUVCommandPtr command = registry.next())
        candidates.push_back(command->name());
    candidates.sort();
}

// ---------------------------------------------------------------------------
// status

CNUVCmdStatus::CNUVCmdStatus(INUVCore& core) : CNUVCommand(core)
{
    m_section = kCommonSection;
    m_name = "status";
    m_description = _("Displays current status.");
    m_independent = true;
    AddFlag(m_options, "client");
    AddFlag(m_options, "server");
}

CNUVCmdStatus::~CNUVCmdStatus() = default;

void CNUVCmdStatus::ShowUsage() const
{
    WriteUsage(NUV_FMT(_("%s status [--client] [--server]"), m_core.ApplicationName().c_str()),
               _("Displays current status.\n --client   - displays only client status.\n "
                 "--server   - displays only server status."),
               false);
}

int CNUVCmdStatus::Execute()
{
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    const bool client = OptionIsActive("client");
    const bool server = OptionIsActive("server");
    if (client && server)
        throw ENUVError(
            NUV_FMT(_("Options '--%s' and '--%s' are mutual exclusive."), "client", "server"), "");

    // The state saved when the part was switched on, in key order.
    const auto showSaved = [&config](const char* mode, const char* heading, bool finalNewline) {
        std::map<std::string, std::string> saved;
        config->LoadConfigStatus(mode, saved);
        std::cout << heading << "\n";
        for (const auto& entry : saved)
            std::cout << entry.first << "=" << entry.second << "\n";
        if (finalNewline)
            std::cout << "\n";
    };
    bool shown = false;
    if (client && config->IsConfigStatusExist("client")) {
        showSaved("client", _("NUV client status:"), true);
        shown = true;
    }
    if (server && config->IsConfigStatusExist("server")) {
        showSaved("server", _("NUV server status:"), false);
        shown = true;
    }
    if (!shown)
        m_core.ShowSettings(std::cout);
    std::cout << "\n";
    m_core.ShowStatus(std::cout);
    std::cout << "\n";

    if (client)
        return m_core.IfClientOn() ? 0 : 3;
    if (server) {
        if (!IsFileExist(kServerInitTool))
            return 4;
        return m_core.IfServerOn() ? 0 : 3;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// internal-info

CNUVCmdInternalInfo::CNUVCmdInternalInfo(INUVCore& core) : CNUVCommand(core)
{
    m_section = kCommonSection;
    m_name = "internal-info";
    m_description = _("Displays the internal info.");
    m_independent = true;
}

CNUVCmdInternalInfo::~CNUVCmdInternalInfo() = default;

void CNUVCmdInternalInfo::ShowUsage() const
{
    WriteUsage(NUV_FMT(_("%s internal-info"), m_core.ApplicationName().c_str()),
               _("Displays the internal info."), true);
}

int CNUVCmdInternalInfo::Execute()
{
    ShowInternalInfo(m_core, std::cout);
    return 0;
}

// ---------------------------------------------------------------------------
// cmd

CNUVCmdCmd::CNUVCmdCmd(INUVCore& core) : CNUVCommand(core)
{
    m_section = kCommonSection;
    m_name = "cmd";
    m_description = _("Launches utility in command-prompt mode or executes the script.");
    m_argumentNecessity = acOptionalArgument;
    AddFlag(m_options, "from-gui");
    m_savedCommonOptions.CopyFrom(*core.CommonCLOptions());

    Prompt().readlineName = core.ApplicationName();
}

CNUVCmdCmd::~CNUVCmdCmd() = default;

void CNUVCmdCmd::ShowUsage() const
{
    WriteUsage(NUV_FMT(_("%s cmd [script_file]"), m_core.ApplicationName().c_str()),
               _("Launches utility in command-prompt mode. If specified, executes the script."),
               true);
}

void CNUVCmdCmd::FillRLArguments(const std::string&, std::list<std::string>& candidates,
                                 bool& fileCompletion)
{
    fileCompletion = false;
    candidates.clear();
    candidates.push_back(kExit);
    CNUVCommands& registry = *m_core.CLCommands();
    registry.begin();
    while (const CNUVCommandPtr command = registry.next())
        candidates.push_back(command->name());
}

int CNUVCmdCmd::Execute()
{
    // Lines may run every command but this one: no prompt inside a prompt.
    m_commands.Assign(*m_core.CLCommands());
    m_commands.Remove(m_name);
    struct Done {
        CNUVCmdCmd& cmd;
        ~Done()
        {
            cmd.m_commands.Clear();
            cmd.m_commandOptions.Clear();
            cmd.m_currentCommand.reset();
        }
    } done{*this};

    BuildRLCommands();
    PreserveCommonCLOptions();
    if (m_arguments.empty())
        return ProcessCmdLine();
    // Every script runs to its end; the run's result is the first failure,
    // so that whoever runs scripts can tell a failed one from a good one.
    // A file that cannot be read ends the run.
    int failed = 0;
    for (const std::string& script : m_arguments)
        if (const int error = ProcessScript(script, failed))
            return failed != 0 ? failed : error;
    return failed;
}

void CNUVCmdCmd::BuildRLCommands()
{
    PromptState& state = Prompt();
    state.commands.entries.clear();
    try {
        FillRLArguments(std::string(), state.commands.entries, state.fileNames);
    } catch (...) {
        LogCaught(llError, NUV_SITE);
    }
    state.commands.Start("");
}

void CNUVCmdCmd::PreserveCommonCLOptions()
{
    m_savedCommonOptions.ClearOptionsState();
    CNUVCommandOptions& common = *m_core.CommonCLOptions();
    common.begin();
    while (const CNUVCommandOptionPtr option = common.next()) {
        if (!option->IsActive())
            continue;
        if (const CNUVCommandOptionPtr saved = m_savedCommonOptions.OptionByName(option->name()))
            ActivateLike(*saved, *option);
    }
}

void CNUVCmdCmd::RestoreCommonCLOptions()
{
    CNUVCommandOptions& common = *m_core.CommonCLOptions();
    common.ClearOptionsState();
    m_savedCommonOptions.begin();
    while (const CNUVCommandOptionPtr saved = m_savedCommonOptions.next()) {
        if (!saved->IsActive())
            continue;
        const CNUVCommandOptionPtr option = common.OptionByName(saved->name());
        if (option && !option->IsActive())
            ActivateLike(*option, *saved);
    }
}

int CNUVCmdCmd::ParseCommandLine()
{
    std::vector<std::string> words = SplitWords(m_currentLine);
    if (words.empty())
        words.emplace_back();
    m_currentCommand = m_commands.CommandByName(words.front());
    if (!m_currentCommand) {
        NUV_LOG(llError, _("Unknown command '%s'."), words.front().c_str());
        return kUsageError;
    }
    CNUVCommand& command = *m_currentCommand;
    command.Clear();
    m_commandOptions.Assign(command.Options());

    // Common options answer with their letter, the command's with 0; the
    // table's names stay valid while the option sets hold the options.
    CNUVCommandOptions& common = *m_core.CommonCLOptions();
    std::vector<option> table;
    for (CNUVCommandOptions* set : {&common, &m_commandOptions}) {
        set->begin();
        while (const CNUVCommandOptionPtr entry = set->next())
            table.push_back({entry->name().c_str(), entry->hasArgument(), nullptr,
                             set == &common ? entry->ident() : 0});
    }
    table.push_back({nullptr, 0, nullptr, 0});

    // The C library's parser names the program by the first entry.
    std::vector<std::string> args{"./" + m_core.ApplicationName()};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    optind = 0;
    for (;;) {
        int index = -1;
        const int found = getopt_long_only(argc, argv.data(), "", table.data(), &index);
        if (found == -1)
            break;
        switch (found) {
        case 'V':
            std::cout << NUV_FMT(_("Version %s"), m_core.HostModuleInfo()->version) << "\n";
            break;
        case 't':
            ShowInternalInfo(m_core, std::cout);
            break;
        case '?': {
            // Also "--help": the usage instead of the command. The parser
            // names the option only when it took it.
            command.ShowUsage();
            m_currentCommand.reset();
            const bool help = index >= 0 && std::strcmp(table[static_cast<size_t>(index)].name,
                                                        "help") == 0;
            return help ? 0 : kUsageError;
        }
        default: {
            // The command's options, "--force" and "--verbose" among the
            // common ones, and those without a letter of their own.
            const char* name = index >= 0 ? table[static_cast<size_t>(index)].name : "";
            CNUVCommandOptionPtr chosen = common.OptionByName(name);
            if (!chosen)
                chosen = m_commandOptions.OptionByName(name);
            if (!chosen) {
                NUV_LOG(llError, _("Unknown option '%s'."), name);
                return kUsageError;
            }
            if (optarg != nullptr)
                chosen->SetActive(optarg);
            else
                chosen->SetActive();
        }
        }
    }
    // The parser has moved the words that are no options behind the
    // options; the first of them is the command's name.
    for (int i = optind + 1; i < argc; ++i)
        command.AddArgument(argv[static_cast<size_t>(i)]);
    return 0;
}

int CNUVCmdCmd::RunLine()
{
    RestoreCommonCLOptions();
    const int parsed = ParseCommandLine();
    if (parsed != 0 || !m_currentCommand)
        return parsed;
    m_core.OnBeforeCommand();
    return m_currentCommand->Run();
}

void CNUVCmdCmd::EndLine()
{
    m_core.SetSigIntMode(asmInterrupt);
    m_core.OnAfterCommand();
}

int CNUVCmdCmd::ProcessScript(const std::string& path, int& failed)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file)
        return ScriptUnreadable(path);
    char* buffer = nullptr;
    size_t capacity = 0;
    const std::unique_ptr<char*, void (*)(char**)> release(&buffer,
                                                           [](char** held) { std::free(*held); });
    ssize_t length = 0;
    while ((length = getline(&buffer, &capacity, file.get())) >= 0) {
        std::string line(buffer, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        // A script written on another system ends its lines with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (line[0] == '#') {
            std::cout << line << "\n";
            continue;
        }
        m_currentLine = line;
        try {
            const int result = RunLine();
            if (failed == 0)
                failed = result;
        } catch (const ENUVSigIntError&) {
            m_core.SetSigIntMode(asmInterrupt);
            NUV_LOG(llWarning, _("Script processing stopped by user."));
            m_core.OnAfterCommand();
            throw;
        } catch (...) {
            m_core.SetSigIntMode(asmInterrupt);
            NUV_LOG(llWarning, _("Script processing stopped on error."));
            m_core.OnAfterCommand();
            throw;
        }
        EndLine();
    }
    // A directory opens, and its first read fails.
    if (std::ferror(file.get()))
        return ScriptUnreadable(path);
    return 0;
}

bool CNUVCmdCmd::NextCmdLine()
{
    PromptState& state = Prompt();
    state.inputEnded = false;
    state.core = &m_core;
    char* read = Readline().readline(m_fromGui ? "" : "> ");
    state.core = nullptr;
    const std::unique_ptr<char, void (*)(void*)> line(read, &std::free);

    const std::string text = line ? stripwhite(line.get()) : "";
    m_inputEnded = !line || (state.inputEnded && text.empty());
    if (m_inputEnded) {
        std::cout << "\n" << std::flush;
        return false;
    }
    if (text.empty())
        return false;
    if (text != m_currentLine) {
        Readline().add_history(text.c_str());
        m_currentLine = text;
    }
    return true;
}

int CNUVCmdCmd::ProcessCmdLine()
{
    m_fromGui = OptionIsActive("from-gui");
    // Only a prompt loads readline; its callbacks are set before its first line.
    const CNUVReadline& rl = Readline();
    *rl.rl_readline_name = Prompt().readlineName.c_str();
    *rl.rl_event_hook = _rl_event_hook_func;
    *rl.rl_attempted_completion_function = _rl_completion;
    *rl.rl_completer_quote_characters = "\"'";
    const std::string history = m_core.NUVSubdir() + "/" + m_core.ApplicationName() + ".history";
    rl.using_history();
    rl.read_history(history.c_str());

    int result = 0;
    for (;;) {
        if (!NextCmdLine()) {
            if (m_core.IfSigInt()) {
                NUV_LOG(llWarning, _("Ctrl-C is pressed."));
                NUV_LOG(llWarning, _("Command line processing stopped by user."));
                result = 110;
                break;
            }
            if (m_core.IfSigTerm()) {
                result = 110;
                break;
            }
            // A pipe, a file or a terminal that has hung up gives nothing
            // more; a terminal's user may go on after Ctrl-D.
            if (m_inputEnded &&
                !isatty(fileno(*rl.rl_instream != nullptr ? *rl.rl_instream : stdin)))
                break;
            continue;
        }
        if (m_fromGui)
            std::cout << "--BEGIN" << std::endl;
        if (m_currentLine == kExit) {
            if (m_fromGui)
                std::cout << "--END" << std::endl;
            break;
        }
        try {
            RunLine();
        } catch (const ENUVSigIntError&) {
            // Ctrl-C at one of the command's questions: back to the prompt.
        } catch (...) {
            LogCaught(llError, NUV_SITE);
        }
        EndLine();
        if (m_fromGui)
            std::cout << "--END" << std::endl;
    }
    rl.write_history(history.c_str());
    rl.clear_history();
    return result;
}

// ---------------------------------------------------------------------------
// Readline's callbacks

char* stripwhite(char* s)
{
    while (IsBlank(*s))
        ++s;
    if (*s == '\0')
        return s;
    char* last = s + std::strlen(s) - 1;
    while (last > s && IsBlank(*last))
        --last;
    last[1] = '\0';
    return s;
}

int _rl_event_hook_func()
{
    PromptState& state = Prompt();
    const bool interrupted = pLogProvider != nullptr && pLogProvider->sigInt.load();
    // With an event hook readline keeps waiting through a termination signal
    // that it would otherwise end the line for.
    const bool terminated = state.core != nullptr && state.core->IfSigTerm();
    const CNUVReadline& rl = Readline();
    if (interrupted || terminated) {
        rl.rl_free_line_state();
        rl.rl_delete_text(0, *rl.rl_end);
        *rl.rl_point = *rl.rl_end = 0;
        *rl.rl_done = 1;
    } else if (NonTerminalInputEnded()) {
        state.inputEnded = true;
        *rl.rl_done = 1;
    }
    return 0;
}

char** _rl_completion(const char* text, int /*start*/, int end)
{
    PromptState& state = Prompt();
    // Nothing may leave a callback: it would unwind through readline.
    try {
        state.command.clear();
        state.option.clear();
        state.takesValue = false;

        // The words left of the cursor: the first complete one names the
        // command, the last complete one that begins with "-" is the option
        // word; a word followed by "=" waits for its value.
        const CNUVReadline& rl = Readline();
        const char* line = *rl.rl_line_buffer;
        const int stop = std::min(end, *rl.rl_end);
        bool haveCommand = false;
        bool lastIsOption = false;
        int i = 0;
        while (i < stop) {
            while (i < stop && IsBlank(line[i]))
                ++i;
            if (i >= stop)
                break;
            const int start = i;
            const bool isOption = line[i] == '-';
            while (i < stop && !IsBlank(line[i]) && line[i] != '=')
                ++i;
            lastIsOption = isOption;
            if (i >= stop)
                break;
            const std::string word(line + start, static_cast<size_t>(i - start));
            if (!haveCommand) {
                state.command = word;
                haveCommand = true;
            } else if (isOption) {
                state.option = word;
            }
            if (line[i] == '=') {
                ++i;
                lastIsOption = false;
            }
        }

        char** matches = nullptr;
        if (!haveCommand)
            matches = rl.rl_completion_matches(text, _rl_command_generator);
        else if (lastIsOption)
            matches = rl.rl_completion_matches(text, _rl_option_generator);
        else
            matches = rl.rl_completion_matches(text, _rl_args_generator);
        *rl.rl_attempted_completion_over = state.fileNames ? 0 : 1;
        *rl.rl_completion_append_character = state.takesValue ? '=' : ' ';
        return matches;
    } catch (...) {
        LogCaught(llError, NUV_SITE);
        *Readline().rl_attempted_completion_over = 1;
        return nullptr;
    }
}

char* _rl_command_generator(const char* text, int state)
{
    CandidateList& commands = Prompt().commands;
    if (state == 0)
        commands.Start(text);
    return Offer(commands.Next(text, false));
}

char* _rl_option_generator(const char* text, int state)
{
    PromptState& prompt = Prompt();
    CandidateList& options = prompt.options;
    try {
        if (state == 0) {
            if (prompt.core != nullptr) {
                options.entries.clear();
                if (const CNUVCommandPtr command = CompletedCommand(prompt))
                    command->FillRLOptions(options.entries);
            }
            options.Start(text);
        }
        const std::string* entry = options.Next(text, false);
        if (entry != nullptr && prompt.core != nullptr) {
            const std::string name = entry->compare(0, 2, "--") == 0 ? entry->substr(2) : *entry;
            CNUVCommandOptionPtr option = prompt.core->CommonCLOptions()->OptionByName(name);
            const CNUVCommandPtr command = CompletedCommand(prompt);
            if (!option && command)
                option = command->OptionByName(name);
            prompt.takesValue = option && option->hasArgument() != acNoArgument;
        }
        return Offer(entry);
    } catch (...) {
        LogCaught(llError, NUV_SITE);
        options.entries.clear();
        options.Start(text);
        return nullptr;
    }
}

char* _rl_args_generator(const char* text, int state)
{
    PromptState& prompt = Prompt();
    CandidateList& arguments = prompt.arguments;
    try {
        if (state == 0) {
            if (prompt.core != nullptr) {
                arguments.entries.clear();
                try {
                    if (const CNUVCommandPtr command = CompletedCommand(prompt))
                        command->FillRLArguments(prompt.option, arguments.entries,
                                                 prompt.fileNames);
                } catch (...) {
                    // What was collected before the failure is offered.
                    LogCaught(llError, NUV_SITE);
                }
                for (std::string& entry : arguments.entries)
                    entry = Quote(entry, false);
            }
            arguments.Start(text);
        }
        return Offer(arguments.Next(text, true));
    } catch (...) {
        LogCaught(llError, NUV_SITE);
        arguments.entries.clear();
        arguments.Start(text);
        return nullptr;
    }
}

} // namespace NUV
