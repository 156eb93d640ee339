// Local calls to the real daemon in the lab: nuvd in the foreground with the
// client plug-in and the probes of the session's test plug-in, called by
// nuv_lpc_call and by raw frames from root, "nobody" and a uid without a
// passwd entry; the plug-in's RPC commands through the RPC client module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DirectoryLab.h"
#include "ForegroundDaemon.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVRpcUtils.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;
using namespace NUV;
using nuvtest::DirectoryLab;

// StopWithCallsQueued creates or removes this file before each stop: with it present the queued
// calls are expected to be answered, without it they are expected to be closed unanswered.
const std::string kMarker = "/var/run/nuv/conn.alive";
constexpr uid_t kRoot = 0;
// The tests expect this uid to resolve to the name "nobody" (lpc-probe-2 answers "2:nobody:"), and
// the daemon's refusal log line names it.
constexpr uid_t kNobody = 65534;
// This uid has no passwd entry, so its caller's name comes back empty, as in the expected "1::" of
// lpc-probe-1.
constexpr uid_t kNoEntry = 43210;
// A passwd entry longer than the C library's suggested buffer.
constexpr uid_t kLongEntry = 43211;
// SetUpTestSuite appends this name with uid and gid kLongEntry and a 5000-character gecos field to
// /etc/passwd; lpc-probe-2 is expected to still find it.
const std::string kLongName = "longentry";

// These texts are compared verbatim with what nuv_lpc_call or the RPC client returns.
const std::string kSuperuser = "ACCESS DENIED: User must be superuser";
const std::string kNotAllowed = "ACCESS DENIED: The user isn't allowed to use RPC";
// A refused raw frame is answered with type 0 and this text, as RawFrames and
// SlowCallersAndCallersThatGo expect.
const std::string kInvalid = "Invalid local request.";
// The time a caller has to send its request: an answer that comes before
// it did not wait for anybody's.
constexpr double kCallDeadline = 2;

// Drops root for the rest of the (forked) process; nothing for root.
void Become(uid_t uid)
{
    // The tests run as root, so uid 0 needs no change.
    if (uid == kRoot)
        return;
    // Supplementary groups and the gid are dropped while still root, because after setuid the
    // process can no longer change them; the gid is taken equal to the uid. On failure _exit ends
    // the child at once, so no call runs under the wrong identity and the test process's exit
    // handlers are not run in the child.
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
        _exit(98);
}

// nuv_lpc_call from a process of `uid`: "ok <answer>", or "error <text>"
// (the daemon's text for an error answer, else the system's).
std::string Lpc(uid_t uid, const std::string& request)
{
    // The call runs in the child that OutputOfChild starts, so Become can drop root for good
    // without touching the test process; the string the lambda returns becomes Lpc's result.
    return nuvtest::OutputOfChild([&] {
        Become(uid);
        char reply[512];
        char* error = nullptr;
        // On success got is the number of answer bytes in reply; on failure errno tells why, and
        // error may hold text that must be freed.
        const int got = nuv_lpc_call(request.c_str(), reply, sizeof reply, &error);
        // reply is read by length, not as a C string, so it need not end in a NUL; e.g.
        // "lpc-get-counter:n1" on a fresh counter gives "ok 0".
        if (got >= 0)
            return "ok " + std::string(reply, static_cast<size_t>(got));
        // errno is saved before building strings, which could change it.
        const int saved = errno;
        // Only EPROTO together with a text counts as the daemon's own error answer; any other
        // failure is reported with the system's text for errno.
        std::string text = saved == EPROTO && error != nullptr ? error : std::strerror(saved);
        std::free(error);
        return "error " + text;
    });
}

// The announced length is a separate argument so that frames can lie about their size, e.g.
// Frame(rmLocalRequest, "lpc-get-c", 16384) announces 16384 bytes but sends 9.
std::string Frame(uint16_t type, const std::string& body, uint64_t length,
                  const char* magic = "NUVRPC01")
{
    return nuvtest::RpcHeader(type, length, magic) + body;
}
// This builds a well-formed local request whose announced length is the body's size.
std::string Request(const std::string& body) { return Frame(rmLocalRequest, body, body.size()); }

// A raw caller on the daemon's socket.
class Caller {
public:
    // When the connect fails, m_fd ends as -1, so connected() is false and the tests that check it
    // stop there.
    Caller()
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, nuvtest::kLocalSocketPath, sizeof address.sun_path - 1);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Caller() { Close(); }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    bool connected() const { return m_fd >= 0; }
    // An ASSERT in a void helper only returns from Send; the calling test goes on, with the
    // failure recorded.
    void Send(const std::string& bytes)
    {
        ASSERT_EQ(_nwrite(m_fd, bytes.data(), static_cast<int>(bytes.size())),
                  static_cast<int>(bytes.size()));
    }
    // "<type> <text>" of the answer, or "closed" when the daemon closed the
    // connection without one; "none" when nothing came within `seconds`
    // (scaled).
    std::string Answer(int seconds = 10)
    {
        // A timeout of 0 seconds makes this a check of what has already arrived; POLLIN also
        // reports a peer that closed.
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, nuvtest::ScaledSeconds(seconds) * 1000) != 1)
            return "none";
        nuv_rpc_header header{};
        // A failed header read means the daemon closed the connection without a whole answer.
        if (_nread(m_fd, &header, sizeof header) < 0)
            return "closed";
        // The body size comes from the header; a zero length skips the read and leaves the text
        // empty.
        std::string text(header.length, '\0');
        if (header.length != 0 && _nread(m_fd, &text[0], static_cast<int>(text.size())) < 0)
            return "closed";
        // The magic is checked only after the whole frame was read; a wrong one is reported in
        // place of a type and text.
        if (std::memcmp(header.magic, "NUVRPC01", sizeof header.magic) != 0)
            return "foreign header";
        // The answer's header is the request's: its version and reserved
        // bytes show where they are not the ones a client sends.
        std::string kept;
        // When the header fails isValid or its reserved bytes are not zero, these fields are put
        // before the answer, e.g. "version 77 reserved 05060708 49 4"; for the header a client
        // usually sends, the prefix is empty. 48 bytes hold the longest such prefix of 10-digit
        // fields.
        if (!header.isValid() || std::memcmp(header.reserved, "\0\0\0\0", 4) != 0) {
            char seen[48];
            std::snprintf(seen, sizeof seen, "version %u reserved %02x%02x%02x%02x ",
                          header.version, header.reserved[0], header.reserved[1],
                          header.reserved[2], header.reserved[3]);
            kept = seen;
        }
        // This yields the answer's type and text, e.g. "49 4" for a counter of 4; the tests expect
        // type 49 for answered calls and 0 for refusals.
        return kept + std::to_string(header.type) + " " + text;
    }
    // Close may be called twice: the tests call it to make a caller go before its answer, and the
    // destructor calls it again.
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Seconds that `body` took.
double Seconds(const std::function<void()>& body)
{
    // steady_clock is used so that a change of the wall clock cannot distort the deadlines
    // compared against.
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class LocalSessionTest : public testing::Test {
protected:
    // Outside the sandbox nothing is seeded, since seeding changes the lab's Kerberos database and
    // /etc/passwd.
    static void SetUpTestSuite()
    {
        if (!nuvtest::InSandbox())
            return;
        DirectoryLab& lab = DirectoryLab::Get();
        // RPC sessions log in with the forwarded ticket.
        lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
        s_seed = new nuvtest::LabSeed(lab);
        // Only capuser has the attribute; RpcCommandsForUsersWithoutAdministration expects capuser
        // to get rpc-status and nocap to be refused with kNotAllowed.
        s_seed->Account("capuser", 47101, "x-nuv-user-cap: 1\n");
        s_seed->Account("nocap", 47102);
        // PasswordDates expects the daemon to lack access to this principal's information.
        s_seed->Account(DirectoryLab::kHiddenPrincipal, 47103);
        // A name and a uid that two entries hold: another tool's entry holds
        // twin's name, and two users hold the uid 47106.
        s_seed->Account("twin", 47104);
        // twin-other's uid attribute gives a second entry that answers to the name twin;
        // PasswordDates expects a "Multiple users" error for both twin and 47106.
        s_seed->User("twin-other", 47105, "uid: twin\n");
        s_seed->User("first-of-47106", 47106);
        s_seed->User("second-of-47106", 47106);
        // Each password is "<name>-pw", which ConnectAs rebuilds. useradd -M also gives each user
        // a local passwd entry, with no home directory.
        for (const char* name : {"capuser", "nocap"}) {
            lab.KadminLocal(std::string("cpw -pw ") + name + "-pw " + name);
            nuvtest::RunProgram({"/usr/sbin/useradd", "-M", name});
        }
        // This appends the entry with a 5000-character gecos field, longer than the C library's
        // suggested buffer for passwd lookups.
        std::ofstream passwd("/etc/passwd", std::ios::app);
        passwd << kLongName << ":x:" << kLongEntry << ":" << kLongEntry << ":"
               << std::string(5000, 'g') << ":/nonexistent:/usr/sbin/nologin\n";
    }
    static void TearDownTestSuite()
    {
        // The daemon is stopped before the sandbox check; resetting an empty pointer does nothing.
        StopDaemon();
        if (!nuvtest::InSandbox())
            return;
        delete s_seed;
        s_seed = nullptr;
        // This undoes the flag set in SetUpTestSuite.
        DirectoryLab::Get().KadminLocal("modprinc -allow_tgs_req kadmin/admin");
    }

    // The first test starts the daemon and later tests share it; StopWithCallsQueued stops it, so
    // the next test starts a new one here.
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        if (!s_daemon)
            StartDaemon();
        // The daemon's log is shown when its socket does not answer.
        ASSERT_TRUE(s_daemon->answers()) << DaemonLog();
    }
    void TearDown() override
    {
        // The core and the ticket cache are dropped so that the next ConnectAs starts afresh.
        core.reset();
        unsetenv("KRB5CCNAME");
    }

    // nuvd in the foreground with both plug-ins, once its local socket
    // answers.
    static void StartDaemon()
    {
        DirectoryLab& lab = DirectoryLab::Get();
        // The daemon started below gets its keytab through this environment variable.
        setenv("KRB5_KTNAME", DirectoryLab::kDaemonKeytab, 1);
        {
            // Writes the lab's settings and installs the modules.
            nuvtest::UseLabRpcModule(NUV_RPC_MODULE);
            const nuvtest::AtScopeExit back([] { nuvtest::UseLabRpcModule(nullptr); });
            nuvtest::StartLabCore(lab, nuvtest::labLdap | nuvtest::labKadmin | nuvtest::labRpc,
                                  {{"RPC_RESTRICTED", "lpc-probe-0, other"}});
        }
        // The daemon is started with the client plug-in and the probe module whose commands the
        // tests call.
        s_daemon = std::make_unique<nuvtest::ForegroundDaemon>(
            std::vector<std::string>{nuvtest::kClientPlugin, NUV_TEST_MODULE_DIR "/tm-nuvd-probe.so"},
            nuvtest::ForegroundDaemon::SharedNetwork);
    }
    static void StopDaemon() { s_daemon.reset(); }
    // What the daemon and its session processes logged.
    static std::string DaemonLog() { return s_daemon ? s_daemon->Log() : ""; }

    // An RPC connection of `principal` to the lab's daemon; the error of
    // the connect, "" when connected.
    std::string ConnectAs(const std::string& principal, const std::string& password,
                          std::shared_ptr<INUVRpcConnection>& connection)
    {
        // The old connection is dropped before the core it came from.
        connection.reset();
        core.reset();
        nuvtest::UseLabRpcModule(NUV_RPC_MODULE);
        const nuvtest::AtScopeExit back([] { nuvtest::UseLabRpcModule(nullptr); });
        core = nuvtest::StartLabCore(*lab, nuvtest::labLdap | nuvtest::labKadmin | nuvtest::labRpc,
                                     {{"RPC_RESTRICTED", "lpc-probe-0, other"}});
        // Kinit returns the path of a ticket cache, and the connect below uses that principal's
        // ticket; TearDown unsets the variable.
        setenv("KRB5CCNAME", lab->Kinit(principal, password).c_str(), 1);
        const auto wrapper = std::dynamic_pointer_cast<INUVRpcWrapper>(core->GetInterface("nuv-rpc"));
        connection = wrapper->getConnection();
        // ErrorOf yields "" when Connect throws nothing.
        return nuvtest::ErrorOf([&] { connection->Connect(DirectoryLab::kServer, NUVAuthNone); });
    }
    // The request's outcome: its error text, or "" and the results.
    static std::string Call(INUVRpcConnection& connection, nuv_rpc_request& request)
    {
        // Any result other than rsHandled returns the request's error text; rsHandled returns "",
        // with the results in the request.
        return connection.CallEx(request) == rsHandled ? "" : request.error;
    }

    DirectoryLab* lab = nullptr;
    std::unique_ptr<nuvtest::TestCore> core;
    static nuvtest::LabSeed* s_seed;
    static std::unique_ptr<nuvtest::ForegroundDaemon> s_daemon;
};

nuvtest::LabSeed* LocalSessionTest::s_seed = nullptr;
std::unique_ptr<nuvtest::ForegroundDaemon> LocalSessionTest::s_daemon;

// The cases run in order and share the daemon's counters: n1 goes 0, 1, 2, 1, and the last case
// expects 1 again after the refused callers, so the refusals changed nothing.
TEST_F(LocalSessionTest, NamedCounters)
{
    // For n4: 2147483647 + 1 would pass the largest int and is refused, leaving the value.
    // -999999999 + -999999999 = -1999999998 fits, but one more step would reach -2999999998 and is
    // refused. "12345678901" is cut to its first 10 characters, giving 1234567890.
    struct Case {
        uid_t caller;
        const char* request;
        std::string expected;
    } cases[] = {
        {kRoot, "lpc-get-counter:n1", "ok 0"},
        {kRoot, "lpc-inc-counter:n1:1", "ok 1"},
        {kRoot, "lpc-inc-counter:n1:1", "ok 2"},
        {kRoot, "lpc-inc-counter:n1:-1", "ok 1"},
        {kRoot, "lpc-get-counter:n1", "ok 1"},
        // Without a colon the argument is name and value.
        {kRoot, "lpc-set-counter:7", "ok 7"},
        {kRoot, "lpc-get-counter:7", "ok 7"},
        {kRoot, "lpc-set-counter:n2:3", "ok 3"},
        {kRoot, "lpc-set-counter:n2:abc", "error Attempt to set invalid counter value"},
        {kRoot, "lpc-set-counter:n2:", "error Attempt to set invalid counter value"},
        {kRoot, "lpc-set-counter:n2:x:5", "error Attempt to set invalid counter value"},
        {kRoot, "lpc-set-counter:n2:9999999999", "error Attempt to set invalid counter value"},
        {kRoot, "lpc-get-counter:n2", "ok 3"},
        {kRoot, "lpc-set-counter:n2: 12", "ok 12"},
        {kRoot, "lpc-set-counter:n3:12ab", "ok 12"},
        {kRoot, "lpc-set-counter:n4:2147483647", "ok 2147483647"},
        {kRoot, "lpc-inc-counter:n4:1", "error Invalid increment value for counter"},
        {kRoot, "lpc-inc-counter:n4:x", "error Invalid increment value for counter"},
        {kRoot, "lpc-get-counter:n4", "ok 2147483647"},
        // At most 10 characters of the number are read.
        {kRoot, "lpc-set-counter:n4:-999999999", "ok -999999999"},
        {kRoot, "lpc-inc-counter:n4:-999999999", "ok -1999999998"},
        {kRoot, "lpc-inc-counter:n4:-999999999", "error Invalid increment value for counter"},
        {kRoot, "lpc-get-counter:n4", "ok -1999999998"},
        {kRoot, "lpc-set-counter:n5:12345678901", "ok 1234567890"},
        // Root processes only.
        {kNobody, "lpc-get-counter:n1", "error " + kSuperuser},
        {kNobody, "lpc-inc-counter:n1:1", "error " + kSuperuser},
        {kNoEntry, "lpc-set-counter:n1:5", "error " + kSuperuser},
        {kRoot, "lpc-get-counter:n1", "ok 1"},
    };
    // Each case spawns its own child through Lpc, and the order of the array matters.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.caller) + " " + c.request);
        EXPECT_EQ(Lpc(c.caller, c.request), c.expected);
    }
}

TEST_F(LocalSessionTest, PasswordDates)
{
    // "alice<TAB>expiry<TAB>last change<TAB>password expiry..."
    std::istringstream terse(lab->KadminLocal(std::string("getprinc -terse ") + DirectoryLab::kUser));
    std::string line;
    std::vector<std::string> fields;
    // Both the quoted and the unquoted forms of the principal at the start of a line are matched,
    // and the line's tab-separated fields are collected.
    while (std::getline(terse, line))
        if (line.rfind(std::string("\"") + DirectoryLab::kUser + "@", 0) == 0 ||
            line.rfind(std::string(DirectoryLab::kUser) + "@", 0) == 0) {
            std::istringstream split(line);
            for (std::string field; std::getline(split, field, '\t');)
                fields.push_back(field);
        }
    // Fields 2 and 3 are used below, so at least four are needed; on failure the whole listing is
    // printed.
    ASSERT_GE(fields.size(), 4u) << lab->KadminLocal(std::string("getprinc -terse ") + DirectoryLab::kUser);
    // The answer echoes the name or uid asked for, then the two dates; asking by uid 2501 expects
    // kUser's dates.
    const std::string dates = std::string(DirectoryLab::kUser) + ":" + fields[2] + ":" + fields[3];
    struct Case {
        uid_t caller;
        std::string request;
        std::string expected;
    } cases[] = {
        {kNobody, std::string("lpc-user-spwd:") + DirectoryLab::kUser, "ok " + dates},
        {kNoEntry, std::string("lpc-user-spwd:") + DirectoryLab::kUser, "ok " + dates},
        {kRoot, "lpc-user-spwd:2501", "ok 2501:" + fields[2] + ":" + fields[3]},
        {kNobody, "lpc-user-spwd:1001", "error Object user with ID 1001 not found."},
        {kNobody, "lpc-user-spwd:nosuch", "error Object user 'nosuch' not found."},
        {kNobody, std::string("lpc-user-spwd:") + DirectoryLab::kHiddenPrincipal,
         "error Failed to get Kerberos principal info. Insufficient access for nuvd."},
        // Neither holder is the user asked for.
        {kNobody, "lpc-user-spwd:twin", "error Multiple users with the same name or uid 'twin'."},
        {kRoot, "lpc-user-spwd:47106", "error Multiple users with the same name or uid '47106'."},
    };
    // The daemon's log is shown on a mismatch, since the Kerberos errors are logged there.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.caller) + " " + c.request);
        EXPECT_EQ(Lpc(c.caller, c.request), c.expected) << DaemonLog();
    }
}

// What a command sees of its caller, and which commands it gets to run.
TEST_F(LocalSessionTest, CallersAndTheirCommands)
{
    // The expected answers carry the caller's name after the first colon and the arguments after
    // it, with an empty name for a uid without an entry. lpc-probe-0 is forbidden through
    // RPC_RESTRICTED, and an RPC command name is unknown as a local one.
    struct Case {
        uid_t caller;
        const char* request;
        std::string expected;
    } cases[] = {
        {kRoot, "lpc-probe-4", "ok 4:root:"},
        // A command that neither succeeds nor fails gets no success: not
        // that of the call before.
        {kRoot, "lpc-probe-idle", "error "},
        {kRoot, "lpc-probe-1:a:b", "ok 4:root:a:b"},
        {kNobody, "lpc-probe-2:", "ok 2:nobody:"},
        {kNoEntry, "lpc-probe-1", "ok 1::"},
        {kNoEntry, "lpc-probe-2", "error " + kNotAllowed},
        {kLongEntry, "lpc-probe-2", "ok 2:" + kLongName + ":"},
        {kRoot, "lpc-probe-3",
         "error ACCESS DENIED: Insufficient access. The user should have administrator privilege."},
        {kRoot, "lpc-probe-7", "error ACCESS DENIED: RPC command 'lpc-probe-7' is forbidden"},
        {kRoot, "lpc-probe-0", "error ACCESS DENIED: RPC command 'lpc-probe-0' is forbidden"},
        {kRoot, "rpc-status", "error Unknown LPC command 'rpc-status'"},
        {kRoot, "other", "error Unknown LPC command 'other'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.caller) + " " + c.request);
        EXPECT_EQ(Lpc(c.caller, c.request), c.expected);
    }
}

TEST_F(LocalSessionTest, RawFrames)
{
    // This is the answer expected for every refused raw frame.
    const std::string refused = "0 " + kInvalid;
    // 16384 announced bytes are refused without waiting for them, while 16383 are read and passed
    // on, so the bound lies between. Of two requests in one connection only the first is run. A
    // version other than the client's is answered, and its header fields are echoed.
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"an RPC request", Frame(rmRequest, "lpc-get-counter:r", 17), refused},
        {"no body", Frame(rmLocalRequest, "", 0), refused},
        {"another magic", Frame(rmLocalRequest, "lpc-get-counter:r", 17, "NUVRPC02"), refused},
        // Not read: the answer comes at once, not at the deadline.
        {"16384 bytes announced", Frame(rmLocalRequest, "lpc-get-c", 16384), refused},
        {"16383 bytes", Request(std::string(16383, 'x')),
         "0 Unknown LPC command '" + std::string(16383, 'x') + "'"},
        {"bytes after the request", Request("lpc-inc-counter:raw:4") + Request("lpc-inc-counter:raw:4"),
         "49 4"},
        {"version 7", nuvtest::RpcHeader(rmLocalRequest, 19, "NUVRPC01", 7) + "lpc-get-counter:raw",
         "version 7 reserved 00000000 49 4"},
        {"version 77 and reserved bytes",
         nuvtest::RpcHeader(rmLocalRequest, 19, "NUVRPC01", 77).replace(12, 4, "\x05\x06\x07\x08") +
             "lpc-get-counter:raw",
         "version 77 reserved 05060708 49 4"},
        {"version 77 refused",
         nuvtest::RpcHeader(rmLocalRequest, 0, "NUVRPC01", 77).replace(12, 4, "\x05\x06\x07\x08"),
         "version 77 reserved 05060708 " + refused},
    };
    // Each case gets a fresh connection; the answer must come within kCallDeadline, and the
    // connection must then be closed, with no second answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Caller caller;
        ASSERT_TRUE(caller.connected());
        caller.Send(c.bytes);
        double took = Seconds([&] { EXPECT_EQ(caller.Answer(), c.expected); });
        EXPECT_LT(took, kCallDeadline);
        EXPECT_EQ(caller.Answer(), "closed") << "one answer per connection";
    }
    // A counter of 4 shows that the second request in "bytes after the request" was never run.
    EXPECT_EQ(Lpc(kRoot, "lpc-get-counter:raw"), "ok 4");
}

// Callers that are slow get their deadline, and those behind them are
// served at once, not after it.
TEST_F(LocalSessionTest, SlowCallersAndCallersThatGo)
{
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"silent", ""},
        {"half a header", Request("lpc-get-counter:s").substr(0, 10)},
        {"half a body", Request("lpc-get-counter:s").substr(0, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The slow caller connects first, so the daemon has it before next; next is expected to be
        // answered within the deadline all the same.
        Caller slow;
        slow.Send(c.bytes);
        Caller next;
        next.Send(Request("lpc-get-counter:s"));
        // Counter s was never changed, so the answer is 0.
        double took = Seconds([&] { EXPECT_EQ(next.Answer(), "49 0"); });
        EXPECT_LT(took, kCallDeadline);
        // took now also holds the wait for the slow caller's refusal, which comes only at its
        // deadline, so the total must lie above 1 second and below the deadline plus a scaled 1.5
        // seconds.
        took += Seconds([&] { EXPECT_EQ(slow.Answer(), "0 " + kInvalid); });
        EXPECT_GT(took, 1.0);
        EXPECT_LT(took, kCallDeadline + nuvtest::Scaled(1.5));
    }

    // The answer finds nobody: a Warning, and the next caller is served.
    {
        // The probe's argument keeps the daemon busy long enough for the caller to close first, so
        // writing the answer fails.
        Caller gone;
        gone.Send(Request("lpc-probe-1:300"));
        gone.Close();
    }
    // Here the daemon has to stay up and serve the next caller after the failed write.
    EXPECT_EQ(Lpc(kRoot, "lpc-get-counter:s"), "ok 0");
    // The log is polled, since the warning may be written after the call above returns.
    EXPECT_TRUE(nuvtest::WaitUntil([] { return DaemonLog().find("Socket error(32)") != std::string::npos; },
                                   nuvtest::kBusyMachineSeconds))
        << DaemonLog();
}

// Any local user may connect: one that keeps connections open and silent
// holds up no other caller, and beyond its bound its connections are
// closed at once.
TEST_F(LocalSessionTest, SilentConnectionsOfOneUserHoldUpNobody)
{
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child becomes nobody and opens 10 connections that send nothing.
    if (holder == 0) {
        close(report[0]);
        Become(kNobody);
        std::vector<std::unique_ptr<Caller>> silent;
        for (int i = 0; i < 10; ++i)
            silent.push_back(std::make_unique<Caller>());
        // Those beyond the bound, taken last, are closed at once; the
        // others wait for their deadline, then get an answer.
        int closed = 0;
        // Connections 9 and 8 get up to 10 seconds and are expected to be closed; 7 to 0 are only
        // checked without waiting and are expected to be still open, so the count is 2.
        for (int i = 9; i >= 0; --i)
            closed += silent[i]->Answer(i >= 8 ? 10 : 0) == "closed";
        const std::string text = std::to_string(closed) + "\n";
        if (write(report[1], text.data(), text.size()) < 0)
            _exit(1);
        // The child keeps its connections open until the test kills it, so the daemon still holds
        // them while root calls.
        pause();
        _exit(0);
    }
    close(report[1]);
    // The holder is killed and reaped however the test ends, failed ASSERTs included.
    const nuvtest::AtScopeExit stop([holder] {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    });
    char text[16] = "";
    // The read blocks until the child has reported its count.
    ASSERT_GT(read(report[0], text, sizeof text - 1), 0);
    close(report[0]);
    EXPECT_EQ(std::string(text), "2\n") << "the connections beyond the bound of 8";
    // Root's call is expected to be answered within the deadline while nobody's 8 connections
    // still wait.
    const double took = Seconds([&] { EXPECT_EQ(Lpc(kRoot, "lpc-get-counter:held"), "ok 0"); });
    EXPECT_LT(took, kCallDeadline);
    EXPECT_THAT(DaemonLog(), HasSubstr("Local caller uid 65534 has too many calls waiting: refused."));
}

TEST_F(LocalSessionTest, QueuedCallsAreAnsweredInOrder)
{
    Caller busy;
    // The probe's argument keeps the daemon busy, so the five calls below queue behind it.
    busy.Send(Request("lpc-probe-1:400"));
    std::vector<std::unique_ptr<Caller>> queued;
    for (int i = 0; i < 5; ++i) {
        queued.push_back(std::make_unique<Caller>());
        queued.back()->Send(Request("lpc-inc-counter:order:1"));
    }
    EXPECT_EQ(busy.Answer(), "49 4:root:400");
    // The queued calls are answered in the order they connected, so each sees the counter one
    // higher: 1 to 5.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(queued[i]->Answer(), "49 " + std::to_string(i + 1)) << i;
}

// The counters of local calls as domain administrators read them.
TEST_F(LocalSessionTest, CountersThroughRpcStatistics)
{
    std::shared_ptr<INUVRpcConnection> connection;
    ASSERT_EQ(ConnectAs(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword, connection), "") << DaemonLog();
    // Each call of this lambda runs rpc-statistics and returns its named results.
    const auto statistics = [&] {
        nuv_rpc_request request;
        request.name = "rpc-statistics";
        EXPECT_EQ(Call(*connection, request), "");
        return request.results;
    };
    const auto before = statistics();
    // 11 commands are expected: 4 of the plug-in and 7 probes.
    EXPECT_EQ(before.find("Local commands")->second, "11") << "4 of the plug-in, 7 probes";
    EXPECT_EQ(Lpc(kRoot, "lpc-get-counter:st"), "ok 0");
    EXPECT_EQ(Lpc(kRoot, "lpc-set-counter:st:x"), "error Attempt to set invalid counter value");
    EXPECT_EQ(Lpc(kRoot, "nothing"), "error Unknown LPC command 'nothing'");
    const auto after = statistics();
    const auto delta = [&](const char* name) {
        return std::stol(after.find(name)->second) - std::stol(before.find(name)->second);
    };
    // Of the three requests, all count as requests; the two known commands count as calls, the
    // unknown one not; the invalid value and the unknown command count as errors: 3, 2, 2.
    EXPECT_EQ(delta("Local requests"), 3);
    EXPECT_EQ(delta("Local calls"), 2);
    EXPECT_EQ(delta("Local errors"), 2);
    // No call is left queued afterwards.
    EXPECT_EQ(after.find("Local queue size")->second, "0");
}

TEST_F(LocalSessionTest, ThePlugInsRpcCommands)
{
    std::shared_ptr<INUVRpcConnection> connection;
    ASSERT_EQ(ConnectAs(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword, connection), "") << DaemonLog();
    nuv_rpc_request status;
    status.name = "rpc-status";
    ASSERT_EQ(Call(*connection, status), "") << DaemonLog();
    EXPECT_EQ(status.resByName("host"), DirectoryLab::kServer);
    EXPECT_EQ(status.resByName("role"), "PDC");

    nuv_rpc_request list;
    list.name = "rpc-list";
    ASSERT_EQ(Call(*connection, list), "");
    std::vector<std::string> commands;
    // Each "cmd" result is "<name>=<description>", and the name before the '=' is kept.
    for (auto range = list.results.equal_range("cmd"); range.first != range.second; ++range.first)
        commands.push_back(range.first->second.substr(0, range.first->second.find('=')));
    // The expected order is the RPC map, then the local map, each in name order.
    const std::vector<std::string> expected = {
        // The RPC map, then the local map, each in name order.
        "probe-0", "probe-1", "probe-2", "probe-3", "probe-4", "probe-7", "rpc-auth", "rpc-creds",
        "rpc-execute", "rpc-handshake", "rpc-hgroup-mod", "rpc-host-set", "rpc-list",
        "rpc-princ-get", "rpc-princ-list", "rpc-remove-object", "rpc-service-add",
        "rpc-statistics", "rpc-status",
        "lpc-get-counter", "lpc-inc-counter", "lpc-probe-0", "lpc-probe-1", "lpc-probe-2",
        "lpc-probe-3", "lpc-probe-4", "lpc-probe-7", "lpc-probe-idle", "lpc-set-counter",
        "lpc-user-spwd"};
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(list.results.count("cmd"), expected.size());
    // Each command comes as a result of its own, with no newline-joined list.
    EXPECT_THAT(list.resByName("cmd"), Not(HasSubstr("\n")));
    bool described = false;
    for (auto range = list.results.equal_range("cmd"); range.first != range.second; ++range.first)
        described |= range.first->second == "rpc-list=RPC command list ()->(cmd...)";
    EXPECT_TRUE(described);

    nuv_rpc_request echo;
    echo.name = "rpc-execute";
    echo.addArg("cmd", "/bin/echo");
    echo.addArg("params", "a b");
    ASSERT_EQ(Call(*connection, echo), "");
    // The echo's output comes back as one result with an empty name.
    EXPECT_EQ(echo.results, (nuv_rpc_request::values{{"", "a b"}}));

    nuv_rpc_request failing;
    failing.name = "rpc-execute";
    failing.addArg("cmd", "/bin/false");
    failing.addArg("params", "secret-word-in-params");
    // A failing program still gives a handled request, with no results; the failure shows only in
    // the daemon's log.
    ASSERT_EQ(Call(*connection, failing), "") << "the command still succeeds";
    EXPECT_TRUE(failing.results.empty());
    // The log is expected to name the program and its exit status, but never its parameters.
    EXPECT_TRUE(nuvtest::WaitUntil([] {
        return DaemonLog().find("Failed to execute command '/bin/false': 1.") != std::string::npos;
    }, nuvtest::kBusyMachineSeconds)) << DaemonLog();
    EXPECT_THAT(DaemonLog(), Not(HasSubstr("secret-word-in-params")));
}

TEST_F(LocalSessionTest, RpcCommandsForUsersWithoutAdministration)
{
    struct Case {
        const char* user;
        std::string status; // of "rpc-status"
    } cases[] = {
        {"capuser", ""},
        {"nocap", kNotAllowed},
    };
    // Each user connects with its own ticket; rpc-list and rpc-execute are refused with kSuperuser
    // to both users, while rpc-status depends on the capability.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        std::shared_ptr<INUVRpcConnection> connection;
        ASSERT_EQ(ConnectAs(c.user, std::string(c.user) + "-pw", connection), "") << DaemonLog();
        nuv_rpc_request status;
        status.name = "rpc-status";
        EXPECT_EQ(Call(*connection, status), c.status);
        for (const char* name : {"rpc-list", "rpc-execute"}) {
            nuv_rpc_request request;
            request.name = name;
            request.addArg("cmd", "/bin/true");
            EXPECT_EQ(Call(*connection, request), kSuperuser) << name;
        }
    }
}

// Stopping with calls queued: answered while the directory is within
// reach (the connection marker), else their callers are let go at once.
TEST_F(LocalSessionTest, StopWithCallsQueued)
{
    for (const bool marker : {true, false}) {
        SCOPED_TRACE(marker ? "with the marker" : "without the marker");
        // The previous pass stopped the daemon, so each pass starts a new one.
        if (!s_daemon)
            StartDaemon();
        ASSERT_TRUE(s_daemon->answers()) << DaemonLog();
        if (marker)
            nuvtest::WriteFile(kMarker, "");
        else
            fs::remove(kMarker);
        Caller busy;
        // The probe keeps the daemon busy, so the three calls below are still queued when the
        // signal comes.
        busy.Send(Request("lpc-probe-1:500"));
        std::vector<std::unique_ptr<Caller>> queued;
        for (int i = 0; i < 3; ++i) {
            queued.push_back(std::make_unique<Caller>());
            queued.back()->Send(Request("lpc-inc-counter:stop:1"));
        }
        // The loop queues them before it sees the signal.
        std::this_thread::sleep_for(nuvtest::Scaled(std::chrono::milliseconds(100)));
        // SIGTERM is sent only after the sleep above, so that the loop has queued the calls first.
        kill(s_daemon->pid(), SIGTERM);
        // The call in progress is answered in both passes.
        EXPECT_EQ(busy.Answer(), "49 4:root:500");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(queued[i]->Answer(), marker ? "49 " + std::to_string(i + 1) : "closed") << i;
        s_daemon->Stop(0);
        // Once stopped, the daemon is dropped, so the next pass or the next test's SetUp starts a
        // new one.
        StopDaemon();
    }
    // The marker is removed so that later tests find none.
    fs::remove(kMarker);
}

} // namespace
