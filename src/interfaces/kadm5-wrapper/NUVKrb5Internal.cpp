#include "NUVKrb5Internal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "NUVConvert.h"
#include "NUVEnvironment.h"
#include "NUVIntl.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"

namespace NUV {

namespace {

// The memory caches of the process's sessions, kept ones included until
// their connection's next login takes them over or ends them. KRB5CCNAME
// is one variable for all of them: each login points it at its own cache,
// and each close hands it back to what it named before that login, also
// when the sessions close in another order than they logged in.
struct CacheRecord {
    std::string restore; // KRB5CCNAME to put back when it closes
    // The cache the process was given when the first login of this one's
    // chain pointed KRB5CCNAME away from it: its caller's own.
    std::string caller;
    // Whose tickets it holds.
    std::string principal;
    // Named in KRB5CCNAME; false: to its session's context alone.
    bool inEnvironment = true;
};

std::mutex cachesLock;
std::map<std::string, CacheRecord> caches;
// The process has named a cache; the serial of the last name that has one.
bool namesGiven = false;
unsigned long lastSerial = 0;
// The names of ended logins, by their principal: a later login of that
// principal takes one again. Whoever kept such a name finds under it that
// principal's tickets or none, never another's; and the names, with the
// environment's texts that KRB5CCNAME took for them (kept for good, since a
// reader may still hold one), are as many as logins of one principal ever
// lived at once, not as many as logins.
std::map<std::string, std::set<std::string>> endedNames;
// The names of ended logins that no environment text, and so nobody but
// their sessions, ever held: any later login named so takes one, whoever
// its principal, and their number is that of such logins that ever lived at
// once.
std::set<std::string> freeNames;

// Takes out of `names` one that is of this process and prefix (a fork's
// child has a pid of its own, and the daemon changes its prefix at start,
// so the others are forgotten) and that no living login holds; empty when
// there is none.
std::string TakeEndedName(std::set<std::string>& names, const std::string& base)
{
    std::string name;
    for (auto it = names.begin(); it != names.end() && name.empty();) {
        const bool ours = it->compare(0, base.size(), base) == 0 &&
                          (it->size() == base.size() || (*it)[base.size()] == '.');
        if (ours && caches.count(*it) == 0)
            name = *it;
        it = ours ? std::next(it) : names.erase(it);
    }
    names.erase(name);
    return name;
}

void RestoreVariable(const std::string& value)
{
    if (value.empty()) {
        NUV_LOG(llDebug, "CloseCache 3 unset ");
        UnsetEnvironment("KRB5CCNAME");
    } else {
        NUV_LOG(llDebug, "CloseCache 2 set old");
        SetEnvironment("KRB5CCNAME", value);
    }
}

// The name of the default credential cache while KRB5CCNAME is unset, as a
// context of its own reads it: a context keeps the name it read first, and
// that may be a cache of another login that KRB5CCNAME named then. Under
// cachesLock, which every change of KRB5CCNAME by a login takes.
std::string DefaultCacheName()
{
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0)
        return std::string();
    const char* name = krb5_cc_default_name(context);
    const std::string result = name != nullptr ? name : "";
    krb5_free_context(context);
    return result;
}

// The end of the cache `name` and of its record, under cachesLock: where
// KRB5CCNAME, or a later login's record, would go back to it, they go back
// to what it went back to; then its tickets are destroyed.
void RetireCache(krb5_context context, const std::string& name, const std::string& fallback)
{
    const auto record = caches.find(name);
    if (record != caches.end() && !record->second.inEnvironment) {
        // Named to nobody but its session, which ends: the name is free.
        freeNames.insert(name);
        caches.erase(record);
    } else {
        const std::string restore = record != caches.end() ? record->second.restore : fallback;
        // A later login of another session has KRB5CCNAME now; it gets
        // back, when it closes, what this cache's login found.
        if (getenv("KRB5CCNAME") != nullptr && name == getenv("KRB5CCNAME"))
            RestoreVariable(restore);
        for (auto& other : caches)
            if (other.second.restore == name)
                other.second.restore = restore;
        if (record != caches.end()) {
            if (!record->second.principal.empty())
                endedNames[record->second.principal].insert(name);
            caches.erase(record);
        }
    }
    NUV_LOG(llDebug, _("Remove Kerberos ccache %s"), name.c_str());
    // The tickets must not stay in memory under a name anybody in the
    // process can guess. A memory cache belongs to the process, not to a
    // context: any context reaches it, also when the session lost its own.
    krb5_context ctx = context;
    if (ctx == nullptr && krb5_init_context(&ctx) != 0) {
        NUV_LOG(llDebug, _("Failed to destroy Kerberos ccache %s"), name.c_str());
        return;
    }
    krb5_ccache cache = nullptr;
    krb5_error_code code = krb5_cc_resolve(ctx, name.c_str(), &cache);
    if (code == 0)
        code = krb5_cc_destroy(ctx, cache);
    if (code != 0)
        NUV_LOG(llDebug, _("Failed to destroy Kerberos ccache %s"), name.c_str());
    if (ctx != context)
        krb5_free_context(ctx);
}

} // namespace

void CNUVCacheNaming::ServeLoginFrom(const std::string& cache)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_served = true;
    m_caller = cache;
}

bool CNUVCacheNaming::Served() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_served;
}

std::string CNUVCacheNaming::CallerCache() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_caller;
}

CNUVKrb5Internal::CNUVKrb5Internal() { std::memset(&params, 0, sizeof params); }

CNUVKrb5Internal::~CNUVKrb5Internal()
{
    // The handle goes first: the administration library may still use the
    // cache while it lets go of its server.
    ReleaseHandle();
    CloseCache();
    FreeParams();
    ReleaseLogin();
}

void CNUVKrb5Internal::ReleaseHandle()
{
    if (serverHandle == nullptr)
        return;
    DestroyHandle(serverHandle);
    serverHandle = nullptr;
}

void CNUVKrb5Internal::DestroyHandle(void* handle)
{
    // Also a handle whose transport broke (a restarted administration
    // server, whatever calls came since): its farewell to the server fails
    // at once, possibly with SIGPIPE, which is no broken pipe of the
    // process's own. Left alone, such a handle would keep its socket for as
    // long as the process lives.
    const CSigPipeHeld held;
    kadm5_destroy(handle);
}

void CNUVKrb5Internal::ReleaseLogin()
{
    ReleaseHandle();
    if (principal != nullptr) {
        krb5_free_principal(context, principal);
        principal = nullptr;
    }
    if (context != nullptr) {
        krb5_free_context(context);
        context = nullptr;
    }
}

std::string CNUVKrb5Internal::GenerateCCName(const std::string& prefix)
{
    if (!ccName.empty())
        throw ENUVInternalError(
            NUV_FMT(NUV_CORE_TEXT("Invalid usage of %s."), "CNUVKrb5Internal ccache"), "",
            NUV_SITE);
    std::lock_guard<std::mutex> lock(cachesLock);
    // Every login a cache of its own, under a name that no living login
    // holds: a session's tickets are not another's, and closing one
    // destroys no other's. A name that went into KRB5CCNAME is never
    // another principal's: whoever kept it (a thread's GSSAPI binding, a
    // copy of the variable) finds under it nobody's tickets or that
    // principal's, never those of the next user. A name that only its
    // session and its binds ever held, which name it for their time alone,
    // is nobody's once its login has ended.
    const std::string base = NUV_FMT("MEMORY:%s.%d", prefix.c_str(), static_cast<int>(getpid()));
    std::string name;
    auto ended = endedNames.find(principalName);
    if (!inEnvironment) {
        name = TakeEndedName(freeNames, base);
    } else if (ended != endedNames.end()) {
        name = TakeEndedName(ended->second, base);
        if (ended->second.empty())
            endedNames.erase(ended);
    }
    if (name.empty()) {
        name = base;
        if (namesGiven)
            name = base + "." + std::to_string(++lastSerial);
        while (caches.count(name) != 0)
            name = base + "." + std::to_string(++lastSerial);
    }
    namesGiven = true;
    caches[name] = CacheRecord();
    caches[name].principal = principalName;
    caches[name].inEnvironment = inEnvironment;
    takenOver = false;
    ccName = name;
    return ccName;
}

void CNUVKrb5Internal::AdoptCCName(const std::string& kept)
{
    if (!ccName.empty())
        throw ENUVInternalError(
            NUV_FMT(NUV_CORE_TEXT("Invalid usage of %s."), "CNUVKrb5Internal ccache"), "",
            NUV_SITE);
    takenOver = true;
    ccName = kept;
}

void CNUVKrb5Internal::DropKeptCache(const std::string& kept)
{
    std::lock_guard<std::mutex> lock(cachesLock);
    RetireCache(nullptr, kept, "");
}

void CNUVKrb5Internal::SetCCName()
{
    std::lock_guard<std::mutex> lock(cachesLock);
    CacheRecord& record = caches[ccName];
    if (!record.inEnvironment) {
        savedCCName.clear();
        NUV_LOG(llDebug, "Kerberos ccache %s is named to its session alone", ccName.c_str());
        return;
    }
    // A cache taken over goes back, when it closes, to what KRB5CCNAME
    // named before the login that made it.
    if (!takenOver) {
        record.restore = GetCCName();
        const auto below = caches.find(record.restore);
        if (below != caches.end()) {
            record.caller = below->second.caller;
        } else if (!record.restore.empty()) {
            record.caller = record.restore;
        } else {
            // Unset: the default cache, named while nothing points elsewhere.
            record.caller = DefaultCacheName();
        }
    }
    savedCCName = record.restore;
    SetEnvironment("KRB5CCNAME", ccName);
    NUV_LOG(llDebug, _("Change KRB5CCNAME from '%s' to '%s'"), savedCCName.c_str(),
            ccName.c_str());
    envChanged = true;
}

std::string CNUVKrb5Internal::CallerCache()
{
    std::lock_guard<std::mutex> lock(cachesLock);
    const char* variable = getenv("KRB5CCNAME");
    // By its name: asked for later as "the default", it would be whatever
    // another thread's login has pointed KRB5CCNAME at by then.
    if (variable == nullptr)
        return DefaultCacheName();
    const auto found = caches.find(variable);
    return found != caches.end() ? found->second.caller : std::string(variable);
}

std::string CNUVKrb5Internal::GetCCName()
{
    const char* value = getenv("KRB5CCNAME");
    return value != nullptr ? value : "";
}

void CNUVKrb5Internal::CloseCache()
{
    NUV_TRACE("%p %s", static_cast<void*>(this), "{");
    if (ccache != nullptr) {
        krb5_cc_close(context, ccache);
        ccache = nullptr;
    }
    // A kept cache stays as it is, KRB5CCNAME too: its connection's next
    // login takes it over, any other end of the connection destroys it.
    if (keepCache)
        return;
    std::lock_guard<std::mutex> lock(cachesLock);
    if (!ccName.empty()) {
        RetireCache(context, ccName, savedCCName);
        ccName.clear();
    }
    envChanged = false;
}

void CNUVKrb5Internal::FreeParams()
{
    free(params.admin_server);
    params.admin_server = nullptr;
    free(params.realm);
    params.realm = nullptr;
}

void CNUVKrb5Internal::SetParams(INUVCore& core)
{
    FreeParams();
    params.mask = KADM5_CONFIG_REALM;
    params.realm = NUV::strdup(core.SettingsValue("REALM").c_str());
}

std::string CNUVKrb5Internal::realm()
{
    if (defaultRealm.empty()) {
        char* found = nullptr;
        lastError = krb5_get_default_realm(context, &found);
        if (lastError != 0 || found == nullptr)
            throw Kadm5Failure(_("Error while obtaining default realm."), context, lastError,
                               NUV_SITE);
        defaultRealm = found;
        krb5_free_default_realm(context, found);
    }
    return defaultRealm;
}

std::string CNUVKrb5Internal::userId()
{
    // Only a realm at the end is this principal's realm: "x@LAB.TESTING" is
    // not a principal of LAB.TEST, and "admin/admin@LAB.TESTING" must not
    // pass for the administrator.
    std::string id = principalName;
    const std::string suffix = "@" + realm();
    if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
        id.erase(id.size() - suffix.size());
    return id;
}

} // namespace NUV
