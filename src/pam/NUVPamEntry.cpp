// The six service-module functions of pam_nuv that Linux-PAM calls: the
// domain announced, the account decision, the supplementary groups, and the
// session's network home, home directory and site scripts. Nothing thrown
// leaves them: Linux-PAM is C and the login service must get an answer.
//
// The process is the login service's, and a call leaves it as it found it:
// - the dispositions of every signal: the module's core installs no
//   handlers, and what it relied on them for is the connections' own
//   errors (SIGPIPE is held back for the calling thread while a call runs,
//   so a write to a lost peer fails with EPIPE) and the host's own handling
//   of SIGTERM, SIGQUIT, SIGHUP and SIGINT;
// - the calling thread's signal mask, once SIGPIPE is given back, and
//   within the call too while the host's conversation function runs;
// - the locale and the default text domain: the module's texts are looked
//   up in its own domain ("pam_nuv") with the locale the host chose;
// - the environment, but for NUV_DOMAIN, which the session of a domain
//   login is given in the process too; a write of the value it holds
//   already keeps nothing;
// - the umask, the working directory and the resource limits, which only
//   the programs the module runs change, each in its own process;
// - the descriptors: the directory connections close with the record, the
//   system bus's when the lookups end; the system log's connection is the
//   C library's, which it opens for the first line (the module's
//   pam_syslog too) and keeps, and the module never closes;
// - the log provider's destination, level, trace form and ident, and the
//   system log's ident, options and facility: the module's lines go to the
//   host's system log connection as "pam_nuv";
// - the exit and fork handlers: only those the libraries register once as
//   they are loaded or first used (their static objects, the log
//   provider's, the environment writer's, the shared patterns' and this
//   module's fork handlers); the libraries stay mapped for the next login.
// The supplementary groups are changed by pam_sm_setcred, which is what it
// is for.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <grp.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "INUVCore.h"
#include "NUVFileSystem.h"
#include "NUVIntl.h"
#include "NUVPamData.h"
#include "NUVPamGuest.h"
#include "NUVPamSession.h"
#include "NUVUtils.h"

using namespace NUV;

namespace {

const char* const kSessionScript = "/etc/nuv/nuv.session";
const char* const kResetScript = "/etc/nuv/nuv.reset";

// Runs an entry point's body; whatever it throws ends the entry point with
// PAM_SYSTEM_ERR and a LOG_CRIT line.
template <typename Body>
int Guarded(pam_handle_t* pamh, Body body)
{
    const CGuestCall call;
    try {
        return body();
    } catch (const std::exception& e) {
        PamLog(pamh, LOG_CRIT, e.what());
    } catch (...) {
        PamLog(pamh, LOG_CRIT, NUV_FMT("Unexpected error %d in %s:%u - %s()", errno,
                                       ExtractFileName(__FILE__), __LINE__, __func__));
    }
    return PAM_SYSTEM_ERR;
}

// The head that authenticate, account, set credentials and open session
// share: the record of a domain user on a switched-on client, or null with
// the entry point's result in `result`.
nuv_pam_user_extra* DomainLogin(pam_handle_t* pamh, int flags, int argc, const char** argv,
                                int& result)
{
    result = PAM_IGNORE;
    if (is_local_user(pamh))
        return nullptr;
    nuv_pam_user_extra* extra = GetModuleData(pamh, flags, argc, argv);
    if (extra == nullptr) {
        result = PAM_SYSTEM_ERR;
        return nullptr;
    }
    return extra->client_on ? extra : nullptr;
}

// The groups, home and mounts of a session, and its close, act on the
// password entry's ids: a stack that goes on past the account check's
// refusal (or has no account check of this module) gets none of them for
// ids that are not the directory's account.
bool RefusedAccount(pam_handle_t* pamh, const nuv_pam_user_extra& extra)
{
    if (!extra.account_mismatch)
        return false;
    PamLog(pamh, LOG_CRIT, AccountMismatchText(extra.user_name));
    return true;
}

// Fires a trigger of the login for this host, with the record as its data.
bool Fire(nuv_pam_user_extra& extra, const char* trigger)
{
    return extra.core->TriggerAction(trigger, extra.core->hostName(), nullptr, &extra);
}

} // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Guarded(pamh, [&] {
        int result = PAM_IGNORE;
        nuv_pam_user_extra* extra = DomainLogin(pamh, flags, argc, argv, result);
        if (extra == nullptr)
            return result;
        PamTell(pamh, NUV_FMT(_("\nLumra Linux Directory is active with default domain '%s'.\n"),
                              extra->core->domain().c_str()));
        // No credential was checked: this module never authenticates anyone,
        // so it must not count as a success in the stack.
        return PAM_IGNORE;
    });
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Guarded(pamh, [&] {
        const void* service = nullptr;
        if (pam_get_item(pamh, PAM_SERVICE, &service) == PAM_SUCCESS && service != nullptr &&
            std::strcmp(static_cast<const char*>(service), "systemd-user") == 0)
            return PAM_IGNORE;
        int result = PAM_IGNORE;
        nuv_pam_user_extra* extra = DomainLogin(pamh, flags, argc, argv, result);
        return extra == nullptr ? result : AccountDecision(pamh, *extra);
    });
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Guarded(pamh, [&] {
        int result = PAM_IGNORE;
        nuv_pam_user_extra* extra = DomainLogin(pamh, flags, argc, argv, result);
        if (extra == nullptr)
            return result;
        if (RefusedAccount(pamh, *extra))
            return PAM_CRED_ERR;
        if (extra->ngroups != 0 && extra->groups != nullptr &&
            setgroups(static_cast<size_t>(extra->ngroups), extra->groups) != 0)
            PamLog(pamh, LOG_WARNING, NUV_FMT(_("Unable to set group membership for user %s."),
                                              extra->user_name.c_str()));
        Fire(*extra, "PamSetCredentials");
        return PAM_SUCCESS;
    });
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Guarded(pamh, [&] {
        int result = PAM_IGNORE;
        nuv_pam_user_extra* extra = DomainLogin(pamh, flags, argc, argv, result);
        if (extra == nullptr)
            return result;
        if (RefusedAccount(pamh, *extra))
            return PAM_PERM_DENIED;
        Fire(*extra, "PamSessionOpening");
        if (!extra->home_type.empty() && extra->home_type != "local") {
            const std::string mountDir =
                extra->core->SettingsValue("CLIENT_MOUNT_DIR") + "/" + extra->user_name;
            if (!IsDirExist(mountDir))
                PamLog(pamh, LOG_CRIT,
                       NUV_FMT(_("Client mount directory '%s' for user '%s' does not exists."),
                               mountDir.c_str(), extra->user_name.c_str()));
            if (!Fire(*extra, "MountHome"))
                PamLog(pamh, LOG_CRIT,
                       NUV_FMT(_("Failed to mount home directory '%s' for user '%s'."),
                               mountDir.c_str(), extra->user_name.c_str()));
        }
        if (!IsDirExist(extra->home_dir))
            MakeHome(extra->home_dir, extra->uid, extra->gid);
        Fire(*extra, "PamOpenSession");
        const int checked = CheckHome(pamh, *extra);
        if (checked != PAM_SUCCESS)
            return checked;
        Fire(*extra, "PamCheckSession");
        RunSiteScript(pamh, *extra, kSessionScript,
                      N_("Error while runnning NUV session script: errcode %d"),
                      N_("Unexpected error while runnig NUV session script"));
        return PAM_SUCCESS;
    });
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    return Guarded(pamh, [&] {
        nuv_pam_user_extra* extra = GetModuleData(pamh, flags, argc, argv);
        if (is_local_user(pamh))
            return PAM_IGNORE;
        if (extra == nullptr)
            return PAM_SYSTEM_ERR;
        if (!extra->client_on)
            return PAM_SUCCESS;
        // A stack that went on past the refused open closes a session that
        // nothing was made for: neither the reset script nor the handlers
        // act for ids that are not the directory's account.
        if (RefusedAccount(pamh, *extra)) {
            pam_set_data(pamh, kPamDataName, nullptr, nullptr);
            return PAM_SESSION_ERR;
        }
        Fire(*extra, "PamSessionClosing");
        RunSiteScript(pamh, *extra, kResetScript,
                      N_("Error while runnning NUV reset script: errcode %d"),
                      N_("Unexpected error while runnig NUV reset script"));
        // Other sessions of the user may still use the home: the handlers
        // say so by their result, which changes nothing here.
        Fire(*extra, "UnMountHome");
        Fire(*extra, "PamCloseSession");
        // Only an empty home goes.
        RemoveEmptyHome(extra->home_dir, extra->uid);
        // Linux-PAM releases the record (and its core) now.
        pam_set_data(pamh, kPamDataName, nullptr, nullptr);
        return PAM_SUCCESS;
    });
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/,
                                const char** /*argv*/)
{
    // Passwords are changed elsewhere in the stack.
    return PAM_IGNORE;
}

} // extern "C"
