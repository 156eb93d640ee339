// The "kadmin" module without a server: its entry points, its exception and
// the parts of a session that need no KDC (logins that only check the
// principal, refusals, the user id, what a failed login leaves).
#include <krb5.h>
#include <kadm5/admin.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "HeapInUse.h"
#include "INUVKadm5Connection.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVEnvironment.h"
#include "NUVKadm5Error.h"
#include "NUVKadm5Wrapper.h"
#include "NUVKrb5Internal.h"
#include "NUVKrb5Err.h"
#include "NUVLogProvider.h"
#include "NUVModuleEntry.h"
#include "NUVSignals.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

const char* const kNuvConf = "VERSION=1.7\nCLIENT_ON=1\nSERVER_ON=0\nNETWORK_FS_TYPE=local\n"
                             "DOMAIN=.lab.test\nSERVER=dc1.lab.test\n";
// No KDC answers here: the tests below must not need one.
const char* const kKrb5Conf = "[libdefaults]\n default_realm = LAB.TEST\n dns_lookup_kdc = false\n"
                              "[realms]\n LAB.TEST = {\n  kdc = 127.0.0.1:9\n"
                              "  admin_server = 127.0.0.1:9\n }\n";

const char* const kNotInitialized = "Check error Kerberos interface isn`t initialized.";

class Kadm5Test : public testing::Test {
protected:
    void SetUp() override
    {
        // Checked before anything else in SetUp, since every step after it writes into /etc or
        // into the process environment.
        NUV_REQUIRE_SANDBOX();
        UseTermColors(false);
        fs::create_directories("/etc/nuv");
        WriteFile("/etc/nuv/nuv.conf", kNuvConf);
        WriteFile("/etc/krb5.conf", kKrb5Conf);
        // The Kerberos library reads the file named by KRB5_CONFIG instead of /etc/krb5.conf when
        // that variable is set, so it is cleared to make every context read the file just written.
        unsetenv("KRB5_CONFIG");
        core = std::make_unique<CNUVCore>();
        InitCore(*core);
        // The wrapper is built from the initialized core and holds a reference to it, which is why
        // TearDown resets it before the core.
        wrapper = std::make_shared<CNUVKadm5Wrapper>(*core);
    }
    void TearDown() override
    {
        wrapper.reset();
        core.reset();
        // Process-wide state the core may have changed is put back, so the next test starts from
        // the same place.
        ResetLogProvider();
        RestoreSignalHandlers();
    }

    std::unique_ptr<CNUVCore> core;
    std::shared_ptr<CNUVKadm5Wrapper> wrapper;
};

// ---------------------------------------------------------------------------
// Entry points

TEST_F(Kadm5Test, RecordNamesTheInterfaceModule)
{
    // A host record (kind mkHost) is the only kind of caller that gets the module's record back.
    const NUVModuleInfo host = {NUV_API_VERSION, "host", NUV_MODULE_VERSION, mkHost, ""};
    const NUVModuleInfo* info = get_module_info(&host);
    ASSERT_NE(info, nullptr);
    // The expected number is compared as the record carries it, not split into parts.
    EXPECT_EQ(info->api_version, 0x10725u);
    EXPECT_STREQ(info->name, "kadmin");
    EXPECT_STREQ(info->version, "1.7.37");
    EXPECT_EQ(info->kind, static_cast<uint32_t>(mkInterface));
    EXPECT_STREQ(info->description, "MIT Kadmin interface");
    // The same record, description kept, on every call.
    EXPECT_EQ(get_module_info(&host), info);
}

TEST_F(Kadm5Test, RecordIsRefusedToAnotherModule)
{
    // The same request with kind mkInterface is refused; the refusal prints that kind as the
    // number 1.
    const NUVModuleInfo other = {NUV_API_VERSION, "other", NUV_MODULE_VERSION, mkInterface, ""};
    const NUVModuleInfo* info = &other;
    // info starts non-null, so the check below proves the call itself returned nullptr.
    const std::string err = StderrOf([&] { info = get_module_info(&other); });
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(err, "Invalid host type 1.\n");
}

TEST_F(Kadm5Test, InitRegistersOneInterfaceUntilDone)
{
    // Reads the registered names anew on each call, so each check sees the core's state at that
    // moment.
    const auto registered = [&] {
        nuv_string_list names;
        core->EnumerateInterfaces(names);
        return names;
    };
    EXPECT_TRUE(module_init(core.get(), "client"));
    EXPECT_TRUE(module_init(core.get(), "server")); // registers nothing more, no error
    EXPECT_EQ(registered(), nuv_string_list{"kadmin"});
    const auto itf = std::dynamic_pointer_cast<INUVKadm5Wrapper>(core->GetInterface("kadmin"));
    ASSERT_TRUE(itf);
    // Each getConnection call makes a distinct connection object, and a fresh one is not logged
    // in.
    const INUVKadm5ConnectionPtr first = itf->getConnection();
    const INUVKadm5ConnectionPtr second = itf->getConnection();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->IsConnected());

    // module_done removes the registration, and a later module_init adds it back, so init and done
    // can alternate.
    module_done(core.get());
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(module_init(core.get(), "client"));
    EXPECT_EQ(registered(), nuv_string_list{"kadmin"});
    module_done(core.get());
}

// ---------------------------------------------------------------------------
// The exception and the error rule

struct Krb5Context {
    // The context is freed when the test returns, including on an early return from a failed
    // ASSERT.
    Krb5Context() { krb5_init_context(&context); }
    ~Krb5Context() { krb5_free_context(context); }
    krb5_context context = nullptr;
};

TEST_F(Kadm5Test, ErrorFormsCarryTheCodeAsTextOrNumber)
{
    Krb5Context krb5;
    // The library's text for this code is what details() must give whenever a context is passed.
    const std::string unreachable = krb5err2str(krb5.context, KRB5_KDC_UNREACH);
    struct Case {
        const char* name;
        ENUVKadm5Error error;
        std::string message;
        std::string details;
    };
    const Case cases[] = {
        {"short, context", ENUVKadm5Error("Boom.", krb5.context, KRB5_KDC_UNREACH),
         "MIT Kerberos V5 error: Boom.", unreachable},
        {"short, no message, no context", ENUVKadm5Error("", nullptr, KRB5_KDC_UNREACH),
         "MIT Kerberos V5 error", std::to_string(KRB5_KDC_UNREACH)},
        {"located", ENUVKadm5Error("Step failed.", krb5.context, KRB5_KDC_UNREACH,
                                   "/src/dir/NUVFile.cpp", "ConnectPassword", 42),
         "MIT Kerberos V5 error: Step failed. in NUVFile.cpp:42(ConnectPassword)", unreachable},
        {"located, no context, code read as 32 bits",
         ENUVKadm5Error("Step failed.", nullptr, 0x100000005L, "f.cpp", "realm", 7),
         "MIT Kerberos V5 error: Step failed. in f.cpp:7(realm)", "5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.msg(), c.message);
        EXPECT_EQ(c.error.details(), c.details);
        // what() is the message and the details joined by a newline and ":> ".
        EXPECT_EQ(std::string(c.error.what()), c.message + "\n:> " + c.details);
        // The error code is 101 for every form, whatever the Kerberos code.
        EXPECT_EQ(c.error.errcode(), 101);
    }
}

TEST_F(Kadm5Test, MissingRightIsToldAsSuchAndOtherFailuresByTheirStep)
{
    Krb5Context krb5;
    // Every value in the numeric range between the two codes, both ends included, is told as a
    // missing right. The step text is dropped from the message, while details keep the library's
    // text.
    for (long code = KADM5_AUTH_GET; code <= KADM5_AUTH_INSUFFICIENT; ++code) {
        SCOPED_TRACE(code);
        const ENUVKadm5Error error = Kadm5Failure("Step failed.", krb5.context, code, NUV_SITE);
        EXPECT_STREQ(error.msg(), "MIT Kerberos V5 error: Insufficient access. The user should "
                                  "have administrator privilege.");
        EXPECT_EQ(error.details(), krb5err2str(krb5.context, code));
    }
    // Codes outside that range, including one given as a bare number, keep the step text and the
    // location NUV_SITE supplies.
    for (long code : {KADM5_FAILURE, KADM5_RPC_ERROR, 43787526L}) {
        SCOPED_TRACE(code);
        const ENUVKadm5Error error = Kadm5Failure("Step failed.", krb5.context, code, NUV_SITE);
        EXPECT_THAT(error.msg(), StartsWith("MIT Kerberos V5 error: Step failed. in "
                                            "NUVKadm5Wrapper_test.cpp:"));
    }
}

// ---------------------------------------------------------------------------
// Sessions that need no server

TEST_F(Kadm5Test, NewConnectionHasAContextButNoLogin)
{
    // getConnection already makes a Kerberos context, so the default realm comes from the
    // krb5.conf written in SetUp, though no login has happened.
    const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(connection->GetItfVersion(), 2);
    EXPECT_EQ(connection->GetDefaultRealm(), "LAB.TEST");
    EXPECT_EQ(connection->GetLastError(), 0);
    EXPECT_FALSE(connection->IfReconnectNeeded());

    // Disconnect also drops the context, which is why the calls below fail with kNotInitialized. A
    // second Disconnect is not an error.
    connection->Disconnect(false);
    connection->Disconnect(false); // nothing left to close
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(connection->GetLastError(), 0);
    EXPECT_EQ(ErrorOf([&] { connection->GetItfVersion(); }), kNotInitialized);
    EXPECT_EQ(ErrorOf([&] { connection->GetDefaultRealm(); }), kNotInitialized);
    EXPECT_EQ(ErrorOf([&] { connection->GetUserId(); }), kNotInitialized);
}

TEST_F(Kadm5Test, LoginWithoutServerChecksThePrincipalAndNamesTheUser)
{
    struct Case {
        std::string principal;
        std::string userId; // empty: the login fails
        std::string error;
    };
    const Case cases[] = {
        {"admin/admin", "admin/admin", ""},
        {"admin/admin@LAB.TEST", "admin/admin", ""},
        {"alice@OTHER.REALM", "alice@OTHER.REALM", ""},
        // The default realm inside a longer realm is no realm of this one.
        {"x@LAB.TESTING", "x@LAB.TESTING", ""},
        {"admin/admin@LAB.TESTING", "admin/admin@LAB.TESTING", ""},
        {"a@b@c", "", "Failed to parse principal 'a@b@c'."},
    };
    // A sentinel value that each login below, whether it passes or fails, must leave as it is.
    setenv("KRB5CCNAME", "FILE:/tmp/untouched", 1);
    // Both login kinds run the same table. With both flags false, a keytab path that does not
    // exist does not stop a valid principal from logging in.
    for (const bool keytab : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.principal + (keytab ? " (keytab)" : " (password)"));
            const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
            const std::string error = ErrorOf([&] {
                if (keytab)
                    connection->ConnectKeytab(c.principal, "/nonexistent.keytab", false, false);
                else
                    connection->ConnectPassword(c.principal, "unused", false, false);
            });
            // A parse failure leaves no login, no last error and no context behind.
            if (c.userId.empty()) {
                EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: " + c.error + " in "));
                EXPECT_FALSE(connection->IsConnected());
                EXPECT_EQ(connection->GetLastError(), 0);
                EXPECT_EQ(ErrorOf([&] { connection->GetItfVersion(); }), kNotInitialized);
            } else {
                EXPECT_EQ(error, "");
                EXPECT_TRUE(connection->IsConnected());
                EXPECT_EQ(connection->GetUserId(), c.userId);
                EXPECT_EQ(connection->GetItfVersion(), 2);
                EXPECT_EQ(connection->GetDefaultRealm(), "LAB.TEST");
            }
            EXPECT_STREQ(getenv("KRB5CCNAME"), "FILE:/tmp/untouched");
        }
    }
}

// All three connect kinds are refused with the same text while a login is active, and the first
// login's user id stays.
TEST_F(Kadm5Test, SecondLoginIsRefusedAndChangesNothing)
{
    const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
    connection->ConnectPassword("admin/admin", "unused", false, false);
    const std::string refused = "Check error Kerberos administration connection already is active.";
    EXPECT_EQ(ErrorOf([&] { connection->ConnectPassword("alice", "pw", false, false); }), refused);
    EXPECT_EQ(ErrorOf([&] { connection->ConnectKeytab("alice", "/k", false, false); }), refused);
    EXPECT_EQ(ErrorOf([&] { connection->ConnectCreds("", false); }), refused);
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(connection->GetUserId(), "admin/admin");

    // After a disconnect the same connection logs in again.
    connection->Disconnect(false);
    // Disconnect dropped the context, and this login builds a new one, because GetUserId works
    // again afterwards.
    connection->ConnectPassword("alice", "unused", false, false);
    EXPECT_EQ(connection->GetUserId(), "alice");
}

TEST_F(Kadm5Test, UnreadableCacheFailsBeforeTheEnvironmentIsTouched)
{
    const TempDir dir;
    // The empty case must leave the variable unset, which is checked as nullptr, not as an empty
    // value.
    for (const char* before : {"", "FILE:/tmp/before"}) {
        SCOPED_TRACE(before);
        if (*before == '\0')
            unsetenv("KRB5CCNAME");
        else
            setenv("KRB5CCNAME", before, 1);
        const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
        const std::string missing = "FILE:" + dir / "missing";
        // The cache file lies in a directory created for this test, so it surely does not exist.
        const std::string error = ErrorOf([&] { connection->ConnectCreds(missing, false); });
        EXPECT_THAT(error, StartsWith("MIT Kerberos V5 error: Invalid or inaccessible credential "
                                      "cache. in "));
        EXPECT_FALSE(connection->IsConnected());
        EXPECT_EQ(ErrorOf([&] { connection->GetUserId(); }), kNotInitialized);
        if (*before == '\0')
            EXPECT_EQ(getenv("KRB5CCNAME"), nullptr);
        else
            EXPECT_STREQ(getenv("KRB5CCNAME"), before);
    }
}

TEST_F(Kadm5Test, FailedLoginGivesKrb5ccnameBack)
{
    struct Case {
        const char* name;
        std::function<void(INUVKadm5Connection&)> login;
        std::string message;
    };
    // Each login here fails after its cache or keytab name is resolved. In the keytab case a
    // memory cache has already been named, so KRB5CCNAME may have been changed before the failure.
    const Case cases[] = {
        {"unknown cache type", [](INUVKadm5Connection& c) { c.ConnectCreds("NOSUCH:x", true); },
         "Error while resolving krb5 credential cache."},
        // The memory cache is named before the keytab is opened.
        {"unknown keytab type",
         [](INUVKadm5Connection& c) { c.ConnectKeytab("admin/admin", "NOSUCH:k", true, true); },
         "Error while resolving keytab 'NOSUCH:k'."},
    };
    // "(unset)" is only a marker, and the check compares the marker too when the variable is
    // absent.
    for (const char* before : {"(unset)", "FILE:/tmp/theirs"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", KRB5CCNAME " + before);
            if (std::string(before) == "(unset)")
                unsetenv("KRB5CCNAME");
            else
                setenv("KRB5CCNAME", before, 1);
            const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
            EXPECT_THAT(ErrorOf([&] { c.login(*connection); }),
                        StartsWith("MIT Kerberos V5 error: " + c.message + " in "));
            const char* after = getenv("KRB5CCNAME");
            // The variable must be back exactly as it was: unset stays unset, and a set value is
            // kept.
            EXPECT_EQ(after != nullptr ? after : "(unset)", std::string(before));
            EXPECT_EQ(ErrorOf([&] { connection->GetItfVersion(); }), kNotInitialized);
        }
    }
}

TEST_F(Kadm5Test, UserIdNeedsTheDefaultRealm)
{
    // The rewritten file has no default realm. The connection created next reads it, and a login
    // with an explicit realm still works, but a user id needs the default realm to decide whether
    // to strip it.
    WriteFile("/etc/krb5.conf", "[libdefaults]\n dns_lookup_realm = false\n");
    const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
    const std::string noRealm = "MIT Kerberos V5 error: Error while obtaining default realm. in ";
    EXPECT_THAT(ErrorOf([&] { connection->GetDefaultRealm(); }), StartsWith(noRealm));
    connection->ConnectPassword("admin/admin@LAB.TEST", "unused", false, false);
    EXPECT_THAT(ErrorOf([&] { connection->GetUserId(); }), StartsWith(noRealm));
}

TEST_F(Kadm5Test, UnreadableKerberosConfigurationFailsWithTheCodeAsNumber)
{
    const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
    // The file is broken after the connection already has its context, so only calls that make a
    // new context meet it.
    WriteFile("/etc/krb5.conf", "[libdefaults\n default_realm = LAB.TEST\n");
    // What the library says of such a file, as a number.
    krb5_context probe = nullptr;
    // The library's own code for such a file is asked for directly, so the expected details follow
    // whatever number it returns.
    const krb5_error_code refused = krb5_init_context(&probe);
    ASSERT_NE(refused, 0);
    const std::string code = std::to_string(refused);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string message;
    };
    // Only the password login puts the code into the message text. Every form gives the code as
    // its details.
    const Case cases[] = {
        {"new connection", [&] { wrapper->getConnection(); },
         "Error while initializing krb5 library. in NUVKadm5Connection.cpp:"},
        {"password", [&] { connection->ConnectPassword("admin/admin", "pw", true, true); },
         "Error while initializing krb5 library: " + code + ". in NUVKadm5Connection.cpp:"},
        {"keytab", [&] { connection->ConnectKeytab("admin/admin", "/k", true, true); },
         "Error while initializing krb5 library. in NUVKadm5Connection.cpp:"},
        {"cache", [&] { connection->ConnectCreds("", true); },
         "Error while initializing krb5 library. in NUVKadm5Connection.cpp:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only if the call returned normally. An exception of another type would leave
            // the test as a failure.
            ADD_FAILURE() << "no error";
        } catch (const ENUVKadm5Error& e) {
            EXPECT_THAT(e.msg(), StartsWith("MIT Kerberos V5 error: " + c.message));
            // No context to tell the code's text: the number stands for it.
            EXPECT_EQ(e.details(), code);
        }
        EXPECT_FALSE(connection->IsConnected());
    }
    // The failed logins leave the connection without any context.
    EXPECT_EQ(ErrorOf([&] { connection->GetItfVersion(); }), kNotInitialized);
}

TEST_F(Kadm5Test, LoginsOnNewConnectionsLeakNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    // Three rounds, each on a new connection, run a password login, disconnect, keytab login and
    // failed cache login. LeakSanitizer's recoverable check then returns nonzero if anything
    // allocated is unreachable.
    for (int round = 0; round < 3; ++round) {
        const INUVKadm5ConnectionPtr connection = wrapper->getConnection();
        connection->ConnectPassword("admin/admin", "unused", false, false);
        connection->Disconnect(false);
        connection->ConnectKeytab("admin/admin", "/k", false, false);
        ErrorOf([&] { connection->ConnectCreds("FILE:/nonexistent", false); });
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    GTEST_SKIP() << "needs the sanitizer build";
#endif
}

// ---------------------------------------------------------------------------
// Credential cache names

// One login's memory cache, under the name a login of `principal` gets,
// with KRB5CCNAME pointed at it through the environment's writer until it
// ends, as the connects and the close do.
class CacheLogin {
public:
    CacheLogin(krb5_context context, const std::string& principal)
    {
        // The context is borrowed from the test. GenerateCCName picks the name from the principal,
        // and SetCCName then points KRB5CCNAME at it.
        m_session.context = context;
        m_session.principalName = principal;
        m_session.GenerateCCName("nuv_test");
        m_session.SetCCName();
    }
    ~CacheLogin()
    {
        // Closing the cache ends the login, which frees its name for reuse and sets KRB5CCNAME
        // back.
        m_session.CloseCache();
        // The context is the test's.
        m_session.context = nullptr;
    }
    // Copying would give two owners to one session, and each would close the same cache.
    CacheLogin(const CacheLogin&) = delete;
    CacheLogin& operator=(const CacheLogin&) = delete;
    const std::string& name() const { return m_session.ccName; }

private:
    CNUVKrb5Internal m_session;
};

class CacheNamesTest : public Kadm5Test {
protected:
    void SetUp() override
    {
        Kadm5Test::SetUp();
        // CacheLogin sessions share this context, which is freed in TearDown before the base
        // fixture's teardown.
        ASSERT_EQ(krb5_init_context(&context), 0);
    }
    void TearDown() override
    {
        krb5_free_context(context);
        Kadm5Test::TearDown();
    }
    krb5_context context = nullptr;
};

// The name of an ended login comes back to a login of its principal, never
// to another's (whoever kept it would find another's tickets) and never
// while a login holds it.
TEST_F(CacheNamesTest, AnEndedLoginsNameGoesBackToItsPrincipalOnly)
{
    const std::string alice = "alice@LAB.TEST";
    const std::string bob = "bob@LAB.TEST";
    // Trace: alice's first login gets a name, and a second alice login while the first is alive
    // gets another name and owns KRB5CCNAME. After the first ends, bob does not get that name, but
    // the next alice login does.
    auto first = std::make_unique<CacheLogin>(context, alice);
    const std::string ended = first->name();
    const CacheLogin beside(context, alice);
    EXPECT_NE(beside.name(), ended);
    EXPECT_STREQ(std::getenv("KRB5CCNAME"), beside.name().c_str());
    first.reset();
    const CacheLogin other(context, bob);
    EXPECT_NE(other.name(), ended);
    const CacheLogin again(context, alice);
    EXPECT_EQ(again.name(), ended);
    EXPECT_STREQ(std::getenv("KRB5CCNAME"), again.name().c_str());
}

// A long-lived process (the daemon's task process, a login service that
// hosts pam_nuv) logs one principal in and out again and again: each login
// points KRB5CCNAME at its cache through the environment's writer and
// back. The writer keeps every text it set, for readers that may still
// hold one; the names, and so the texts, are those of the first logins.
TEST_F(CacheNamesTest, LoginsOneAfterAnotherKeepTheHeapFlat)
{
    UnsetEnvironment("KRB5CCNAME");
    const auto logins = [&](int count) {
        // The temporary dies at the end of its statement, so each login ends before the next one
        // starts.
        for (int login = 0; login < count; ++login)
            CacheLogin(context, "nuvd/dc1.lab.test@LAB.TEST");
    };
    // The first 1000 logins create the names and the kept texts. The next 99000 must add under 2
    // MiB (2097152 bytes), about 21 bytes per login, which is too little to keep a new text for
    // each one.
    logins(1000);
    const size_t before = HeapInUse();
    logins(99000);
    const size_t after = HeapInUse();
    EXPECT_LT(after, before + 2 * 1024 * 1024) << before << " bytes, then " << after;
    // Each login restored the variable, so after all of them it is unset again.
    EXPECT_EQ(std::getenv("KRB5CCNAME"), nullptr);
}

} // namespace
