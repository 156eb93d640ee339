/*
 * Checks SendBroadcastMessage against a core. Without an RPC interface it returns false and logs
 * nothing. With a TestRpc added, it passes the message and timeout through and fills the reply
 * list. Each failure is logged as an error and reported as false: an ENUVError, a thrown value
 * that is no exception class, or a plain interface under the RPC name. The fixture turns terminal
 * colours off and captures standard error around each send.
 */
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "INUVRpcWrapper.h"
#include "NUVCore.h"
#include "NUVException.h"
#include "NUVSignals.h"
#include "NUVUtils.h"
#include "TestUtils.h"

using namespace NUV;
using nuvtest::StderrOf;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Stands in for the RPC client module: records the call, answers or fails.
class TestRpc : public INUVRpcWrapper {
public:
    // none answers, error throws an ENUVError, and other throws a plain int to reach the catch-all
    // path.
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
        if (replies != nullptr)
            replies->push_back("dc1.example.org");
        // This is the reply count, 1 with a list and 0 with nullptr; the send still counts as sent
        // with nullptr, so success does not rest on this number.
        return replies != nullptr ? static_cast<int>(replies->size()) : 0;
    }
    std::shared_ptr<INUVRpcConnection> getConnection() override { return nullptr; }

    Failure failure;
    std::string sent;
    int sentTimeout = -1;
};

class BroadcastTest : public testing::Test {
protected:
    void SetUp() override { UseTermColors(false); }
    void TearDown() override
    {
        UseTermColors(true);
        // Undoes SetUp's colour switch and puts the signal handlers back, so the next test starts
        // from the process defaults.
        RestoreSignalHandlers();
    }

    // Sends and keeps what was logged meanwhile.
    bool Send(const std::string& message, nuv_string_list* replies, int timeout)
    {
        bool sent = false;
        // StderrOf runs the lambda and returns what it wrote to standard error; sent is set by
        // reference inside it.
        logged = StderrOf([&] { sent = SendBroadcastMessage(core, message, replies, timeout); });
        return sent;
    }

    CNUVCore core;
    std::string logged;
};

TEST_F(BroadcastTest, WithoutTheRpcInterfaceNothingIsSent)
{
    // Starting with "kept" shows that a send that cannot happen leaves the list untouched rather
    // than clearing it.
    nuv_string_list replies = {"kept"};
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
         "Unexpected error [0-9]+ in NUVBroadcast.cpp:[0-9]+ - SendBroadcastMessage\\(\\)"},
        // Another kind of object under the name is not called.
        {std::make_shared<CNUVInterface>("nuv-rpc", core),
         "Interface 'nuv-rpc' is not an RPC interface\\."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // Removing "nuv-rpc" first leaves only this case's object under that name.
        core.RemoveInterface("nuv-rpc");
        core.AddInterface(c.rpc);
        EXPECT_FALSE(Send("bc-x", nullptr, 3));
        EXPECT_THAT(logged, HasSubstr("-- ERROR:"));
        EXPECT_THAT(logged, ContainsRegex(c.logged));
    }
}

} // namespace
