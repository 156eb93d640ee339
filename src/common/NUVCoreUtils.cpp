#include "NUVCoreUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "INUVConfig.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVCommand.h"
#include "NUVConsole.h"
#include "NUVCore.h"
#include "NUVCoreUtilsInternal.h"
#include "NUVDomain.h"
#include "NUVHost.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVThreadCCache.h"
#include "NUVUtils.h"

namespace NUV {

INUVCore* AllocateCore(CoreSignals signals) { return new CNUVCore(signals); }

void FreeCore(INUVCore*& core)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(core);
    if (own == nullptr)
        return;
    core = nullptr;
    delete own;
}

void InitCore(INUVCore& core)
{
    // Validators first: the settings check fetches its validators by name;
    // the module loader needs the settings.
    RegisterBaseValidators(core);
    core.LoadSettings();
    core.ReloadExtensions();
}

bool LoginAdmin(INUVCore& core, const std::string& user)
{
    if (user == kDefaultAdmin)
        NUV_LOG(llNotice, _("Logging in as NUV administrator..."));
    else
        NUV_LOG(llNotice, _("Logging in as user '%s'..."), user.c_str());
    try {
        core.LoginAdmin(user, NUVAuthAdminPassword, true);
        return true;
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s\n:> %s",
                NUV_FMT(_("Failed to log in as user '%s'."), user.c_str()).c_str(), e.what());
    } catch (...) {
        NUV_LOG(llError, _("Failed to log in as user '%s'."), user.c_str());
    }
    core.ForgetAdmin();
    return false;
}

bool LoginAdmin(INUVCore& core, const std::string& user, const std::string& password)
{
    core.SetSecret(user, password);
    return LoginAdmin(core, user);
}

void Logout(INUVCore& core, bool keepCache)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    if (own != nullptr)
        own->EndSession(keepCache);
}

std::string SessionUserName(INUVCore& core, const std::string& name)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    return own != nullptr ? own->SessionUserName(name) : name;
}

void RequireConfigured(INUVCore& core)
{
    if (!core.IfConfigured())
        throw ENUVError(
            NUV_FMT(_("Lumra Linux Directory is not configured.\nFill config file '%s' correctly."),
                    core.SettingsValue("NUV_CFG").c_str()),
            "");
}

INUVKadm5ConnectionPtr NewKadm5Session(INUVCore& core)
{
    const auto kadmin = std::dynamic_pointer_cast<INUVKadm5Wrapper>(core.GetInterface("kadmin"));
    INUVKadm5ConnectionPtr session;
    if (kadmin)
        session = kadmin->getConnection();
    if (!session)
        throw ENUVError(_("Error while creating krb5 Interface."), "");
    return session;
}

void LoginByKind(INUVCore& core, INUVKadm5Connection& session, NUVAuthType kind,
                 const std::string& login, bool kadmin, bool lookUpPassword)
{
    std::string secret;
    const CSecretGuard wipe(secret);
    switch (kind) {
    case NUVAuthAdminPassword: {
        const std::string prompt =
            login == kDefaultAdmin
                ? std::string(_("Enter NUV administrator password"))
                : NUV_FMT(_("Enter NUV administrator '%s' password"), login.c_str());
        if (lookUpPassword && !core.GetSecret(login, secret, prompt))
            throw ENUVError(
                NUV_FMT(_("No password for user '%s' was found in password file or no --pass-file option was specified. In 'force' mode passwords should be transferred only via a password file."),
                        login.c_str()),
                "");
        session.ConnectPassword(login, secret, kadmin, true);
        break;
    }
    case NUVAuthKeytab:
        // Only a stored path: an answer typed at the password prompt would
        // end up, as a file name, in the log and the error.
        if (!core.GetSecret(login, secret, ""))
            throw ENUVError(NUV_FMT(_("No Keytab for user '%s' was found."), login.c_str()), "");
        session.ConnectKeytab(login, secret, kadmin, true);
        break;
    case NUVAuthPassword:
        session.ConnectPassword(login, "", kadmin, false);
        break;
    default:
        // No login, or only the credential cache, which has been tried.
        break;
    }
}

std::string LoginFromCallerCache(INUVCore& core, INUVKadm5Connection& session,
                                 const std::string& expected, bool kadmin, bool foreignFails)
{
    // KRB5CCNAME names the cache of the last login of the process, which
    // may be anybody's: the caller's own is where it pointed before.
    const std::string cache = CallerCredentialCache(core);
    const std::string wanted = expected.empty() ? expected : SessionUserName(core, expected);
    // The tickets of another principal are not used, not even to ask for
    // the administration server's ticket.
    std::string owner;
    if (!wanted.empty())
        owner = SessionCachePrincipal(session, cache);
    if (owner.empty() || owner == wanted) {
        owner = session.ConnectCreds(cache, kadmin);
        if (wanted.empty() || owner == wanted)
            return owner;
        // Another principal's tickets came into the cache after it was read
        // (a new kinit): they go with the session's login.
        session.Disconnect(false);
    }
    const char* const foreign = _("krb5 credential cache doesn't belong to current user.");
    CNUVCommandOptions* options = core.CommonCLOptions();
    if (foreignFails || (options != nullptr && options->IsActive("paranoid")))
        throw ENUVError(foreign, "");
    NUV_LOG(llWarning, "%s", foreign);
    return std::string();
}

// ---------------------------------------------------------------------------
// The connection bundle

namespace {

// Kinds 0 and 1 leave the bundle unauthenticated, and kind 1 never goes
// through the daemon; the other kinds authenticate.
unsigned int AdjustedFlags(unsigned int flags, NUVAuthType auth)
{
    switch (auth) {
    case NUVAuthNone:
        return flags & ~ncAuthenticated;
    case NUVAuthPassword:
        return flags & ~(ncAuthenticated | ncRpc);
    default:
        return flags | ncAuthenticated;
    }
}

bool Has(const nuv_string_list& names, const char* name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool WantsSession(unsigned int flags) { return (flags & (ncKadmin | ncAuthenticated)) != 0; }

// The text of a failure caught as it is.
std::string FailureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return UnexpectedErrorText(NUV_SITE);
    }
}

// Kinds 2 and 3 have their tickets only in the cache that their login
// filled: once that login has ended, KRB5CCNAME names whichever login of
// the process came last. Kinds 0 and 1 take the caller's own cache when
// their session holds none, and so does kind 4 while its session has never
// logged in; once its login has ended, kind 4 too has tickets of its own
// only.
bool OwnTicketsOnly(NUVAuthType auth)
{
    return auth == NUVAuthAdminPassword || auth == NUVAuthKeytab;
}

bool OwnTicketsOnceLoggedIn(NUVAuthType auth)
{
    return OwnTicketsOnly(auth) || auth == NUVAuthCCache;
}

[[noreturn]] void RefuseWithoutLogin(const std::string& user)
{
    throw ENUVError(NUV_FMT(_("User '%s' is not logged in."),
                            (user.empty() ? std::string(kDefaultAdmin) : user).c_str()),
                    "");
}

// The core's administrator logged in again as the login was recorded (a
// Logout, a refused operation or a lost server ended it), or with the
// caller's kind where none is recorded, as GetKadm5Connection would. A
// login that ForgetAdmin ended is nobody's to take up again.
void LogInAgain(INUVCore& core, NUVAuthType auth)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    if (own != nullptr && own->LoginForgotten())
        RefuseWithoutLogin(core.admin());
    const NUVAuthType kind = core.authType() != NUVAuthNone ? core.authType() : auth;
    core.LoginAdmin(core.admin(), kind, core.IfKadmin());
}

bool HasKadmin(INUVCore& core)
{
    nuv_string_list names;
    core.EnumerateInterfaces(names);
    return std::find(names.begin(), names.end(), "kadmin") != names.end();
}

// The cache of a session that holds a login: its own, or the caller's for
// a login that made none (kind 1).
std::string LoggedInCache(INUVCore& core, INUVKadm5Connection& session)
{
    const std::string cache = SessionCredentialCache(session);
    return cache.empty() ? CallerCredentialCache(core) : cache;
}

// The cache of the core's administrator session, for binds and calls of
// kind `auth` that act as the administrator; kinds 0 and 1 take the
// caller's while the session holds no login.
std::string AdminCache(INUVCore& core, NUVAuthType auth)
{
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    if (own == nullptr)
        return std::string();
    INUVKadm5ConnectionPtr session = own->Krb5Conn();
    if (session && !SessionLoggedOut(*session))
        return LoggedInCache(core, *session);
    if (!OwnTicketsOnceLoggedIn(auth) ||
        (auth == NUVAuthCCache && !(session && SessionLoginEnded(*session)) &&
         !own->LoginForgotten()))
        return CallerCredentialCache(core);
    if (!session && !own->LoginForgotten() && !HasKadmin(core))
        return std::string();
    LogInAgain(core, auth);
    session = own->Krb5Conn();
    if (!session || SessionLoggedOut(*session))
        RefuseWithoutLogin(core.admin());
    return LoggedInCache(core, *session);
}

// Connects a back-end with the tickets of the credential cache `cache`
// (empty: the process's default): an LDAP connection's GSSAPI bind, an RPC
// connection's authentication and the tickets it forwards.
bool ConnectWith(INUVLdapConnection& connection, const std::string& host, NUVAuthType auth,
                 const std::string& cache)
{
    // KRB5CCNAME names the last login's cache, which need not be that of
    // the session the bind belongs to. An empty name leaves the bind to it.
    std::optional<CThreadCCacheName> bindCache;
    if (!cache.empty())
        bindCache.emplace(cache);
    return connection.Connect(host, auth);
}

bool ConnectWith(INUVRpcConnection& connection, const std::string& host, NUVAuthType auth,
                 const std::string& cache)
{
    UseRpcCredentialCache(connection, cache);
    return connection.Connect(host, auth);
}

// Names the cache of the tickets a connection is to use; asked only when it
// connects, since it may log in or refuse.
using CacheSource = std::function<std::string()>;

// An LDAP or RPC connection from its interface, connected to the domain
// server unless the flags ask for it lazily, with the tickets of `cache`.
template <typename Wrapper, typename Connection>
std::shared_ptr<Connection> NewBackend(INUVCore& core, NUVAuthType auth, unsigned int flags,
                                       unsigned int flag, const char* interface,
                                       const std::string& failure, const CacheSource& cache)
{
    if ((flags & flag) == 0)
        throw ENUVCheckError(_("Invalid connection flags."), "");
    RequireConfigured(core);
    core.CheckNameResolution();
    const auto wrapper = std::dynamic_pointer_cast<Wrapper>(core.GetInterface(interface));
    std::shared_ptr<Connection> connection;
    if (wrapper)
        connection = wrapper->getConnection();
    if (!connection)
        throw ENUVError(failure, "");
    if ((flags & ncLazy) == 0 && !ConnectWith(*connection, core.serverName(), auth, cache()))
        throw ENUVError(failure, "");
    return connection;
}

std::shared_ptr<INUVLdapConnection> NewLdapConnection(INUVCore& core, NUVAuthType auth,
                                                      unsigned int flags, const CacheSource& cache)
{
    return NewBackend<INUVLdapWrapper, INUVLdapConnection>(
        core, auth, flags, ncLdap, "ldap", _("Error while establishing LDAP Connection."), cache);
}

std::shared_ptr<INUVRpcConnection> NewRpcConnection(INUVCore& core, NUVAuthType auth,
                                                    unsigned int flags, const CacheSource& cache)
{
    return NewBackend<INUVRpcWrapper, INUVRpcConnection>(
        core, auth, flags, ncRpc, "nuv-rpc", _("Error while establishing RPC Connection."), cache);
}

// Callers of their own act as the administrator: a kind other than 0 takes
// the tickets of the core's session.
CacheSource CallerCache(INUVCore& core, NUVAuthType auth)
{
    return [&core, auth] { return AdminCache(core, auth); };
}

} // namespace

CNUVConnection::CNUVConnection(INUVCore& core, NUVAuthType auth, unsigned int flags)
    : m_core(&core), m_auth(auth), m_flags(flags)
{
}

CNUVConnection::~CNUVConnection()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    try {
        Disconnect();
    } catch (const std::exception& e) {
        NUV_LOG(llError, "%s", e.what());
    } catch (...) {
        NUV_LOG(llError, "%s", UnexpectedErrorText(NUV_SITE).c_str());
    }
    m_ldap.reset();
    m_rpc.reset();
    m_kadm5.reset();
}

bool CNUVConnection::IsLdap() const { return (m_flags & ncLdap) != 0 && m_ldap; }
bool CNUVConnection::IsKadm() const { return (m_flags & ncKadmin) != 0 && m_kadm5; }
bool CNUVConnection::IsRpc() const { return (m_flags & ncRpc) != 0 && m_rpc; }

bool CNUVConnection::IsConnected()
{
    if (!m_connected)
        return false;
    if ((m_flags & ncKadmin) != 0) {
        // Without "kadmin" there is no session to ask.
        const INUVKadm5ConnectionPtr& session = kadm5();
        if (!session || !session->IsConnected())
            return false;
    }
    if ((m_flags & ncLdap) != 0 && !ldap()->IsConnected())
        return false;
    if ((m_flags & ncRpc) != 0 && !rpc()->IsConnected())
        return false;
    return true;
}

std::shared_ptr<INUVLdapConnection>& CNUVConnection::ldap()
{
    const char* const unavailable = _("LDAP interface for this connection unavalable.");
    if ((m_flags & ncLdap) == 0)
        throw ENUVInternalError(unavailable, "", NUV_SITE);
    if (!m_ldap)
        Connect(m_auth, 0);
    if (!m_ldap)
        throw ENUVCheckError(unavailable, "");
    if (!m_ldap->IsConnected()) {
        // A connection that failed, or whose last error calls for a new
        // bind, may still hold its handle, and the module connects no
        // object that holds one: it goes, and so does the handle of a
        // connect that fails here.
        m_ldap->Disconnect();
        try {
            ConnectWith(*m_ldap, m_core->serverName(), m_auth, BindCache());
        } catch (...) {
            m_ldap->Disconnect();
            throw;
        }
    }
    return m_ldap;
}

std::shared_ptr<INUVRpcConnection>& CNUVConnection::rpc()
{
    const char* const unavailable = _("RPC interface for this connection unavalable.");
    if ((m_flags & ncRpc) == 0)
        throw ENUVInternalError(unavailable, "", NUV_SITE);
    if (!m_rpc)
        Connect(m_auth, 0);
    if (!m_rpc)
        throw ENUVCheckError(unavailable, "");
    if (!m_rpc->IsConnected()) {
        if (m_rpcSpent)
            m_rpc = GetRpcConnection(*m_core, m_auth, m_flags | ncLazy);
        m_rpcSpent = true;
        ConnectWith(*m_rpc, m_core->serverName(), m_auth, BindCache());
    }
    return m_rpc;
}

INUVKadm5ConnectionPtr& CNUVConnection::kadm5()
{
    if (!WantsSession(m_flags))
        throw ENUVInternalError(_("Kadmin interface for this connection unavalable."), "",
                                NUV_SITE);
    // A session that is there but not logged in is handed out as it is: the
    // logins reconnect it, not its users.
    if (!m_kadm5)
        Connect(m_auth, 0);
    return m_kadm5;
}

void CNUVConnection::Connect(NUVAuthType auth, unsigned int flags)
{
    NUV_LOG(llDebug, "CNUVConnection::Connect at %d, flags %d", static_cast<int>(auth),
            static_cast<int>(flags));
    m_auth = auth;
    if (flags != 0)
        m_flags = flags;
    m_flags = AdjustedFlags(m_flags, auth);
    nuv_string_list names;
    m_core->EnumerateInterfaces(names);
    m_connected = true;
    try {
        // The login first: the LDAP bind and the RPC forwarding use its
        // credential cache.
        if (WantsSession(m_flags) && Has(names, "kadmin") && !m_kadm5)
            m_kadm5 = GetKadm5Connection(*m_core, auth, m_flags);
        if ((m_flags & ncLdap) != 0 && Has(names, "ldap") && !m_ldap)
            m_ldap = NewLdapConnection(*m_core, auth, m_flags, OwnCache());
        if ((m_flags & ncRpc) != 0 && Has(names, "nuv-rpc") && !m_rpc) {
            m_rpcSpent = (m_flags & ncLazy) == 0;
            m_rpc = NewRpcConnection(*m_core, auth, m_flags, OwnCache());
        }
    } catch (...) {
        NUV_LOG(llError, _("Failed to establish NUV Connection."));
        Disconnect();
        throw;
    }
}

void CNUVConnection::Connect(const std::string& user, NUVAuthType auth, unsigned int flags)
{
    std::string login = user.empty() ? kDefaultAdmin : user;
    const unsigned int requested = AdjustedFlags(flags != 0 ? flags : m_flags, auth);
    NUV_LOG(llDebug, "CNUVConnection::Connect userId %s, at %d, flags %d", login.c_str(),
            static_cast<int>(auth), static_cast<int>(requested));
    const bool needed = login != m_userId || (auth != NUVAuthNone && auth != m_auth) ||
                        (requested & ~m_flags) != 0 ||
                        ((requested & ncAuthenticated) != 0 && !(m_kadm5 && m_kadm5->IsConnected())) ||
                        ((requested & ncLdap) != 0 && !(m_ldap && m_ldap->IsConnected())) ||
                        ((requested & ncRpc) != 0 && !(m_rpc && m_rpc->IsConnected())) ||
                        m_core->IfSigPipe();
    if (!needed)
        return;

    const bool sameUser = login == m_userId;
    bool tryCache = auth != NUVAuthNone &&
                    (sameUser || (m_flags & ncStrictCCache) != 0 || auth == NUVAuthCCache);
    if (tryCache && std::getenv("KRB5CCNAME") == nullptr) {
        if (auth == NUVAuthCCache)
            throw ENUVError(_("Kerberos credential cache undefined."), "");
        tryCache = false;
    }
    // The same user's login again, on the bundle's own session: from that
    // login's own tickets, never from a cache that somebody else's login
    // left in the default place.
    bool again = false;
    m_userId = login;
    m_auth = auth;
    m_flags = requested;
    m_core->ClearSignal(SIGPIPE);

    if (m_kadm5) {
        NUV_LOG(llDebug, "Connection %p KrbConnRefCount %d", static_cast<void*>(m_kadm5.get()),
                static_cast<int>(m_kadm5.use_count()));
        if (m_kadm5.use_count() > 1) {
            // The core's session, or one that others share: whoever holds it
            // acts as the user it is logged in as, so it stays as it is and
            // the bundle takes a session of its own.
            m_kadm5.reset();
        } else {
            again = tryCache && sameUser &&
                    (SessionHoldsLogin(*m_kadm5) || SessionLoginEnded(*m_kadm5));
            // Also one that is no longer logged in (a refused operation):
            // it still holds its login's cache, and a new login would be
            // refused its own.
            m_kadm5->Disconnect(again);
        }
    }
    Disconnect();
    m_core->CheckNameResolution();

    nuv_string_list names;
    m_core->EnumerateInterfaces(names);
    std::exception_ptr failure;
    try {
        m_connected = true;
        LogIn(login, !user.empty(), tryCache, again, names);
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    Disconnect();
    m_core->ForgetAdmin();
    if (m_core->IfVerbose())
        NUV_LOG(llError, "%s", FailureText(failure).c_str());
    throw ENUVError(NUV_FMT(_("Failed to authenticate user '%s'."), login.c_str()), "");
}

void CNUVConnection::LogIn(std::string& login, bool named, bool tryCache, bool again,
                           const nuv_string_list& names)
{
    if (WantsSession(m_flags) && Has(names, "kadmin") && !m_kadm5)
        m_kadm5 = NewKadm5Session(*m_core);
    const bool rights = (m_flags & ncKadmin) != 0;
    const bool strict = (m_flags & ncStrictCCache) != 0;
    // The caller's cache is the login's only where the caller chose it (the
    // kind, the strict flag); the same user's login otherwise wants its own.
    const bool fromCaller = strict || m_auth == NUVAuthCCache;
    if (m_kadm5) {
        bool fromCache = false;
        if (tryCache && (again || fromCaller)) {
            NUV_LOG(llDebug, "Try use ccache");
            try {
                if (again && SessionConnectAgain(*m_kadm5, rights)) {
                    login = m_kadm5->GetUserId();
                    fromCache = true;
                } else if (fromCaller) {
                    // A user named by the caller is the one wanted; with
                    // none named, whoever the cache holds.
                    const std::string owner = LoginFromCallerCache(
                        *m_core, *m_kadm5, named ? m_userId : std::string(), rights, strict);
                    if (!owner.empty()) {
                        login = owner;
                        fromCache = true;
                    }
                }
            } catch (...) {
                if (strict)
                    throw;
                NUV_LOG(llDebug, "%s", FailureText(std::current_exception()).c_str());
            }
            // LDAP and RPC follow on first use.
            if (fromCache && login == m_userId)
                return;
            // Kinds 2 and 3 have a secret of their own: the default cache of
            // somebody else (whoever logged in last) is not theirs to go on
            // with, nor a reason to fail.
            if (fromCache && OwnTicketsOnly(m_auth) && (m_flags & ncStrictCCache) == 0) {
                NUV_LOG(llDebug, "Ccache of %s is not %s's", login.c_str(), m_userId.c_str());
                m_kadm5->Disconnect(false);
                login = m_userId;
                fromCache = false;
            }
        }
        // A cache of another principal has logged the session in already:
        // the kinds that log in again are refused by the session, and
        // kind 4 goes on as that principal.
        LoginByKind(*m_core, *m_kadm5, m_auth, login, rights, !fromCache);
    }
    if ((m_flags & ncLdap) != 0 && Has(names, "ldap") && !m_ldap)
        m_ldap = NewLdapConnection(*m_core, m_auth, m_flags, OwnCache());
    if ((m_flags & ncRpc) != 0 && Has(names, "nuv-rpc") && !m_rpc) {
        m_rpcSpent = (m_flags & ncLazy) == 0;
        m_rpc = NewRpcConnection(*m_core, m_auth, m_flags, OwnCache());
    }
}

std::string CNUVConnection::BindCache()
{
    // The session's own or the core's, which the bundle shares: either way
    // the session names the cache its login filled.
    if (!m_kadm5)
        return OwnTicketsOnly(m_auth) ? std::string() : CallerCredentialCache(*m_core);
    if (!SessionLoggedOut(*m_kadm5))
        return LoggedInCache(*m_core, *m_kadm5);
    if (!OwnTicketsOnceLoggedIn(m_auth) ||
        (m_auth == NUVAuthCCache && !SessionLoginEnded(*m_kadm5)))
        return CallerCredentialCache(*m_core);
    // The core's session, while the core holds it, is logged in again as
    // the core's administrator; a session of the bundle's own as its user.
    // One that the core has let go of waits for a Connect.
    CNUVCore* own = dynamic_cast<CNUVCore*>(m_core);
    if (own != nullptr && own->Krb5Conn() == m_kadm5) {
        LogInAgain(*m_core, m_auth);
        if (own->Krb5Conn() == m_kadm5 && !SessionLoggedOut(*m_kadm5))
            return LoggedInCache(*m_core, *m_kadm5);
    } else if (!m_userId.empty() && LogInOwnAgain()) {
        return LoggedInCache(*m_core, *m_kadm5);
    }
    RefuseWithoutLogin(m_userId.empty() ? m_core->admin() : m_userId);
}

bool CNUVConnection::LogInOwnAgain()
{
    const bool rights = (m_flags & ncKadmin) != 0;
    std::string secret;
    const CSecretGuard wipe(secret);
    try {
        // Its own tickets first: the cache it kept, or the one its login
        // from a cache came from, while that holds the same principal.
        if (!SessionConnectAgain(*m_kadm5, rights)) {
            // Else the password or keytab path stored for its user; nobody
            // is asked, and kind 4 has nothing of that kind.
            if (!OwnTicketsOnly(m_auth) || !m_core->GetSecret(m_userId, secret, ""))
                return false;
            LoginByKind(*m_core, *m_kadm5, m_auth, m_userId, rights, true);
        }
    } catch (...) {
        // This bundle's login failed, nobody else's: the core's login, the
        // stored passwords and KRB5CCNAME stay as they are.
        const std::exception_ptr failure = std::current_exception();
        Disconnect();
        throw ENUVError(NUV_FMT(_("Failed to authenticate user '%s': %s"), m_userId.c_str(),
                                FailureText(failure).c_str()),
                        "");
    }
    m_connected = true;
    return !SessionLoggedOut(*m_kadm5);
}

std::function<std::string()> CNUVConnection::OwnCache()
{
    return [this] { return BindCache(); };
}

void CNUVConnection::Disconnect()
{
    m_connected = false;
    NUV_LOG(llDebug, "CNUVConnection::Disconnect %p krb5_count %d", static_cast<void*>(this),
            m_kadm5 ? static_cast<int>(m_kadm5.use_count()) : 0);
    if (m_ldap && m_ldap->IsConnected())
        m_ldap->Disconnect();
    if (m_rpc && m_rpc->IsConnected())
        m_rpc->Disconnect();
    // The core's session stays open for the core and the bundles that share
    // it; the core closes it. A login of the bundle's own ends also when its
    // last operation was refused: it still holds its tickets.
    if (m_kadm5 && m_kadm5.use_count() <= 1 &&
        (m_kadm5->IsConnected() || SessionHoldsLogin(*m_kadm5)))
        m_kadm5->Disconnect(false);
}

void CNUVConnection::EnsureConnection()
{
    if (!IsConnected())
        Connect(m_auth, m_flags);
}

bool CNUVConnection::Check(unsigned int timeout, unsigned int interval)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        try {
            const std::shared_ptr<INUVLdapConnection>& connection = ldap();
            if (connection && connection->IsConnected())
                return true;
        } catch (...) {
            NUV_LOG(llDebug, "%s", FailureText(std::current_exception()).c_str());
        }
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout))
            return false;
    }
}

std::shared_ptr<INUVLdapConnection> GetLdapConnection(INUVCore& core, NUVAuthType auth,
                                                      unsigned int flags)
{
    return NewLdapConnection(core, auth, flags, CallerCache(core, auth));
}

std::shared_ptr<INUVRpcConnection> GetRpcConnection(INUVCore& core, NUVAuthType auth,
                                                    unsigned int flags)
{
    return NewRpcConnection(core, auth, flags, CallerCache(core, auth));
}

bool ConnectLdapAsAdministrator(INUVCore& core, INUVLdapConnection& ldap, const std::string& host,
                                NUVAuthType auth)
{
    return ConnectWith(ldap, host, auth, AdminCache(core, auth));
}

bool CNUVConnection::ConnectOwnLdap(INUVLdapConnection& ldap, const std::string& host)
{
    return ConnectWith(ldap, host, m_auth, BindCache());
}

INUVKadm5ConnectionPtr GetKadm5Connection(INUVCore& core, NUVAuthType auth, unsigned int flags)
{
    if (!WantsSession(flags))
        throw ENUVCheckError(_("Invalid connection flags."), "");
    core.LoginAdmin(core.admin(), auth, (flags & ncKadmin) != 0);
    CNUVCore* own = dynamic_cast<CNUVCore*>(&core);
    return own != nullptr ? own->Krb5Conn() : INUVKadm5ConnectionPtr();
}

std::shared_ptr<INUVConfig> GetConfig(INUVCore& core)
{
    return std::dynamic_pointer_cast<INUVConfig>(core.GetInterface("nuv-config"));
}

std::shared_ptr<INUVConfig> RequireConfig(INUVCore& core)
{
    const std::shared_ptr<INUVConfig> config = GetConfig(core);
    if (!config)
        throw ENUVInternalError(
            NUV_FMT(_("Interface '%s' is not a configuration interface."), "nuv-config"), "",
            NUV_SITE);
    return config;
}

void RegisterLdapSchema(INUVCore& core, const std::string& name)
{
    const auto ldap = std::dynamic_pointer_cast<INUVLdapWrapper>(core.GetInterface("ldap"));
    if (!ldap)
        throw ENUVInternalError(NUV_FMT(_("Interface '%s' is not an LDAP interface."), "ldap"), "",
                                NUV_SITE);
    ldap->RegisterLdapSchema(name);
}

// ---------------------------------------------------------------------------
// The active server, the local daemon's counters and the SSSD configuration

bool GetActiveNUVServerName(INUVCore& core, const std::string& domain, std::string& server)
{
    try {
        nuv_string_list replies;
        // Only the first reply counts; the module waits a second for it.
        if (SendBroadcastMessage(core, "bc-check-dc:" + domain, &replies, 0) && !replies.empty()) {
            const std::string& first = replies.front();
            if (core.ValidateValue("HostName", &first, nullptr, nullptr, nullptr))
                server = first;
        }
    } catch (...) {
        NUV_LOG(llDebug, "%s", FailureText(std::current_exception()).c_str());
        server.clear();
    }
    return !server.empty();
}

namespace {

constexpr size_t kLocalReplySize = 16384;

// Sends `request` to the local daemon and reads its reply as a number, 0
// when it is none. `file`, `function` and `line` name the caller's site in
// the error of a failed call.
int LocalCounterCall(const std::string& request, const char* file, const char* function,
                     unsigned long line)
{
    std::unique_ptr<char[]> reply(new char[kLocalReplySize]);
    char* errorText = nullptr;
    const int received = nuv_lpc_call(request.c_str(), reply.get(), kLocalReplySize, &errorText);
    if (received < 0) {
        const std::unique_ptr<char, decltype(&std::free)> owned(errorText, &std::free);
        const std::string reason =
            errorText != nullptr ? std::string(errorText) : UnexpectedErrorText(file, function, line);
        throw ENUVError(CNUVFormatCall(file, function, line)(
                            2, "Failed to execute local command '%s':%s", request.c_str(),
                            reason.c_str()),
                        "");
    }
    int value = 0;
    if (!str2i(std::string(reply.get(), static_cast<size_t>(received)), value))
        value = 0;
    return value;
}

const char* const kSssdConf = "/etc/sssd/sssd.conf";
const char* const kSssdCacheDir = "/var/lib/sss/db";

// Removes a file without a shell, as "rm" did before: whatever stands in the
// way is only noted in the debug log.
void RemoveQuietly(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        NUV_LOG(llDebug, _("Failed to remove file '%s':%m."), path.c_str());
}

// Whether `path` opens with the change header of a file written from a
// template: one this system wrote before it kept the file's first version.
bool WrittenFromTemplate(const std::string& path)
{
    static const std::string header = "# --NUV_CONFIG_COMMENT--";
    std::ifstream in(path);
    std::string first;
    return in && std::getline(in, first) && first.compare(0, header.size(), header) == 0;
}

// What the shell's "rm dir/*" removes: every entry whose name does not begin
// with a period, other than directories; links are removed, not followed.
void RemoveCacheFiles(const std::string& dir)
{
    struct CloseDir {
        void operator()(DIR* d) const { closedir(d); }
    };
    const std::unique_ptr<DIR, CloseDir> entries(opendir(dir.c_str()));
    if (!entries) {
        if (errno != ENOENT)
            NUV_LOG(llDebug, _("Failed to open directory '%s':%m."), dir.c_str());
        return;
    }
    const int fd = dirfd(entries.get());
    while (const dirent* entry = readdir(entries.get())) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT)
            NUV_LOG(llDebug, _("Failed to remove file '%s':%m."), (dir + "/" + entry->d_name).c_str());
    }
}

// Removes SSSD's cache of each domain that `domains` names (the value of its
// option "domains"), its entries and their timestamps.
void RemoveDomainCaches(const std::string& domains)
{
    nuv_string_list names;
    StrTolist(domains, names, ',');
    for (const std::string& item : names) {
        const std::string name = Trim(item);
        // A name that would reach outside the cache's directory is none.
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
            continue;
        for (const char* kind : {"cache_", "timestamps_"})
            RemoveQuietly(std::string(kSssdCacheDir) + "/" + kind + name + ".ldb");
    }
}

// Where SSSD looks for what its name service answers of the domain: the
// users and groups where the domain keeps them, and the netgroups and
// services, which the domain does not keep, where only its administrators
// write, beside its groups; its sudo rules, automount maps, hosts and
// networks, which the domain keeps neither, SSSD does not look for. Left to
// the domain's base, SSSD would take any entry below it, such as one that a
// member host's daemon writes below its host entry.
const char* const kSssdBaseKeys[] = {"ldap_user_search_base", "ldap_group_search_base",
                                     "ldap_netgroup_search_base", "ldap_service_search_base",
                                     "sudo_provider", "autofs_provider", "resolver_provider"};
const char* const kSssdNoProvider = "none";

// What the rewrite compares: the servers that SSSD is to use, each list
// joined with ", ", and where it looks, in the order of kSssdBaseKeys.
struct CSssdServers {
    std::string ldapUris;
    std::string kdcServers;
    std::string kadminServers;
    std::vector<std::string> bases;

    bool operator==(const CSssdServers& other) const
    {
        return ldapUris == other.ldapUris && kdcServers == other.kdcServers &&
               kadminServers == other.kadminServers && bases == other.bases;
    }
};

CSssdServers ValuesIn(INUVConfigFile& file)
{
    CSssdServers values{file.GetParamValue("ldap_uri"), file.GetParamValue("krb5_server"),
                        file.GetParamValue("krb5_kpasswd"), {}};
    for (const char* key : kSssdBaseKeys)
        values.bases.push_back(file.GetParamValue(key));
    return values;
}

// The direct children of a kind's container, in SSSD's "base?scope?filter"
// form; empty while no base DN is configured.
std::string OneLevelBelow(INUVCore& core, const nuv_object_kind& kind, const std::string& filter)
{
    const std::string base = core.SettingsValue("DOMAIN_DN");
    if (base.empty())
        return std::string();
    return std::string(kind.container) + "," + base + "?onelevel?" + filter;
}

// The preferred servers first, then the domain's others; names that are no
// servers of the domain, or that no host answers to, are left out.
CSssdServers ServersFrom(INUVCore& core, ISSSDServerSource& source)
{
    nuv_string_list servers;
    source.EnumerateServers(servers);
    nuv_string_list candidates;
    if (core.SettingsValueExists("PREFERRED_SERVERS"))
        StrTolist(core.SettingsValue("PREFERRED_SERVERS"), candidates, ',');
    list_merge(candidates, servers);

    CSssdServers result;
    for (const std::string& name : candidates) {
        if (name.empty() || !IsMemberOfList(servers, name))
            continue;
        const ISSSDServerSource::Role role = source.RoleOf(name);
        if (role != ISSSDServerSource::srPrimary && role != ISSSDServerSource::srBackup)
            continue;
        StrAppend(result.ldapUris, "ldap://" + name);
        StrAppend(result.kdcServers, name);
        if (role == ISSSDServerSource::srPrimary)
            StrAppend(result.kadminServers, name);
    }
    return result;
}

// The servers as the domain's directory names them on one connection. The
// objects are made on first use, inside the rewrite's guard.
class CDirectoryServers : public ISSSDServerSource {
public:
    explicit CDirectoryServers(CNUVConnectionPtr conn) : m_conn(std::move(conn)) {}

    void EnumerateServers(nuv_string_list& out) override
    {
        if (!m_domain)
            m_domain = std::make_unique<CNUVDomain>(m_conn);
        m_domain->EnumerateNUVServers(out);
    }

    Role RoleOf(const std::string& host) override
    {
        if (!m_host)
            m_host = std::make_unique<CNUVHost>(m_conn);
        if (!m_host->Get(host, kHostLevelEntry, true))
            return srMissing;
        if (m_host->IsPDC())
            return srPrimary;
        return m_host->IsBDC() ? srBackup : srMember;
    }

private:
    CNUVConnectionPtr m_conn;
    std::unique_ptr<CNUVDomain> m_domain;
    std::unique_ptr<CNUVHost> m_host;
};

} // namespace

std::string SssdUserSearchBase(INUVCore& core)
{
    // The class that the domain's own lookups of users ask for.
    return OneLevelBelow(core, kKindUser, "(objectClass=x-nuv-user)");
}

std::string SssdGroupSearchBase(INUVCore& core)
{
    // SSSD asks for its group class (posixGroup) itself.
    return OneLevelBelow(core, kKindGroup, "");
}

int GetCounter(const std::string& name)
{
    return LocalCounterCall("lpc-get-counter:" + name, NUV_SITE);
}

void SetCounter(const std::string& name, int value)
{
    LocalCounterCall("lpc-set-counter:" + name + ":" + i2str(value), NUV_SITE);
}

int IncrementCounter(const std::string& name, int delta)
{
    return LocalCounterCall("lpc-inc-counter:" + name + ":" + i2str(delta), NUV_SITE);
}

bool ReConfigureSSSD(INUVCore* core, ISSSDServerSource& source)
{
    if (geteuid() != 0)
        return false;
    const std::shared_ptr<INUVConfig> config = RequireConfig(*core);

    CSssdServers current;
    if (IsFileExist(kSssdConf)) {
        if (const INUVConfigFilePtr file = config->OpenConfigFile(kSssdConf, "client", false))
            current = ValuesIn(*file);
    }

    CSssdServers wanted;
    try {
        wanted = ServersFrom(*core, source);
    } catch (...) {
        NUV_LOG(llWarning, "Reconfigure error");
        NUV_LOG(llDebug, "%s", FailureText(std::current_exception()).c_str());
        return false;
    }
    const std::string& server = core->serverName();
    if (wanted.ldapUris.empty())
        wanted.ldapUris = "ldap://" + server;
    if (wanted.kdcServers.empty())
        wanted.kdcServers = server;
    if (wanted.kadminServers.empty())
        wanted.kadminServers = server;

    // The file as the template gives it now, compared before it is written:
    // a template that changed where SSSD looks for accounts reaches the file
    // at the next rewrite, as new servers do.
    std::map<std::string, std::string> values = config->TemplatesValues();
    values["${ldap_uris}"] = wanted.ldapUris;
    values["${kdc_server}"] = wanted.kdcServers;
    values["${kadmin_server}"] = wanted.kadminServers;
    const INUVConfigFilePtr generated =
        config->OpenConfigFileTemplate("sssd.conf", kSssdConf, "client", false);
    if (!generated)
        return false;
    // A template installed by an earlier version names none of these: the
    // domain's own places, and the maps switched off, are added to what it
    // gives. They go into the
    // domain's section, beside ldap_uri: SSSD takes them from no other, and
    // added at the end of the file they would land in whichever section a
    // site's template ends with.
    const std::string groups = SssdGroupSearchBase(*core);
    const std::string bases[std::size(kSssdBaseKeys)] = {
        SssdUserSearchBase(*core), groups, groups, groups, kSssdNoProvider, kSssdNoProvider,
        kSssdNoProvider};
    for (size_t i = 0; i < std::size(bases); ++i) {
        const std::string key = kSssdBaseKeys[i];
        if (!bases[i].empty() && generated->GetLine("^\\s*" + key + "\\s*=").empty())
            values["${ldap_uris}"] += "\n" + key + " = " + bases[i];
    }
    generated->ApplyTemplates(values);
    // A line of the template's own without a value, or a template whose
    // ldap_uri holds no list of servers, gets them as any other line.
    for (size_t i = 0; i < std::size(bases); ++i)
        if (!bases[i].empty() && generated->GetParamValue(kSssdBaseKeys[i]).empty())
            generated->SetParamValue(kSssdBaseKeys[i], bases[i]);
    wanted = ValuesIn(*generated);
    if (wanted == current)
        return false;

    config->SetTemplateValue("${ldap_uris}", wanted.ldapUris);
    config->SetTemplateValue("${kdc_server}", wanted.kdcServers);
    config->SetTemplateValue("${kadmin_server}", wanted.kadminServers);
    // The save keeps the host's own file, once, as the reserve that goes
    // back when the client is switched off.
    generated->Save(false);
    // SSSD refuses a configuration that others may read.
    Chmod(kSssdConf, 0600, false);
    // What SSSD took while it looked elsewhere (a file of an earlier version
    // looked below the whole base, where each member host's daemon writes)
    // would outlive the file for as long as its cache keeps it, the groups
    // a login gets included: the caches of the file's domains go, and the
    // caller's restart of SSSD builds them anew.
    if (wanted.bases != current.bases)
        RemoveDomainCaches(generated->GetParamValue("domains"));
    return true;
}

bool ReConfigureSSSD(INUVCore* core, CNUVConnectionPtr conn)
{
    CDirectoryServers source(std::move(conn));
    return ReConfigureSSSD(core, source);
}

void UnConfigureSSSD(INUVCore* core)
{
    const std::shared_ptr<INUVConfig> config = RequireConfig(*core);
    const std::string reserve = std::string(kSssdConf) + ".before_nuv";
    const std::string marker = std::string(kSssdConf) + ".no_file_before_nuv";
    // A host may serve another domain through SSSD: its own configuration
    // goes back, and only a file this system wrote goes away.
    if (IsFileExist(reserve))
        config->RestoreConfigFile(kSssdConf);
    else if (IsPathExist(marker) || WrittenFromTemplate(kSssdConf))
        RemoveQuietly(kSssdConf);
    RemoveQuietly(marker);
    RemoveCacheFiles(kSssdCacheDir);
}

} // namespace NUV
