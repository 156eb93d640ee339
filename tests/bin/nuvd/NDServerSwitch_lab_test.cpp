// The server switch of a member in the lab, in-process with the real
// "nuv-rpc" and "nuv-config" modules: the active server is found by a
// broadcast that a responder on the lab's link answers, and kadmin checks
// it as the daemon's principal against the lab's kadmind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "INUVConfig.h"
#include "LabCore.h"
#include "NDServerSwitch.h"
#include "NUVCoreUtils.h"
#include "NUVRpcRequest.h"
#include "Sandbox.h"
#include "TestUtils.h"
#include "nuvd.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

// Answers every "bc-check-dc" on the RPC port with `answer`, as the active
// server's daemon does, while it lives.
class CheckDcResponder {
public:
    explicit CheckDcResponder(const std::string& answer) : m_answer(answer)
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
            const NUV::nuv_rpc_header header =
                NUV::nuv_rpc_header::make(NUV::rmBroadcastReply, m_answer.size());
            std::string reply(reinterpret_cast<const char*>(&header), sizeof header);
            reply += m_answer;
            sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }

    std::string m_answer;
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
        // A rogue's answer: a valid name with no kadmind behind it.
        CheckDcResponder responder("rogue.lab.test");
        const std::string log = LabLogOf([&] { NUV::SwitchServer(*core); });
        EXPECT_THAT(log, HasSubstr(LoggedWarning("Host 'rogue.lab.test' is not valid domain controller.")));
        EXPECT_THAT(log, Not(HasSubstr("Domain Controller has been changed")));
    }
    EXPECT_EQ(core->serverName(), "old.lab.test");
    EXPECT_EQ(NUV::GetConfig(*core)->TemplatesValues()["${server}"], "old.lab.test");
    EXPECT_EQ(Reconfigurations(), 0u);
}
