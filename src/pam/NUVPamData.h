// The login module's per-handle record and the lookups that fill it: module
// options, the local-user test, the credential cache and domain exported to
// the session, the extension modules, the supplementary groups, and the
// record's making and release. The entry points of pam_nuv (and a test
// module) are built on these.
#pragma once

#include <security/pam_appl.h>

#include <string>

#include "NUVPamUserExtra.h"

namespace NUV {

// The name under which the record is kept with the handle.
constexpr const char kPamDataName[] = "NUV_pam_module_data";

// A line of the PAM system log; texts built from names go there as text,
// never as a format.
void PamLog(pam_handle_t* pamh, int priority, const std::string& text);
// The reason why a login whose password entry is not the directory's
// account is refused.
std::string AccountMismatchText(const std::string& user);
// A text message to the user (PAM_TEXT_INFO).
void PamTell(pam_handle_t* pamh, const std::string& text);

// The option bits of the module's arguments and flags (NUVPamOption). Sets
// the process log's level to Warning.
int _pam_parse(pam_handle_t* pamh, int flags, int argc, const char** argv);

// Nonzero when the PAM user has an entry in "/etc/passwd" itself (users that
// other name services deliver are not local). Throws ENUVInternalError when
// PAM gives no user name.
int is_local_user(pam_handle_t* pamh);

// The credential cache that the PAM environment names (KRB5CCNAME, else
// PAM_KRB5CCNAME), put into the PAM environment as KRB5CCNAME when it is
// not there, so that the session gets it; without one the process's own
// value. The process's environment is left alone: a login service serves
// many logins in one process, and each text set there stays for good.
std::string SetEnv_KRB5CCNAME(pam_handle_t* pamh);

// The credential cache that the directory lookups of `uid`'s login may use:
// the PAM environment's, else the process's own only when it names a file
// cache that is a regular file of that user; "" when there is none.
std::string LoginCredentialCache(pam_handle_t* pamh, uid_t uid);

// Names the login's credential cache (LoginCredentialCache) to what acts
// for the login: the record, for the network-home handlers, and the logins
// of the record's core, which take it as their caller's cache and name
// their own caches to the libraries alone. A cache gone from the PAM
// environment leaves the core with the one it had, the login's own.
void UseLoginCache(pam_handle_t* pamh, nuv_pam_user_extra& extra);

// Exports the domain as NUV_DOMAIN to the process and the PAM environment.
void SetEnv_NUV_DOMAIN(pam_handle_t* pamh, const std::string& domain);

// Loads the extension modules into `core` and initialises them in "client"
// mode.
void LoadExtensions(INUVCore* core);

// Fills `ngroups` and `groups`: the user's groups from the group database
// (the primary group alone when there are more than 128), then the local
// groups by name, unknown ones skipped.
void GetGroupList(pam_handle_t* pamh, nuv_pam_user_extra* extra,
                  const nuv_string_list& localGroups);

// The handle's record, made and filled by the first call; null when it
// cannot be made. Errors while the core is set up or its extensions load
// pass to the caller.
nuv_pam_user_extra* GetModuleData(pam_handle_t* pamh, int flags, int argc, const char** argv);

// The release of the record that PAM calls: the connection, any mount the
// session left (last first), the core, the groups and the record.
void CleanupModuleData(pam_handle_t* pamh, void* data, int status);

} // namespace NUV
