// The client tool's application object.
#include "nuv-client.h"

#include <map>
#include <string>

#include "INUVCore.h"
#include "NUVCommonCommands.h"
#include "NUVCoreUtils.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVModuleInfo.h"

using namespace NUV;

namespace {

// The exit code of a login refused before the interactive prompt.
constexpr int kLoginRefused = 110;

} // namespace

CNUVClient::CNUVClient()
{
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    log.dest = ldStdErr | ldCsvLog;
    // The daemon's error texts reach the tool's messages as they came, from
    // before its Kerberos authentication too: the user reads them whole,
    // the log file gets them as no line of their own.
    log.fileLinesEscaped = true;
    m_name = "nuv-client";
    m_core->SetApplicationName(m_name);
    try {
        m_logFile = m_core->NUVSubdir() + "/" + m_name + ".log";
    } catch (...) {
        // A user without a usable home still gets the tool, logging to
        // standard error (or to "--log-file").
        LogCaught(llWarning, NUV_SITE);
    }
    m_description = _("Lumra Linux Directory client tool");
    m_detectServer = true;
    UseHelpCommand();
    UseCmdCommand();
    UseStatusCommand();
    CNUVCommandOptions& common = *m_core->CommonCLOptions();
    common.Remove("forget-admin");
    common.Remove("paranoid");
    UseCommonCommand(*m_core, "internal-info");
    m_core->UseSigInt();
}

void CNUVClient::LoadSettings() {}

int CNUVClient::Init()
{
    m_core->InitPlugins("client");
    // The client's configurators answer "client" only; "server" is for
    // those of the host's server part.
    m_core->UseConfigurators("client");
    m_core->UseConfigurators("server");
    m_core->UseInterface("nuv-config", "client");
    m_core->UseInterface("ldap", "client");
    m_core->UseInterface("nuv-rpc", "admin");
    m_core->UseInterface("kadmin", "client");
    return 0;
}

int CNUVClient::Exec()
{
    if (m_currentCommand && m_currentCommand->name() == "cmd") {
        // The command line's password file and flags serve this login too.
        m_core->OnBeforeCommand();
        const std::string admin = m_core->admin().empty() ? kDefaultAdmin : m_core->admin();
        if (!LoginAdmin(*m_core, admin))
            return kLoginRefused;
    }
    return CNUVApplication::Exec();
}

void CNUVClient::OnParseCommandLine()
{
    // Most of the tool's commands come with the client plug-in: a command
    // the tool does not know may only mean that the plug-in is missing.
    if (m_currentCommand || m_argc <= 1)
        return;
    std::map<std::string, std::string> plugins;
    m_core->EnumerateModules(mkPlugin, plugins);
    if (plugins.empty())
        NUV_LOG(llError,
                _("No plug-in was loaded from '%s': the client commands (join, unjoin, start, "
                  "stop and the others) come with the client plug-in."),
                m_core->SettingsValue("NUV_PLUGINS_DIR").c_str());
}
