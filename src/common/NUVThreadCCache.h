// The credential cache that GSSAPI takes for the calling thread
// (gss_krb5_ccache_name): a name of the thread's own outlives whatever set
// it, and KRB5CCNAME is followed only while the thread has none. Those who
// set one for a while, or call a library that does, put the thread's back.
#pragma once

#include <string>

namespace NUV {

class CThreadCCacheName {
public:
    // Keeps the thread's own name (or that it has none); with a `cache`,
    // that one is the thread's until the object goes. An empty `cache`
    // leaves the thread's as it is.
    explicit CThreadCCacheName(const std::string& cache = std::string());
    // Puts the kept name back, or none.
    ~CThreadCCacheName();

    CThreadCCacheName(const CThreadCCacheName&) = delete;
    CThreadCCacheName& operator=(const CThreadCCacheName&) = delete;

    // The cache that the innermost living object of the calling thread
    // made the thread's; empty when none of them did. A GSSAPI bind of the
    // thread takes it, whatever KRB5CCNAME names (a login service's logins
    // name their caches to nobody but their own binds).
    static std::string Current();

private:
    void Restore();

    bool m_kept = false;
    std::string m_own; // the thread's own name; empty: none
    std::string m_set; // the name this object made the thread's; empty: none
    const CThreadCCacheName* m_outer = nullptr; // the one that named one before
};

} // namespace NUV
