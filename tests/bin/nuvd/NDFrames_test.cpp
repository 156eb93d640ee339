// What the daemon makes of raw frames and of the server's settings: the
// broadcast decoder with its refusals, the reply it builds, the hosts that
// "bc-get-status" selects, the escaping of peers' texts for the log, and the
// restricted names and the port it takes.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NDFrames.h"
#include "NDRpcSrv.h"
#include "NUVCore.h"
#include "NUVSignals.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

using namespace nuvtest;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Frame type of a broadcast request as RpcFrame and RpcHeader take it; 65 below is the reply type.
constexpr uint16_t kBroadcast = 64;

TEST(BroadcastDecoderTest, TakesTheBodyApartAtTheFirstColon)
{
    struct Case {
        std::string body;
        std::string name;
        bool hasArgument;
        std::string argument;
    };
    // The body splits at its first colon only. No colon means no argument, a trailing colon gives
    // an empty argument, and later colons stay in the argument. NUL bytes count as ordinary
    // characters because lengths are used, not terminators.
    for (const Case& c : std::vector<Case>{
             {"bc-get-status", "bc-get-status", false, ""},
             {"bc-get-status:", "bc-get-status", true, ""},
             {"bc-check-dc:.example.org", "bc-check-dc", true, ".example.org"},
             {"x:a:b", "x", true, "a:b"},
             {":a", "", true, "a"},
             {std::string("a\0b:c\0", 6), std::string("a\0b", 3), true, std::string("c\0", 2)},
         }) {
        SCOPED_TRACE(c.body);
        const std::string datagram = RpcFrame(kBroadcast, c.body);
        const NUV::nuv_broadcast message = NUV::DecodeBroadcast(datagram.data(), datagram.size());
        EXPECT_EQ(message.body, c.body);
        EXPECT_EQ(message.name, c.name);
        EXPECT_EQ(message.hasArgument, c.hasArgument);
        EXPECT_EQ(message.argument, c.argument);
        // The decoder keeps the 24-byte header exactly as it came, for BroadcastReply to echo.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message.header), 24),
                  datagram.substr(0, 24));
    }
}

TEST(BroadcastDecoderTest, RefusesWhatIsNoWholeBroadcastMessage)
{
    const std::string body = "bc-get-status";
    const std::string valid = RpcFrame(kBroadcast, body);
    struct Case {
        const char* what;
        std::string datagram;
        size_t size; // as the socket reported it; 0: the datagram's
    };
    // Each case breaks one rule: a total of at least 24 bytes, the magic, the broadcast type, a
    // header length equal to the bytes after the header, and the 16384-byte ceiling.
    const std::vector<Case> cases = {
        {"nothing", "", 0},
        {"under 24 bytes", valid.substr(0, 23), 0},
        {"a header alone", RpcHeader(kBroadcast, 0), 0},
        {"another magic", RpcHeader(kBroadcast, body.size(), "NUVRPC02") + body, 0},
        {"a reply", RpcFrame(65, body), 0},
        {"length 0 with a body", RpcHeader(kBroadcast, 0) + body, 0},
        {"length one more", RpcHeader(kBroadcast, body.size() + 1) + body, 0},
        {"length one less", RpcHeader(kBroadcast, body.size() - 1) + body, 0},
        {"length 2^64 - 1", RpcHeader(kBroadcast, ~0ULL) + body, 0},
        {"cut by the buffer", valid, valid.size() + 1},
        {"over the limit", RpcFrame(kBroadcast, std::string(16384 - 23, 'x')), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorOfClass<NUV::ENUVError>([&] {
                      NUV::DecodeBroadcast(c.datagram.data(),
                                           c.size != 0 ? c.size : c.datagram.size());
                  }),
                  "Invalid broadcast request.");
    }
    const std::string largest = RpcFrame(kBroadcast, std::string(16384 - 24, 'x'));
    EXPECT_EQ(NUV::DecodeBroadcast(largest.data(), largest.size()).body.size(), 16384u - 24);
    // The version is the sender's business.
    const std::string other = RpcHeader(kBroadcast, body.size(), "NUVRPC01", 7) + body;
    EXPECT_EQ(NUV::DecodeBroadcast(other.data(), other.size()).name, body);
}

TEST(BroadcastDecoderTest, TheReplyKeepsTheHeaderButTypeAndLength)
{
    // Version 77 and a changed byte at offset 12 must survive into the reply, so the reply copies
    // the request's header and replaces only the type, with 65, and the length, with 4 for "host".
    std::string request = RpcHeader(kBroadcast, 13, "NUVRPC01", 77) + "bc-get-status";
    request[12] = 'r';
    const NUV::nuv_broadcast message = NUV::DecodeBroadcast(request.data(), request.size());
    std::string expected = RpcHeader(65, 4, "NUVRPC01", 77) + "host";
    expected[12] = 'r';
    EXPECT_EQ(NUV::BroadcastReply(message.header, "host"), expected);
}

TEST(BroadcastDecoderTest, StatusPatternsAreLiteralText)
{
    struct Case {
        const char* pattern;
        bool selects;
    };
    // Only a leading '^' is special and anchors at the start; without it the text may occur
    // anywhere. '.', '$', '*' and parentheses match themselves, so "(" raises no error and "srv."
    // fails on "srv1".
    for (const Case& c : std::vector<Case>{
             {"", true},
             {"^", true},
             {"^srv", true},
             {"srv", true},
             {"example", true},
             {"^srv1.example.org", true},
             {"^example", false},
             {"^srv1.example.org.", false},
             {"srv.", false},
             {".*", false},
             {"(a+)+$", false},
             {"(", false},
             {"srv1.example.org$", false},
         }) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(NUV::StatusSelects(c.pattern, "srv1.example.org"), c.selects);
    }
}

class ServerSettingsTest : public testing::Test {
protected:
    // ReadServerSettings fills the process-wide _lstRestricted, so each test leaves it empty for
    // the next; the signal handlers are restored as well.
    void TearDown() override
    {
        NUV::_lstRestricted.clear();
        NUV::RestoreSignalHandlers();
    }
    NUV::CNUVCore core;
};

TEST_F(ServerSettingsTest, RestrictedNamesAndThePort)
{
    core.SetSettingsValue("RPC_PORT", "17302");
    EXPECT_EQ(NUV::ReadServerSettings(core), 17302);
    EXPECT_THAT(NUV::_lstRestricted, IsEmpty());

    // The list is split at commas and the spaces around each name are dropped; port 1 shows that
    // the low end is accepted.
    core.SetSettingsValue("RPC_RESTRICTED", "a, b");
    core.SetSettingsValue("RPC_PORT", "1");
    EXPECT_EQ(NUV::ReadServerSettings(core), 1);
    EXPECT_THAT(NUV::_lstRestricted, ElementsAre("a", "b"));

    // Non-numeric, zero, above 65535, negative and empty values all fail with one message quoting
    // the value.
    for (const char* port : {"abc", "0", "65536", "-1", ""}) {
        SCOPED_TRACE(port);
        core.SetSettingsValue("RPC_PORT", port);
        EXPECT_EQ(ErrorOf([&] { NUV::ReadServerSettings(core); }),
                  std::string("Configuration parameter 'RPC_PORT' has invalid value '") + port +
                      "'.");
    }
}

} // namespace
