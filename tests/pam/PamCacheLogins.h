// The logins of a login service that hosts pam_nuv, as far as they name
// credential caches, without a KDC or a directory: each user's
// authentication leaves the user's tickets in a cache of its own (a memory
// cache here, named per login as the usual Kerberos PAM modules name their
// file caches), which the PAM environment names; pam_nuv's record of the
// handle holds a core of its own with the "kadmin" interface; every entry
// point names the login's cache (GetModuleData); the lookups' login takes
// the caller's cache into a memory cache of its own (its ticket for the
// administration service comes from the user's cache, as a login that asked
// for it before leaves it there); the session's close releases the record
// and its core. For tests and benchmarks of what a long-lived login service
// keeps from login to login.
#pragma once

#include <krb5.h>

#include <memory>
#include <string>

#include "PamTest.h"

namespace nuvtest {

class PamCacheLogins {
public:
    // Writes the sandbox's Kerberos configuration (realm LAB.TEST, no KDC
    // that answers).
    PamCacheLogins();
    ~PamCacheLogins();
    PamCacheLogins(const PamCacheLogins&) = delete;
    PamCacheLogins& operator=(const PamCacheLogins&) = delete;

    // One login of `user` (principal `user`@LAB.TEST) whose tickets are in
    // the cache `cache`, made for it and destroyed after it. Returns the
    // principal the lookups' login logged in as; throws when a step fails.
    std::string Login(const std::string& user, const std::string& cache);

    // The tickets of `user` in the new cache `cache`, as the login's
    // authentication leaves them for a login to take.
    void GiveTickets(const std::string& user, const std::string& cache);
    // Destroys the cache `cache`.
    void Destroy(const std::string& cache);
    // The principal whose tickets `cache` holds; empty when it holds none.
    std::string Holder(const std::string& cache);

private:
    krb5_context m_context = nullptr;
    // The login service's handle, made once: Linux-PAM reads the service's
    // stack and the host's "other" with each one, which is not what the
    // logins are looked at for here. Each login gives it its user and its
    // cache, and its record goes as a session's close lets it go.
    std::unique_ptr<PamHandle> m_handle;
};

} // namespace nuvtest
