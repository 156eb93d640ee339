// Sessions of the "kadmin" module against the lab's real KDC and kadmind.
// The same tests build two programs, one per kadm5 library (kFlavour says
// what differs); each program also loads the module's real library through
// the core. The KDC's log tells how many kadm5 initialisations reached it:
// each asks for a ticket "for kadmin/admin@".
#include <krb5.h>
#include <kadm5/admin.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVKadm5Connection.h"
#include "Kadm5LabTest.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVKadm5Wrapper.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using namespace kadm5test;
using testing::HasSubstr;
using testing::StartsWith;

#ifdef NUV_KADM5_SERVER
// The server library's reading of kdc.conf loses a few bytes of every
// initialisation (its listen ports), out of reach of its caller. libkrb5 has
// no frame pointers: only the slow unwinder sees that function on the stack.
// For every test of the program.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:kadm5_get_config_params\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace {

namespace fs = std::filesystem;

const std::string kTgs = "krbtgt/" + kRealm + "@" + kRealm;

// A login's memory cache, by the default prefix: the process's name, with a
// serial of its own for every login after the process's first.
testing::Matcher<std::string> IsSessionCache()
{
    return testing::MatchesRegex("MEMORY:admin_tickets\\." + std::to_string(getpid()) +
                                 "(\\.[0-9]+)?");
}

// The memory cache that the login in `body` pointed KRB5CCNAME at, as its
// Debug line tells; "" when it made none. The only trace of the name of a
// login that failed.
std::string CacheNamedBy(const std::function<void()>& body)
{
    CNUVLogProvider& log = *CNUVLogProvider::GetLogProvider();
    const auto level = log.level;
    log.level = llDebug;
    const std::string lines = nuvtest::StderrOf(body);
    log.level = level;
    const std::string change = "Change KRB5CCNAME from '";
    const size_t line = lines.find(change);
    const size_t to = line == std::string::npos ? line : lines.find("' to '", line);
    if (to == std::string::npos)
        return std::string();
    const size_t begin = to + 6;
    return lines.substr(begin, lines.find('\'', begin) - begin);
}

// A ticket cache as the library reads it: its principal ("" when it holds
// none, as after it was destroyed) and its tickets.
struct Ticket {
    std::string server;
    bool forwardable;
};
struct CacheContents {
    std::string principal;
    std::vector<Ticket> tickets;
    bool Holds(const std::string& server) const
    {
        for (const Ticket& ticket : tickets)
            if (ticket.server == server)
                return true;
        return false;
    }
};

std::string Unparsed(krb5_context context, krb5_const_principal principal)
{
    char* name = nullptr;
    if (krb5_unparse_name(context, principal, &name) != 0)
        return "?";
    std::string text = name;
    krb5_free_unparsed_name(context, name);
    return text;
}

CacheContents ReadCache(const std::string& name)
{
    CacheContents contents;
    krb5_context context = nullptr;
    krb5_init_context(&context);
    krb5_ccache cache = nullptr;
    krb5_principal principal = nullptr;
    if (krb5_cc_resolve(context, name.c_str(), &cache) == 0 &&
        krb5_cc_get_principal(context, cache, &principal) == 0) {
        contents.principal = Unparsed(context, principal);
        krb5_free_principal(context, principal);
        krb5_cc_cursor cursor;
        if (krb5_cc_start_seq_get(context, cache, &cursor) == 0) {
            krb5_creds creds;
            while (krb5_cc_next_cred(context, cache, &cursor, &creds) == 0) {
                if (!krb5_is_config_principal(context, creds.server))
                    contents.tickets.push_back({Unparsed(context, creds.server),
                                                (creds.ticket_flags & TKT_FLG_FORWARDABLE) != 0});
                krb5_free_cred_contents(context, &creds);
            }
            krb5_cc_end_seq_get(context, cache, &cursor);
        }
    }
    if (cache != nullptr)
        krb5_cc_close(context, cache);
    krb5_free_context(context);
    return contents;
}

// KRB5CCNAME, "(unset)" when it is not set.
std::string CCNameVariable()
{
    const char* value = getenv("KRB5CCNAME");
    return value != nullptr ? value : "(unset)";
}

void SetCCNameVariable(const std::string& value)
{
    if (value == "(unset)")
        unsetenv("KRB5CCNAME");
    else
        setenv("KRB5CCNAME", value.c_str(), 1);
}

// ---------------------------------------------------------------------------
// Logins

TEST_F(Kadm5LabTest, PasswordAndKeytabLoginsFillTheMemoryCache)
{
    struct Case {
        bool keytab;
        bool kadmin;
        bool ccache;
    };
    const Case cases[] = {
        {false, true, true}, {false, true, false}, {false, false, true},
        {true, true, true},  {true, true, false},  {true, false, true},
    };
    const std::string keytab = AdminKeytab();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keytab ? "keytab" : "password") + (c.kadmin ? " kadmin" : "") +
                     (c.ccache ? " ccache" : ""));
        const DirectoryLab::LogMark mark = lab->Mark();
        if (c.keytab)
            connection->ConnectKeytab(kAdmin, keytab, c.kadmin, c.ccache);
        else
            connection->ConnectPassword(kAdmin, kAdminPassword, c.kadmin, c.ccache);
        EXPECT_TRUE(connection->IsConnected());
        EXPECT_EQ(connection->GetUserId(), kAdmin);
        EXPECT_EQ(connection->GetItfVersion(), 2);
        EXPECT_EQ(connection->GetLastError(), 0);
        EXPECT_EQ(InitCallsSince(mark), c.kadmin && kFlavour.remote ? 1 : 0);
        const std::string name = CCNameVariable();
        if (c.ccache) {
            EXPECT_THAT(name, IsSessionCache());
            const CacheContents cache = ReadCache(name);
            EXPECT_EQ(cache.principal, kAdminPrincipal);
            ASSERT_EQ(cache.tickets.size(), 1u);
            EXPECT_EQ(cache.tickets[0].server, kTgs);
            EXPECT_TRUE(cache.tickets[0].forwardable);
        } else {
            EXPECT_EQ(name, "(unset)");
        }
        connection->Disconnect(false);
        EXPECT_FALSE(connection->IsConnected());
        EXPECT_EQ(CCNameVariable(), "(unset)");
        // The administrator's tickets do not outlive the session.
        if (c.ccache) {
            EXPECT_EQ(ReadCache(name).principal, "");
        }
    }
}

TEST_F(Kadm5LabTest, LoginFromACacheCopiesItAndNamesTheUser)
{
    const std::string source = lab->KinitService(kAdmin, kAdminPassword, kKadminService);
    for (const bool kadmin : {true, false}) {
        SCOPED_TRACE(kadmin ? "kadmin" : "tickets only");
        EXPECT_EQ(connection->ConnectCreds(source, kadmin), kAdmin);
        EXPECT_TRUE(connection->IsConnected());
        const std::string name = CCNameVariable();
        EXPECT_THAT(name, IsSessionCache());
        const CacheContents cache = ReadCache(name);
        EXPECT_EQ(cache.principal, kAdminPrincipal);
        EXPECT_TRUE(cache.Holds(kKadminService));
        connection->Disconnect(false);
        EXPECT_EQ(CCNameVariable(), "(unset)");
        EXPECT_EQ(ReadCache(name).principal, "");
        // The source is the caller's and stays.
        EXPECT_EQ(ReadCache(source).principal, kAdminPrincipal);
    }

    // The default cache when no name is given.
    setenv("KRB5CCNAME", source.c_str(), 1);
    EXPECT_EQ(connection->ConnectCreds("", true), kAdmin);
    connection->Disconnect(false);
    EXPECT_EQ(CCNameVariable(), source);
}

TEST_F(Kadm5LabTest, KadminTicketIsRefusedFromABareTgt)
{
    // A stock realm lets nobody get a kadmin/admin ticket with a TGT.
    const std::string tgtOnly = lab->Kinit(kAdmin, kAdminPassword);
    setenv("KRB5CCNAME", "FILE:/tmp/before", 1);
    for (const bool kadmin : {true, false}) {
        SCOPED_TRACE(kadmin);
        std::string error;
        const std::string name = CacheNamedBy(
            [&] { error = ErrorOf([&] { connection->ConnectCreds(tgtOnly, kadmin); }); });
        EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: Error while getting credentials. in "));
        EXPECT_FALSE(connection->IsConnected());
        EXPECT_EQ(CCNameVariable(), "FILE:/tmp/before");
        EXPECT_THAT(name, IsSessionCache());
        EXPECT_EQ(ReadCache(name).principal, "");
    }
}

// ---------------------------------------------------------------------------
// KRB5CCNAME and the memory cache

TEST_F(Kadm5LabTest, ClosingPutsKrb5ccnameBackAndDestroysTheCache)
{
    struct Case {
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"(unset)", "(unset)"},
        {"", "(unset)"}, // an empty name counts as unset
        {"FILE:/tmp/theirs", "FILE:/tmp/theirs"},
    };
    for (const Case& c : cases) {
        for (const bool failed : {false, true}) {
            SCOPED_TRACE(c.before + (failed ? ", failed login" : ", closed"));
            SetCCNameVariable(c.before);
            std::string name;
            if (failed) {
                // The memory cache is named, then the password is refused.
                std::string error;
                name = CacheNamedBy([&] {
                    error = ErrorOf([&] { connection->ConnectPassword(kAdmin, "wrong", false, true); });
                });
                EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: Error while initializing "
                                              "krb5 user credentials. in "));
                EXPECT_EQ(ErrorOf([&] { connection->GetItfVersion(); }),
                          "Check error Kerberos interface isn`t initialized.");
                EXPECT_EQ(connection->GetLastError(), 0);
            } else {
                connection->ConnectPassword(kAdmin, kAdminPassword, false, true);
                name = CCNameVariable();
                connection->Disconnect(false);
            }
            EXPECT_THAT(name, IsSessionCache());
            EXPECT_EQ(CCNameVariable(), c.after);
            EXPECT_EQ(ReadCache(name).principal, "");
        }
    }
}

TEST_F(Kadm5LabTest, KeptCacheIsHandedToTheNextLoginUnchanged)
{
    setenv("KRB5CCNAME", "FILE:/tmp/theirs", 1);
    connection->ConnectPassword(kAdmin, kAdminPassword, false, true);
    connection->Disconnect(true);
    const std::string name = CCNameVariable();
    EXPECT_THAT(name, IsSessionCache());
    CacheContents kept = ReadCache(name);
    EXPECT_EQ(kept.principal, kAdminPrincipal);
    ASSERT_EQ(kept.tickets.size(), 1u);

    // Taken over from the default cache: a password login stored only a TGT,
    // and a stock realm refuses a kadmin/admin ticket from it. The refused
    // login leaves the kept cache as it was.
    const std::string refused = ErrorOf([&] { connection->ConnectCreds("", true); });
    EXPECT_THAT(refused, StartsWith("MIT Kerberos V5 error: Error while getting credentials. in "));
    EXPECT_EQ(CCNameVariable(), name);
    EXPECT_EQ(ReadCache(name).tickets.size(), 1u);

    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    std::string userId;
    const std::string error = ErrorOf([&] { userId = connection->ConnectCreds("", true); });
    lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin");
    ASSERT_EQ(error, "");
    EXPECT_EQ(userId, kAdmin);
    EXPECT_EQ(CCNameVariable(), name);
    kept = ReadCache(name);
    EXPECT_EQ(kept.principal, kAdminPrincipal);
    EXPECT_TRUE(kept.Holds(kTgs));
    EXPECT_TRUE(kept.Holds(kKadminService));

    // The session owns the cache now: closing it destroys the tickets, and
    // KRB5CCNAME names again what it named before the first login.
    connection->Disconnect(false);
    EXPECT_EQ(ReadCache(name).principal, "");
    EXPECT_EQ(CCNameVariable(), "FILE:/tmp/theirs");
}

// Two sessions of one process, the second a user's or the same principal's:
// each fills a cache of its own, and closing one, in either order, destroys
// its own tickets only and leaves KRB5CCNAME naming a cache that lives.
// Two logins at once in two threads, each pointing KRB5CCNAME at its own
// cache meanwhile: every session's cache holds its own principal's tickets,
// and the session names that cache itself.
TEST_F(Kadm5LabTest, TwoLoginsAtOnceFillTheirOwnCaches)
{
    const std::string userKeytab = lab->Dir() + "/user.keytab";
    if (!std::filesystem::exists(userKeytab))
        lab->KadminLocal("ktadd -k " + userKeytab + " -norandkey " + DirectoryLab::kUser);
    struct Login {
        std::string principal;
        std::string keytab;
        std::string password; // a keytab login when empty
    };
    const Login kinds[][2] = {
        {{kAdmin, AdminKeytab(), ""}, {DirectoryLab::kUser, userKeytab, ""}},
        {{kAdmin, "", kAdminPassword}, {DirectoryLab::kUser, userKeytab, ""}},
    };
    // What the core sets up at the first login, once, before the threads:
    // a program that shares its core between threads leaves no such first
    // to them (two threads that both set it up at once lose an entry of the
    // core's settings).
    core->NUVSubdir();
    for (const auto& pair : kinds) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(round);
            INUVKadm5ConnectionPtr sessions[2] = {wrapper->getConnection(), wrapper->getConnection()};
            std::string errors[2];
            nuvtest::RunInThreadsAtOnce(2, [&](int i) {
                errors[i] = ErrorOf([&] {
                    if (pair[i].password.empty())
                        sessions[i]->ConnectKeytab(pair[i].principal, pair[i].keytab, false, true);
                    else
                        sessions[i]->ConnectPassword(pair[i].principal, pair[i].password, false, true);
                });
            });
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(pair[i].principal);
                EXPECT_EQ(errors[i], "");
                const std::string cache = SessionCredentialCache(*sessions[i]);
                EXPECT_THAT(cache, StartsWith("MEMORY:"));
                EXPECT_EQ(ReadCache(cache).principal, pair[i].principal + "@" + kRealm);
            }
            EXPECT_NE(SessionCredentialCache(*sessions[0]), SessionCredentialCache(*sessions[1]));
            sessions[1]->Disconnect(false);
            sessions[0]->Disconnect(false);
        }
    }
}

TEST_F(Kadm5LabTest, EverySessionHasACacheOfItsOwn)
{
    struct Case {
        std::string principal;
        std::string password;
        bool firstClosesFirst;
    };
    const Case cases[] = {
        {DirectoryLab::kUser, DirectoryLab::kUserPassword, false},
        {DirectoryLab::kUser, DirectoryLab::kUserPassword, true},
        {kAdmin, kAdminPassword, false},
        {kAdmin, kAdminPassword, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal + (c.firstClosesFirst ? ", first closes first" : ", last closes first"));
        setenv("KRB5CCNAME", "FILE:/tmp/theirs", 1);
        INUVKadm5ConnectionPtr first = wrapper->getConnection();
        first->ConnectPassword(kAdmin, kAdminPassword, false, true);
        const std::string firstCache = CCNameVariable();
        EXPECT_THAT(firstCache, IsSessionCache());
        INUVKadm5ConnectionPtr second = wrapper->getConnection();
        second->ConnectPassword(c.principal, c.password, false, true);
        const std::string secondCache = CCNameVariable();
        EXPECT_NE(secondCache, firstCache);
        EXPECT_EQ(ReadCache(firstCache).principal, kAdminPrincipal);
        EXPECT_EQ(ReadCache(secondCache).principal, c.principal + "@" + kRealm);

        INUVKadm5ConnectionPtr& closing = c.firstClosesFirst ? first : second;
        INUVKadm5ConnectionPtr& staying = c.firstClosesFirst ? second : first;
        const std::string& closed = c.firstClosesFirst ? firstCache : secondCache;
        const std::string& kept = c.firstClosesFirst ? secondCache : firstCache;
        closing->Disconnect(false);
        EXPECT_EQ(ReadCache(closed).principal, "");
        EXPECT_NE(ReadCache(kept).principal, "");
        EXPECT_EQ(CCNameVariable(), kept);
        staying->Disconnect(false);
        EXPECT_EQ(ReadCache(kept).principal, "");
        EXPECT_EQ(CCNameVariable(), "FILE:/tmp/theirs");
    }
}

TEST_F(Kadm5LabTest, SecondLoginLeavesTheSessionAndItsCache)
{
    connection->ConnectPassword(kAdmin, kAdminPassword, true, true);
    const std::string refused = ErrorOf(
        [&] { connection->ConnectPassword(DirectoryLab::kUser, DirectoryLab::kUserPassword, true, true); });
    EXPECT_EQ(refused, "Check error Kerberos administration connection already is active.");
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(connection->GetUserId(), kAdmin);
    EXPECT_THAT(CCNameVariable(), IsSessionCache());
    EXPECT_EQ(ReadCache(CCNameVariable()).principal, kAdminPrincipal);
}

// ---------------------------------------------------------------------------
// The administration loop

TEST_F(Kadm5LabTest, RefusedPasswordIsTriedFourTimes)
{
    if (!kFlavour.checksSecrets)
        GTEST_SKIP() << "the " << kFlavour.name << " library does not check the password";
    DirectoryLab::LogMark mark = lab->Mark();
    std::string error = ErrorOf([&] { connection->ConnectPassword(kAdmin, "wrong", true, false); });
    EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: Error while initializing kadm5 "
                                  "interface. in "));
    EXPECT_EQ(InitCallsSince(mark), 4);

    // With a memory cache the password fails first, at the KDC's TGS.
    mark = lab->Mark();
    error = ErrorOf([&] { connection->ConnectPassword(kAdmin, "wrong", true, true); });
    EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: Error while initializing krb5 user "
                                  "credentials. in "));
    EXPECT_EQ(InitCallsSince(mark), 0);
}

TEST_F(Kadm5LabTest, UnreachableServerIsTriedWithBothVersionsThenPausedFor)
{
    if (!kFlavour.remote)
        GTEST_SKIP() << "the " << kFlavour.name << " library needs no server";
    lab->Stop(Daemon::Kadmind);
    const DirectoryLab::LogMark mark = lab->Mark();
    const auto start = std::chrono::steady_clock::now();
    const std::string error =
        ErrorOf([&] { connection->ConnectPassword(kAdmin, kAdminPassword, true, false); });
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    lab->Start(Daemon::Kadmind);
    EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: Error while initializing kadm5 "
                                  "interface. in "));
    // One call with version 3, four with version 2; a pause after each attempt.
    EXPECT_EQ(InitCallsSince(mark), 5);
    EXPECT_GE(spent.count(), 0.4);
}

TEST_F(Kadm5LabTest, OldDomainSpeaksVersionTwoOnly)
{
    for (const char* version : {"1.10", "1.4"}) {
        SCOPED_TRACE(version);
        StopCore();
        StartCore({{"VERSION", version}});
        const DirectoryLab::LogMark mark = lab->Mark();
        connection->ConnectPassword(kAdmin, kAdminPassword, true, false);
        EXPECT_TRUE(connection->IsConnected());
        EXPECT_EQ(connection->GetItfVersion(), 1);
        EXPECT_EQ(InitCallsSince(mark), kFlavour.remote ? 1 : 0);
    }
}

TEST_F(Kadm5LabTest, PendingSignalEndsTheLoginWithoutACall)
{
    // The kadm5 error texts exist once the library initialised a session.
    connection->ConnectPassword(kAdmin, kAdminPassword, true, false);
    connection->Disconnect(false);
    for (const int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        const DirectoryLab::LogMark mark = lab->Mark();
        const std::string outcome = OutputOfChild([&] {
            raise(signo);
            const INUVKadm5ConnectionPtr child = wrapper->getConnection();
            try {
                child->ConnectPassword(kAdmin, kAdminPassword, true, false);
            } catch (const ENUVError& e) {
                return std::string(e.what());
            }
            return std::string("logged in");
        });
        EXPECT_THAT(outcome, StartsWith("MIT Kerberos V5 error: Error while initializing kadm5 "
                                        "interface. in "));
        EXPECT_THAT(outcome, HasSubstr("\n:> Operation failed for unspecified reason"));
        EXPECT_EQ(InitCallsSince(mark), 0);
    }
}

// ---------------------------------------------------------------------------
// The real module, loaded by the core

TEST_F(Kadm5LabTest, CoreLoadsTheModuleWithItsKadm5Library)
{
    StopCore();
    const std::string dir = "/usr/lib/x86_64-linux-gnu/nuv";
    fs::create_directories(dir);
    fs::copy_file(NUV_KADM5_MODULE, dir + "/libnuv-kadm5-wrapper.so",
                  fs::copy_options::overwrite_existing);
    lab->WriteNuvConf();
    auto loaded = std::make_unique<CNUVCore>();
    loaded->SetKadmLocal(kFlavour.local);
    InitCore(*loaded);
    loaded->UseInterface("kadmin", "client");
    {
        const auto itf = std::dynamic_pointer_cast<INUVKadm5Wrapper>(loaded->GetInterface("kadmin"));
        ASSERT_TRUE(itf);
        const INUVKadm5ConnectionPtr session = itf->getConnection();
        session->ConnectPassword(kAdmin, kAdminPassword, true, true);
        EXPECT_TRUE(session->IsConnected());
        EXPECT_EQ(session->GetUserId(), kAdmin);
        EXPECT_THAT(CCNameVariable(), IsSessionCache());
        session->Disconnect(false);
        EXPECT_EQ(CCNameVariable(), "(unset)");
    }
    loaded.reset();
    fs::remove(dir + "/libnuv-kadm5-wrapper.so");
    RestoreSignalHandlers();
}

} // namespace
