// The program frame: start-up of the core, the command line, the run of the
// command and the exit codes.
#include "NUVApplication.h"

#include <getopt.h>
#include <libintl.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "INUVCore.h"
#include "NUVCommonCommands.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVModuleInfo.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

constexpr int kUsageError = 112;
constexpr int kLoginFailed = 113;
constexpr unsigned int kMaxLogLevel = llTrace;

// The parse results of ParseCommandLine.
enum ParseResult : int {
    prNoCommand = 0,
    prCommand = 1,
    prAnswered = 2,
    prUsage = 3,
};

// The option when the set holds it and it was given.
CNUVCommandOptionPtr ActiveOption(CNUVCommandOptions& options, const std::string& name)
{
    CNUVCommandOptionPtr option = options.OptionByName(name);
    return option && option->IsActive() ? option : CNUVCommandOptionPtr();
}

void Activate(CNUVCommandOptions& options, const char* name)
{
    if (const CNUVCommandOptionPtr option = options.OptionByName(name))
        option->SetActive();
}

// Whether KRB5CCNAME names a credential cache file that exists. Kerberos PAM
// modules put the explicit "FILE:" form into a login's environment; other
// cache types are no files.
bool CredentialCacheFileExists()
{
    const char* variable = std::getenv("KRB5CCNAME");
    if (variable == nullptr)
        return false;
    std::string path = variable;
    const std::string filePrefix = "FILE:";
    if (path.compare(0, filePrefix.size(), filePrefix) == 0)
        path.erase(0, filePrefix.size());
    return !path.empty() && IsFileExist(path);
}

bool IsUsageOrVersion(const std::string& arg)
{
    return arg == "-?" || arg == "--help" || arg == "-V" || arg == "--version";
}

} // namespace

CNUVApplication::CNUVApplication() : m_core(AllocateCore()) {}

CNUVApplication::~CNUVApplication()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    // A plug-in's command and the options it made have their code in the
    // plug-in's library, which FreeCore closes: both go first.
    m_currentCommand.reset();
    m_options.Clear();
    RemoveCommonCommand("help", m_helpCommand);
    RemoveCommonCommand("cmd", m_cmdCommand);
    RemoveCommonCommand("status", m_statusCommand);
    FreeCore(m_core);
    NUV_TRACE("%p %s", static_cast<void*>(this), "}");
}

// ---------------------------------------------------------------------------
// Run

int CNUVApplication::Run(int argc, char** argv)
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    // Also the steps before the core is initialised: a program whose host
    // record is refused ends with an exit code, not with an abort.
    try {
        return Start(argc, argv);
    } catch (...) {
        return LogCaughtExitCode(NUV_SITE);
    }
}

int CNUVApplication::Start(int argc, char** argv)
{
    m_argc = argc;
    m_argv = argv;
    m_firstArgument = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    std::string commandLine = m_firstArgument;
    for (int i = 1; i < argc; ++i)
        commandLine.append(" ").append(argv[i]);

    m_core->SetHostModuleInfo(m_name, m_description);
    std::setlocale(LC_ALL, "");
    if (!m_name.empty())
        textdomain(m_name.c_str());
    if (m_usageNeedsNoCore && argc > 1 && IsUsageOrVersion(argv[1])) {
        ProcessCommonOption(argv[1]);
        return 0;
    }
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    log.OpenLog(m_name, m_logFile);

    InitCore(*m_core);
    LoadSettings();
    if (Init() != 0)
        throw ENUVError(_("Initialization error."), "");

    if (argc > 1 && ProcessCommonOption(argv[1]) == prAnswered)
        return 0;
    const int parsed = ParseCommandLine();

    ApplyLogOptions();
    log.OpenLog(m_name, m_logFile);
    NUV_LOG_FLAGS(llNotice, lfPid | lfFileOnly, "%s", commandLine.c_str());
    if (m_core->CommonCLOptions()->IsActive("no-colors"))
        UseTermColors(false);
    ChooseRpc();
    OnParseCommandLine();

    switch (parsed) {
    case prCommand:
        return Exec();
    case prAnswered:
        return 0;
    case prNoCommand:
        return SimpleExec();
    default:
        ShowUsage();
        return kUsageError;
    }
}

void CNUVApplication::ApplyLogOptions()
{
    CNUVCommandOptions& common = *m_core->CommonCLOptions();
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    if (const CNUVCommandOptionPtr level = ActiveOption(common, "log-level")) {
        log.level = static_cast<int>(std::min(level->uargument(), kMaxLogLevel));
        if (log.level >= llDebug && common.IsActive("verbose"))
            log.traceLocation = true;
    }
    if (const CNUVCommandOptionPtr dest = ActiveOption(common, "log-dest"))
        log.dest = dest->uargument() & 0xf;
    if (const CNUVCommandOptionPtr file = ActiveOption(common, "log-file"))
        m_logFile = file->argument();
}

// Without RPC every connection of the process works directly; with it, a
// program that asks is told when the domain's active server is not the
// configured one.
void CNUVApplication::ChooseRpc()
{
    if (m_core->CommonCLOptions()->IsActive("no-rpc") || m_core->SettingsValue("USE_RPC") != "1") {
        m_core->RemoveInterface("nuv-rpc");
        return;
    }
    if (!m_core->IfConfigured() || !m_detectServer)
        return;
    try {
        const std::string domain = m_core->domain();
        std::string server;
        if (GetActiveNUVServerName(*m_core, domain, server)) {
            if (m_core->CommonCLOptions()->IsActive("verbose"))
                NUV_LOG(llInfo, _("NUV server for domain '%s' detected on '%s'."), domain.c_str(),
                        server.c_str());
            if (!SameHostName(server, m_core->serverName()))
                NUV_LOG(llWarning,
                        _("Detected NUV server '%s' doesn't match with server '%s' in nuv.conf "
                          "file."),
                        server.c_str(), m_core->serverName().c_str());
        } else {
            NUV_LOG(llWarning, _("NUV server for domain '%s' not detected."), domain.c_str());
        }
    } catch (const std::exception& e) {
        NUV_LOG(llWarning, "%s", e.what());
    }
}

// ---------------------------------------------------------------------------
// The command line

int CNUVApplication::ParseCommandLine()
{
    if (m_argc <= 1)
        return m_commandOptional ? prNoCommand : prUsage;
    m_currentCommand = m_core->CLCommands()->CommandByName(m_argv[1]);
    if (!m_currentCommand) {
        NUV_LOG(llError, _("Unknown command '%s'."), m_argv[1]);
        return prUsage;
    }
    m_options.Assign(m_currentCommand->Options());

    // Common options first, so that their entries win a shared letter; the
    // command's own options exist in their long form only. The table's
    // names point into the options, which the sets hold during the parse.
    CNUVCommandOptions& common = *m_core->CommonCLOptions();
    std::string shortOptions;
    std::vector<option> table;
    common.begin();
    while (const CNUVCommandOptionPtr entry = common.next()) {
        table.push_back({entry->name().c_str(), entry->hasArgument(), nullptr, entry->ident()});
        if (entry->ident() == 0)
            continue;
        shortOptions += static_cast<char>(entry->ident());
        if (entry->hasArgument() == acRequiredArgument)
            shortOptions += ":";
        else if (entry->hasArgument() == acOptionalArgument)
            shortOptions += "::";
    }
    m_options.begin();
    while (const CNUVCommandOptionPtr entry = m_options.next())
        table.push_back({entry->name().c_str(), entry->hasArgument(), nullptr, entry->ident()});
    table.push_back({nullptr, 0, nullptr, 0});

    optind = 0;
    for (;;) {
        int index = -1;
        const int found =
            getopt_long(m_argc, m_argv, shortOptions.c_str(), table.data(), &index);
        if (found == -1)
            break;
        if (found == '?') {
            NUV_LOG(llError, _("Invalid usage of %s."), m_name.c_str());
            return prUsage;
        }
        const option* entry = nullptr;
        if (found == 0) {
            entry = &table[static_cast<size_t>(index)];
        } else {
            const auto match = std::find_if(table.begin(), table.end(),
                                            [found](const option& o) { return o.val == found; });
            if (match == table.end())
                continue;
            entry = &*match;
        }
        const std::string name = entry->name;
        const int answer = ProcessCommonOption(name);
        if (answer == prAnswered)
            return prAnswered;
        if (answer != 0)
            continue;
        CNUVCommandOptionPtr chosen = common.OptionByName(name);
        if (!chosen)
            chosen = m_options.OptionByName(name);
        if (!chosen)
            continue;
        if (optarg != nullptr)
            chosen->SetActive(optarg);
        else
            chosen->SetActive();
    }
    // The parser has moved every word that is no option behind the options;
    // the first of them is the command's name.
    for (int i = optind + 1; i < m_argc; ++i)
        m_currentCommand->AddArgument(m_argv[i]);
    return prCommand;
}

int CNUVApplication::ProcessCommonOption(const std::string& arg)
{
    CNUVCommandOptions& common = *m_core->CommonCLOptions();
    if (arg == "-V" || arg == "--version") {
        ShowVersionInfo();
        return prAnswered;
    }
    if (arg == "-?" || arg == "--help") {
        ShowUsage();
        return prAnswered;
    }
    if (arg == "-t" || arg == "--testparm") {
        TestParm();
        return prAnswered;
    }
    if (arg == "-f" || arg == "--force") {
        Activate(common, "force");
        return 1;
    }
    if (arg == "-v" || arg == "--verbose") {
        Activate(common, "verbose");
        return 1;
    }
    if (arg == "-c" || arg == "--cache") {
        Activate(common, "ccache");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Running

int CNUVApplication::Exec()
{
    if (!m_currentCommand)
        return 0;
    if (!m_currentCommand->IsIndependent())
        RequireConfigured(*m_core);
    m_core->OnBeforeCommand();
    // A host that is not configured yet has no realm or server to log in
    // to: an independent command that configures it (join) logs in itself
    // once it has, with the user that "--admin" names. So does a command
    // run "--unconnected", which goes on without the domain's servers: a
    // login that fails is only logged there.
    if ((m_core->IfConfigured() || !m_currentCommand->IsIndependent()) &&
        !m_currentCommand->OptionIsActive("unconnected") && !LoginIfAsked())
        return kLoginFailed;

    int result = 0;
    try {
        result = m_currentCommand->Run();
    } catch (...) {
        m_core->OnAfterCommand();
        m_core->SetSigIntMode(asmInterrupt);
        throw;
    }
    m_core->OnAfterCommand();
    m_core->SetSigIntMode(asmInterrupt);
    return result;
}

bool CNUVApplication::LoginIfAsked()
{
    CNUVCommandOptions& common = *m_core->CommonCLOptions();
    bool due = false;
    std::string user;
    if (const CNUVCommandOptionPtr admin = ActiveOption(common, "admin")) {
        user = admin->argument();
        due = true;
    }
    if (const CNUVCommandOptionPtr ccache = ActiveOption(common, "ccache")) {
        if (CredentialCacheFileExists()) {
            due = true;
        } else {
            // The core took the flag from the option before the command: a
            // login named by "--admin" would still insist on the cache.
            ccache->Clear();
            m_core->SetCCache(false);
            NUV_LOG(llWarning, _("Kerberos credential cache not defined or not exist."));
        }
    }
    return !due || LoginAdmin(*m_core, user);
}

int CNUVApplication::SimpleExec()
{
    ShowUsage();
    return 0;
}

void CNUVApplication::OnParseCommandLine() {}

// ---------------------------------------------------------------------------
// Reports

void CNUVApplication::ShowUsage()
{
    if (m_helpCommand == nullptr)
        return;
    m_helpCommand->Clear();
    m_helpCommand->Run();
}

void CNUVApplication::ShowVersionInfo()
{
    std::cout << NUV_FMT(_("Version %s"), m_core->HostModuleInfo()->version) << "\n";
}

void CNUVApplication::TestParm()
{
    ShowInternalInfo(*m_core, std::cout, [this] { ShowVersionInfo(); });
}

// ---------------------------------------------------------------------------
// The process

std::string CNUVApplication::name(bool initial) const
{
    if (initial)
        return m_firstArgument;
    return m_argv != nullptr && m_argv[0] != nullptr ? m_argv[0] : "";
}

void CNUVApplication::SetProcTitle(const std::string& title)
{
    if (m_argv == nullptr || m_argv[0] == nullptr)
        return;
    // The room the process started with; a later title never grows past it.
    static const size_t room = std::strlen(m_argv[0]);
    NUV_LOG(llDebug, "try to set title '%s' with len %d", title.c_str(), static_cast<int>(room));
    const size_t kept = std::min(room, title.size());
    std::memcpy(m_argv[0], title.data(), kept);
    std::memset(m_argv[0] + kept, 0, room - kept);
}

// ---------------------------------------------------------------------------
// Common commands

template <typename Command>
void CNUVApplication::AddCommonCommand(CNUVCommand*& added)
{
    if (added != nullptr)
        return;
    const auto command = std::make_shared<Command>(*m_core);
    m_core->CLCommands()->Add(command);
    added = command.get();
}

void CNUVApplication::UseHelpCommand() { AddCommonCommand<CNUVCmdHelp>(m_helpCommand); }
void CNUVApplication::UseStatusCommand() { AddCommonCommand<CNUVCmdStatus>(m_statusCommand); }
void CNUVApplication::UseCmdCommand() { AddCommonCommand<CNUVCmdCmd>(m_cmdCommand); }

// Only the frame's own command goes: another of that name stays.
void CNUVApplication::RemoveCommonCommand(const char* name, CNUVCommand* added)
{
    if (added == nullptr || m_core == nullptr)
        return;
    CNUVCommands& registry = *m_core->CLCommands();
    if (registry.CommandByName(name).get() == added)
        registry.Remove(name);
}

} // namespace NUV
