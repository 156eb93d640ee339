// The broadcast sender on a test host linked to two others, where raw UDP
// responders record what reaches them and answer with scripted datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVException.h"
#include "NUVRpcConnection.h"
#include "Sandbox.h"
#include "TestCore.h"
#include "TestHost.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

// Each responder binds this port, and it must match the default RPC_PORT string that SendFrom
// sets, "17302".
constexpr int kPort = 17302;
// Responders report 64 as the type of what the sender broadcasts; a reply must carry 65, and a
// datagram of type 64 sent back counts as malformed.
constexpr uint16_t kMessageType = 64;
constexpr uint16_t kReplyType = 65;

std::string Reply(const std::string& body) { return RpcFrame(kReplyType, body); }

// One step of a responder's script: a datagram sent back to the sender
// after `delayMs`.
struct Answer {
    std::string datagram;
    int delayMs = 0;
};

// A UDP receiver on the RPC port of a host, bound to any address as the
// daemon is. Each datagram that reaches it is reported as one line
// "<type> <body>" and answered with the script.
class Responder {
public:
    Responder(const TestHost& host, const std::vector<Answer>& script)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_report = fds[0];
        const int out = fds[1];
        m_pid = host.StartHelper([out, script](int ready) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            const int on = 1;
            // SO_REUSEADDR lets a new responder bind the port on a host right after the one before
            // it was killed, as in the second block of WithoutATimeOutEachLinkGetsOneWait.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(kPort);
            if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
                _exit(3);
            // Closing `ready` only after bind succeeds is this helper's signal that it is
            // listening; a failed bind exits with 3 instead.
            close(ready);
            for (;;) {
                char buffer[20000];
                sockaddr_in from{};
                socklen_t size = sizeof from;
                const ssize_t got =
                    recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
                // Datagrams shorter than the 24-byte header are neither reported nor answered.
                if (got < 24)
                    continue;
                uint16_t type;
                // The type is read at offset 10 in host byte order, and the reported body is
                // everything after the 24-byte header.
                std::memcpy(&type, buffer + 10, sizeof type);
                const std::string line = std::to_string(type) + " " +
                                         std::string(buffer + 24, static_cast<size_t>(got - 24)) +
                                         "\n";
                if (write(out, line.data(), line.size()) < 0)
                    _exit(4);
                // Every datagram received runs the whole script, with each answer going back to
                // its sender; the delays add up, so {0, 1000} sends the second answer one second
                // after the first.
                for (const Answer& answer : script) {
                    usleep(static_cast<useconds_t>(answer.delayMs) * 1000);
                    sendto(fd, answer.datagram.data(), answer.datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), size);
                }
            }
        });
        // Once the parent closes its write end, the helper holds the pipe's only writer; the
        // non-blocking read end lets Received return whatever has come without waiting.
        close(out);
        fcntl(m_report, F_SETFL, O_NONBLOCK);
    }
    ~Responder()
    {
        if (m_pid > 0)
            StopHelper(m_pid, SIGKILL);
        close(m_report);
    }

    // The lines reported so far.
    std::vector<std::string> Received()
    {
        char buffer[70000];
        ssize_t got;
        // On an empty pipe a non-blocking read returns -1, which ends the loop; m_text keeps all
        // the text, so each call returns every line since the start, not only new ones.
        while ((got = read(m_report, buffer, sizeof buffer)) > 0)
            m_text.append(buffer, static_cast<size_t>(got));
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = m_text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(m_text.substr(start, std::min<size_t>(end - start, 40)));
        return lines;
    }

private:
    pid_t m_pid = -1;
    int m_report = -1;
    std::string m_text;
};

// What one call on the sending host gave: "result <n> [replies...]" or
// "error <text> [replies...]". A time-out is scaled as the tests' bounds
// are; 0, the call's own wait for each link, is not.
std::string SendFrom(const TestHost& host, const std::string& message, bool withList,
                     int timeout, const std::string& port = "17302")
{
    return host.Output([&] {
        TestCore core;
        core.SetSettingsValue("RPC_PORT", port);
        NUV::CNUVRpcWrapper wrapper(core);
        // The list starts with "earlier" to show that the call appends to it and never clears it,
        // and that this holds on failure too.
        std::list<std::string> replies{"earlier"};
        std::string text;
        try {
            // The result is the list's size afterwards: "earlier" plus two replies gives 3, and
            // with no list it is 0.
            text = "result " +
                   std::to_string(wrapper.SendBroadcastMessage(message, withList ? &replies : nullptr,
                                                               ScaledSeconds(timeout)));
        } catch (const NUV::ENUVError& e) {
            text = std::string("error ") + e.msg();
        }
        if (withList)
            for (const std::string& reply : replies)
                text += " [" + reply + "]";
        return text;
    });
}

class BroadcastSenderTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        sender = std::make_unique<TestHost>("ws1.example.org", "");
        first = std::make_unique<TestHost>("a.example.org", "");
        second = std::make_unique<TestHost>("b.example.org", "");
        // Linked in this order, so the first link is listed first.
        sender->Link(*first, "lna", "10.55.1.1/24", "a0", "10.55.1.2/24");
        sender->Link(*second, "lnb", "10.55.2.1/24", "b0", "10.55.2.2/24");
    }

    std::unique_ptr<TestHost> sender, first, second;
};

} // namespace

TEST_F(BroadcastSenderTest, WithoutAReplyListEveryLinkGetsTheMessage)
{
    Responder a(*first, {}), b(*second, {});
    // With the 24-byte header this fills 16383 bytes, the largest message accepted; one more byte
    // gives the string-limit check error.
    const std::string largest(16383 - 24, 'x');
    EXPECT_EQ(SendFrom(*sender, "bc-do-tasks", false, 3), "result 0");
    EXPECT_EQ(SendFrom(*sender, largest, false, 3), "result 0");
    EXPECT_EQ(SendFrom(*sender, largest + "x", false, 3),
              "error Check error RPC string limit exceeded.");
    // After both responders show two lines, the test waits 200 ms more, so that any third datagram
    // would make the exact checks below fail.
    ASSERT_TRUE(WaitUntil([&] { return a.Received().size() >= 2 && b.Received().size() >= 2; },
                          kBusyMachineSeconds));
    usleep(200 * 1000);
    const std::string bigLine = "64 " + largest.substr(0, 37);
    // Only two lines each: the oversized message never reached either link.
    EXPECT_THAT(a.Received(), ElementsAre("64 bc-do-tasks", bigLine));
    EXPECT_THAT(b.Received(), ElementsAre("64 bc-do-tasks", bigLine));
}

TEST_F(BroadcastSenderTest, WithATimeOutOnlyTheFirstLinkIsAskedUntilItFallsSilent)
{
    // The second answer comes after a second: within the time-out.
    Responder a(*first, {{Reply("one"), 0}, {Reply("two"), 1000}}), b(*second, {{Reply("b"), 0}});
    EXPECT_EQ(SendFrom(*sender, "bc-check-dc:.example.org", true, 3),
              "result 3 [earlier] [one] [two]");
    // The answers kept coming within the time-out, so the second link was never sent to; the list
    // is "earlier", "one", "two", which gives 3.
    EXPECT_THAT(a.Received(), ElementsAre("64 bc-check-dc:.example.org"));
    EXPECT_THAT(b.Received(), IsEmpty());
}

TEST_F(BroadcastSenderTest, WithoutATimeOutEachLinkGetsOneWait)
{
    {
        Responder a(*first, {{Reply("dc1.example.org"), 0}}), b(*second, {{Reply("dc2"), 0}});
        // With a time-out of 0, each link gets its own wait, so both links answer and the list
        // holds 3 entries.
        EXPECT_EQ(SendFrom(*sender, "bc-check-dc:.example.org", true, 0),
                  "result 3 [earlier] [dc1.example.org] [dc2]");
        EXPECT_THAT(b.Received(), ElementsAre("64 bc-check-dc:.example.org"));
    }
    {
        // The first wait that passes without an answer ends the call.
        Responder a(*first, {}), b(*second, {{Reply("dc2"), 0}});
        // The silent first link ends the call before the second link gets the message.
        EXPECT_EQ(SendFrom(*sender, "bc-check-dc:.example.org", true, 0), "result 1 [earlier]");
        EXPECT_THAT(a.Received(), ElementsAre("64 bc-check-dc:.example.org"));
        EXPECT_THAT(b.Received(), IsEmpty());
    }
}

TEST_F(BroadcastSenderTest, MalformedRepliesFailTheCallAndKeepWhatCame)
{
    const std::string invalid =
        "error Failed to send broadcast message 'bc-get-status': Invalid broadcast response.";
    std::string longer = Reply("abc"), shorter = Reply("abc");
    const uint64_t more = 4, less = 2;
    // Offset 16 holds the header's declared body length; the body "abc" is 3 bytes, so a declared
    // 4 is longer and a declared 2 is shorter than what came.
    std::memcpy(&longer[16], &more, sizeof more);
    std::memcpy(&shorter[16], &less, sizeof less);
    std::string noMagic = Reply("abc");
    noMagic[0] = 'X';
    struct Case {
        const char* what;
        std::string bad;
    };
    const Case cases[] = {
        {"a message instead of a reply", RpcFrame(kMessageType, "x")},
        {"a declared length above what came", longer},
        {"a declared length below what came", shorter},
        {"no magic", noMagic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A bare header is passed over.
        Responder a(*first, {{Reply("ok"), 0}, {RpcFrame(kReplyType, ""), 0}, {c.bad, 0}});
        EXPECT_EQ(SendFrom(*sender, "bc-get-status", true, 3), invalid + " [earlier] [ok]");
    }
}

TEST_F(BroadcastSenderTest, NothingIsSentWithoutABroadcastLinkOrAPort)
{
    Responder a(*first, {{Reply("a"), 0}});
    // A port that is not a number fails the call as a configuration error before anything is sent.
    EXPECT_EQ(SendFrom(*sender, "bc-get-status", true, 3, "abc"),
              "error Failed to send broadcast message 'bc-get-status': Configuration parameter "
              "'RPC_PORT' has invalid value 'abc'. [earlier]");
    // A host with no links has nowhere to broadcast: with a list the result is 1, only "earlier",
    // and without one it is 0, with no error either way.
    TestHost alone("alone.example.org", "");
    EXPECT_EQ(SendFrom(alone, "bc-get-status", true, 3), "result 1 [earlier]");
    EXPECT_EQ(SendFrom(alone, "bc-get-status", false, 3), "result 0");
    // A stays empty, which shows that the call with the bad port sent nothing.
    EXPECT_THAT(a.Received(), IsEmpty());
}
