// The Kerberos administration interface ("kadmin") and its sessions as the
// core and the directory objects see them, so that they compile against
// these classes alone and never link the module.
//
// The module is built separately and called through these vtables: never
// insert, remove, reorder or change the signature of an operation
// (tests/interfaces/kadm5-wrapper checks every slot).
#pragma once

#include <memory>
#include <string>

#include "NUVInterface.h"
#include "NUVKrbRecords.h"
#include "NUVStringList.h"
#include "NUVTypes.h"

namespace NUV {

// One administration session: a login by password, keytab or credential
// cache, then policies, principals and keytabs through the same session.
// Held by its users through INUVKadm5ConnectionPtr.
class INUVKadm5Connection {
public:
    // Session
    virtual int GetItfVersion() = 0;                                                    // 1
    virtual void ConnectPassword(const std::string& principal, const std::string& password,
                                 bool kadmin, bool ccache) = 0;                         // 2
    virtual void ConnectKeytab(const std::string& principal, const std::string& keytab,
                               bool kadmin, bool ccache) = 0;                           // 3
    virtual std::string ConnectCreds(const std::string& ccname, bool kadmin) = 0;       // 4
    virtual bool IsConnected() = 0;                                                     // 5
    virtual void Disconnect(bool keepCache) = 0;                                        // 6

    // Password policies
    virtual void Policies(const std::string& expression, nuv_string_list& out) = 0;     // 7
    virtual CNUVKrbPolicyPtr PolicyGet(const std::string& name) = 0;                    // 8
    virtual void PolicyAdd(CNUVKrbPolicyPtr policy, unsigned mask) = 0;                 // 9
    virtual void PolicyMod(CNUVKrbPolicyPtr policy, unsigned mask) = 0;                 // 10
    virtual void PolicyDel(const std::string& name) = 0;                                // 11

    // Principals
    virtual void Principals(const std::string& expression, nuv_string_list& out) = 0;   // 12
    virtual CNUVKrbPrincipalPtr PrincipalGet(const std::string& name) = 0;              // 13
    virtual void PrincipalAdd(CNUVKrbPrincipalPtr principal, const std::string& password,
                              unsigned flags) = 0;                                      // 14
    virtual void PrincipalMod(CNUVKrbPrincipalPtr principal, unsigned flags) = 0;       // 15
    virtual void PrincipalDel(CNUVKrbPrincipalPtr principal) = 0;                       // 16
    virtual void PrincipalGetStrings(CNUVKrbPrincipalPtr principal) = 0;                // 17
    virtual void PrincipalSetString(CNUVKrbPrincipalPtr principal, const std::string& key,
                                    const std::string& value) = 0;                      // 18
    virtual void PrincipalChangePwd(CNUVKrbPrincipalPtr principal,
                                    const std::string& password) = 0;                   // 19

    // Keytabs
    virtual bool KeytabCheckPrincipal(const std::string& keytab,
                                      const std::string& principal) = 0;                // 20
    virtual void KeytabAddPrincipal(const std::string& keytab, const std::string& principal,
                                    bool keepKeys) = 0;                                 // 21
    virtual void KeytabRmPrincipal(const std::string& keytab,
                                   const std::string& principal) = 0;                   // 22
    virtual void KeytabPrincipals(const std::string& keytab, nuv_string_list& out) = 0; // 23

    // Session queries
    virtual std::string GetDefaultRealm() = 0;                                          // 24
    virtual long GetLastError() = 0;                                                    // 25
    virtual bool IfReconnectNeeded() = 0;                                               // 26
    virtual std::string GetUserId() = 0;                                                // 27

    // After the operations, so that it takes no slot of theirs.
    virtual ~INUVKadm5Connection();
};

// Beside a session's table, which stays as it is: the credential cache that
// its login filled, for the binds and calls that act with its tickets.
// KRB5CCNAME names only the last login's cache of the whole process.
class INUVKadm5Credentials {
public:
    // Empty while the session holds no login with a cache of its own.
    virtual std::string CredentialCache() = 0;
    // Whether the session holds a login (also one that made no cache, or
    // whose last operation was refused): false before its first login and
    // once it is disconnected.
    virtual bool HoldsLogin() = 0;
    // Whether the session has held a login since it was made: one that
    // holds none now has had its login ended, and its user's tickets are
    // gone with it.
    virtual bool HasLoggedIn() = 0;
    // Logs the session in again as the principal of its last login, from
    // that login's own tickets only: the cache that Disconnect(true) kept,
    // else the cache that its last login from a credential cache copied
    // them from, while that one still holds the same principal. False, with
    // nothing sent to the KDC or the administration server, when there is
    // neither; throws when the login itself fails.
    virtual bool ConnectAgain(bool kadmin) = 0;
    // The principal (as GetUserId gives it) whose tickets ConnectCreds
    // would log in with for `ccname`, read from the cache alone: nothing is
    // sent. Throws as ConnectCreds does for a cache that cannot be read.
    virtual std::string CachePrincipal(const std::string& ccname) = 0;
    virtual ~INUVKadm5Credentials();
};

// Beside the interface object's table: the caller's own credential cache.
class INUVKadm5Caches {
public:
    // The cache that the process was given (KRB5CCNAME before its logins
    // pointed it at theirs, or the default cache then), by its name: for
    // those who act with the caller's own tickets. Never the cache of a
    // login of the process, also not of one in another thread that points
    // KRB5CCNAME at its own a moment later.
    virtual std::string CallerCache() = 0;
    // For a process that serves the logins of many users (a login service
    // that hosts pam_nuv): from now on the caller's own cache of this
    // interface's logins is `cache` (not empty), whatever KRB5CCNAME names,
    // and its sessions leave the process's environment alone. Each names
    // its cache to the Kerberos library through its own context and, for a
    // bind that takes the session's cache by name, to GSSAPI of the bind's
    // thread for the bind's time; the name goes back to the interface when
    // the login ends, for a later login whoever its user.
    virtual void ServeLoginFrom(const std::string& cache) = 0;
    virtual ~INUVKadm5Caches();
};

// The cache of `session`'s login; empty when it has none, or its module does
// not tell (the binds then take KRB5CCNAME's).
std::string SessionCredentialCache(INUVKadm5Connection& session);
// Whether `session`'s module tells that the session holds no login: its
// tickets are gone, and KRB5CCNAME names somebody else's.
bool SessionLoggedOut(INUVKadm5Connection& session);
// Whether its module tells that it holds one.
bool SessionHoldsLogin(INUVKadm5Connection& session);
// Whether its module tells that it held one once and holds none now.
bool SessionLoginEnded(INUVKadm5Connection& session);
// INUVKadm5Credentials::ConnectAgain, false for a module without it.
bool SessionConnectAgain(INUVKadm5Connection& session, bool kadmin);
// INUVKadm5Credentials::CachePrincipal, empty for a module without it.
std::string SessionCachePrincipal(INUVKadm5Connection& session, const std::string& ccname);
// INUVKadm5Caches::CallerCache of the "kadmin" interface `core` has; empty
// (the default cache) without one.
std::string CallerCredentialCache(INUVCore& core);
// INUVKadm5Caches::ServeLoginFrom of the "kadmin" interface `core` has;
// false, with nothing done, without one.
bool ServeLoginFromCache(INUVCore& core, const std::string& cache);

// The object that the module registers under the name "kadmin".
class INUVKadm5Wrapper : public CNUVInterface {
public:
    explicit INUVKadm5Wrapper(INUVCore& core);
    ~INUVKadm5Wrapper() override;

    // A new session on every call, not logged in; never empty.
    virtual INUVKadm5ConnectionPtr getConnection() = 0;
};

} // namespace NUV
