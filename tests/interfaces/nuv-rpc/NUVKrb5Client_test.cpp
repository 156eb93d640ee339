// The RPC client's Kerberos half against the lab's KDC: the default cache,
// the AP-REQ for the daemon's host, forwarding, and its errors. The exchange
// with the daemon's half is tested with that half (tests/bin/nuvd).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "DirectoryLab.h"
#include "LabKerberos.h"
#include "NUVKrb5Client.h"
#include "NUVKrb5Err.h"
#include "TestUtils.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using NUV::CNUVKrb5Client;
using NUV::ENUVCheckError;
using NUV::ENUVKrb5ClientError;
using nuvtest::DirectoryLab;

// The located form at a step of the client: its message and the step.
void ExpectStepError(const ENUVKrb5ClientError& error, const std::string& text,
                     const std::string& step)
{
    // The line number after the file name varies, so only the start up to the file name and the
    // step name in parentheses at the end are checked.
    EXPECT_THAT(error.msg(), StartsWith("NUV Krb5 client error: " + text + " in NUVKrb5Client.cpp:"));
    EXPECT_THAT(error.msg(), EndsWith("(" + step + ")"));
}

// Each test needs the lab, and tests overwrite KRB5CCNAME for the whole process, so SetUp saves
// the variable and TearDown puts it back as it was.
class Krb5ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        const char* cache = getenv("KRB5CCNAME");
        m_hadCache = cache != nullptr;
        // The value is copied into a string at once because a later setenv may overwrite the
        // buffer that getenv returned.
        m_savedCache = m_hadCache ? cache : "";
    }
    void TearDown() override
    {
        // A variable that was absent is removed rather than set, so the next test again finds no
        // default cache name.
        if (m_hadCache)
            setenv("KRB5CCNAME", m_savedCache.c_str(), 1);
        else
            unsetenv("KRB5CCNAME");
    }
    // A fresh cache of alice's as the default one; returns its name.
    std::string UseAlice(bool forwardable = true)
    {
        // The cache comes from a new kinit as the lab user, so each call gives a cache with only
        // the TGT in it; `forwardable` sets that ticket's flag, which
        // ForwardingNeedsAForwardableTicket depends on.
        const std::string cache = lab->Kinit(lab->kUser, lab->kUserPassword, forwardable);
        setenv("KRB5CCNAME", cache.c_str(), 1);
        return cache;
    }

    DirectoryLab* lab = nullptr;

private:
    bool m_hadCache = false;
    std::string m_savedCache;
};

TEST_F(Krb5ClientTest, InitNeedsACacheWithAPrincipalAndCanBeTriedAgain)
{
    // A file in a directory that does not exist and a memory cache never filled both leave the
    // client with no principal to read, so Init fails at canonicalising it.
    for (const char* missing : {"FILE:/nonexistent/krb5cc", "MEMORY:never-filled"}) {
        SCOPED_TRACE(missing);
        CNUVKrb5Client client;
        setenv("KRB5CCNAME", missing, 1);
        try {
            client.Init();
            ADD_FAILURE() << "no error";
        } catch (const ENUVKrb5ClientError& e) {
            ExpectStepError(e, "Failed to canonnicalize principal '?'.", "Init");
            EXPECT_THAT(e.details(), HasSubstr("No credentials cache found"));
        }
        // Everything was released: the same object starts afresh.
        UseAlice();
        EXPECT_NO_THROW(client.Init());
    }
}

TEST_F(Krb5ClientTest, SecondInitIsRefusedAndKeepsTheFirstContext)
{
    UseAlice();
    CNUVKrb5Client client;
    client.Init();
    // The second Init throws instead of replacing the context; the MakeAuthRequest afterwards
    // shows that the first context still works.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { client.Init(); }),
              "Check error NUV Krb5 Client already initialized.");
    EXPECT_FALSE(client.MakeAuthRequest("nuvd", lab->kServer).empty());
}

TEST_F(Krb5ClientTest, AuthRequestAsksForTheOfficialLowerCaseName)
{
    // The short name, the upper-case full name and the lower-case full name all lead to the one
    // ticket nuvd/dc1.lab.test, so the host is resolved to its canonical name and lowered before
    // the KDC is asked.
    for (const char* host : {"dc1", "DC1.LAB.TEST", "dc1.lab.test"}) {
        SCOPED_TRACE(host);
        // A fresh cache in each round, so the cache holds exactly the TGT and the service ticket
        // of this round.
        const std::string cache = UseAlice();
        CNUVKrb5Client client;
        client.Init();
        EXPECT_FALSE(client.MakeAuthRequest("nuvd", host).empty());
        EXPECT_THAT(nuvtest::ReadCache(cache).servers,
                    ::testing::ElementsAre("krbtgt/LAB.TEST@LAB.TEST", "nuvd/dc1.lab.test@LAB.TEST"));
    }
}

TEST_F(Krb5ClientTest, RefusesWhatCannotWork)
{
    UseAlice();
    CNUVKrb5Client fresh;
    // Before Init the call is refused as a check error, before any Kerberos call is made.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { fresh.MakeAuthRequest("nuvd", "dc1"); }),
              "Check error NUV Krb5 Client isn't initialized.");

    CNUVKrb5Client client;
    client.Init();
    // Empty arguments are refused before the name is looked up.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>(
                  [&] { client.MakeAuthRequest("", "no-such-host.lab.test"); }),
              "Check error Argument is empty for 'MakeAuthRequest'.");
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { client.MakeAuthRequest("nuvd", ""); }),
              "Check error Argument is empty for 'MakeAuthRequest'.");
    // A host that is not empty but does not resolve fails with a plain ENUVError that names the
    // host.
    EXPECT_EQ(nuvtest::ErrorOfClass<NUV::ENUVError>(
                  [&] { client.MakeAuthRequest("nuvd", "no-such-host.lab.test"); }),
              "no-such-host.lab.test: unknown host.");

    // Without a prior MakeAuthRequest there is no session, so even descriptor 0 is refused before
    // it is used.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { client.SetupAuthConn(0); }),
              "Check error NUV Krb5 session isn't established.");
    // There is now a session but no SetupAuthConn, so it is not secured, and forwarding fails with
    // the client's located error at ForwardCreds.
    client.MakeAuthRequest("nuvd", lab->kServer);
    try {
        client.ForwardCreds();
        ADD_FAILURE() << "forwarded before the session was secured";
    } catch (const ENUVKrb5ClientError& e) {
        ExpectStepError(e, "NUV Krb5 session isn't secured. Forwarding impossible.",
                        "ForwardCreds");
    }
}

TEST_F(Krb5ClientTest, ForwardingNeedsAForwardableTicket)
{
    for (const bool forwardable : {true, false}) {
        SCOPED_TRACE(forwardable ? "forwardable" : "not forwardable");
        UseAlice(forwardable);
        CNUVKrb5Client client;
        client.Init();
        client.MakeAuthRequest("nuvd", lab->kServer);
        nuvtest::TcpPair connection;
        // The client end of the TCP pair is what the session is set up on, and after this step the
        // client reports itself secured.
        client.SetupAuthConn(connection.client);
        EXPECT_TRUE(client.isSecured());
        if (forwardable) {
            EXPECT_FALSE(client.ForwardCreds().empty());
            continue;
        }
        try {
            client.ForwardCreds();
            ADD_FAILURE() << "forwarded a ticket that is not forwardable";
        } catch (const ENUVKrb5ClientError& e) {
            ExpectStepError(e, "Error while preparing KRB-CRED message.", "ForwardCreds");
            // The details hold the library's message for the KDC refusing the forwarding option.
            EXPECT_EQ(std::string(e.details()), "KDC can't fulfill requested option");
        }
    }
}

// Destroy keeps the secured flag: the bodies must not go out in the clear.
TEST_F(Krb5ClientTest, AfterDestroyASecuredClientSendsNothing)
{
    UseAlice();
    CNUVKrb5Client client;
    client.Init();
    client.MakeAuthRequest("nuvd", lab->kServer);
    nuvtest::TcpPair connection;
    client.SetupAuthConn(connection.client);
    client.Destroy();
    ASSERT_TRUE(client.isSecured());
    // All three must refuse with the "not established" check; none of them may pass the body
    // through as an unsecured client would.
    for (const auto& step : std::vector<std::function<void()>>{
             [&] { client.encode("secret"); }, [&] { client.decode("secret"); },
             [&] { client.ForwardCreds(); }}) {
        EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>(step),
                  "Check error NUV Krb5 session isn't established.");
    }
}

TEST_F(Krb5ClientTest, UnsecuredBodiesPassUnchanged)
{
    // The 12 bytes include the literal's terminating NUL, so the body starts and ends with a zero
    // byte and also holds 0x01, 0xff and a newline; all of them must come back unchanged.
    const std::string body("\0\x01request\xff\n", 12);
    CNUVKrb5Client client;
    EXPECT_EQ(client.encode(body), body);
    EXPECT_EQ(client.decode(body), body);
    // A session made without SetupAuthConn still leaves the bodies unchanged: only a secured
    // client transforms them.
    UseAlice();
    client.Init();
    client.MakeAuthRequest("nuvd", lab->kServer);
    EXPECT_EQ(client.encode(body), body);
    EXPECT_EQ(client.decode(body), body);
}

TEST(Krb5ClientError, ShowsTheLibraryTextWithAContextAndTheCodeWithout)
{
    // The checks live in the shared helper, given this error class and its message prefix.
    nuvtest::ExpectKrb5ErrorForms<NUV::ENUVKrb5ClientError>("NUV Krb5 client error");
}

} // namespace
