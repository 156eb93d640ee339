// The local-call queue when nothing serves it: a call offered after the stop
// and calls still queued at the release are closed unanswered, so their
// callers learn at once instead of waiting for an answer that never comes.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <socket++/sockunix.h>

#include "NDRpcSrv.h"
#include "NUVCore.h"
#include "NUVStats.h"
#include "Sandbox.h"
#include "TestUtils.h"

namespace {

using namespace NUV;

// A connected pair: the daemon's end, queued as a stream or as the
// descriptor alone (as the server's loop queues it), and the caller's
// descriptor.
struct Call {
    explicit Call(bool asStream)
    {
        int ends[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        if (asStream)
            stream = new iosockunix(sockbuf::sockdesc(ends[0]));
        else
            daemon = ends[0];
        caller = ends[1];
    }
    ~Call() { close(caller); }
    void QueueTo(CNUVLocalSession& session)
    {
        if (stream != nullptr)
            session.QueueCall(stream);
        else
            session.QueueCall(daemon);
    }
    // The daemon closed its end: the caller reads the end of the stream.
    bool Closed() const
    {
        pollfd ready{caller, POLLIN, 0};
        char byte;
        return poll(&ready, 1, nuvtest::ScaledSeconds(1) * 1000) == 1 &&
               read(caller, &byte, 1) == 0;
    }
    iosockunix* stream = nullptr;
    int daemon = -1;
    int caller = -1;
};

class LocalQueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_SANDBOX();
        INUVStatProvider::GetStatProvider()->Init("NUVD_STATISTICS");
        CNUVDRpcSrv::RegisterCounters();
    }
    void TearDown() override { INUVStatProvider::GetStatProvider()->Destroy(); }

    CNUVCore core;
};

TEST_F(LocalQueueTest, ACallAfterTheStopIsClosed)
{
    for (const bool asStream : {true, false}) {
        CNUVLocalSession session(core);
        ASSERT_TRUE(session.Start());
        session.Terminate(true);
        Call call(asStream);
        call.QueueTo(session);
        EXPECT_TRUE(call.Closed()) << "as a stream: " << asStream;
    }
}

TEST_F(LocalQueueTest, CallsQueuedAtTheReleaseAreClosed)
{
    for (const bool asStream : {true, false}) {
        CNUVLocalSession session(core);
        std::vector<std::unique_ptr<Call>> calls;
        for (int i = 0; i < 3; ++i) {
            calls.push_back(std::make_unique<Call>(asStream));
            calls.back()->QueueTo(session);
        }
        EXPECT_EQ(INUVStatProvider::GetStatProvider()->Get(idx_LocalQueued), 3u);
        session.Release();
        for (const auto& call : calls)
            EXPECT_TRUE(call->Closed()) << "as a stream: " << asStream;
        session.Release(); // a second release finds nothing to do
    }
}

} // namespace
