// The login module's record from SSSD (the InfoPipe stand-in) and the lab
// directory: this host's and the user's entries, the host groups, the
// groups, the caches the lookups may bind with, and the SSSD rewrite.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DirectoryLab.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVPamData.h"
#include "PamLab.h"
#include "PamTest.h"
#include "RecordingSystemctl.h"
#include "TestInfoPipe.h"
#include "TestSysLog.h"
#include "TestSystemBus.h"

using namespace NUV;
using namespace nuvtest;
using testing::Contains;
using testing::ElementsAre;

namespace {

namespace fs = std::filesystem;

const char* const kSssdConf = "/etc/sssd/sssd.conf";

class PamRecordTest : public PamLabTest {
protected:
    // The record of a login of `user`, whose tickets the PAM environment
    // names unless `pamCache` is false.
    nuv_pam_user_extra* Login(PamHandle& pamh, const std::string& user,
                              const std::string& password, bool pamCache = true)
    {
        if (pamCache)
            pam_putenv(pamh.get(), ("KRB5CCNAME=" + lab->Kinit(user, password)).c_str());
        // The lab's slapd logs to the system log too: the sink lives only
        // while the record is made, so nobody waits for a full socket.
        SysLogSink sink;
        nuv_pam_user_extra* extra = nullptr;
        pamh.Run([&](pam_handle_t* h) { extra = GetModuleData(h, 0, 0, nullptr); });
        lines = sink.Drain();
        return extra;
    }

    static std::vector<gid_t> Groups(const nuv_pam_user_extra& extra)
    {
        return std::vector<gid_t>(extra.groups, extra.groups + extra.ngroups);
    }
};

TEST_F(PamRecordTest, SssdAndTheDirectoryFillTheRecord)
{
    Configure();
    Sssd(true, {Known("hana", {{"x-nuv-user-cap", {"4"}},
                               {"x-nuv-allowed-hosts", {"ws1.lab.test"}},
                               {"x-nuv-user-home-server", {"fs1.lab.test"}},
                               {"x-nuv-user-local-groups", {"video,nosuch,audio,other"}}})});
    PamHandle pamh("nuv-lab", "hana");
    nuv_pam_user_extra* extra = Login(pamh, "hana", "hana-pw");
    ASSERT_NE(extra, nullptr);
    EXPECT_TRUE(extra->client_on);
    EXPECT_FALSE(extra->server_unavailable);
    EXPECT_FALSE(extra->host_disabled);
    EXPECT_FALSE(extra->user_locked);
    EXPECT_TRUE(extra->host_allowed);
    EXPECT_EQ(extra->home_type, "local"); // SSSD's is empty, NETWORK_FS_TYPE "none"
    EXPECT_EQ(extra->home_server, "fs1.lab.test");
    EXPECT_NE(extra->connection, nullptr);
    // The database's groups, then the allowed local ones in SSSD's order.
    EXPECT_THAT(Groups(*extra), ElementsAre(2500, 3200, 44, 29));

    EXPECT_TRUE(SysLogSink::Has(lines, LOG_WARNING, "Unknown local group 'nosuch'. Skipped..."));
    EXPECT_STREQ(getenv("NUV_DOMAIN"), ".lab.test");
    EXPECT_STREQ(pam_getenv(pamh.get(), "NUV_DOMAIN"), ".lab.test");
    EXPECT_FALSE(SysLogSink::Has(lines, LOG_CRIT, ""));

    // A later entry point asks nobody again.
    const size_t calls = infoPipe->Calls().size();
    unsetenv("NUV_DOMAIN");
    const DirectoryLab::LogMark mark = lab->Mark();
    nuv_pam_user_extra* later = nullptr;
    pamh.Run([&](pam_handle_t* h) { later = GetModuleData(h, 0, 0, nullptr); });
    EXPECT_EQ(later, extra);
    EXPECT_EQ(infoPipe->Calls().size(), calls);
    EXPECT_THAT(lab->SlapdStatsSince(mark), testing::Not(testing::HasSubstr("SRCH")));
    EXPECT_STREQ(getenv("NUV_DOMAIN"), ".lab.test");
}

TEST_F(PamRecordTest, WhoDecidesWhereTheUserMayLogOn)
{
    struct Case {
        const char* what;
        std::string user;
        Attributes sssd; // none: SSSD does not know the user
        bool known;
        bool allowed;
        const char* homeType;
    };
    const Case cases[] = {
        {"SSSD's list without this host", "hana", {{"x-nuv-allowed-hosts", {"ws2.lab.test"}}},
         true, false, "local"},
        {"an empty SSSD list: the directory's", "hana", {{"x-nuv-user-cap", {"0"}}}, true, true,
         "local"},
        {"SSSD's home type kept", "hana", {{"x-nuv-user-home-type", {"none"}}}, true, true, "none"},
        {"a host group of the directory", "ivan", {}, true, true, "local"},
        {"a host group of SSSD", "hana",
         {{"x-nuv-allowed-hosts", {"ws2.lab.test"}}, {"x-nuv-allowed-host-groups", {"wsgroup"}}},
         true, true, "local"},
        {"unknown to SSSD", "hana", {}, false, true, ""},
    };
    Configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sssd(true, c.known ? std::vector<InfoPipeUser>{Known(c.user, c.sssd)}
                           : std::vector<InfoPipeUser>{});
        PamHandle pamh("nuv-lab", c.user);
        nuv_pam_user_extra* extra = Login(pamh, c.user, c.user + "-pw");
        ASSERT_NE(extra, nullptr);
        EXPECT_FALSE(extra->server_unavailable);
        EXPECT_FALSE(extra->host_disabled);
        EXPECT_EQ(extra->host_allowed, c.allowed);
        EXPECT_EQ(extra->home_type, c.homeType);
        EXPECT_EQ(extra->user_locked, !c.known);
        if (!c.known) {
            EXPECT_EQ(extra->ngroups, 0);
        }
    }
}

TEST_F(PamRecordTest, TheDirectoryOutOfReachKeepsEarlierFlags)
{
    Configure();
    const Attributes hana = {{"x-nuv-allowed-hosts", {"ws1.lab.test"}}};
    for (const char* what : {"SSSD offline", "slapd stopped"}) {
        SCOPED_TRACE(what);
        const bool offline = std::string(what) == "SSSD offline";
        Sssd(!offline, {Known("hana", hana)});
        PamHandle pamh("nuv-lab", "hana");
        const std::string cache = lab->Kinit("hana", "hana-pw");
        pam_putenv(pamh.get(), ("KRB5CCNAME=" + cache).c_str());
        if (!offline)
            lab->Stop(DirectoryLab::Daemon::Slapd);
        nuv_pam_user_extra* extra = Login(pamh, "hana", "", false);
        if (!offline)
            lab->Start(DirectoryLab::Daemon::Slapd);
        ASSERT_NE(extra, nullptr);
        EXPECT_TRUE(extra->server_unavailable);
        EXPECT_EQ(extra->connection, nullptr);
        EXPECT_TRUE(SysLogSink::Has(lines, LOG_CRIT, "NUV server not available."));
        EXPECT_FALSE(extra->user_locked); // from SSSD, before the error
        EXPECT_TRUE(extra->host_allowed);
        EXPECT_TRUE(extra->host_disabled);
    }
}

TEST_F(PamRecordTest, EntriesThatAreMissingOrDoNotMatch)
{
    // The name service's entry of the user, where it is not the seed's.
    struct Entry {
        uid_t uid;
        gid_t gid;
        const char* home;
    };
    struct Case {
        const char* what;
        const char* host;
        std::string user;
        std::vector<const char*> critical; // none: nothing critical
        bool disabled;
        bool connected;
        std::optional<Entry> entry;
    };
    const char* const hanaOther = "PAM user info doesn't match NUV user info for user 'hana'.";
    const Case cases[] = {
        {"host missing", "ws9.lab.test", "hana",
         {"Failed to get NUV host info for host 'ws9.lab.test'."}, true, false, {}},
        {"host disabled", "ws2.lab.test", "hana", {}, true, true, {}},
        {"user missing", kWs1, "gone", {"Failed to get NUV user info for user 'gone'."}, false,
         true, {}},
        // Another tool's entry holds her name too: neither is her.
        {"name held twice", kWs1, "hana",
         {"Multiple users with the same name or uid 'hana'.",
          "Failed to get NUV user info for user 'hana'."},
         false, true, {}},
        {"other home", kWs1, "ivan",
         {"PAM user info doesn't match NUV user info for user 'ivan'."}, false, true,
         Entry{3102, 2500, "/home/elsewhere"}},
        // The name service took another entry of her name (one below a host
        // entry, say): the session would run under its ids.
        {"other uid", kWs1, "hana", {hanaOther}, false, true, Entry{2500, 2500, "/home/hana"}},
        {"other gid", kWs1, "hana", {hanaOther}, false, true, Entry{3101, 3200, "/home/hana"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.entry)
            users->User(c.user, c.entry->uid, c.entry->home, c.entry->gid);
        const AtScopeExit back([&] {
            if (c.entry)
                users->User(c.user, c.user == "ivan" ? 3102 : 3101, "/home/" + c.user);
        });
        std::unique_ptr<LabSeed> twice;
        if (std::string(c.what) == "name held twice") {
            twice = std::make_unique<LabSeed>(*lab);
            twice->User("hana-two", 3105, "uid: hana\n");
        }
        Configure({{"NUV_HOSTNAME", c.host}});
        // SSSD still lists them and allows this host.
        Sssd(true, {Known(c.user, {{"x-nuv-allowed-hosts", {c.host}}})});
        PamHandle pamh("nuv-lab", c.user);
        nuv_pam_user_extra* extra = Login(pamh, c.user, c.user + "-pw");
        ASSERT_NE(extra, nullptr);
        EXPECT_FALSE(extra->server_unavailable);
        EXPECT_EQ(extra->host_disabled, c.disabled);
        EXPECT_EQ(extra->connection != nullptr, c.connected);
        for (const char* critical : c.critical)
            EXPECT_TRUE(SysLogSink::Has(lines, LOG_CRIT, critical)) << critical;
        if (c.critical.empty()) {
            EXPECT_FALSE(SysLogSink::Has(lines, LOG_CRIT, ""));
        }
        if (c.connected && !c.disabled) {
            EXPECT_FALSE(extra->host_allowed); // not SSSD's stale answer
        }
        // Only an entry that is not the directory's account stops the
        // session's own steps.
        EXPECT_EQ(extra->account_mismatch, c.entry.has_value());
    }
}

// The lookups bind with the login's own tickets: another user's cache that
// the process names (as under su) is never used.
TEST_F(PamRecordTest, OnlyTheUsersOwnCacheBinds)
{
    Configure();
    Sssd(true, {Known("hana", {{"x-nuv-allowed-hosts", {"ws1.lab.test"}}})});
    TempDir dir;
    const std::string file = dir / "cc";
    ASSERT_EQ(RunProgram({"kinit", "-c", "FILE:" + file, "hana"}, "hana-pw\n").exitCode, 0);
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "the user's own" : "root's");
        ASSERT_EQ(chown(file.c_str(), own ? 3101 : 0, 0), 0);
        ScopedEnv process("KRB5CCNAME", ("FILE:" + file).c_str());
        PamHandle pamh("nuv-lab", "hana");
        const DirectoryLab::LogMark mark = lab->Mark();
        nuv_pam_user_extra* extra = Login(pamh, "hana", "", false);
        ASSERT_NE(extra, nullptr);
        const std::string binds = lab->SlapdStatsSince(mark);
        EXPECT_EQ(binds.find("mech=GSSAPI") != std::string::npos, own) << binds;
        EXPECT_EQ(extra->server_unavailable, !own);
        EXPECT_EQ(extra->connection != nullptr, own);
        // Exported as it was; the session of the record's connection names
        // its own tickets while it lives.
        pamh.End();
        EXPECT_STREQ(getenv("KRB5CCNAME"), ("FILE:" + file).c_str());
    }
}

TEST_F(PamRecordTest, OldServersInTheSssdConfigurationAreRewritten)
{
    Configure();
    Sssd(true, {Known("hana", {{"x-nuv-allowed-hosts", {"ws1.lab.test"}}})});
    fs::create_directories("/etc/sssd");
    WriteFile(kSssdConf, "[domain/lab.test]\nldap_uri = ldap://old.lab.test\n"
                         "krb5_server = old.lab.test\nkrb5_kpasswd = old.lab.test\n");
    RecordingProgramOnPath callers("systemctl");
    PamHandle pamh("nuv-lab", "hana");
    nuv_pam_user_extra* extra = Login(pamh, "hana", "hana-pw");
    ASSERT_NE(extra, nullptr);
    EXPECT_FALSE(extra->server_unavailable);
    EXPECT_THAT(ReadFile(kSssdConf), testing::HasSubstr(DirectoryLab::kServer));
    EXPECT_THAT(ReadFile(kSssdConf), testing::Not(testing::HasSubstr("old.lab.test")));
    EXPECT_THAT(systemctl.Calls(), Contains(std::vector<std::string>{"restart", "sssd"}));
    EXPECT_THAT(callers.Calls(), testing::IsEmpty());
}

// A login service holds the handles of several logins at once, each with a
// core of its own: every login is looked up in the directory with its own
// tickets, whichever logins are alive beside it and whichever ended before,
// and each keeps what its core was given until its own end.
TEST_F(PamRecordTest, LoginsAliveAtOnceAreEachLookedUp)
{
    Configure();
    Sssd(true, {Known("hana", {}), Known("ivan", {}), Known("olga", {})});
    const auto interfaces = [](const nuv_pam_user_extra* extra) {
        nuv_string_list names;
        extra->core->EnumerateInterfaces(names);
        return std::vector<std::string>(names.begin(), names.end());
    };
    const std::vector<std::string> all = {"kadmin", "ldap", "nuv-config"};
    const auto boundAs = [&](const DirectoryLab::LogMark& mark, const std::string& user) {
        return lab->SlapdStatsSince(mark).find("BIND dn=\"uid=" + user + ",") != std::string::npos;
    };
    const auto hana = std::make_unique<PamHandle>("nuv-lab", "hana");
    auto olga = std::make_unique<PamHandle>("nuv-lab", "olga");
    DirectoryLab::LogMark mark = lab->Mark();
    nuv_pam_user_extra* first = Login(*hana, "hana", "hana-pw");
    nuv_pam_user_extra* second = Login(*olga, "olga", "olga-pw");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(first->server_unavailable);
    EXPECT_FALSE(second->server_unavailable);
    EXPECT_FALSE(SysLogSink::Has(lines, LOG_CRIT, "NUV server not available."));
    EXPECT_TRUE(first->host_allowed);
    EXPECT_FALSE(second->host_allowed); // the directory allows her nowhere
    EXPECT_TRUE(boundAs(mark, "hana"));
    EXPECT_TRUE(boundAs(mark, "olga"));
    EXPECT_THAT(interfaces(second), testing::IsSupersetOf(all));

    // hana's next entry point, then olga's end: hana's core keeps its own.
    EXPECT_EQ(Login(*hana, "hana", "", false), first);
    olga.reset();
    EXPECT_THAT(interfaces(first), testing::IsSupersetOf(all));
    // A login that starts while hana's lives, after olga's ended.
    PamHandle ivan("nuv-lab", "ivan");
    mark = lab->Mark();
    nuv_pam_user_extra* third = Login(ivan, "ivan", "ivan-pw");
    ASSERT_NE(third, nullptr);
    EXPECT_FALSE(third->server_unavailable);
    EXPECT_TRUE(third->host_allowed); // through his host group
    EXPECT_TRUE(boundAs(mark, "ivan"));
    EXPECT_FALSE(boundAs(mark, "hana"));
    EXPECT_FALSE(boundAs(mark, "olga"));
}

} // namespace
