// The client's start, stop and restart.
#include "NCServiceCmds.h"

#include <iostream>
#include <map>
#include <string>

#include "INUVConfig.h"
#include "INUVCore.h"
#include "NCHostKeys.h"
#include "NUVCoreUtils.h"
#include "NUVException.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVProcess.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kClientMode = "client";
const char* const kNetworkFsKey = "NETWORK_FS_TYPE";

// The text after the usage line of "start" and "restart".
std::string StartExplanation()
{
    return _("All necessary services are restarted.\nIf '--update-keytab' option specified - keys "
             "for 'host' and 'nfs' principals are updated in '/etc/krb5.keytab' file. In this case "
             "authentication is required as NUV administrator or privileged user with 'host-adder' "
             "capability.\nIn force mode the privileged user name should be specified by '--admin' "
             "option.");
}

void ShowStatusAfter(INUVCore& core)
{
    std::cout << std::endl;
    core.ShowStatus(std::cout);
}

} // namespace

// ---------------------------------------------------------------------------
// start

CNCCmdStart::CNCCmdStart(INUVCore& core) : CNCClientCmd(core, "start", _("Enables NUV client."))
{
    AddOption("update-keytab");
    AddOption("from-installer");
    m_requiresRoot = true;
}

int CNCCmdStart::Execute()
{
    const bool fromInstaller = OptionIsActive("from-installer");
    if (m_core.IfClientOn() && !m_core.IfForce()) {
        NUV_LOG(llWarning, _("NUV client is already enabled."));
        return 0;
    }
    m_core.CheckNameResolution();
    if (!m_core.IfForce() && !fromInstaller) {
        if (!Confirmed(kServiceWarningColour, ServicesStartWarning(m_core), "StartingWarning"))
            return kDeclined;
    }

    const int result = Guarded([this] {
        const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
        config->UpdateConfigFileParam("CLIENT_ON", "1");
        m_core.OperationConfig(kClientMode, "on");
        UpdateSystemKeytab(m_core, *this);
        ManageService("sssd", nsoStop, true);
        ManageService("sssd", nsoStart, true);
        config->SaveConfigStatus(kClientMode);
        ManageService("nuvd", nsoEnable, false);
        ManageService("nuvd", nsoRestart, false);
        if (m_core.IfUseFS("nfs"))
            ManageService("nfs-client.target", nsoStart, false);
        m_core.TriggerAction("StartServices", kClientMode, this, nullptr);
        MountClientMountPoint(m_core, kClientMode);
        m_core.TriggerAction("Started", kClientMode, this, nullptr);
        ShowStatusAfter(m_core);
        return 0;
    });
    if (result != 0) {
        NUV_LOG(llNotice, _("Failed to start NUV client.\nNUV client will be disabled."));
        // Its own failures are logged by it; the start's result stands.
        try {
            m_core.ExecNUVCommand("stop", "", {{"force", ""}});
        } catch (...) {
            LogCaught(llError, NUV_SITE);
        }
    }
    return result;
}

void CNCCmdStart::ShowUsage() const
{
    WriteUsage(_("nuv-client start [--update-keytab] [--admin=priv_user_name]"),
               StartExplanation());
}

// ---------------------------------------------------------------------------
// stop

CNCCmdStop::CNCCmdStop(INUVCore& core) : CNCClientCmd(core, "stop", _("Disables NUV client."))
{
    AddOption("from-installer");
    m_requiresRoot = true;
    m_independent = true;
}

int CNCCmdStop::Execute()
{
    const bool fromInstaller = OptionIsActive("from-installer");
    if (!fromInstaller && !m_core.IfForce() &&
        RefusedOnServer(_("You are trying to execute 'nuv-client stop' command on machine with "
                          "nuv-server installed. This is prohibited. You should execute 'nuv-init "
                          "stop' command instead.")))
        return kRefusedOnServer;

    const std::shared_ptr<INUVConfig> config = RequireConfig(m_core);
    const bool started = config->IsConfigStatusExist(kClientMode);
    std::map<std::string, std::string> status;
    if (started)
        config->LoadConfigStatus(kClientMode, status);
    // The file system of the start, whatever the settings say now.
    const std::string networkFs = status[kNetworkFsKey];

    if (!m_core.IfForce()) {
        if (!started && !m_core.IfClientOn()) {
            std::cout << _("NUV client is not enabled.") << std::endl;
            return 0;
        }
        if (!Confirmed(kServiceWarningColour, ServicesStopWarning(networkFs), "StoppingWarning"))
            return kDeclined;
    }

    const int result = Guarded([&] {
        UmountClientMountPoint(m_core, kClientMode);
        m_core.OperationConfig(kClientMode, "off");
        m_core.TriggerAction("StopServices", kClientMode, this, nullptr);
        if (!m_core.IfServer()) {
            ManageService("nuvd", nsoStop, false);
            ManageService("nuvd", nsoDisable, true);
        }
        config->UpdateConfigFileParam("CLIENT_ON", "0");
        if (networkFs == "nfs")
            ManageService("nfs-client.target", nsoRestart, true);
        ManageService("sssd", nsoStop, false);
        m_core.TriggerAction("Stopped", kClientMode, this, nullptr);
        config->RemoveConfigStatus(kClientMode);
        return 0;
    });
    if (result != 0) {
        // Disabled all the same, so that the next start starts afresh.
        try {
            config->UpdateConfigFileParam("CLIENT_ON", "0");
            config->RemoveConfigStatus(kClientMode);
        } catch (...) {
            LogCaught(llError, NUV_SITE);
        }
    }
    ShowStatusAfter(m_core);
    return result;
}

void CNCCmdStop::ShowUsage() const
{
    WriteUsage(_("nuv-client stop"), _("Unnecessary services are stopped.\nThis leads to the fact "
                                       "that domain is inaccessible for the machine."));
}

// ---------------------------------------------------------------------------
// restart

CNCCmdRestart::CNCCmdRestart(INUVCore& core)
    : CNCClientCmd(core, "restart", _("Restarts NUV client."))
{
    AddOption("update-keytab");
    m_requiresRoot = true;
}

int CNCCmdRestart::Execute()
{
    std::multimap<std::string, std::string> options;
    if (m_core.IfForce())
        options.emplace("force", "");
    const std::string admin = m_core.admin();
    options.emplace("admin", admin.empty() ? "admin/admin" : admin);
    if (m_core.IfClientOn()) {
        // So that "stop" is not refused on a server host; "start" then asks
        // nothing either, the user having answered already.
        options.emplace("from-installer", "");
        if (m_core.ExecNUVCommand("stop", "", options) == kDeclined)
            return kDeclined;
    }
    // "stop" has no such option.
    if (OptionIsActive("update-keytab"))
        options.emplace("update-keytab", "");
    return m_core.ExecNUVCommand("start", "", options);
}

void CNCCmdRestart::ShowUsage() const
{
    WriteUsage(_("nuv-client restart [--update-keytab] [--admin=priv_user_name]"),
               StartExplanation());
}

} // namespace NUV
