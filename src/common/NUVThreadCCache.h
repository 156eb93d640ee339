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

private:
    void Restore();

    bool m_kept = false;
    std::string m_own; // the thread's own name; empty: none
};

} // namespace NUV
