// The server switch of a member in the lab, in-process with the real
// "nuv-rpc" and "nuv-config" modules: the active server is found by a
// broadcast that a responder on the lab's link answers, and kadmin checks
// it as the daemon's principal against the lab's kadmind. Then three hosts:
// the lab's host dc1 as the domain's controller with a real nuvd, a member
// linked to it, and a rogue on another link of the member, listed first
// among the member's interfaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVConfig.h"
#include "LabCore.h"
#include "NDRpcSrv.h"
#include "NDServerSwitch.h"
#include "NUVCoreUtils.h"
#include "NUVRpcRequest.h"
#include "NUVRpcUtils.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestDaemonHost.h"
#include "TestDatagram.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"
#include "nuvd.h"

using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

// Answers every "bc-check-dc" on the RPC port with `answer`, as the active
// server's daemon does, while it lives; and writes a byte to `told` for
// each, when that is given.
class CheckDcResponder {
public:
    explicit CheckDcResponder(const std::string& answer, int told = -1)
        : m_answer(answer), m_told(told)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(17302);
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CheckDcResponder()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[16384];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got =
                recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (got <= 24 || std::string(buffer + 24, 11) != "bc-check-dc")
                continue;
            if (m_told >= 0)
                (void)!write(m_told, "q", 1);
            const NUV::nuv_rpc_header header =
                NUV::nuv_rpc_header::make(NUV::rmBroadcastReply, m_answer.size());
            std::string reply(reinterpret_cast<const char*>(&header), sizeof header);
            reply += m_answer;
            sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    std::string m_answer;
    int m_told = -1;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ServerSwitchTest : public LabCoreTest {
protected:
    void SetUp() override
    {
        LabCoreTest::SetUp();
        UseLabRpcModule(NUV_RPC_MODULE);
        NUV::CreateEvReconf();
    }
    void TearDown() override
    {
        UseLabRpcModule(nullptr);
        LabCoreTest::TearDown();
    }

    void StartMember()
    {
        // Not StartCore: it expects the stand-in of "nuv-rpc".
        core.reset();
        core = StartLabCore(*lab, labLdap | labRpc | labConfig,
                            {{"SERVER", "old.lab.test"},
                             {"NUVD_USER", "nuvd"},
                             {"SERVER_KEYTAB", DirectoryLab::kDaemonKeytab}});
    }

    // How often the reconfigure event was written since the last look.
    static uint64_t Reconfigurations()
    {
        eventfd_t count = 0;
        pollfd ready{NUV::evDoReconf(), POLLIN, 0};
        if (poll(&ready, 1, 0) == 1)
            eventfd_read(NUV::evDoReconf(), &count);
        return count;
    }
};

} // namespace

TEST_F(ServerSwitchTest, TheAnnouncedControllerIsCheckedAndTaken)
{
    StartMember();
    Reconfigurations();
    {
        CheckDcResponder responder(DirectoryLab::kServer);
        const std::string log = LabLogOf([&] { NUV::SwitchServer(*core); });
        EXPECT_THAT(log, HasSubstr("Domain Controller has been changed to 'dc1.lab.test'. "
                                   "Updating configuration..."));
    }
    EXPECT_EQ(core->serverName(), DirectoryLab::kServer);
    EXPECT_EQ(NUV::GetConfig(*core)->TemplatesValues()["${server}"], DirectoryLab::kServer);
    EXPECT_EQ(Reconfigurations(), 1u);
}

TEST_F(ServerSwitchTest, AControllerThatKadminRefusesIsNotTaken)
{
    StartMember();
    Reconfigurations();
    {
        // A forged answer: a valid name with no kadmind behind it (not the
        // rogue's of the tests below, whose refusal the log limiter of this
        // process would then hold back for a minute).
        CheckDcResponder responder("forged.lab.test");
        const std::string log = LabLogOf([&] { NUV::SwitchServer(*core); });
        EXPECT_THAT(log, HasSubstr(LoggedWarning("Host 'forged.lab.test' is not valid domain controller.")));
        EXPECT_THAT(log, Not(HasSubstr("Domain Controller has been changed")));
    }
    EXPECT_EQ(core->serverName(), "old.lab.test");
    EXPECT_EQ(NUV::GetConfig(*core)->TemplatesValues()["${server}"], "old.lab.test");
    EXPECT_EQ(Reconfigurations(), 0u);
}

// The configured controller announced under its own name while "SERVER"
// spells it in other case or absolute, with a final dot: it is the same
// host, so nothing is checked and nothing changes.
TEST_F(ServerSwitchTest, TheConfiguredControllerSpelledOtherwiseIsKept)
{
    for (const std::string configured : {"DC1.Lab.TEST", "dc1.lab.test."}) {
        SCOPED_TRACE(configured);
        StartMember();
        core->SetSettingsValue("SERVER", configured);
        Reconfigurations();
        CheckDcResponder responder(DirectoryLab::kServer);
        const std::string log = LabLogOf([&] { NUV::SwitchServer(*core); });
        EXPECT_THAT(log, Not(HasSubstr("Execute /usr/bin/kadmin")));
        EXPECT_THAT(log, Not(HasSubstr("Domain Controller has been changed")));
        EXPECT_EQ(core->serverName(), configured);
        EXPECT_EQ(Reconfigurations(), 0u);
    }
}

// Anybody may announce a new controller as often as it likes: the switches
// begin once an interval at most, and one asked for within an interval, or
// while a switch runs, begins when the interval has passed, none lost.
TEST_F(ServerSwitchTest, AnnouncementsWithinAnIntervalMakeOneSwitchAtItsEnd)
{
    StartMember();
    using Clock = std::chrono::steady_clock;
    constexpr auto kInterval = std::chrono::milliseconds(400);
    std::mutex lock;
    std::vector<Clock::time_point> began;
    NUV::CNDServerSwitch switches(kInterval, [&](NUV::INUVCore&) {
        {
            std::lock_guard<std::mutex> guard(lock);
            began.push_back(Clock::now());
        }
        // Longer than the announcements' gaps: some come while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const Clock::time_point first = Clock::now();
    Clock::time_point last = first;
    while (Clock::now() - first < 5 * kInterval / 2) {
        last = Clock::now();
        ASSERT_TRUE(switches.Request(*core));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WaitUntil([&] { return !switches.Busy(); }, kBusyMachineSeconds));
    switches.Stop();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_GE(began.size(), 2u);
    EXPECT_LE(began.size(), 4u);
    for (size_t i = 1; i < began.size(); ++i)
        EXPECT_GE(began[i] - began[i - 1], kInterval) << i;
    EXPECT_GE(began.back(), last) << "the last announcement made a switch";
}

// ---------------------------------------------------------------------------
// Three hosts

namespace {

constexpr int kRpcPort = 17302;
const char* const kClient = "client.lab.test";
const char* const kRogue = "rogue.lab.test";
// The member's link to dc1 and the rogue's link, which the member lists
// first.
const std::string kDc1OnLink = "10.204.1.1";
const std::string kClientOnLink = "10.204.1.2";
const std::string kRogueLinkBroadcast = "10.204.2.255";
const std::string kClientRpcLog = "/var/log/nuv/nuvd-rpc.log";
const std::string kPidFile = "/var/run/nuv/nuvd.pid";
const std::string kRejected = "Host 'rogue.lab.test' is not valid domain controller.";
const std::string kKadmin = "Execute /usr/bin/kadmin";
const std::string kDeferred = "Domain controller change asked for again";

std::string Broadcast(const std::string& body) { return RpcFrame(NUV::rmBroadcast, body); }

std::vector<std::string> Bodies(const std::vector<Datagram>& replies)
{
    std::vector<std::string> bodies;
    for (const Datagram& reply : replies)
        bodies.push_back(reply.bytes.substr(std::min<size_t>(24, reply.bytes.size())));
    return bodies;
}

class ThreeHostTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!InLabHost())
            return;
        DirectoryLab& lab = DirectoryLab::Get();
        // dc1: the configured, active controller of the lab domain.
        StartLabCore(lab, labLdap | labConfig).reset();
        lab.WriteNuvConf();
        WriteFile("/usr/sbin/nuv-init", "");
        s_dc1Log = new TempDir;
        const std::string logFile = *s_dc1Log / "nuvd.out";
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        s_dc1 = StartProgram({NUV_DAEMON_PROGRAM}, {}, -1, log, log, true);
        close(log);

        // Linked in this order, so the member lists the rogue's link first.
        s_client = std::make_unique<DaemonHost>(
            kClient, std::string("127.0.0.1 localhost\n127.0.1.1 ") + kClient + "\n" + kDc1OnLink +
                         " dc1.lab.test\n10.204.2.2 " + kRogue + "\n");
        s_rogue = std::make_unique<TestHost>(kRogue, "");
        s_client->Link(*s_rogue, "rg0", "10.204.2.1/24", "rg1", "10.204.2.2/24");
        s_client->LinkHere("dc0", kClientOnLink + "/24", "cl0", kDc1OnLink + "/24");
        // The member's daemon with its key and the real "nuv-rpc".
        const std::string principal = std::string("nuvd/") + kClient;
        lab.KadminLocal("addprinc -randkey " + principal);
        const std::string keytab = s_client->Path(DirectoryLab::kDaemonKeytab);
        lab.KadminLocal("ktadd -k " + keytab + " " + principal);
        chmod(keytab.c_str(), 0644);
        std::filesystem::copy_file(NUV_RPC_MODULE,
                                   s_client->Path("/usr/lib/x86_64-linux-gnu/nuv/libnuv-rpc.so"),
                                   std::filesystem::copy_options::overwrite_existing);
        s_client->WriteSettings("DOMAIN=.lab.test\nSERVER=old.lab.test\n");
        WaitUntil([] {
            return !ExchangeDatagram(*s_client, kDc1OnLink, kRpcPort, Broadcast("bc-get-status"), 200)
                        .empty();
        }, kBusyMachineSeconds);
    }
    static void TearDownTestSuite()
    {
        s_client.reset();
        s_rogue.reset();
        if (s_dc1 > 0)
            StopHelper(s_dc1, SIGTERM);
        s_dc1 = -1;
        delete s_dc1Log;
        s_dc1Log = nullptr;
        if (InLabHost()) {
            unlink("/usr/sbin/nuv-init");
            DirectoryLab::Get().WriteNuvConf();
        }
    }

    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        ASSERT_GT(s_dc1, 0);
        ASSERT_TRUE(s_client && s_rogue);
        ASSERT_THAT(Bodies(ExchangeDatagram(*s_client, kDc1OnLink, kRpcPort,
                                            Broadcast("bc-get-status"), 1000)),
                    ElementsAre(DirectoryLab::kServer))
            << Dc1Log();
    }
    void TearDown() override { SetRogueLink(true); }

    static std::string Dc1Log() { return s_dc1Log ? ReadFile(*s_dc1Log / "nuvd.out") : ""; }

    // With the rogue's link down the member asks dc1's link alone: a first
    // link where nobody answers ends the search.
    static void SetRogueLink(bool up)
    {
        if (s_client) {
            ASSERT_EQ(s_client->Shell(std::string("ip link set rg0 ") + (up ? "up" : "down")), 0);
        }
    }

    // Runs `body` on the member in a core like its daemon's (the real
    // "nuv-rpc" and "nuv-config", "SERVER" `server`), in a child.
    std::string OnClient(const std::string& server,
                         const std::function<std::string(NUV::INUVCore&)>& body) const
    {
        return s_client->Output([&] {
            NUV::UseTermColors(false);
            UseLabRpcModule(NUV_RPC_MODULE);
            auto core = StartLabCore(*lab, labLdap | labRpc | labConfig,
                                     {{"SERVER", server},
                                      {"NUVD_USER", "nuvd"},
                                      {"SERVER_KEYTAB", DirectoryLab::kDaemonKeytab}});
            return body(*core);
        });
    }

    // "bc-dc-changed" handed to the member's broadcast handler in-process:
    // what the switch logged, then the server, the template variable and
    // the reconfigure event afterwards, one per line.
    std::string SwitchOnClient(const std::string& server) const
    {
        return OnClient(server, [](NUV::INUVCore& core) {
            NUV::CreateEvReconf();
            eventfd_t before = 0;
            pollfd ready{NUV::evDoReconf(), POLLIN, 0};
            if (poll(&ready, 1, 0) == 1)
                eventfd_read(NUV::evDoReconf(), &before);
            const std::string log = LabLogOf([&] {
                NUV::nuv_rpc_request request;
                request.name = "bc-dc-changed";
                NUV::BroadcastMessage(&core, "BroadcastMessage", "bc-dc-changed", nullptr, &request);
                WaitUntil([] { return !NUV::ServerSwitch().Busy(); }, 70);
                NUV::ServerSwitch().Stop();
            });
            eventfd_t count = 0;
            if (poll(&ready, 1, 0) == 1)
                eventfd_read(NUV::evDoReconf(), &count);
            return log + "server " + core.serverName() + "\ntemplate " +
                   NUV::GetConfig(core)->TemplatesValues()["${server}"] + "\nreconfigured " +
                   std::to_string(count) + "\n";
        });
    }

    // The member's search for the active server of `domain`, in-process.
    std::string ActiveServerFromClient(const std::string& domain) const
    {
        return OnClient("old.lab.test", [&](NUV::INUVCore& core) {
            std::string server;
            return NUV::GetActiveNUVServerName(core, domain, server) ? server : "none";
        });
    }

    // A responder on the rogue that answers "bc-check-dc" with its own name,
    // and writes a byte to `told` for each question when that is given.
    static pid_t StartRogueResponder(int told = -1)
    {
        return s_rogue->StartHelper([told](int ready) {
            CheckDcResponder responder(kRogue, told);
            close(ready);
            for (;;)
                pause();
        });
    }

    DirectoryLab* lab = nullptr;
    static pid_t s_dc1;
    static TempDir* s_dc1Log;
    static std::unique_ptr<DaemonHost> s_client;
    static std::unique_ptr<TestHost> s_rogue;
};

pid_t ThreeHostTest::s_dc1 = -1;
TempDir* ThreeHostTest::s_dc1Log = nullptr;
std::unique_ptr<DaemonHost> ThreeHostTest::s_client;
std::unique_ptr<TestHost> ThreeHostTest::s_rogue;

} // namespace

TEST_F(ThreeHostTest, TheActiveServerIsFoundAcrossTheLink)
{
    // The member's own daemon gets the question too, and keeps silent.
    const auto member = StartListening(*s_client);
    SetRogueLink(false);
    EXPECT_EQ(ActiveServerFromClient(DirectoryLab::kDomain), DirectoryLab::kServer);
    EXPECT_EQ(ActiveServerFromClient(".other.test"), "none");
    EXPECT_EQ(ActiveServerFromClient("lab.test"), "none") << "the domain's text exactly";
    // Where nobody answers on the first link, the search ends there.
    SetRogueLink(true);
    EXPECT_EQ(ActiveServerFromClient(DirectoryLab::kDomain), "none");
    // A daemon that is not the configured server never answers.
    const uint64_t before = s_client->Counters().at(kBroadcastMessages);
    EXPECT_THAT(ExchangeDatagram(*s_rogue, kRogueLinkBroadcast, kRpcPort,
                                 Broadcast(std::string("bc-check-dc:") + DirectoryLab::kDomain), 1000),
                IsEmpty());
    EXPECT_TRUE(WaitUntil([&] { return s_client->Counters().at(kBroadcastMessages) == before + 1; },
                          kBusyMachineSeconds));
}

TEST_F(ThreeHostTest, TheMemberMovesToTheControllerThatKadminAccepts)
{
    SetRogueLink(false);
    const std::string moved = SwitchOnClient("old.lab.test");
    EXPECT_THAT(moved, HasSubstr("Domain Controller has been changed to 'dc1.lab.test'. "
                                 "Updating configuration..."));
    EXPECT_THAT(moved, HasSubstr("\nserver dc1.lab.test\ntemplate dc1.lab.test\nreconfigured 1\n"));
    // The configured server announced: nothing to check.
    const std::string same = SwitchOnClient(DirectoryLab::kServer);
    EXPECT_THAT(same, Not(HasSubstr(kKadmin)));
    EXPECT_THAT(same, Not(HasSubstr("Domain Controller has been changed")));
    EXPECT_THAT(same, HasSubstr("server dc1.lab.test\ntemplate dc1.lab.test\nreconfigured 0\n"));
}

TEST_F(ThreeHostTest, ARogueThatAnswersFirstIsNotTaken)
{
    const pid_t rogue = StartRogueResponder();
    const AtScopeExit stop([&] { StopHelper(rogue, SIGKILL); });
    const std::string log = SwitchOnClient("old.lab.test");
    EXPECT_THAT(log, HasSubstr(LoggedWarning(kRejected)));
    EXPECT_THAT(log, Not(HasSubstr("Domain Controller has been changed")));
    EXPECT_THAT(log, HasSubstr("\nserver old.lab.test\ntemplate old.lab.test\nreconfigured 0\n"));
}

TEST_F(ThreeHostTest, TheControllerItselfIgnoresTheAnnouncement)
{
    const int before = Occurrences(Dc1Log(), "bc-check-dc");
    EXPECT_THAT(ExchangeDatagram(*s_client, kDc1OnLink, kRpcPort, Broadcast("bc-dc-changed"), 1500),
                IsEmpty());
    // It would have asked the network, and got its own question back.
    EXPECT_EQ(Occurrences(Dc1Log(), "bc-check-dc"), before) << Dc1Log();
    EXPECT_THAT(Dc1Log(), Not(HasSubstr(kKadmin)));
}

// A rogue whose kadmin port takes connections and never answers holds the
// switch's kadmin; the member's daemon goes on serving meanwhile, and the
// announcements that come while its one switch runs make one more switch,
// a minute after the first began.
TEST_F(ThreeHostTest, AHeldSwitchStopsNothingAndAnnouncementsMeanwhileMakeOneMore)
{
    int held[2];
    ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
    const pid_t silent = s_rogue->StartHelper([&](int ready) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(749);
        if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd, 8) != 0)
            _exit(3);
        close(ready);
        // Tells once kadmin's connection waits to be taken; never takes it.
        pollfd pending{fd, POLLIN, 0};
        poll(&pending, 1, -1);
        (void)!write(held[1], "h", 1);
        for (;;)
            pause();
    });
    close(held[1]);
    bool released = false;
    const AtScopeExit stopSilent([&] {
        if (!released)
            StopHelper(silent, SIGKILL);
        close(held[0]);
    });
    const pid_t rogue = StartRogueResponder();
    const AtScopeExit stopRogue([&] { StopHelper(rogue, SIGKILL); });
    // As a daemon: the foreground takes no options, and the dropped
    // messages are told at Debug.
    const auto member = StartListening(*s_client, {"daemon", "--log-level=4"}, kClientRpcLog);
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(s_client->Path(kPidFile)).empty(); }));
    const pid_t server = std::stoi(ReadFile(s_client->Path(kPidFile)));
    ASSERT_GT(server, 0);
    const auto log = [] { return ReadFile(s_client->Path(kClientRpcLog)); };

    const auto announced = std::chrono::steady_clock::now();
    EXPECT_THAT(ExchangeDatagram(kClientOnLink, kRpcPort, Broadcast("bc-dc-changed"), 0), IsEmpty());
    pollfd waiting{held[0], POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, ScaledSeconds(20) * 1000), 1) << log();

    using Clock = std::chrono::steady_clock;
    // A call left waiting behind the switch would end at its caller's
    // time-out, 5 s.
    const auto within = [](const Clock::time_point start) {
        return Clock::now() - start < std::chrono::seconds(4);
    };
    // A broadcast, answered within the wait.
    EXPECT_THAT(Bodies(ExchangeDatagram(kClientOnLink, kRpcPort, Broadcast("bc-get-status"), 900)),
                ElementsAre(kClient));
    // A local call: taken and ended, not left waiting.
    Clock::time_point start = Clock::now();
    s_client->Output([] {
        char reply[64];
        char* error = nullptr;
        nuv_lpc_call("lpc-get-counter:c", reply, sizeof reply, &error);
        std::free(error);
        return std::string();
    });
    EXPECT_TRUE(within(start));
    // An RPC connection gets its session process.
    const uint64_t sessions = s_client->Counters()[kRpcSessions];
    start = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kRpcPort);
    inet_pton(AF_INET, kClientOnLink.c_str(), &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(WaitUntil([&] { return s_client->Counters()[kRpcSessions] == sessions + 1; },
                          kBusyMachineSeconds));
    close(fd);

    // A burst while the switch runs: every message counted, one more switch
    // asked for, said once.
    constexpr int kBurst = 50;
    const uint64_t messages = s_client->Counters().at(kBroadcastMessages);
    for (int i = 0; i < kBurst; ++i)
        ExchangeDatagram(kClientOnLink, kRpcPort, Broadcast("bc-dc-changed"), 0);
    EXPECT_TRUE(WaitUntil([&] {
        return s_client->Counters().at(kBroadcastMessages) == messages + kBurst;
    }, kBusyMachineSeconds));
    EXPECT_EQ(Occurrences(log(), kDeferred), 1) << log();

    // Released, kadmin fails and the one switch ends; the next waits for
    // the minute's end.
    StopHelper(silent, SIGKILL);
    released = true;
    EXPECT_TRUE(WaitUntil([&] { return Occurrences(log(), kRejected) == 1; }, 60)) << log();
    const bool withinTheMinute = std::chrono::steady_clock::now() - announced < std::chrono::seconds(55);
    // Read while the set lives: its statistics block goes with it.
    EXPECT_EQ(s_client->Counters().at(kBroadcastErrors), 0u);
    kill(server, SIGTERM);
    EXPECT_EQ(member->WaitEnd(server, 30), 0);
    if (withinTheMinute) {
        EXPECT_EQ(Occurrences(log(), kKadmin), 1) << log();
        EXPECT_EQ(Occurrences(log(), kRejected), 1) << log();
    }
    WriteFile(s_client->Path(kClientRpcLog), "");
}

// Every broadcast name the daemon takes, sent to a member by anybody as fast
// as it likes: each costs its counter and at most one reply, while the work
// it starts (a pass, a search of the network, kadmin with the member's key)
// and what reaches the log beyond Debug stay within a few a row, whatever
// the number of datagrams. A rogue answers every search first, naming
// itself, so that each search goes on to kadmin and a Warning.
TEST_F(ThreeHostTest, AFloodOfAnyBroadcastCostsBoundedWork)
{
    int questions[2];
    ASSERT_EQ(pipe2(questions, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t rogue = StartRogueResponder(questions[1]);
    close(questions[1]);
    const AtScopeExit stopRogue([&] {
        StopHelper(rogue, SIGKILL);
        close(questions[0]);
    });
    const auto searches = [&] {
        int count = 0;
        char byte;
        while (read(questions[0], &byte, 1) == 1)
            ++count;
        return count;
    };
    const std::string taskLog = "/var/log/nuv/nuvd.log";
    const auto member = StartListening(*s_client, {"daemon", "--log-level=4"}, kClientRpcLog);
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(s_client->Path(kPidFile)).empty(); }));
    const pid_t server = std::stoi(ReadFile(s_client->Path(kPidFile)));
    ASSERT_GT(server, 0);
    // What the RPC server and the task process logged since `sizes`, the
    // sizes of their logs before.
    const auto sizes = [&] {
        return std::make_pair(ReadFile(s_client->Path(kClientRpcLog)).size(),
                              ReadFile(s_client->Path(taskLog)).size());
    };
    const auto logsSince = [&](const std::pair<size_t, size_t>& before) {
        const std::string rpc = ReadFile(s_client->Path(kClientRpcLog));
        const std::string tasks = ReadFile(s_client->Path(taskLog));
        return rpc.substr(std::min(before.first, rpc.size())) +
               tasks.substr(std::min(before.second, tasks.size()));
    };
    // What the daemon logged beyond Debug.
    const auto aboveDebug = [](const std::string& text) {
        std::istringstream lines(text);
        std::string above;
        for (std::string line; std::getline(lines, line);)
            if (line.find("] <n> ") != std::string::npos || line.find("] <w> ") != std::string::npos ||
                line.find("] <e> ") != std::string::npos)
                above += line + "\n";
        return above;
    };
    struct Row {
        const char* body;
        int seconds;
    };
    // Each takes its own seconds; the two that reach the task thread or a
    // switch are last, so that what they ask for at the end of their
    // intervals comes after the test.
    const Row rows[] = {
        {"bc-get-status", 1},
        {"bc-check-dc:.lab.test", 1},
        {"bc-invalidate", 1},
        {"bc-do-tasks", 2},
        {"bc-unknown-name:x", 1},
        {"bc-reconfigure", 1},
        {"bc-dc-changed", 10},
    };
    searches();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        const std::pair<size_t, size_t> before = sizes();
        const uint64_t messages = s_client->Counters().at(kBroadcastMessages);
        const Flood flood = FloodDatagrams(kClientOnLink, kRpcPort, Broadcast(row.body),
                                           std::chrono::milliseconds(5),
                                           std::chrono::seconds(row.seconds), 1000);
        EXPECT_GT(flood.sent, 100 * row.seconds);
        // Counted each (a datagram the kernel dropped on a busy machine is
        // no message).
        EXPECT_TRUE(WaitUntil([&] {
            return s_client->Counters().at(kBroadcastMessages) > messages;
        }, kBusyMachineSeconds));
        // The member hears its own searches too.
        EXPECT_LE(s_client->Counters().at(kBroadcastMessages), messages + flood.sent + 4);
        EXPECT_LE(flood.replies, flood.sent);
        // The member's name is an answer to a status question only.
        if (std::string(row.body) == "bc-get-status")
            EXPECT_GT(flood.replies, 0);
        else
            EXPECT_EQ(flood.replies, 0);
        // A moment for what the flood set going.
        std::this_thread::sleep_for(Scaled(std::chrono::seconds(1)));
        const std::string logged = logsSince(before);
        const std::string above = aboveDebug(logged);
        EXPECT_LE(searches(), 2) << above;
        EXPECT_LE(Occurrences(logged, kKadmin), 2) << above;
        EXPECT_LE(Occurrences(logged, kRejected), 1) << above;
        EXPECT_LE(Occurrences(above, "\n"), 8) << above;
        EXPECT_LE(Occurrences(logged, "Task Tread step"), row.seconds + 3);
        EXPECT_THAT(Bodies(ExchangeDatagram(kClientOnLink, kRpcPort, Broadcast("bc-get-status"), 900)),
                    ElementsAre(kClient));
    }
    EXPECT_EQ(s_client->Counters().at(kBroadcastErrors), 0u);
    kill(server, SIGTERM);
    EXPECT_EQ(member->WaitEnd(server, 30), 0);
    WriteFile(s_client->Path(kClientRpcLog), "");
    WriteFile(s_client->Path(taskLog), "");
}
