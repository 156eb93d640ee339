// The daemon's session of one RPC connection in the lab: a session process
// per connection, as the RPC server forks it, serving a raw peer made of the
// client's Kerberos half and the body codec. The probes of a test plug-in
// show what the session process is when a command runs: its account and
// groups, the peer's principal and kind, maintenance mode and the
// credential cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <socket++/sockinet.h>

#include "DirectoryLab.h"
#include "FreedMemory.h"
#include "LabCore.h"
#include "LabKerberos.h"
#include "LabSeed.h"
#include "NDRpcCmds.h"
#include "NDRpcSrv.h"
#include "NUVKrb5Client.h"
#include "NUVRpcUtils.h"
#include "NUVStats.h"
#include "ProcessTree.h"
#include "TestUtils.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using namespace NUV;
using nuvtest::DirectoryLab;

constexpr const char* kProbe = "probe-";
// Commands that passed every check and ran, in every session process.
unsigned long Calls() { return INUVStatProvider::GetStatProvider()->Get(idx_RpcProcessed); }

const std::string kPluginDir = "/usr/lib/x86_64-linux-gnu/nuv/plugins";

std::string Size8(uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }

struct Reply {
    bool closed = false; // the connection ended before a whole answer
    uint16_t type = 0;
    uint32_t reserved = 0;
    std::string text; // of an error message
    std::string name;
    nuv_rpc_request::values results;

    std::string Result(const std::string& key) const
    {
        const auto found = results.find(key);
        return found != results.end() ? found->second : "<none>";
    }
};

// The peer: frames by hand, Kerberos by the client's half.
class Peer {
public:
    // A session that stops answering fails the test instead of hanging it.
    explicit Peer(int fd) : m_fd(fd)
    {
        const timeval limit{60, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    void SendRaw(const std::string& bytes) { ASSERT_EQ(_nwrite(m_fd, bytes.data(), bytes.size()), static_cast<int>(bytes.size())); }
    static std::string Frame(uint16_t type, const std::string& body, uint64_t length)
    {
        const nuv_rpc_header header = nuv_rpc_header::make(type, length);
        return std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
    }
    Reply Read()
    {
        Reply reply;
        nuv_rpc_header header{};
        std::string body;
        if (_nread(m_fd, &header, sizeof header) < 0) {
            reply.closed = true;
            return reply;
        }
        body.resize(header.length);
        if (header.length != 0 && _nread(m_fd, body.data(), static_cast<int>(body.size())) < 0) {
            reply.closed = true;
            return reply;
        }
        reply.type = header.type;
        std::memcpy(&reply.reserved, header.reserved, sizeof reply.reserved);
        if (header.type == rmError)
            reply.text = body;
        else
            DecodeRpcBody(header.type == rmSecResponse ? krb.decode(body) : body, reply.name,
                          reply.results);
        return reply;
    }
    Reply Call(const std::string& name, const nuv_rpc_request::values& args = {}, bool secure = false)
    {
        std::string body = EncodeRpcBody(name, args);
        if (secure)
            body = krb.encode(body);
        SendRaw(Frame(secure ? rmSecRequest : rmRequest, body, body.size()));
        return Read();
    }
    // Ends the connection from this side.
    void Close() { shutdown(m_fd, SHUT_RDWR); }
    // No more bytes come: the session has closed its end.
    bool Closed()
    {
        char byte = 0;
        // Unread bytes of ours make its close a reset.
        return read(m_fd, &byte, 1) <= 0;
    }
    // Handshake and "rpc-auth" with the tickets of the cache; the error
    // text, "" when the session took the AP-REQ.
    std::string Authenticate(const std::string& cache)
    {
        setenv("KRB5CCNAME", cache.c_str(), 1);
        krb.Init();
        EXPECT_EQ(Call("rpc-handshake").type, rmResponse);
        const Reply auth = Call("rpc-auth", {{"AP-REQ", krb.MakeAuthRequest("nuvd", DirectoryLab::kServer)}});
        if (auth.type != rmResponse)
            return auth.closed ? "<closed>" : auth.text;
        krb.SetupAuthConn(m_fd);
        return "";
    }
    // The forwarded ticket; the error text, "" when taken.
    std::string Forward()
    {
        const Reply creds = Call("rpc-creds", {{"KRB-CRED", krb.ForwardCreds()}}, true);
        return creds.type == rmSecResponse ? "" : creds.text;
    }
    Reply Probe(int kind, const nuv_rpc_request::values& args = {})
    {
        return Call(kProbe + std::to_string(kind), args, krb.isSecured());
    }

    CNUVKrb5Client krb;

private:
    int m_fd;
};

// Local accounts of the session users (dave has none), each in a group of
// its own name and id, and a group that only alice is in. The directory
// gives alice, bob and carol the same ids, frank another uid and grace
// another gid.
constexpr gid_t kMatesGid = 5150;
const std::map<std::string, uid_t> kLocal = {{"alice", 5101}, {"bob", 5102},  {"carol", 5103},
                                             {"erin", 5104},  {"frank", 5106}, {"grace", 5108}};

const char* const kCapAdm = "2147483648";
const char* const kCapLockedAdder = "1073741825";

class RpcSessionTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!nuvtest::InSandbox())
            return;
        DirectoryLab& lab = DirectoryLab::Get();
        s_seed = new nuvtest::LabSeed(lab);
        nuvtest::RunProgram({"/usr/sbin/groupadd", "-g", std::to_string(kMatesGid), "mates"});
        for (const auto& account : kLocal) {
            const std::string id = std::to_string(account.second);
            nuvtest::RunProgram({"/usr/sbin/groupadd", "-g", id, account.first});
            std::vector<std::string> add = {"/usr/sbin/useradd", "-u", id, "-g", id, "-m"};
            if (account.first == "alice")
                add.insert(add.end(), {"-G", "mates"});
            add.push_back(account.first);
            nuvtest::RunProgram(add);
        }
        s_seed->User("bob", 5102, std::string("x-nuv-user-cap: ") + kCapAdm + "\n");
        s_seed->Principal("bob", "lab-bob-pw");
        s_seed->User("carol", 5103, std::string("x-nuv-user-cap: ") + kCapLockedAdder + "\n");
        s_seed->Principal("carol", "lab-carol-pw");
        s_seed->User("frank", 5107, "x-nuv-user-cap: 1\n");
        s_seed->Principal("frank", "lab-frank-pw");
        s_seed->User("grace", 5108, "x-nuv-user-cap: 1\n");
        s_seed->Principal("grace", "lab-grace-pw");
        DirectoryIds(DirectoryLab::kUserDn, 5101, 5101);
        for (const auto& [name, gid] : std::map<std::string, gid_t>{
                 {"bob", 5102}, {"carol", 5103}, {"frank", 5106}})
            DirectoryIds("uid=" + name + ",ou=users," + DirectoryLab::kBaseDn, 0, gid);
        s_seed->Principal("dave", "lab-dave-pw");
        // Another tool's entry holds her name too.
        s_seed->User("erin", 5104);
        s_seed->User("erin-two", 5105, "uid: erin\n");
        s_seed->Principal("erin", "lab-erin-pw");
        s_seed->Principal("host/svc1.lab.test", "lab-svc1-pw");
        // The lab's ACL lets "*/admin" read every principal, so the lookup
        // of a service that the directory lacks answers "none".
        s_seed->Principal("svc/admin", "lab-none-pw");
        // The lab's realm keeps the stock flag; the session's first login
        // with a forwarded TGT needs it off.
        lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    }
    static void TearDownTestSuite()
    {
        if (!nuvtest::InSandbox())
            return;
        DirectoryIds(DirectoryLab::kUserDn, 2501, 2500);
        DirectoryLab::Get().KadminLocal("modprinc -allow_tgs_req kadmin/admin");
        delete s_seed;
        s_seed = nullptr;
    }

    // The user entry's uidNumber (unless 0) and gidNumber.
    static void DirectoryIds(const std::string& dn, uid_t uid, gid_t gid)
    {
        std::string ldif = "dn: " + dn + "\nchangetype: modify\n";
        if (uid != 0)
            ldif += "replace: uidNumber\nuidNumber: " + std::to_string(uid) + "\n-\n";
        DirectoryLab::Get().Modify(ldif + "replace: gidNumber\ngidNumber: " + std::to_string(gid) +
                                   "\n");
    }

    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        core = nuvtest::StartLabCore(*lab, nuvtest::labLdap | nuvtest::labKadmin);
        setenv("KRB5_KTNAME", DirectoryLab::kDaemonKeytab, 1);
        if (_evSessions < 0)
            _evSessions = eventfd(0, EFD_CLOEXEC);
        // As the RPC server fills its map: its own commands, then the
        // plug-in's probes through "LoadRpcCommands".
        std::filesystem::copy_file(NUV_TEST_MODULE_DIR "/tm-nuvd-probe.so",
                                   kPluginDir + "/tm-nuvd-probe.so");
        core->LoadExtensionsFromDir(kPluginDir, 3);
        core->InitPlugins("server");
        _mapRpcCmds.clear();
        AddDaemonRpcCommands(*core, _mapRpcCmds);
        NUVRpcCommandMap* map = &_mapRpcCmds;
        core->TriggerAction("LoadRpcCommands", "RPC", nullptr, &map);
        INUVStatProvider::GetStatProvider()->Init("NUVD_STATISTICS");
        CNUVDRpcSrv::RegisterCounters();
        _lstRestricted.clear();
    }
    void TearDown() override
    {
        for (auto& session : m_sessions)
            if (session.pid > 0 && waitpid(session.pid, nullptr, WNOHANG) == 0) {
                kill(session.pid, SIGKILL);
                waitpid(session.pid, nullptr, 0);
            }
        _mapRpcCmds.clear();
        unsetenv("KRB5CCNAME");
        core.reset();
    }

    // A session process on a new connection, as the RPC server forks it;
    // `inChild` runs first in it.
    Peer& StartSession(const std::function<void()>& inChild = {})
    {
        m_sessions.emplace_back();
        Running& session = m_sessions.back();
        session.pair = std::make_unique<nuvtest::TcpPair>();
        session.log = m_logs.path() + "/session" + std::to_string(m_sessions.size());
        std::fflush(nullptr);
        session.pid = fork();
        if (session.pid == 0) {
            const int log = open(session.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(log, STDERR_FILENO);
            close(session.pair->client);
            if (inChild)
                inChild();
            try {
                CNUVRpcSession rpc(*core, new iosockinet(sockbuf::sockdesc(session.pair->server)));
                rpc.Execute();
            } catch (const std::exception& e) {
                fprintf(stderr, "session ended: %s\n", e.what());
            }
            _exit(0);
        }
        close(session.pair->server);
        session.pair->server = -1;
        session.peer = std::make_unique<Peer>(session.pair->client);
        return *session.peer;
    }
    std::string SessionLog() const { return nuvtest::ReadFile(m_sessions.back().log); }
    // The exit status of the last session process, once it has ended.
    int WaitSession()
    {
        int status = -1;
        const pid_t pid = m_sessions.back().pid;
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            m_sessions.back().pid = -1;
        return status;
    }
    // A whole login: "rpc-auth" and "rpc-creds"; errors of either.
    std::string Login(Peer& peer, const std::string& principal, const std::string& password)
    {
        const std::string auth = peer.Authenticate(lab->Kinit(principal, password));
        return !auth.empty() ? auth : peer.Forward();
    }

    struct Running {
        std::unique_ptr<nuvtest::TcpPair> pair;
        std::unique_ptr<Peer> peer;
        pid_t pid = -1;
        std::string log;
    };

    DirectoryLab* lab = nullptr;
    std::unique_ptr<nuvtest::TestCore> core;
    static nuvtest::LabSeed* s_seed;

private:
    nuvtest::TempDir m_logs;
    std::list<Running> m_sessions;
};

nuvtest::LabSeed* RpcSessionTest::s_seed = nullptr;

const std::string kAdminRefusal =
    "ACCESS DENIED: Insufficient access. The user should have administrator privilege.";
const std::string kRpcRefusal = "ACCESS DENIED: The user isn't allowed to use RPC";

TEST_F(RpcSessionTest, Unauthenticated)
{
    Peer& peer = StartSession();
    EXPECT_EQ(peer.Call("rpc-handshake").type, rmResponse);
    EXPECT_EQ(peer.Call("rpc-statistics").text, kAdminRefusal);
    const Reply creds = peer.Call("rpc-creds");
    EXPECT_EQ(creds.text, kRpcRefusal);
    EXPECT_EQ(creds.reserved, 0u);
    const Reply auth = peer.Call("rpc-auth");
    EXPECT_THAT(auth.text, StartsWith("NUV Krb5 server error: Error while reading request."));
    EXPECT_THAT(auth.text, Not(HasSubstr(":> "))) << "the library's details stay in the log";
    EXPECT_THAT(SessionLog(), HasSubstr("Error while reading request."));
    const Reply probe = peer.Probe(0);
    EXPECT_EQ(probe.Result("kind"), "0");
    EXPECT_EQ(probe.Result("uid"), "0");
}

// Who the peer is decides the kind and the account the commands run under.
TEST_F(RpcSessionTest, PeersAndTheirKinds)
{
    // The daemon's own, as a peer that has not logged in sees them.
    const std::string daemonGroups = StartSession().Probe(0).Result("groups");
    ASSERT_NE(daemonGroups, "<none>");
    struct Case {
        const char* principal;
        const char* password;
        const char* error; // of the login, "" for none
        const char* kind;
        std::string uid;
        std::string groups;
        bool served = true; // commands of kind 1
    } cases[] = {
        {"alice", DirectoryLab::kUserPassword, "", "1", "5101", "5101,5150"},
        {"bob", "lab-bob-pw", "", "3", "5102", "5102"},
        {"carol", "lab-carol-pw", "Insufficient access. User 'carol' has locked.", "1", "5103", "5103"},
        {"admin/admin", DirectoryLab::kAdminPassword, "", "4", "0", daemonGroups},
        {"host/svc1.lab.test", "lab-svc1-pw", "", "2", "0", daemonGroups},
        {"svc/admin", "lab-none-pw", "Service 'svc/admin' is not found or is not a domain service.",
         "1", "0", daemonGroups},
        // No account of the directory's to run as: the session keeps the
        // daemon's, and runs what a peer that has not authenticated runs.
        {"erin", "lab-erin-pw", "Multiple users with the same name or uid 'erin'.", "1", "0",
         daemonGroups, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal);
        Peer& peer = StartSession();
        EXPECT_EQ(Login(peer, c.principal, c.password), c.error) << SessionLog();
        if (!c.served) {
            EXPECT_EQ(peer.Probe(1).text, kRpcRefusal);
        }
        const Reply probe = peer.Probe(c.served ? 1 : 0);
        EXPECT_EQ(probe.type, rmSecResponse) << probe.text;
        EXPECT_EQ(probe.Result("kind"), c.kind);
        EXPECT_EQ(probe.Result("user"), c.principal);
        EXPECT_EQ(probe.Result("uid"), c.uid);
        EXPECT_EQ(probe.Result("euid"), c.uid);
        EXPECT_EQ(probe.Result("groups"), c.groups);
        if (*c.error == '\0') {
            // The administration login's own cache, made from the forwarded one.
            EXPECT_THAT(probe.Result("cache"), StartsWith("MEMORY:admin_tickets."));
        }
    }
}

// A user's session serves nothing of the user's before "rpc-creds" has
// read the account in the directory, and then runs under that account's
// uid and gid. When the host's account of that name has other ids (the
// name service took another entry of the name), the credentials are
// refused with both, and the session ends without serving anything under
// either.
TEST_F(RpcSessionTest, TheSessionRunsUnderTheDirectorysAccountOnly)
{
    struct Case {
        const char* principal;
        const char* password;
        std::string error; // of "rpc-creds", "" for none
    } cases[] = {
        {"alice", DirectoryLab::kUserPassword, ""},
        {"frank", "lab-frank-pw",
         "The system's account of user 'frank' (uid 5106, gid 5106) is not the directory's "
         "(uid 5107, gid 5106)."},
        {"grace", "lab-grace-pw",
         "The system's account of user 'grace' (uid 5108, gid 5108) is not the directory's "
         "(uid 5108, gid 2500)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal);
        Peer& peer = StartSession();
        ASSERT_EQ(peer.Authenticate(lab->Kinit(c.principal, c.password)), "") << SessionLog();
        // Authenticated, but no account taken yet.
        EXPECT_EQ(peer.Probe(1).text, kRpcRefusal);
        const Reply waiting = peer.Probe(0);
        EXPECT_EQ(waiting.Result("kind"), "1");
        EXPECT_EQ(waiting.Result("uid"), "0");
        EXPECT_EQ(peer.Forward(), c.error) << SessionLog();
        if (c.error.empty()) {
            const Reply probe = peer.Probe(1);
            EXPECT_EQ(probe.Result("uid"), std::to_string(kLocal.at(c.principal)));
            EXPECT_EQ(probe.Result("euid"), std::to_string(kLocal.at(c.principal)));
        } else {
            EXPECT_TRUE(peer.Closed());
            EXPECT_THAT(SessionLog(), Not(HasSubstr("Switch to user '" + std::string(c.principal) +
                                                    "' (")));
        }
    }
}

TEST_F(RpcSessionTest, RestrictedAndUnknownCommands)
{
    _lstRestricted = {"probe-0", "no-such"};
    Peer& peer = StartSession();
    EXPECT_EQ(peer.Probe(0).text, "ACCESS DENIED: RPC command 'probe-0' is forbidden");
    EXPECT_EQ(peer.Call("other").text, "Unknown RPC command 'other'");
    EXPECT_EQ(peer.Call("no-such").text, "Unknown RPC command 'no-such'");
    EXPECT_EQ(peer.Probe(1).text, kRpcRefusal);
    EXPECT_EQ(Calls(), 0u);
}

TEST_F(RpcSessionTest, StringLimitsOfArguments)
{
    // Written by hand: the codec refuses to write what is over a limit.
    const auto send = [&](Peer& peer, const std::string& name, uint64_t length) {
        std::string body = Size8(13) + "rpc-handshake" + Size8(1) + Size8(name.size()) + name +
                           Size8(length) + std::string(length, 'v');
        const bool secure = peer.krb.isSecured();
        if (secure)
            body = peer.krb.encode(body);
        peer.SendRaw(Peer::Frame(secure ? rmSecRequest : rmRequest, body, body.size()));
        return peer.Read();
    };
    // Before authentication a body holds no more than an AP-REQ needs.
    Peer& early = StartSession();
    EXPECT_EQ(send(early, "a", NUV_RPC_SMALL_LIMIT).text, "Check error RPC string limit exceeded.");
    EXPECT_EQ(send(early, "_a", NUV_RPC_SMALL_LIMIT).type, rmResponse);
    EXPECT_EQ(send(early, "_a", 64 * 1024).text, "RPC Protocol error.");
    EXPECT_TRUE(early.Closed());

    Peer& peer = StartSession();
    ASSERT_EQ(peer.Authenticate(lab->Kinit("alice", DirectoryLab::kUserPassword)), "");
    EXPECT_EQ(send(peer, "a", NUV_RPC_SMALL_LIMIT).text, "Check error RPC string limit exceeded.");
    EXPECT_EQ(send(peer, "_a", NUV_RPC_SMALL_LIMIT).type, rmSecResponse);
    EXPECT_EQ(send(peer, "_a", NUV_RPC_LARGE_LIMIT - 1).type, rmSecResponse);
    EXPECT_EQ(send(peer, "_a", NUV_RPC_LARGE_LIMIT).text, "Check error RPC string limit exceeded.");
    EXPECT_EQ(peer.Call("rpc-handshake", {}, true).type, rmSecResponse) << "the session goes on";
}

// What the session process's watch looks for, and its report: plain
// storage and a plain write, since the watch must not use the heap.
char g_freedSecret[64];
size_t g_freedSecretSize = 0;

void ReportFreedSecret(const void* block, size_t size)
{
    static const char report[] = "a freed block held the secret\n";
    if (memmem(block, size, g_freedSecret, g_freedSecretSize) != nullptr)
        static_cast<void>(write(STDERR_FILENO, report, sizeof report - 1));
}

// A request's decoded arguments (a password among them) go back to the
// heap wiped: those of a refused request when the next one is read, those
// of the last one when the session ends. Both a password that lives in the
// heap and one short enough to live in its string.
TEST_F(RpcSessionTest, DecodedArgumentsAreWipedBeforeTheyAreFreed)
{
    for (const std::string& password : {std::string("a-new-users-password-of-some-length"),
                                       std::string("short-pw")}) {
        SCOPED_TRACE(password);
        ASSERT_LT(password.size(), sizeof g_freedSecret);
        Peer& peer = StartSession([password] {
            g_freedSecretSize = password.size();
            memcpy(g_freedSecret, password.data(), password.size());
            nuvtest::WatchFreedBlocks(ReportFreedSecret);
        });
        ASSERT_EQ(peer.Authenticate(lab->Kinit("alice", DirectoryLab::kUserPassword)), "");
        EXPECT_EQ(peer.Call("no-such", {{"pw", password}}, true).text,
                  "Unknown RPC command 'no-such'");
        EXPECT_EQ(peer.Call("rpc-handshake", {}, true).type, rmSecResponse);
        EXPECT_EQ(peer.Call("no-such", {{"pw", password}}, true).text,
                  "Unknown RPC command 'no-such'");
        peer.Close();
        WaitSession();
        EXPECT_THAT(SessionLog(), Not(HasSubstr("a freed block held the secret")));
    }
}

// A session keeps its body buffer for the bulk calls that follow, up to
// 1 MiB; the buffer of a larger body is given back after its call.
TEST_F(RpcSessionTest, ALargeBodysBufferIsGivenBackAfterItsCall)
{
    Peer& peer = StartSession();
    ASSERT_EQ(Login(peer, "alice", DirectoryLab::kUserPassword), "");
    const auto heap = [&] { return std::stoull(peer.Probe(1, {{"heap", ""}}).Result("heap")); };
    heap();
    const unsigned long long before = heap();
    nuv_rpc_request::values large;
    for (int i = 0; i < 15; ++i)
        large.emplace("_" + std::to_string(i), std::string(NUV_RPC_LARGE_LIMIT - 1, 'v'));
    EXPECT_EQ(peer.Probe(1, large).type, rmSecResponse);
    EXPECT_LT(heap(), before + 2 * 1024 * 1024) << "15 MiB were taken in";
}

TEST_F(RpcSessionTest, Statistics)
{
    Peer& peer = StartSession();
    ASSERT_EQ(Login(peer, "bob", "lab-bob-pw"), "");
    const Reply stats = peer.Call("rpc-statistics", {}, true);
    ASSERT_EQ(stats.type, rmSecResponse) << stats.text;
    EXPECT_EQ(stats.Result("host"), DirectoryLab::kServer);
    EXPECT_EQ(stats.Result("role"), "PDC");
    EXPECT_THAT(stats.Result("user CPU time"), testing::MatchesRegex("[0-9]+:[0-5][0-9]:[0-5][0-9]"));
    // The session's four, the six probes and the six directory requests.
    EXPECT_EQ(stats.Result("RPC commands"), "16");
    EXPECT_EQ(stats.results.size(), 4u + 15u);

    // Elsewhere, a second server included.
    core->SetSettingsValue("SERVER", "dc2.lab.test");
    nuv_rpc_request request;
    CNDStatRpcCmd(*core).Run(request, nullptr, nullptr);
    EXPECT_EQ(request.resByName("role"), "Host");
    EXPECT_TRUE(request.good());

    const std::pair<long, const char*> times[] = {
        {3725, "1:02:05"}, {59, "0:00:59"}, {360000, "100:00:00"}, {0, "0:00:00"}};
    for (const auto& t : times)
        EXPECT_EQ(CpuTimeText(t.first), t.second);
}

TEST_F(RpcSessionTest, KeytabWithoutTheDaemonsKey)
{
    nuvtest::TempDir dir;
    const std::string keytab = dir.path() + "/other.keytab";
    lab->KadminLocal("ktadd -k " + keytab + " -norandkey host/svc1.lab.test");
    Peer& peer = StartSession([&] { setenv("KRB5_KTNAME", keytab.c_str(), 1); });
    EXPECT_TRUE(peer.Read().closed);
    WaitSession();
    EXPECT_THAT(SessionLog(), HasSubstr("No key entry found in keytab"));
}

// What an attacker sends, and what he gets for it.
TEST_F(RpcSessionTest, AttackersFrames)
{
    {
        Peer& peer = StartSession();
        peer.SendRaw(Peer::Frame(rmRequest, "0123456789", 1ULL << 63));
        const Reply reply = peer.Read();
        EXPECT_EQ(reply.text, "RPC Protocol error.");
        EXPECT_TRUE(peer.Closed());
    }
    {
        Peer& peer = StartSession();
        const std::string body = Size8(13) + "rpc-handshake" + Size8(UINT64_MAX) + "abc";
        peer.SendRaw(Peer::Frame(rmRequest, body, body.size()));
        EXPECT_EQ(peer.Read().text, "RPC Protocol error.");
        // The zero-length frame would run the probe again under its name.
        EXPECT_EQ(peer.Probe(0).type, rmResponse);
        peer.SendRaw(Peer::Frame(rmRequest, "", 0));
        EXPECT_EQ(peer.Read().text, "RPC Protocol error.");
        EXPECT_EQ(Calls(), 1u);
        EXPECT_EQ(peer.Call("rpc-handshake").type, rmResponse);
    }
    {
        // A body that ends inside its pairs is refused also when the one
        // before it was longer: what the session still holds of that one is
        // no part of this one.
        Peer& peer = StartSession();
        const std::string pair = Size8(2) + "_a" + Size8(8) + "12345678";
        EXPECT_EQ(peer.Call("rpc-handshake", {{"_a", std::string(8192, 'v')}}).type, rmResponse);
        const std::string cut = Size8(13) + "rpc-handshake" + Size8(2) + pair;
        peer.SendRaw(Peer::Frame(rmRequest, cut, cut.size()));
        EXPECT_EQ(peer.Read().text, "RPC Protocol error.");
        const std::string whole = Size8(13) + "rpc-handshake" + Size8(1) + pair;
        peer.SendRaw(Peer::Frame(rmRequest, whole, whole.size()));
        EXPECT_EQ(peer.Read().type, rmResponse);
    }
}

// However the peer's bytes come, each request is read whole and alone:
// several sent in one write (a short one, one longer than what the session
// reads with a header, then a short one again) are answered in order, and
// a header that comes in two pieces is waited for.
TEST_F(RpcSessionTest, RequestsAreReadWholeHoweverTheyCome)
{
    Peer& peer = StartSession();
    const auto frame = [](const nuv_rpc_request::values& args) {
        const std::string body = EncodeRpcBody("rpc-handshake", args);
        return Peer::Frame(rmRequest, body, body.size());
    };
    const std::vector<nuv_rpc_request::values> sent = {
        {{"_a", "first"}}, {{"_a", std::string(12000, 'v')}}, {{"_a", "third"}}};
    std::string together;
    for (const auto& args : sent)
        together += frame(args);
    peer.SendRaw(together);
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const Reply reply = peer.Read();
        EXPECT_EQ(reply.type, rmResponse);
        EXPECT_EQ(reply.name, "rpc-handshake");
    }
    const std::string split = frame({{"_a", "split"}});
    peer.SendRaw(split.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.SendRaw(split.substr(10));
    EXPECT_EQ(peer.Read().type, rmResponse);
    EXPECT_EQ(peer.Probe(0).Result("kind"), "0");
}

TEST_F(RpcSessionTest, SecuredSessionsTakeOnlyProtectedRequests)
{
    Peer& peer = StartSession();
    ASSERT_EQ(Login(peer, "alice", DirectoryLab::kUserPassword), "");
    const unsigned long loggedIn = Calls();
    const Reply plain = peer.Call("probe-0");
    EXPECT_EQ(plain.text, "RPC Protocol error.");
    EXPECT_EQ(Calls(), loggedIn);

    // A KRB-PRIV with one byte changed.
    std::string body = peer.krb.encode(EncodeRpcBody("probe-0", {}));
    body[body.size() / 2] ^= 1;
    peer.SendRaw(Peer::Frame(rmSecRequest, body, body.size()));
    const Reply changed = peer.Read();
    EXPECT_THAT(changed.text, StartsWith("NUV Krb5 server error: Error while verifying KRB-PRIV message."));
    EXPECT_THAT(changed.text, Not(HasSubstr(":> ")));
    EXPECT_THAT(SessionLog(), HasSubstr("Error while verifying KRB-PRIV message."));
    EXPECT_EQ(Calls(), loggedIn);

    // A second AP-REQ, forged from alice's session key, for admin/admin.
    const std::string forged = nuvtest::ForgeUserToUserApReq(getenv("KRB5CCNAME"),
                                                             DirectoryLab::kDaemonService,
                                                             DirectoryLab::kAdmin);
    EXPECT_NE(peer.Call("rpc-auth", {{"AP-REQ", forged}}, true).type, rmSecResponse);
    const Reply probe = peer.Probe(0, {{"rflags", "xm"}});
    EXPECT_EQ(probe.Result("user"), "alice");
    EXPECT_EQ(probe.Result("uid"), "5101");
    EXPECT_EQ(probe.Result("maintenance"), "1");
    EXPECT_EQ(peer.Probe(0).Result("maintenance"), "0");
}

TEST_F(RpcSessionTest, KindsNoSessionHolds)
{
    Peer& peer = StartSession();
    ASSERT_EQ(Login(peer, "admin/admin", DirectoryLab::kAdminPassword), "");
    EXPECT_EQ(peer.Probe(4).Result("kind"), "4");
    const unsigned long before = Calls();
    EXPECT_EQ(peer.Probe(7).text, "ACCESS DENIED: RPC command 'probe-7' is forbidden");
    EXPECT_EQ(Calls(), before);
}

TEST_F(RpcSessionTest, PeerWithoutLocalAccountEndsTheSession)
{
    Peer& peer = StartSession();
    EXPECT_EQ(peer.Authenticate(lab->Kinit("dave", "lab-dave-pw")), "User 'dave' not found.");
    EXPECT_TRUE(peer.Closed());
    EXPECT_EQ(Calls(), 2u) << "the handshake and the authentication only";
}

// A principal named like an account of the system gains none of its
// rights: the session process stays under the daemon's account, as the RPC
// server forks it (its uid, with CAP_SETUID and CAP_SETGID kept).
TEST_F(RpcSessionTest, SystemAccountsAreNeverTaken)
{
    constexpr uid_t kDaemonUid = 5190;
    const std::string daemonAccount = "nuvd-lab";
    nuvtest::RunProgram({"/usr/sbin/groupadd", "-g", std::to_string(kDaemonUid), daemonAccount});
    nuvtest::RunProgram({"/usr/sbin/useradd", "-u", std::to_string(kDaemonUid), "-g",
                         std::to_string(kDaemonUid), daemonAccount});
    const nuvtest::AtScopeExit remove([&] {
        nuvtest::RunProgram({"/usr/sbin/userdel", daemonAccount});
    });
    s_seed->Principal("root", "lab-root-pw");
    s_seed->Principal(daemonAccount, "lab-nuvd-pw");
    // The daemon account reads its own copy of the key and keeps its own
    // replay cache.
    nuvtest::TempDir own;
    const std::string keytab = own / "daemon.keytab";
    std::filesystem::copy_file(DirectoryLab::kDaemonKeytab, keytab);
    ASSERT_EQ(chown(keytab.c_str(), kDaemonUid, kDaemonUid), 0);
    ASSERT_EQ(chown(own.path().c_str(), kDaemonUid, kDaemonUid), 0);
    const auto asDaemon = [&] {
        // As the RPC server gives its sessions, whose account may have no home.
        core->SetSettingsValue("NUV_SUB_DIR", "/var/tmp");
        setenv("KRB5_KTNAME", keytab.c_str(), 1);
        setenv("KRB5RCACHEDIR", own.path().c_str(), 1);
        if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(0, nullptr) != 0 ||
            setgid(kDaemonUid) != 0 || setuid(kDaemonUid) != 0)
            _exit(97);
    };

    const std::string daemonUid = std::to_string(kDaemonUid);
    struct Case {
        std::string principal;
        std::string password;
        std::string uid;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{
             {"root", "lab-root-pw", daemonUid, true},
             {daemonAccount, "lab-nuvd-pw", daemonUid, true},
             {"alice", DirectoryLab::kUserPassword, "5101", false},
         }) {
        SCOPED_TRACE(c.principal);
        Peer& peer = StartSession(asDaemon);
        EXPECT_EQ(peer.Authenticate(lab->Kinit(c.principal, c.password)), "") << SessionLog();
        // A user's account is taken once the directory has named it.
        if (!c.refused) {
            EXPECT_EQ(peer.Forward(), "") << SessionLog();
        }
        const Reply probe = peer.Probe(1);
        EXPECT_EQ(probe.Result("kind"), "1");
        EXPECT_EQ(probe.Result("uid"), c.uid);
        const std::string warning = "User '" + c.principal + "' (";
        if (c.refused)
            EXPECT_THAT(SessionLog(), HasSubstr(warning)) << "a Warning names the account";
        else
            EXPECT_THAT(SessionLog(), Not(HasSubstr(warning)));
    }
}

// Without the flag the forwarded TGT gets no administration ticket.
TEST_F(RpcSessionTest, RealmWithoutTgtBasedAdministration)
{
    lab->KadminLocal("modprinc -allow_tgs_req kadmin/admin");
    const nuvtest::AtScopeExit back([&] { lab->KadminLocal("modprinc +allow_tgs_req kadmin/admin"); });
    Peer& peer = StartSession();
    EXPECT_NE(Login(peer, "bob", "lab-bob-pw"), "");
    // The directory named no account: the daemon's serves, for kind 0 only.
    EXPECT_EQ(peer.Probe(0).Result("kind"), "1");
    EXPECT_EQ(peer.Probe(1).text, kRpcRefusal);
}

// The program itself, in the foreground as root, with `env` added to its
// environment and its output in `logFile`.
pid_t StartTheProgram(const std::string& logFile, const std::vector<std::string>& env = {})
{
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t daemon = nuvtest::StartProgram({NUV_DAEMON_PROGRAM}, env, -1, log, log, true);
    close(log);
    return daemon;
}

// A connection to the program once it listens; -1 when it does not in time.
int ConnectToTheProgram()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(17302);
    inet_pton(AF_INET, DirectoryLab::kServerAddress, &address.sin_addr);
    int fd = -1;
    const bool connected = nuvtest::WaitUntil([&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        close(fd);
        return false;
    }, nuvtest::kBusyMachineSeconds);
    return connected ? fd : -1;
}

// The program itself, in the foreground as root: the session processes it
// forks serve the peers under their own accounts. A replay cache that
// another local user planted where the library looks by default (here the
// temporary directory the daemon inherits) stops no authentication.
TEST_F(RpcSessionTest, TheProgramServesSessions)
{
    nuvtest::TempDir dir;
    const std::string logFile = dir / "nuvd.out";
    const std::string planted = dir / "tmp";
    ASSERT_EQ(mkdir(planted.c_str(), 01777), 0);
    nuvtest::WriteFile(planted + "/krb5_0.rcache2", "");
    ASSERT_EQ(chown((planted + "/krb5_0.rcache2").c_str(), 65534, 65534), 0);
    const pid_t daemon = StartTheProgram(logFile, {"TMPDIR=" + planted});
    ASSERT_GT(daemon, 0);
    const nuvtest::AtScopeExit stop([daemon] {
        nuvtest::StopHelper(daemon, SIGTERM);
    });
    const int fd = ConnectToTheProgram();
    ASSERT_GE(fd, 0) << nuvtest::ReadFile(logFile);
    const nuvtest::AtScopeExit closeFd([fd] { close(fd); });
    Peer peer(fd);
    ASSERT_EQ(Login(peer, "alice", DirectoryLab::kUserPassword), "") << nuvtest::ReadFile(logFile);
    const Reply probe = peer.Probe(1);
    EXPECT_EQ(probe.Result("kind"), "1");
    EXPECT_EQ(probe.Result("uid"), "5101");
    EXPECT_EQ(probe.Result("groups"), "5101,5150");
}

// The program's sessions end with it, however it ends. Killed, it takes
// the child that starts its sessions with it, and each session is then told
// to end, as by SIGTERM: one that has become its peer's user too, for which
// the kernel forgot that signal with the ids it had, rather than serve on
// as that user for a peer that keeps its connection.
TEST_F(RpcSessionTest, TheProgramsSessionsEndWithIt)
{
    nuvtest::TempDir dir;
    const std::string logFile = dir / "nuvd.out";
    const pid_t daemon = StartTheProgram(logFile);
    ASSERT_GT(daemon, 0);
    const nuvtest::AtScopeExit reap([daemon] { nuvtest::StopHelper(daemon, SIGKILL); });
    const int fd = ConnectToTheProgram();
    ASSERT_GE(fd, 0) << nuvtest::ReadFile(logFile);
    const nuvtest::AtScopeExit closeFd([fd] { close(fd); });
    Peer peer(fd);
    ASSERT_EQ(Login(peer, "alice", DirectoryLab::kUserPassword), "") << nuvtest::ReadFile(logFile);
    ASSERT_EQ(peer.Probe(1).Result("uid"), "5101");
    const auto ids = [](pid_t pid) {
        std::istringstream status(nuvtest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Uid:", 0) == 0)
                return line;
        return std::string();
    };
    pid_t session = -1;
    for (const pid_t one : nuvtest::DescendantsOf(daemon))
        if (ids(one) == "Uid:\t5101\t5101\t5101\t5101")
            session = one;
    ASSERT_GT(session, 0) << "alice's session process";

    kill(daemon, SIGKILL);
    // Gone, or a zombie that the namespace's first process has yet to reap.
    const auto ended = [session] {
        const std::string stat = nuvtest::ReadFile("/proc/" + std::to_string(session) + "/stat");
        const size_t name = stat.rfind(')');
        return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
    };
    ASSERT_TRUE(nuvtest::WaitUntil(ended, nuvtest::kBusyMachineSeconds))
        << nuvtest::ReadFile(logFile);
    EXPECT_TRUE(peer.Closed());
}

// The sessions' logs of the program, all peers' together.
std::string SessionLogs()
{
    std::string logs;
    for (const std::string& name : nuvtest::EntryNames("/var/log/nuv"))
        if (name.rfind("rpc-", 0) == 0)
            logs += nuvtest::ReadFile("/var/log/nuv/" + name);
    return logs;
}

// Once its peer has authenticated, a session's log is whole: what came
// before, which a peer that has not authenticated gets written once a
// minute, is written then; and each of its requests is logged, refused ones
// too, however many.
TEST_F(RpcSessionTest, AnAuthenticatedSessionsLogIsWhole)
{
    nuvtest::TempDir dir;
    const std::string logFile = dir / "nuvd.out";
    // The lab's earlier programs' sessions stay in the logs.
    const std::string before = SessionLogs();
    const auto added = [&before](const std::string& line) {
        return nuvtest::Occurrences(SessionLogs(), line) - nuvtest::Occurrences(before, line);
    };
    const pid_t daemon = StartTheProgram(logFile);
    ASSERT_GT(daemon, 0);
    const nuvtest::AtScopeExit stop([daemon] { nuvtest::StopHelper(daemon, SIGTERM); });
    // The peer's first session of the minute, which gets its lines written.
    {
        const int fd = ConnectToTheProgram();
        ASSERT_GE(fd, 0) << nuvtest::ReadFile(logFile);
        Peer peer(fd);
        EXPECT_EQ(peer.Call("rpc-handshake").type, rmResponse);
        close(fd);
    }
    const int fd = ConnectToTheProgram();
    ASSERT_GE(fd, 0);
    const nuvtest::AtScopeExit closeFd([fd] { close(fd); });
    Peer peer(fd);
    ASSERT_EQ(Login(peer, "alice", DirectoryLab::kUserPassword), "") << SessionLogs();
    constexpr int kRequests = 12;
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(peer.Probe(1).type, rmSecResponse);
        EXPECT_EQ(peer.Call("no-such", {}, true).text, "Unknown RPC command 'no-such'");
    }
    peer.Close();
    ASSERT_TRUE(nuvtest::WaitUntil([&] { return added("RPC session completed for") == 2; },
                                   nuvtest::kBusyMachineSeconds))
        << SessionLogs();
    for (const std::pair<const char*, int>& line :
         std::vector<std::pair<const char*, int>>{
             {"<n> RPC session started for", 2},
             {"<n> Processed RPC request: rpc-handshake", 2},
             {"<n> Processed RPC request: rpc-auth", 1},
             {"<n> Authentication completed for 'alice'.", 1},
             {"<n> Processed encrypted RPC request: probe-1", kRequests},
             {"<w> RPC error: Unknown RPC command 'no-such'", kRequests},
         })
        EXPECT_EQ(added(line.first), line.second) << line.first << "\n" << SessionLogs();
}

TEST_F(RpcSessionTest, AdministratorOfAnotherRealm)
{
    lab->AddTrustedRealm();
    Peer& peer = StartSession();
    Login(peer, std::string(DirectoryLab::kAdmin) + "@" + DirectoryLab::kTrustedRealm,
          DirectoryLab::kAdminPassword);
    const Reply probe = peer.Probe(1);
    EXPECT_EQ(probe.Result("kind"), "1");
    EXPECT_EQ(probe.Result("uid"), "0");
}

} // namespace
