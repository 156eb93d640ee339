// What a login service that hosts pam_nuv keeps of its logins' credential
// caches: the logins of many users, each with a PAM cache of its own, in one
// process (PamCacheLogins.h).
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "HeapInUse.h"
#include "NUVCore.h"
#include "NUVEnvironment.h"
#include "NUVKadm5Wrapper.h"
#include "NUVSignals.h"
#include "PamCacheLogins.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace nuvtest;

namespace {

// Puts back the handlers that a core installs, once the test is over.
struct SignalHandlersRestored {
    ~SignalHandlersRestored() { NUV::RestoreSignalHandlers(); }
};

// A mail, FTP or display-manager service authenticates every user in its
// own process, and the usual Kerberos PAM modules give each login a cache
// of a new name: the heap holds, after 100,000 such logins of as many
// users, what it held after the first thousand.
TEST(PamCachesTest, LoginsOfManyUsersWithTheirOwnCachesKeepTheHeapFlat)
{
    NUV_REQUIRE_SANDBOX();
    NUV::UnsetEnvironment("KRB5CCNAME");
    const SignalHandlersRestored restored; // the logins' cores install them
    PamCacheLogins logins;
    int next = 0;
    const auto login = [&](int count) {
        for (int i = 0; i < count; ++i, ++next) {
            const std::string user = "u" + std::to_string(next);
            const std::string took = logins.Login(user, "MEMORY:krb5cc_" + std::to_string(next));
            if (took != user) {
                ADD_FAILURE() << user << "'s login took " << took << "'s tickets";
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(login(1000));
    const size_t before = HeapInUse();
    ASSERT_TRUE(login(99000));
    const size_t after = HeapInUse();
    EXPECT_LT(after, before + 1024 * 1024) << before << " bytes, then " << after;
}

// Each login takes its own tickets from its PAM cache, whatever the
// process's KRB5CCNAME names (the caller's own, under su), and leaves it
// as it was: nothing of a login stays in the process's environment.
TEST(PamCachesTest, EachLoginTakesItsOwnTicketsAndLeavesTheEnvironmentAlone)
{
    NUV_REQUIRE_SANDBOX();
    const ScopedEnv callers("KRB5CCNAME", "FILE:/tmp/krb5cc_0");
    const SignalHandlersRestored restored;
    PamCacheLogins logins;
    for (const char* user : {"alice", "bob", "carol"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(logins.Login(user, std::string("MEMORY:krb5cc_") + user), user);
        EXPECT_STREQ(std::getenv("KRB5CCNAME"), "FILE:/tmp/krb5cc_0");
    }
}

// The rules of a login from the caller's cache hold where the caller names
// each login's cache: a login takes the tickets of its own caller's cache
// only, never has the name of another living login's cache, and once it
// has ended its name, given back, holds nobody's tickets until a later
// login, whoever its user, takes it with its own.
TEST(PamCachesTest, ALoginsCacheNameIsNoOtherLivingLoginsAndHoldsItsTicketsOnly)
{
    NUV_REQUIRE_SANDBOX();
    NUV::UnsetEnvironment("KRB5CCNAME");
    PamCacheLogins logins;
    const SignalHandlersRestored restored; // once the core has gone
    NUV::CNUVCore core;
    core.SetSettingsValue("DOMAIN", ".lab.test");
    core.SetSettingsValue("NUV_SUB_DIR", "/tmp");
    NUV::CNUVKadm5Wrapper wrapper(core);
    const auto login = [&](const std::string& user) {
        const std::string cache = "MEMORY:krb5cc_" + user;
        logins.GiveTickets(user, cache);
        wrapper.ServeLoginFrom(cache);
        const NUV::INUVKadm5ConnectionPtr session = wrapper.getConnection();
        EXPECT_EQ(session->ConnectCreds(wrapper.CallerCache(), false), user);
        logins.Destroy(cache);
        return session;
    };
    const auto cacheOf = [](const NUV::INUVKadm5ConnectionPtr& session) {
        return dynamic_cast<NUV::INUVKadm5Credentials&>(*session).CredentialCache();
    };
    const NUV::INUVKadm5ConnectionPtr alice = login("alice");
    const NUV::INUVKadm5ConnectionPtr bob = login("bob");
    const std::string alices = cacheOf(alice);
    EXPECT_NE(alices, cacheOf(bob));
    EXPECT_EQ(logins.Holder(alices), "alice@LAB.TEST");
    EXPECT_EQ(logins.Holder(cacheOf(bob)), "bob@LAB.TEST");
    EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);

    alice->Disconnect(false);
    EXPECT_EQ(logins.Holder(alices), "");
    const NUV::INUVKadm5ConnectionPtr carol = login("carol");
    EXPECT_EQ(cacheOf(carol), alices);
    EXPECT_EQ(logins.Holder(alices), "carol@LAB.TEST");
    EXPECT_EQ(logins.Holder(cacheOf(bob)), "bob@LAB.TEST");
    EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);
}

} // namespace
