// The steps of the login module's entry points that stand on their own: the
// account decision from the record, the making and the check of the home
// directory, and the site scripts run for a session.
#pragma once

#include <security/pam_appl.h>

#include <string>

#include "NUVPamUserExtra.h"

namespace NUV {

// The account decision for a record of a switched-on client: locked user,
// unreachable directory, disabled host, hosts the user may use. Refusals are
// logged at LOG_CRIT; PAM_IGNORE lets the rest of the stack decide.
int AccountDecision(pam_handle_t* pamh, const nuv_pam_user_extra& extra);

// Makes the missing home directory `home` (its missing parents too) with
// mode 0700 for uid:gid. The new directory is reached through the opened
// parent and changed only through its own descriptor; when a link (or
// anything but a directory this call made) stands there, nothing is changed
// and an ENUVError is thrown.
void MakeHome(const std::string& home, uid_t uid, gid_t gid);

// Removes the home directory `home` of the user `uid` when it is empty and
// the user's own; what else is there by then stays, and no link that
// another account planted in a shared directory on the way is followed.
void RemoveEmptyHome(const std::string& home, uid_t uid);

// The home checks of an opening session (links followed): PAM_SUCCESS, or
// PAM_PERM_DENIED with the reason logged at LOG_CRIT.
int CheckHome(pam_handle_t* pamh, const nuv_pam_user_extra& extra);

// Runs the site script at `path`, when it is a regular file, without a shell
// and with only PATH (the system's directories), USER, and KRB5CCNAME and
// NUV_DOMAIN of the login when it has them. Its failures are logged at
// LOG_WARNING as `errcodeText` (with the exit code) or `unexpectedText`; they
// do not stop the session.
void RunSiteScript(pam_handle_t* pamh, const nuv_pam_user_extra& extra, const std::string& path,
                   const char* errcodeText, const char* unexpectedText);

} // namespace NUV
