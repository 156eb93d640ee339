// The test host helper itself: later tests of name resolution, the daemon
// and the client rely on its isolation.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Sandbox.h"
#include "TestHost.h"
#include "TestUtils.h"

using nuvtest::ExitCode;
using nuvtest::TestHost;

namespace {

// Returns the first IPv4 address getaddrinfo finds for name, as dotted text, or an empty string
// when resolution fails.
std::string Resolve(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
    freeaddrinfo(found);
    return text;
}

} // namespace

TEST(TestHost, OwnNameHostsFileAndInterfaces)
{
    NUV_REQUIRE_SANDBOX();
    char outside[256] = "";
    gethostname(outside, sizeof outside);

    TestHost host("client1.example.test", "10.77.3.5 client1.example.test client1\n");
    host.AddInterface("eth0", "10.77.3.5/24");
    // The child checks the host name and the hosts-file lookup inside the host. The distinct
    // results 1 and 2 tell which check failed.
    EXPECT_EQ(ExitCode(host.Run([] {
                  char name[256] = "";
                  gethostname(name, sizeof name);
                  if (std::string(name) != "client1.example.test")
                      return 1;
                  if (Resolve("client1.example.test") != "10.77.3.5")
                      return 2;
                  return 0;
              })),
              0);
    EXPECT_EQ(host.Shell("ip -4 addr show eth0 | grep -q 10.77.3.5/24"), 0);

    // The new content must be seen by the next child without anything being mounted again.
    host.SetHostsFile("10.77.3.9 client1.example.test\n");
    EXPECT_EQ(ExitCode(host.Run([] { return Resolve("client1.example.test") == "10.77.3.9" ? 0 : 1; })),
              0);

    // The test process itself never joined the host, so its name and lookups stay as before.
    char after[256] = "";
    gethostname(after, sizeof after);
    EXPECT_STREQ(after, outside) << "the host name outside the test host is untouched";
    EXPECT_EQ(Resolve("client1.example.test"), "");
}

TEST(TestHost, LinkedHostsTalkOverTheirOwnNetwork)
{
    NUV_REQUIRE_SANDBOX();
    TestHost server("server.example.test", "10.77.4.1 server.example.test\n");
    TestHost client("client.example.test", "10.77.4.1 server.example.test\n");
    server.Link(client, "eth0", "10.77.4.1/24", "eth0", "10.77.4.2/24");

    int ready[2];
    // The server signals through this pipe once it listens, so the client cannot connect before
    // the socket is bound.
    ASSERT_EQ(pipe(ready), 0);
    // The server accepts one connection and answers with a byte.
    const pid_t serverPid = fork();
    ASSERT_GE(serverPid, 0);
    // Run waits for its child, so the server's Run needs a process of its own while the test
    // drives the client.
    if (serverPid == 0) {
        const int status = server.Run([&] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(17302);
            addr.sin_addr.s_addr = htonl(INADDR_ANY);
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0)
                return 1;
            (void)!write(ready[1], "x", 1);
            // alarm bounds accept, so a client that never connects ends the server instead of
            // hanging the test.
            alarm(nuvtest::ScaledSeconds(10));
            const int peer = accept(fd, nullptr, nullptr);
            return write(peer, "!", 1) == 1 ? 0 : 2;
        });
        _exit(ExitCode(status));
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(ExitCode(client.Run([] {
                  alarm(nuvtest::ScaledSeconds(10));
                  const int fd = socket(AF_INET, SOCK_STREAM, 0);
                  sockaddr_in addr{};
                  addr.sin_family = AF_INET;
                  addr.sin_port = htons(17302);
                  inet_pton(AF_INET, Resolve("server.example.test").c_str(), &addr.sin_addr);
                  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                      return 1;
                  char answer = 0;
                  return read(fd, &answer, 1) == 1 && answer == '!' ? 0 : 2;
              })),
              0);
    int status = 0;
    // The server's exit code carries its Run result: 0 only after it accepted a connection and
    // wrote the byte.
    waitpid(serverPid, &status, 0);
    EXPECT_EQ(ExitCode(status), 0);
}

TEST(TestHost, AnEarlierHostEndsWhileALaterOneLives)
{
    NUV_REQUIRE_SANDBOX();
    auto earlier = std::make_unique<TestHost>("a.example.test", "");
    TestHost later("b.example.test", "");
    const pid_t anchor = earlier->anchor();
    earlier.reset(); // waits for its anchor, which the later host must not keep alive
    // kill with signal 0 only checks the pid. It fails once the earlier anchor has exited and been
    // reaped.
    EXPECT_NE(kill(anchor, 0), 0);
    // The later host must still work after the earlier one is gone.
    EXPECT_EQ(later.Shell("hostname | grep -qx b.example.test"), 0);
}
