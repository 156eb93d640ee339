// Two domain controllers (the lab host dc1 and the daemon host dc2) that
// replicate each other in mirror mode through the agreements and server ids
// that the LDAP module writes, each slapd binding to the other with the
// ticket cache that its host's task thread made. The users come through
// the directory objects; what each server holds is read as root on it.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ControllerPair.h"
#include "LabCore.h"
#include "TaskProcessLab.h"
#include "INUVLdapWrapper.h"
#include "NDTaskThread.h"
#include "NUVCoreUtils.h"
#include "NUVUser.h"

using namespace nuvtest;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

typedef std::map<std::string, std::string> Map;

const std::string kUsers = std::string("ou=users,") + DirectoryLab::kBaseDn;
const std::string kDomainUsers = "cn=domain-users," + kUsers;
const char* const kPolicy = "replpol";

// Waits up to `seconds` for `ready`, every 10 ms.
bool Within(double seconds, const std::function<bool()>& ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Waits for what replication brings: on an idle machine within a second or
// a consumer's retry, on a busy one whenever the servers get the CPU.
bool Soon(const std::function<bool()>& ready)
{
    return Within(ScaledSeconds(kBusyMachineSeconds), ready);
}

class ReplicationTest : public LabCoreTest {
protected:
    static void SetUpTestSuite()
    {
        NUV_REQUIRE_LAB();
        pair = &ControllerPair::Get();
    }

    void SetUp() override
    {
        LabCoreTest::SetUp();
        if (lab == nullptr)
            return;
        StartCore(labLdap | labKadmin);
        if (!s_replicating) {
            lab->KadminLocal(std::string("addpol ") + kPolicy);
            pair->Replicate(*core);
            s_replicating = true;
        }
    }

    std::shared_ptr<NUV::INUVLdapConnection> Admin(const std::string& server)
    {
        return pair->Admin(*core, server);
    }

    // A user made through the objects on dc1 (the configured server).
    void CreateUser(const std::string& name, unsigned uid)
    {
        auto bundle = AdminBundle(kDirectKadmFlags);
        NUV::CNUVUser user(bundle);
        user.Create(name, "Repl-pw-1", "local", "/home/" + name, "", "/bin/bash", "Repl User,,,",
                    "", "Repl User", kPolicy, "", 2500, uid, false);
    }
    void DeleteUser(const std::string& name)
    {
        Guarded([&] { lab->Modify("dn: uid=" + name + "," + kUsers + "\nchangetype: delete\n"); });
        Guarded([&] { lab->KadminLocal("delprinc -force " + name); });
    }
    static void Guarded(const std::function<void()>& body)
    {
        try {
            body();
        } catch (const std::exception&) {
        }
    }

    static bool OnDc2(const std::string& dn, const std::string& filter = "(objectClass=*)")
    {
        return !pair->Search2(dn, filter, "base", {"1.1"}).empty();
    }
    bool OnDc1(const std::string& dn, const std::string& filter = "(objectClass=*)") const
    {
        return !lab->Search(dn, filter, "base", {"1.1"}).empty();
    }

    static ControllerPair* pair;
    static bool s_replicating;
};

ControllerPair* ReplicationTest::pair = nullptr;
bool ReplicationTest::s_replicating = false;

TEST_F(ReplicationTest, AUserMadeOnOneServerIsSoonOnTheOtherAndChangesGoBothWays)
{
    const std::string name = "repuser1";
    const std::string dn = "uid=" + name + "," + kUsers;
    CreateUser(name, 31001);
    AtScopeExit drop([&] { DeleteUser(name); });
    EXPECT_TRUE(Soon([&] {
        return OnDc2(dn) && OnDc2(kDomainUsers, "(memberUid=" + name + ")");
    })) << pair->Search2(dn);

    // Mirror mode: dc2 takes the change itself and hands it back.
    Admin(ControllerPair::kDc2)->SetAttrValue(dn, "description", "changed on dc2", NUV::aloReplace);
    EXPECT_TRUE(Soon([&] { return OnDc1(dn, "(description=changed on dc2)"); }));
}

// Index and limit of the domain database, each made by the system on one
// server, are soon on the other: cn=config replicates both ways too.
TEST_F(ReplicationTest, AConfigurationChangeOnOneServerReachesTheOther)
{
    const std::string index = "description eq";
    const std::string who = "dn.exact=\"uid=alice,ou=users,dc=lab,dc=test\"";
    const auto dc1 = Admin(ControllerPair::kDc1);
    const auto dc2 = Admin(ControllerPair::kDc2);
    dc1->AddDBIndex(index);
    AtScopeExit dropIndex([&] { Guarded([&] { dc1->DeleteDBIndex(index); }); });
    dc2->AddDBLimit(who, "size=7");
    AtScopeExit dropLimit([&] { Guarded([&] { dc2->DeleteDBLimit(who); }); });

    const std::string database = DirectoryLab::kDatabaseDn;
    EXPECT_TRUE(Soon([&] {
        return OnDc2(database, "(olcDbIndex=" + index + ")");
    })) << pair->Search2(database, "(objectClass=*)", "base", {"olcDbIndex"});
    EXPECT_TRUE(Soon([&] {
        return !lab->Search(database, "(objectClass=*)", "base", {"olcLimits"}).empty() &&
               lab->Search(database, "(objectClass=*)", "base", {"olcLimits"}).find("size=7") !=
                   std::string::npos;
    })) << lab->Search(database, "(objectClass=*)", "base", {"olcLimits"});
}

// The connections that `log` (slapd's "-d stats") accepted from `address`
// and bound over GSSAPI as the replication service.
int ReplicationBinds(const std::string& log, const std::string& address)
{
    std::istringstream lines(log);
    std::string line;
    std::set<std::string> fromPeer;
    int binds = 0;
    const std::string bound = std::string("BIND dn=\"") + ControllerPair::kReplicaDn +
                              "\" mech=GSSAPI";
    while (std::getline(lines, line)) {
        const size_t conn = line.find(" conn=");
        if (conn == std::string::npos)
            continue;
        const std::string id = line.substr(conn + 1, line.find(' ', conn + 1) - conn - 1);
        if (line.find(" ACCEPT from IP=" + address + ":") != std::string::npos)
            fromPeer.insert(id);
        else if (line.find(bound) != std::string::npos && fromPeer.count(id) != 0)
            ++binds;
    }
    return binds;
}

TEST_F(ReplicationTest, EachServerBindsToTheOtherAsTheReplicationService)
{
    // Both databases of each: a bind for each agreement.
    EXPECT_GE(ReplicationBinds(ReadFile(lab->LogPath(DirectoryLab::Daemon::Slapd)), "10.203.1.2"), 2);
    EXPECT_GE(ReplicationBinds(ReadFile(pair->Dc2LogPath()), "10.203.1.1"), 2);
}

TEST_F(ReplicationTest, ARestartedServerCatchesUpWithWhatTheOtherGotMeanwhile)
{
    pair->StopDc2();
    AtScopeExit restart([&] { pair->StartDc2(); });
    const std::string name = "repuser2";
    const std::string dn = "uid=" + name + "," + kUsers;
    CreateUser(name, 31002);
    AtScopeExit drop([&] { DeleteUser(name); });
    pair->StartDc2();
    EXPECT_TRUE(Soon([&] { return OnDc2(dn); }));
}

// Without the replication keys in the daemon's keytab the task thread says
// why it made no cache, and a directory server left without one does not
// replicate.
TEST_F(ReplicationTest, WithoutTheReplicationKeysTheDaemonNamesTheCause)
{
    const std::string keytab = pair->dc2().Path(DirectoryLab::kDaemonKeytab);
    const std::string service = DirectoryLab::kReplicationService;
    lab->KadminLocal("ktremove -k " + keytab + " " + service + " all");
    // The daemon's pass loads the modules afresh, which this process's core
    // holds.
    core.reset();
    AtScopeExit keys([&] {
        core.reset();
        lab->KadminLocal("ktadd -norandkey -k " + keytab + " " + service);
        pair->TaskPass(&pair->dc2());
        pair->StopDc2();
        pair->StartDc2();
    });
    pair->StopDc2();
    unlink(pair->Dc2Cache().c_str());
    const std::string log = pair->TaskPass(&pair->dc2());
    StartCore(labLdap | labKadmin);
    EXPECT_THAT(log, HasSubstr(LoggedWarning(
                         "Failed to initialize Kerberos credential cache for openldap: 1.")));
    EXPECT_THAT(log, HasSubstr(LoggedWarning(
                         "kinit: Keytab contains no suitable keys for sync/replication@LAB.TEST "
                         "while getting initial credentials")))
        << log;
    pair->StartDc2();

    const std::string name = "repuser3";
    const std::string dn = "uid=" + name + "," + kUsers;
    CreateUser(name, 31003);
    AtScopeExit drop([&] { DeleteUser(name); });
    EXPECT_FALSE(Within(2.0, [&] { return OnDc2(dn); }));
}

// Removing dc2 from dc1's configuration takes its agreements and its server
// id; nothing dc1 holds goes with it, though dc2 had changed it. Last: dc2
// gets the removal through the replicated cn=config.
TEST_F(ReplicationTest, RemovingAServerLeavesItsEntriesWithTheOther)
{
    // dc1's consumers start afresh, not in the wait after dc2's restarts
    // above, and take a change made on dc2.
    lab->Stop(DirectoryLab::Daemon::Slapd);
    lab->Start(DirectoryLab::Daemon::Slapd);
    const std::string dn = std::string("uid=alice,") + kUsers;
    pair->Modify2("dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: dc2\n");
    AtScopeExit undo([&] {
        Guarded([&] { lab->Modify("dn: " + dn + "\nchangetype: modify\ndelete: description\n"); });
    });
    ASSERT_TRUE(Soon([&] { return OnDc1(dn, "(description=dc2)"); }));

    const std::string base = DirectoryLab::kBaseDn;
    const std::string before = lab->Search(base, "(objectClass=*)", "sub", {"*", "+"});
    const auto dc1 = Admin(ControllerPair::kDc1);
    dc1->DeleteSyncRepls(2, ControllerPair::kDc2);
    // The agreements with dc1 itself, which dc1 passed over, go as well.
    std::list<std::string> agreements;
    dc1->EnumerateSyncRepls(agreements);
    EXPECT_THAT(agreements, IsEmpty());
    Map ids;
    dc1->EnumerateServerIds(ids);
    EXPECT_EQ(ids, (Map{{"001", ControllerPair::kDc1}}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(lab->Search(base, "(objectClass=*)", "sub", {"*", "+"}), before);

    // dc1 starts again on its own, serves and takes writes; what dc2 takes
    // meanwhile stays there.
    lab->Stop(DirectoryLab::Daemon::Slapd);
    ASSERT_NO_THROW(lab->Start(DirectoryLab::Daemon::Slapd))
        << ReadFile(lab->LogPath(DirectoryLab::Daemon::Slapd));
    EXPECT_TRUE(OnDc1(dn, "(description=dc2)"));
    EXPECT_NO_THROW(Admin(ControllerPair::kDc1)
                        ->SetAttrValue(dn, "description", "dc1 alone", NUV::aloReplace));
    EXPECT_TRUE(OnDc1(dn, "(description=dc1 alone)"));
    pair->Modify2("dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: dc2 later\n");
    EXPECT_FALSE(Within(2.0, [&] { return OnDc1(dn, "(description=dc2 later)"); }));
}

// After the removal above dc2 is made a consumer with one server id whose
// controller of the past (dc0) is gone; dc1 follows it: the daemon's switch
// of controller on dc2 moves agreement 001 to dc1, and dc2 gets from dc1
// what dc1 took meanwhile. The switch runs in a child on dc2 with a private
// copy of /etc, so what it writes of the client's files stays there.
TEST_F(ReplicationTest, TheSwitchOfControllerMovesTheAgreementToTheNewServer)
{
    const std::string old = "dc0.lab.test";
    {
        // Gone before the core that made it.
        const auto dc2 = Admin(ControllerPair::kDc2);
        // dc2 is removed on itself as well: dc1's removal above need not
        // have reached dc2's cn=config.
        Map ids;
        dc2->EnumerateServerIds(ids);
        if (ids.count("002") != 0)
            dc2->DeleteSyncRepls(2, ControllerPair::kDc2);
        dc2->EnumerateServerIds(ids);
        ASSERT_EQ(ids, (Map{{"001", ControllerPair::kDc1}}));
        dc2->DeleteSyncRepl("001", ControllerPair::kDc1);
        dc2->AddSyncRepl("001", old);
    }
    const std::string name = "repuser4";
    const std::string dn = "uid=" + name + "," + kUsers;
    CreateUser(name, 31004);
    AtScopeExit drop([&] { DeleteUser(name); });
    EXPECT_FALSE(Within(1.0, [&] { return OnDc2(dn); }));

    // The switch's core loads the modules afresh, which this process's core
    // holds.
    core.reset();
    const std::string etc = pair->Dc2Private("etc");
    const std::string log = pair->dc2().Output([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", etc.c_str(), "tmpfs", 0, nullptr) != 0 ||
            RunProgram({"/bin/cp", "-a", "/etc/.", etc}).exitCode != 0 ||
            mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            return std::string("no private /etc");
        // What the switch throws is told while its modules are loaded.
        std::string thrown;
        const std::string logged = LabLogOf([&] {
            PrepareTaskProcess();
            auto core = StartLabCore(*lab, labAllModules,
                                     {{"SERVER", old},
                                      {"NUVD_USER", "nuvd"},
                                      {"SERVER_KEYTAB", DirectoryLab::kDaemonKeytab},
                                      {"TEST_RPC_REPLIES", ControllerPair::kDc1}});
            // The binds to dc2's own server: a new core forgets the cache.
            setenv("KRB5CCNAME",
                   lab->Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str(), 1);
            NUV::CNDTaskThread thread(*core, -1);
            try {
                thread.Reconfigure(
                    std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthKeytab, 0x301));
            } catch (const std::exception& e) {
                thrown = e.what();
            }
        });
        return logged + thrown;
    });
    StartCore(labLdap | labKadmin);
    EXPECT_THAT(log, HasSubstr("Domain Controller has been changed to '" +
                               std::string(ControllerPair::kDc1) + "'. Updating configuration..."));
    std::list<std::string> agreements;
    Admin(ControllerPair::kDc2)->EnumerateSyncRepls(agreements);
    EXPECT_EQ(agreements.size(), 2u) << log;
    for (const std::string& agreement : agreements) {
        EXPECT_THAT(agreement, HasSubstr(std::string("rid=\"001\" provider=\"ldap://") +
                                         ControllerPair::kDc1 + "\""));
        EXPECT_THAT(agreement, Not(HasSubstr(old)));
    }
    EXPECT_TRUE(Soon([&] { return OnDc2(dn); })) << log;
    // And what comes after, as fast as before.
    const std::string next = "repuser5";
    CreateUser(next, 31005);
    AtScopeExit dropNext([&] { DeleteUser(next); });
    EXPECT_TRUE(Soon([&] { return OnDc2("uid=" + next + "," + kUsers); }));
}

// Whichever server the removal of dc2 is made on, and however the host names
// are written: with one server id left no agreement and no mirror mode stays
// on dc1, which starts again on its own, serves and takes writes.
TEST_F(ReplicationTest, TheServerLeftStartsAgainWhereverTheRemovalWasMade)
{
    struct Case {
        const char* what;
        const char* connectTo;
        const char* removed;
    };
    const Case cases[] = {
        {"made on dc2", ControllerPair::kDc2, ControllerPair::kDc2},
        {"made on dc1 by names in capitals", "DC1.lab.test", "DC2.lab.test"},
    };
    const std::string dn = std::string("uid=alice,") + kUsers;
    AtScopeExit undo([&] {
        Guarded([&] { lab->Modify("dn: " + dn + "\nchangetype: modify\ndelete: description\n"); });
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pair->Replicate(*core);
        // Both replicate again: a change on dc2 reaches dc1.
        const std::string mark = std::string("before the removal ") + c.what;
        pair->Modify2("dn: " + dn + "\nchangetype: modify\nreplace: description\ndescription: " +
                      mark + "\n");
        ASSERT_TRUE(Soon([&] { return OnDc1(dn, "(description=" + mark + ")"); }));

        Admin(c.connectTo)->DeleteSyncRepls(2, c.removed);
        // Made on dc2, it reaches dc1 through the replicated cn=config.
        const auto dc1 = Admin(ControllerPair::kDc1);
        std::list<std::string> agreements;
        EXPECT_TRUE(Soon([&] {
            agreements.clear();
            dc1->EnumerateSyncRepls(agreements);
            return agreements.empty();
        })) << testing::PrintToString(agreements);
        Map ids;
        dc1->EnumerateServerIds(ids);
        EXPECT_EQ(ids, (Map{{"001", ControllerPair::kDc1}}));
        for (const char* database : {DirectoryLab::kDatabaseDn, "olcDatabase={0}config,cn=config"})
            EXPECT_THAT(lab->Search(database, "(objectClass=*)", "base", {"olcMultiProvider"}),
                        Not(HasSubstr("olcMultiProvider:")))
                << database;

        lab->Stop(DirectoryLab::Daemon::Slapd);
        ASSERT_NO_THROW(lab->Start(DirectoryLab::Daemon::Slapd))
            << ReadFile(lab->LogPath(DirectoryLab::Daemon::Slapd));
        EXPECT_NO_THROW(Admin(ControllerPair::kDc1)
                            ->SetAttrValue(dn, "description", "dc1 alone", NUV::aloReplace));
        EXPECT_TRUE(OnDc1(dn, "(description=dc1 alone)"));
    }
}

} // namespace
