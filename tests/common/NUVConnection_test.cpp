// The connection bundle against the lab: the real "ldap", "kadmin" and
// "nuv-config" modules as the core loads them, binding to the lab's slapd
// and logging in to its kadmind, and the stand-in "nuv-rpc" module
// (tests/modules) where a case asks for it. The KDC's log tells which
// logins reached it, slapd's which binds, the stand-in's events which RPC
// connections were made.
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "LabCore.h"
#include "INUVConfig.h"
#include "INUVKadm5Connection.h"
#include "INUVLdapWrapper.h"
#include "INUVRpcWrapper.h"
#include "NUVCore.h"
#include "NUVCoreUtils.h"
#include "NUVLogProvider.h"
#include "NUVSignals.h"
#include "TestCore.h"
#include "modules/TestModules.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::Contains;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

using Daemon = DirectoryLab::Daemon;

const std::string kAdmin = DirectoryLab::kAdmin;
const std::string kUser = DirectoryLab::kUser;
const std::string kUserPrincipal = kUser + "@" + DirectoryLab::kRealm;
const std::string kKadminService = std::string("kadmin/admin@") + DirectoryLab::kRealm;

// Whether the connection may read the domain database's configuration,
// which the lab lets the administrator and root read only.
bool ReadsConfig(INUVLdapConnection& ldap)
{
    std::list<std::string> attrs = {"olcSuffix"};
    try {
        // No such object for those who may not see it.
        const std::shared_ptr<INUVLdapQuery> found =
            ldap.Search(DirectoryLab::kDatabaseDn, "(objectClass=*)", attrs, alsBase);
        return found && found->Count() == 1;
    } catch (const ENUVError&) {
        return false;
    }
}

// Fills the cache `to` anew with the tickets of the cache `from`, as a new
// kinit of another principal into the same cache would.
void CopyTickets(const std::string& from, const std::string& to)
{
    krb5_context context = nullptr;
    ASSERT_EQ(krb5_init_context(&context), 0);
    krb5_ccache source = nullptr;
    krb5_ccache target = nullptr;
    krb5_principal principal = nullptr;
    EXPECT_EQ(krb5_cc_resolve(context, from.c_str(), &source), 0);
    EXPECT_EQ(krb5_cc_resolve(context, to.c_str(), &target), 0);
    EXPECT_EQ(krb5_cc_get_principal(context, source, &principal), 0);
    EXPECT_EQ(krb5_cc_initialize(context, target, principal), 0);
    EXPECT_EQ(krb5_cc_copy_creds(context, source, target), 0);
    krb5_free_principal(context, principal);
    krb5_cc_close(context, source);
    krb5_cc_close(context, target);
    krb5_free_context(context);
}

// The cache that GSSAPI of this thread takes: the thread's own name, else
// the default one (KRB5CCNAME's); left as it was.
std::string ThreadsGssCache()
{
    OM_uint32 minor = 0;
    const char* before = nullptr;
    gss_krb5_ccache_name(&minor, "FILE:/tmp/probe", &before);
    const std::string name = before != nullptr ? before : "";
    gss_krb5_ccache_name(&minor, name.c_str(), nullptr);
    return name;
}

class ConnectionLabTest : public LabCoreTest {
protected:
    // What the KDC logged since `mark`: "AS_REQ" lines are logins with a
    // password or key, "for kadmin/admin@" lines tickets of a kadm5 login.
    std::string KdcSince(const DirectoryLab::LogMark& mark) const
    {
        return lab->LogSince(Daemon::Kdc, mark);
    }

    // The events of the stand-in RPC module while `body` runs.
    static std::vector<std::string> RpcEvents(const std::function<void()>& body)
    {
        std::vector<std::string> rpc;
        for (const std::string& event : Events(StderrOf(body)))
            if (event.compare(0, 8, "nuv-rpc ") == 0)
                rpc.push_back(event.substr(8));
        return rpc;
    }

    void Verbose()
    {
        core->Activate("verbose");
        core->OnBeforeCommand();
    }

};

// ---------------------------------------------------------------------------
// Connecting by kind

TEST_F(ConnectionLabTest, AnonymousLdapAlone)
{
    const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, ncLdap);
    EXPECT_FALSE(bundle->IsLdap());
    const auto mark = lab->Mark();
    const std::shared_ptr<INUVLdapConnection>& ldap = bundle->ldap();
    ASSERT_NE(ldap, nullptr);
    EXPECT_TRUE(ldap->IsConnected());
    EXPECT_THAT(lab->SlapdStatsSince(mark, "RESULT tag=97"), HasSubstr("BIND dn=\"\" method=128"));
    EXPECT_FALSE(ReadsConfig(*ldap));
    EXPECT_TRUE(bundle->IsLdap());
    EXPECT_TRUE(bundle->IsConnected());
    EXPECT_EQ(core->Krb5Conn(), nullptr);

    struct Case {
        const char* accessor;
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {"kadm5", [&] { bundle->kadm5(); }, "Kadmin interface for this connection unavalable."},
        {"rpc", [&] { bundle->rpc(); }, "RPC interface for this connection unavalable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accessor);
        const std::string error = ErrorOfClass<ENUVInternalError>(c.call);
        EXPECT_THAT(error, StartsWith(std::string("Internal error ") + c.text +
                                      " in NUVCoreUtils.cpp:"));
        EXPECT_THAT(error, EndsWith(std::string("(") + c.accessor + ")"));
    }
}

TEST_F(ConnectionLabTest, TheAdministratorsBundleGoesThroughRpcWhereThereIsRpc)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        const char* option;
        bool rpc;
    };
    const Case cases[] = {
        {"with the RPC module", {}, nullptr, true},
        {"\"USE_RPC\" is not 1", {{"USE_RPC", "0"}}, nullptr, false},
        {"--no-rpc", {}, "no-rpc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartCore(labAllModules, c.settings, c.option);
        const CNUVConnectionPtr bundle = Bundle(NUVAuthAdminPassword, 0x307);
        EXPECT_FALSE(bundle->IsRpc());
        std::vector<std::string> events = RpcEvents([&] {
            ASSERT_TRUE(ReadsConfig(*bundle->ldap()));
        });
        EXPECT_EQ(bundle->IsRpc(), c.rpc);
        EXPECT_EQ(bundle->kadm5(), core->Krb5Conn());
        EXPECT_EQ(core->admin(), kAdmin);
        if (c.rpc) {
            // Made on the way, connected on first use.
            EXPECT_THAT(events, Not(Contains(HasSubstr("connect"))));
            events = RpcEvents([&] { EXPECT_TRUE(bundle->rpc()->IsConnected()); });
            EXPECT_EQ(events, (std::vector<std::string>{"#1 connect dc1.lab.test 2"}));
            // A connection serves one session: after a disconnect the
            // bundle connects a fresh one.
            events = RpcEvents([&] {
                bundle->Disconnect();
                EXPECT_TRUE(bundle->rpc()->IsConnected());
            });
            EXPECT_EQ(events, (std::vector<std::string>{"#1 disconnect", "#1 released",
                                                        "#2 connect dc1.lab.test 2"}));
        } else {
            EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { bundle->rpc(); }),
                      "Check error RPC interface for this connection unavalable.");
        }
    }
}

// With ncLazy the connect reaches no LDAP server: it goes on while slapd is
// down, and the first ldap() binds.
TEST_F(ConnectionLabTest, FlagsFollowTheKind)
{
    struct Case {
        NUVAuthType kind;
        unsigned flags;
        unsigned adjusted;
        bool session;
        bool rpc;
    };
    const Case cases[] = {
        {NUVAuthNone, 0x305, 0x205, false, true},
        {NUVAuthPassword, 0x305, 0x201, false, false},
        {NUVAuthAdminPassword, 0x205, 0x305, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        StartCore();
        // Kind 1 binds with the tickets that KRB5CCNAME names.
        const ScopedEnv ccache("KRB5CCNAME",
                               c.kind == NUVAuthPassword
                                   ? lab->Kinit(kUser, DirectoryLab::kUserPassword).c_str()
                                   : nullptr);
        const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, 0);
        lab->Stop(Daemon::Slapd);
        std::string error = ErrorOf([&] { bundle->Connect(c.kind, c.flags); });
        lab->Start(Daemon::Slapd);
        EXPECT_EQ(error, "");
        EXPECT_EQ(bundle->flags(), c.adjusted);
        EXPECT_EQ(bundle->AuthType(), c.kind);
        EXPECT_TRUE(bundle->IsLdap());
        EXPECT_EQ(bundle->IsRpc(), c.rpc);
        EXPECT_EQ(core->Krb5Conn() != nullptr, c.session);
        EXPECT_TRUE(bundle->ldap()->IsConnected());
    }
}

TEST_F(ConnectionLabTest, AFailingBackendEndsTheConnect)
{
    StartCore(labAllModules, {{"TEST_RPC_FAIL", "connect"}});
    const CNUVConnectionPtr bundle = Bundle(NUVAuthAdminPassword, 0x107);
    std::string error;
    const std::string log = StderrOf([&] { error = ErrorOf([&] { bundle->ldap(); }); });
    EXPECT_EQ(error, "test RPC connect refused");
    EXPECT_THAT(log, HasSubstr("ERROR:\nFailed to establish NUV Connection."));
    EXPECT_FALSE(bundle->IsConnected());
    EXPECT_FALSE(bundle->IsRpc());
    // The core's session is the core's: it stays.
    ASSERT_NE(core->Krb5Conn(), nullptr);
    EXPECT_TRUE(core->Krb5Conn()->IsConnected());
}

// Without "kadmin" the bundle holds no session, which IsConnected does not
// count as connected.
TEST_F(ConnectionLabTest, WithoutKadminThereIsNoSession)
{
    StartCore(labLdap);
    const ScopedEnv ccache("KRB5CCNAME", lab->Kinit(kUser, DirectoryLab::kUserPassword).c_str());
    const CNUVConnectionPtr bundle = Bundle(NUVAuthCCache, ncLdap | ncKadmin);
    EXPECT_TRUE(bundle->ldap()->IsConnected());
    EXPECT_EQ(bundle->kadm5(), nullptr);
    EXPECT_FALSE(bundle->IsKadm());
    EXPECT_FALSE(bundle->IsConnected());
}

// ---------------------------------------------------------------------------
// Sessions: the core's and the bundle's own

TEST_F(ConnectionLabTest, DisconnectClosesOnlyAnOwnSession)
{
    const CNUVConnectionPtr shared = Bundle(NUVAuthAdminPassword, ncLdap | ncKadmin);
    const INUVKadm5ConnectionPtr session = shared->kadm5();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session, core->Krb5Conn());
    EXPECT_TRUE(shared->IsKadm());
    EXPECT_TRUE(shared->IsConnected());
    shared->Disconnect();
    EXPECT_TRUE(session->IsConnected());
    EXPECT_FALSE(shared->IsConnected());

    const CNUVConnectionPtr own = Bundle(NUVAuthNone, 0);
    own->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
    // Not held here: a session that others hold too is not the bundle's
    // alone.
    INUVKadm5Connection* const ownSession = own->kadm5().get();
    ASSERT_NE(ownSession, nullptr);
    EXPECT_NE(ownSession, session.get());
    EXPECT_EQ(ownSession->GetUserId(), kUser);
    EXPECT_TRUE(own->IsConnected());
    own->Disconnect();
    EXPECT_FALSE(ownSession->IsConnected());
    EXPECT_FALSE(own->IsConnected());
    EXPECT_TRUE(session->IsConnected());
}

TEST_F(ConnectionLabTest, TheSameUserAgainAsksNothing)
{
    const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, 0);
    bundle->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
    const INUVKadm5Connection* session = bundle->kadm5().get();
    const INUVLdapConnection* ldap = bundle->ldap().get();
    EXPECT_TRUE(bundle->IsConnected());
    core->Stored().clear();
    const auto mark = lab->Mark();
    EXPECT_EQ(ErrorOf([&] { bundle->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin); }),
              "");
    EXPECT_EQ(bundle->kadm5().get(), session);
    EXPECT_EQ(bundle->ldap().get(), ldap);
    EXPECT_TRUE(bundle->IsConnected());
    EXPECT_EQ(KdcSince(mark), "");
}

// As the daemon's local calls and task thread connect: the stored value is
// the keytab's path, and LDAP waits for its first use.
TEST_F(ConnectionLabTest, AKeytabLoginTakesTheStoredPath)
{
    const std::string keytab = lab->Dir() + "/bundle-admin.keytab";
    if (!fs::exists(keytab))
        lab->KadminLocal("ktadd -k " + keytab + " -norandkey " + kAdmin);
    core->SetSecret(kAdmin, keytab);
    const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, 0);
    bundle->Connect(kAdmin, NUVAuthKeytab, 0x301);
    EXPECT_EQ(bundle->AuthType(), NUVAuthKeytab);
    ASSERT_NE(bundle->kadm5(), nullptr);
    EXPECT_EQ(bundle->kadm5()->GetUserId(), kAdmin);
    EXPECT_EQ(core->Krb5Conn(), nullptr);
    EXPECT_TRUE(bundle->IsLdap());
    EXPECT_TRUE(ReadsConfig(*bundle->ldap()));
}

TEST_F(ConnectionLabTest, TheCredentialCacheKindNeedsACacheName)
{
    const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, ncLdap);
    EXPECT_EQ(ErrorOfClass<ENUVError>(
                  [&] { bundle->Connect(kUser, NUVAuthCCache, ncLdap | ncKadmin); }),
              "Kerberos credential cache undefined.");
    EXPECT_EQ(bundle->AuthType(), NUVAuthNone);
    EXPECT_EQ(bundle->flags(), static_cast<unsigned>(ncLdap));
    EXPECT_FALSE(bundle->IsConnected());
    EXPECT_FALSE(bundle->IsLdap());

    // The password kind has no cache to try: it logs in with the password.
    const auto mark = lab->Mark();
    bundle->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
    EXPECT_EQ(bundle->kadm5()->GetUserId(), kUser);
    EXPECT_THAT(KdcSince(mark), HasSubstr("AS_REQ"));
    EXPECT_TRUE(bundle->IsConnected());
}

// The login's cache holds a TGT only, and the lab's kadmin/admin gives no
// ticket for one unless told to.
TEST_F(ConnectionLabTest, ABrokenPipeReconnectsFromTheKeptCache)
{
    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    const AtScopeExit restore([&] { lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin"); });
    const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, 0);
    bundle->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
    const INUVKadm5Connection* session = bundle->kadm5().get();
    EXPECT_TRUE(bundle->ldap()->IsConnected());
    core->Stored().clear();

    raise(SIGPIPE);
    const auto mark = lab->Mark();
    EXPECT_EQ(ErrorOf([&] { bundle->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin); }),
              "");
    EXPECT_FALSE(core->IfSigPipe());
    EXPECT_EQ(bundle->kadm5().get(), session);
    EXPECT_TRUE(bundle->kadm5()->IsConnected());
    const std::string kdc = KdcSince(mark);
    EXPECT_THAT(kdc, Not(HasSubstr("AS_REQ")));
    EXPECT_THAT(kdc, HasSubstr(kUserPrincipal + " for " + kKadminService));
    // LDAP was closed and binds again on first use, with the same tickets.
    EXPECT_TRUE(bundle->ldap()->IsConnected());
    EXPECT_THAT(lab->SlapdStatsSince(mark, "mech=GSSAPI"),
                HasSubstr(std::string("BIND dn=\"") + DirectoryLab::kUserDn + "\" mech=GSSAPI"));
}

// A bundle that shares the core's session and then logs in as a user takes
// a session of its own: the core and whoever else shares its session stay
// the administrator.
TEST_F(ConnectionLabTest, ALoginAsAUserLeavesTheCoresSessionAlone)
{
    core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
    const CNUVConnectionPtr bundle = Bundle(NUVAuthAdminPassword, ncLdap | ncKadmin);
    ASSERT_EQ(bundle->kadm5(), core->Krb5Conn());

    bundle->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
    ASSERT_NE(bundle->kadm5(), nullptr);
    EXPECT_NE(bundle->kadm5(), core->Krb5Conn());
    EXPECT_EQ(bundle->kadm5()->GetUserId(), kUser);
    ASSERT_NE(core->Krb5Conn(), nullptr);
    EXPECT_TRUE(core->Krb5Conn()->IsConnected());
    EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
    EXPECT_EQ(core->admin(), kAdmin);

    nuv_string_list names;
    EXPECT_EQ(ErrorOf([&] { core->Krb5Conn()->Principals("*", names); }), "");
    EXPECT_THAT(names, Contains(kUserPrincipal));
    EXPECT_THAT(ErrorOf([&] { bundle->kadm5()->Principals("*", names); }),
                HasSubstr("Failed to get principals."));
}

// Each session binds with its own tickets. A bundle logged in with a session
// of its own (a user's, or the administrator's own as the daemon's local
// calls and task thread log in) leaves the bundles that share the core's
// session binding as the administrator, while it lasts and after it ends.
TEST_F(ConnectionLabTest, EverySessionBindsWithItsOwnTickets)
{
    struct Case {
        const char* what;
        std::string user;
        std::string dn;
    };
    const Case cases[] = {
        {"a user", kUser, DirectoryLab::kUserDn},
        {"the administrator", kAdmin, DirectoryLab::kAdminDn},
    };
    const std::string adminBind = std::string("BIND dn=\"") + DirectoryLab::kAdminDn + "\" mech=GSSAPI";
    // A new bundle that shares the core's session, and the binds it made.
    const auto adminBinds = [&] {
        const auto mark = lab->Mark();
        const CNUVConnectionPtr admin = AdminBundle(ncLdap | ncKadmin);
        EXPECT_EQ(admin->kadm5(), core->Krb5Conn());
        EXPECT_TRUE(ReadsConfig(*admin->ldap()));
        return lab->SlapdStatsSince(mark, "mech=GSSAPI");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
        {
            const auto mark = lab->Mark();
            const CNUVConnectionPtr own = Bundle(NUVAuthNone, 0);
            own->Connect(c.user, NUVAuthAdminPassword, ncLdap | ncKadmin);
            ASSERT_NE(own->kadm5(), core->Krb5Conn());
            EXPECT_TRUE(own->ldap()->IsConnected());
            EXPECT_THAT(lab->SlapdStatsSince(mark, "mech=GSSAPI"),
                        HasSubstr("BIND dn=\"" + c.dn + "\" mech=GSSAPI"));

            const std::string binds = adminBinds();
            EXPECT_THAT(binds, HasSubstr(adminBind));
            EXPECT_THAT(binds, Not(HasSubstr(DirectoryLab::kUserDn)));
            // A new bind of the bundle's own takes its own tickets again.
            const auto again = lab->Mark();
            own->ldap()->Disconnect();
            EXPECT_TRUE(own->ldap()->IsConnected());
            EXPECT_THAT(lab->SlapdStatsSince(again, "mech=GSSAPI"),
                        HasSubstr("BIND dn=\"" + c.dn + "\" mech=GSSAPI"));
        }
        // The bundle's end took its own tickets only.
        ASSERT_NE(core->Krb5Conn(), nullptr);
        EXPECT_TRUE(core->Krb5Conn()->IsConnected());
        const std::string binds = adminBinds();
        EXPECT_THAT(binds, HasSubstr(adminBind));
        EXPECT_THAT(binds, Not(HasSubstr("Local error")));
        nuv_string_list names;
        EXPECT_EQ(ErrorOf([&] { core->Krb5Conn()->Principals("*", names); }), "");
    }
}

// "--admin" takes the administrator with its realm as well; the session
// names its user without the default realm. Either spelling is the same
// login: it is not repeated, a bundle of kind 0 joins it as it is, and
// bundles share it.
TEST_F(ConnectionLabTest, TheAdministratorIsOneWithOrWithoutItsRealm)
{
    for (const std::string& name : {kAdmin, kAdmin + "@" + DirectoryLab::kRealm}) {
        SCOPED_TRACE(name);
        core->ForgetAdmin();
        core->SetSecret(name, DirectoryLab::kAdminPassword);
        core->LoginAdmin(name, NUVAuthAdminPassword, true);
        const INUVKadm5ConnectionPtr session = core->Krb5Conn();
        ASSERT_NE(session, nullptr);
        const auto mark = lab->Mark();
        EXPECT_EQ(ErrorOf([&] { core->LoginAdmin(name, NUVAuthAdminPassword, true); }), "");

        const CNUVConnectionPtr joining = Bundle(NUVAuthNone, ncKadmin);
        EXPECT_EQ(joining->kadm5(), session);
        EXPECT_TRUE(session->IsConnected());
        const CNUVConnectionPtr first = AdminBundle(ncLdap | ncKadmin);
        EXPECT_TRUE(ReadsConfig(*first->ldap()));
        const CNUVConnectionPtr second = AdminBundle(ncLdap | ncKadmin);
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(second->kadm5(), session); }), "");
        EXPECT_TRUE(session->IsConnected());
        EXPECT_EQ(core->admin(), name);
        EXPECT_THAT(KdcSince(mark), Not(HasSubstr("AS_REQ")));
    }
}

// A refused operation leaves a session that is no longer logged in but
// still holds its login's cache: the next login, of the core or of a bundle
// from the same user's cache (the daemon's RPC sessions), works at once.
TEST_F(ConnectionLabTest, TheFirstLoginAfterARefusalWorks)
{
    const auto refuse = [](INUVKadm5Connection& session) {
        auto record = std::make_shared<CNUVKrbPrincipal>();
        record->name = "refused-" + std::to_string(getpid());
        EXPECT_THAT(ErrorOf([&] { session.PrincipalAdd(record, "pw-refused-1", 0); }),
                    HasSubstr("Insufficient access"));
        EXPECT_FALSE(session.IsConnected());
    };

    core->LoginAdmin(kUser, NUVAuthAdminPassword, true);
    refuse(*core->Krb5Conn());
    EXPECT_EQ(ErrorOf([&] { core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true); }), "");
    ASSERT_NE(core->Krb5Conn(), nullptr);
    EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
    nuv_string_list names;
    EXPECT_EQ(ErrorOf([&] { core->Krb5Conn()->Principals("*", names); }), "");
    core->ForgetAdmin();

    const std::string cache = lab->KinitService(kUser, DirectoryLab::kUserPassword, kKadminService);
    const ScopedEnv ccache("KRB5CCNAME", cache.c_str());
    const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, 0);
    bundle->Connect(kUser, NUVAuthCCache, ncLdap | ncKadmin);
    refuse(*bundle->kadm5());
    const auto mark = lab->Mark();
    EXPECT_EQ(ErrorOf([&] { bundle->Connect(kUser, NUVAuthCCache, ncLdap | ncKadmin); }), "");
    ASSERT_NE(bundle->kadm5(), nullptr);
    EXPECT_TRUE(bundle->kadm5()->IsConnected());
    EXPECT_EQ(bundle->kadm5()->GetUserId(), kUser);
    // From the tickets the session had: nothing new from the KDC.
    EXPECT_THAT(KdcSince(mark), Not(HasSubstr("AS_REQ")));
}

// A refused operation leaves the core's session logged out; the bundles that
// share it still act as its user, so another administrator is refused it as
// while it is logged in, and its own user logs in again.
TEST_F(ConnectionLabTest, AHeldSessionKeepsItsUserAfterARefusal)
{
    core->LoginAdmin(kUser, NUVAuthAdminPassword, true);
    const CNUVConnectionPtr holder = Bundle(NUVAuthNone, ncKadmin);
    const INUVKadm5ConnectionPtr session = holder->kadm5();
    ASSERT_EQ(session, core->Krb5Conn());
    auto record = std::make_shared<CNUVKrbPrincipal>();
    record->name = "refused-" + std::to_string(getpid());
    EXPECT_THAT(ErrorOf([&] { session->PrincipalAdd(record, "pw-refused-1", 0); }),
                HasSubstr("Insufficient access"));
    ASSERT_FALSE(session->IsConnected());

    for (const std::string& other : {kAdmin, kAdmin + "@" + DirectoryLab::kRealm}) {
        SCOPED_TRACE(other);
        EXPECT_THAT(ErrorOf([&] { core->LoginAdmin(other, NUVAuthAdminPassword, true); }),
                    HasSubstr("Cannot change admin. Connection is in use."));
        EXPECT_EQ(session->GetUserId(), kUser);
        EXPECT_FALSE(session->IsConnected());
    }
    EXPECT_EQ(ErrorOf([&] { core->LoginAdmin(kUser, NUVAuthAdminPassword, true); }), "");
    EXPECT_EQ(holder->kadm5(), session);
    EXPECT_TRUE(session->IsConnected());
    EXPECT_EQ(session->GetUserId(), kUser);
}

// After Logout the core names no cache: the next session's login may make
// one under the same name, whose tickets are not the administrator's.
TEST_F(ConnectionLabTest, AfterLogoutTheCoreNamesNoCache)
{
    core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
    const std::string adminCache = core->Krb5CCName();
    EXPECT_THAT(adminCache, StartsWith("MEMORY:"));
    for (const bool keepCache : {false, true}) {
        SCOPED_TRACE(keepCache ? "cache kept" : "cache dropped");
        core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
        Logout(*core, keepCache);
        EXPECT_EQ(core->Krb5CCName(), "");
        const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
        user->Connect(kUser, NUVAuthAdminPassword, ncLdap);
        EXPECT_EQ(core->Krb5CCName(), "");
    }
}

// Every login's cache has a name of its own: after the administrator's
// login has ended, a user's login gets another, and whoever kept his finds
// no tickets under it. Nor does GSSAPI of the thread keep either name once
// its login is over (the kadm5 library names the login's cache for it while
// it sets up its handle): it follows KRB5CCNAME again.
TEST_F(ConnectionLabTest, AnEndedLoginsCacheNameIsNobodyElses)
{
    const std::string callers = "FILE:/tmp/the-callers-cache";
    const ScopedEnv variable("KRB5CCNAME", callers.c_str());
    core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
    const std::string his = core->Krb5CCName();
    ASSERT_THAT(his, StartsWith("MEMORY:"));
    Logout(*core, false);
    EXPECT_EQ(ThreadsGssCache(), callers);

    const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
    user->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
    ASSERT_NE(user->kadm5(), nullptr);
    const std::string hers = SessionCredentialCache(*user->kadm5());
    EXPECT_THAT(hers, StartsWith("MEMORY:"));
    EXPECT_NE(hers, his);
    const INUVKadm5ConnectionPtr probe = NewKadm5Session(*core);
    EXPECT_THAT(ErrorOf([&] { probe->ConnectCreds(his, false); }),
                HasSubstr("Invalid or inaccessible credential cache."));
    user->Disconnect();
    EXPECT_EQ(ThreadsGssCache(), callers);
}

// A login ended whatever its last operation gave: the core's by Logout, a
// bundle's own by Disconnect. Nobody names its cache any more, and the
// tickets are gone.
TEST_F(ConnectionLabTest, AnEndEndsALoginWhoseLastOperationFailed)
{
    struct Failure {
        const char* what;
        std::function<void(INUVKadm5Connection&)> fail;
    };
    const Failure failures[] = {
        {"a refused operation",
         [](INUVKadm5Connection& session) {
             auto record = std::make_shared<CNUVKrbPrincipal>();
             record->name = "refused-" + std::to_string(getpid());
             EXPECT_THAT(ErrorOf([&] { session.PrincipalAdd(record, "pw-refused-1", 0); }),
                         HasSubstr("Insufficient access"));
         }},
        {"a lost kadmind",
         [&](INUVKadm5Connection& session) {
             lab->Stop(Daemon::Kadmind);
             lab->Start(Daemon::Kadmind);
             nuv_string_list names;
             EXPECT_THAT(ErrorOf([&] { session.Principals("*", names); }),
                         HasSubstr("Failed to get principals."));
         }},
    };
    for (const bool own : {false, true}) {
        for (const Failure& f : failures) {
            SCOPED_TRACE(std::string(own ? "a bundle's own, " : "the core's, ") + f.what);
            StartCore();
            const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
            // Not held here: a session that others hold too is not the
            // bundle's alone.
            INUVKadm5Connection* session = nullptr;
            if (own) {
                user->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
                session = user->kadm5().get();
            } else {
                core->LoginAdmin(kUser, NUVAuthAdminPassword, true);
                session = core->Krb5Conn().get();
            }
            ASSERT_NE(session, nullptr);
            const std::string cache = SessionCredentialCache(*session);
            ASSERT_THAT(cache, StartsWith("MEMORY:"));
            f.fail(*session);
            ASSERT_FALSE(session->IsConnected());
            if (own)
                user->Disconnect();
            else
                Logout(*core, false);
            EXPECT_EQ(SessionCredentialCache(*session), "");
            EXPECT_EQ(core->Krb5CCName(), "");
            const INUVKadm5ConnectionPtr probe = NewKadm5Session(*core);
            EXPECT_THAT(ErrorOf([&] { probe->ConnectCreds(cache, false); }),
                        HasSubstr("Invalid or inaccessible credential cache."));
        }
    }
}

// The administrator's login ends while a user's login of her own came
// later, so KRB5CCNAME names her cache. The bundle that shares the core's
// session and the core's callers of their own, of the login's kind, bind as
// the administrator, logged in again as the core recorded the login (his
// password, or the cache his tickets came from), or not at all: never as
// her, and nothing of hers reaches the KDC or kadmind meanwhile.
TEST_F(ConnectionLabTest, AnEndedLoginBindsForNobodyElse)
{
    // Tickets from a TGT: kind 4 logs in so, and hers would get as far as
    // kadmind.
    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    const AtScopeExit restore([&] { lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin"); });
    for (const EndedLogin& c : EndedLogins()) {
        SCOPED_TRACE(c.what);
        StartCore();
        c.Begin(*core, *lab);
        const CNUVConnectionPtr admin = Bundle(c.kind, ncLdap | ncKadmin);
        ASSERT_TRUE(ReadsConfig(*admin->ldap()));
        const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
        user->Connect(kUser, NUVAuthAdminPassword, ncLdap);

        const auto mark = lab->Mark();
        c.end(*core);
        admin->ldap()->Disconnect();
        bool reads = false;
        EXPECT_EQ(ErrorOf([&] { reads = ReadsConfig(*admin->ldap()); }), c.bundleError);
        EXPECT_EQ(reads, c.bundleError.empty());
        if (c.bundleError.empty()) {
            EXPECT_EQ(admin->kadm5(), core->Krb5Conn());
        }

        c.end(*core);
        reads = false;
        EXPECT_EQ(ErrorOf([&] { reads = ReadsConfig(*GetLdapConnection(*core, c.kind, ncLdap)); }),
                  c.callerError);
        EXPECT_EQ(reads, c.callerError.empty());
        EXPECT_THAT(KdcSince(mark), Not(HasSubstr(kUserPrincipal + " for ")));
        EXPECT_THAT(lab->LogSince(Daemon::Kadmind, mark), Not(HasSubstr("client=" + kUserPrincipal)));
    }
}

// A kind-4 login logs in again only from the cache it came from, and only
// while that holds the same principal: once the user's tickets fill it, the
// bundle that shares the session is refused, a login of the administrator
// on the session it holds does not take them either, whatever name it asks
// for, and nothing goes out with them.
TEST_F(ConnectionLabTest, AnEndedLoginOfKind4TakesNoOtherTicketsFromItsCache)
{
    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    const AtScopeExit restore([&] { lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin"); });
    const std::string his = lab->Kinit(kAdmin, DirectoryLab::kAdminPassword);
    setenv("KRB5CCNAME", his.c_str(), 1);
    core->LoginAdmin(kAdmin, NUVAuthCCache, true);
    const CNUVConnectionPtr admin = Bundle(NUVAuthCCache, ncLdap | ncKadmin);
    ASSERT_TRUE(ReadsConfig(*admin->ldap()));
    Logout(*core, false);
    CopyTickets(lab->Kinit(kUser, DirectoryLab::kUserPassword), his);

    const auto mark = lab->Mark();
    admin->ldap()->Disconnect();
    bool reads = false;
    EXPECT_EQ(ErrorOf([&] { reads = ReadsConfig(*admin->ldap()); }),
              "User 'admin/admin' is not logged in.");
    EXPECT_FALSE(reads);
    for (const char* name : {"", DirectoryLab::kAdmin}) {
        SCOPED_TRACE(std::string("LoginAdmin '") + name + "'");
        EXPECT_EQ(ErrorOf([&] { core->LoginAdmin(name, NUVAuthCCache, true); }), "");
        EXPECT_FALSE(core->Krb5Conn()->IsConnected());
        EXPECT_EQ(core->admin(), kAdmin);
    }
    EXPECT_THAT(KdcSince(mark), Not(HasSubstr(kUserPrincipal + " for ")));
    EXPECT_THAT(lab->LogSince(Daemon::Kadmind, mark), Not(HasSubstr("client=" + kUserPrincipal)));
}

// A login of kind 4 for a named user takes that user's tickets only, on a
// bundle's path as on the core's: with the caller's cache holding another
// principal's, the cache's principal is read before anything is sent, and
// the login logs the Warning (under "--paranoid" its attempt fails, which
// without "--ccache" ends only the attempt) and leaves its session without
// a login.
TEST_F(ConnectionLabTest, AKind4LoginOfANamedUserTakesNoOtherPrincipalsCache)
{
    const std::string foreign = "krb5 credential cache doesn't belong to current user.";
    CNUVConnectionPtr bundle;
    struct Case {
        const char* what;
        // Logs the administrator in by kind 4; the session it logged in.
        std::function<INUVKadm5ConnectionPtr()> login;
    };
    const Case cases[] = {
        {"the core's login",
         [&] {
             core->LoginAdmin(kAdmin, NUVAuthCCache, true);
             return core->Krb5Conn();
         }},
        {"a bundle's login",
         [&] {
             bundle = Bundle(NUVAuthNone, 0);
             bundle->Connect(kAdmin, NUVAuthCCache, ncKadmin);
             return bundle->kadm5();
         }},
    };
    for (const Case& c : cases) {
        for (const bool paranoid : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (paranoid ? ", --paranoid" : ""));
            bundle.reset();
            StartCore();
            if (paranoid)
                core->Activate("paranoid");
            setenv("KRB5CCNAME",
                   lab->KinitService(kUser, DirectoryLab::kUserPassword, kKadminService).c_str(), 1);

            const auto mark = lab->Mark();
            INUVKadm5ConnectionPtr session;
            std::string error;
            const std::string log = LabLogOf([&] { error = ErrorOf([&] { session = c.login(); }); });
            EXPECT_EQ(error, "");
            if (paranoid) {
                EXPECT_THAT(log, Not(HasSubstr(foreign)));
            } else {
                EXPECT_THAT(log, HasSubstr(LoggedWarning(foreign)));
            }
            ASSERT_NE(session, nullptr);
            EXPECT_FALSE(session->IsConnected());
            EXPECT_THAT(KdcSince(mark), Not(HasSubstr(kUserPrincipal + " for ")));
            EXPECT_THAT(lab->LogSince(Daemon::Kadmind, mark),
                        Not(HasSubstr("client=" + kUserPrincipal)));
        }
    }
    bundle.reset();
}

// A user's login again that fails (her stored password changed elsewhere,
// kadmind away for a moment) ends her bundle's login and nobody else's: the
// administrator's session, his stored password and KRB5CCNAME stay, his
// bundle binds as him, and her login sent nothing of his.
TEST_F(ConnectionLabTest, AUsersFailedLoginAgainEndsNoOtherLogin)
{
    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    const AtScopeExit restore([&] { lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin"); });
    const std::string adminPrincipal = kAdmin + "@" + DirectoryLab::kRealm;
    struct Failure {
        const char* what;
        std::function<void()> before;
        std::function<void()> after;
        const char* cause;
    };
    const Failure failures[] = {
        {"a stale password",
         [&] { core->SetSecret(kUser, std::string(DirectoryLab::kUserPassword) + "-old"); }, [] {},
         "Error while initializing krb5 user credentials."},
        {"kadmind away", [&] { lab->Stop(Daemon::Kadmind); }, [&] { lab->Start(Daemon::Kadmind); },
         "Error while initializing kadm5 interface."},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        StartCore();
        core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
        const CNUVConnectionPtr admin = AdminBundle(ncLdap | ncKadmin);
        ASSERT_TRUE(ReadsConfig(*admin->ldap()));
        const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
        user->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
        ASSERT_FALSE(ReadsConfig(*user->ldap()));
        user->Disconnect();
        const std::string variable = std::getenv("KRB5CCNAME");

        f.before();
        const auto mark = lab->Mark();
        const std::string error = ErrorOf([&] { user->ldap(); });
        f.after();
        EXPECT_THAT(error, StartsWith("Failed to authenticate user 'alice': "));
        EXPECT_THAT(error, HasSubstr(f.cause));
        EXPECT_THAT(KdcSince(mark), Not(HasSubstr(adminPrincipal + " for ")));
        EXPECT_THAT(lab->LogSince(Daemon::Kadmind, mark), Not(HasSubstr("client=" + adminPrincipal)));

        EXPECT_STREQ(std::getenv("KRB5CCNAME"), variable.c_str());
        ASSERT_NE(core->Krb5Conn(), nullptr);
        EXPECT_TRUE(core->Krb5Conn()->IsConnected());
        EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
        EXPECT_EQ(core->Stored().count(kAdmin), 1u);
        admin->ldap()->Disconnect();
        EXPECT_TRUE(ReadsConfig(*admin->ldap()));
    }
}

// A user's bundle with a session of its own, disconnected after the
// administrator logged in: its next bind logs her in again from her stored
// password and binds as her, or, with nothing stored, binds as nobody; the
// administrator's login stays, also where the administrator's cache (the
// default one now) would log a session in.
TEST_F(ConnectionLabTest, ADisconnectedUserBindsForNobodyElse)
{
    lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    const AtScopeExit restore([&] { lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin"); });
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "her password stored" : "nothing stored");
        StartCore();
        const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
        user->Connect(kUser, NUVAuthAdminPassword, ncLdap | ncKadmin);
        ASSERT_FALSE(ReadsConfig(*user->ldap()));
        core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
        user->Disconnect();
        if (!stored)
            core->Stored().erase(kUser);

        const auto mark = lab->Mark();
        bool reads = false;
        EXPECT_EQ(ErrorOf([&] { reads = ReadsConfig(*user->ldap()); }),
                  stored ? "" : "User 'alice' is not logged in.");
        EXPECT_FALSE(reads);
        const std::string adminPrincipal = kAdmin + "@" + DirectoryLab::kRealm;
        EXPECT_THAT(KdcSince(mark), Not(HasSubstr(adminPrincipal + " for ")));
        EXPECT_THAT(lab->LogSince(Daemon::Kadmind, mark), Not(HasSubstr("client=" + adminPrincipal)));
        if (stored) {
            ASSERT_NE(user->kadm5(), nullptr);
            EXPECT_EQ(user->kadm5()->GetUserId(), kUser);
        }
        ASSERT_NE(core->Krb5Conn(), nullptr);
        EXPECT_TRUE(core->Krb5Conn()->IsConnected());
        EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
    }
}

// Two bundles that log in at once in two threads of one process: each binds
// with its own session's tickets, wherever the other login pointed
// KRB5CCNAME meanwhile.
TEST_F(ConnectionLabTest, TwoLoginsAtOnceBindAsTheirOwnUsers)
{
    const std::string users[2] = {kAdmin, kUser};
    std::string keytabs[2];
    for (int i = 0; i < 2; ++i) {
        keytabs[i] = lab->Dir() + "/" + users[i].substr(0, users[i].find('/')) + ".bundle.keytab";
        if (!fs::exists(keytabs[i]))
            lab->KadminLocal("ktadd -k " + keytabs[i] + " -norandkey " + users[i]);
    }
    // Each round is the first login of a new core: the two set it up at
    // once, and one of them makes the core's own directory.
    const fs::path own = fs::path(getpwuid(getuid())->pw_dir) / ".nuv";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        StartCore();
        fs::remove_all(own);
        for (int i = 0; i < 2; ++i)
            core->SetSecret(users[i], keytabs[i]);
        const CNUVConnectionPtr bundles[2] = {Bundle(NUVAuthNone, 0), Bundle(NUVAuthNone, 0)};
        std::string errors[2];
        bool reads[2] = {false, false};
        nuvtest::RunInThreadsAtOnce(2, [&](int i) {
            errors[i] = ErrorOf([&] {
                bundles[i]->Connect(users[i], NUVAuthKeytab, ncLdap);
                reads[i] = ReadsConfig(*bundles[i]->ldap());
            });
        });
        EXPECT_EQ(errors[0], "");
        EXPECT_EQ(errors[1], "");
        EXPECT_TRUE(reads[0]) << "the administrator binds as the administrator";
        EXPECT_FALSE(reads[1]) << "the user binds as the user";
        EXPECT_TRUE(fs::is_directory(own));
    }
}

// With KRB5CCNAME unset, the caller's cache is the default one: a login of
// kind 4 takes it, and the administrator's tickets in it, also while another
// thread's logins point KRB5CCNAME at their own caches and back. Whoever
// asks for "the default" a moment later than the caller's cache was read
// gets whatever KRB5CCNAME names then.
TEST_F(ConnectionLabTest, AKind4LoginTakesTheDefaultCacheBesideAnotherThreadsLogins)
{
    ASSERT_EQ(std::getenv("KRB5CCNAME"), nullptr);
    std::string byDefault;
    {
        krb5_context context = nullptr;
        ASSERT_EQ(krb5_init_context(&context), 0);
        byDefault = krb5_cc_default_name(context);
        krb5_free_context(context);
    }
    CopyTickets(lab->KinitService(kAdmin, DirectoryLab::kAdminPassword, kKadminService), byDefault);
    const AtScopeExit destroy([&] {
        krb5_context context = nullptr;
        krb5_ccache cache = nullptr;
        if (krb5_init_context(&context) != 0)
            return;
        if (krb5_cc_resolve(context, byDefault.c_str(), &cache) == 0)
            krb5_cc_destroy(context, cache);
        krb5_free_context(context);
    });
    // Her logins need no server: her cache holds her ticket for kadmind.
    const std::string hers =
        lab->KinitService(kUser, DirectoryLab::kUserPassword, kKadminService);
    // Set up once, before the threads: the core is not shared between
    // threads beyond its settings.
    core->NUVSubdir();
    const INUVKadm5ConnectionPtr user = NewKadm5Session(*core);

    constexpr int kRounds = 200;
    std::atomic<bool> done{false};
    std::vector<std::string> others; // the rounds that logged in another user, or none
    std::string errors[2];
    nuvtest::RunInThreadsAtOnce(2, [&](int i) {
        if (i == 0) {
            errors[0] = ErrorOf([&] {
                while (!done) {
                    user->ConnectCreds(hers, false);
                    user->Disconnect(false);
                }
            });
            return;
        }
        errors[1] = ErrorOf([&] {
            for (int round = 0; round < kRounds; ++round) {
                core->LoginAdmin("", NUVAuthCCache, true);
                const INUVKadm5ConnectionPtr session = core->Krb5Conn();
                const std::string admin = session && session->IsConnected()
                                              ? session->GetUserId()
                                              : std::string("no login");
                if (admin != kAdmin || core->admin() != kAdmin)
                    others.push_back("round " + std::to_string(round) + ": " + admin);
                core->ForgetAdmin();
            }
        });
        done = true;
    });
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    EXPECT_THAT(others, testing::IsEmpty());
}

// A cache that the administrator's session kept for its next login, when a
// user's login came in between: whatever that next login finds, the cache
// ends with the session, and KRB5CCNAME ends where it began.
TEST_F(ConnectionLabTest, AKeptCacheEndsWithItsSession)
{
    for (const bool ticketsFromTheTgt : {true, false}) {
        SCOPED_TRACE(ticketsFromTheTgt ? "kadmin/admin from a TGT" : "kadmin/admin by password only");
        if (ticketsFromTheTgt)
            lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin");
        const AtScopeExit back([&] {
            if (ticketsFromTheTgt)
                lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin");
        });
        core->ForgetAdmin();
        core->SetSecret(kAdmin, DirectoryLab::kAdminPassword);
        const ScopedEnv theirs("KRB5CCNAME", "FILE:/tmp/theirs");
        core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
        const std::string adminCache = core->Krb5CCName();
        ASSERT_THAT(adminCache, StartsWith("MEMORY:"));
        {
            const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
            user->Connect(kUser, NUVAuthAdminPassword, ncLdap);
            // Other rights: the session logs in again, trying its cache.
            EXPECT_EQ(ErrorOf([&] { core->LoginAdmin(kAdmin, NUVAuthAdminPassword, false); }), "");
            EXPECT_EQ(core->Krb5Conn()->GetUserId(), kAdmin);
        }
        core->ForgetAdmin();
        const char* variable = std::getenv("KRB5CCNAME");
        EXPECT_STREQ(variable, "FILE:/tmp/theirs");
        // Nothing is left to log in from.
        const INUVKadm5ConnectionPtr probe = NewKadm5Session(*core);
        EXPECT_THAT(ErrorOf([&] { probe->ConnectCreds(adminCache, false); }),
                    HasSubstr("Invalid or inaccessible credential cache."));
    }
}

// A caller's own LDAP connection, bound later or to another host, binds as
// its bundle's user or as the administrator, not as the last login; and the
// thread's own GSSAPI cache name (a PAM application's, say) is its again
// after every bind.
TEST_F(ConnectionLabTest, OwnConnectionsBindAsTheirSessionAndTheThreadKeepsItsCache)
{
    core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
    const CNUVConnectionPtr admin = AdminBundle(ncLdap | ncKadmin);
    ASSERT_EQ(admin->kadm5(), core->Krb5Conn());
    const CNUVConnectionPtr user = Bundle(NUVAuthNone, 0);
    user->Connect(kUser, NUVAuthAdminPassword, ncLdap);

    const std::string threadCache = "FILE:/tmp/the-applications-cache";
    OM_uint32 minor = 0;
    gss_krb5_ccache_name(&minor, threadCache.c_str(), nullptr);
    const AtScopeExit unset([] {
        OM_uint32 status = 0;
        gss_krb5_ccache_name(&status, nullptr, nullptr);
    });

    struct Case {
        const char* what;
        std::function<bool(INUVLdapConnection&)> connect;
        bool asAdministrator;
    } cases[] = {
        {"the administrator's bundle",
         [&](INUVLdapConnection& ldap) { return admin->ConnectOwnLdap(ldap, core->serverName()); }, true},
        {"the administrator",
         [&](INUVLdapConnection& ldap) {
             return ConnectLdapAsAdministrator(*core, ldap, core->serverName(), NUVAuthAdminPassword);
         },
         true},
        {"the user's bundle",
         [&](INUVLdapConnection& ldap) { return user->ConnectOwnLdap(ldap, core->serverName()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ldap = GetLdapConnection(*core, NUVAuthAdminPassword, ncLdap | ncLazy);
        EXPECT_TRUE(c.connect(*ldap));
        EXPECT_EQ(ReadsConfig(*ldap), c.asAdministrator);
        EXPECT_EQ(ThreadsGssCache(), threadCache);
    }
}

TEST_F(ConnectionLabTest, AFailedLoginForgetsTheCoresLogin)
{
    struct Case {
        const char* what;
        NUVAuthType kind;
        const char* stored; // alice's password or keytab; nullptr: nothing
        std::string cause;
    };
    const Case cases[] = {
        {"a wrong password", NUVAuthAdminPassword, "wrong",
         "Error while initializing krb5 user credentials."},
        // Nobody is asked: a typed answer would become a file name in the
        // log and the error.
        {"no keytab stored", NUVAuthKeytab, nullptr, "No Keytab for user 'alice' was found."},
    };
    for (const Case& c : cases) {
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? ", --verbose" : ""));
            StartCore();
            core->Stored().erase(kUser);
            if (c.stored != nullptr)
                core->SetSecret(kUser, c.stored);
            if (verbose)
                Verbose();
            core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
            const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, 0);
            std::string error;
            const std::string log = StderrOf([&] {
                error = ErrorOfClass<ENUVError>(
                    [&] { bundle->Connect(kUser, c.kind, ncLdap | ncKadmin); });
            });
            EXPECT_EQ(error, "Failed to authenticate user 'alice'.");
            EXPECT_EQ(core->Krb5Conn(), nullptr);
            EXPECT_EQ(core->authType(), NUVAuthNone);
            EXPECT_FALSE(bundle->IsConnected());
            if (verbose) {
                EXPECT_THAT(log, HasSubstr("ERROR:\n"));
                EXPECT_THAT(log, HasSubstr(c.cause));
            } else {
                EXPECT_THAT(log, Not(HasSubstr(c.cause)));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// LDAP that fails

TEST_F(ConnectionLabTest, CheckWaitsForLdap)
{
    const CNUVConnectionPtr bundle = Bundle(NUVAuthNone, ncLdap);
    ASSERT_TRUE(bundle->ldap()->IsConnected());
    bundle->Disconnect();
    lab->Stop(Daemon::Slapd);
    const AtScopeExit start([&] { lab->Start(Daemon::Slapd); });
    // Again: a failed connect leaves nothing that passes for connected.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(bundle->Check(0, 1));
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    }
    lab->Start(Daemon::Slapd);
    // A try that finds the server does not wait the delay before the next:
    // a long one, so that a busy machine's slow bind is not taken for it.
    constexpr unsigned int kDelay = 10;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(bundle->Check(0, kDelay));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kDelay));
}

// A refused write leaves an error that calls for a new bind: the next ldap()
// binds again instead of failing on the handle that is still there.
TEST_F(ConnectionLabTest, ARefusedWriteDoesNotEndLdap)
{
    // Kind 1 logs nobody in: the bind takes the user's tickets, and the
    // lab lets users read only.
    const ScopedEnv ccache("KRB5CCNAME", lab->Kinit(kUser, DirectoryLab::kUserPassword).c_str());
    const CNUVConnectionPtr bundle = Bundle(NUVAuthPassword, ncLdap);
    EXPECT_THAT(ErrorOf([&] {
                    bundle->ldap()->SetAttrValue(DirectoryLab::kUserDn, "description", "x",
                                                 aloReplace);
                }),
                HasSubstr("Insufficient access"));
    const auto mark = lab->Mark();
    EXPECT_EQ(ErrorOf([&] { EXPECT_TRUE(bundle->ldap()->IsConnected()); }), "");
    EXPECT_THAT(lab->SlapdStatsSince(mark, "mech=GSSAPI"),
                HasSubstr(std::string("BIND dn=\"") + DirectoryLab::kUserDn + "\" mech=GSSAPI"));
}

// A server that restarted under a bound handle: the one operation that finds
// it gone fails, and the next ldap() binds anew instead of handing out the
// dead handle for good.
TEST_F(ConnectionLabTest, ARestartedServerIsBoundAgain)
{
    const CNUVConnectionPtr bundle = AdminBundle(ncLdap | ncKadmin);
    ASSERT_TRUE(ReadsConfig(*bundle->ldap()));
    const INUVLdapConnection* ldap = bundle->ldap().get();
    lab->Stop(Daemon::Slapd);
    lab->Start(Daemon::Slapd);

    std::list<std::string> attrs = {"olcSuffix"};
    EXPECT_THAT(ErrorOf([&] {
                    bundle->ldap()->Search(DirectoryLab::kDatabaseDn, "(objectClass=*)", attrs,
                                           alsBase);
                }),
                HasSubstr("Can't contact LDAP server"));
    const auto mark = lab->Mark();
    EXPECT_TRUE(ReadsConfig(*bundle->ldap()));
    EXPECT_EQ(bundle->ldap().get(), ldap);
    EXPECT_TRUE(bundle->IsConnected());
    EXPECT_THAT(lab->SlapdStatsSince(mark, "mech=GSSAPI"),
                HasSubstr(std::string("BIND dn=\"") + DirectoryLab::kAdminDn + "\" mech=GSSAPI"));
}

// ---------------------------------------------------------------------------
// The free functions and the end of a bundle

TEST_F(ConnectionLabTest, TheFreeFunctionsCheckTheirFlags)
{
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"LDAP", [&] { GetLdapConnection(*core, NUVAuthNone, ncKadmin | ncRpc); }},
        {"kadm5", [&] { GetKadm5Connection(*core, NUVAuthAdminPassword, ncLdap | ncRpc); }},
        {"RPC", [&] { GetRpcConnection(*core, NUVAuthNone, ncLdap | ncKadmin); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(c.call), "Check error Invalid connection flags.")
            << c.what;

    StartCore(labAllModules, {{"SERVER", "#dc1.lab.test"}, {"NUV_CFG", "/etc/nuv/elsewhere.conf"}});
    const std::string notConfigured =
        "Lumra Linux Directory is not configured.\nFill config file '/etc/nuv/elsewhere.conf' "
        "correctly.";
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { GetLdapConnection(*core, NUVAuthNone, ncLdap); }),
              notConfigured);
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { GetRpcConnection(*core, NUVAuthNone, ncRpc); }),
              notConfigured);
}

TEST_F(ConnectionLabTest, TheAuthenticatedFlagAloneLogsInWithoutRights)
{
    const auto mark = lab->Mark();
    const INUVKadm5ConnectionPtr session =
        GetKadm5Connection(*core, NUVAuthAdminPassword, ncAuthenticated);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session, core->Krb5Conn());
    EXPECT_TRUE(session->IsConnected());
    EXPECT_FALSE(core->IfKadmin());
    EXPECT_EQ(core->admin(), kAdmin);
    const std::string kdc = KdcSince(mark);
    EXPECT_THAT(kdc, HasSubstr("AS_REQ"));
    EXPECT_THAT(kdc, Not(HasSubstr("for " + kKadminService)));
}

TEST_F(ConnectionLabTest, GetConfigHandsOutTheConfigurationInterface)
{
    const std::string missing = ErrorOf([&] { core->GetInterface("nuv-config"); });
    EXPECT_EQ(missing, "Interface 'nuv-config' not found.");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { GetConfig(*core); }), missing);

    StartCore(labAllModules);
    const std::shared_ptr<INUVConfig> config = GetConfig(*core);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->name(), "nuv-config");
}

TEST_F(ConnectionLabTest, EveryBackendGoesWithItsBundle)
{
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "a session of its own" : "the core's session");
        StartCore();
        CNUVConnectionPtr bundle = Bundle(NUVAuthAdminPassword, 0x307);
        if (own)
            bundle->Connect(kUser, NUVAuthAdminPassword, 0);
        ASSERT_TRUE(bundle->ldap()->IsConnected());
        ASSERT_TRUE(bundle->rpc()->IsConnected());
        const std::weak_ptr<INUVKadm5Connection> session = bundle->kadm5();
        ASSERT_FALSE(session.expired());
        const std::vector<std::string> events = RpcEvents([&] { bundle.reset(); });
        EXPECT_EQ(events, (std::vector<std::string>{"#1 disconnect", "#1 released"}));
        EXPECT_EQ(session.expired(), own);
        if (!own) {
            EXPECT_TRUE(core->Krb5Conn()->IsConnected());
        }
    }
}

} // namespace
