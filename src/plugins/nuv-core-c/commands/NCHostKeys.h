// This host's place in the domain: its computer entry and the keys of its
// host and daemon principals, written for the commands that enable or
// configure the client; and "update-svc-keytab", one service's keys in a
// keytab of the caller's choice.
#pragma once

#include <list>
#include <string>

#include "NCClientCmd.h"
#include "NUVCoreUtils.h"
#include "NUVTypes.h"

namespace NUV {

// The connection of the commands that change this host's entry: LDAP,
// Kerberos administration and RPC, authenticated, LDAP on first use.
constexpr unsigned int kHostAdminFlags = ncLdap | ncKadmin | ncRpc | ncAuthenticated | ncLazy;

// Logs in a user who may add hosts and connects `conn` again with that
// login: the core's administrator when a password is stored for it, else
// the user named at the question (Enter: "admin/admin"). Throws ENUVError
// when nobody can be asked (force mode without a stored password), the user
// is unknown or may not add this host. A named user's failed login is left
// as logged: `conn` stays as it was.
void LoginHostAdmin(INUVCore& core, CNUVConnectionPtr conn);

// Registers this host in the directory, with the description of
// "DESCRIPTION" and in "Domain Computers", and writes new keys of its host
// principal into "NUV_COMMON_KEYTAB" and, except on the domain's server, of
// the daemon's principal into "SERVER_KEYTAB" (owned by "NUVD_USER"). Keys
// are written when `command` has "update-keytab" or a keytab lacks its
// principal; nothing is logged in when the entry and the keys are in place.
void UpdateSystemKeytab(INUVCore& core, CNUVCommand& command);

// "update-svc-keytab": the service's fresh keys into a keytab, or with
// "--remove" its entries out of it.
class CNCCmdUpdateSvcKeytab : public CNCClientCmd {
public:
    explicit CNCCmdUpdateSvcKeytab(INUVCore& core);
    int Execute() override;
    void ShowUsage() const override;
    // After "--ktfile" file names; for the argument, once somebody is logged
    // in, the domain's services.
    void FillRLArguments(const std::string& text, std::list<std::string>& candidates,
                         bool& fileCompletion) override;
};

} // namespace NUV
