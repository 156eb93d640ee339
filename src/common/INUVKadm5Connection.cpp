// The key functions of the kadmin interface classes: their vtables and type
// information live in the core, which both the module and its users link.
#include "INUVKadm5Connection.h"

#include <algorithm>

#include "INUVCore.h"

namespace NUV {

INUVKadm5Connection::~INUVKadm5Connection() = default;

INUVKadm5Credentials::~INUVKadm5Credentials() = default;

INUVKadm5Caches::~INUVKadm5Caches() = default;

std::string SessionCredentialCache(INUVKadm5Connection& session)
{
    // This is a cross-cast: it finds the credentials side only when the session's object also
    // derives from INUVKadm5Credentials. It yields null for a module that implements the
    // connection alone, hence the empty string.
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    return credentials != nullptr ? credentials->CredentialCache() : std::string();
}

bool SessionLoggedOut(INUVKadm5Connection& session)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    // For a module without the credentials side, both this and SessionHoldsLogin give false, so
    // the two are not opposites; only such a module gives false to both.
    return credentials != nullptr && !credentials->HoldsLogin();
}

bool SessionHoldsLogin(INUVKadm5Connection& session)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    return credentials != nullptr && credentials->HoldsLogin();
}

bool SessionLoginEnded(INUVKadm5Connection& session)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    // Example: a session that logged in once and has since been disconnected has HoldsLogin false
    // and HasLoggedIn true, giving true; a new session that never logged in gives false.
    return credentials != nullptr && !credentials->HoldsLogin() && credentials->HasLoggedIn();
}

bool SessionConnectAgain(INUVKadm5Connection& session, bool kadmin)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    return credentials != nullptr && credentials->ConnectAgain(kadmin);
}

std::string SessionCachePrincipal(INUVKadm5Connection& session, const std::string& ccname)
{
    auto* credentials = dynamic_cast<INUVKadm5Credentials*>(&session);
    return credentials != nullptr ? credentials->CachePrincipal(ccname) : std::string();
}

namespace {

// The caches side of the "kadmin" interface `core` has; null without one.
INUVKadm5Caches* KadminCaches(INUVCore& core)
{
    nuv_string_list names;
    core.EnumerateInterfaces(names);
    if (std::find(names.begin(), names.end(), "kadmin") == names.end())
        return nullptr;
    // The registered object is cross-cast to the caches side, so an interface named kadmin that
    // does not implement INUVKadm5Caches also gives null.
    return dynamic_cast<INUVKadm5Caches*>(core.GetInterface("kadmin").get());
}

} // namespace

std::string CallerCredentialCache(INUVCore& core)
{
    INUVKadm5Caches* caches = KadminCaches(core);
    return caches != nullptr ? caches->CallerCache() : std::string();
}

bool ServeLoginFromCache(INUVCore& core, const std::string& cache)
{
    INUVKadm5Caches* caches = KadminCaches(core);
    if (caches == nullptr)
        return false;
    // Any exception from ServeLoginFrom passes through to the caller; true means only that the
    // call returned.
    caches->ServeLoginFrom(cache);
    return true;
}

// The base gets the name "kadmin", the one KadminCaches searches for among the core's interfaces.
INUVKadm5Wrapper::INUVKadm5Wrapper(INUVCore& core) : CNUVInterface("kadmin", core) {}

INUVKadm5Wrapper::~INUVKadm5Wrapper() = default;

} // namespace NUV
