// The credential cache name that GSSAPI takes for a thread, kept and put
// back around a login or a bind while other threads' logins point
// KRB5CCNAME at their caches and back.
#include <gssapi/gssapi_krb5.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVEnvironment.h"
#include "NUVThreadCCache.h"

using namespace NUV;

namespace {

// The calling thread's own name, "" when it has none and follows
// KRB5CCNAME: read with the writers held off, and left as it was.
std::string OwnName()
{
    const CEnvironmentHeld unchanged;
    OM_uint32 minor = 0;
    const char* answer = nullptr;
    gss_krb5_ccache_name(&minor, nullptr, &answer);
    const std::string before = answer != nullptr ? answer : "";
    answer = nullptr;
    gss_krb5_ccache_name(&minor, nullptr, &answer);
    const std::string byDefault = answer != nullptr ? answer : "";
    if (before == byDefault)
        return std::string();
    gss_krb5_ccache_name(&minor, before.c_str(), nullptr);
    return before;
}

// A thread without a name of its own keeps none, with or without a cache
// of the moment, whatever KRB5CCNAME another thread's logins give meanwhile:
// a name taken from it in between would hold the thread to that login's
// cache for good, its binds to whoever's tickets it later holds.
TEST(ThreadCCacheName, NoThreadStaysPinnedBesideAWriter)
{
    const struct {
        const char* what;
        std::string cache;
    } cases[] = {{"kept only", ""}, {"with a cache of its own", "MEMORY:nuv_test.own"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(SetEnvironment("KRB5CCNAME", "MEMORY:nuv_test.start"));
        ASSERT_EQ(OwnName(), "");
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (unsigned login = 0; !done; ++login)
                SetEnvironment("KRB5CCNAME",
                               login % 2 == 0 ? "MEMORY:nuv_test.a" : "MEMORY:nuv_test.b");
        });
        std::string pinned;
        for (int round = 0; round < 1000 && pinned.empty(); ++round) {
            { const CThreadCCacheName kept(c.cache); }
            pinned = OwnName();
        }
        done = true;
        writer.join();
        EXPECT_EQ(pinned, "");
    }
    UnsetEnvironment("KRB5CCNAME");
}

} // namespace
