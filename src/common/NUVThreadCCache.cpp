#include "NUVThreadCCache.h"

#include <gssapi/gssapi_krb5.h>

#include "NUVEnvironment.h"
#include "NUVLogProvider.h"

namespace NUV {

namespace {

// The innermost object of the thread that named a cache.
thread_local const CThreadCCacheName* t_naming = nullptr;

} // namespace

CThreadCCacheName::CThreadCCacheName(const std::string& cache)
{
    OM_uint32 minor = 0;
    // GSSAPI hands back the thread's own name, or the default one when the
    // thread has none; unset, the next call hands back the default, so the
    // two tell them apart. Each answer lives until the next call. The
    // default follows KRB5CCNAME, which another thread's login may change
    // between the two: a default that changed would pass for a name of the
    // thread's own, and the thread would keep that login's cache for good.
    const CEnvironmentHeld unchanged;
    const char* answer = nullptr;
    if (gss_krb5_ccache_name(&minor, nullptr, &answer) != GSS_S_COMPLETE) {
        NUV_LOG(llDebug, "Failed to read the thread's Kerberos ccache name");
        return;
    }
    const std::string before = answer != nullptr ? answer : "";
    answer = nullptr;
    const char* next = cache.empty() ? nullptr : cache.c_str();
    const bool set = gss_krb5_ccache_name(&minor, next, &answer) == GSS_S_COMPLETE;
    const std::string byDefault = answer != nullptr ? answer : "";
    if (before != byDefault)
        m_own = before;
    m_kept = true;
    if (!set)
        NUV_LOG(llDebug, "Failed to bind with Kerberos ccache %s", cache.c_str());
    // Unset on the way: the thread's own name is its own again at once.
    if (!set || cache.empty()) {
        Restore();
        return;
    }
    m_set = cache;
    m_outer = t_naming;
    t_naming = this;
}

CThreadCCacheName::~CThreadCCacheName()
{
    if (!m_set.empty())
        t_naming = m_outer;
    if (m_kept)
        Restore();
}

std::string CThreadCCacheName::Current()
{
    return t_naming != nullptr ? t_naming->m_set : std::string();
}

void CThreadCCacheName::Restore()
{
    OM_uint32 minor = 0;
    gss_krb5_ccache_name(&minor, m_own.empty() ? nullptr : m_own.c_str(), nullptr);
}

} // namespace NUV
