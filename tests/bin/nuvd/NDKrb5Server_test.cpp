// The daemon's Kerberos half against the real client half over TCP in the
// lab: the service key check, user ids of both realms, refused AP-REQs, the
// forwarded ticket's cache, KRB-PRIV both ways, and what an authenticated
// peer must not be able to do with its own session keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <krb5.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "DirectoryLab.h"
#include "LabKerberos.h"
#include "NDKrb5Server.h"
#include "NUVKrb5Client.h"
#include "NUVKrb5Err.h"
#include "TestUtils.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using NUV::CNDKrb5Server;
using NUV::CNUVKrb5Client;
using NUV::ENUVCheckError;
using NUV::ENUVKrb5ServerError;
using nuvtest::DirectoryLab;

// The located form at a step of the server: its message and the step.
void ExpectStepError(const ENUVKrb5ServerError& error, const std::string& text,
                     const std::string& step)
{
    // The message names the server's source file after the text and ends with the step's name in
    // parentheses, such as "(Authenticate)".
    EXPECT_THAT(error.msg(), StartsWith("NUV Krb5 server error: " + text + " in NDKrb5Server.cpp:"));
    EXPECT_THAT(error.msg(), EndsWith("(" + step + ")"));
}

// The ENUVKrb5ServerError that `body` throws, or a failure.
template <typename Body>
void ExpectServerError(Body body, const std::string& text, const std::string& step)
{
    try {
        body();
        // Reached only if body returns; an exception of another type propagates and fails the
        // test.
        ADD_FAILURE() << "no error";
    } catch (const ENUVKrb5ServerError& e) {
        ExpectStepError(e, text, step);
        // The library's own words, not a bare number.
        EXPECT_THAT(std::string(e.details()), Not(IsEmpty()));
        // find_first_not_of returns 0 only when the first character is neither a digit nor '-', so
        // details holds words and not a bare error code; an empty details fails here too.
        EXPECT_EQ(std::string(e.details()).find_first_not_of("-0123456789"), 0u) << e.details();
    }
}

std::string CacheOfThisProcess(const std::string& user)
{
    // The memory cache name a forwarded ticket gets in this process, such as
    // "MEMORY:rpc.alice.4242" when the pid is 4242; callers pass admin/admin as "admin_admin".
    return "MEMORY:rpc." + user + "." + std::to_string(getpid());
}

// The client's side done by hand with the library, as a peer that does not
// keep to the protocol would: an authentication context of its own.
class RawClient {
public:
    explicit RawClient(const std::string& cacheName)
    {
        Check(krb5_init_context(&m_context));
        Check(krb5_cc_resolve(m_context, cacheName.c_str(), &m_cache));
    }
    ~RawClient()
    {
        if (m_authContext != nullptr)
            krb5_auth_con_free(m_context, m_authContext);
        if (m_cache != nullptr)
            krb5_cc_close(m_context, m_cache);
        krb5_free_context(m_context);
    }
    // Copies are refused because two objects would free the same library handles.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    std::string ApReq()
    {
        krb5_data out{};
        // m_authContext starts null, so the library allocates it here; Bind, Forward and Priv then
        // work on that context.
        Check(krb5_mk_req(m_context, &m_authContext, AP_OPTS_USE_SESSION_KEY, "nuvd",
                          DirectoryLab::kServer, nullptr, m_cache, &out));
        return Take(out);
    }
    // The socket's addresses; with `fakeLocal` that address in place of
    // this end's own.
    void Bind(int fd, const char* fakeLocal = nullptr)
    {
        // Takes both ends' full addresses from the socket, which the KRB-PRIV and KRB-CRED
        // messages built later carry.
        Check(krb5_auth_con_genaddrs(m_context, m_authContext, fd,
                                     KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR |
                                         KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR));
        krb5_rcache rcache = nullptr;
        const krb5_data piece{KV5M_DATA, 4, const_cast<char*>("nuvd")};
        Check(krb5_get_server_rcache(m_context, &piece, &rcache));
        Check(krb5_auth_con_setrcache(m_context, m_authContext, rcache));
        if (fakeLocal == nullptr)
            return;
        // The ports stay those of the socket.
        sockaddr_in peerAddress{};
        socklen_t length = sizeof peerAddress;
        getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &length);
        in_addr other{};
        inet_pton(AF_INET, fakeLocal, &other);
        // Only the local address is faked; the remote one stays the socket's real peer.
        krb5_address local{KV5M_ADDRESS, ADDRTYPE_INET, sizeof other,
                           reinterpret_cast<krb5_octet*>(&other)};
        krb5_address remote{KV5M_ADDRESS, ADDRTYPE_INET, sizeof peerAddress.sin_addr,
                            reinterpret_cast<krb5_octet*>(&peerAddress.sin_addr)};
        Check(krb5_auth_con_setaddrs(m_context, m_authContext, &local, &remote));
    }
    // A KRB-CRED with the ticket-granting ticket of the cache `whose`.
    std::string Forward(const std::string& whose)
    {
        krb5_ccache cache = nullptr;
        Check(krb5_cc_resolve(m_context, whose.c_str(), &cache));
        krb5_principal owner = nullptr;
        krb5_error_code code = krb5_cc_get_principal(m_context, cache, &owner);
        krb5_data out{};
        // The cache's principal is needed first; the owner and the cache are released before
        // Check, so a failure frees them too.
        if (code == 0)
            code = krb5_fwd_tgt_creds(m_context, m_authContext, DirectoryLab::kServer, owner,
                                      nullptr, cache, 1, &out);
        krb5_free_principal(m_context, owner);
        krb5_cc_close(m_context, cache);
        Check(code);
        return Take(out);
    }
    std::string Priv(const std::string& text)
    {
        krb5_data in{KV5M_DATA, static_cast<unsigned int>(text.size()),
                     const_cast<char*>(text.data())};
        krb5_data out{};
        // Seals with the session key and the addresses set by Bind, so Bind must run first.
        Check(krb5_mk_priv(m_context, m_authContext, &in, &out, nullptr));
        return Take(out);
    }

private:
    // Library failures become runtime_error with the library's text, so a broken raw step cannot
    // pass for the server's ENUVKrb5ServerError.
    void Check(krb5_error_code code) const
    {
        if (code != 0)
            throw std::runtime_error("raw client: " + NUV::krb5err2str(m_context, code));
    }
    std::string Take(krb5_data& data) const
    {
        // The bytes are copied before the library's buffer is freed.
        std::string bytes(data.data, data.length);
        krb5_free_data_contents(m_context, &data);
        return bytes;
    }

    krb5_context m_context = nullptr;
    krb5_ccache m_cache = nullptr;
    krb5_auth_context m_authContext = nullptr;
};

class Krb5ServerTest : public ::testing::Test {
protected:
    // Both variables are saved as found, with null for unset, because the tests change them with
    // setenv and TearDown restores or unsets each.
    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        for (const char* name : {"KRB5CCNAME", "KRB5_KTNAME"}) {
            const char* value = getenv(name);
            m_saved.emplace_back(name, value != nullptr ? std::make_unique<std::string>(value)
                                                         : nullptr);
        }
        // As the daemon exports it from its settings.
        setenv("KRB5_KTNAME", (std::string("FILE:") + lab->kDaemonKeytab).c_str(), 1);
    }
    void TearDown() override
    {
        for (const auto& saved : m_saved)
            if (saved.second)
                setenv(saved.first.c_str(), saved.second->c_str(), 1);
            else
                unsetenv(saved.first.c_str());
    }

    // A principal that only some tests need, made on first use.
    void EnsurePrincipal(const std::string& name, const std::string& password)
    {
        // The principal is added only when getprincs does not list it, so later runs keep the
        // password of the first.
        if (lab->KadminLocal("getprincs " + name).find(name) == std::string::npos)
            lab->KadminLocal("addprinc -pw " + password + " " + name);
    }
    // A fresh cache of the principal as the default one; returns its name.
    std::string Use(const std::string& principal, const std::string& password)
    {
        // Kinit makes a new cache, which becomes the default for CNUVKrb5Client::Init and the
        // library.
        const std::string cache = lab->Kinit(principal, password);
        setenv("KRB5CCNAME", cache.c_str(), 1);
        return cache;
    }

    // Both halves of one connection, as the RPC client and a session use
    // them; the client has made its AP-REQ, the server is initialised.
    struct Pair {
        CNUVKrb5Client client;
        CNDKrb5Server server;
        nuvtest::TcpPair connection;
        std::string apReq;
    };
    std::unique_ptr<Pair> Connect(const std::string& principal, const std::string& password)
    {
        // Use must come before client.Init, which takes the cache from KRB5CCNAME; the empty
        // keytab argument makes the server use the keytab KRB5_KTNAME names, as set in SetUp.
        Use(principal, password);
        auto pair = std::make_unique<Pair>();
        pair->client.Init();
        pair->apReq = pair->client.MakeAuthRequest("nuvd", lab->kServer);
        pair->server.Init("nuvd", lab->kServer, "");
        return pair;
    }
    // "rpc-auth" accepted: both halves bound to the connection.
    static void Secure(Pair& pair)
    {
        // The protocol's order: the AP-REQ is accepted first, then each half is bound to its end
        // of the socket.
        pair.server.Authenticate(pair.apReq);
        pair.server.SetupAuthConn(pair.connection.server);
        pair.client.SetupAuthConn(pair.connection.client);
    }
    std::string GenuineApReq(const std::string& cache)
    {
        // KRB5CCNAME stays set to `cache` after this returns.
        setenv("KRB5CCNAME", cache.c_str(), 1);
        CNUVKrb5Client client;
        client.Init();
        return client.MakeAuthRequest("nuvd", lab->kServer);
    }

    DirectoryLab* lab = nullptr;

private:
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> m_saved;
};

TEST_F(Krb5ServerTest, InitProvesTheServiceKey)
{
    CNDKrb5Server server;
    // With no keytab argument and KRB5_KTNAME unset, Init has nothing to read and fails its
    // argument check.
    unsetenv("KRB5_KTNAME");
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { server.Init("nuvd", lab->kServer, ""); }),
              "Check error Argument is empty for 'Init'.");

    nuvtest::TempDir dir;
    const std::string other = "FILE:" + (dir / "other.keytab");
    // This keytab holds only the user's key, so it has no entry for the nuvd service.
    lab->KadminLocal("ktadd -k " + (dir / "other.keytab") + " -norandkey " + lab->kUser);
    ExpectServerError([&] { server.Init("nuvd", lab->kServer, other); },
                      "No key entry found in keytab '" + other + "' for service 'nuvd'.", "Init");
    // All released: the object starts afresh, with the keytab KRB5_KTNAME names.
    setenv("KRB5_KTNAME", (std::string("FILE:") + lab->kDaemonKeytab).c_str(), 1);
    EXPECT_NO_THROW(server.Init("nuvd", lab->kServer, ""));
    // Once Init succeeds, another call is refused.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { server.Init("nuvd", lab->kServer, ""); }),
              "Check error NUV Krb5 server already initialized.");
}

TEST_F(Krb5ServerTest, StepsOutOfOrderAreRefused)
{
    CNDKrb5Server server;
    // Each step is refused before its predecessor: Authenticate before Init, SetupAuthConn before
    // Authenticate, ValidateCreds before SetupAuthConn.
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { server.Authenticate("x"); }),
              "Check error NUV Krb5 server isn`t initialized.");
    server.Init("nuvd", lab->kServer, "");
    EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { server.SetupAuthConn(0); }),
              "Check error NUV Krb5 session isn't established.");

    auto pair = Connect(lab->kUser, lab->kUserPassword);
    pair->server.Authenticate(pair->apReq);
    try {
        pair->server.ValidateCreds("x");
        ADD_FAILURE() << "took credentials before the session was secured";
    } catch (const ENUVKrb5ServerError& e) {
        ExpectStepError(e, "NUV Krb5 session isn't secured. Forwarding impossible.",
                        "ValidateCreds");
    }
    // A refused ValidateCreds leaves the credentials marked invalid.
    EXPECT_FALSE(pair->server.isCredsValid());
}

TEST_F(Krb5ServerTest, UserIdDropsOnlyTheDefaultRealm)
{
    // The trust lets the LAB.TESTING principals get tickets for this service.
    lab->AddTrustedRealm();
    EnsurePrincipal("nuvd/x", "lab-nuvd-x-pw");
    struct Case {
        std::string principal;
        std::string password;
        std::string userId;
    };
    const Case cases[] = {
        {lab->kUser, lab->kUserPassword, "alice"},
        {"nuvd/x", "lab-nuvd-x-pw", "nuvd/x"},
        {lab->kAdmin, lab->kAdminPassword, "admin/admin"},
        // Cross-realm tickets: the names keep their realm, so the trusted
        // realm's administrator is not the superuser "admin/admin".
        {"alice@LAB.TESTING", lab->kUserPassword, "alice@LAB.TESTING"},
        {"admin/admin@LAB.TESTING", lab->kAdminPassword, "admin/admin@LAB.TESTING"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.principal);
        auto pair = Connect(c.principal, c.password);
        EXPECT_EQ(pair->server.Authenticate(pair->apReq), c.userId);
        EXPECT_EQ(pair->server.userId(), c.userId);
    }
}

TEST_F(Krb5ServerTest, BadAuthRequestsAreRefusedAndLeaveNoClient)
{
    nuvtest::TempDir dir;
    struct Case {
        const char* name;
        // Initialises the server and returns the AP-REQ it must refuse.
        std::function<std::string(CNDKrb5Server&)> make;
    };
    const Case cases[] = {
        {"empty",
         [&](CNDKrb5Server& server) {
             server.Init("nuvd", lab->kServer, "");
             return std::string();
         }},
        {"altered",
         [&](CNDKrb5Server& server) {
             std::string request = GenuineApReq(Use(lab->kUser, lab->kUserPassword));
             // Flips one bit 20 bytes from the end, so the request no longer verifies.
             request[request.size() - 20] ^= 0x01;
             server.Init("nuvd", lab->kServer, "");
             return request;
         }},
        {"replayed to another server object",
         [&](CNDKrb5Server& server) {
             const std::string request = GenuineApReq(Use(lab->kUser, lab->kUserPassword));
             CNDKrb5Server first;
             first.Init("nuvd", lab->kServer, "");
             // The first server object accepts the request, so the replay cache refuses it for the
             // second.
             first.Authenticate(request);
             server.Init("nuvd", lab->kServer, "");
             return request;
         }},
        {"old key version",
         [&](CNDKrb5Server& server) {
             const std::string request = GenuineApReq(Use(lab->kUser, lab->kUserPassword));
             // The service gets a new key; this server knows only that one.
             const std::string keytab = dir / "new-key.keytab";
             // cpw -randkey gives the service a new key version; the request was made under the
             // old one.
             lab->KadminLocal(std::string("cpw -randkey ") + lab->kDaemonService);
             lab->KadminLocal("ktadd -k " + keytab + " -norandkey " + lab->kDaemonService);
             // The lab's daemon keytab gets the new key too, so later Inits through KRB5_KTNAME
             // match the KDC.
             lab->KadminLocal(std::string("ktadd -k ") + lab->kDaemonKeytab + " -norandkey " +
                              lab->kDaemonService);
             server.Init("nuvd", lab->kServer, "FILE:" + keytab);
             return request;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNDKrb5Server server;
        const std::string request = c.make(server);
        ExpectServerError([&] { server.Authenticate(request); }, "Error while reading request.",
                          "Authenticate");
        // A refused request sets no user id.
        EXPECT_EQ(server.userId(), "");
        // Still initialised, holding no client: a genuine request passes.
        EXPECT_EQ(server.Authenticate(GenuineApReq(Use(lab->kUser, lab->kUserPassword))),
                  "alice");
    }
}

TEST_F(Krb5ServerTest, ForwardedTicketGoesToTheSessionsMemoryCache)
{
    auto pair = Connect(lab->kAdmin, lab->kAdminPassword);
    Secure(*pair);
    // ForwardCreds needs a bound connection, hence Secure first.
    pair->server.ValidateCreds(pair->client.ForwardCreds());
    EXPECT_TRUE(pair->server.isCredsValid());
    // The slash of admin/admin appears as '_' in the cache name.
    const std::string cache = CacheOfThisProcess("admin_admin");
    // ValidateCreds points KRB5CCNAME at the new memory cache.
    EXPECT_EQ(std::string(getenv("KRB5CCNAME")), cache);
    const nuvtest::CacheContents contents = nuvtest::ReadCache(cache);
    EXPECT_EQ(contents.client, "admin/admin@LAB.TEST");
    EXPECT_THAT(contents.servers, ElementsAre("krbtgt/LAB.TEST@LAB.TEST"));

    // Destroy clears the valid flag and also empties the memory cache.
    pair->server.Destroy();
    EXPECT_FALSE(pair->server.isCredsValid());
    EXPECT_EQ(nuvtest::ReadCache(cache).client, "") << "the memory cache outlived Destroy";
}

TEST_F(Krb5ServerTest, PrivateMessagesBothWays)
{
    auto pair = Connect(lab->kUser, lab->kUserPassword);
    Secure(*pair);
    ASSERT_TRUE(pair->server.isSecured());
    // A NUL and a 0x01 byte followed by 20000 bytes show that bodies are binary and are not cut
    // short.
    const std::string request = std::string("rpc-user-set\0\x01", 14) + std::string(20000, 'r');
    const std::string response = "response";
    EXPECT_EQ(pair->server.decode(pair->client.encode(request)), request);
    EXPECT_EQ(pair->client.decode(pair->server.encode(response)), response);

    const std::string sent = pair->client.encode(request);
    std::string changed = sent;
    // One bit flipped in the middle makes the sealed message fail its check.
    changed[changed.size() / 2] ^= 0x01;
    ExpectServerError([&] { pair->server.decode(changed); },
                      "Error while verifying KRB-PRIV message.", "decode");
    // The untouched message still passes after the refused one; sending it a second time is
    // refused as a replay.
    EXPECT_EQ(pair->server.decode(sent), request);
    ExpectServerError([&] { pair->server.decode(sent); },
                      "Error while verifying KRB-PRIV message.", "decode");
}

TEST_F(Krb5ServerTest, PrivateMessageFromOtherAddressesIsRefused)
{
    const std::string cache = Use(lab->kUser, lab->kUserPassword);
    RawClient peer(cache);
    CNDKrb5Server server;
    server.Init("nuvd", lab->kServer, "");
    nuvtest::TcpPair connection;
    server.Authenticate(peer.ApReq());
    server.SetupAuthConn(connection.server);
    peer.Bind(connection.client, "10.203.0.99");
    ExpectServerError([&] { server.decode(peer.Priv("request")); },
                      "Error while verifying KRB-PRIV message.", "decode");
}

TEST_F(Krb5ServerTest, UnsecuredBodiesPassUnchanged)
{
    const std::string body("\0\x02response\xfe", 12);
    CNDKrb5Server server;
    // Before Init, and after Authenticate without SetupAuthConn, encode and decode return their
    // input.
    EXPECT_EQ(server.encode(body), body);
    EXPECT_EQ(server.decode(body), body);
    auto pair = Connect(lab->kUser, lab->kUserPassword);
    pair->server.Authenticate(pair->apReq);
    EXPECT_EQ(pair->server.encode(body), body);
    EXPECT_EQ(pair->server.decode(body), body);
}

// After alice's AP-REQ the library's context holds her ticket's session key,
// which she knows; a second AP-REQ on it is taken as user-to-user.
TEST_F(Krb5ServerTest, SecondAuthRequestIsRefused)
{
    const std::string cache = Use(lab->kUser, lab->kUserPassword);
    const std::string service = std::string(lab->kDaemonService) + "@" + lab->kRealm;
    const std::string superuser = std::string(lab->kAdmin) + "@" + lab->kRealm;

    // What the library alone makes of the forged request: the superuser. In
    // a child, since the library loses the first request's data then.
    const std::string genuine = GenuineApReq(cache);
    const std::string forged = nuvtest::ForgeUserToUserApReq(cache, service, superuser);
    const std::string taken = nuvtest::OutputOfChild([&] {
        krb5_context context = nullptr;
        krb5_keytab keytab = nullptr;
        krb5_auth_context authContext = nullptr;
        if (krb5_init_context(&context) != 0 || krb5_kt_default(context, &keytab) != 0)
            return std::string("no context");
        std::string client;
        // One auth context serves both requests, as a server object would keep it across two
        // Authenticate calls.
        for (const std::string& request : {genuine, forged}) {
            krb5_data data{KV5M_DATA, static_cast<unsigned int>(request.size()),
                           const_cast<char*>(request.data())};
            krb5_ticket* ticket = nullptr;
            const krb5_error_code code =
                krb5_rd_req(context, &authContext, &data, nullptr, keytab, nullptr, &ticket);
            if (code != 0)
                return NUV::krb5err2str(context, code);
            char* name = nullptr;
            krb5_unparse_name(context, ticket->enc_part2->client, &name);
            client = name;
        }
        return client;
    });
    // Guards the test itself: if the library refused the forgery, the check below would prove
    // nothing.
    ASSERT_EQ(taken, superuser) << "the forged request does not show the attack";

    CNDKrb5Server server;
    server.Init("nuvd", lab->kServer, "");
    ASSERT_EQ(server.Authenticate(GenuineApReq(cache)), "alice");
    // A forged and a genuine second request are both refused by the same check, and the user id
    // stays alice.
    for (const std::string& again :
         {nuvtest::ForgeUserToUserApReq(cache, service, superuser), GenuineApReq(cache)}) {
        EXPECT_EQ(nuvtest::ErrorOfClass<ENUVCheckError>([&] { server.Authenticate(again); }),
                  "Check error NUV Krb5 session is already established.");
        EXPECT_EQ(server.userId(), "alice");
    }
}

TEST_F(Krb5ServerTest, OnlyTheClientsOwnTicketIsTaken)
{
    EnsurePrincipal("bob", "lab-bob-pw");
    const std::string bob = lab->Kinit("bob", "lab-bob-pw");
    const std::string alice = Use(lab->kUser, lab->kUserPassword);
    // A marker value for the default cache, which must still be in place if ValidateCreds refuses.
    setenv("KRB5CCNAME", "MEMORY:before", 1);

    RawClient peer(alice);
    CNDKrb5Server server;
    server.Init("nuvd", lab->kServer, "");
    nuvtest::TcpPair connection;
    ASSERT_EQ(server.Authenticate(peer.ApReq()), "alice");
    server.SetupAuthConn(connection.server);
    peer.Bind(connection.client);

    // alice's authenticated peer forwards bob's ticket-granting ticket; the server takes only a
    // ticket whose client is the authenticated user.
    ExpectServerError([&] { server.ValidateCreds(peer.Forward(bob)); },
                      "Error while validating KRB-CRED message.", "ValidateCreds");
    EXPECT_FALSE(server.isCredsValid());
    EXPECT_EQ(std::string(getenv("KRB5CCNAME")), "MEMORY:before");
    // The refused attempt made no cache for alice.
    EXPECT_EQ(nuvtest::ReadCache(CacheOfThisProcess("alice")).client, "");

    // Her own ticket, forwarded the same way, is taken.
    server.ValidateCreds(peer.Forward(alice));
    EXPECT_TRUE(server.isCredsValid());
    EXPECT_EQ(nuvtest::ReadCache(CacheOfThisProcess("alice")).client, "alice@LAB.TEST");
}

TEST(Krb5ServerError, ShowsTheLibraryTextWithAContextAndTheCodeWithout)
{
    nuvtest::ExpectKrb5ErrorForms<NUV::ENUVKrb5ServerError>("NUV Krb5 server error");
}

} // namespace
