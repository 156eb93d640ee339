// Two domain controllers (the lab host dc1 and the daemon host dc2) that
// replicate each other in mirror mode through the agreements and server ids
// that the LDAP module writes, each slapd binding to the other with the
// ticket cache that its host's task thread made. The users come through
// the directory objects; what each server holds is read as root on it.
#include <unistd.h>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ControllerPair.h"
#include "LabCore.h"
#include "INUVLdapWrapper.h"
#include "NUVCoreUtils.h"
#include "NUVUser.h"

using namespace nuvtest;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

namespace {

typedef std::map<std::string, std::string> Map;

const std::string kUsers = std::string("ou=users,") + DirectoryLab::kBaseDn;
const std::string kDomainUsers = "cn=domain-users," + kUsers;
const std::string kConfigDb = "olcDatabase={0}config,cn=config";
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
            // Every server knows its id before any agreement asks it.
            const auto dc1 = Admin(ControllerPair::kDc1);
            const auto dc2 = Admin(ControllerPair::kDc2);
            for (const auto& server : {dc1, dc2})
                server->AddServerId(Controllers(), true);
            for (const auto& server : {dc1, dc2}) {
                server->AddSyncReplDomainDB(Controllers(), true);
                server->AddSyncReplConfigDB(Controllers(), true);
            }
            s_replicating = true;
        }
    }

    // Both servers' ids and agreements, the same on each: a replicated
    // cn=config carries them from one to the other, and a server passes
    // over the agreement with itself.
    static Map& Controllers()
    {
        static Map ids;
        ids = {{"001", ControllerPair::kDc1}, {"002", ControllerPair::kDc2}};
        return ids;
    }

    // The module's connection to `server` as the administrator.
    std::shared_ptr<NUV::INUVLdapConnection> Admin(const std::string& server)
    {
        // Unconnected, then bound with the administrator's tickets.
        const ScopedEnv cache("KRB5CCNAME", lab->Kinit(DirectoryLab::kAdmin,
                                                       DirectoryLab::kAdminPassword).c_str());
        auto connection = NUV::GetLdapConnection(*core, NUV::NUVAuthCCache, 0x201);
        connection->Disconnect();
        connection->Connect(server, NUV::NUVAuthCCache);
        return connection;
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
    EXPECT_TRUE(Within(1.0, [&] {
        return OnDc2(dn) && OnDc2(kDomainUsers, "(memberUid=" + name + ")");
    })) << pair->Search2(dn);

    // Mirror mode: dc2 takes the change itself and hands it back.
    Admin(ControllerPair::kDc2)->SetAttrValue(dn, "description", "changed on dc2", NUV::aloReplace);
    EXPECT_TRUE(Within(1.0, [&] { return OnDc1(dn, "(description=changed on dc2)"); }));
}

} // namespace
