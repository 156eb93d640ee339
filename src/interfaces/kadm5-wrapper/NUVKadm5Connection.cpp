/*
 * Holds one Kerberos login for the core in a CNUVKrb5Internal session, made by password, keytab or
 * an existing credential cache, optionally with a kadm5 administration handle. Each Connect method
 * follows BeginLogin, NewContext, the principal and the session's own cache, then
 * AdministrationLoop. On any failure it drops m_session. Disconnect can leave the session's cache
 * name in m_keptCache, which ConnectCreds adopts without copying. ConnectAgain reuses that name,
 * or the m_sourceCache that ConnectCreds recorded, but only while that cache still holds
 * m_lastPrincipal's tickets. Most entries take the recursive mutex; Session, AdminSession,
 * GetItfVersion and GetUserId do not.
 */
#include "NUVKadm5Connection.h"

#include <time.h>

#include <utility>

#include "NUVConvert.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVThreadCCache.h"

namespace NUV {

namespace {

// Runs a release when the scope ends, on every path.
template <typename Release>
class CFinally {
public:
    explicit CFinally(Release release) : m_release(std::move(release)) {}
    // The release runs in the destructor, so it also runs when a throw leaves the scope. Copying
    // is deleted so the release runs once.
    ~CFinally() { m_release(); }
    CFinally(const CFinally&) = delete;
    CFinally& operator=(const CFinally&) = delete;

private:
    Release m_release;
};

// The full name of the principal whose tickets the cache `name` holds (the
// default cache when empty) and the default realm, read from the cache
// alone with a context of its own: a session that holds no login has none.
struct CCacheHolder {
    // The unparsed full name, such as "name@REALM".
    std::string principal;
    // Empty when the context has no default realm; that is not an error.
    std::string realm;
};

CCacheHolder ReadCacheHolder(const std::string& name)
{
    krb5_context context = nullptr;
    const krb5_error_code made = krb5_init_context(&context);
    if (made != 0)
        throw Kadm5Failure(_("Error while initializing krb5 library."), nullptr, made, NUV_SITE);
    krb5_ccache cache = nullptr;
    krb5_principal principal = nullptr;
    // The principal and the cache both need the context, so the context is freed last.
    CFinally release([&] {
        if (principal != nullptr)
            krb5_free_principal(context, principal);
        if (cache != nullptr)
            krb5_cc_close(context, cache);
        krb5_free_context(context);
    });
    krb5_error_code code = name.empty() ? krb5_cc_default(context, &cache)
                                        : krb5_cc_resolve(context, name.c_str(), &cache);
    if (code != 0)
        throw Kadm5Failure(_("Error while resolving krb5 credential cache."), context, code,
                           NUV_SITE);
    char* text = nullptr;
    code = krb5_cc_get_principal(context, cache, &principal);
    if (code == 0)
        code = krb5_unparse_name(context, principal, &text);
    if (code != 0)
        throw Kadm5Failure(_("Invalid or inaccessible credential cache."), context, code, NUV_SITE);
    CCacheHolder holder;
    // Copied before the unparsed name is freed.
    holder.principal = text;
    krb5_free_unparsed_name(context, text);
    char* realm = nullptr;
    // A missing default realm leaves realm empty instead of throwing.
    if (krb5_get_default_realm(context, &realm) == 0 && realm != nullptr) {
        holder.realm = realm;
        krb5_free_default_realm(context, realm);
    }
    return holder;
}

// Pause after an attempt that the server refused for a reason a retry may
// cure (a right, its transport).
void PauseBeforeRetry()
{
    // A tenth of a second. When a signal interrupts nanosleep, the time left is written back into
    // pause, so the loop sleeps only the remainder.
    timespec pause{0, 100000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

} // namespace

CNUVKadm5Connection::CNUVKadm5Connection(INUVCore& core,
                                         std::shared_ptr<const CNUVCacheNaming> naming)
    : m_core(core), m_naming(std::move(naming))
{
    m_session = std::make_unique<CNUVKrb5Internal>();
    krb5_context context = nullptr;
    m_session->lastError = krb5_init_context(&context);
    if (m_session->lastError != 0) {
        // Saved first, because reset destroys the session that holds it.
        const long code = m_session->lastError;
        m_session.reset();
        throw Kadm5Failure(_("Error while initializing krb5 library."), nullptr, code, NUV_SITE);
    }
    m_session->context = context;
    m_session->SetParams(m_core);
}

CNUVKadm5Connection::~CNUVKadm5Connection()
{
    // The mutex waits for any login or query still running on another thread.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_session.reset();
    DropKeptCache();
}

// --- Logins ------------------------------------------------------------------

CNUVKrb5Internal& CNUVKadm5Connection::BeginLogin(bool kadmin)
{
    // IsConnected locks the mutex again while a Connect caller already holds it, which is why the
    // mutex is recursive. A session that exists but is not connected (the constructor's, or one
    // needing reconnection) is reused.
    if (IsConnected())
        throw ENUVCheckError(_("Kerberos administration connection already is active."), "");
    if (!m_session)
        m_session = std::make_unique<CNUVKrb5Internal>();
    m_session->kadmin = kadmin;
    // The session follows the environment unless a naming object exists and reports Served.
    m_session->inEnvironment = !(m_naming && m_naming->Served());
    return *m_session;
}

krb5_error_code CNUVKadm5Connection::NewContext(CNUVKrb5Internal& session)
{
    // A session kept from an earlier login (the constructor's context, or a
    // login that needs reconnecting) would otherwise leak what it holds.
    session.ReleaseLogin();
    krb5_context context = nullptr;
    // On failure session.context is left as it was and the code is returned.
    session.lastError = kadm5_init_krb5_context(&context);
    if (session.lastError == 0) {
        session.context = context;
        session.SetParams(m_core);
    }
    return session.lastError;
}

void CNUVKadm5Connection::ParsePrincipal(CNUVKrb5Internal& session, const std::string& principal,
                                         const char* operation)
{
    // krb5_parse_name fills in the default realm when none is given. principalName therefore holds
    // the canonical full form, so "admin" becomes "admin@REALM".
    NUV_KRB5_CHECK_IN(operation, session,
                      krb5_parse_name(session.context, principal.c_str(), &session.principal),
                      NUV_FMT(_("Failed to parse principal '%s'."), principal.c_str()));
    char* name = nullptr;
    NUV_KRB5_CHECK_IN(operation, session, krb5_unparse_name(session.context, session.principal, &name),
                      NUV_FMT(_("Failed to canonnicalize principal '%s'."), principal.c_str()));
    session.principalName = name;
    krb5_free_unparsed_name(session.context, name);
}

void CNUVKadm5Connection::UseMemoryCache(CNUVKrb5Internal& session, const char* operation,
                                         const std::string& kept)
{
    // No kept name means a fresh cache name built from the NUV_CC_PREFIX setting; otherwise the
    // kept cache's name is adopted.
    if (kept.empty()) {
        const std::string prefix = m_core.SettingsValue("NUV_CC_PREFIX");
        m_core.NUVSubdir();
        session.GenerateCCName(prefix);
    } else {
        session.AdoptCCName(kept);
    }
    session.SetCCName();
    // Setting the default name is what makes the later krb5_cc_default calls in FillMemoryCache
    // resolve to this session's cache.
    NUV_KRB5_CHECK_IN(operation, session,
                      krb5_cc_set_default_name(session.context, session.ccName.c_str()),
                      _("Error while resolving krb5 credential cache."));
}

std::string CNUVKadm5Connection::TakeKeptCache()
{
    std::string kept;
    // The swap empties the member, so only the caller holds the name from now on.
    kept.swap(m_keptCache);
    return kept;
}

void CNUVKadm5Connection::DropKeptCache()
{
    const std::string kept = TakeKeptCache();
    if (!kept.empty())
        CNUVKrb5Internal::DropKeptCache(kept);
}

void CNUVKadm5Connection::FillMemoryCache(CNUVKrb5Internal& session,
                                          const CredentialSource& obtain, const char* operation,
                                          const std::string& initFailure,
                                          const std::string& storeFailure)
{
    const krb5_context context = session.context;
    krb5_get_init_creds_opt* options = nullptr;
    NUV_KRB5_CHECK_IN(operation, session, krb5_get_init_creds_opt_alloc(context, &options),
                      _("Error while allocating credential options."));
    // Forwardable: the RPC client hands the tickets on to the daemon.
    krb5_get_init_creds_opt_set_forwardable(options, 1);
    krb5_creds credentials{};
    // The credentials start zeroed, and their contents are freed on every exit, including the
    // throws below.
    CFinally freeCredentials([&] { krb5_free_cred_contents(context, &credentials); });
    const krb5_error_code obtained = obtain(&credentials, options);
    // Freed before the check, so a failed obtain does not keep the options.
    krb5_get_init_creds_opt_free(context, options);
    NUV_KRB5_CHECK_IN(operation, session, obtained,
                      _("Error while initializing krb5 user credentials."));

    NUV_KRB5_CHECK_IN(operation, session, krb5_cc_default(context, &session.ccache),
                      _("Error while resolving krb5 credential cache."));
    NUV_KRB5_CHECK_IN(operation, session,
                      krb5_cc_initialize(context, session.ccache, session.principal), initFailure);
    // The result is kept while the cache is closed and cleared, so a store failure leaves no open
    // handle.
    const krb5_error_code stored = krb5_cc_store_cred(context, session.ccache, &credentials);
    krb5_cc_close(context, session.ccache);
    session.ccache = nullptr;
    NUV_KRB5_CHECK_IN(operation, session, stored, storeFailure);
}

void CNUVKadm5Connection::AdministrationLoop(CNUVKrb5Internal& session, const InitCall& init)
{
    // The kadm5 library names the login's cache for GSSAPI of this thread
    // while it sets up the handle, and leaves behind, as the thread's own,
    // the name that KRB5CCNAME gave then: the thread's binds would follow
    // that name after the login has ended, to whoever's tickets it holds.
    const CThreadCCacheName threadsOwn;
    // The test uses a post-decrement, so the loop makes at most four attempts: after the first,
    // retries goes 3→2, then 2→1, then 1→0, and 0 ends it.
    int retries = 3;
    do {
        if (m_core.IfSigTerm() || m_core.IfSigHup()) {
            // A termination or hang-up signal ends the attempts with a failure code.
            session.lastError = KADM5_FAILURE;
            break;
        }
        // Domains older than 1.5 speak only version 2 (compared as text).
        const bool versionAllowsV3 = m_core.compatibilityVersion() >= "1.5";
        bool mayFallBack = true;
        if (versionAllowsV3) {
            // session.apiVersion outlives each attempt. Once it has fallen back to version 2,
            // later attempts call init with version 2 only once. Below 1.5 the init call is
            // skipped and the version 2 fallback below runs directly.
            mayFallBack = session.apiVersion == KADM5_API_VERSION_3;
            session.lastError = init(session.apiVersion);
        } else {
            session.lastError = KADM5_RPC_ERROR;
        }
        // Only a refused version 3 calls for version 2: repeating a refused
        // version 2 call in the same attempt would only double the calls.
        if (session.lastError == KADM5_RPC_ERROR && mayFallBack) {
            session.apiVersion = KADM5_API_VERSION_2;
            session.lastError = init(session.apiVersion);
        }
        // Only a result that IfReconnectNeeded accepts (an RPC error or an authentication code)
        // waits before the next attempt.
        if (IfReconnectNeeded())
            PauseBeforeRetry();
    } while (session.lastError != 0 && retries-- > 0);
}

void CNUVKadm5Connection::ConnectPassword(const std::string& principal,
                                          const std::string& password, bool kadmin, bool ccache)
{
    NUV_LOG(llDebug, "CNUVKadm5Connection::ConnectPassword [%s]", principal.c_str());
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = BeginLogin(kadmin);
    // A password login uses no kept cache, so any kept one is ended here.
    DropKeptCache();
    try {
        if (NewContext(session) != 0)
            throw Kadm5Failure(
                NUV_FMT(_("Error while initializing krb5 library: %d."), session.lastError),
                nullptr, session.lastError, NUV_SITE);
        ParsePrincipal(session, principal, __func__);
        // Without ccache no tickets are stored, and kadm5 gets the password directly.
        if (ccache) {
            UseMemoryCache(session, __func__);
            // The password goes to the library as it is: no copy to wipe.
            FillMemoryCache(
                session,
                [&](krb5_creds* credentials, krb5_get_init_creds_opt* options) {
                    return krb5_get_init_creds_password(session.context, credentials,
                                                        session.principal, password.c_str(),
                                                        nullptr, nullptr, 0, nullptr, options);
                },
                __func__, _("Error while initializing krb5 credential cache."),
                _("Error while storing krb5 credentials."));
        }
        if (kadmin) {
            AdministrationLoop(session, [&](uint32_t apiVersion) {
                return kadm5_init_with_password(
                    session.context, const_cast<char*>(principal.c_str()),
                    const_cast<char*>(password.c_str()), nullptr, &session.params,
                    KADM5_STRUCT_VERSION, apiVersion, nullptr, &session.serverHandle);
            });
            NUV_KRB5_CHECK(session, session.lastError, _("Error while initializing kadm5 interface."));
        }
        session.connected = true;
        m_lastPrincipal = session.principalName;
        // This login came from no outside cache, so ConnectAgain has nothing to reread.
        m_sourceCache.clear();
    } catch (...) {
        // Resetting releases the half-built session. m_lastPrincipal keeps the last successful
        // login.
        m_session.reset();
        throw;
    }
}

void CNUVKadm5Connection::ConnectKeytab(const std::string& principal, const std::string& keytab,
                                        bool kadmin, bool ccache)
{
    NUV_LOG(llDebug, "CNUVKadm5Connection::ConnectKeytab [%s]:%s", principal.c_str(),
            keytab.c_str());
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = BeginLogin(kadmin);
    DropKeptCache();
    try {
        if (NewContext(session) != 0)
            throw Kadm5Failure(_("Error while initializing krb5 library."), nullptr,
                               session.lastError, NUV_SITE);
        ParsePrincipal(session, principal, __func__);
        if (ccache) {
            UseMemoryCache(session, __func__);
            const krb5_context context = session.context;
            krb5_keytab table = nullptr;
            // The keytab is closed on every exit, after FillMemoryCache has used it.
            CFinally closeKeytab([&] {
                if (table != nullptr)
                    krb5_kt_close(context, table);
            });
            NUV_KRB5_CHECK(session, krb5_kt_resolve(context, keytab.c_str(), &table),
                           NUV_FMT(_("Error while resolving keytab '%s'."), keytab.c_str()));
            FillMemoryCache(
                session,
                [&](krb5_creds* credentials, krb5_get_init_creds_opt* options) {
                    return krb5_get_init_creds_keytab(context, credentials, session.principal,
                                                      table, 0, nullptr, options);
                },
                __func__, _("Error while initializing krb5 credential cache"),
                _("Error while storing krb5 credentials"));
        }
        if (kadmin) {
            AdministrationLoop(session, [&](uint32_t apiVersion) {
                // The keytab path serves as the key source for the kadm5 handle.
                return kadm5_init_with_skey(session.context, const_cast<char*>(principal.c_str()),
                                            const_cast<char*>(keytab.c_str()), nullptr,
                                            &session.params, KADM5_STRUCT_VERSION, apiVersion,
                                            nullptr, &session.serverHandle);
            });
            NUV_KRB5_CHECK(session, session.lastError, _("Error while initializing kadm5 interface."));
        }
        session.connected = true;
        m_lastPrincipal = session.principalName;
        m_sourceCache.clear();
    } catch (...) {
        m_session.reset();
        throw;
    }
}

std::string CNUVKadm5Connection::ConnectCreds(const std::string& ccname, bool kadmin)
{
    NUV_LOG(llDebug, "CNUVKadm5Connection::ConnectCreds [%s]", ccname.c_str());
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CNUVKrb5Internal& session = BeginLogin(kadmin);
    // The cache that this connection kept is this login's when it asks for
    // no other: taken as it is, without a copy. Any other login ends it.
    std::string kept = TakeKeptCache();
    // Example: kept "A" with ccname "" or "A" is handed over. With ccname "B", cache A is dropped
    // just below.
    bool handedOver = !kept.empty() && (ccname.empty() || ccname == kept);
    // A cache handed over came from where the login that kept it came from.
    const bool fromKept = handedOver;
    std::string sourceName;
    if (!handedOver && !kept.empty()) {
        CNUVKrb5Internal::DropKeptCache(kept);
        kept.clear();
    }
    try {
        if (NewContext(session) != 0)
            throw Kadm5Failure(_("Error while initializing krb5 library."), nullptr,
                               session.lastError, NUV_SITE);
        const krb5_context context = session.context;
        krb5_ccache source = nullptr;
        CFinally closeSource([&] {
            if (source != nullptr)
                krb5_cc_close(context, source);
        });
        // The source is the kept cache, the default cache or the named one, in that order of
        // precedence.
        NUV_KRB5_CHECK(session,
                       handedOver      ? krb5_cc_resolve(context, kept.c_str(), &source)
                       : ccname.empty() ? krb5_cc_default(context, &source)
                                        : krb5_cc_resolve(context, ccname.c_str(), &source),
                       _("Error while resolving krb5 credential cache."));
        // The full name of an outside cache is recorded so that ConnectAgain can check and reread
        // it later.
        if (!fromKept) {
            char* full = nullptr;
            if (krb5_cc_get_full_name(context, source, &full) == 0 && full != nullptr) {
                sourceName = full;
                krb5_free_string(context, full);
            }
        }
        NUV_KRB5_CHECK(session, krb5_cc_get_principal(context, source, &session.principal),
                       _("Invalid or inaccessible credential cache."));
        char* name = nullptr;
        NUV_KRB5_CHECK(session, krb5_unparse_name(context, session.principal, &name),
                       _("Invalid or inaccessible credential cache."));
        session.principalName = name;
        krb5_free_unparsed_name(context, name);

        // A cache handed over stays for its owner, unchanged, when the
        // login fails.
        session.keepCache = handedOver;
        UseMemoryCache(session, __func__, kept);
        NUV_KRB5_CHECK(session, krb5_cc_resolve(context, session.ccName.c_str(), &session.ccache),
                       _("Error while resolving krb5 credential cache."));
        // A handed-over cache already holds this principal's tickets, so it is neither
        // reinitialised nor copied into. lastError then still holds the 0 from NewContext, which
        // lets the check below pass.
        if (!handedOver) {
            NUV_KRB5_CHECK(session,
                           krb5_cc_initialize(context, session.ccache, session.principal),
                           _("Error while initializing krb5 credential cache."));
            session.lastError = krb5_cc_copy_creds(context, source, session.ccache);
        }
        // Closed and cleared before the check, so closeSource has nothing left to do.
        krb5_cc_close(context, source);
        source = nullptr;
        NUV_KRB5_CHECK(session, session.lastError, _("Error while copying krb5 credential cache."));

        const std::string service = std::string("kadmin/admin@") + session.params.realm;
        krb5_principal server = nullptr;
        NUV_KRB5_CHECK(session, krb5_parse_name(context, service.c_str(), &server),
                       NUV_FMT(_("Failed to parse principal '%s'."), service.c_str()));
        krb5_creds wanted{};
        // Borrowed from the session; only server and the returned ticket are freed here.
        wanted.client = session.principal;
        wanted.server = server;
        krb5_creds* ticket = nullptr;
        const krb5_error_code obtained =
            krb5_get_credentials(context, 0, session.ccache, &wanted, &ticket);
        krb5_free_principal(context, server);
        if (ticket != nullptr)
            krb5_free_creds(context, ticket);
        NUV_KRB5_CHECK(session, obtained, _("Error while getting credentials."));

        if (kadmin)
            AdministrationLoop(session, [&](uint32_t apiVersion) {
                return kadm5_init_with_creds(
                    context, const_cast<char*>(session.principalName.c_str()),
                    session.ccache, nullptr, &session.params, KADM5_STRUCT_VERSION,
                    apiVersion, nullptr, &session.serverHandle);
            });
        // Without kadmin, lastError still holds the copy result checked above, so the check below
        // passes.
        krb5_cc_close(context, session.ccache);
        session.ccache = nullptr;
        NUV_KRB5_CHECK(session, session.lastError, _("Error while initializing kadm5 interface."));
        // The session owns the cache from here on: its close destroys it.
        session.keepCache = false;
        // Cleared so that the catch below does not give the cache back as kept once the session
        // owns it.
        handedOver = false;
        session.connected = true;
        m_lastPrincipal = session.principalName;
        // A handed-over login keeps the source name recorded by the login that first made the
        // cache.
        if (!fromKept)
            m_sourceCache = sourceName;
        return session.userId();
    } catch (...) {
        m_session.reset();
        // The kept name is restored so that a later login can take it over again.
        if (handedOver)
            m_keptCache = kept;
        throw;
    }
}

// --- Session queries ---------------------------------------------------------

CNUVKrb5Internal& CNUVKadm5Connection::Session()
{
    if (!m_session)
        throw ENUVCheckError(_("Kerberos interface isn`t initialized."), "");
    return *m_session;
}

CNUVKrb5Internal& CNUVKadm5Connection::AdminSession()
{
    // The login asked for the kadm5 handle; whether a later call was refused
    // is for the server to say again.
    if (!m_session || !m_session->kadmin)
        throw ENUVCheckError(_("Kerberos administration connection isn`t established."), "");
    return *m_session;
}

int CNUVKadm5Connection::GetItfVersion()
{
    // Maps kadm5 version 2 to 1 and version 3 to 2; any other value throws.
    switch (Session().apiVersion) {
    case KADM5_API_VERSION_2:
        return 1;
    case KADM5_API_VERSION_3:
        return 2;
    default:
        throw ENUVInternalError(_("Unsupported KADM5_API_VERSION."), "", NUV_SITE);
    }
}

bool CNUVKadm5Connection::IsConnected()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A session whose last error calls for reconnection counts as not connected.
    return m_session && m_session->connected && !IfReconnectNeeded();
}

void CNUVKadm5Connection::Disconnect(bool keepCache)
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A cache kept earlier and not taken over since ends with a close
    // that keeps nothing.
    if (!keepCache)
        DropKeptCache();
    if (!m_session)
        return;
    if (keepCache && !m_session->ccName.empty())
        m_keptCache = m_session->ccName;
    // Tells the session's destruction whether to leave its cache in place.
    m_session->keepCache = keepCache;
    m_session.reset();
}

std::string CNUVKadm5Connection::CredentialCache()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The name is given only while connected, so a failed or half-built session reports none.
    return m_session && m_session->connected ? m_session->ccName : std::string();
}

bool CNUVKadm5Connection::HoldsLogin()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_session && m_session->connected;
}

bool CNUVKadm5Connection::HasLoggedIn()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Disconnect does not clear m_lastPrincipal, so this stays true after a logout.
    return !m_lastPrincipal.empty();
}

bool CNUVKadm5Connection::ConnectAgain(bool kadmin)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_lastPrincipal.empty())
        return false;
    if (!m_keptCache.empty()) {
        // ConnectCreds takes m_keptCache by swapping it empty. A reference to the member would
        // then read as empty and name the default cache.
        const std::string kept = m_keptCache; // the login takes the member over
        ConnectCreds(kept, kadmin);
        return true;
    }
    if (m_sourceCache.empty())
        return false;
    // A cache that another principal's tickets fill now (a new kinit, a
    // later login of the process) is somebody else's: none of its tickets
    // go out, not even for the administration server's ticket.
    std::string holder;
    try {
        // A cache that cannot be read ends the attempt with false instead of throwing.
        holder = ReadCacheHolder(m_sourceCache).principal;
    } catch (const std::exception& e) {
        NUV_LOG(llDebug, "%s", e.what());
        return false;
    }
    if (holder != m_lastPrincipal) {
        NUV_LOG(llDebug, "Ccache %s holds %s, not %s", m_sourceCache.c_str(), holder.c_str(),
                m_lastPrincipal.c_str());
        return false;
    }
    // Copied because ConnectCreds writes m_sourceCache while it still reads ccname.
    const std::string source = m_sourceCache; // the login sets the member
    ConnectCreds(source, kadmin);
    return true;
}

std::string CNUVKadm5Connection::CachePrincipal(const std::string& ccname)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // As ConnectCreds reads it: the kept cache stands for the default one.
    const CCacheHolder holder =
        ReadCacheHolder(ccname.empty() && !m_keptCache.empty() ? m_keptCache : ccname);
    const std::string suffix = "@" + holder.realm;
    std::string id = holder.principal;
    if (!holder.realm.empty() && id.size() > suffix.size() &&
        id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
        id.erase(id.size() - suffix.size());
    return id;
}

std::string CNUVKadm5Connection::GetDefaultRealm()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return Session().realm();
}

long CNUVKadm5Connection::GetLastError()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // No session reads as no error.
    return m_session ? m_session->lastError : 0;
}

bool CNUVKadm5Connection::IfReconnectNeeded()
{
    const long code = GetLastError();
    // Callers must not hold state that this reads, since GetLastError locks the recursive mutex
    // again.
    return code == KADM5_RPC_ERROR || IsKadm5AuthCode(code);
}

std::string CNUVKadm5Connection::GetUserId() { return Session().userId(); }

} // namespace NUV
