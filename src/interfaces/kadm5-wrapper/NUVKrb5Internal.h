// The Kerberos state of one administration session: its context, the
// logged-in principal, the kadm5 handle, and the private memory credential
// cache with the process's KRB5CCNAME pointed at it while the session lives
// (or, in a process that serves logins, named to its context alone).
#pragma once

#include <krb5.h>
#include <kadm5/admin.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "INUVCore.h"
#include "NUVKadm5Error.h"
#include "NUVUtils.h"

namespace NUV {

// How the sessions of one interface object name their caches. A program's
// own logins point KRB5CCNAME at theirs, which the process's binds and
// calls follow. A process that serves the logins of many users (a login
// service that hosts pam_nuv) names each login's caller cache to the
// interface, and its sessions name their caches to the libraries alone:
// their own contexts, and the thread of each bind that takes the cache by
// name. No text per login then stays in the environment, where every text
// set lives as long as the process, and nobody outside the session learns
// the name: another login may take it once no login holds it.
class CNUVCacheNaming {
public:
    // From now on the caller's cache of the interface's logins is `cache`.
    void ServeLoginFrom(const std::string& cache);
    // Whether the caller names its cache so.
    bool Served() const;
    // The cache it named; empty while it names none.
    std::string CallerCache() const;

private:
    mutable std::mutex m_lock;
    bool m_served = false;
    std::string m_caller;
};

class CNUVKrb5Internal {
public:
    CNUVKrb5Internal();
    // Releases the handle, then the memory cache (unless kept), then the
    // principal and the context.
    virtual ~CNUVKrb5Internal();

    CNUVKrb5Internal(const CNUVKrb5Internal&) = delete;
    CNUVKrb5Internal& operator=(const CNUVKrb5Internal&) = delete;

    // "MEMORY:<prefix>.<pid>" for the process's first login, followed by
    // "." and a serial number for every later one; a login of a principal
    // whose earlier login has ended takes that login's name again. The
    // principal is set before. A session whose name stays out of the
    // environment takes the name of any ended login that was named so.
    std::string GenerateCCName(const std::string& prefix);
    // Takes over the cache that an earlier session of the same connection
    // kept, in place of a new one.
    void AdoptCCName(const std::string& kept);
    // Destroys a kept cache that no login takes over, handing KRB5CCNAME
    // back as its closing would have.
    static void DropKeptCache(const std::string& kept);
    // Points KRB5CCNAME at the cache name, keeping what to put back; for a
    // session whose name stays out of the environment, nothing.
    void SetCCName();
    // KRB5CCNAME, empty when unset.
    std::string GetCCName();
    // The cache the process was given: KRB5CCNAME, or where a login of the
    // process points it, what it named before that login's chain began;
    // the default cache's name when it was unset then, or is now.
    static std::string CallerCache();
    void CloseCache();
    void SetParams(INUVCore& core);
    // The default realm of the Kerberos configuration (not the setting).
    std::string realm();
    // The principal name without "@" and the default realm at its end.
    std::string userId();

    // What a new login replaces (handle, principal, context), released in
    // the destructor's order.
    void ReleaseLogin();

    krb5_context context = nullptr;
    bool kadmin = false;     // the last connect asked for an administration handle
    bool keepCache = false;  // CloseCache leaves KRB5CCNAME and the cache alone
    bool connected = false;
    bool envChanged = false; // KRB5CCNAME names the cache until CloseCache
    // The next cache is named in KRB5CCNAME; false: to the session's
    // context alone (a process that serves logins).
    bool inEnvironment = true;
    uint32_t apiVersion = KADM5_API_VERSION_3;
    std::string ccName;
    bool takenOver = false; // the cache was kept by an earlier session
    krb5_ccache ccache = nullptr; // open only during a login
    krb5_principal principal = nullptr;
    std::string principalName;
    kadm5_config_params params;
    void* serverHandle = nullptr;
    int32_t lastError = 0;
    std::string savedCCName;
    std::string defaultRealm;

private:
    void ReleaseHandle();
    static void DestroyHandle(void* handle);
    void FreeParams();
};

} // namespace NUV

// Keeps the result of a Kerberos or kadm5 call as the session's last error;
// a nonzero one ends the operation by the error rule, with `message` (built
// only then) and the position of the step. The _IN form names the operation
// for a step that a helper runs on its behalf.
#define NUV_KRB5_CHECK_IN(operation, session, call, message)                             \
    do {                                                                                 \
        (session).lastError = (call);                                                    \
        if ((session).lastError != 0)                                                    \
            throw ::NUV::Kadm5Failure((message), (session).context, (session).lastError, \
                                      __FILE__, (operation),                             \
                                      static_cast<unsigned long>(__LINE__));             \
    } while (0)
#define NUV_KRB5_CHECK(session, call, message) \
    NUV_KRB5_CHECK_IN(__func__, session, call, message)
