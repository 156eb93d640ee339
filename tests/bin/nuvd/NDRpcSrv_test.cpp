// The RPC server of nuvd in test hosts linked by a veth: broadcast messages
// with their replies and refusals, session processes forked and reaped and
// named after their peers, the settings reload, the shutdown, the local
// socket, the port it must have, and connections that cannot be served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVRpcUtils.h"
#include "Sandbox.h"
#include "TestDaemonHost.h"
#include "TestDatagram.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::AnyOfArray;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

constexpr int kRpcPort = 17302;
const std::string kServerAddress = "192.0.2.1";
const std::string kMemberAddress = "192.0.2.2";
const std::string kBroadcast = "192.0.2.255";
const std::string kLog = "/var/log/nuv/nuvd.log";
const std::string kRpcLog = "/var/log/nuv/nuvd-rpc.log";
const std::string kPidFile = "/var/run/nuv/nuvd.pid";
constexpr uint16_t kBroadcastType = 64;
constexpr uint16_t kReplyType = 65;
// Long enough for a daemon on the other end of the veth to answer.
constexpr int kReplyWaitMs = 400;
// The server's listen backlog for the RPC port.
constexpr int kListenBacklog = 2;

std::string Broadcast(const std::string& body) { return RpcFrame(kBroadcastType, body); }

std::vector<std::string> Bodies(const std::vector<Datagram>& replies)
{
    std::vector<std::string> bodies;
    for (const Datagram& reply : replies)
        bodies.push_back(reply.bytes.size() >= 24 ? reply.bytes.substr(24)
                                                  : "short: " + reply.bytes);
    std::sort(bodies.begin(), bodies.end());
    return bodies;
}

// A TCP connection to `address` on the RPC port, from `localPort` when it
// is not 0 and from the address `from` when it is not empty; -1 when it
// cannot be made. Runs inside a host.
int Connect(const std::string& address, int localPort = 0, const std::string& from = "")
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(localPort));
    if (!from.empty())
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kRpcPort);
    inet_pton(AF_INET, address.c_str(), &server.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The fields of the listener on the RPC port in the network table of
// `onServer`, a process of the server's host; empty while nothing listens
// there.
std::vector<std::string> ListenerEntry(pid_t onServer)
{
    std::istringstream table(ReadFile("/proc/" + std::to_string(onServer) + "/net/tcp"));
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", kRpcPort);
    std::string line;
    std::getline(table, line); // the headings
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string field; words >> field;)
            fields.push_back(field);
        // Slot, local and remote address, state, queues ... inode.
        const std::string& local = fields.size() > 9 ? fields[1] : line;
        if (fields.size() > 9 && fields[3] == "0A" && local.size() > 5 &&
            local.compare(local.size() - 5, 5, port) == 0)
            return fields;
    }
    return {};
}

// The connections at the server's listener on the RPC port that it has not
// taken yet, as ListenerEntry finds them; -1 while nothing listens there.
int WaitingAtTheListener(pid_t onServer)
{
    const std::vector<std::string> entry = ListenerEntry(onServer);
    if (entry.empty())
        return -1;
    // A listener's receive queue is its queue of connections.
    const std::string& queues = entry[4];
    return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
}

// A descriptor of this process for the listener on the RPC port that the
// process `server` holds, taken from it; -1 when it holds none.
int ListenerOf(pid_t server)
{
    const std::vector<std::string> entry = ListenerEntry(server);
    if (entry.empty())
        return -1;
    const std::string process = "/proc/" + std::to_string(server);
    const std::string target = "socket:[" + entry[9] + "]";
    for (const std::string& name : EntryNames(process + "/fd")) {
        char link[64] = "";
        const ssize_t size = readlink((process + "/fd/" + name).c_str(), link, sizeof link - 1);
        if (size <= 0 || std::string(link, static_cast<size_t>(size)) != target)
            continue;
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, server, 0));
        if (handle < 0)
            return -1;
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, handle, std::stoi(name), 0));
        close(handle);
        return fd;
    }
    return -1;
}

// A connection as Connect makes it, once the server's listener has room for
// it: one that finds the short queue full is dropped and tries again a
// second or more later, so that connections made one after another on a
// busy machine would come in at that pace instead of the server's.
int ConnectInTurn(pid_t onServer, const std::string& address, const std::string& from = "")
{
    if (!WaitUntil([&] {
            const int waiting = WaitingAtTheListener(onServer);
            return waiting >= 0 && waiting < kListenBacklog;
        }, kBusyMachineSeconds))
        return -1;
    return Connect(address, 0, from);
}

// The plug-in's local command called as root in `host`: the result and the
// error text, "-1 " and nothing when the call was not served.
std::string LocalCallAnswer(const DaemonHost& host)
{
    return host.Output([] {
        char reply[64];
        char* error = nullptr;
        const int got = nuv_lpc_call("tm-nuvd-rpc-lpc", reply, sizeof reply, &error);
        const std::string text = std::to_string(got) + " " + (error != nullptr ? error : "");
        std::free(error);
        return text;
    });
}

// Whether "rpc-handshake" from the address `from` to `address` is answered
// as handled. Runs inside a host.
bool Handshakes(const std::string& address, const std::string& from = "")
{
    const int fd = Connect(address, 0, from);
    if (fd < 0)
        return false;
    const std::string request = RpcFrame(16, NUV::EncodeRpcBody("rpc-handshake", {}));
    char reply[24];
    pollfd ready{fd, POLLIN, 0};
    const bool answered = write(fd, request.data(), request.size()) ==
                              static_cast<ssize_t>(request.size()) &&
                          poll(&ready, 1, ScaledSeconds(5) * 1000) == 1 &&
                          read(fd, reply, sizeof reply) == 24;
    close(fd);
    uint16_t type = 0;
    std::memcpy(&type, reply + 10, sizeof type);
    return answered && type == 32;
}

// A helper in `host` that takes every datagram to `port` and answers none
// (a KDC, a name server that never answers).
pid_t SilentDatagramPort(const DaemonHost& host, uint16_t port)
{
    return host.StartHelper([port](int ready) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            _exit(3);
        close(ready);
        for (;;)
            pause();
    });
}

// Whether the server closes the connection within `seconds` (scaled)
// without a word.
bool ClosedByServer(int fd, int seconds)
{
    pollfd ready{fd, POLLIN, 0};
    char byte;
    return poll(&ready, 1, ScaledSeconds(seconds) * 1000) == 1 && read(fd, &byte, 1) == 0;
}

class RpcServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        server = std::make_unique<DaemonHost>("srv1.example.org",
                                              ServerHosts("member1.example.org"));
        member = std::make_unique<DaemonHost>("member1.example.org");
        server->Link(*member, "srv0", kServerAddress + "/24", "mem0", kMemberAddress + "/24");
        server->WriteSettings("SERVER=srv1.example.org\nSERVER_ON=1\n");
        server->SetServerInstalled(true);
        server->AddPlugin("tm-nuvd-rpc");
        // A session serves its connection once the daemon's key is at hand:
        // a keytab the daemon's account can read, for a realm that needs no
        // KDC to be named.
        nuvtest::WriteFile("/etc/krb5.conf",
                           "[libdefaults]\n default_realm = EXAMPLE.ORG\n"
                           " dns_canonicalize_hostname = false\n rdns = false\n"
                           "[domain_realm]\n .example.org = EXAMPLE.ORG\n");
        const std::string keytab = server->Path("/var/lib/nuv/nuvd.keytab");
        nuvtest::RunProgram({"/usr/bin/ktutil"},
                            "addent -password -p nuvd/srv1.example.org@EXAMPLE.ORG -k 1 -e "
                            "aes256-cts-hmac-sha1-96\nsession-test-key\nwkt " + keytab + "\nquit\n");
        chmod(keytab.c_str(), 0644);
    }

    // The server's hosts file, naming the member's address as `member`.
    static std::string ServerHosts(const std::string& member)
    {
        std::string hosts = "127.0.0.1 localhost\n127.0.1.1 srv1.example.org\n";
        if (!member.empty())
            hosts += kMemberAddress + " " + member + "\n";
        return hosts;
    }

    static std::string Read(const DaemonHost& host, const std::string& path)
    {
        return ReadFile(host.Path(path));
    }


    // The process that serves: the starter in the foreground.
    // Never -1 or 0, which would signal far more than the daemon.
    static pid_t ServerPid(const DaemonRun& run)
    {
        if (run.starter() <= 0)
            throw std::runtime_error("no daemon started");
        return run.starter();
    }

    // The server's one child, which starts its sessions: it may be forked
    // a moment after the server listens.
    static pid_t StarterOf(pid_t server)
    {
        std::vector<pid_t> children;
        EXPECT_TRUE(WaitUntil([&] { return (children = ChildrenOf(server)).size() == 1; },
                              kBusyMachineSeconds))
            << testing::PrintToString(children);
        return children.size() == 1 ? children.front() : -1;
    }

    std::vector<uint64_t> Counters(const DaemonHost& host) const
    {
        std::vector<uint64_t> counters = host.Counters();
        counters.resize(kCounters);
        return counters;
    }

    // Waits until the counter reaches `value`.
    bool CounterReaches(const DaemonHost& host, DaemonCounter counter, uint64_t value) const
    {
        return WaitUntil([&] { return Counters(host)[counter] == value; }, kBusyMachineSeconds);
    }

    // SIGHUP to the server's daemon; waits until it has reloaded.
    void Reload(const DaemonRun& run) const
    {
        const std::string notice = "SIGHUP reload settings";
        const int before = Occurrences(Read(*server, kLog), notice);
        kill(ServerPid(run), SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(Read(*server, kLog), notice) > before; },
                              kBusyMachineSeconds))
            << Read(*server, kLog);
    }

    std::unique_ptr<DaemonHost> server;
    std::unique_ptr<DaemonHost> member;
};

// ---------------------------------------------------------------------------
// Broadcast messages

TEST_F(RpcServerTest, CheckDcIsAnsweredByTheActiveServerOfTheDomainOnly)
{
    const auto onServer = StartListening(*server);
    const auto onMember = StartListening(*member);

    // The reply keeps the version and the reserved bytes of the request.
    std::string request =
        RpcHeader(kBroadcastType, 24, "NUVRPC01", 77) + "bc-check-dc:.example.org";
    std::memcpy(&request[12], "\x01\x02\x03\x04", 4);
    const std::vector<Datagram> replies =
        ExchangeDatagram(*member, kBroadcast, kRpcPort, request, kReplyWaitMs);
    ASSERT_EQ(replies.size(), 1u) << testing::PrintToString(Bodies(replies));
    EXPECT_EQ(replies[0].from, kServerAddress);
    std::string expected = RpcHeader(kReplyType, 16, "NUVRPC01", 77) + "srv1.example.org";
    std::memcpy(&expected[12], "\x01\x02\x03\x04", 4);
    EXPECT_EQ(replies[0].bytes, expected);

    for (const char* body :
         {"bc-check-dc:.example.net", "bc-check-dc", "bc-check-dc:example.org"}) {
        SCOPED_TRACE(body);
        EXPECT_THAT(ExchangeDatagram(*member, kBroadcast, kRpcPort, Broadcast(body), kReplyWaitMs),
                    IsEmpty());
    }

    // With the server part switched off the server is no active server.
    server->WriteSettings("SERVER=srv1.example.org\nSERVER_ON=0\n");
    Reload(*onServer);
    EXPECT_THAT(ExchangeDatagram(*member, kBroadcast, kRpcPort,
                                 Broadcast("bc-check-dc:.example.org"), kReplyWaitMs),
                IsEmpty());
}

TEST_F(RpcServerTest, GetStatusSelectsHostsByLiteralText)
{
    const auto onServer = StartListening(*server);
    const auto onMember = StartListening(*member);
    struct Case {
        const char* body;
        std::vector<std::string> answering;
    };
    const std::vector<Case> cases = {
        {"bc-get-status", {"member1.example.org", "srv1.example.org"}},
        {"bc-get-status:", {"member1.example.org", "srv1.example.org"}},
        {"bc-get-status:^srv", {"srv1.example.org"}},
        {"bc-get-status:member1", {"member1.example.org"}},
        {"bc-get-status:^member1.example.org", {"member1.example.org"}},
        // Patterns are no patterns: nothing to compile, nothing to refuse.
        {"bc-get-status:(a+)+$", {}},
        {"bc-get-status:(", {}},
        {"bc-get-status:.*", {}},
        {"bc-get-status:example.org$", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Bodies(ExchangeDatagram(*member, kBroadcast, kRpcPort, Broadcast(c.body),
                                          kReplyWaitMs)),
                  c.answering);
    }
    for (const DaemonHost* host : {server.get(), member.get()}) {
        const std::vector<uint64_t> counters = Counters(*host);
        EXPECT_EQ(counters[kBroadcastMessages], cases.size());
        EXPECT_EQ(counters[kBroadcastErrors], 0u);
        EXPECT_THAT(Read(*host, kLog), Not(HasSubstr("<w>")));
    }
}

TEST_F(RpcServerTest, TasksAndReconfigurationAreWokenUp)
{
    const auto run = StartListening(*server);
    const pid_t pid = ServerPid(*run);
    // Which descriptor a message writes, and by how much.
    const auto send = [&](const std::string& body, uint64_t messages) {
        const std::map<int, uint64_t> before = EventCounts(pid);
        EXPECT_THAT(ExchangeDatagram(*member, kServerAddress, kRpcPort, Broadcast(body), 100),
                    IsEmpty());
        EXPECT_TRUE(CounterReaches(*server, kBroadcastMessages, messages));
        std::map<int, uint64_t> changed;
        for (const auto& [fd, count] : EventCounts(pid))
            if (count != before.at(fd))
                changed[fd] = count - before.at(fd);
        return changed;
    };
    const std::map<int, uint64_t> tasks = send("bc-do-tasks", 1);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.begin()->second, 1u);
    const std::map<int, uint64_t> reconfigure = send("bc-reconfigure", 2);
    ASSERT_EQ(reconfigure.size(), 1u);
    EXPECT_EQ(reconfigure.begin()->second, 1u);
    // The task event is made before the reconfigure event.
    EXPECT_LT(tasks.begin()->first, reconfigure.begin()->first);
    EXPECT_THAT(send("bc-invalidate", 3), IsEmpty());
    EXPECT_THAT(send("bc-other:with:colons", 4), IsEmpty());
    EXPECT_THAT(send("bc-dc-changed", 5), IsEmpty());
    EXPECT_EQ(Counters(*server)[kBroadcastErrors], 0u);
}

TEST_F(RpcServerTest, DatagramsThatAreNoBroadcastMessagesAreCountedAndRefused)
{
    const auto started = std::chrono::steady_clock::now();
    const auto run = StartListening(*server);
    const std::string body = "bc-get-status";
    const std::string valid = Broadcast(body);
    struct Case {
        const char* what;
        std::string datagram;
    };
    const std::vector<Case> cases = {
        {"under 24 bytes", valid.substr(0, 23)},
        {"a header alone", RpcHeader(kBroadcastType, 0)},
        {"bad magic", RpcHeader(kBroadcastType, body.size(), "NUVRPC02") + body},
        {"a reply", RpcFrame(kReplyType, body)},
        {"a local request", RpcFrame(48, body)},
        {"length 0", RpcHeader(kBroadcastType, 0) + body},
        {"length one more", RpcHeader(kBroadcastType, body.size() + 1) + body},
        {"length one less", RpcHeader(kBroadcastType, body.size() - 1) + body},
        {"length far beyond", RpcHeader(kBroadcastType, 1u << 20) + body},
        {"over 16384 bytes", Broadcast(body + ":" + std::string(16384 - 24 - body.size(), 'x'))},
    };
    uint64_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint64_t> before = Counters(*server);
        EXPECT_THAT(ExchangeDatagram(*member, kServerAddress, kRpcPort, c.datagram, 100),
                    IsEmpty());
        ASSERT_TRUE(CounterReaches(*server, kBroadcastRequests, before[kBroadcastRequests] + 1));
        const std::vector<uint64_t> after = Counters(*server);
        EXPECT_EQ(after[kBroadcastErrors], before[kBroadcastErrors] + 1);
        EXPECT_EQ(after[kBroadcastMessages], before[kBroadcastMessages]);
        // The next one is served.
        EXPECT_EQ(Bodies(ExchangeDatagram(*member, kServerAddress, kRpcPort, valid, kReplyWaitMs)),
                  std::vector<std::string>{"srv1.example.org"});
        requests += 2;
    }
    // The largest message that fits is taken.
    const std::string largest = body + ":^" + std::string(16384 - 24 - body.size() - 2, 'x');
    EXPECT_THAT(ExchangeDatagram(*member, kServerAddress, kRpcPort, Broadcast(largest), 100),
                IsEmpty());
    EXPECT_TRUE(CounterReaches(*server, kBroadcastMessages, cases.size() + 1));
    EXPECT_EQ(Counters(*server)[kBroadcastRequests], requests + 1);
    // Datagrams are anybody's, under any sender's address: one line a
    // minute for a sender, whatever it sends.
    const int lines = Occurrences(Read(*server, kLog), "<w> Invalid broadcast request.");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, OnceAMinuteAllows(started));
}

// A sender's address is anybody's to forge: datagrams refused from ever new
// senders share one line, beyond the few senders that keep lines of their
// own, so a minute holds a handful of such lines whatever senders they name.
TEST_F(RpcServerTest, RefusedDatagramsOfManySendersShareALine)
{
    const auto started = std::chrono::steady_clock::now();
    const auto run = StartListening(*server);
    // Sixteen senders' own lines, those of sixteen let in in others'
    // places, and the one the others share.
    constexpr int kLinesAMinute = 33;
    constexpr int kSenders = 4 * kLinesAMinute;
    const std::string refused = RpcHeader(kBroadcastType, 0) + "bc-get-status";
    // Every address of 127.0.0.0/8 is the host's own: a sender each.
    ASSERT_EQ(server->Run([&] {
        for (int i = 0; i < kSenders; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kRpcPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
                sendto(fd, refused.data(), refused.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
                return 1;
            close(fd);
        }
        return 0;
    }),
              0);
    ASSERT_TRUE(CounterReaches(*server, kBroadcastErrors, kSenders));
    const int lines = Occurrences(Read(*server, kLog), "<w> Invalid broadcast request.");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, kLinesAMinute * OnceAMinuteAllows(started));
}

TEST_F(RpcServerTest, ARefusedMessageIsLoggedWithItsControlCharactersEscaped)
{
    const auto run = StartListening(*server);
    EXPECT_THAT(ExchangeDatagram(*member, kServerAddress, kRpcPort,
                                 Broadcast("bc-tm-refused:a\nb\x01\\c"), 100),
                IsEmpty());
    ASSERT_TRUE(CounterReaches(*server, kBroadcastErrors, 1));
    EXPECT_EQ(Counters(*server)[kBroadcastMessages], 1u);
    const std::string log = Read(*server, kLog);
    EXPECT_THAT(log, HasSubstr("<w> Error processing broadcast message "
                               "'bc-tm-refused:a\\nb\\x01\\\\c'."));
    EXPECT_THAT(log, Not(HasSubstr("a\nb")));
}

// A member told that the domain controller changed asks for the active
// server (here the stand-in of "nuv-rpc" answers with the setting
// "TEST_RPC_REPLIES") and checks it with kadmin, which cannot succeed
// without the member's key.
TEST_F(RpcServerTest, AMemberChecksTheAnnouncedControllerBeforeItMoves)
{
    const std::string refused = "Host 'srv1.example.org' is not valid domain controller.";
    const std::string moved = "Domain Controller has been changed to";
    struct Case {
        const char* what;
        const char* replies;
        int refusals;
    };
    const Case cases[] = {
        {"another server answers", "srv1.example.org", 1},
        {"the configured server answers", "old.example.org", 0},
        {"an answer that is no host name", "bad_host.example.org", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        member->WriteSettings(std::string("SERVER=old.example.org\nTEST_RPC_REPLIES=") + c.replies +
                              "\n");
        const auto run = StartListening(*member);
        EXPECT_THAT(ExchangeDatagram(*server, kMemberAddress, kRpcPort, Broadcast("bc-dc-changed"),
                                     100),
                    IsEmpty());
        ASSERT_TRUE(CounterReaches(*member, kBroadcastMessages, 1));
        // The loop answers while the switch works.
        EXPECT_EQ(Bodies(ExchangeDatagram(*server, kMemberAddress, kRpcPort,
                                          Broadcast("bc-get-status"), kReplyWaitMs)),
                  std::vector<std::string>{"member1.example.org"});
        if (c.refusals != 0) {
            EXPECT_TRUE(WaitUntil([&] { return Occurrences(Read(*member, kLog), refused) == 1; }, 70))
                << Read(*member, kLog);
        }
        kill(ServerPid(*run), SIGTERM);
        EXPECT_EQ(run->WaitEnd(ServerPid(*run), 70), 0);
        const std::string log = Read(*member, kLog);
        EXPECT_EQ(Occurrences(log, refused), c.refusals) << log;
        EXPECT_EQ(Occurrences(log, moved), 0) << log;
        EXPECT_EQ(Counters(*member)[kBroadcastErrors], 0u);
        WriteFile(member->Path(kLog), "");
    }
}

// kadmin of a switch waits for a KDC that never answers: meanwhile the
// loop still answers broadcasts.
TEST_F(RpcServerTest, TheLoopServesWhileASwitchWaitsForKadmin)
{
    nuvtest::WriteFile("/etc/krb5.conf",
                       "[libdefaults]\n default_realm = EXAMPLE.ORG\n"
                       " dns_canonicalize_hostname = false\n rdns = false\n"
                       "[realms]\n EXAMPLE.ORG = {\n  kdc = " + kServerAddress +
                           "\n  admin_server = " + kServerAddress + "\n }\n"
                       "[domain_realm]\n .example.org = EXAMPLE.ORG\n");
    const std::string keytab = member->Path("/var/lib/nuv/nuvd.keytab");
    nuvtest::RunProgram({"/usr/bin/ktutil"},
                        "addent -password -p nuvd/member1.example.org@EXAMPLE.ORG -k 1 -e "
                        "aes256-cts-hmac-sha1-96\nswitch-test-key\nwkt " + keytab + "\nquit\n");
    const pid_t silent = SilentDatagramPort(*server, 88);
    const AtScopeExit stopSilent([&] { StopHelper(silent, SIGKILL); });
    member->WriteSettings("SERVER=old.example.org\nTEST_RPC_REPLIES=srv1.example.org\n"
                          "SERVER_KEYTAB=/var/lib/nuv/nuvd.keytab\n");
    const auto run = StartListening(*member);
    EXPECT_THAT(ExchangeDatagram(*server, kMemberAddress, kRpcPort, Broadcast("bc-dc-changed"), 100),
                IsEmpty());
    ASSERT_TRUE(CounterReaches(*member, kBroadcastMessages, 1));
    // The switch runs in a thread of the loop, which blocks the signals it
    // waits for: kadmin has none of them blocked, so SIGTERM ends it.
    pid_t kadmin = -1;
    ASSERT_TRUE(WaitUntil([&] {
        // A child of the switch's thread, which ChildrenOf does not list.
        for (const std::string& entry : EntryNames("/proc"))
            if (std::isdigit(static_cast<unsigned char>(entry[0])) &&
                ProcStatus(std::stoi(entry), "PPid") == std::to_string(ServerPid(*run)) &&
                ProcStatus(std::stoi(entry), "Name") == "kadmin")
                kadmin = std::stoi(entry);
        return kadmin > 0;
    }, kBusyMachineSeconds)) << Read(*member, kLog);
    EXPECT_EQ(ProcStatus(kadmin, "SigBlk"), "0000000000000000");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Bodies(ExchangeDatagram(*server, kMemberAddress, kRpcPort,
                                          Broadcast("bc-get-status"), 1000)),
                  std::vector<std::string>{"member1.example.org"});
    const std::string refused = "Host 'srv1.example.org' is not valid domain controller.";
    EXPECT_EQ(Occurrences(Read(*member, kLog), refused), 0) << Read(*member, kLog);
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(Read(*member, kLog), refused) == 1; }, 70))
        << Read(*member, kLog);
    kill(ServerPid(*run), SIGTERM);
    EXPECT_EQ(run->WaitEnd(ServerPid(*run), 70), 0);
}

// Switches begin once a minute at most: a stream of announcements costs one
// kadmin run, and what comes meanwhile waits for the minute's end. The
// stream lasts longer than a switch, whose search and kadmin take
// milliseconds here: switches that merely ran one at a time would make
// several.
TEST_F(RpcServerTest, AStreamOfAnnouncementsMakesOneSwitchAMinute)
{
    member->WriteSettings("SERVER=old.example.org\nTEST_RPC_REPLIES=srv1.example.org\n");
    const auto run = StartListening(*member);
    const auto begun = std::chrono::steady_clock::now();
    constexpr int kBurst = 50;
    ASSERT_EQ(server->Run([&] {
        for (int i = 0; i < kBurst; ++i) {
            ExchangeDatagram(kMemberAddress, kRpcPort, Broadcast("bc-dc-changed"), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return 0;
    }),
              0);
    ASSERT_TRUE(CounterReaches(*member, kBroadcastMessages, kBurst));
    kill(ServerPid(*run), SIGTERM);
    EXPECT_EQ(run->WaitEnd(ServerPid(*run), 70), 0);
    const std::string log = Read(*member, kLog);
    // Each switch runs kadmin once and is refused.
    const int switches = Occurrences(log, "is not valid domain controller.");
    EXPECT_GE(switches, 1) << log;
    EXPECT_LE(switches, OnceAMinuteAllows(begun)) << log;
    EXPECT_EQ(Occurrences(log, "Execute /usr/bin/kadmin"), switches) << log;
    EXPECT_EQ(Counters(*member)[kBroadcastErrors], 0u);
}

// The search reads settings without the core's lock: a reload waits for
// its end instead of emptying the settings under it.
TEST_F(RpcServerTest, AReloadWaitsForASwitchThatSearches)
{
    member->WriteSettings("SERVER=old.example.org\nTEST_RPC_REPLIES=srv1.example.org\n"
                          "TEST_RPC_REPLY_WAIT_MS=1500\n");
    const auto run = StartListening(*member);
    EXPECT_THAT(ExchangeDatagram(*server, kMemberAddress, kRpcPort, Broadcast("bc-dc-changed"), 100),
                IsEmpty());
    ASSERT_TRUE(WaitUntil([&] {
        return Occurrences(Read(*member, kLog), "tm: nuv-rpc waits for replies") == 1;
    }, kBusyMachineSeconds)) << Read(*member, kLog);
    member->WriteSettings("SERVER=old.example.org\nTEST_RPC_REPLIES=srv2.example.org\n");
    kill(ServerPid(*run), SIGHUP);
    const auto refused = [](const std::string& host) {
        return "Host '" + host + "' is not valid domain controller.";
    };
    EXPECT_TRUE(WaitUntil([&] {
        return Occurrences(Read(*member, kLog), refused("srv1.example.org")) == 1;
    }, 70)) << Read(*member, kLog);
    EXPECT_TRUE(WaitUntil([&] {
        return Occurrences(Read(*member, kLog), "SIGHUP reload settings") == 1;
    }, kBusyMachineSeconds)) << Read(*member, kLog);
    kill(ServerPid(*run), SIGTERM);
    EXPECT_EQ(run->WaitEnd(ServerPid(*run), 70), 0);
    EXPECT_EQ(Occurrences(Read(*member, kLog), refused("srv2.example.org")), 0);
}

// ---------------------------------------------------------------------------
// Sessions

TEST_F(RpcServerTest, EverySessionProcessIsReaped)
{
    const auto run = StartListening(*server);
    const pid_t onServer = server->anchor();
    const int refused = member->Run([onServer] {
        int failed = 0;
        for (int i = 0; i < 50; ++i) {
            const int fd = ConnectInTurn(onServer, kServerAddress);
            failed += fd < 0;
            close(fd);
        }
        return failed;
    });
    EXPECT_EQ(ExitCode(refused), 0);
    EXPECT_TRUE(CounterReaches(*server, kRpcSessions, 50));
    EXPECT_TRUE(CounterReaches(*server, kRpcActive, 0));
    EXPECT_TRUE(WaitUntil([&] { return SessionsOf(ServerPid(*run)).empty(); }, kBusyMachineSeconds))
        << testing::PrintToString(SessionsOf(ServerPid(*run)));
}

TEST_F(RpcServerTest, ASessionIsNamedAfterItsPeer)
{
    std::unique_ptr<DaemonRun> run;
    struct Case {
        const char* what;
        std::string hostsName; // the member's name in the server's hosts file
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"named", "member1.example.org", "member1.example.org"},
        {"not named", "", kMemberAddress},
        // A name that would lead the log file elsewhere is not taken.
        {"named with a path", "x/../../../etc/nuv/victim", kMemberAddress},
    };
    int localPort = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->SetHostsFile(ServerHosts(c.hostsName));
        // A session's file is made for its first line, and of the lines of
        // a peer that has not authenticated a daemon writes the first of
        // a minute: a daemon of its own for each.
        run.reset();
        run = StartListening(*server);
        ++localPort;
        const pid_t client = member->StartHelper([&](int ready) {
            if (Connect(kServerAddress, localPort) < 0)
                _exit(1);
            close(ready);
            pause();
        });
        std::vector<pid_t> sessions;
        ASSERT_TRUE(
            WaitUntil([&] { return (sessions = SessionsOf(ServerPid(*run))).size() == 1; }));
        const std::string title = "RPC " + c.shown + ":" + std::to_string(localPort);
        EXPECT_TRUE(WaitUntil([&] {
            return ReadFile("/proc/" + std::to_string(sessions[0]) + "/cmdline").find(title) == 0;
        })) << ReadFile("/proc/" + std::to_string(sessions[0]) + "/cmdline");
        // Made for the session's first line, which comes after the title.
        EXPECT_TRUE(
            WaitUntil([&] { return Exists(server->Path("/var/log/nuv/rpc-" + c.shown + ".log")); }));
        StopHelper(client, SIGKILL);
        EXPECT_TRUE(WaitUntil([&] { return SessionsOf(ServerPid(*run)).empty(); }));
    }
    EXPECT_FALSE(Exists(server->Path("/etc/nuv/victim.log")));
}

TEST_F(RpcServerTest, TheServerStopsListeningAndWaitsForItsSessions)
{
    const auto run = StartListening(*server);
    const pid_t clients = member->StartHelper([](int ready) {
        if (Connect(kServerAddress) < 0 || Connect(kServerAddress) < 0)
            _exit(1);
        close(ready);
        pause();
    });
    ASSERT_TRUE(CounterReaches(*server, kRpcActive, 2));

    kill(ServerPid(*run), SIGTERM);
    EXPECT_TRUE(WaitUntil([&] {
        return member->Run([] {
            const int fd = Connect(kServerAddress);
            close(fd);
            return fd < 0 ? 0 : 1;
        }) == 0;
    }, kBusyMachineSeconds)) << "the listener is shut";
    EXPECT_TRUE(WaitUntil([&] { return !Exists(server->Path(kLocalSocketPath)); },
                          kBusyMachineSeconds));
    EXPECT_THAT(ExchangeDatagram(*member, kServerAddress, kRpcPort, Broadcast("bc-get-status"),
                                 kReplyWaitMs),
                IsEmpty());
    EXPECT_FALSE(run->HasEnded(ServerPid(*run))) << "it waits for its sessions";

    StopHelper(clients, SIGKILL);
    EXPECT_EQ(run->WaitEnd(ServerPid(*run), 10), 0) << Read(*server, kLog);
}

// A session process forked while the process limit is reached is no
// session: the connection goes, and everything else is still served.
TEST_F(RpcServerTest, AConnectionThatCannotBeServedIsDropped)
{
    constexpr uid_t kLimitedId = 4851;
    server->AddAccount("nuvd-limited", kLimitedId);
    const auto run = StartListening(
        *server, {"daemon", "--user", "nuvd-limited", "--group", "nuvd-limited"}, kRpcLog);
    ASSERT_TRUE(WaitUntil([&] { return !Read(*server, kPidFile).empty(); }));
    const pid_t pid = std::stoi(Read(*server, kPidFile));
    // The sessions are forked by the server's one child.
    const pid_t starter = StarterOf(pid);
    ASSERT_GT(starter, 0);
    // Whether a connection from the member is served by a session.
    const auto served = [&] {
        return member->Run([] {
            const int fd = Connect(kServerAddress);
            const bool dropped = fd < 0 || ClosedByServer(fd, 2);
            close(fd);
            return dropped ? 1 : 0;
        }) == 0;
    };
    // Set as the account: root here may not change the limits of another
    // account's process, the account may lower and raise its soft limit.
    const auto limit = [&](rlim_t processes) {
        const int status = server->Run([&] {
            rlimit value{};
            if (setgid(kLimitedId) != 0 || setuid(kLimitedId) != 0 ||
                prlimit(starter, RLIMIT_NPROC, nullptr, &value) != 0)
                return 1;
            value.rlim_cur = std::min(processes, value.rlim_max);
            return prlimit(starter, RLIMIT_NPROC, &value, nullptr) == 0 ? 0 : 2;
        });
        ASSERT_EQ(ExitCode(status), 0);
    };

    EXPECT_TRUE(served());
    ASSERT_TRUE(CounterReaches(*server, kRpcActive, 0));
    ASSERT_TRUE(WaitUntil([&] { return SessionsOf(pid).empty(); }));
    ASSERT_TRUE(WaitUntil([&] { return ReadySessionsOf(pid).size() == kSessionsAhead; }));
    // The server's threads, the starter and the session processes it forked
    // ahead are all the account has; those serve the next connections, and
    // none is forked after them.
    limit(std::stoul(ProcStatus(pid, "Threads")) + 1);
    for (size_t i = 0; i < kSessionsAhead; ++i) {
        EXPECT_TRUE(served()) << i;
        ASSERT_TRUE(CounterReaches(*server, kRpcActive, 0));
        ASSERT_TRUE(WaitUntil([&] { return SessionsOf(pid).empty(); }));
    }
    EXPECT_THAT(WaitingSessionsOf(pid), IsEmpty());
    EXPECT_FALSE(served());
    EXPECT_FALSE(served());
    EXPECT_EQ(Bodies(ExchangeDatagram(*member, kServerAddress, kRpcPort, Broadcast("bc-get-status"),
                                      kReplyWaitMs)),
              std::vector<std::string>{"srv1.example.org"});
    EXPECT_EQ(Occurrences(Read(*server, kRpcLog), "<w> Failed to fork. System error"), 2);

    limit(RLIM_INFINITY);
    EXPECT_TRUE(served());
    EXPECT_TRUE(CounterReaches(*server, kRpcSessions, 2 + kSessionsAhead));
    EXPECT_FALSE(run->HasEnded(pid));
}

// Peers that never authenticate cost the server a process each: a large
// frame is refused before its body is read, one address may keep 32
// sessions, and an unauthenticated connection goes after 30 seconds.
TEST_F(RpcServerTest, UnauthenticatedPeersAreBounded)
{
    const auto run = StartListening(*server);
    const int answered = member->Run([] {
        const int fd = Connect(kServerAddress);
        const std::string header = RpcHeader(16, 1 << 20);
        if (fd < 0 || write(fd, header.data(), header.size()) != 24)
            return 10;
        pollfd ready{fd, POLLIN, 0};
        char reply[128];
        ssize_t got = 0;
        if (poll(&ready, 1, ScaledSeconds(5) * 1000) != 1 ||
            (got = read(fd, reply, sizeof reply)) < 24)
            return 11;
        close(fd);
        return std::string(reply + 24, static_cast<size_t>(got - 24)) == "RPC Protocol error." ? 0 : 12;
    });
    EXPECT_EQ(ExitCode(answered), 0) << "the error comes without the body";

    // The status: the connections closed at once (the two oldest, which
    // made room for the two newest), then 1 when the newest went at its
    // deadline.
    const pid_t onServer = server->anchor();
    const int status = member->Run([onServer] {
        std::vector<int> fds;
        for (int i = 0; i < 34; ++i)
            fds.push_back(ConnectInTurn(onServer, kServerAddress));
        // The newest taken, the oldest go: awaited, then no other may have.
        ClosedByServer(fds[0], kBusyMachineSeconds);
        ClosedByServer(fds[1], kBusyMachineSeconds);
        int closed = 0;
        for (const int fd : fds) {
            pollfd ready{fd, POLLIN, 0};
            char byte;
            closed += fd < 0 || (poll(&ready, 1, 0) == 1 && read(fd, &byte, 1) == 0);
        }
        const bool oldest = ClosedByServer(fds[0], 0) && ClosedByServer(fds[1], 0);
        const bool late = ClosedByServer(fds.back(), 40);
        for (const int fd : fds)
            close(fd);
        return closed * 10 + (oldest ? 100 : 0) + (late ? 1 : 0);
    });
    EXPECT_EQ(ExitCode(status), 121);
    const std::string log = Read(*server, kLog);
    EXPECT_EQ(Occurrences(log, "from " + kMemberAddress + " closed unauthenticated to make room."), 1)
        << log;
    EXPECT_THAT(log, Not(HasSubstr("refused")));
    // Each of the 32 processes ends under the sanitizers' exit checks.
    EXPECT_TRUE(WaitUntil([&] { return Counters(*server)[kRpcActive] == 0; }, 90));
}

// A process by its pid and its start time, which a pid used again has not;
// "" once it has gone.
std::string ProcessKey(pid_t pid)
{
    const std::chrono::milliseconds forked = ForkedAt(pid);
    return forked.count() == 0 ? "" : std::to_string(pid) + "@" + std::to_string(forked.count());
}

// A helper in `host` that makes 32 silent connections to `address` of the
// server's host `server` from each address of `from` ("": any), each in its
// turn at the listener, and keeps them; it leaves kConnectedMark in the lib
// directory once the server has taken them all. With `stopSessionsOf`, the
// RPC server's pid, it stops each session as it comes (SIGSTOP): then none
// reaches its time to authenticate, however slowly a busy machine lets the
// connections come, and the sessions hold their places for as long as the
// test needs them.
const std::string kConnectedMark = "/var/lib/nuv/connected";
pid_t SilentConnections(const DaemonHost& host, const DaemonHost& server,
                        const std::string& address, const std::vector<std::string>& from,
                        pid_t stopSessionsOf = 0)
{
    const pid_t onServer = server.anchor();
    return host.StartHelper([=](int ready) {
        close(ready);
        std::vector<int> fds;
        std::set<std::string> stopped;
        for (const std::string& local : from)
            for (int i = 0; i < 32; ++i) {
                fds.push_back(ConnectInTurn(onServer, address, local));
                if (stopSessionsOf > 0)
                    for (const pid_t session : SessionsOf(stopSessionsOf))
                        if (stopped.insert(ProcessKey(session)).second)
                            kill(session, SIGSTOP);
            }
        if (WaitUntil([&] { return WaitingAtTheListener(onServer) == 0; }, kBusyMachineSeconds))
            WriteFile(kConnectedMark, "");
        pause();
        _exit(0);
    });
}

// Sessions killed by a signal tell the server nothing: their ends are
// noticed all the same, and their places are free again at once.
TEST_F(RpcServerTest, SessionsKilledBySignalsFreeTheirPlaces)
{
    const auto run = StartListening(*server);
    const pid_t clients = SilentConnections(*member, *server, kServerAddress, {""});
    const AtScopeExit stop([&] { StopHelper(clients, SIGKILL); });
    ASSERT_TRUE(WaitUntil([&] { return Exists(member->Path(kConnectedMark)); },
                          kBusyMachineSeconds));
    ASSERT_TRUE(CounterReaches(*server, kRpcActive, 32));
    // The one forked ahead may still be taking its connection.
    std::vector<pid_t> sessions;
    ASSERT_TRUE(WaitUntil([&] { return (sessions = SessionsOf(ServerPid(*run))).size() == 32; },
                          kBusyMachineSeconds))
        << sessions.size();
    for (const pid_t session : sessions)
        kill(session, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return SessionsOf(ServerPid(*run)).empty(); }, kBusyMachineSeconds))
        << "reaped without another connection";
    EXPECT_TRUE(CounterReaches(*server, kRpcActive, 0));
    EXPECT_EQ(member->Run([] { return Handshakes(kServerAddress) ? 0 : 1; }), 0);
    EXPECT_THAT(Read(*server, kLog), Not(HasSubstr("refused")));
}

// A local user connects from address after address of 127.0.0.0/8, each
// as often as one peer may: all of them are this host, one peer, whose
// silent sessions make room for its newer ones; a member still gets in,
// and so does the host itself. Making room costs one line a minute.
TEST_F(RpcServerTest, TheHostsOwnAddressesAreOnePeer)
{
    const auto started = std::chrono::steady_clock::now();
    const auto run = StartListening(*server);
    std::vector<std::string> from;
    for (int address = 2; address <= 9; ++address)
        from.push_back("127.0.0." + std::to_string(address));
    const pid_t local = SilentConnections(*server, *server, "127.0.0.1", from);
    const AtScopeExit stop([&] { StopHelper(local, SIGKILL); });
    ASSERT_TRUE(WaitUntil([&] { return Exists(server->Path(kConnectedMark)); }, 120));
    EXPECT_TRUE(CounterReaches(*server, kRpcActive, 32));
    EXPECT_EQ(member->Run([] { return Handshakes(kServerAddress) ? 0 : 1; }), 0)
        << Read(*server, kLog);
    EXPECT_EQ(server->Run([] { return Handshakes(kServerAddress) ? 0 : 1; }), 0)
        << Read(*server, kLog);
    const std::string log = Read(*server, kLog);
    EXPECT_GE(Occurrences(log, "closed unauthenticated to make room."), 1) << log;
    EXPECT_LE(Occurrences(log, "closed unauthenticated to make room."), OnceAMinuteAllows(started))
        << log;
    EXPECT_THAT(log, Not(HasSubstr("refused")));
}

// Peers that never authenticate may hold only part of the places: beyond
// it the oldest of them goes, so a new peer gets in where every place was
// taken. Closing them costs a line a minute for each peer.
TEST_F(RpcServerTest, UnauthenticatedSessionsLeaveRoomForOthers)
{
    const auto started = std::chrono::steady_clock::now();
    const auto run = StartListening(*server);
    std::vector<std::string> addresses;
    for (int i = 10; i < 18; ++i) {
        addresses.push_back("192.0.2." + std::to_string(i));
        ASSERT_EQ(member->Shell("ip addr add " + addresses.back() + "/24 dev mem0"), 0);
    }
    // More of them than may be unauthenticated must live at once: on a busy
    // machine the first would reach their time to authenticate before the
    // last came.
    const pid_t clients =
        SilentConnections(*member, *server, kServerAddress, addresses, ServerPid(*run));
    const AtScopeExit stop([&] { StopHelper(clients, SIGKILL); });
    ASSERT_TRUE(WaitUntil([&] { return Exists(member->Path(kConnectedMark)); }, 180));
    EXPECT_TRUE(CounterReaches(*server, kRpcSessions, 256));
    EXPECT_EQ(member->Run([] { return Handshakes(kServerAddress, kMemberAddress) ? 0 : 1; }), 0)
        << Read(*server, kLog);
    EXPECT_TRUE(WaitUntil([&] { return Counters(*server)[kRpcActive] <= 192; },
                          kBusyMachineSeconds));
    const std::string log = Read(*server, kLog);
    EXPECT_THAT(log, Not(HasSubstr("refused")));
    // Room is made from the first three peers' sessions.
    EXPECT_GE(Occurrences(log, "closed unauthenticated to make room."), 1);
    EXPECT_LE(Occurrences(log, "closed unauthenticated to make room."),
              3 * OnceAMinuteAllows(started))
        << log;
}

// What callers other than root do in a loop costs a line a minute for each
// kind: calls refused beyond a caller's bound, connections closed without
// a request. Root's own calls have a larger bound of their own.
TEST_F(RpcServerTest, LocalCallersInALoopAreLoggedOnceAMinute)
{
    const auto started = std::chrono::steady_clock::now();
    const auto run = StartListening(*server);
    const auto connect = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kLocalSocketPath, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            _exit(1);
        return fd;
    };
    // A call without a request, once the server has answered it: the error
    // of an invalid request when it was served, nothing when it was refused.
    const auto answered = [&] {
        const int fd = connect();
        shutdown(fd, SHUT_WR);
        pollfd ready{fd, POLLIN, 0};
        char answer[256];
        ssize_t got = 0;
        if (poll(&ready, 1, ScaledSeconds(kBusyMachineSeconds) * 1000) != 1 ||
            (got = read(fd, answer, sizeof answer)) < 0)
            _exit(3);
        close(fd);
        return got > 0;
    };
    constexpr int kRounds = 40;
    const std::string refused = "Local caller uid 65534 has too many calls waiting: refused.";
    // Each call of the loop is served before the next is made, however
    // slowly the server goes; then the caller holds as many calls as it may
    // have waiting, and the server refuses those beyond them.
    const pid_t nobody = server->StartHelper([&](int ready) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        close(ready);
        for (int i = 0; i < kRounds; ++i)
            if (!answered())
                _exit(4);
        std::vector<int> held;
        for (int i = 0; i < 8; ++i)
            held.push_back(connect());
        for (int i = 0; i < kRounds; ++i)
            close(connect());
        pause();
    });
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(Read(*server, kLog), refused) >= 1; },
                          kBusyMachineSeconds))
        << Read(*server, kLog);
    const int made = StopHelper(nobody, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(made)) << "a call could not be made: " << ExitCode(made);
    EXPECT_TRUE(WaitUntil([&] { return Counters(*server)[kLocalRequests] >= kRounds + 8; },
                          kBusyMachineSeconds));
    // What the caller caused, before root's calls: root's own lines are all
    // written, its held calls' too once they have waited their time.
    const std::string log = Read(*server, kLog);
    EXPECT_GE(Occurrences(log, "Invalid local request."), 1) << log;
    EXPECT_LE(Occurrences(log, "Invalid local request."), OnceAMinuteAllows(started)) << log;
    EXPECT_GE(Occurrences(log, refused), 1) << log;
    EXPECT_LE(Occurrences(log, refused), OnceAMinuteAllows(started)) << log;

    const pid_t root = server->StartHelper([&](int ready) {
        for (int i = 0; i < 8; ++i)
            connect();
        close(ready);
        pause();
    });
    const AtScopeExit stop([&] { StopHelper(root, SIGKILL); });
    const std::string answer = LocalCallAnswer(*server);
    EXPECT_EQ(answer,
              "-1 ACCESS DENIED: Insufficient access. The user should have administrator privilege.");
    EXPECT_THAT(Read(*server, kLog), Not(HasSubstr("Local caller uid 0 ")));
}

// The time to authenticate runs from the accept: a name look-up of the peer
// that takes the whole of it (a resolver that never answers) does not
// lengthen it.
TEST_F(RpcServerTest, TheTimeToAuthenticateRunsFromTheAccept)
{
    const pid_t resolver = SilentDatagramPort(*server, 53);
    const AtScopeExit stopResolver([&] { StopHelper(resolver, SIGKILL); });
    const std::string resolvConf = Exists("/etc/resolv.conf") ? ReadFile("/etc/resolv.conf") : "";
    const AtScopeExit restore([&] { WriteFile("/etc/resolv.conf", resolvConf); });
    WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    server->SetHostsFile(ServerHosts(""));
    const auto run = StartListening(*server);
    // From the connect, which comes before the accept, to the close.
    const std::string took = member->Output([] {
        const int fd = Connect(kServerAddress);
        const std::chrono::milliseconds connected = SinceBoot();
        const bool closed = fd >= 0 && ClosedByServer(fd, 45);
        const std::chrono::milliseconds at = SinceBoot();
        close(fd);
        return closed ? std::to_string((at - connected).count()) : "not closed";
    });
    ASSERT_NE(took, "not closed") << Read(*server, kLog);
    // At its deadline, before one that started after the look-up could come.
    const std::chrono::milliseconds closedAfter(std::stoll(took));
    EXPECT_GE(closedAfter, std::chrono::seconds(30));
    EXPECT_LT(closedAfter, std::chrono::seconds(30 + 30)) << Read(*server, kLog);
}

// CPU time the process has used, in clock ticks.
long CpuTicks(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        throw std::runtime_error("process " + std::to_string(pid) + " has ended");
    std::istringstream fields(stat.substr(name + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    return ticks;
}

// Out of descriptors, a connection left waiting at the listener would wake
// the loop again and again: the server takes it and closes it, and says so
// once, not at every turn.
TEST_F(RpcServerTest, OutOfDescriptorsTheServerNeitherSpinsNorFloodsItsLog)
{
    const auto run = StartListening(*server);
    const pid_t pid = ServerPid(*run);
    // What the server opens after it listens is open by then: its starter,
    // the processes forked ahead and the local-call thread.
    ASSERT_GT(StarterOf(pid), 0);
    ASSERT_TRUE(WaitUntil([&] {
        return ReadySessionsOf(pid).size() == kSessionsAhead &&
               std::stoul("0" + ProcStatus(pid, "Threads")) >= 2;
    }));
    const rlim_t open = EntryNames("/proc/" + std::to_string(pid) + "/fd").size();
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    const rlimit room{open + 3, before.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &room, nullptr), 0);
    std::vector<int> callers;
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, server->Path(kLocalSocketPath).c_str(),
                     sizeof address.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        callers.push_back(fd);
    }
    const long started = CpuTicks(pid);
    usleep(1200000);
    const long used = CpuTicks(pid) - started;
    // Back before the silent callers' deadline: the sanitizers' own checks
    // need descriptors when the refusals are thrown.
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 1.2 s";
    EXPECT_EQ(Occurrences(Read(*server, kLog), "Too many open files"), 1);
    for (const int fd : callers)
        close(fd);
    // Once the silent callers' deadlines have passed, calls are served: the
    // plug-in's command answers, not a closed connection.
    const std::string answer = LocalCallAnswer(*server);
    EXPECT_EQ(answer,
              "-1 ACCESS DENIED: Insufficient access. The user should have administrator privilege.");
    EXPECT_TRUE(WaitUntil([&] { return Counters(*server)[kLocalErrors] >= 4; },
                          kBusyMachineSeconds));
    EXPECT_FALSE(run->HasEnded(pid)) << run->Err();
}

// A connection to the local socket, made as soon as the server's backlog
// lets it in; -1 once the server has gone. Runs inside a host.
int LocalConnection()
{
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, kLocalSocketPath, sizeof address.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        const int error = errno;
        close(fd);
        if (error == ENOENT || error == ECONNREFUSED)
            return -1;
        usleep(1000);
    }
}

// A local user with the subordinate ids of a user namespace: in `host`, a
// process for each of `uids` uids from 400000 on that keeps `calls` local
// calls open and silent, and makes another as soon as the server closes
// one. Ready once each has made its calls; they end with the helper.
pid_t SilentCallsOfManyUids(const DaemonHost& host, int uids, int calls)
{
    return host.StartHelper([=](int ready) {
        int made[2];
        if (pipe2(made, O_CLOEXEC) != 0)
            _exit(2);
        const pid_t helper = getpid();
        for (int i = 0; i < uids; ++i) {
            const pid_t caller = fork();
            if (caller < 0)
                _exit(3);
            if (caller != 0)
                continue;
            close(made[0]);
            close(ready);
            const uid_t uid = 400000 + static_cast<uid_t>(i);
            // A change of ids clears the signal at the parent's end.
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
                getppid() != helper)
                _exit(4);
            std::vector<pollfd> held;
            for (int call = 0; call < calls; ++call) {
                held.push_back({LocalConnection(), POLLIN, 0});
                if (held.back().fd < 0)
                    _exit(0);
            }
            if (write(made[1], "x", 1) != 1)
                _exit(5);
            close(made[1]);
            for (;;) {
                if (poll(held.data(), held.size(), -1) <= 0)
                    continue;
                for (pollfd& call : held)
                    if (call.revents != 0) {
                        close(call.fd);
                        call.fd = LocalConnection();
                        if (call.fd < 0)
                            _exit(0);
                    }
            }
        }
        close(made[1]);
        char byte;
        for (int i = 0; i < uids; ++i)
            if (read(made[0], &byte, 1) != 1)
                _exit(6);
        close(ready);
        for (;;)
            pause();
    });
}

// A local user holding hundreds of uids keeps 8 silent calls of each, as
// many as one uid may, and makes each anew as soon as it is closed: the
// calls of all callers but root share one bound, so the server, at the
// 1,024 descriptors a service gets, stays well inside them, and root's
// local calls and a member's RPC connections are served throughout. What
// is refused or closed to make room costs a line a minute.
TEST_F(RpcServerTest, SilentCallsOfManyUidsLeaveRootAndTheMembersServed)
{
    const auto started = std::chrono::steady_clock::now();
    constexpr rlim_t kServiceDescriptors = 1024;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit service{kServiceDescriptors, std::max(before.rlim_max, kServiceDescriptors)};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &service), 0);
    std::unique_ptr<DaemonRun> run;
    try {
        run = StartListening(*server);
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &before);
        throw;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    const pid_t pid = ServerPid(*run);
    rlimit limit{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    ASSERT_EQ(limit.rlim_cur, kServiceDescriptors);

    constexpr int kUids = 320;
    constexpr int kCallsPerUid = 8;
    const pid_t callers = SilentCallsOfManyUids(*server, kUids, kCallsPerUid);
    const AtScopeExit stop([&] { StopHelper(callers, SIGKILL); });
    // The server's descriptors, at their most while the calls come.
    std::atomic<bool> sampling{true};
    std::atomic<size_t> most{0};
    std::thread sampler([&] {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        while (sampling) {
            most = std::max<size_t>(most, EntryNames(fds).size());
            usleep(20000);
        }
    });
    const AtScopeExit stopSampling([&] {
        sampling = false;
        sampler.join();
    });

    constexpr int kTries = 19;
    int rootServed = 0;
    int memberServed = 0;
    const std::string denied =
        "-1 ACCESS DENIED: Insufficient access. The user should have administrator privilege.";
    for (int i = 0; i < kTries; ++i) {
        rootServed += LocalCallAnswer(*server) == denied;
        memberServed += member->Run([] { return Handshakes(kServerAddress) ? 0 : 1; }) == 0;
    }
    EXPECT_GE(rootServed, kTries - 1);
    EXPECT_GE(memberServed, kTries - 1);
    EXPECT_LT(most, kServiceDescriptors);
    const std::string log = Read(*server, kLog);
    EXPECT_THAT(log, Not(HasSubstr("Too many open files")));
    for (const char* line : {"as many as they may: a call of uid", "which has the most, is closed"}) {
        EXPECT_GE(Occurrences(log, line), 1) << line;
        EXPECT_LE(Occurrences(log, line), OnceAMinuteAllows(started)) << line;
    }
    EXPECT_FALSE(run->HasEnded(pid)) << run->Err();
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(RpcServerTest, SighupReloadsTheSettingsEachTime)
{
    const auto run = StartListening(*server);
    const auto answered = [&](const std::string& domain) {
        return WaitUntil([&] {
            return !ExchangeDatagram(*member, kServerAddress, kRpcPort,
                                     Broadcast("bc-check-dc:" + domain), 100)
                        .empty();
        }, kBusyMachineSeconds);
    };
    ASSERT_TRUE(answered(".example.org"));
    for (const char* domain : {".example.net", ".example.org"}) {
        SCOPED_TRACE(domain);
        server->WriteSettings(std::string("DOMAIN=") + domain +
                              "\nSERVER=srv1.example.org\nSERVER_ON=1\n");
        // Idle, so the loop waits its longest when the signal comes.
        usleep(200000);
        kill(ServerPid(*run), SIGHUP);
        EXPECT_TRUE(answered(domain));
    }
    EXPECT_EQ(Occurrences(Read(*server, kLog), "SIGHUP reload settings"), 2);
    EXPECT_FALSE(run->HasEnded(ServerPid(*run)));
}

// An administrator's typo in nuv.conf, or a file the daemon's account may
// not read, then SIGHUP: the server, its sessions and its local calls serve
// on with the settings of before, the refusal is logged once, and the next
// SIGHUP reads the file again. Only a stop asked for ends it, and cleanly.
TEST_F(RpcServerTest, AReloadThatFailsLeavesTheServerServingWithTheSettingsOfBefore)
{
    const auto run = StartListening(*server, {"daemon"}, kRpcLog);
    ASSERT_TRUE(WaitUntil([&] { return !Read(*server, kPidFile).empty(); }));
    const pid_t pid = std::stoi(Read(*server, kPidFile));
    const pid_t starter = StarterOf(pid);
    const auto answers = [&](const std::string& domain) {
        return !ExchangeDatagram(*member, kServerAddress, kRpcPort,
                                 Broadcast("bc-check-dc:" + domain), kReplyWaitMs)
                    .empty();
    };
    ASSERT_TRUE(WaitUntil([&] { return answers(".example.org"); }, kBusyMachineSeconds));
    const std::string settings = "SERVER=srv1.example.org\nSERVER_ON=1\n";
    const std::string conf = server->Path("/etc/nuv/nuv.conf");
    struct Case {
        const char* what;
        std::string extra;
        mode_t mode;
        std::string logged;
    };
    const Case cases[] = {
        {"port", "RPC_PORT=99999\n", 0644,
         "Configuration parameter 'RPC_PORT' has invalid value '99999'."},
        {"id", "MINIMUM_UID=abc\n", 0644,
         "Configuration parameter 'MINIMUM_UID' has invalid value 'abc'."},
        {"unreadable", "", 0600, "Error reading configuration file '/etc/nuv/nuv.conf'."},
    };
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Another domain, in a file the server refuses as a whole.
        server->WriteSettings(settings + "DOMAIN=.example.net\n" + c.extra);
        ASSERT_EQ(chmod(conf.c_str(), c.mode), 0);
        kill(pid, SIGHUP);
        const std::string line = "<e> The settings were not reloaded: " + c.logged;
        ASSERT_TRUE(WaitUntil([&] { return Occurrences(Read(*server, kRpcLog), line) == 1; },
                              kBusyMachineSeconds))
            << Read(*server, kRpcLog);
        ++refused;
        EXPECT_FALSE(run->HasEnded(pid));
        EXPECT_TRUE(answers(".example.org"));
        EXPECT_FALSE(answers(".example.net"));
        EXPECT_EQ(member->Run([] { return Handshakes(kServerAddress) ? 0 : 1; }), 0);
        EXPECT_EQ(LocalCallAnswer(*server),
                  "-1 ACCESS DENIED: Insufficient access. The user should have administrator "
                  "privilege.");
        EXPECT_EQ(ChildrenOf(pid), std::vector<pid_t>{starter});
        // Tried once, not at each turn of the loop since.
        EXPECT_EQ(Occurrences(Read(*server, kRpcLog), "The settings were not reloaded"), refused);
        ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
    }

    server->WriteSettings(settings + "DOMAIN=.example.net\n");
    kill(pid, SIGHUP);
    EXPECT_TRUE(WaitUntil([&] { return answers(".example.net"); }, kBusyMachineSeconds));
    EXPECT_EQ(Occurrences(Read(*server, kRpcLog), "The settings were not reloaded"), refused);
    kill(pid, SIGTERM);
    EXPECT_EQ(run->WaitEnd(pid, kBusyMachineSeconds), 0);
}

// Beside the file's settings the daemon keeps its own directory and its
// credential caches' prefix, which a reload that succeeds must set again:
// the account as the README makes it has no home directory, so a login that
// looked for its directory there (here the local calls' login) would fail
// before it reached the KDC.
TEST_F(RpcServerTest, AfterAReloadTheServerLogsInAsAfterItsStart)
{
    // The host's name is an address of its own: the login goes as far as
    // the KDC.
    server->SetHostsFile("127.0.0.1 localhost\n" + kServerAddress + " srv1.example.org\n");
    const std::string uid = std::to_string(DaemonHost::kNuvdUid);
    const std::string account = "nuvd:x:" + uid + ":" + uid + "::";
    std::string passwd = Read(*server, "/etc/passwd");
    const std::string home = "/var/lib/nuv:";
    const size_t line = passwd.find(account + home);
    ASSERT_NE(line, std::string::npos) << passwd;
    passwd.replace(line, account.size() + home.size(), account + "/nonexistent:");
    WriteFile(server->Path("/etc/passwd"), passwd);

    const auto run = StartListening(*server, {"daemon"}, kRpcLog);
    ASSERT_TRUE(WaitUntil([&] { return !Read(*server, kPidFile).empty(); }));
    const pid_t pid = std::stoi(Read(*server, kPidFile));
    std::vector<pid_t> before;
    ASSERT_TRUE(WaitUntil([&] { return (before = WaitingSessionsOf(pid)).size() == kSessionsAhead; },
                          kBusyMachineSeconds));
    kill(pid, SIGHUP);
    // The server has reloaded once its starter has forked new sessions ahead.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<pid_t> now = WaitingSessionsOf(pid);
        return now.size() == kSessionsAhead &&
               std::none_of(now.begin(), now.end(), [&](pid_t one) {
                   return std::find(before.begin(), before.end(), one) != before.end();
               });
    }, kBusyMachineSeconds)) << Read(*server, kRpcLog);

    // The first local call has the server log in.
    LocalCallAnswer(*server);
    EXPECT_THAT(Read(*server, kRpcLog),
                HasSubstr("<e> Failed to authenticate user 'nuvd/srv1.example.org': MIT Kerberos "
                          "V5 error: Error while initializing krb5 user credentials."));
    kill(pid, SIGTERM);
    EXPECT_EQ(run->WaitEnd(pid, kBusyMachineSeconds), 0);
}

TEST_F(RpcServerTest, TheLocalSocketReplacesWhatWasLeftAtItsPath)
{
    WriteFile(server->Path(kLocalSocketPath), "stale");
    const auto run = StartListening(*server);
    struct stat st {};
    ASSERT_EQ(lstat(server->Path(kLocalSocketPath).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // Made with its mode: a link that replaced it after the bind would
    // carry a change of mode by name to its target.
    EXPECT_THAT(Read(*server, kLog), Not(HasSubstr("Changing permissions for '" +
                                                   std::string(kLocalSocketPath))));
    // The call is served: the plug-in's local command is not for a caller
    // without administration.
    const std::string answer = LocalCallAnswer(*server);
    EXPECT_EQ(answer,
              "-1 ACCESS DENIED: Insufficient access. The user should have administrator privilege.");
    EXPECT_EQ(Counters(*server)[kLocalQueueSize], 0u);
    EXPECT_EQ(Counters(*server)[kLocalRequests], 1u);
    EXPECT_EQ(Counters(*server)[kLocalErrors], 1u);
}

TEST_F(RpcServerTest, ThePlugInsCommandsAreCounted)
{
    const auto run = StartListening(*server);
    const std::string err = run->Err();
    EXPECT_THAT(err, HasSubstr("tm: tm-nuvd-rpc trigger LoadRpcCommands RPC\n"
                               "tm: tm-nuvd-rpc RPC map "));
    const std::vector<uint64_t> counters = Counters(*server);
    EXPECT_THAT(err, HasSubstr("tm: tm-nuvd-rpc RPC map " + std::to_string(counters[kRpcCommands]) +
                               "\n"));
    EXPECT_THAT(err, HasSubstr("tm: tm-nuvd-rpc LPC map " +
                               std::to_string(counters[kLocalCommands]) + "\n"));
    EXPECT_GE(counters[kLocalCommands], 1u);
}

TEST_F(RpcServerTest, SettingsTheServerCannotUseEndTheStart)
{
    for (const char* port : {"abc", "0"}) {
        SCOPED_TRACE(port);
        server->WriteSettings("SERVER=srv1.example.org\nSERVER_ON=1\nRPC_PORT=" +
                              std::string(port) + "\n");
        DaemonRun run(*server, {});
        EXPECT_EQ(ExitCode(run.WaitEnd(run.starter())), 101);
        EXPECT_THAT(Read(*server, kLog),
                    HasSubstr("Configuration parameter 'RPC_PORT' has invalid value '" +
                              std::string(port) + "'."));
    }
    EXPECT_THAT(Read(*server, kLog), Not(HasSubstr("RPC server listen on")));
}

TEST_F(RpcServerTest, APortHeldByAnotherProcessEndsTheStart)
{
    struct Case {
        const char* what;
        int type;
    };
    for (const Case& c : {Case{"stream", SOCK_STREAM}, Case{"datagram", SOCK_DGRAM}}) {
        SCOPED_TRACE(c.what);
        const pid_t holder = server->StartHelper([&](int ready) {
            const int fd = socket(AF_INET, c.type, 0);
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kRpcPort);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                (c.type == SOCK_STREAM && listen(fd, 1) != 0))
                _exit(1);
            close(ready);
            pause();
        });
        const int before = Occurrences(Read(*server, kLog), "Daemon will be terminated.");
        DaemonRun run(*server, {});
        // A failure, for the service manager to start it again.
        EXPECT_EQ(ExitCode(run.WaitEnd(run.starter())), 101);
        const std::string log = Read(*server, kLog);
        EXPECT_THAT(log, HasSubstr("<e> Socket error(98): Address already in use"));
        EXPECT_EQ(Occurrences(log, "Daemon will be terminated."), before + 1);
        EXPECT_THAT(log, Not(HasSubstr("RPC server listen on")));
        EXPECT_FALSE(Exists(server->Path(kLocalSocketPath)));
        StopHelper(holder, SIGKILL);
    }
}

// A listener that fails under the server ends it as a failure: the host
// has no server any more, which its service manager must learn.
TEST_F(RpcServerTest, AListenerErrorEndsTheServerAsAFailure)
{
    const auto run = StartListening(*server);
    const pid_t pid = ServerPid(*run);
    const int listener = ListenerOf(pid);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // Shut down, the listener reports a hang-up to the server's poll.
    EXPECT_EQ(shutdown(listener, SHUT_RDWR), 0) << std::strerror(errno);
    close(listener);
    EXPECT_EQ(run->WaitEnd(pid, kBusyMachineSeconds), 101 << 8);
    EXPECT_THAT(Read(*server, kLog), HasSubstr("<w> RPC socket error detected."));
    EXPECT_FALSE(Exists(server->Path(kLocalSocketPath)));
}

// ---------------------------------------------------------------------------
// What peers and local callers make the daemon log

// The bytes of the host's log files: the daemon's processes' and those of
// each peer's sessions.
size_t LogBytes(const DaemonHost& host)
{
    size_t bytes = 0;
    for (const std::string& name : EntryNames(host.Path("/var/log/nuv")))
        bytes += ReadFile(host.Path("/var/log/nuv/" + name)).size();
    return bytes;
}

// Every line of the host's log files.
std::vector<std::string> LogLines(const DaemonHost& host)
{
    std::vector<std::string> lines;
    for (const std::string& name : EntryNames(host.Path("/var/log/nuv"))) {
        std::istringstream text(ReadFile(host.Path("/var/log/nuv/" + name)));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
    }
    return lines;
}

// Sends a request named `name` on the connection and reads its answer;
// false when the connection ended first. Runs inside a host.
bool RequestAnswered(int fd, const std::string& name)
{
    const std::string request = RpcFrame(16, NUV::EncodeRpcBody(name, {}));
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return false;
    const auto take = [fd](char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            pollfd ready{fd, POLLIN, 0};
            const ssize_t got = poll(&ready, 1, ScaledSeconds(kBusyMachineSeconds) * 1000) == 1
                                    ? read(fd, data + done, size - done)
                                    : -1;
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    };
    char header[24];
    uint64_t length = 0;
    if (!take(header, sizeof header))
        return false;
    std::memcpy(&length, header + 16, sizeof length);
    std::string body(length, '\0');
    return take(body.data(), body.size());
}

// A local call of `request` as `uid`, answered or refused; false when it
// was not served. Runs inside a host.
bool LocalCallServed(uid_t uid, const std::string& request)
{
    if (uid != 0 && getuid() != uid && (setgid(uid) != 0 || setuid(uid) != 0))
        _exit(2);
    char reply[64];
    char* error = nullptr;
    const int got = nuv_lpc_call(request.c_str(), reply, sizeof reply, &error);
    const bool served = got >= 0 || error != nullptr;
    std::free(error);
    return served;
}

// Connections to the server made and closed without a request, one after
// another for 10 s and until 60 have been made: enough, also on a busy
// machine, that a line for each would fill a few kB twice over. Runs
// inside a host.
void ConnectionsWithoutARequest(pid_t onServer)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    const Clock::time_point most = Clock::now() + Scaled(std::chrono::seconds(60));
    for (int made = 0; Clock::now() < end || (made < 60 && Clock::now() < most); ++made)
        close(ConnectInTurn(onServer, kServerAddress));
}

// However fast a peer that has not authenticated, or a local user other
// than root, makes the daemon log, its logs grow by a few kB in the 10 s:
// unknown names on a connection, which the server closes after a number of
// them, and on the next ones; connections that send nothing; local calls
// that the server refuses.
TEST_F(RpcServerTest, APeerOrCallerInALoopCostsTheLogsAFewKilobytes)
{
    const auto run = StartListening(*server);
    const pid_t onServer = server->anchor();
    constexpr size_t kFewKilobytes = 4096;
    using Clock = std::chrono::steady_clock;
    const auto tenSeconds = [] {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        return [end] { return Clock::now() < end; };
    };
    struct Case {
        const char* what;
        const DaemonHost* host;
        DaemonCounter counter; // counts what the loop did
        uint64_t least;
        std::function<int()> loop; // the exit code of the loop, 0 as it should be
    };
    const std::vector<Case> cases = {
        {"unknown names", member.get(), kRpcRequests, 30,
         [&] {
             // A connection that the server never closes answers on.
             bool closed = true;
             for (const auto going = tenSeconds(); going();) {
                 const int fd = ConnectInTurn(onServer, kServerAddress);
                 int answered = 0;
                 for (int i = 0; going() && RequestAnswered(fd, "no-such-" + std::to_string(i));
                      ++i)
                     ++answered;
                 close(fd);
                 closed = closed && answered < 1000;
             }
             return closed ? 0 : 1;
         }},
        {"connections without a request", member.get(), kRpcSessions, 40,
         [&] {
             ConnectionsWithoutARequest(onServer);
             return 0;
         }},
        {"a local user's refused calls", server.get(), kLocalRequests, 100,
         [&] {
             for (const auto going = tenSeconds(); going();)
                 if (!LocalCallServed(65534, "lpc-get-counter:c"))
                     return 3;
             return 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(CounterReaches(*server, kRpcActive, 0));
        const uint64_t counted = Counters(*server)[c.counter];
        const size_t before = LogBytes(*server);
        EXPECT_EQ(ExitCode(c.host->Run(c.loop)), 0) << "the server closed no connection";
        EXPECT_TRUE(WaitUntil([&] { return Counters(*server)[c.counter] >= counted + c.least; }))
            << Counters(*server)[c.counter] - counted;
        // The sessions' last lines are written as they end.
        EXPECT_TRUE(CounterReaches(*server, kRpcActive, 0));
        EXPECT_LE(LogBytes(*server), before + kFewKilobytes);
    }
}

// The length of the longest run of `c` in `text`.
size_t LongestRun(const std::string& text, char c)
{
    size_t longest = 0;
    size_t run = 0;
    for (const char one : text) {
        run = one == c ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// What a peer or a local caller names reaches the log escaped and cut: a
// line feed in a name starts no line of its own, and a line shows a few
// hundred bytes of a name of 16,000. Each case comes from a peer or a caller
// of its own, whose first line is written.
TEST_F(RpcServerTest, WhatAPeerOrCallerNamesIsLoggedEscapedAndCut)
{
    const auto run = StartListening(*server);
    const std::string forged = "Dec 16 00:00:00 nuvd[1] <e> FORGED line";
    const std::string fed = "x\n" + forged;
    // A local call's name ends at its first colon.
    const std::string escaped = "x\\nDec 16 00";
    const std::string large(16000, 'N');
    constexpr size_t kFewHundred = 512;
    struct Case {
        const char* what;
        std::string name;
        std::string from; // the peer's address; empty for a local call
        uid_t uid;
    };
    const std::vector<Case> cases = {
        {"a line feed, unauthenticated", fed, "192.0.2.20", 0},
        {"16,000 bytes, unauthenticated", large, "192.0.2.21", 0},
        {"a line feed, root", fed, "", 0},
        {"16,000 bytes, root", large, "", 0},
        {"a line feed, a local user", fed, "", 4901},
        {"16,000 bytes, a local user", large, "", 4902},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = [&] {
            std::string all;
            for (const std::string& line : LogLines(*server))
                all += line + "\n";
            return all;
        }();
        int served = 0;
        if (!c.from.empty()) {
            ASSERT_EQ(member->Shell("ip addr add " + c.from + "/24 dev mem0"), 0);
            served = member->Run([&] {
                const int fd = Connect(kServerAddress, 0, c.from);
                return fd >= 0 && RequestAnswered(fd, c.name) ? 0 : 1;
            });
        } else {
            served = server->Run([&] { return LocalCallServed(c.uid, c.name) ? 0 : 1; });
        }
        ASSERT_EQ(ExitCode(served), 0);
        std::string logged;
        for (const std::string& line : LogLines(*server)) {
            EXPECT_NE(line.rfind(forged, 0), 0u) << "a line of its own: " << line;
            EXPECT_LE(LongestRun(line, 'N'), kFewHundred);
            logged += line + "\n";
        }
        // Logged all the same.
        if (c.name == fed)
            EXPECT_GT(Occurrences(logged, escaped), Occurrences(before, escaped)) << logged;
        else
            EXPECT_GT(Occurrences(logged, std::string(64, 'N')),
                      Occurrences(before, std::string(64, 'N')))
                << logged;
    }
}

// Root's local calls are the host's own: each is logged, however many.
TEST_F(RpcServerTest, EveryLocalCallOfRootIsLogged)
{
    const auto run = StartListening(*server);
    const std::string processed = "Processed Local request: tm-nuvd-rpc-lpc";
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(LocalCallAnswer(*server).rfind("-1 ACCESS DENIED", 0), 0u);
    EXPECT_EQ(Occurrences(Read(*server, kLog), processed), kCalls) << Read(*server, kLog);
}

// ---------------------------------------------------------------------------
// Session processes that cannot finish

// Local calls that the server refuses (a header of no request), made by
// `uid` in `host` one after another.
pid_t RefusedLocalCallsInALoop(const DaemonHost& host, uid_t uid)
{
    return host.StartHelper([=](int ready) {
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
            _exit(2);
        close(ready);
        const std::string noRequest(24, 'x');
        for (;;) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, kLocalSocketPath, sizeof address.sun_path - 1);
            pollfd answer{fd, POLLIN, 0};
            char text[128];
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                write(fd, noRequest.data(), noRequest.size()) == 24 && poll(&answer, 1, 3000) == 1)
                static_cast<void>(read(fd, text, sizeof text));
            close(fd);
        }
    });
}

// A helper in `host` that holds one connection to the server and says
// nothing.
pid_t SilentConnection(const DaemonHost& host)
{
    return host.StartHelper([](int ready) {
        if (Connect(kServerAddress) < 0)
            _exit(1);
        close(ready);
        pause();
    });
}

// The server's log of the sessions from the member.
const std::string kMemberLog = "/var/log/nuv/rpc-member1.example.org.log";

// Whether a silent connection from `member` makes `line` appear once more
// in `server`'s log of the sessions from there.
bool ConnectionLogs(const DaemonHost& server, const DaemonHost& member, const std::string& line)
{
    const std::string log = server.Path(kMemberLog);
    const int before = Occurrences(ReadFile(log), line);
    const pid_t silent = SilentConnection(member);
    const AtScopeExit stop([&] { StopHelper(silent, SIGKILL); });
    return WaitUntil([&] { return Occurrences(ReadFile(log), line) > before; },
                     kBusyMachineSeconds);
}

// Sessions start from a state that no other thread of the server holds:
// while callers of two accounts, root among them, make local calls in a
// loop that the server refuses (each refusal a translated text, root's all
// logged), peers open connections in a loop for a minute. No session
// outlives its time to authenticate by more than a few seconds, and at the
// end none is left. (Forked beside that thread, about one session in 400
// hung for ever in the translation or locale lock.)
TEST_F(RpcServerTest, SessionsStartedWhileLocalCallsAreServedAllEnd)
{
    const auto run = StartListening(*server);
    const pid_t pid = ServerPid(*run);
    std::vector<pid_t> helpers;
    const AtScopeExit stop([&] {
        for (const pid_t helper : helpers)
            StopHelper(helper, SIGKILL);
    });
    for (const uid_t uid : {65534, 65534, 65534, 65534, 0})
        helpers.push_back(RefusedLocalCallsInALoop(*server, uid));
    for (int peer = 0; peer < 4; ++peer)
        helpers.push_back(member->StartHelper([](int ready) {
            close(ready);
            for (;;) {
                const int fd = Connect(kServerAddress);
                usleep(20000);
                if (fd >= 0)
                    close(fd);
            }
        }));

    using Clock = std::chrono::steady_clock;
    // The time to authenticate, the time a session told to end has to end
    // on its own, and the margin of a busy machine.
    const auto longest = std::chrono::seconds(30 + 3) + Scaled(std::chrono::seconds(5));
    std::map<std::string, Clock::time_point> seen;
    // A session's life ends at its exit, not when its leak check and its
    // reaping are over: on a busy machine they take seconds.
    std::set<std::string> exited;
    std::set<std::string> late;
    std::string lateStates;
    const auto states = [](pid_t session) {
        return std::to_string(session) + " " + ProcStatus(session, "State") + " in " +
               ReadFile("/proc/" + std::to_string(session) + "/wchan") + "\n";
    };
    // A minute, and longer on a machine too busy to start enough sessions
    // and refuse enough calls in it.
    const auto enough = [&] {
        const std::vector<uint64_t> counters = Counters(*server);
        return counters[kRpcSessions] >= 100 && counters[kLocalErrors] >= 200;
    };
    const Clock::time_point least = Clock::now() + std::chrono::seconds(60);
    const Clock::time_point most = least + Scaled(std::chrono::seconds(60));
    for (Clock::time_point now = Clock::now(); now < least || (now < most && !enough());
         now = Clock::now()) {
        for (const pid_t session : SessionsOf(pid)) {
            const std::string key = ProcessKey(session);
            if (key.empty() || exited.count(key) != 0)
                continue;
            if (HasExited(session))
                exited.insert(key);
            else if (now - seen.emplace(key, now).first->second > longest && late.insert(key).second)
                lateStates += states(session);
        }
        usleep(100000);
    }
    for (const pid_t helper : helpers)
        StopHelper(helper, SIGKILL);
    helpers.clear();

    EXPECT_EQ(lateStates, "");
    std::string left;
    EXPECT_TRUE(WaitUntil([&] { return SessionsOf(pid).empty(); }, 45)) << [&] {
        for (const pid_t session : SessionsOf(pid))
            left += states(session);
        return left;
    }();
    EXPECT_TRUE(CounterReaches(*server, kRpcActive, 0)) << Counters(*server)[kRpcActive];
    EXPECT_GE(Counters(*server)[kRpcSessions], 100u);
    EXPECT_GE(Counters(*server)[kLocalErrors], 200u);
    EXPECT_FALSE(run->HasEnded(pid)) << Read(*server, kLog);
}

// Killed, the server leaves its sessions behind for a moment: none of them
// keeps the next start waiting for the lock that the processes of a start
// share, and each ends with its starter, which ends with the server.
TEST_F(RpcServerTest, ASessionLeftByAKilledServerKeepsNoStartWaiting)
{
    const auto first = StartListening(*server, {"daemon"}, kRpcLog);
    ASSERT_EQ(ExitCode(first->WaitEnd(first->starter())), 0);
    const DaemonRun::Processes set = first->Forked(server->Path(kPidFile));
    ASSERT_GT(set.server, 0);
    ASSERT_GT(set.tasks, 0);
    const pid_t silent = SilentConnection(*member);
    const AtScopeExit stop([&] { StopHelper(silent, SIGKILL); });
    std::vector<pid_t> sessions;
    ASSERT_TRUE(WaitUntil([&] { return (sessions = SessionsOf(set.server)).size() == 1; }));
    std::vector<pid_t> waiting;
    ASSERT_TRUE(WaitUntil(
        [&] { return (waiting = WaitingSessionsOf(set.server)).size() == kSessionsAhead; }));
    kill(set.server, SIGKILL);
    kill(set.tasks, SIGKILL);
    first->WaitEnd(set.server, kBusyMachineSeconds);
    first->WaitEnd(set.tasks, kBusyMachineSeconds);

    const auto second = StartListening(*server, {"daemon"}, kRpcLog);
    EXPECT_THAT(second->Err(), Not(HasSubstr("waiting until it has ended")));
    EXPECT_TRUE(WaitUntil([&] { return HasExited(sessions.front()); }));
    // Told to end, not ended by its time to authenticate, which would have
    // ended it all the same.
    EXPECT_THAT(Read(*server, kMemberLog), Not(HasSubstr("did not authenticate")));
    // Those forked ahead were nobody's sessions yet: they went with them.
    for (const pid_t one : waiting)
        EXPECT_TRUE(WaitUntil([&] {
            const std::string state = ProcStatus(one, "State");
            return state.empty() || state[0] == 'Z';
        })) << one;
}

// A session stopped inside its Kerberos set-up, where neither its closed
// connection nor a signal's handler brings it back, still ends: at its
// deadline, a few seconds after it, or a few seconds after SIGTERM. Its
// times are the kernel's: from its fork, which comes before its deadline
// starts, to its exit.
TEST_F(RpcServerTest, ASessionStuckInItsKerberosSetUpEnds)
{
    nuvtest::WriteFile("/etc/krb5.conf",
                       "[libdefaults]\n default_realm = EXAMPLE.ORG\n"
                       " dns_canonicalize_hostname = false\n rdns = false\n"
                       "[plugins]\n hostrealm = {\n  module = stuck:" NUV_STUCK_HOSTREALM_MODULE
                       "\n  enable_only = stuck\n }\n");
    const auto run = StartListening(*server);
    using std::chrono::seconds;
    // The time to authenticate, and the time a session told to end has to
    // end on its own.
    const seconds deadline(30);
    const seconds ending(3);
    // What a busy machine adds between the fork and the deadline's start,
    // and between the end and the exit.
    const std::chrono::milliseconds margin = Scaled(seconds(7));
    struct Case {
        const char* what;
        int signo; // sent once the session is stuck; 0: none
    };
    for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"deadline", 0}}) {
        SCOPED_TRACE(c.what);
        // Those forked ahead, stuck in the same module, are titled: none is
        // taken for the connection's session.
        ASSERT_TRUE(WaitUntil(
            [&] { return WaitingSessionsOf(ServerPid(*run)).size() == kSessionsAhead; },
            kBusyMachineSeconds));
        const pid_t silent = SilentConnection(*member);
        const AtScopeExit stop([&] { StopHelper(silent, SIGKILL); });
        std::vector<pid_t> sessions;
        ASSERT_TRUE(
            WaitUntil([&] { return (sessions = SessionsOf(ServerPid(*run))).size() == 1; }));
        // The one forked ahead is stuck in the same module: the connection
        // has a process forked for it.
        const std::chrono::milliseconds forked = ForkedAt(sessions.front());
        // Stuck, not failed: it is still there a while later.
        usleep(3000000);
        EXPECT_EQ(SessionsOf(ServerPid(*run)), sessions) << Read(*server, kLog);
        const std::chrono::milliseconds signalled = SinceBoot();
        if (c.signo != 0)
            kill(sessions.front(), c.signo);
        std::chrono::milliseconds exited{0};
        EXPECT_TRUE(WaitUntil([&] {
            exited = SinceBoot();
            return HasExited(sessions.front());
        }, 30 + 3 + 20))
            << ReadFile("/proc/" + std::to_string(sessions.front()) + "/wchan");
        if (c.signo != 0) {
            // Before its deadline could have come: the signal ended it.
            EXPECT_LT(exited - forked, deadline);
            EXPECT_LT(exited - signalled, ending + margin);
        } else {
            EXPECT_GE(exited - forked, deadline);
            EXPECT_LT(exited - forked, deadline + ending + margin);
        }
        EXPECT_TRUE(WaitUntil([&] { return SessionsOf(ServerPid(*run)).empty(); },
                              kBusyMachineSeconds));
        EXPECT_TRUE(CounterReaches(*server, kRpcActive, 0));
    }
    EXPECT_THAT(Read(*server, "/var/log/nuv/rpc-member1.example.org.log"),
                Not(HasSubstr("RPC session started")));
}

// Sessions are forked by another process than the server's: they follow
// the settings as the server reloads them all the same. The daemon's key is
// there for the host's own name only.
TEST_F(RpcServerTest, SessionsFollowTheSettingsTheServerReloads)
{
    server->WriteSettings("SERVER=srv1.example.org\nSERVER_ON=1\nNUV_HOSTNAME=other.example.org\n");
    const auto run = StartListening(*server);
    EXPECT_TRUE(ConnectionLogs(*server, *member, "No key entry found in keytab")) << Read(*server, kMemberLog);
    server->WriteSettings("SERVER=srv1.example.org\nSERVER_ON=1\n");
    Reload(*run);
    EXPECT_TRUE(ConnectionLogs(*server, *member, "RPC session started for")) << Read(*server, kMemberLog);
}

// A session that cannot start (the daemon's key is not in its keytab) fails
// for every connection, whoever makes it: a peer connecting in a loop costs
// the logs a few kB all the same, its first failure logged.
TEST_F(RpcServerTest, SessionsThatCannotStartCostTheLogsAFewKilobytes)
{
    server->WriteSettings("SERVER=srv1.example.org\nSERVER_ON=1\nNUV_HOSTNAME=other.example.org\n");
    const auto run = StartListening(*server);
    const pid_t onServer = server->anchor();
    ASSERT_TRUE(ConnectionLogs(*server, *member, "No key entry found in keytab"))
        << Read(*server, kMemberLog);
    ASSERT_TRUE(CounterReaches(*server, kRpcActive, 0));
    const uint64_t sessions = Counters(*server)[kRpcSessions];
    const size_t before = LogBytes(*server);
    EXPECT_EQ(ExitCode(member->Run([onServer] {
                  ConnectionsWithoutARequest(onServer);
                  return 0;
              })),
              0);
    EXPECT_TRUE(WaitUntil([&] { return Counters(*server)[kRpcSessions] >= sessions + 40; }))
        << Counters(*server)[kRpcSessions] - sessions;
    EXPECT_TRUE(CounterReaches(*server, kRpcActive, 0));
    EXPECT_LE(LogBytes(*server), before + 4096) << Read(*server, kMemberLog).substr(0, 2000);
}

// The session process forked ahead made its Kerberos set-up from krb5.conf
// as it was then: once the realm mapping has changed, the next connection
// is served under the new one, whose realm has no key of the daemon's here.
TEST_F(RpcServerTest, TheNextConnectionFollowsAChangeOfKrb5Conf)
{
    const auto run = StartListening(*server);
    const pid_t pid = ServerPid(*run);
    ASSERT_TRUE(ConnectionLogs(*server, *member, "RPC session started for")) << Read(*server, kMemberLog);
    // Those forked ahead, one of them since, have made their set-up and wait.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<pid_t> waiting = WaitingSessionsOf(pid);
        return waiting.size() == kSessionsAhead &&
               std::all_of(waiting.begin(), waiting.end(),
                           [](pid_t one) { return InSystemCall(one, SYS_recvmsg); });
    }));
    // The library looks at its file again only in a later second.
    const time_t read = time(nullptr);
    ASSERT_TRUE(WaitUntil([&] { return time(nullptr) > read; }));
    nuvtest::WriteFile("/etc/krb5.conf",
                       "[libdefaults]\n default_realm = EXAMPLE.ORG\n"
                       " dns_canonicalize_hostname = false\n rdns = false\n"
                       "[domain_realm]\n .example.org = OTHER.ORG\n");
    EXPECT_TRUE(ConnectionLogs(*server, *member, "No key entry found in keytab")) << Read(*server, kMemberLog);
}

// The session processes forked ahead are only a head start: when they are
// gone, the next connection gets a process all the same, and others wait.
TEST_F(RpcServerTest, AConnectionIsServedWhenTheProcessForkedAheadIsGone)
{
    const auto run = StartListening(*server);
    const pid_t pid = ServerPid(*run);
    const std::string sessionLog = "/var/log/nuv/rpc-member1.example.org.log";
    std::vector<pid_t> waiting;
    ASSERT_TRUE(
        WaitUntil([&] { return (waiting = WaitingSessionsOf(pid)).size() == kSessionsAhead; }));
    for (const pid_t one : waiting) {
        ASSERT_EQ(kill(one, SIGKILL), 0);
        ASSERT_TRUE(WaitUntil([&] { return ProcStatus(one, "State").empty(); },
                              kBusyMachineSeconds))
            << "the starter reaps it";
    }

    const pid_t silent = SilentConnection(*member);
    const AtScopeExit stop([&] { StopHelper(silent, SIGKILL); });
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(Read(*server, sessionLog),
                                                   "RPC session started for") == 1; },
                          kBusyMachineSeconds))
        << Read(*server, kRpcLog);
    EXPECT_TRUE(CounterReaches(*server, kRpcSessions, 1));
    EXPECT_TRUE(WaitUntil([&] { return WaitingSessionsOf(pid).size() == kSessionsAhead; }));
    EXPECT_THAT(WaitingSessionsOf(pid), Not(Contains(AnyOfArray(waiting))));
}

// Connections that come one right after another are served by the session
// processes forked ahead: the second finds one ready while the process
// forked in place of the first still gets ready.
TEST_F(RpcServerTest, ConnectionsOneRightAfterAnotherFindAProcessForkedAhead)
{
    const auto run = StartListening(*server);
    const pid_t pid = ServerPid(*run);
    std::vector<pid_t> ready;
    ASSERT_TRUE(WaitUntil([&] { return (ready = ReadySessionsOf(pid)).size() == kSessionsAhead; },
                          kBusyMachineSeconds))
        << WaitingSessionsOf(pid).size() << " waiting";
    const pid_t clients = member->StartHelper([](int done) {
        std::vector<int> fds;
        for (size_t i = 0; i < kSessionsAhead; ++i)
            fds.push_back(Connect(kServerAddress));
        close(done);
        pause();
    });
    const AtScopeExit stop([&] { StopHelper(clients, SIGKILL); });
    // A process forked a moment ago in place of one taken has no title yet
    // and looks like a session until it has.
    std::sort(ready.begin(), ready.end());
    std::vector<pid_t> sessions;
    EXPECT_TRUE(WaitUntil(
        [&] {
            sessions = SessionsOf(pid);
            std::sort(sessions.begin(), sessions.end());
            return sessions == ready;
        },
        kBusyMachineSeconds))
        << testing::PrintToString(sessions) << " served, " << testing::PrintToString(ready)
        << " were ready";
}

// Without the process that starts its sessions the server can serve no
// connection: it says so and ends as a failure, for its service manager to
// start it again.
TEST_F(RpcServerTest, AServerWhoseSessionStarterIsKilledSaysSoAndEnds)
{
    const auto run = StartListening(*server);
    const pid_t starter = StarterOf(ServerPid(*run));
    ASSERT_GT(starter, 0);
    kill(starter, SIGKILL);
    EXPECT_EQ(run->WaitEnd(ServerPid(*run), kBusyMachineSeconds), 101 << 8);
    EXPECT_THAT(Read(*server, kLog),
                HasSubstr("<w> The process that starts the RPC sessions has ended."));
    EXPECT_FALSE(Exists(server->Path(kLocalSocketPath)));
}

} // namespace
