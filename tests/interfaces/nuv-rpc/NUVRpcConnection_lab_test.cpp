// The RPC client module in the lab: loaded through the core, it talks to the
// real daemon (nuvd in the foreground, with the probes of the session's
// test plug-in), and to a hostile daemon made of the server's Kerberos half
// with the daemon's key and the body codec, which answers what an attacker
// on the path could.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DirectoryLab.h"
#include "FreedMemory.h"
#include "HeapInUse.h"
#include "INUVKadm5Connection.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NDKrb5Server.h"
#include "NUVCoreUtils.h"
#include "NUVRpcConnection.h"
#include "NUVRpcUtils.h"
#include "TestUtils.h"

extern "C" {
bool module_init(NUV::INUVCore* core, const std::string& mode);
void module_done(NUV::INUVCore* core);
}

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;
using namespace NUV;
using nuvtest::DirectoryLab;
using nuvtest::ErrorOf;
using nuvtest::ErrorOfClass;

const std::string kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const std::string kProtocolError = "RPC Protocol error.";

std::string Frame(uint16_t type, const std::string& body)
{
    const nuv_rpc_header header = nuv_rpc_header::make(type, body.size());
    return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
}

// A core for the lab with the real "nuv-rpc" module in place of the
// stand-in, loaded through the core's loader.
std::unique_ptr<nuvtest::TestCore> StartRpcCore(const DirectoryLab& lab,
                                                const std::map<std::string, std::string>& settings = {})
{
    nuvtest::UseLabRpcModule(NUV_RPC_MODULE);
    const nuvtest::AtScopeExit back([] { nuvtest::UseLabRpcModule(nullptr); });
    return nuvtest::StartLabCore(lab, nuvtest::labLdap | nuvtest::labKadmin | nuvtest::labRpc, settings);
}

bool Registered(INUVCore& core)
{
    nuv_string_list names;
    core.EnumerateInterfaces(names);
    return std::find(names.begin(), names.end(), "nuv-rpc") != names.end();
}

std::shared_ptr<INUVRpcConnection> NewConnection(INUVCore& core)
{
    const auto wrapper = std::dynamic_pointer_cast<INUVRpcWrapper>(core.GetInterface("nuv-rpc"));
    if (!wrapper)
        return nullptr;
    return wrapper->getConnection();
}

nuv_rpc_request Request(const std::string& name, const nuv_rpc_request::values& args = {})
{
    nuv_rpc_request request;
    request.name = name;
    request.args = args;
    return request;
}

// ---------------------------------------------------------------------------
// The module's entry points

class RpcModuleTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
    }
    void TearDown() override { core.reset(); }

    DirectoryLab* lab = nullptr;
    std::unique_ptr<nuvtest::TestCore> core;
};

TEST_F(RpcModuleTest, RegistersOnlyWhileRpcIsOn)
{
    struct Case {
        const char* useRpc;
        const char* option;
    } refused[] = {{"1 ", nullptr}, {"yes", nullptr}, {"1", "no-rpc"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.useRpc) + (c.option ? " --no-rpc" : ""));
        core = nuvtest::StartLabCore(*lab, nuvtest::labLdap, {}, c.option);
        core->SetSettingsValue("USE_RPC", c.useRpc);
        EXPECT_FALSE(module_init(core.get(), "admin"));
        EXPECT_FALSE(Registered(*core));
    }
    core = nuvtest::StartLabCore(*lab, nuvtest::labLdap);
    ASSERT_TRUE(module_init(core.get(), "admin"));
    ASSERT_TRUE(Registered(*core));
    const auto first = core->GetInterface("nuv-rpc");
    EXPECT_TRUE(module_init(core.get(), "admin"));
    EXPECT_EQ(core->GetInterface("nuv-rpc"), first) << "one registration";
    // Tested on every call: switched off later, it answers false.
    core->SetSettingsValue("USE_RPC", "0");
    EXPECT_FALSE(module_init(core.get(), "admin"));
    core->SetSettingsValue("USE_RPC", "1");
    module_done(core.get());
    EXPECT_FALSE(Registered(*core));
    EXPECT_TRUE(module_init(core.get(), "admin"));
    EXPECT_TRUE(Registered(*core)) << "registers again";
    module_done(core.get());
}

TEST_F(RpcModuleTest, LoadedThroughTheCore)
{
    core = StartRpcCore(*lab);
    const auto connection = NewConnection(*core);
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(connection->getTimeout(), 60);
    EXPECT_EQ(ErrorOf([&] { connection->Connect("", NUVAuthNone); }),
              "Check error Argument is empty for 'Connect'.");
    nuv_rpc_request request = Request("probe-0");
    EXPECT_EQ(connection->CallEx(request), rsFailed);
    EXPECT_EQ(request.error, "RPC connection isn`t established.");
    const auto wrapper = std::dynamic_pointer_cast<INUVRpcWrapper>(core->GetInterface("nuv-rpc"));
    EXPECT_EQ(ErrorOf([&] { wrapper->SendBroadcastMessage(std::string(16360, 'x'), nullptr, 0); }),
              "Check error RPC string limit exceeded.");
}

// ---------------------------------------------------------------------------
// Against the real daemon

class RpcDaemonTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!nuvtest::InSandbox())
            return;
        DirectoryLab& lab = DirectoryLab::Get();
        // The session's login with a forwarded ticket needs it.
        lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
        setenv("KRB5_KTNAME", DirectoryLab::kDaemonKeytab, 1);
        auto core = StartRpcCore(lab);
        fs::create_directories(kModuleDir + "/plugins");
        fs::copy_file(NUV_TEST_MODULE_DIR "/tm-nuvd-probe.so", kModuleDir + "/plugins/tm-nuvd-probe.so");
        core.reset();
        s_log = new nuvtest::TempDir;
        const std::string logFile = *s_log / "nuvd.out";
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        s_daemon = nuvtest::StartProgram({NUV_DAEMON_PROGRAM}, {}, -1, log, log, true);
        close(log);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kNuvRpcPort);
        inet_pton(AF_INET, DirectoryLab::kServerAddress, &address.sin_addr);
        nuvtest::WaitUntil([&] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
            return up;
        }, nuvtest::kBusyMachineSeconds);
    }
    static void TearDownTestSuite()
    {
        if (s_daemon > 0) {
            nuvtest::StopHelper(s_daemon, SIGTERM);
            s_daemon = -1;
        }
        delete s_log;
        s_log = nullptr;
        if (nuvtest::InSandbox())
            DirectoryLab::Get().KadminLocal("modprinc -allow_tgs_req kadmin/admin");
    }

    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        ASSERT_GT(s_daemon, 0);
        core = StartRpcCore(*lab);
    }
    void TearDown() override
    {
        core.reset();
        unsetenv("KRB5CCNAME");
    }

    static std::string DaemonLog() { return s_log ? nuvtest::ReadFile(*s_log / "nuvd.out") : ""; }

    // A connection of the administrator's, connected to the lab's daemon.
    std::shared_ptr<INUVRpcConnection> Connected()
    {
        setenv("KRB5CCNAME", lab->Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(), 1);
        auto connection = NewConnection(*core);
        EXPECT_NE(connection, nullptr);
        if (connection) {
            EXPECT_EQ(ErrorOf([&] { EXPECT_TRUE(connection->Connect(DirectoryLab::kServer, NUVAuthNone)); }), "")
                << DaemonLog();
        }
        return connection;
    }
    // The daemon's count of protected requests.
    unsigned long EncryptedCalls(INUVRpcConnection& connection)
    {
        nuv_rpc_request stats = Request("rpc-statistics");
        connection.Call(stats);
        return std::stoul(stats.resByName("RPC encrypted calls"));
    }

    DirectoryLab* lab = nullptr;
    std::unique_ptr<nuvtest::TestCore> core;
    static pid_t s_daemon;
    static nuvtest::TempDir* s_log;
};

pid_t RpcDaemonTest::s_daemon = -1;
nuvtest::TempDir* RpcDaemonTest::s_log = nullptr;

TEST_F(RpcDaemonTest, ASessionOfTheAdministrator)
{
    core.reset();
    core = StartRpcCore(*lab, {{"RPC_PORT", "1"}});
    const auto connection = Connected();
    ASSERT_TRUE(connection->IsConnected());
    nuv_rpc_request probe = Request("probe-1");
    connection->Call(probe);
    EXPECT_EQ(probe.resByName("user"), DirectoryLab::kAdmin);
    EXPECT_EQ(probe.resByName("kind"), "4");
    EXPECT_EQ(probe.resByName("maintenance"), "0");
    EXPECT_THAT(probe.resByName("cache"), StartsWith("MEMORY:"));
    EXPECT_EQ(probe.state, rsHandled);
    // The Kerberos half serves one session: a second Connect is refused.
    EXPECT_THAT(ErrorOf([&] { connection->Connect(DirectoryLab::kServer, NUVAuthNone); }),
                HasSubstr("NUV Krb5 Client already initialized."));
    EXPECT_FALSE(connection->IsConnected());
}

TEST_F(RpcDaemonTest, FlagsAndLimits)
{
    const auto connection = Connected();
    nuv_rpc_request own = Request("probe-0", {{"rflags", "m"}});
    EXPECT_EQ(connection->CallEx(own), rsFailed);
    EXPECT_EQ(own.error, "Invalid rflags argument.");
    EXPECT_TRUE(own.results.empty());

    core->SetMaintenanceMode(true);
    nuv_rpc_request maintained = Request("probe-0");
    ASSERT_EQ(connection->CallEx(maintained), rsHandled) << maintained.error;
    EXPECT_EQ(maintained.resByName("maintenance"), "1");
    EXPECT_FALSE(maintained.argExists("rflags")) << "the caller's request can go again";
    EXPECT_EQ(connection->CallEx(maintained), rsHandled) << maintained.error;
    core->SetMaintenanceMode(false);

    const std::string big(20000, 'v');
    nuv_rpc_request large = Request("probe-0", {{"_a", big}});
    EXPECT_EQ(connection->CallEx(large), rsHandled) << large.error;
    nuv_rpc_request small = Request("probe-0", {{"a", big}});
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { connection->Call(small); }),
              "Check error RPC string limit exceeded.");
    nuv_rpc_request after = Request("probe-0");
    EXPECT_EQ(connection->CallEx(after), rsHandled) << "nothing was sent: " << after.error;
}

// The module's copies of a request's plaintext (its body, the arguments in
// maintenance mode) go back to the heap wiped; the caller's request keeps
// its own copy, which its owner wipes.
TEST_F(RpcDaemonTest, ARequestsPlaintextIsWipedBeforeItIsFreed)
{
    // Longer than a string keeps in itself: its copies live on the heap.
    const std::string password = "a-new-users-password-of-some-length";
    const auto connection = Connected();
    for (const bool maintenance : {false, true}) {
        SCOPED_TRACE(maintenance ? "maintenance" : "plain");
        core->SetMaintenanceMode(maintenance);
        nuv_rpc_request request = Request("probe-0", {{"pw", password}});
        nuvtest::WatchFreesFor(password);
        const int state = connection->CallEx(request);
        EXPECT_FALSE(nuvtest::StopWatchingFrees());
        EXPECT_EQ(state, rsHandled) << request.error;
        EXPECT_EQ(request.args.size(), 1u);
        EXPECT_EQ(request.args.begin()->second, password);
    }
    core->SetMaintenanceMode(false);
}

// The connection keeps its body buffer for the bulk calls that follow, up
// to 1 MiB; the buffer of a larger answer is given back once it is taken.
TEST_F(RpcDaemonTest, ALargeAnswersBufferIsGivenBack)
{
    const auto connection = Connected();
    nuv_rpc_request::values args = {{"echo", ""}};
    for (int i = 0; i < 15; ++i)
        args.emplace("_" + std::to_string(i), std::string(NUV_RPC_LARGE_LIMIT - 1, 'v'));
    size_t before = 0;
    {
        nuv_rpc_request first = Request("probe-0");
        ASSERT_EQ(connection->CallEx(first), rsHandled) << first.error;
        before = nuvtest::HeapInUse();
        nuv_rpc_request large = Request("probe-0", args);
        ASSERT_EQ(connection->CallEx(large), rsHandled) << large.error;
        EXPECT_EQ(large.results.count("_14"), 1u);
    }
    EXPECT_LT(nuvtest::HeapInUse(), before + 2 * 1024 * 1024) << "15 MiB were taken in";
}

TEST_F(RpcDaemonTest, RefusalsAndTheirTexts)
{
    const auto connection = Connected();
    nuv_rpc_request unknown = Request("no-such");
    unknown.addRes("kept", "1");
    try {
        connection->Call(unknown);
        ADD_FAILURE() << "no refusal";
    } catch (const ENUVRpcError& e) {
        EXPECT_STREQ(e.what(), "RPC error: Unknown RPC command 'no-such'\n:> (no-such)");
    }
    EXPECT_EQ(unknown.resByName("kept"), "1");
    nuv_rpc_request probe = Request("probe-0");
    EXPECT_EQ(connection->CallEx(probe), rsHandled) << "an error answer keeps the session";
}

// KRB-PRIV carries no sequence number: after a time-out the late answer
// must not become the answer of the next request of the same name.
TEST_F(RpcDaemonTest, ALateAnswerEndsTheStream)
{
    const auto connection = Connected();
    connection->setTimeout(1);
    nuv_rpc_request slow = Request("probe-1", {{"sleep", "2"}});
    EXPECT_EQ(connection->CallEx(slow), rsFailed);
    EXPECT_EQ(slow.error, kProtocolError);
    // The late answer is there by now.
    sleep(static_cast<unsigned>(nuvtest::ScaledSeconds(2)));
    nuv_rpc_request next = Request("probe-1");
    EXPECT_EQ(connection->CallEx(next), rsFailed);
    EXPECT_EQ(next.error, kProtocolError);
    EXPECT_TRUE(slow.results.empty());
    EXPECT_TRUE(next.results.empty());
    EXPECT_EQ(connection->getTimeout(), 1);
}

TEST_F(RpcDaemonTest, TheSessionEndsUnderway)
{
    const auto connection = Connected();
    nuv_rpc_request last = Request("probe-0", {{"exit", ""}});
    EXPECT_EQ(connection->CallEx(last), rsFailed);
    EXPECT_EQ(last.error, kProtocolError);
    EXPECT_TRUE(connection->IsConnected());
    nuv_rpc_request next = Request("probe-0");
    EXPECT_EQ(ErrorOf([&] { connection->Call(next); }), "RPC error: " + kProtocolError);
    connection->Disconnect();
    EXPECT_FALSE(connection->IsConnected());
}

TEST_F(RpcDaemonTest, BundlesGoThroughTheDaemon)
{
    for (const unsigned flags : {nuvtest::kDaemonKadmFlags, nuvtest::kDaemonKadmFlags & ~0x200u}) {
        SCOPED_TRACE(flags);
        core.reset();
        core = StartRpcCore(*lab);
        const auto bundle = std::make_shared<CNUVConnection>(*core, NUVAuthAdminPassword, flags);
        bundle->Connect(NUVAuthAdminPassword, flags);
        ASSERT_TRUE(bundle->IsRpc());
        EXPECT_EQ(bundle->rpc()->IsConnected(), true) << DaemonLog();
        const unsigned long before = EncryptedCalls(*bundle->rpc());
        nuv_rpc_request probe = Request("probe-3");
        bundle->rpc()->Call(probe);
        EXPECT_EQ(probe.resByName("user"), DirectoryLab::kAdmin);
        EXPECT_GT(EncryptedCalls(*bundle->rpc()), before);

        // A connection serves one session: reconnecting takes a fresh one.
        const INUVRpcConnection* first = bundle->rpc().get();
        bundle->Disconnect();
        EXPECT_FALSE(bundle->rpc().get() == first);
        EXPECT_TRUE(bundle->rpc()->IsConnected());
        nuv_rpc_request again = Request("probe-3");
        EXPECT_EQ(bundle->rpc()->CallEx(again), rsHandled) << again.error;
    }
}

// Every login points KRB5CCNAME at its own cache, but a bundle's calls go
// with its session's tickets: after a user's login with a session of her
// own, a new administrator's bundle still reaches the daemon as the
// administrator, and forwards the administrator's tickets.
TEST_F(RpcDaemonTest, ABundleCallsWithItsSessionsTickets)
{
    core->SetSecret(DirectoryLab::kUser, DirectoryLab::kUserPassword);
    core->LoginAdmin(DirectoryLab::kAdmin, NUVAuthAdminPassword, true);
    const auto user = std::make_shared<CNUVConnection>(*core, NUVAuthNone, 0);
    user->Connect(DirectoryLab::kUser, NUVAuthAdminPassword, ncLdap);
    for (const unsigned flags : {nuvtest::kDaemonKadmFlags, nuvtest::kDaemonKadmFlags & ~0x200u}) {
        SCOPED_TRACE(flags);
        const auto admin = std::make_shared<CNUVConnection>(*core, NUVAuthAdminPassword, flags);
        admin->Connect(NUVAuthAdminPassword, flags);
        ASSERT_TRUE(admin->IsRpc());
        nuv_rpc_request probe = Request("probe-1");
        EXPECT_EQ(ErrorOf([&] { admin->rpc()->Call(probe); }), "") << DaemonLog();
        EXPECT_EQ(probe.resByName("user"), DirectoryLab::kAdmin);
    }
}

// A login that has ended calls for nobody else. After the administrator's
// Logout or ForgetAdmin (of kind 2 or 4), with a user's own login having
// pointed KRB5CCNAME at her cache meanwhile, the administrator's bundle and
// the core's callers of their own reach the daemon as the administrator
// logged in again, or not at all; and her bundle, disconnected after the
// administrator logged in, reaches it as her again, not as him.
TEST_F(RpcDaemonTest, AnEndedLoginCallsForNobodyElse)
{
    const nuvtest::NoInput noInput; // a prompt fails at once
    for (const nuvtest::EndedLogin& c : nuvtest::EndedLogins()) {
        SCOPED_TRACE(c.what);
        core.reset();
        core = StartRpcCore(*lab);
        c.Begin(*core, *lab);
        const auto admin = std::make_shared<CNUVConnection>(*core, c.kind, nuvtest::kDaemonKadmFlags);
        admin->Connect(c.kind, nuvtest::kDaemonKadmFlags);
        ASSERT_TRUE(admin->IsRpc());
        const auto user = std::make_shared<CNUVConnection>(*core, NUVAuthNone, 0);
        user->Connect(DirectoryLab::kUser, NUVAuthAdminPassword, ncLdap);

        c.end(*core);
        nuv_rpc_request probe = Request("probe-1");
        EXPECT_EQ(ErrorOf([&] { admin->rpc()->Call(probe); }), c.bundleError) << DaemonLog();
        EXPECT_EQ(probe.resByName("user"), c.bundleError.empty() ? DirectoryLab::kAdmin : "");

        c.end(*core);
        nuv_rpc_request own = Request("probe-1");
        EXPECT_EQ(ErrorOf([&] { GetRpcConnection(*core, c.kind, ncRpc)->Call(own); }),
                  c.callerError);
        EXPECT_EQ(own.resByName("user"), c.callerError.empty() ? DirectoryLab::kAdmin : "");
    }

    core.reset();
    core = StartRpcCore(*lab);
    const auto user = std::make_shared<CNUVConnection>(*core, NUVAuthNone, 0);
    user->Connect(DirectoryLab::kUser, NUVAuthAdminPassword, ncLdap | ncRpc | ncLazy);
    core->LoginAdmin(DirectoryLab::kAdmin, NUVAuthAdminPassword, true);
    user->Disconnect();
    // Logged in again from her stored password: the daemon has her, and
    // does not know her.
    nuv_rpc_request probe = Request("probe-1");
    EXPECT_EQ(ErrorOf([&] { user->rpc()->Call(probe); }), "RPC error: User 'alice' not found.");
    EXPECT_EQ(probe.resByName("user"), "");
}

// A call of kind 0 goes with the tickets the caller gave the process, not
// with those of whichever login of the process came last: a user's login
// with a session of her own, or the administrator's that has ended.
TEST_F(RpcDaemonTest, KindZeroCallsWithTheCallersOwnTickets)
{
    setenv("KRB5CCNAME", lab->Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(), 1);
    core->SetSecret(DirectoryLab::kUser, DirectoryLab::kUserPassword);
    const auto user = std::make_shared<CNUVConnection>(*core, NUVAuthNone, 0);
    user->Connect(DirectoryLab::kUser, NUVAuthAdminPassword, ncLdap);
    for (const bool loggedIn : {false, true}) {
        SCOPED_TRACE(loggedIn ? "his login ended" : "nobody else logged in");
        if (loggedIn) {
            core->LoginAdmin(DirectoryLab::kAdmin, NUVAuthAdminPassword, true);
            Logout(*core, false);
        }
        nuv_rpc_request probe = Request("probe-1");
        EXPECT_EQ(ErrorOf([&] { GetRpcConnection(*core, NUVAuthNone, ncRpc)->Call(probe); }), "")
            << DaemonLog();
        EXPECT_EQ(probe.resByName("user"), DirectoryLab::kAdmin);
    }
}

// A login of kind 4 takes the cache the caller gave the process, not the
// one that a later login of the process pointed KRB5CCNAME at. The caller's
// cache holds the administrator's tickets, then a user logs in with a
// bundle of her own: the core's login of kind 4, of whoever the cache holds
// or of the administrator by name, and a bundle's own login of kind 4 as
// the administrator, are his; the bundle of kind 4 binds and calls as him,
// and nothing of hers reaches the KDC or kadmind.
TEST_F(RpcDaemonTest, AKind4LoginTakesTheCallersCacheNotTheLastLogins)
{
    const std::string admin = DirectoryLab::kAdmin;
    const std::string hers = std::string(DirectoryLab::kUser) + "@" + DirectoryLab::kRealm;
    struct Case {
        const char* what;
        // Logs in; the bundle of kind 4 that then binds and calls.
        std::function<CNUVConnectionPtr(INUVCore&)> login;
        std::string coreAdmin;
    };
    const auto sharing = [](INUVCore& core) {
        return std::make_shared<CNUVConnection>(core, NUVAuthCCache, nuvtest::kDaemonKadmFlags);
    };
    const Case cases[] = {
        {"the core's login of whoever the cache holds",
         [&](INUVCore& core) {
             core.LoginAdmin("", NUVAuthCCache, true);
             return sharing(core);
         },
         admin},
        {"the core's login of the administrator",
         [&](INUVCore& core) {
             core.LoginAdmin(admin, NUVAuthCCache, true);
             return sharing(core);
         },
         admin},
        {"a bundle's login of the administrator",
         [&](INUVCore& core) {
             const auto bundle = std::make_shared<CNUVConnection>(core, NUVAuthNone, 0);
             bundle->Connect(admin, NUVAuthCCache, nuvtest::kDaemonKadmFlags);
             return bundle;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.reset();
        core = StartRpcCore(*lab);
        const std::string his = lab->Kinit(admin, DirectoryLab::kAdminPassword);
        setenv("KRB5CCNAME", his.c_str(), 1);
        const auto user = std::make_shared<CNUVConnection>(*core, NUVAuthNone, 0);
        user->Connect(DirectoryLab::kUser, NUVAuthAdminPassword, ncLdap);
        ASSERT_NE(std::string(std::getenv("KRB5CCNAME")), his);

        const auto mark = lab->Mark();
        CNUVConnectionPtr bundle;
        ASSERT_EQ(ErrorOf([&] { bundle = c.login(*core); }), "");
        EXPECT_EQ(core->admin(), c.coreAdmin);
        ASSERT_NE(bundle->kadm5(), nullptr);
        EXPECT_TRUE(bundle->kadm5()->IsConnected());
        EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(bundle->kadm5()->GetUserId(), admin); }), "");
        EXPECT_EQ(ErrorOf([&] { bundle->ldap(); }), "");
        nuv_rpc_request probe = Request("probe-1");
        EXPECT_EQ(ErrorOf([&] { bundle->rpc()->Call(probe); }), "") << DaemonLog();
        EXPECT_EQ(probe.resByName("user"), admin);

        const std::string binds = lab->SlapdStatsSince(mark, "mech=GSSAPI");
        EXPECT_THAT(binds, HasSubstr(std::string("BIND dn=\"") + DirectoryLab::kAdminDn + "\" mech=GSSAPI"));
        EXPECT_THAT(binds, Not(HasSubstr(DirectoryLab::kUserDn)));
        EXPECT_THAT(lab->LogSince(DirectoryLab::Daemon::Kdc, mark), Not(HasSubstr(hers + " for ")));
        EXPECT_THAT(lab->LogSince(DirectoryLab::Daemon::Kadmind, mark),
                    Not(HasSubstr("client=" + hers)));
    }
}

// ---------------------------------------------------------------------------
// A hostile daemon

// Serves one connection on the daemon's address and port in a thread: the
// plain handshake, "rpc-auth" with the daemon's key (unless `withoutKey`),
// then each further request gets what `answer` returns (raw bytes; the
// connection closes when they are empty). Counts the requests it got after
// "rpc-auth".
class HostileDaemon {
public:
    using Answer = std::function<std::string(const std::string& name, CNDKrb5Server& krb)>;

    HostileDaemon(Answer answer, bool withoutKey = false)
        : m_answer(std::move(answer)), m_withoutKey(withoutKey)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kNuvRpcPort);
        inet_pton(AF_INET, DirectoryLab::kServerAddress, &address.sin_addr);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 1) != 0)
            ADD_FAILURE() << "cannot listen: " << strerror(errno);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HostileDaemon()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    int secured() const { return m_secured; }

private:
    bool Read(int fd, nuv_rpc_header& header, std::string& body)
    {
        if (_nread(fd, &header, sizeof header) < 0 || header.length > NUV_RPC_BODY_LIMIT)
            return false;
        body.resize(header.length);
        return header.length == 0 || _nread(fd, &body[0], static_cast<int>(body.size())) >= 0;
    }
    void Serve()
    {
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        CNDKrb5Server krb;
        try {
            nuv_rpc_header header{};
            std::string body;
            while (Read(fd, header, body)) {
                std::string name;
                nuv_rpc_request::values args;
                if (header.type == rmSecRequest) {
                    ++m_secured;
                    const std::string plain = krb.isSecured() ? krb.decode(body) : std::string();
                    if (!plain.empty())
                        DecodeRpcBody(plain, name, args);
                    const std::string reply = m_answer(name, krb);
                    if (reply.empty() || _nwrite(fd, reply.data(), static_cast<int>(reply.size())) < 0)
                        break;
                    continue;
                }
                DecodeRpcBody(body, name, args);
                if (name == "rpc-auth" && !m_withoutKey) {
                    krb.Init("nuvd", DirectoryLab::kServer, DirectoryLab::kDaemonKeytab);
                    krb.Authenticate(args.find("AP-REQ")->second);
                }
                const std::string reply = Frame(rmResponse, EncodeRpcBody(name, {}));
                _nwrite(fd, reply.data(), static_cast<int>(reply.size()));
                if (name == "rpc-auth" && !m_withoutKey)
                    krb.SetupAuthConn(fd);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        close(fd);
    }

    Answer m_answer;
    bool m_withoutKey;
    int m_listener = -1;
    std::atomic<int> m_secured{0};
    std::thread m_thread;
};

class RpcHostileTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        core = StartRpcCore(*lab);
        setenv("KRB5CCNAME", lab->Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(), 1);
    }
    void TearDown() override
    {
        core.reset();
        unsetenv("KRB5CCNAME");
    }
    // What `probe` ends with on a session whose daemon answers "rpc-creds"
    // properly and every later request with `answer`.
    nuv_rpc_request Probe(const std::function<std::string(CNDKrb5Server&)>& answer)
    {
        HostileDaemon daemon([&](const std::string& name, CNDKrb5Server& krb) {
            if (name == "rpc-handshake" || name == "rpc-creds")
                return Frame(rmSecResponse, krb.encode(EncodeRpcBody(name, {})));
            return answer(krb);
        });
        const auto connection = NewConnection(*core);
        EXPECT_EQ(ErrorOf([&] { connection->Connect(DirectoryLab::kServer, NUVAuthNone); }), "");
        nuv_rpc_request probe = Request("probe-0");
        probe.addRes("kept", "1");
        connection->CallEx(probe);
        connection->Disconnect();
        return probe;
    }

    DirectoryLab* lab = nullptr;
    std::unique_ptr<nuvtest::TestCore> core;
};

TEST_F(RpcHostileTest, AnswersThatAreNoSuccess)
{
    const std::string body = EncodeRpcBody("probe-0", {{"user", "mallory"}});
    const auto header = [](uint16_t type, uint64_t length) {
        const nuv_rpc_header h = nuv_rpc_header::make(type, length);
        return std::string(reinterpret_cast<const char*>(&h), sizeof h);
    };
    const auto size8 = [](uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); };
    struct Case {
        const char* what;
        std::function<std::string(CNDKrb5Server&)> answer;
        std::string error;
    } cases[] = {
        {"plain answer once secured", [&](CNDKrb5Server&) { return Frame(rmResponse, body); }, kProtocolError},
        {"empty error", [&](CNDKrb5Server&) { return Frame(rmError, ""); }, kProtocolError},
        {"empty response", [&](CNDKrb5Server&) { return Frame(rmResponse, ""); }, kProtocolError},
        {"empty secured response", [&](CNDKrb5Server&) { return Frame(rmSecResponse, ""); }, kProtocolError},
        {"error with a text", [&](CNDKrb5Server&) { return Frame(rmError, "refused"); }, "refused"},
        {"length 2^62", [&](CNDKrb5Server&) { return header(rmSecResponse, 1ULL << 62) + "abc"; }, kProtocolError},
        {"count beyond the body",
         [&](CNDKrb5Server& krb) {
             return Frame(rmSecResponse, krb.encode(size8(7) + "probe-0" + size8(1ULL << 40)));
         },
         kProtocolError},
        {"another command's answer",
         [&](CNDKrb5Server& krb) { return Frame(rmSecResponse, krb.encode(EncodeRpcBody("probe-1", {}))); },
         kProtocolError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const nuv_rpc_request probe = Probe(c.answer);
        EXPECT_EQ(probe.state, rsFailed);
        EXPECT_EQ(probe.error, c.error);
        EXPECT_EQ(probe.results, (nuv_rpc_request::values{{"kept", "1"}}));
    }
}

TEST_F(RpcHostileTest, ARelayWithoutTheKeyGetsNoTicket)
{
    for (const uint16_t type : {rmResponse, rmSecResponse}) {
        SCOPED_TRACE(type);
        HostileDaemon relay([&](const std::string&, CNDKrb5Server&) {
            return Frame(type, EncodeRpcBody("rpc-handshake", {}));
        }, true);
        const auto connection = NewConnection(*core);
        const std::string error = ErrorOf([&] { connection->Connect(DirectoryLab::kServer, NUVAuthNone); });
        EXPECT_THAT(error, StartsWith("RPC error"));
        EXPECT_FALSE(connection->IsConnected());
        // The encrypted handshake only: no KRB-CRED followed it.
        EXPECT_EQ(relay.secured(), 1);
    }
}

} // namespace
