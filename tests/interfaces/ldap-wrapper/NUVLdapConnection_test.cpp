// The LDAP connection where no server is needed: its state before a bind,
// the refusals of Connect, the module's exception and result-code rule, the
// SASL interaction callback, the conversion of values, what the server
// configuration's operations refuse before they need the server, and a
// search that a server of a few lines ends as a stopped slapd does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sasl/sasl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "NUVCore.h"
#include "NUVException.h"
#include "NUVLdapConnection.h"
#include "NUVLdapError.h"
#include "NUVSignals.h"
#include "NUVThreadCCache.h"
#include "HeapInUse.h"
#include "Sandbox.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

namespace {

namespace fs = std::filesystem;

const std::string kAccess = "Insufficient access. The user should have administrator privilege.";

class LdapConnectionTest : public testing::Test {
protected:
    void TearDown() override
    {
        connection.reset();
        core.reset();
        RestoreSignalHandlers();
    }

    std::unique_ptr<CNUVCore> core = std::make_unique<CNUVCore>();
    std::unique_ptr<CNUVLdapConnection> connection = std::make_unique<CNUVLdapConnection>(*core);
};

// Reads one LDAP message whole into `pdu`; false at the connection's end.
bool ReadMessage(int fd, std::string& pdu)
{
    const auto read = [fd](size_t count, std::string& into) {
        std::string part(count, '\0');
        if (count > 0 && recv(fd, &part[0], count, MSG_WAITALL) != static_cast<ssize_t>(count))
            return false;
        into += part;
        return true;
    };
    pdu.clear();
    if (!read(2, pdu))
        return false;
    size_t length = static_cast<unsigned char>(pdu[1]);
    if ((length & 0x80) != 0) {
        std::string octets;
        if (!read(length & 0x7f, octets))
            return false;
        pdu += octets;
        length = 0;
        for (const unsigned char octet : octets)
            length = length << 8 | octet;
    }
    return read(length, pdu);
}

// A BER element of a length below 128.
std::string Ber(char tag, const std::string& content)
{
    return std::string(1, tag) + static_cast<char>(content.size()) + content;
}

const char* const kNoticeOfDisconnection = "1.3.6.1.4.1.1466.20036";

// A directory server of a few lines, for one connection at a time: it takes
// an anonymous bind, and answers any other request as slapd does when it is
// stopped while it lists the entries of a search: with its notice of
// disconnection (result "unavailable", no text), then it closes. Told so,
// it first sends an unsolicited message (message id 0, an extended response
// of the given content), and then the notice, the notice without a code,
// its close alone, or the answer of a search that finds one entry, cn=a
// with cn "a".
class StoppingServer {
public:
    enum class Then { Notice, NoticeWithoutCode, Close, Answer };

    explicit StoppingServer(std::string unsolicited = "", Then then = Then::Notice)
        : m_unsolicited(std::move(unsolicited)), m_then(then)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 ||
            bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 4) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener for the stopping server");
        m_address = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        m_thread = std::thread([this] {
            for (int fd; (fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(fd))
                Answer(fd);
        });
    }
    ~StoppingServer()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    StoppingServer(const StoppingServer&) = delete;
    StoppingServer& operator=(const StoppingServer&) = delete;

    // As Connect takes it.
    const std::string& address() const { return m_address; }

private:
    // An LDAPMessage: a sequence of the message id (an integer of one
    // octet here) and the operation.
    static std::string Message(char id, char operation, const std::string& content)
    {
        return Ber(0x30, Ber(0x02, std::string(1, id)) + Ber(operation, content));
    }

    void Answer(int fd) const
    {
        const std::string success("\x0a\x01\x00\x04\x00\x04\x00", 7);
        for (std::string pdu; ReadMessage(fd, pdu) && pdu.size() > 5 && pdu[3] == 1;) {
            const char id = pdu[4];
            const unsigned char operation = static_cast<unsigned char>(pdu[5]);
            if (operation == 0x42) // unbind
                return;
            std::string answer;
            if (operation == 0x60) { // bind: success
                answer = Message(id, 0x61, success);
                send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                continue;
            }
            if (!m_unsolicited.empty())
                answer = Message(0, 0x78, m_unsolicited);
            if (m_then == Then::Answer) {
                const std::string value = Ber(0x30, Ber(0x04, "cn") +
                                                                Ber(0x31, Ber(0x04, "a")));
                answer += Message(id, 0x64,
                                  Ber(0x04, "cn=a,dc=lab,dc=test") + Ber(0x30, value)) +
                          Message(id, 0x65, success);
                send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                continue;
            }
            if (m_then == Then::Notice)
                answer += std::string("\x30\x24\x02\x01\x00\x78\x1f\x0a\x01\x34"
                                      "\x04\x00\x04\x00\x8a\x16", 16) +
                          "1.3.6.1.4.1.1466.20036";
            if (m_then == Then::NoticeWithoutCode)
                answer += Message(0, 0x78, success + Ber('\x8a', kNoticeOfDisconnection));
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            return;
        }
    }

    const std::string m_unsolicited;
    const Then m_then;
    int m_listener = -1;
    std::string m_address;
    std::thread m_thread;
};

} // namespace

TEST_F(LdapConnectionTest, NewConnectionIsClosedAndHarmless)
{
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_EQ(connection->AuthType(), NUVAuthNone);
    EXPECT_NO_THROW(connection->Disconnect());
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { connection->GetLastError(); }),
              "Check error LDAP connection isn`t established.");
    // Not connected yet, so nothing is converted.
    EXPECT_EQ(connection->LocalToUtf8("\xff\xfe"), "\xff\xfe");
    EXPECT_EQ(connection->Utf8ToLocal("\xff\xfe"), "\xff\xfe");
    EXPECT_EQ(ErrorOfClass<ENUVCheckError>([&] { connection->InternalIconv(true, "a"); }),
              "Check error Invalid iconv handle.");
}

TEST_F(LdapConnectionTest, ConnectRefusesBadServersBeforeAnyLibraryCall)
{
    struct Case {
        const char* server;
        bool check; // an ENUVCheckError, else a plain ENUVError
        std::string error;
    };
    const Case cases[] = {
        {"", true, "Check error Argument is empty for 'Connect'."},
        {"dc1 lab", false, "Invalid LDAP url 'ldap://dc1 lab'."},
        {"dc1\tlab", false, "Invalid LDAP url 'ldap://dc1\tlab'."},
        {"dc1.lab.test ", false, "Invalid LDAP url 'ldap://dc1.lab.test '."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        const auto connect = [&] { connection->Connect(c.server, NUVAuthCCache); };
        const std::string error =
            c.check ? ErrorOfClass<ENUVCheckError>(connect) : ErrorOfClass<ENUVError>(connect);
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(connection->IsConnected()); // no handle was made
    }
}

TEST_F(LdapConnectionTest, GssapiWithoutCacheNameLeavesAHandleUntilDisconnect)
{
    ScopedEnv ccache("KRB5CCNAME", nullptr);
    // Nothing is sent before the bind, so the server need not exist.
    const std::string error = ErrorOfClass<ENUVOpenLdapError>(
        [&] { connection->Connect("dc1.lab.test", NUVAuthCCache); });
    EXPECT_THAT(error, MatchesRegex("OpenLDAP error can't bind via GGSAPI: KRB5CCNAME not set "
                                    "in NUVLdapConnection.cpp:[0-9]+\\(Connect\\)"));
    EXPECT_THAT(error, Not(HasSubstr(" - ")));
    EXPECT_EQ(connection->AuthType(), NUVAuthCCache);
    // Half-open: no failing result code yet, and a new Connect is refused.
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(connection->GetLastError(), 0);
    EXPECT_EQ(ErrorOf([&] { connection->Connect("dc1.lab.test", NUVAuthCCache); }),
              "Check error LDAP connection is already established.");
    connection->Disconnect();
    EXPECT_FALSE(connection->IsConnected());
    EXPECT_THAT(ErrorOf([&] { connection->Connect("dc1.lab.test", NUVAuthCCache); }),
                HasSubstr("KRB5CCNAME not set"));
}

// A login service's login names its cache to nobody but the binds of its
// session, on their thread: the bind takes that cache without KRB5CCNAME.
TEST_F(LdapConnectionTest, AGssapiBindTakesTheCacheNamedForItsThread)
{
    ScopedEnv ccache("KRB5CCNAME", nullptr);
    std::string error;
    {
        const CThreadCCacheName bind("MEMORY:nuv_test.bind");
        error = ErrorOfClass<ENUVOpenLdapError>(
            [&] { connection->Connect("dc1.lab.test", NUVAuthCCache); });
    }
    EXPECT_THAT(error, HasSubstr("on GGSAPI bind"));
    EXPECT_THAT(error, Not(HasSubstr("KRB5CCNAME not set")));
    connection->Disconnect();
    EXPECT_EQ(CThreadCCacheName::Current(), "");
    EXPECT_THAT(ErrorOf([&] { connection->Connect("dc1.lab.test", NUVAuthCCache); }),
                HasSubstr("KRB5CCNAME not set"));
}

TEST_F(LdapConnectionTest, ExceptionFormsAndResultCodeRule)
{
    struct Case {
        int rc;
        const char* text;
        std::string message; // a regular expression
    };
    const std::string located = " in NUVLdapConnection_test.cpp:[0-9]+\\(TestBody\\)";
    const Case cases[] = {
        {0, "on bind", "OpenLDAP error on bind" + located},
        {-1, "on bind", "OpenLDAP error on bind - Can't contact LDAP server" + located},
        {-11, "", "OpenLDAP error - Connect error" + located},
        {46, "on searching 'a b'", "OpenLDAP error on searching 'a b' - Unknown error" + located},
        {47, "on bind", "OpenLDAP error " + kAccess + " - Proxy Authorization Failure \\(X\\)"},
        {48, "on bind", "OpenLDAP error " + kAccess + " - Inappropriate authentication"},
        {49, "on bind", "OpenLDAP error " + kAccess + " - Invalid credentials"},
        {50, "on bind", "OpenLDAP error " + kAccess + " - Insufficient access"},
        {51, "on bind", "OpenLDAP error on bind - Server is busy" + located},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rc);
        try {
            NUV_LDAP_FAIL(nullptr, c.rc, c.text);
        } catch (const ENUVOpenLdapError& e) {
            // The '.' and '(' of the texts stand for themselves well enough.
            EXPECT_THAT(e.msg(), MatchesRegex(c.message));
            EXPECT_STREQ(e.what(), e.msg()); // no handle, no details
            EXPECT_EQ(e.errcode(), 101);
        }
    }
    EXPECT_EQ(ENUVOpenLdapError(nullptr, 0, "").msg(), std::string("OpenLDAP error"));
}

TEST_F(LdapConnectionTest, InternalCheckWithoutHandleCannotReadTheCode)
{
    EXPECT_THAT(ErrorOfClass<ENUVInternalError>([&] { connection->InternalCheck("on fetching"); }),
                StartsWith("Internal error on getting ldap error code. in "));
}

TEST_F(LdapConnectionTest, SaslQuestionsGetEmptyAnswers)
{
    sasl_interact_t questions[4] = {};
    questions[0].id = SASL_CB_AUTHNAME;
    questions[1].id = SASL_CB_USER;
    questions[2].id = SASL_CB_LIST_END;
    questions[3].id = SASL_CB_PASS; // behind the end marker: never read
    for (sasl_interact_t& q : questions) {
        q.result = "stale";
        q.len = 5;
    }
    int anything = 0;
    LDAP* handle = reinterpret_cast<LDAP*>(&anything); // the callback only tests it for null
    EXPECT_EQ(CNUVLdapConnection::SaslInteract(nullptr, 0, nullptr, questions), LDAP_PARAM_ERROR);
    EXPECT_STREQ(static_cast<const char*>(questions[0].result), "stale");

    EXPECT_EQ(CNUVLdapConnection::SaslInteract(handle, LDAP_SASL_QUIET, nullptr, questions), 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(static_cast<const char*>(questions[i].result), "") << i;
        EXPECT_EQ(questions[i].len, 0u) << i;
    }
    EXPECT_STREQ(static_cast<const char*>(questions[3].result), "stale");
}

// Under the C locale the host's configured character set is the local one.
// Every Connect settles it, even one refused for its server, so the children
// below need no server. Each child reports what it saw, line by line.
TEST_F(LdapConnectionTest, ValuesAreConvertedFromTheHostsCharacterSet)
{
    NUV_REQUIRE_SANDBOX();
    const std::string koi8 = "\xf0\xd2\xc9\xd7\xc5\xd4"; // "Привет" in KOI8-R
    const std::string utf8 = "Привет";
    struct Case {
        const char* locale; // the content of /etc/default/locale
        std::string local;  // to UTF-8
        std::string wire;   // back to the local set
        std::string expected;
    };
    const Case cases[] = {
        {"LANG=ru_RU.KOI8-R\n", koi8, utf8, utf8 + "\n" + koi8 + "\n"},
        // Spelled in lower case it is still UTF-8: nothing is converted.
        {"LANG=\"ru_RU.utf-8\"\n", "\xff", "\xff", "\xff\n\xff\n"},
        // A host that names no character set, or one iconv cannot open, is
        // taken as UTF-8: its values pass as they are.
        {"LANG=xx_XX.NO-SUCH-SET\n", "", "", "\n\n"},
        {"LANG=xx_XX.NO-SUCH-SET\n", "a\xff", "a\xff", "a\xff\na\xff\n"},
        {"LANG=C\n", "a\xff", "a\xff", "a\xff\na\xff\n"},
        {"LANG=POSIX\n", utf8, utf8, utf8 + "\n" + utf8 + "\n"},
        {"LANG=C.ANSI_X3.4-1968\n", utf8, utf8, utf8 + "\n" + utf8 + "\n"},
        {"LANG=en_US\n", utf8, utf8, utf8 + "\n" + utf8 + "\n"},
        // Not UTF-8 on the way in; a sign KOI8-R lacks on the way back.
        {"LANG=ru_RU.KOI8-R\n", koi8, "\xff", utf8 + "\nInternal error iconv conversion failed.\n"},
        {"LANG=ru_RU.KOI8-R\n", "", "€", "\nInternal error iconv conversion failed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const std::string seen = OutputOfChild([&] {
            std::setlocale(LC_ALL, "C");
            fs::create_directories("/etc/default");
            WriteFile("/etc/default/locale", c.locale);
            CNUVLdapConnection child(*core);
            ErrorOf([&] { child.Connect("no server", NUVAuthNone); });
            // Located errors end in their site; keep the text before it.
            const auto shown = [&](const std::function<std::string()>& convert) {
                std::string text;
                const std::string error = ErrorOf([&] { text = convert(); });
                return (error.empty() ? text : error.substr(0, error.find(" in "))) + "\n";
            };
            return shown([&] { return child.LocalToUtf8(c.local); }) +
                   shown([&] { return child.Utf8ToLocal(c.wire); });
        });
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(LdapConnectionTest, ServerConfigurationNeedsTheConnection)
{
    CNUVLdapConnection& c = *connection;
    std::list<std::string> list = {"stale"};
    std::map<std::string, std::string> map = {{"stale", "stale"}};
    std::map<std::string, std::string> ids = {{"1", "h"}};
    const std::function<void()> calls[] = {
        [&] { c.AdjustGecosType(); },
        [&] { c.EnumerateIndexes(list); },
        [&] { c.AddDBIndex("uid eq"); },
        [&] { c.DeleteDBIndex("uid eq"); },
        [&] { c.EnumerateDBAccessRules(list); },
        [&] { c.AddDBAccessRule(-2, "to * by * read"); }, // the connection before the index
        [&] { c.DeleteDBAccessRule(-1); },
        [&] { c.EnumerateLdapSchemas(list); },
        [&] { c.IsLdapSchemaRegistered("nis"); },
        [&] { c.EnumerateModules(list); },
        [&] { c.EnumerateDatabases(map); },
        [&] { c.EnumerateDBUniqueness(list); },
        [&] { c.AddDBUniqueness("ldap:///?uid?sub"); },
        [&] { c.DeleteDBUniqueness("ldap:///?uid?sub"); },
        [&] { c.EnumerateDBLimits(map); },
        [&] { c.AddDBLimit("users", "size=10"); },
        [&] { c.DeleteDBLimit("users"); },
        [&] { c.EnumerateServerIds(map); },
        [&] { c.AddServerId(ids, false); },
        [&] { c.EnumerateSyncRepls(list); },
        [&] { c.AddSyncRepl("001", "h"); },
        [&] { c.AddSyncRepl("olcDatabase={0}config,cn=config", "cn=config", ids, true); },
        [&] { c.AddSyncReplConfigDB(ids, true); },
        [&] { c.DeleteSyncRepl("001", "h"); },
        [&] { c.DeleteSyncRepls(1, ""); }, // the connection before the host
        [&] { c.EnumerateLdapProviders(map); },
        [&] { c.AddLdapProvider(".trusted.test", "h", ""); },
        [&] { c.GetLdapProvider(".trusted.test"); },
        [&] { c.UpdateLdapProvider(".trusted.test", "h"); },
        [&] { c.DeleteLdapProvider(".trusted.test"); },
    };
    int n = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(call),
                  "Check error LDAP connection isn`t established.");
    }
}

TEST_F(LdapConnectionTest, ServerConfigurationRefusesEmptyArgumentsFirst)
{
    CNUVLdapConnection& c = *connection;
    struct Case {
        const char* function;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"AddDBIndex", [&] { c.AddDBIndex(""); }},
        {"DeleteDBIndex", [&] { c.DeleteDBIndex(""); }},
        {"AddDBUniqueness", [&] { c.AddDBUniqueness(""); }},
        {"DeleteDBUniqueness", [&] { c.DeleteDBUniqueness(""); }},
        {"AddDBLimit", [&] { c.AddDBLimit("users", ""); }},
        {"DeleteDBLimit", [&] { c.DeleteDBLimit(""); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.function);
        EXPECT_EQ(ErrorOfClass<ENUVCheckError>(test.call),
                  std::string("Check error Argument is empty for '") + test.function + "'.");
    }
}

// slapd stopped while it lists a search's entries tells the client so, in a
// notice of disconnection, before it closes the connection. Each way of
// searching reports the server's end, and keeps no memory of the notice,
// search after search.
TEST_F(LdapConnectionTest, ASearchEndedByTheServersStopKeepsNothing)
{
    const StoppingServer server;
    std::list<std::string> attrs;
    unsigned long length = 0;
    const std::pair<const char*, std::function<void()>> searches[] = {
        {"Search", [&] { connection->Search("dc=lab,dc=test", "(cn=*)", attrs, alsSubtree); }},
        {"SearchAll", [&] { connection->SearchAll("dc=lab,dc=test", "(cn=*)", attrs, alsSubtree); }},
        {"GetAttrBinaryValue",
         [&] { std::free(connection->GetAttrBinaryValue("cn=a,dc=lab,dc=test", "cn", length)); }},
    };
    for (const auto& search : searches) {
        SCOPED_TRACE(search.first);
        const auto stopped = [&] {
            connection->Connect(server.address(), NUVAuthNone);
            EXPECT_THAT(ErrorOfClass<ENUVOpenLdapError>(search.second),
                        HasSubstr(" - Server is unavailable"));
            connection->Disconnect();
        };
        constexpr int kSearches = 100;
        const auto grown = [&] {
            const long before = static_cast<long>(HeapInUse());
            for (int i = 0; i < kSearches; ++i)
                stopped();
            return static_cast<long>(HeapInUse()) - before;
        };
        // In the first round the library takes what it keeps for the
        // process, and the allocator's caches fill; the second shows what
        // each search keeps. A notice lost keeps 117 bytes: its message and
        // their holder.
        grown();
        EXPECT_LT(grown(), 117 * kSearches / 4);
    }
}

// A server may send an unsolicited message at any time: only its notice of
// disconnection ends a search. Any other is dropped and the search waits
// for its own answer, also one that names a referral, which the library
// would chase as the answer of a request nobody made; a search that ends
// without its answer fails, never passes for one that found nothing. Each
// way of searching, in a child of its own, where a crash or an abort shows
// as its end.
TEST_F(LdapConnectionTest, AnUnsolicitedResultEndsNoSearch)
{
    std::list<std::string> attrs;
    const auto firstValue = [](const std::shared_ptr<INUVLdapQuery>& query) {
        std::shared_ptr<INUVLdapEntity> entity;
        if (!query || !query->Fetch(entity))
            return std::string("nothing found");
        return entity->ValByAttr("cn", true);
    };
    const std::pair<const char*, std::function<std::string()>> searches[] = {
        {"Search",
         [&] { return firstValue(connection->Search("dc=lab,dc=test", "(cn=*)", attrs, alsSubtree)); }},
        {"SearchAll",
         [&] {
             return firstValue(connection->SearchAll("dc=lab,dc=test", "(cn=*)", attrs, alsSubtree));
         }},
        {"GetAttrBinaryValue",
         [&] {
             unsigned long length = 0;
             char* value = connection->GetAttrBinaryValue("cn=a,dc=lab,dc=test", "cn", length);
             const std::string text = value != nullptr ? std::string(value, length) : "no value";
             std::free(value);
             return text;
         }},
    };
    // The contents of the unsolicited extended responses: result code,
    // matched DN, text, then what follows.
    const std::string empty("\x04\x00\x04\x00", 4);
    const std::pair<const char*, std::string> unsolicited[] = {
        {"a result", std::string("\x0a\x01\x00", 3) + empty},
        {"a busy server's result", std::string("\x0a\x01\x33", 3) + empty},
        {"a referral", std::string("\x0a\x01\x0a", 3) + empty +
                           Ber('\xa3', Ber(0x04, "ldap://127.0.0.1:1/"))},
        {"another notice", std::string("\x0a\x01\x00", 3) + empty + Ber('\x8a', "1.2.3.4")},
    };
    const struct {
        const char* what;
        StoppingServer::Then then;
        const char* seen;
    } endings[] = {
        {"then its notice", StoppingServer::Then::Notice, " - Server is unavailable"},
        {"then its notice without a code", StoppingServer::Then::NoticeWithoutCode,
         " - Server is unavailable"},
        {"then its close", StoppingServer::Then::Close, " - Can't contact LDAP server"},
        {"then the search's answer", StoppingServer::Then::Answer, "a"},
    };
    for (const auto& message : unsolicited) {
        for (const auto& ending : endings) {
            const StoppingServer server(message.second, ending.then);
            for (const auto& search : searches) {
                SCOPED_TRACE(std::string(search.first) + ", " + message.first + " " + ending.what);
                const std::string seen = OutputOfChild([&] {
                    connection->Connect(server.address(), NUVAuthNone);
                    std::string text;
                    try {
                        text = search.second();
                    } catch (const ENUVError& e) {
                        text = e.msg();
                    }
                    connection->Disconnect();
                    return text;
                });
                if (ending.then == StoppingServer::Then::Answer)
                    EXPECT_EQ(seen, ending.seen);
                else
                    EXPECT_THAT(seen, HasSubstr(ending.seen));
            }
        }
    }
}
