// The client tool on the lab's host: the commands that reach the directory
// or its server's names, the administrator's login before "cmd", and the
// search for the domain's active server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientRuns.h"
#include "DirectoryLab.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::HasSubstr;
using testing::Not;

namespace {

// The domain line; the cmd tests take its absence from stdout as proof that the command after a
// failed login never ran.
const std::string kDomainLine = ".lab.test (version 1.7)\n";

// The datagrams that reach the host's RPC port while the object lives.
class RpcPortListener {
public:
    // A datagram socket bound on every local address, so whatever reaches the port during the
    // object's life queues up for Bodies to drain.
    RpcPortListener() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        // Set before bind so each loop case of the RPC test can bind the port again right after
        // the previous listener closed it.
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(17302);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "cannot listen on the RPC port";
    }
    // The socket is closed here, which ends the listening; copying is deleted so no second object
    // closes the same descriptor.
    ~RpcPortListener() { close(m_fd); }
    RpcPortListener(const RpcPortListener&) = delete;
    RpcPortListener& operator=(const RpcPortListener&) = delete;

    // The bodies of the datagrams received so far (the frame header cut).
    std::vector<std::string> Bodies()
    {
        std::vector<std::string> bodies;
        char buffer[65536];
        for (;;) {
            // MSG_DONTWAIT turns an empty queue into an error instead of a wait, so the loop ends
            // at the first failed read and returns only what already arrived; call it after the
            // run has finished.
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0)
                return bodies;
            // The first 24 bytes are dropped as the header; a datagram no longer than that still
            // adds an empty body, so IsEmpty fails on any datagram at all.
            bodies.emplace_back(got > 24 ? std::string(buffer + 24, buffer + got) : "");
        }
    }

private:
    int m_fd;
};

class ClientLabTest : public testing::Test {
protected:
    // This check comes before any use of the lab; USE_RPC is reset to 0 for each test, so only a
    // test that writes it itself runs with RPC.
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        lab->WriteNuvConf({{"USE_RPC", "0"}});
        InstallClientModules();
    }

    ProgramResult Run(std::vector<std::string> args, const std::string& input = "")
    {
        // Every run logs to the fixture's own temporary directory; TimedRun reads that file back,
        // so the duration is the one the program logged, not the test's clock.
        args.push_back("--log-file=" + (dir / "client.log"));
        return RunClient(args, input);
    }

    // The run and how many seconds it took by its own clock.
    ProgramResult TimedRun(const std::vector<std::string>& args, double& seconds)
    {
        ProgramResult result = Run(args);
        seconds = LoggedRunSeconds(ReadFile(dir / "client.log"));
        return result;
    }

    // "--pass-file" naming a password file with the lines of `entries`.
    std::string PassFile(const std::vector<std::string>& entries) const
    {
        // Always the same path, so a second call in one test rewrites the file an earlier run
        // used; the file is left readable by its owner only.
        const std::string path = dir / "passwords";
        std::string text;
        for (const std::string& entry : entries)
            text += entry + "\n";
        WriteFile(path, text);
        chmod(path.c_str(), 0600);
        return "--pass-file=" + path;
    }
    std::string AdminEntry(const std::string& password) const
    {
        return std::string(DirectoryLab::kAdmin) + ":" + password;
    }

    DirectoryLab* lab = nullptr;
    TempDir dir;
};

TEST_F(ClientLabTest, TheReadingCommandsOnTheServer)
{
    const ProgramResult domain = Run({"domain-get"});
    EXPECT_EQ(domain.exitCode, 0) << domain.err;
    EXPECT_EQ(domain.out, kDomainLine);

    const ProgramResult names = Run({"check-ns"});
    EXPECT_EQ(names.exitCode, 0) << names.err;

    const ProgramResult ldap = Run({"check-ldap-conn"});
    EXPECT_EQ(ldap.exitCode, 0) << ldap.err;
}

TEST_F(ClientLabTest, CheckLdapWaitsForAStoppedServer)
{
    // The directory server stays down for every case; the AtScopeExit restarts it even if the test
    // leaves early.
    lab->Stop(DirectoryLab::Daemon::Slapd);
    const AtScopeExit restart([this] { lab->Start(DirectoryLab::Daemon::Slapd); });
    const struct {
        std::vector<std::string> options;
        double from; // seconds the run takes at least
    } cases[] = {
        {{}, 0},
        {{"--retry-delay=2"}, 2},
        {{"--timeout=4", "--retry-delay=1"}, 4},
    };
    // The bound only shows that the wait ends; the program's own work
    // around it takes seconds on a busy machine.
    const double room = Scaled(4.0);
    // Each case must fail with 101 and take at least its lower bound: none without options, 2 s
    // with --retry-delay=2, 4 s with --timeout=4; if Scaled(4.0) yields 4, the timeout case must
    // end before 8 s.
    for (const auto& c : cases) {
        std::vector<std::string> args{"check-ldap-conn"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(testing::PrintToString(args));
        double seconds = 0;
        const ProgramResult result = TimedRun(args, seconds);
        EXPECT_EQ(result.exitCode, 101) << result.err;
        EXPECT_THAT(result.err,
                    HasSubstr("No connect to LDAP server or NUV database not initialized."));
        EXPECT_GE(seconds, c.from);
        EXPECT_LT(seconds, c.from + room);
    }
}

TEST_F(ClientLabTest, CmdLogsInAsTheAdministratorFirst)
{
    // The right administrator password lets the piped domain-get run; the wrong one ends with 110
    // before it runs, so the domain line never reaches stdout.
    const ProgramResult ran =
        Run({"cmd", PassFile({AdminEntry(DirectoryLab::kAdminPassword)})}, "domain-get\n");
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr(kDomainLine));
    EXPECT_THAT(ran.err, HasSubstr("Logging in as NUV administrator..."));

    const ProgramResult refused = Run({"cmd", PassFile({AdminEntry("wrong")})}, "domain-get\n");
    EXPECT_EQ(refused.exitCode, 110) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("Failed to log in as user 'admin/admin'."));
    EXPECT_THAT(refused.out, Not(HasSubstr(".lab.test")));
}

TEST_F(ClientLabTest, CmdWithAnotherAdministratorLogsInTwice)
{
    // The file holds the administrator's right password and the other user's wrong one; exit 113
    // plus the two offsets show the administrator login is reported first and the named user's
    // failure after it.
    const ProgramResult result =
        Run({"cmd", "--admin=" + std::string(DirectoryLab::kUser),
             PassFile({AdminEntry(DirectoryLab::kAdminPassword),
                       std::string(DirectoryLab::kUser) + ":wrong"})},
            "domain-get\n");
    EXPECT_EQ(result.exitCode, 113) << result.err;
    const size_t admin = result.err.find("Logging in as NUV administrator...");
    const size_t user = result.err.find("Failed to log in as user 'alice'.");
    ASSERT_NE(admin, std::string::npos) << result.err;
    ASSERT_NE(user, std::string::npos) << result.err;
    EXPECT_LT(admin, user);
    EXPECT_THAT(result.out, Not(HasSubstr(".lab.test")));
}

TEST_F(ClientLabTest, TheActiveServerIsLookedForOnlyWithRpc)
{
    const std::string search = "bc-check-dc:.lab.test";
    const std::string missing = "NUV server for domain '.lab.test' not detected.";
    const struct {
        const char* what;
        const char* useRpc;
        std::vector<std::string> options;
        bool searched;
    } cases[] = {
        {"RPC on", "1", {}, true},
        {"RPC off", "0", {}, false},
        {"--no-rpc", "1", {"--no-rpc"}, false},
    };
    // With RPC on, the run searches; with RPC off in the config, or --no-rpc on the command line,
    // it must send nothing and report no missing server.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab->WriteNuvConf({{"USE_RPC", c.useRpc}});
        // Made per case before the run so it catches what the run sends, and destroyed at the end
        // of the iteration so the next case binds afresh.
        RpcPortListener listener;
        std::vector<std::string> args{"internal-info"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramResult result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The interfaces the command ran with, one a line.
        const std::string registered = "\nnuv-rpc\n";
        if (c.searched) {
            EXPECT_THAT(listener.Bodies(), testing::Contains(search));
            EXPECT_THAT(result.err, HasSubstr(missing));
            EXPECT_THAT(result.out, HasSubstr(registered));
        } else {
            EXPECT_THAT(listener.Bodies(), testing::IsEmpty());
            EXPECT_THAT(result.err, Not(HasSubstr(missing)));
            EXPECT_THAT(result.out, Not(HasSubstr(registered)));
        }
    }
}

} // namespace
