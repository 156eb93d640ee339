// This host's computer entry and keys, and one service's keys in a keytab.
#include "NCHostKeys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "INUVCore.h"
#include "INUVKadm5Connection.h"
#include "NUVConsole.h"
#include "NUVCoreUtils.h"
#include "NUVDomain.h"
#include "NUVException.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVObjects.h"
#include "NUVPrincipalHelpers.h"
#include "NUVUser.h"
#include "NUVUtils.h"

namespace NUV {

namespace {

const char* const kAdministrator = "admin/admin";
const char* const kDomainComputers = "Domain Computers";

// Whether the keytab file at `path` holds an entry of `principal`. No file
// holds nothing. The daemon's keytab (`followLinks` false) counts only as a
// regular file: anything else there is for its writer to refuse.
bool KeytabHolds(INUVKadm5Connection& kadm, const std::string& path,
                 const std::string& principal, bool followLinks)
{
    struct stat st {};
    if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        if (errno == ENOENT)
            return false;
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Error stat '%s':%m"), path.c_str()), "");
    }
    if (!followLinks && !S_ISREG(st.st_mode))
        return false;
    return kadm.KeytabCheckPrincipal(path, principal);
}

} // namespace

void LoginHostAdmin(INUVCore& core, CNUVConnectionPtr conn)
{
    std::string user = core.admin();
    // The program frame did not log in before a command that configured
    // the host first: the user asked for is still the one "--admin" names.
    if (user.empty())
        if (const CNUVCommandOptionPtr admin = core.CommonCLOptions()->OptionByName("admin"))
            if (admin->IsActive())
                user = admin->argument();
    std::string password;
    const CSecretGuard wipe(password);
    if (!core.GetSecret(user, password, "")) {
        if (core.IfForce())
            throw ENUVError(
                NUV_FMT(NUV_CORE_TEXT("No password for user '%s' was found in password file or no "
                                      "--pass-file option was specified. In 'force' mode "
                                      "passwords should be transferred only via a password file."),
                        (user.empty() ? kAdministrator : user.c_str())),
                "");
        user = AskText(_("Enter user name to log in. A user should have capability to add new "
                         "host(s) to NUV database. Or press Enter to log in as NUV "
                         "administrator.\nUser"),
                       30);
    }

    // Named as the sessions name their users: with the default realm
    // written out, "admin/admin" is still the administrator and a user's
    // entry is found under the name without it. The login itself takes the
    // name as given, under which its password is stored.
    const std::string login = SessionUserName(core, user);
    if (login.empty() || login == kAdministrator) {
        core.LoginAdmin(user.empty() ? kAdministrator : user, NUVAuthAdminPassword, true);
        conn->Disconnect();
        conn->Connect(NUVAuthAdminPassword, kHostAdminFlags);
        return;
    }

    std::string name;
    std::string uid;
    if (!CNUVDomain(conn).ResolveUser(login, name, uid, true))
        throw ENUVError(NUV_FMT(NUV_CORE_TEXT("Object %s %s not found."), NUV_CORE_TEXT("user"),
                                ObjectReference(login).c_str()),
                        "");
    if (!LoginAdmin(core, user))
        return;
    conn->Disconnect();
    conn->Connect(NUVAuthAdminPassword, 0);
    CNUVUser account(conn);
    if (!account.Get(login, 3, false) ||
        (!account.IsAdm() && !account.IsAllHostAdder() && !account.IsHostAdder()))
        throw ENUVError(NUV_FMT(_("User '%s' has no capability to add host '%s' to NUV database."),
                                login.c_str(), core.hostName().c_str()),
                        "");
}

void UpdateSystemKeytab(INUVCore& core, CNUVCommand& command)
{
    auto conn = std::make_shared<CNUVConnection>(core, NUVAuthNone, kHostAdminFlags);
    if (!conn->Check(10, 2))
        throw ENUVError(NUV_CORE_TEXT("No connect to LDAP server or NUV database not initialized."),
                        "");
    const std::string host = core.hostName();
    std::string refusal;
    if (!core.ValidateValue("HostName", &host, nullptr, nullptr, &refusal))
        throw ENUVError(refusal, "");

    const std::string hostPrincipal = SvcPrincipal(core, "host", host, "");
    const std::string daemonPrincipal = SvcPrincipal(core, core.SettingsValue("NUVD_USER"), host, "");
    const std::string commonKeytab = core.SettingsValue("NUV_COMMON_KEYTAB");
    const std::string serverKeytab = core.SettingsValue("SERVER_KEYTAB");
    const std::string description = core.SettingsValue("DESCRIPTION");

    // A keytab that is missing, or lacks its principal, needs keys: the
    // daemon's keytab as much as the host's.
    const bool keysNeeded = command.OptionIsActive("update-keytab") ||
                            !KeytabHolds(*conn->kadm5(), commonKeytab, hostPrincipal, true) ||
                            !KeytabHolds(*conn->kadm5(), serverKeytab, daemonPrincipal, false);
    bool descriptionChanged = false;
    if (access(commonKeytab.c_str(), F_OK) == 0) {
        CNUVHost registered(conn);
        descriptionChanged = registered.Get(host, 0, true) && registered.desc() != description;
    }
    if (!keysNeeded && !descriptionChanged)
        return;

    LoginHostAdmin(core, conn);
    CNUVDomain domain(conn);
    if (!domain.Get("", 0, false))
        throw ENUVError(NUV_CORE_TEXT("Lumra Linux Directory database is not initialized.\n"
                                      "Run 'nuv-init init' command or restore from backup."),
                        "");
    std::string registeredName;
    if (!domain.ResolveHost(host, registeredName, true)) {
        domain.AddHost(host, description);
        CNUVHostGroup computers(conn);
        if (computers.Get(kDomainComputers, 0, true))
            computers.AddHost(host);
    } else if (descriptionChanged) {
        CNUVHost registered(conn);
        if (registered.Get(host, 0, true))
            registered.Update(description);
    }

    if (!keysNeeded)
        return;
    UpdateServiceInKeytab(conn, commonKeytab, hostPrincipal, false);
    // The server keeps the daemon's keytab of its own making; elsewhere it
    // is written for the daemon's account, which gets it with the write.
    if (!core.isServerHost())
        UpdateServiceInKeytab(conn, serverKeytab, daemonPrincipal, true);
    core.TriggerAction("UpdateSysKeytab", "", &command, &conn);
}

// ---------------------------------------------------------------------------
// update-svc-keytab

CNCCmdUpdateSvcKeytab::CNCCmdUpdateSvcKeytab(INUVCore& core)
    : CNCClientCmd(core, "update-svc-keytab", _("Updates key for service in the keytab file."))
{
    AddOption("ktfile", acRequiredArgument);
    AddOption("remove");
    m_argumentNecessity = acRequiredArgument;
}

int CNCCmdUpdateSvcKeytab::Execute()
{
    auto conn = std::make_shared<CNUVConnection>(m_core, NUVAuthAdminPassword, kHostAdminFlags);
    const std::string principal = argument();
    const std::string keytab = OptionIsActive("ktfile") ? OptionByName("ktfile")->argument()
                                                        : m_core.SettingsValue("NUV_COMMON_KEYTAB");
    if (OptionIsActive("remove"))
        RemoveServiceFromKeytab(conn, keytab, principal);
    else
        UpdateServiceInKeytab(conn, keytab, principal, true);
    return 0;
}

void CNCCmdUpdateSvcKeytab::ShowUsage() const
{
    WriteUsage(_("nuv-client update-svc-keytab name [--ktfile=filename] [--remove]"));
}

void CNCCmdUpdateSvcKeytab::FillRLArguments(const std::string& text,
                                            std::list<std::string>& candidates,
                                            bool& fileCompletion)
{
    CNCClientCmd::FillRLArguments(text, candidates, fileCompletion);
    if (text.empty() && m_core.authType() != NUVAuthNone) {
        auto conn = std::make_shared<CNUVConnection>(m_core, m_core.authType(), kHostAdminFlags);
        CNUVDomain domain(conn);
        if (domain.Get("", 0, false))
            domain.EnumerateServices(candidates);
    }
    fileCompletion = text == "--ktfile";
}

} // namespace NUV
