// Replication settings against the lab's cn=config, as the administrator:
// server ids and the agreements of the domain and configuration databases
// with their mirror mode. A program of its own: a database with an agreement
// and no mirror mode turns read-only. The providers are loopback addresses
// where nothing answers, so the agreements only retry.
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LdapConfigLab.h"
#include "NUVException.h"
#include "NUVLdapError.h"
#include "TestUtils.h"

using namespace NUV;
using namespace nuvtest;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;

namespace {

typedef std::list<std::string> List;
typedef std::vector<std::string> Texts;
typedef std::map<std::string, std::string> Map;

const std::string kDatabase = DirectoryLab::kDatabaseDn;
const std::string kConfigDb = "olcDatabase={0}config,cn=config";
const std::string kBase = DirectoryLab::kBaseDn;
// Providers where nothing answers.
const std::string kProvider = "127.0.0.2:1389";
const std::string kOtherProvider = "127.0.0.3:1389";
// The lab's own server, which stays: a server that lists ids with URLs
// starts only when one names itself.
const std::string kSelf = DirectoryLab::kServer;

// The agreement as it is written, without its ordering prefix.
std::string Agreement(const std::string& rid, const std::string& host, const std::string& base)
{
    return "rid=\"" + rid + "\" provider=\"ldap://" + host +
           "\" bindmethod=sasl saslmech=gssapi authcid=\"sync/replication\" searchbase=\"" +
           base + "\" type=refreshAndPersist retry=\"60 +\"";
}

class LdapReplicationLab : public LdapConfigLab {
protected:
    void TearDown() override
    {
        Clear();
        LdapConfigLab::TearDown();
    }

    // No replication left: agreements before mirror modes, then the ids.
    void Clear()
    {
        for (const auto& [dn, attr] : {std::make_pair(kDatabase, "olcSyncrepl"),
                                       std::make_pair(kDatabase, "olcMirrorMode"),
                                       std::make_pair(kConfigDb, "olcSyncrepl"),
                                       std::make_pair(kConfigDb, "olcMirrorMode"),
                                       std::make_pair(std::string("cn=config"), "olcServerID")})
            if (!Values(dn, attr == std::string("olcMirrorMode") ? "olcMultiProvider" : attr)
                     .empty())
                Guarded([&] {
                    lab->Modify("dn: " + dn + "\nchangetype: modify\ndelete: " + attr + "\n");
                })();
    }

    Texts Agreements()
    {
        List out = {"stale"};
        admin->EnumerateSyncRepls(out);
        return Texts(out.begin(), out.end());
    }

    Map ServerIds()
    {
        Map out = {{"stale", "stale"}};
        admin->EnumerateServerIds(out);
        return out;
    }
};

} // namespace

TEST_F(LdapReplicationLab, ServerIds)
{
    INUVLdapConnection& c = *admin;
    EXPECT_THAT(ServerIds(), IsEmpty());

    Map ids = {{"007", kProvider}};
    c.AddServerId(ids, false);
    EXPECT_THAT(Values("cn=config", "olcServerID"), ElementsAre("7 ldap://" + kProvider));
    EXPECT_EQ(ServerIds(), (Map{{"007", kProvider}}));

    // A bad entry anywhere, or none at all, and nothing is sent.
    struct Case {
        const char* name;
        Map ids;
        std::string error;
    };
    const Case cases[] = {
        {"empty id", {{"001", "h"}, {"", "h"}}, "id is empty"},
        {"no number", {{"001", "h"}, {"x1", "h"}}, "id integer expected"},
        {"empty host", {{"001", "h"}, {"2", ""}}, "host is empty"},
        {"empty map", {}, ""},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.name);
        Map given = bad.ids;
        const auto mark = lab->Mark();
        const std::string error = ErrorOf([&] { c.AddServerId(given, true); });
        if (bad.error.empty())
            EXPECT_THAT(error, HasSubstr("olcServerID"));
        else
            EXPECT_EQ(error, bad.error);
        EXPECT_EQ(WritesSince(mark), "");
    }

    // Replacing: the given ids only.
    ids = {{"1", "dc1.lab.test"}, {"2", kOtherProvider}};
    c.AddServerId(ids, true);
    EXPECT_THAT(Values("cn=config", "olcServerID"),
                ElementsAre("1 ldap://dc1.lab.test", "2 ldap://" + kOtherProvider));
    EXPECT_EQ(ServerIds(), (Map{{"001", "dc1.lab.test"}, {"002", kOtherProvider}}));

    // Ids the system did not write: ldaps, and one without a URL.
    lab->Modify("dn: cn=config\nchangetype: modify\nreplace: olcServerID\n"
                "olcServerID: 3 ldaps://" + kProvider + "\n");
    EXPECT_EQ(ServerIds(), (Map{{"003", ""}}));
    lab->Modify("dn: cn=config\nchangetype: modify\nreplace: olcServerID\nolcServerID: 4\n");
    EXPECT_EQ(ServerIds(), (Map{{"004", ""}}));
}

TEST_F(LdapReplicationLab, AgreementsOfOneDatabase)
{
    INUVLdapConnection& c = *admin;
    EXPECT_THAT(Agreements(), IsEmpty());

    // Replacing: the agreements and mirror mode in one request.
    Map config = {{"021", kProvider}, {"022", kOtherProvider}};
    c.AddSyncReplConfigDB(config, true);
    EXPECT_THAT(Values(kConfigDb, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("021", kProvider, "cn=config"),
                            "{1}" + Agreement("022", kOtherProvider, "cn=config")));
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), ElementsAre("TRUE"));

    // Adding leaves the mirror mode as it is: the domain database has none.
    Map domain = {{"031", kProvider}};
    c.AddSyncReplDomainDB(domain, false);
    domain = {{"032", kOtherProvider}};
    c.AddSyncRepl(kDatabase, kBase, domain, false);
    EXPECT_THAT(Values(kDatabase, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("031", kProvider, kBase),
                            "{1}" + Agreement("032", kOtherProvider, kBase)));
    EXPECT_THAT(Values(kDatabase, "olcMultiProvider"), IsEmpty());
    EXPECT_EQ(Agreements(), (Texts{"{0}" + Agreement("021", kProvider, "cn=config"),
                                  "{1}" + Agreement("022", kOtherProvider, "cn=config"),
                                  "{0}" + Agreement("031", kProvider, kBase),
                                  "{1}" + Agreement("032", kOtherProvider, kBase)}));

    const auto mark = lab->Mark();
    for (const auto& [given, error] : {std::make_pair(Map{{"", "h"}}, "rid is empty"),
                                       std::make_pair(Map{{"1", ""}}, "host is empty")}) {
        Map map = given;
        EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.AddSyncReplConfigDB(map, true); }), error);
    }
    EXPECT_EQ(WritesSince(mark), "");
}

TEST_F(LdapReplicationLab, OneAgreementForBothDatabases)
{
    INUVLdapConnection& c = *admin;
    // The defaults: the first replica of the configured server, here one
    // that does not answer (the server ignores an agreement with itself).
    core->SetSettingsValue("SERVER", kProvider);
    c.AddSyncRepl("", "");
    EXPECT_THAT(Values(kDatabase, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("001", kProvider, kBase)));
    EXPECT_THAT(Values(kDatabase, "olcMultiProvider"), IsEmpty());
    EXPECT_THAT(Values(kConfigDb, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("001", kProvider, "cn=config")));
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), ElementsAre("TRUE"));

    // The rid is tested first, in every database's agreements.
    const std::string held =
        "already exists:\n'{0}" + Agreement("001", kProvider, "cn=config") + "'.";
    auto mark = lab->Mark();
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.AddSyncRepl("001", kOtherProvider); }),
              "SyncRepl with rid=\"001\" " + held);
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.AddSyncRepl("001", kProvider); }),
              "SyncRepl with rid=\"001\" " + held);
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.AddSyncRepl("002", kProvider); }),
              "SyncRepl with provider=\"ldap://" + kProvider + "\" " + held);
    EXPECT_EQ(WritesSince(mark), "");

    // Another rid and provider: accepted, mirror mode is already on.
    c.AddSyncRepl("002", kOtherProvider);
    EXPECT_THAT(Values(kConfigDb, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("001", kProvider, "cn=config"),
                            "{1}" + Agreement("002", kOtherProvider, "cn=config")));
    EXPECT_THAT(Values(kDatabase, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("001", kProvider, kBase),
                            "{1}" + Agreement("002", kOtherProvider, kBase)));
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), ElementsAre("TRUE"));

    // One of two goes: mirror mode stays, and cn=config takes writes.
    c.DeleteSyncRepl("002", kOtherProvider);
    EXPECT_THAT(Values(kConfigDb, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("001", kProvider, "cn=config")));
    EXPECT_THAT(Values(kDatabase, "olcSyncrepl"),
                ElementsAre("{0}" + Agreement("001", kProvider, kBase)));
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), ElementsAre("TRUE"));
    c.AddDBIndex("mail eq");
    c.DeleteDBIndex("mail eq");

    // Nothing matches: nothing is sent.
    mark = lab->Mark();
    c.DeleteSyncRepl("001", kOtherProvider);
    c.DeleteSyncRepl("003", kProvider);
    EXPECT_EQ(WritesSince(mark), "");

    // The last one goes with mirror mode, the defaults again.
    c.DeleteSyncRepl("", "");
    EXPECT_THAT(Agreements(), IsEmpty());
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), IsEmpty());
}

TEST_F(LdapReplicationLab, DeletingAConfigurationOnlyAgreementDropsMirrorMode)
{
    INUVLdapConnection& c = *admin;
    Map config = {{"041", kProvider}};
    c.AddSyncReplConfigDB(config, true);
    const auto mark = lab->Mark();
    c.DeleteSyncRepl("041", kProvider);
    EXPECT_THAT(Values(kConfigDb, "olcSyncrepl"), IsEmpty());
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), IsEmpty());
    const std::string writes = WritesSince(mark);
    EXPECT_THAT(writes, HasSubstr("MOD dn=\"" + kConfigDb + "\""));
    EXPECT_THAT(writes, Not(HasSubstr("MOD dn=\"" + kDatabase + "\"")));
}

TEST_F(LdapReplicationLab, DeletingAServer)
{
    INUVLdapConnection& c = *admin;
    const auto keep = admin; // the reference outlives the reconnection below
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { c.DeleteSyncRepls(6, ""); }), "provider is empty");

    // While a partner stays: its agreements in both databases and its id;
    // mirror mode stays where an agreement does: slapd refuses to start
    // with a mirror mode that replicates nothing.
    Map ids = {{"4", kSelf}, {"5", kOtherProvider}, {"6", kProvider}};
    c.AddServerId(ids, false);
    Map config = {{"061", kProvider}, {"062", kOtherProvider}};
    c.AddSyncReplConfigDB(config, true);
    Map domain = {{"063", kProvider}};
    c.AddSyncReplDomainDB(domain, true);
    c.DeleteSyncRepls(6, kProvider);
    EXPECT_THAT(Agreements(), ElementsAre("{0}" + Agreement("062", kOtherProvider, "cn=config")));
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), ElementsAre("TRUE"));
    EXPECT_THAT(Values(kDatabase, "olcMultiProvider"), IsEmpty());
    EXPECT_EQ(ServerIds(), (Map{{"004", kSelf}, {"005", kOtherProvider}}));

    // The last partner: with one server id left every
    // agreement goes, with the mirror mode, and the server starts alone;
    // once gone, the server refuses to delete the id again.
    c.DeleteSyncRepls(5, kOtherProvider);
    EXPECT_THAT(Agreements(), IsEmpty());
    EXPECT_THAT(Values(kConfigDb, "olcMultiProvider"), IsEmpty());
    EXPECT_THAT(Values(kDatabase, "olcMultiProvider"), IsEmpty());
    EXPECT_EQ(ServerIds(), (Map{{"004", kSelf}}));
    lab->Stop(DirectoryLab::Daemon::Slapd);
    EXPECT_NO_THROW(lab->Start(DirectoryLab::Daemon::Slapd));
    admin = ConnectAs(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword);
    EXPECT_THAT(ErrorOfClass<ENUVOpenLdapError>([&] { admin->DeleteSyncRepls(5, kOtherProvider); }),
                AllOf(HasSubstr("on modifying attribute 'olcServerID' of dn 'cn=config' to value "
                                "'5 ldap://" + kOtherProvider + "'"),
                      MatchesRegex(".* - No such attribute in .*")));
}

// The server renumbers a database's agreements after each one that goes:
// every agreement of the provider goes all the same, in both databases.
TEST_F(LdapReplicationLab, DeletingAServerWithSeveralAgreementsPerDatabase)
{
    INUVLdapConnection& c = *admin;
    Map ids = {{"5", kSelf}, {"6", kOtherProvider}, {"7", kProvider}};
    c.AddServerId(ids, false);
    Map config = {{"071", kProvider}, {"072", kOtherProvider}, {"073", kProvider}};
    c.AddSyncReplConfigDB(config, true);
    Map domain = {{"074", kProvider}, {"075", kProvider}};
    c.AddSyncReplDomainDB(domain, true);
    EXPECT_EQ(ErrorOf([&] { c.DeleteSyncRepls(7, kProvider); }), "");
    EXPECT_THAT(Agreements(), ElementsAre("{0}" + Agreement("072", kOtherProvider, "cn=config")));
    EXPECT_EQ(ServerIds(), (Map{{"005", kSelf}, {"006", kOtherProvider}}));
}
