/*
 * Tests of the RPC framing helpers, the request type, body encoding and decoding, the C local call
 * and broadcasts sent through the core. Each string on the wire is an 8-byte length followed by
 * its bytes, and one of two limits applies to it: small, or large for values under names that
 * start with "_". The local call cases start a TestLocalDaemon that answers with a prepared frame
 * and records what it received, then check the result, errno, the reply buffer and the error text.
 * The broadcast cases register a TestRpc under the core and capture what is logged to stderr.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVRpcWrapper.h"
#include "NUVCore.h"
#include "NUVException.h"
#include "NUVRpcUtils.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "Sandbox.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::ErrorOf;
using nuvtest::StderrOf;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The 8 bytes of n as they lie in memory, which is the length prefix the framing writes on this
// host; on a little-endian host Size8(3) is "\x03" followed by seven zero bytes.
std::string Size8(uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }

} // namespace

TEST(RpcFraming, SendStrHonoursBothLimits)
{
    struct Case {
        size_t length;
        bool small;
        bool fits;
    };
    // Each limit excludes its own value: in small mode 16383 bytes fit and 16384 are refused,
    // while large mode takes 16384 bytes and refuses 1048576.
    const Case cases[] = {
        {0, true, true},           {16383, true, true},          {16384, true, false},
        {16384, false, true},      {1048575, false, true},       {1048576, false, false},
    };
    for (const Case& c : cases) {
        const std::string text(c.length, 'x');
        std::ostringstream out;
        const std::string error = ErrorOf([&] { send_str(out, text, c.small); });
        if (c.fits) {
            EXPECT_EQ(error, "") << c.length;
            EXPECT_EQ(out.str(), Size8(c.length) + text) << c.length;
        } else {
            EXPECT_EQ(error, "Check error RPC string limit exceeded.") << c.length;
            // The length is checked before anything is written, so a refused string leaves no
            // stray length prefix in the stream.
            EXPECT_EQ(out.str(), "") << "nothing is written at the limit " << c.length;
        }
    }
}

TEST(RpcFraming, ReadStrRefusesLimitsAndShortInput)
{
    struct Case {
        const char* what;
        std::string input;
        bool small;
        std::string expected; // the string read, or the error's text
        bool fails;
    };
    // A length of UINT64_MAX must be refused by the limit check rather than acted on; a 3-byte
    // prefix, or no input at all, counts as truncation rather than as a limit error.
    const Case cases[] = {
        {"empty string", Size8(0), true, "", false},
        {"largest small string", Size8(16383) + std::string(16383, 's'), true,
         std::string(16383, 's'), false},
        {"small limit", Size8(16384) + std::string(16384, 's'), true,
         "RPC string limit exceeded.", true},
        {"large string", Size8(16384) + std::string(16384, 'l'), false, std::string(16384, 'l'),
         false},
        {"large limit", Size8(1048576), false, "RPC string limit exceeded.", true},
        {"length the peer made up", Size8(UINT64_MAX), false, "RPC string limit exceeded.", true},
        {"body cut short", Size8(10) + "12345", true, "RPC string is truncated.", true},
        {"length cut short", std::string("\x05\0\0", 3), true, "RPC string is truncated.", true},
        {"nothing at all", "", true, "RPC string is truncated.", true},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        // Starts with other text so that the cases can show that a failed read leaves the target
        // unchanged.
        std::string s = "previous";
        const std::string error = ErrorOf([&] { read_str(in, s, c.small); });
        if (c.fails) {
            EXPECT_THAT(error, HasSubstr(c.expected)) << c.what;
            EXPECT_EQ(s, "previous") << c.what << ": a failed read keeps the old text";
        } else {
            EXPECT_EQ(error, "") << c.what;
            EXPECT_EQ(s, c.expected) << c.what;
        }
    }
}

TEST(RpcFraming, LimitErrorConsumesOnlyTheLength)
{
    std::istringstream in(Size8(16384) + "body");
    std::string s;
    EXPECT_THROW(read_str(in, s, true), ENUVCheckError);
    // Only the 8-byte length has been read when the limit is refused; the four body bytes are
    // still in the stream.
    EXPECT_EQ(in.tellg(), 8);
}

// A body's pairs as the RPC module and the daemon frame them: the value of a
// name beginning with "_" is a large string.
TEST(RpcFraming, UnderscoreNamesCarryLargeValues)
{
    const std::string value(100000, 'v');
    // The name is copied so that name[0] can pick the limit. "_body" may carry the 100000-byte
    // value, but "body" must already be refused when it is sent.
    for (const std::string name : {"_body", "body"}) {
        std::ostringstream out;
        const std::string error = ErrorOf([&] {
            send_str(out, name, true);
            // The value's limit follows from the name's first character, the same rule the reader
            // applies below.
            send_str(out, value, name[0] != '_');
        });
        if (name == "body") {
            EXPECT_THAT(error, HasSubstr("RPC string limit exceeded."));
            continue;
        }
        ASSERT_EQ(error, "");
        std::istringstream in(out.str());
        std::string readName, readValue;
        read_str(in, readName, true);
        read_str(in, readValue, readName[0] != '_');
        EXPECT_EQ(readName, name);
        EXPECT_EQ(readValue, value);
        // The same bytes are refused by a reader that expects a small value.
        std::istringstream strict(out.str());
        read_str(strict, readName, true);
        // The length 100000 is over the small limit, so a reader that ignores the "_" rule throws
        // on these same bytes.
        EXPECT_THROW(read_str(strict, readValue, true), ENUVCheckError);
    }
}

TEST(RpcFraming, SizesAreEightRawBytes)
{
    std::ostringstream out;
    send_size(out, 0x0102030405060708UL);
    // The least significant byte comes first: 0x0102030405060708 is written as 08 07 ... 01.
    EXPECT_EQ(out.str(), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));

    // Two trailing bytes make the second read_size short, so it must set the stream's fail bit and
    // leave n as it was.
    std::istringstream in(out.str() + "\x01\x02");
    unsigned long n = 0;
    read_size(in, n);
    EXPECT_EQ(n, 0x0102030405060708UL);
    read_size(in, n);
    EXPECT_EQ(n, 0x0102030405060708UL) << "a short read leaves the value";
    EXPECT_TRUE(in.fail());
}

TEST(RpcFraming, MessageTypeNames)
{
    // Only the listed codes have their own names; 65, one above the broadcast type, and 7 fall
    // back to the generic name.
    const std::pair<unsigned short, const char*> cases[] = {
        {0, "RPC error message"},   {16, "RPC request"},    {17, "encrypted RPC request"},
        {32, "RPC response"},       {33, "encrypted RPC response"},
        {48, "Local request"},      {49, "Local response"}, {64, "Broadcast message"},
        {65, "unknown RPC message"}, {7, "unknown RPC message"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(rpcmsgtype2str(c.first), c.second) << c.first;
}

TEST(RpcRequest, NamedValuesKeepTheirOrder)
{
    // Duplicate names are kept. Arguments and results are separate lists, argByName and resByName
    // return the first value added, and a missing name gives "".
    nuv_rpc_request request;
    request.name = "rpc-user-set";
    request.addArg("user", "alice");
    request.addArg("attr", "first");
    request.addArg("attr", "second");
    request.addRes("uid", "1001");
    request.addRes("uid", "1002");

    EXPECT_EQ(request.argByName("attr"), "first");
    EXPECT_EQ(request.argByName("none"), "");
    EXPECT_EQ(request.resByName("uid"), "1001");
    EXPECT_TRUE(request.resExists("uid"));
    EXPECT_FALSE(request.resExists("user")) << "an argument is no result";
    EXPECT_TRUE(request.argExists("user"));
    EXPECT_FALSE(request.argExists("uid"));

    request.state = rsHandled;
    EXPECT_TRUE(request.good());
    request.setError("denied");
    EXPECT_EQ(request.state, rsFailed);
    EXPECT_FALSE(request.good());

    // clear drops only the pairs; name, error and state survive it, as the checks below show.
    request.clear();
    EXPECT_TRUE(request.args.empty());
    EXPECT_TRUE(request.results.empty());
    EXPECT_EQ(request.name, "rpc-user-set");
    EXPECT_EQ(request.error, "denied");
    EXPECT_EQ(request.state, rsFailed);
}

// The body layout: the name, the pair count, then each pair's name and
// value, each string its u64 length and its bytes; pairs in name order,
// equal names in the order added.
TEST(RpcBody, Layout)
{
    nuv_rpc_request::values pairs;
    pairs.emplace("b", "2");
    pairs.emplace("a", "x");
    pairs.emplace("a", "");
    // Three pairs give a count of 3. The two "a" pairs keep the order in which they were added
    // ("x" before ""), and "b" follows them.
    const std::string expected = Size8(7) + "rpc-get" + Size8(3) + Size8(1) + "a" + Size8(1) +
                                 "x" + Size8(1) + "a" + Size8(0) + Size8(1) + "b" + Size8(1) + "2";
    EXPECT_EQ(EncodeRpcBody("rpc-get", pairs), expected);
    // An empty name with no pairs encodes as two zero lengths, 16 bytes in all.
    EXPECT_EQ(EncodeRpcBody("", {}), Size8(0) + Size8(0));

    std::string name;
    nuv_rpc_request::values back;
    // Bytes after the last pair are ignored by the decoder.
    DecodeRpcBody(expected + "trailing bytes", name, back);
    EXPECT_EQ(name, "rpc-get");
    EXPECT_EQ(back, pairs);
}

TEST(RpcBody, RefusedBodies)
{
    // Strings exactly at each limit: big must be refused as an ordinary value, and large must be
    // refused even under an "_" name.
    const std::string big(NUV_RPC_SMALL_LIMIT, 'v');
    const std::string large(NUV_RPC_LARGE_LIMIT, 'v');
    // The name length, the name "n" and a pair count of 1; each case then appends a single pair.
    const std::string head = Size8(1) + "n" + Size8(1);
    struct Case {
        const char* what;
        std::string body;
        const char* error;
    } cases[] = {
        {"empty body", "", "RPC string is truncated."},
        {"no count", Size8(1) + "n", "RPC Protocol error."},
        {"count over what follows", Size8(1) + "n" + Size8(2) + Size8(0) + Size8(0),
         "RPC Protocol error."},
        {"count 2^64-1 in 20 bytes", Size8(1) + "n" + Size8(UINT64_MAX) + "abc",
         "RPC Protocol error."},
        {"pair cut short", head + Size8(1) + "a" + Size8(5) + "ab", "RPC string is truncated."},
        {"small value at its limit", head + Size8(1) + "a" + Size8(big.size()) + big,
         "Check error RPC string limit exceeded."},
        {"large value at its limit", head + Size8(2) + "_a" + Size8(large.size()) + large,
         "Check error RPC string limit exceeded."},
        {"name length 2^63", Size8(1ULL << 63) + "n", "Check error RPC string limit exceeded."},
    };
    // A count that the remaining bytes cannot hold is a protocol error rather than a truncation.
    // Count 2 followed by only 16 bytes, enough for one pair of empty strings, is refused, and so
    // is 2^64-1 followed by 3 bytes.
    for (const Case& c : cases) {
        std::string name;
        nuv_rpc_request::values pairs;
        EXPECT_EQ(ErrorOf([&] { DecodeRpcBody(c.body, name, pairs); }), c.error) << c.what;
    }

    // Just under the limits, and the large limit only under "_".
    nuv_rpc_request::values pairs;
    // One byte under the small limit fits a plain name, and the full small length fits under "_a",
    // where the large limit applies.
    pairs.emplace("a", big.substr(1));
    pairs.emplace("_a", big);
    std::string name;
    nuv_rpc_request::values back;
    DecodeRpcBody(EncodeRpcBody("n", pairs), name, back);
    EXPECT_EQ(back, pairs);
    pairs.emplace("b", big);
    // The limit is also enforced when encoding: a plain value of the small limit's length makes
    // EncodeRpcBody throw.
    EXPECT_EQ(ErrorOf([&] { EncodeRpcBody("n", pairs); }), "Check error RPC string limit exceeded.");
}

namespace {

// The request text sent in every local call case; the daemon should receive it framed as type 48.
const char* const kRequest = "lpc-get-counter:abc";

using nuvtest::kLocalSocketPath;
using nuvtest::RpcFrame;
using nuvtest::RpcHeader;
using nuvtest::TestLocalDaemon;

} // namespace

TEST(LocalCall, RefusesNullArguments)
{
    char reply[4];
    char* text = nullptr;
    errno = 0;
    // A null request, or a null reply buffer, gives -1 and EINVAL with no daemon running, so these
    // arguments are checked before any connection is made.
    EXPECT_EQ(nuv_lpc_call(nullptr, reply, sizeof reply, &text), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(nuv_lpc_call(kRequest, nullptr, 0, &text), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(LocalCall, AnswersOfTheDaemon)
{
    NUV_REQUIRE_SANDBOX();
    const std::string twenty = "0123456789abcdefghij";
    struct Case {
        const char* what;
        std::string answer;
        size_t replySize;
        bool wantText;
        int result;
        int error;           // errno when the result is -1
        std::string reply;   // the reply bytes written
        const char* text;    // the error text handed out, or null
    };
    // On success the result is the reply's length. Type 0 carries error text, which gives EPROTO;
    // a bad type, magic or version also gives EPROTO; a short header, body or error text gives
    // EIO. When a reply is cut short, the bytes that did arrive have already been written to the
    // buffer.
    const Case cases[] = {
        {"reply that fits exactly", RpcFrame(49, twenty), 20, true, 20, 0, twenty, nullptr},
        {"reply larger than the buffer", RpcFrame(49, twenty), 16, true, -1, EMSGSIZE, "", nullptr},
        {"empty reply", RpcFrame(49, ""), 16, true, 0, 0, "", nullptr},
        {"error text", RpcFrame(0, "bad"), 16, true, -1, EPROTO, "", "bad"},
        {"error text not wanted", RpcFrame(0, "bad"), 16, false, -1, EPROTO, "", nullptr},
        {"empty error text", RpcFrame(0, ""), 16, true, -1, EPROTO, "", ""},
        {"error text at the string limit", RpcFrame(0, std::string(16384, 'e')), 16, true, -1,
         EPROTO, "", nullptr},
        {"error length that would wrap", RpcHeader(0, UINT64_MAX), 16, true, -1, EPROTO, "",
         nullptr},
        {"remote response type", RpcFrame(32, "x"), 16, true, -1, EPROTO, "", nullptr},
        {"wrong magic", RpcHeader(49, 2, "NUVRPC02") + "ok", 16, true, -1, EPROTO, "", nullptr},
        {"wrong version", RpcHeader(49, 2, "NUVRPC01", 101) + "ok", 16, true, -1, EPROTO, "",
         nullptr},
        {"header cut short", RpcFrame(49, "ok").substr(0, 10), 16, true, -1, EIO, "", nullptr},
        {"reply cut short", RpcHeader(49, 20) + "01234", 32, true, -1, EIO, "01234", nullptr},
        {"error text cut short", RpcHeader(0, 10) + "bad", 16, true, -1, EIO, "", nullptr},
    };
    for (const Case& c : cases) {
        TestLocalDaemon daemon(c.answer);
        ASSERT_TRUE(daemon.ready()) << std::strerror(errno);
        char reply[40];
        // With the buffer filled with '#', the byte just past the expected reply shows whether the
        // call wrote beyond it.
        std::memset(reply, '#', sizeof reply);
        // A non-null value that only the call can replace: each case expecting no text checks that
        // the call reset it to null, and it is freed only once the call has put an allocation
        // there.
        char* text = reinterpret_cast<char*>(&daemon); // must be reset
        errno = 0;
        const int result = nuv_lpc_call(kRequest, reply, c.replySize, c.wantText ? &text : nullptr);
        const int error = errno;
        EXPECT_EQ(result, c.result) << c.what;
        if (c.result < 0) {
            EXPECT_EQ(error, c.error) << c.what << ": " << std::strerror(error);
        }
        EXPECT_EQ(std::string(reply, c.reply.size()), c.reply) << c.what;
        EXPECT_EQ(reply[c.reply.size()], '#') << c.what << ": nothing beyond the reply";
        if (c.wantText) {
            if (c.text == nullptr)
                EXPECT_EQ(text, nullptr) << c.what;
            else if (text != nullptr)
                EXPECT_STREQ(text, c.text) << c.what;
            else
                ADD_FAILURE() << c.what << ": no error text";
            if (text != reinterpret_cast<char*>(&daemon))
                std::free(text);
        }
        // Whatever the answer, the daemon must have received the request framed as a local
        // request.
        EXPECT_EQ(daemon.received(), RpcFrame(48, kRequest)) << c.what;
    }
}

TEST(LocalCall, NoDaemonListening)
{
    NUV_REQUIRE_SANDBOX();
    mkdir("/var/run/nuv", 0755);
    // With no socket file at the path, the call fails with ENOENT.
    unlink(kLocalSocketPath);
    char reply[8];
    errno = 0;
    EXPECT_EQ(nuv_lpc_call(kRequest, reply, sizeof reply, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // A socket left behind by a daemon that is gone.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kLocalSocketPath);
    // A socket file that is bound but never listened on, so connecting to it must fail with
    // ECONNREFUSED.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    errno = 0;
    EXPECT_EQ(nuv_lpc_call(kRequest, reply, sizeof reply, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    unlink(kLocalSocketPath);
}

TEST(LocalCall, SilentDaemonTimesOut)
{
    NUV_REQUIRE_SANDBOX();
    TestLocalDaemon daemon("", TestLocalDaemon::Silent);
    ASSERT_TRUE(daemon.ready());
    char reply[8];
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(nuv_lpc_call(kRequest, reply, sizeof reply, nullptr), -1);
    EXPECT_EQ(errno, EIO);
    const auto waited = std::chrono::steady_clock::now() - start;
    // A daemon that never answers ends the call with EIO after about five seconds; the upper bound
    // leaves a scaled margin for slow machines.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(5) + nuvtest::Scaled(std::chrono::seconds(3)));
}

TEST(LocalCall, VanishedDaemonRaisesNoSigpipe)
{
    NUV_REQUIRE_SANDBOX();
    TestLocalDaemon daemon("", TestLocalDaemon::HangUp);
    ASSERT_TRUE(daemon.ready());
    // More than a socket buffer holds, so the client is still writing when
    // the daemon hangs up.
    const std::string request = "lpc-get-counter:" + std::string(4 << 20, 'x');
    const int status = nuvtest::RunInChild([&] {
        // With the default action restored, a SIGPIPE raised while writing to the closed socket
        // would kill the child, and WIFSIGNALED below would report it.
        signal(SIGPIPE, SIG_DFL);
        char reply[8];
        errno = 0;
        const int result = nuv_lpc_call(request.c_str(), reply, sizeof reply, nullptr);
        return result == -1 && errno == EIO ? 0 : 1;
    });
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(nuvtest::ExitCode(status), 0);
}

// A C caller cannot catch an exception: with no memory to spare for a copy of
// the request, the call still ends in a result and errno.
TEST(LocalCall, LargeRequestNeedsNoMoreMemory)
{
    NUV_REQUIRE_SANDBOX();
    TestLocalDaemon daemon("", TestLocalDaemon::HangUp);
    ASSERT_TRUE(daemon.ready());
    // A 256 MiB request against a 64 MiB address space: a copy of the request could not be
    // allocated, so the call is expected to end in -1 with EIO and not to throw. The child returns
    // 2 when the cap cannot be set.
    const std::string request = "lpc-get-counter:" + std::string(256u << 20, 'x');
    const int status = nuvtest::RunInChild([&] {
        if (!nuvtest::CapAddressSpace(64ul << 20))
            return 2;
        char reply[8];
        errno = 0;
        const int result = nuv_lpc_call(request.c_str(), reply, sizeof reply, nullptr);
        return result == -1 && errno == EIO ? 0 : 1;
    });
    EXPECT_EQ(nuvtest::ExitCode(status), 0) << "wait status " << status;
}

namespace {

// Stands in for the RPC client module: records the call, answers or fails.
class TestRpc : public INUVRpcWrapper {
public:
    // none answers normally, error throws an ENUVError with a message, and other throws an int,
    // which is not an exception type.
    enum Failure { none, error, other };
    TestRpc(INUVCore& core, Failure failure) : INUVRpcWrapper(core), failure(failure) {}

    int SendBroadcastMessage(const std::string& message, std::list<std::string>* replies,
                             int timeout) override
    {
        sent = message;
        sentTimeout = timeout;
        if (failure == error)
            throw ENUVError("Failed to send broadcast message 'bc-x': Network is unreachable", "");
        if (failure == other)
            throw 7;
        // A reply is added only when the caller passes a list, and the count of entries is
        // returned; without a list the result is 0.
        if (replies != nullptr)
            replies->push_back("dc1.example.org");
        return replies != nullptr ? static_cast<int>(replies->size()) : 0;
    }
    std::shared_ptr<INUVRpcConnection> getConnection() override { return nullptr; }

    Failure failure;
    std::string sent;
    int sentTimeout = -1;
};

class BroadcastTest : public testing::Test {
protected:
    // Colors are off so that the logged text can be matched without terminal escape codes;
    // TearDown turns them back on.
    void SetUp() override { UseTermColors(false); }
    void TearDown() override
    {
        UseTermColors(true);
        RestoreSignalHandlers();
    }

    // Sends and keeps what was logged meanwhile.
    bool Send(const std::string& message, nuv_string_list* replies, int timeout)
    {
        bool sent = false;
        // Whatever the sender writes to stderr during the call is kept in logged for the checks.
        logged = StderrOf([&] { sent = SendBroadcastMessage(core, message, replies, timeout); });
        return sent;
    }

    CNUVCore core;
    std::string logged;
};

TEST_F(BroadcastTest, WithoutTheRpcInterfaceNothingIsSent)
{
    nuv_string_list replies = {"kept"};
    // The core has no RPC interface here, so the call returns false, leaves the caller's list as
    // it was and logs nothing.
    EXPECT_FALSE(Send("bc-check-dc:.example.org", &replies, 0));
    EXPECT_THAT(replies, ElementsAre("kept"));
    EXPECT_EQ(logged, "");
}

TEST_F(BroadcastTest, SendsThroughTheRpcInterface)
{
    const auto rpc = std::make_shared<TestRpc>(core, TestRpc::none);
    core.AddInterface(rpc);
    nuv_string_list replies;
    EXPECT_TRUE(Send("bc-check-dc:.example.org", &replies, 0));
    EXPECT_EQ(rpc->sent, "bc-check-dc:.example.org");
    EXPECT_EQ(rpc->sentTimeout, 0);
    EXPECT_THAT(replies, ElementsAre("dc1.example.org"));

    // A null reply list is allowed, and the timeout reaches the interface unchanged.
    EXPECT_TRUE(Send("bc-invalidate", nullptr, 3));
    EXPECT_EQ(rpc->sent, "bc-invalidate");
    EXPECT_EQ(rpc->sentTimeout, 3);
}

TEST_F(BroadcastTest, FailuresAreLoggedAndReportedAsFalse)
{
    struct Case {
        CNUVInterfacePtr rpc;
        const char* logged;
    };
    const Case cases[] = {
        {std::make_shared<TestRpc>(core, TestRpc::error),
         "Failed to send broadcast message 'bc-x': Network is unreachable"},
        {std::make_shared<TestRpc>(core, TestRpc::other),
         "Unexpected error [0-9]+ in NUVRpcUtils.cpp:[0-9]+ - SendBroadcastMessage\\(\\)"},
        // Another kind of object under the name is not called.
        {std::make_shared<CNUVInterface>("nuv-rpc", core),
         "Interface 'nuv-rpc' is not an RPC interface\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // The previous case's object is removed first, so each case's object is the only one under
        // "nuv-rpc". The plain CNUVInterface case shows that an object under that name is
        // type-checked before it is called.
        core.RemoveInterface("nuv-rpc");
        core.AddInterface(c.rpc);
        EXPECT_FALSE(Send("bc-x", nullptr, 3));
        EXPECT_THAT(logged, HasSubstr("-- ERROR:"));
        EXPECT_THAT(logged, ContainsRegex(c.logged));
    }
}

} // namespace
