// The life of a process's core: allocation, initialisation and release, the
// administrator's login and logout as programs and plug-ins ask for them,
// the per-user bundle of directory connections that objects work through,
// and the services that reach beyond the process: the local daemon's named
// counters, the domain's active server and the SSSD configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "INUVCore.h"
#include "NUVBaseValidators.h"
#include "NUVSignals.h"

namespace NUV {

class INUVLdapConnection;
class INUVRpcConnection;
class INUVConfig;
class CNUVAccountIndex;

// The administrator a login names when it names nobody.
constexpr const char kDefaultAdmin[] = "admin/admin";

// A new core with its defaults and, unless `signals` leaves them to the
// host, the handlers of SIGPIPE, SIGQUIT, SIGTERM and SIGHUP installed.
// Release it with FreeCore.
INUVCore* AllocateCore(CoreSignals signals = CoreSignals::kTake);

// Releases a core made by AllocateCore and clears the pointer, so a second
// call does nothing. A null pointer, or a core of another implementation, is
// left alone.
void FreeCore(INUVCore*& core);

// Prepares an allocated core for use. Exceptions propagate.
void InitCore(INUVCore& core);

// Logs `user` in as the administrator with a stored or prompted password
// and administration rights. A failure is logged and forgotten: false.
bool LoginAdmin(INUVCore& core, const std::string& user);
// The same after storing `password` for `user`; an empty user or password
// throws ENUVCheckError instead.
bool LoginAdmin(INUVCore& core, const std::string& user, const std::string& password);
// Ends the administrator's session, keeping its credential cache when asked
// to; the session object, the login's name and kind and the stored passwords
// stay. A core of another implementation is left alone.
void Logout(INUVCore& core, bool keepCache);
// `name` as the core's administration sessions give their user: without "@"
// and the default realm at its end. A core of another implementation gives
// the name back as it is.
std::string SessionUserName(INUVCore& core, const std::string& name);

// Throws the error that names the main configuration file unless the host is
// configured. CheckConfigured (NUVPrincipalHelpers.h) also checks the realm.
void RequireConfigured(INUVCore& core);
// A new session from the interface "kadmin"; ENUVError when it gives none.
INUVKadm5ConnectionPtr NewKadm5Session(INUVCore& core);
// The step of a login that the kind decides, on `session` as `login`: kind
// 2 with the stored or prompted password (none is looked up without
// `lookUpPassword`), 3 with the stored path of a keytab, 1 with the empty
// password and no credential cache; 0 and 4 do nothing.
void LoginByKind(INUVCore& core, INUVKadm5Connection& session, NUVAuthType kind,
                 const std::string& login, bool kadmin, bool lookUpPassword);
// The step of a login that takes the caller's own credential cache, on
// `session`: the cache the process was given, never that of a login of the
// process (CallerCredentialCache). The principal it logged in as, as the
// session names its user. With an `expected` principal, the cache's is read
// first and nothing is sent with another's: the Warning "krb5 credential
// cache doesn't belong to current user." and an empty result, or that text
// as an ENUVError under "--paranoid" or when `foreignFails`.
std::string LoginFromCallerCache(INUVCore& core, INUVKadm5Connection& session,
                                 const std::string& expected, bool kadmin, bool foreignFails);

// What a bundle of connections asks for; other bits mean nothing.
enum ncConnectionFlag : unsigned int {
    ncLdap = 0x1,
    ncKadmin = 0x2, // a session with administration rights
    ncRpc = 0x4,
    ncAuthenticated = 0x100, // a session, with rights only beside ncKadmin
    ncLazy = 0x200,          // LDAP and RPC connect on first use
    // A login by user always tries the credential cache, and its failure
    // is the login's.
    ncStrictCCache = 0x400,
};

// One user's authenticated link to the domain: an LDAP connection, a
// Kerberos administration session and an RPC connection to a domain
// server's daemon, each obtained from its interface on first use, as the
// flags ask. Connected by a kind, the bundle shares the core's
// administrator session; connected as a user, it logs in with a session of
// its own, which ends with the bundle. Held through a shared pointer; one
// thread uses it.
class CNUVConnection {
public:
    CNUVConnection(INUVCore& core, NUVAuthType auth, unsigned int flags);
    CNUVConnection(const CNUVConnection&) = delete;
    CNUVConnection& operator=(const CNUVConnection&) = delete;
    virtual ~CNUVConnection();

    INUVCore* pCore() const { return m_core; }
    NUVAuthType AuthType() const { return m_auth; }
    unsigned int flags() const { return m_flags; }
    // The flag is set and the back-end is present.
    bool IsLdap() const;
    bool IsKadm() const;
    // Directory objects send their changes through RPC when true.
    bool IsRpc() const;
    // Whether every requested back-end is connected; asking may connect them.
    bool IsConnected();

    // The bundle's own pointers. LDAP and RPC are connected on the way out;
    // the session is handed out as it is, empty without "kadmin".
    std::shared_ptr<INUVLdapConnection>& ldap();
    INUVKadm5ConnectionPtr& kadm5();
    std::shared_ptr<INUVRpcConnection>& rpc();

    // Logs in as `user` ("admin/admin" when empty) with a session of the
    // bundle's own; does nothing when that login is in place. Flags 0 keep
    // the bundle's.
    void Connect(const std::string& user, NUVAuthType auth, unsigned int flags);
    // Obtains the missing back-ends, joining the core's administrator login.
    // Flags 0 keep the bundle's.
    void Connect(NUVAuthType auth, unsigned int flags);
    // Closes LDAP, RPC and a session that nobody else holds; the objects stay.
    void Disconnect();
    void EnsureConnection();
    // Whether LDAP comes up within `timeout` seconds, trying every
    // `interval` seconds; at least one try and, when it fails, one wait.
    bool Check(unsigned int timeout, unsigned int interval);
    // Connects an LDAP connection of the caller's own (to another host, say)
    // as the bundle's user: its bind takes the tickets of the bundle's
    // session, not whatever KRB5CCNAME names. The connection's result.
    bool ConnectOwnLdap(INUVLdapConnection& ldap, const std::string& host);

    // What a caller that reads or creates many accounts through the bundle
    // knows of them already (NUVUser.h), null when nothing; set for the
    // time of that work (CNUVAccountIndexScope).
    const std::shared_ptr<CNUVAccountIndex>& accounts() const { return m_accounts; }
    void SetAccounts(std::shared_ptr<CNUVAccountIndex> accounts)
    {
        m_accounts = std::move(accounts);
    }

private:
    // The login of Connect by user once the bundle is disconnected; `login`
    // becomes the principal of a credential cache that the login takes.
    // `named`: the caller named the user, whose tickets alone are taken.
    // `again`: the same user logs in again, from its own tickets only.
    void LogIn(std::string& login, bool named, bool tryCache, bool again,
               const nuv_string_list& names);
    // The credential cache that the bundle's LDAP binds and RPC calls take
    // their tickets from: its session's; empty to leave them to KRB5CCNAME.
    // A session of kind 2 or 3, or of kind 4 whose login has ended, that
    // holds no login is logged in again: the core's as the core's
    // administrator, the bundle's own as its user; else refused ("User '%s'
    // is not logged in."). Others without a login take the caller's cache.
    std::string BindCache();
    // Logs the bundle's own session in again as its user, from its own
    // tickets or the secret stored for the user, with no prompt; false when
    // there is neither. A failure disconnects this bundle alone and names
    // its user.
    bool LogInOwnAgain();
    // BindCache, asked when a back-end connects.
    std::function<std::string()> OwnCache();

    INUVCore* m_core;
    NUVAuthType m_auth;
    std::shared_ptr<INUVLdapConnection> m_ldap;
    INUVKadm5ConnectionPtr m_kadm5;
    std::shared_ptr<INUVRpcConnection> m_rpc;
    unsigned int m_flags;
    std::string m_userId;
    bool m_connected = false;
    // The RPC connection has been connected, or tried: it serves one
    // session only, so the next connect takes a fresh one.
    bool m_rpcSpent = false;
    std::shared_ptr<CNUVAccountIndex> m_accounts;
};

// One back-end for a caller of its own. The flags must ask for it: the LDAP
// and RPC connections come connected to the domain server unless ncLazy is
// given; the session is the core's administrator session, logged in by the
// kind as the core's administrator.
std::shared_ptr<INUVLdapConnection> GetLdapConnection(INUVCore& core, NUVAuthType auth,
                                                      unsigned int flags);
INUVKadm5ConnectionPtr GetKadm5Connection(INUVCore& core, NUVAuthType auth, unsigned int flags);
std::shared_ptr<INUVRpcConnection> GetRpcConnection(INUVCore& core, NUVAuthType auth,
                                                    unsigned int flags);
// Connects an LDAP connection (of GetLdapConnection's, made lazily, to
// another host, say) as those do: a kind other than 0 binds with the
// tickets of the core's administrator session. The connection's result.
bool ConnectLdapAsAdministrator(INUVCore& core, INUVLdapConnection& ldap, const std::string& host,
                                NUVAuthType auth);
// The configuration interface "nuv-config".
std::shared_ptr<INUVConfig> GetConfig(INUVCore& core);
// The same, never empty: an object of another kind registered under the
// name throws ENUVInternalError.
std::shared_ptr<INUVConfig> RequireConfig(INUVCore& core);
// Registers the schema file `name` with the local directory server.
void RegisterLdapSchema(INUVCore& core, const std::string& name);

// Asks the daemons of the local networks for the active server of `domain`
// (with its leading period). True when `server` holds a name afterwards; it
// is not cleared first, so callers pass an empty text. Never throws.
bool GetActiveNUVServerName(INUVCore& core, const std::string& domain, std::string& server);

// Named counters kept by the daemon of this host, which serves them one call
// at a time: a read followed by a set is not atomic, an increment is. A
// counter never used reads 0. A reply that is no number gives 0; a failed
// call throws ENUVError "Failed to execute local command '%s':%s".
int GetCounter(const std::string& name);
void SetCounter(const std::string& name, int value);
// Adds `delta`, which may be negative, and returns the new value.
int IncrementCounter(const std::string& name, int delta);

// Where SSSD is to look for the domain's users and groups, as its options
// ldap_user_search_base and ldap_group_search_base take it
// ("base?scope?filter"): the direct children of the containers where the
// domain keeps them, the users by the domain's own account class. An entry
// anywhere else (below a host entry, which a member host's daemon may
// write) is no account to SSSD. Empty while no base DN is configured. The
// configuration service names them to the templates as
// "${ldap_user_search_base}" and "${ldap_group_search_base}".
std::string SssdUserSearchBase(INUVCore& core);
std::string SssdGroupSearchBase(INUVCore& core);

// Rewrites "/etc/sssd/sssd.conf" from the template "sssd.conf" when what the
// template gives now differs from the file in the domain's servers, as the
// directory on `conn` names them and their host entries flag them
// ("PREFERRED_SERVERS" first), or in the search bases of the accounts
// (those of SssdUserSearchBase when the template names none); true when it
// was rewritten, and then, where the search bases changed, SSSD's caches of
// the file's domains are removed too: the caller restarts SSSD. False for a
// user other than root, and with the Warning "Reconfigure error" when the
// directory cannot name them.
bool ReConfigureSSSD(INUVCore* core, CNUVConnectionPtr conn);

// Puts the host's own SSSD configuration back from the reserve copy that
// the first rewrite kept, or removes a file that this system wrote (made
// where there was none, or written from the template with no reserve
// kept); a file the system never wrote stays. Removes the marker of a new
// file and SSSD's cache files; failures to remove are not reported. Throws
// the core's error before changing anything when "nuv-config" is not loaded.
void UnConfigureSSSD(INUVCore* core);

} // namespace NUV
