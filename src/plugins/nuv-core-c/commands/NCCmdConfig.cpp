// join, unjoin and the client configuration commands.
#include "NCCmdConfig.h"


#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "INUVConfig.h"
#include "INUVCore.h"
#include "NCHostKeys.h"
#include "NUVConsole.h"
#include "NUVConvert.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVException.h"
#include "NUVFileSystem.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "NUVPrincipalHelpers.h"
#include "NUVProcess.h"
#include "NUVStringList.h"
#include "NUVUtils.h"
#include "NUVValidator.h"

namespace NUV {

namespace {

// The mode name under which the client's configuration status is kept and its configure, install
// and uninstall operations run.
const char* const kClientMode = "client";
// The key in the client's saved status that unjoin reads to pick the stop warning.
const char* const kNetworkFsKey = "NETWORK_FS_TYPE";
// The options of every internal "stop" in this file: the single option "force", with an empty
// value.
const std::multimap<std::string, std::string> kForcedStop = {{"force", ""}};

// The question before a command that changes the host, in red.
bool AskInRed(const std::string& question)
{
    // The colour codes are part of the question text, so the colour is reset right after it and
    // before the answer is read.
    return AskYesNo(t_cmd(kServiceWarningColour) + question + t_dflt(), false);
}

// Each setting written into the main configuration file at once, then the
// settings read anew and the template variables made from them.
void WriteSettings(INUVCore& core, INUVConfig& config,
                   const std::vector<std::pair<std::string, std::string>>& settings)
{
    // An empty list means no write and also no reload of settings or templates; join passes one
    // when neither the server nor the host name changes.
    if (settings.empty())
        return;
    for (const auto& setting : settings)
        config.UpdateConfigFileParam(setting.first, setting.second);
    // The reload runs once, after the last write, so the core sees all the new values together;
    // the templates are then rebuilt from them.
    core.LoadSettings();
    config.RecreateTemplatesMap();
}

// The shipped template of the main configuration file in its place, which
// everyone may read.
void PutTemplateSettings(INUVCore& core)
{
    const std::string settings = core.SettingsValue("NUV_CFG");
    CopyFile(core.SettingsValue("NUV_CFG_TEMPL_DIR") + "/nuv.conf", settings);
    // The mode 0644 is set explicitly after the copy, rather than left to whatever mode the copy
    // produced.
    Chmod(settings, 0644, false);
}

// The main configuration file's text; empty when there is none.
std::string ReadSettingsText(INUVCore& core)
{
    // Opened in binary mode, so a failed join can write the text back byte for byte; a missing
    // file leaves the stream failed, rdbuf yields nothing and the result is empty.
    std::ifstream in(core.SettingsValue("NUV_CFG"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stops a started client before its configuration changes under it; what
// the stop achieved is its own business.
void StopIfStarted(INUVCore& core, INUVConfig& config)
{
    // The client's status entry is what marks a started client here; a host without it has its
    // configuration changed without any stop.
    if (config.IsConfigStatusExist(kClientMode))
        core.ExecNUVCommand("stop", "", kForcedStop);
}

// Throws ENUVError with the validator's text when `validator` refuses
// `value`.
void Require(INUVCore& core, const char* validator, const std::string& value)
{
    // The validator is looked up by name on each call, and its error() text is the message for the
    // value it just refused.
    const CNUVValidatorPtr check = core.GetValidator(validator);
    if (!check->Validate(&value, nullptr, nullptr))
        throw ENUVError(check->error(), "");
}

// The text of the exception being handled; empty for one that is no
// standard exception.
std::string CaughtText()
{
    // The bare throw rethrows the exception currently being handled, so this may only be called
    // from inside a catch block, as RemoveHost does.
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "";
    }
}

} // namespace

// ---------------------------------------------------------------------------
// join

CNCCmdJoin::CNCCmdJoin(INUVCore& core)
    : CNCClientCmd(core, "join", _("Joins to the specified NUV domain."))
{
    // --hostname carries a value; the server name is the optional positional argument.
    AddOption("hostname", acRequiredArgument);
    m_argumentNecessity = acOptionalArgument;
    m_requiresRoot = true;
    m_independent = true;
}

int CNCCmdJoin::Execute()
{
    if (RefusedOnServer(_("You are trying to execute 'nuv-client join' command on machine with "
                          "nuv-server installed. This is prohibited. You should execute 'nuv-init' "
                          "commands instead.")))
        return kRefusedOnServer;

    // The server is chosen in this order: the argument; else the active server found for the
    // domain of this host's name; else the DOMAIN and SERVER settings, which must then be filled
    // in.
    std::string server = argument();
    std::string domain;
    if (server.empty()) {
        domain = HostDomain(m_core.hostName());
        // The lookup may leave server empty; that case falls through to the settings below.
        GetActiveNUVServerName(m_core, domain, server);
    }
    if (server.empty()) {
        domain = m_core.SettingsValue("DOMAIN");
        const std::string configured = m_core.SettingsValue("SERVER");
        // A value beginning with '#' counts as not configured, the same as an empty one.
        if (domain.empty() || domain[0] == '#' || configured.empty() || configured[0] == '#')
            throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Lumra Linux Directory is not configured.\nFill "
                                                  "config file '%s' correctly."),
                                    m_core.SettingsValue("NUV_CFG").c_str()),
                            "");
    } else {
        // Only the domain is taken from the parse; server keeps the full name as HostName returned
        // it.
        server = HostName(server);
        std::string host;
        std::string error;
        if (!ParseHostName(m_core, server, host, domain, &error))
            throw ENUVError(error, "");
    }
    // The check runs in every branch, so a domain taken from the host's own name or from the
    // settings is validated too.
    Require(m_core, "DomainName", domain);

    const bool named = OptionIsActive("hostname");
    const std::string hostName = named ? OptionByName("hostname")->argument() : m_core.hostName();
    // The name becomes this host's name for every later command: a name
    // that start would refuse must not get as far as the settings.
    if (named)
        Require(m_core, "HostName", hostName);
    // This machine's own name, compared with the chosen one: only a different name is written as
    // NUV_HOSTNAME.
    const std::string canonical = HostName("");
    if (hostName != canonical) {
        std::cout << t_cmd("32") << NUV_FMT(_("Resolved given NUV host name: %s"), hostName.c_str())
                  << t_dflt() << std::endl;
        std::cout << t_cmd("33")
                  << NUV_FMT(_("Given NUV host name '%s' differs from hostname '%s'"),
                             hostName.c_str(), canonical.c_str())
                  << t_dflt() << std::endl;
    } else {
        std::cout << t_cmd("32") << NUV_FMT(_("Resolved host name: %s"), hostName.c_str())
                  << t_dflt() << std::endl;
    }

    // In force mode there is no warning and no question; the join goes straight on.
    if (!m_core.IfForce()) {
        std::cout << t_cmd(kDomainWarningColour)
                  << NUV_FMT(_("CAUTION! NUV client will be joined to NUV domain %s."),
                             domain.c_str())
                  << std::endl
                  << t_dflt();
        const std::string joined = m_core.SettingsValue("DOMAIN");
        // Only a warning: joining a different domain still goes ahead once confirmed.
        if (m_core.IfConfigured() && joined != domain)
            std::cout << t_cmd("33")
                      << NUV_FMT(_("Client seems to be already joined to domain %s!"),
                                 joined.c_str())
                      << std::endl
                      << t_dflt();
        const std::string nfs =
            m_core.IfUseFS("nfs")
                ? _("Service nfs-common will be restarted.\nNFS directories will be remounted.")
                : "";
        // With an empty NFS text Confirmed prints no warning line, but the trigger
        // "StartingWarning" still fires.
        if (!Confirmed(kServiceWarningColour, nfs, "StartingWarning"))
            return kDeclined;
    }

    // What a failed join puts back.
    const std::string savedSettings = ReadSettingsText(m_core);
    // Read before any change, so the undo knows whether to re-apply an older configuration or to
    // remove the one the join made.
    const bool wasConfigured = m_core.IfConfigured();
    // changing is set only once the work has started, and stopped records that this join stopped a
    // running client, so the undo can mark CLIENT_ON as 0.
    bool changing = false;
    bool stopped = false;
    const int result = Guarded([&] {
        changing = true;
        if (m_core.IfClientOn()) {
            stopped = true;
            m_core.ExecNUVCommand("stop", "", kForcedStop);
        }
        std::vector<std::pair<std::string, std::string>> settings;
        // Without a server from the argument or the lookup, DOMAIN and SERVER already come from
        // the settings and are not rewritten.
        if (!server.empty())
            settings = {{"DOMAIN", domain}, {"SERVER", server}};
        if (hostName != canonical)
            settings.emplace_back("NUV_HOSTNAME", hostName);
        WriteSettings(m_core, *RequireConfig(m_core), settings);
        // Configure runs after the reload inside WriteSettings, so the system files are made from
        // the new settings.
        m_core.OperationConfig(kClientMode, "configure");
        // The start's result is the join's: a non-zero code from it also leads to the undo below.
        return m_core.ExecNUVCommand("start", "", {{"update-keytab", ""}, {"from-installer", ""}});
    });
    // Any non-zero result of the work, returned or thrown, puts the saved configuration back; a
    // refusal or a decline returns earlier and never gets here.
    if (result != 0 && changing)
        UndoFailedJoin(domain, savedSettings, wasConfigured, stopped);
    return result;
}

void CNCCmdJoin::UndoFailedJoin(const std::string& domain, const std::string& settings,
                                bool wasConfigured, bool stopped)
{
    try {
        const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
        // Uninstall and key removal must run before the old settings text is written back and
        // loaded, while the join's settings are still the current ones.
        if (!wasConfigured) {
            // Under the settings of the join: its realm and host name.
            m_core.OperationConfig(kClientMode, "uninstall");
            RemoveHostKeys(m_core, m_core.SettingsValue("NUV_COMMON_KEYTAB"), m_core.hostName());
            // The daemon's keytab holds nothing but this host's key, as for
            // unjoin.
            RemoveFile(m_core.SettingsValue("SERVER_KEYTAB"));
        }
        const std::string file = m_core.SettingsValue("NUV_CFG");
        // A false result is reported as a failure to open the file and ends the undo in the catch
        // below.
        if (!config->PutConfigFileText(file, settings))
            throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to open file '%s'."), file.c_str()), "");
        // A client that the join stopped is recorded as off, so the restored settings match its
        // stopped state.
        if (stopped)
            config->UpdateConfigFileParam("CLIENT_ON", "0");
        // Settings and templates are reloaded from the restored text before configure runs, in the
        // same order as in WriteSettings.
        m_core.LoadSettings();
        config->RecreateTemplatesMap();
        // Only a host that was configured before gets its system files made again from its old
        // settings; the client is not started again.
        if (wasConfigured)
            m_core.OperationConfig(kClientMode, "configure");
        NUV_LOG(llWarning,
                _("Failed to join NUV domain %s.\nThe configuration changed by the join is restored."),
                domain.c_str());
    } catch (...) {
        LogCaught(llError, NUV_SITE);
        NUV_LOG(llError, _("Failed to restore the configuration changed by the join."));
    }
}

void CNCCmdJoin::ShowUsage() const
{
    WriteUsage(_("nuv-client join kdc_name [--hostname=hostname]"),
               _(" --hostname       - NUV client hostname."));
}

// ---------------------------------------------------------------------------
// unjoin

CNCCmdUnjoin::CNCCmdUnjoin(INUVCore& core)
    : CNCClientCmd(core, "unjoin", _("Unjoins from NUV domain."))
{
    AddOption("unconnected");
    m_requiresRoot = true;
}

int CNCCmdUnjoin::Execute()
{
    if (RefusedOnServer(_("You are trying to execute 'nuv-client unjoin' command on machine with "
                          "nuv-server installed. This is prohibited. You should execute 'nuv-init' "
                          "commands instead.")))
        return kRefusedOnServer;
    const bool unconnected = OptionIsActive("unconnected");
    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);

    // Without a connection to the domain "--unconnected" lets the host go
    // all the same: every failure up to the removal is only logged.
    const auto tolerated = [&] {
        if (!unconnected)
            throw;
        LogCaught(llError, NUV_SITE);
    };
    // status stays empty when it could not be loaded; status[kNetworkFsKey] then gives an empty
    // string, and the stop warning names no network file system.
    std::map<std::string, std::string> status;
    // domain and host stay null when the step that makes them was never reached; the removal below
    // checks for that.
    std::unique_ptr<CNUVDomain> domain;
    std::unique_ptr<CNUVHost> host;
    try {
        // A throw skips the rest of this block: a failed login, for example, leaves domain and
        // host null, so with --unconnected no directory entry is removed but the local unjoin
        // still goes on.
        m_core.CheckNameResolution();
        if (!config->IsConfigStatusExist(kClientMode))
            throw ENUVError(_("NUV client must be started for this command!"), "");
        config->LoadConfigStatus(kClientMode, status);
        const auto conn =
            std::make_shared<CNUVConnection>(m_core, NUVAuthAdminPassword, kHostAdminFlags);
        LoginHostAdmin(m_core, conn);
        domain = std::make_unique<CNUVDomain>(conn);
        if (!domain->Get("", 0, false))
            throw ENUVError(NUV_CORE_TEXT("Lumra Linux Directory database is not initialized.\n"
                                          "Run 'nuv-init init' command or restore from backup."),
                            "");
        host = std::make_unique<CNUVHost>(conn);
        if (!host->Get(m_core.hostName(), 0, false))
            return 109;
        // host is already set when this throws, so with --unconnected the removal below is still
        // attempted when IsValid holds.
        host->CheckRemoval(false);
    } catch (...) {
        tolerated();
    }

    if (!m_core.IfForce()) {
        std::cout << t_cmd(kDomainWarningColour)
                  << NUV_FMT(_("CAUTION! NUV client will be unjoined from NUV domain %s."),
                             m_core.SettingsValue("DOMAIN").c_str())
                  << std::endl
                  << t_dflt();
        if (!Confirmed(kServiceWarningColour, ServicesStopWarning(status[kNetworkFsKey]), nullptr))
            return kDeclined;
    }

    return Guarded([&] {
        // A host that could not be read is not removed: there is nothing
        // loaded to remove.
        if (domain && host && host->IsValid()) {
            try {
                // A failed removal ends the work without --unconnected, and Guarded then turns it
                // into the result before anything local has changed.
                RemoveHost(*domain, *host);
            } catch (...) {
                tolerated();
            }
        }
        // The stop's result becomes unjoin's result, yet the uninstall and the removals after it
        // run whatever the stop returned.
        const int stopped = m_core.ExecNUVCommand("stop", "", kForcedStop);
        m_core.OperationConfig(kClientMode, "uninstall");
        // The system keytab may hold keys the host keeps for itself (another
        // realm's, another name's): only this host's go. A keytab that cannot
        // be read stays as it is.
        try {
            RemoveHostKeys(m_core, m_core.SettingsValue("NUV_COMMON_KEYTAB"), m_core.hostName());
        } catch (...) {
            LogCaught(llError, NUV_SITE);
        }
        // The daemon's keytab is removed whole, unlike the system keytab above.
        RemoveFile(m_core.SettingsValue("SERVER_KEYTAB"));
        // The shipped settings come last, after the keys were removed while the old realm and host
        // name were still loaded.
        PutTemplateSettings(m_core);
        return stopped;
    });
}

void CNCCmdUnjoin::RemoveHost(CNUVDomain& domain, CNUVHost& host)
{
    // The name is copied before Remove, for the error text and for the service check below.
    const std::string name = host.name();
    try {
        host.Remove(false);
    } catch (...) {
        // Any failure becomes one ENUVError that names the host, with the caught text as its
        // second argument; an exception that is not a standard one gives an empty text there.
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Failed to remove object %s %s. %s"),
                                NUV_CORE_TEXT("host"), ObjectReference(name).c_str(),
                                NUV_CORE_TEXT("Action cancelled.")),
                        CaughtText());
    }

    // The host's services stay: they may be wanted elsewhere.
    nuv_string_list services;
    domain.EnumerateServices(services);
    // The host's own principal is not reported as a leftover service.
    const std::string own = HostPrincipal(name);
    const CNUVValidatorPtr check = m_core.GetValidator("ServiceName");
    nuv_string_list left;
    for (const std::string& service : services) {
        if (service == own)
            continue;
        std::map<std::string, std::string> parts;
        // A service counts as this host's when the validator accepts it and its host and domain
        // parts, joined with no separator, equal the host's name exactly: host "a" and domain "b"
        // give "ab".
        if (check->Validate(&service, nullptr, &parts) && parts["host"] + parts["domain"] == name)
            left.push_back(service);
    }
    // Nothing is removed for these services; they are only named in a single warning.
    if (!left.empty())
        NUV_LOG(llWarning,
                _("The following services are registered on this host:\n%s.\nThey will remain in "
                  "the database. Delete them manually if needed."),
                listToStr(left).c_str());
}

void CNCCmdUnjoin::ShowUsage() const
{
    WriteUsage(_("nuv-client unjoin"), _(" --unconnected - force unjoin if no connection to PDC."));
}

// ---------------------------------------------------------------------------
// commit-config

CNCCmdCommitConfig::CNCCmdCommitConfig(INUVCore& core)
    : CNCClientCmd(core, "commit-config",
                   NUV_FMT(_("Alters system configuration files according settings in '%s'."),
                           core.SettingsValue("NUV_CFG").c_str()))
{
    AddOption("update-keytab");
    m_requiresRoot = true;
}

int CNCCmdCommitConfig::Execute()
{
    // This runs outside Guarded, so a failure here is not turned into a result by it.
    m_core.CheckNameResolution();
    if (!m_core.IfForce() &&
        !Confirmed(kServiceWarningColour, ServicesStartWarning(m_core), nullptr))
        return kDeclined;

    return Guarded([&] {
        // Whether the client was started is read before configure runs; services are restarted
        // only for a started client.
        const bool started = RequireConfig(m_core)->IsConfigStatusExist(kClientMode);
        m_core.OperationConfig(kClientMode, "configure");
        UpdateSystemKeytab(m_core, *this);
        if (started) {
            if (m_core.IfUseFS("nfs"))
                ManageService("nfs-client.target", nsoRestart, false);
            // sssd is stopped and started as two steps, after the NFS client when NFS is used and
            // before nuvd.
            ManageService("sssd", nsoStop, true);
            ManageService("sssd", nsoStart, true);
            ManageService("nuvd", nsoRestart, false);
        } else {
            std::cout << _("You need to invoke 'nuv-client start' command to enable NUV client.")
                      << std::endl;
        }
        // The result is 0 even when the client is not started; only the reminder is printed then.
        return 0;
    });
}

void CNCCmdCommitConfig::ShowUsage() const
{
    // Its explanation stands in place of the description.
    std::cout << _("nuv-client commit-config [--update-keytab] [--admin=priv_user_name]") << "\n"
              << NUV_FMT(_("Alters system configuration files according settings in '%s' and "
                           "'%s/*'. Restarts all necessary services (sssd). This command should be "
                           "invoked after changes in '/etc/nuv/nuv.conf' and "
                           "'/etc/nuv/config-templates/*' files.\nIf '--update-keytab' option "
                           "specified - keys for 'host' and 'nfs' principals are updated in "
                           "'/etc/krb5.keytab' file. In this case authentication is required as NUV "
                           "administrator or privileged user with 'host-adder' capability.\nIn "
                           "force mode the privileged user name should be specified by '--admin' "
                           "option."),
                         m_core.SettingsValue("NUV_CFG").c_str(),
                         m_core.SettingsValue("NUV_CFG_DIR").c_str())
              << "\n"
              << std::endl;
}

// ---------------------------------------------------------------------------
// reset-config

CNCCmdResetConfig::CNCCmdResetConfig(INUVCore& core)
    : CNCClientCmd(core, "reset-config",
                   NUV_FMT(_("Creates/refreshes '%s' configuration directory."),
                           core.SettingsValue("NUV_CFG_ROOT_DIR").c_str()))
{
    AddOption("from-server");
    m_requiresRoot = true;
    m_independent = true;
}

int CNCCmdResetConfig::Execute()
{
    if (RefusedOnServer(_("You are trying to execute 'nuv-client reset-config' command on machine "
                          "with nuv-server installed. This is prohibited. You should execute "
                          "'nuv-init reset-config' command instead.")))
        return kRefusedOnServer;
    // --from-server skips the question just as force mode does; otherwise a no leaves every file
    // as it is and gives kDeclined.
    if (!m_core.IfForce() && !OptionIsActive("from-server") &&
        !AskInRed(_("CAUTION! The 'reset-config' command will destroy all config data in /etc/nuv "
                    "directory and restore default settings (from "
                    "/usr/share/nuv/config-templates).\nAfter this you will need to edit "
                    "/etc/nuv/nuv.conf file and to invoke 'nuv-client commit-config' command to "
                    "propagate changes to the system.\nAre you SURE to PROCEED?")))
        return kDeclined;

    return Guarded([&] {
        // A started client is stopped before install replaces its configuration, and the shipped
        // settings are put in place after the install.
        StopIfStarted(m_core, *RequireConfig(m_core));
        m_core.OperationConfig(kClientMode, "install");
        PutTemplateSettings(m_core);
        return 0;
    });
}

void CNCCmdResetConfig::ShowUsage() const
{
    WriteUsage(_("nuv-client reset-config"),
               _("All previously modified configuration data will be lost."));
}

// ---------------------------------------------------------------------------
// uninstall-config

CNCCmdUninstallConfig::CNCCmdUninstallConfig(INUVCore& core)
    : CNCClientCmd(core, "uninstall-config",
                   _("Restores original system configuration files (before NUV installation)."))
{
    AddOption("purge");
    AddOption("from-installer");
    m_requiresRoot = true;
}

int CNCCmdUninstallConfig::Execute()
{
    // --from-installer skips the refusal on a server host, so the installer can run this there
    // too.
    if (!OptionIsActive("from-installer") &&
        RefusedOnServer(_("You are trying to execute 'nuv-client uninstall-config' command on "
                          "machine with nuv-server installed. This is prohibited. You should "
                          "execute 'nuv-init uninstall-config' command instead.")))
        return kRefusedOnServer;

    bool purge = OptionIsActive("purge");
    const std::string directory = m_core.SettingsValue("NUV_CFG_ROOT_DIR");
    // The purge removes whatever the setting names, with all below it.
    if (purge) {
        // The path is validated and "/" refused before any question: a NUV_CFG_ROOT_DIR of "/"
        // throws even in force mode.
        Require(m_core, "Path", directory);
        if (directory == "/")
            throw ENUVError(NUV_FMT(_("Directory '%s' can't be purged."), directory.c_str()), "");
    }

    if (!m_core.IfForce() &&
        !AskInRed(_("CAUTION! This command will uninstall all changes in system configuration "
                    "files made by Lumra Linux Directory.\nNOTE, that this command does not "
                    "disconnect the machine from the domain. You should have invoked the command "
                    "first:\n'nuv-client stop'")))
        return kDeclined;
    // In force mode the purge asked for by option happens without a second question; otherwise
    // answering no to it still runs the uninstall, only without the removal.
    if (!m_core.IfForce() && purge)
        purge = AskYesNo(NUV_FMT(_("Do you want to purge '%s' directory?"), directory.c_str()),
                         false);

    return Guarded([&] {
        StopIfStarted(m_core, *RequireConfig(m_core));
        m_core.OperationConfig(kClientMode, "uninstall");
        // The lambda captures purge by reference, so it sees the value after the answer above.
        if (purge)
            RemoveDir(directory, true);
        return 0;
    });
}

void CNCCmdUninstallConfig::ShowUsage() const
{
    WriteUsage(_("nuv-client uninstall-config [--purge]"),
               _("'--purge' option forces '/etc/nuv' directory removal."));
}

} // namespace NUV
