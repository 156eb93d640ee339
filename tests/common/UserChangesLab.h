// The fixture of the lab tests that create and change domain users through
// the real LDAP and kadm5 modules and real bundles: users made through the
// object, principals and password policies made for a test, the domain
// users' members, the task queues and the groups of administrators go when
// the test ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "INUVKadm5Connection.h"
#include "LabCore.h"
#include "LabSeed.h"
#include "NUVDomain.h"
#include "NUVLdapText.h"
#include "NUVUser.h"
#include "TestUtils.h"

namespace nuvtest {

inline const char* const kOpname = "CNUVUser";
inline const char* const kPassword = "Init-pw-1";
// The new users' password of GivePasswords.
inline const char* const kDefaultPassword = "Default-pw-1";
inline const std::string kUsers = std::string("ou=users,") + DirectoryLab::kBaseDn;
inline const std::string kTasks = std::string("ou=tasks,ou=nuv-config,") + DirectoryLab::kBaseDn;
inline const std::string kDomainUsers = NUV::ChildDn("cn", "domain-users", kUsers);

inline std::string UserDn(const std::string& name) { return NUV::ChildDn("uid", name, kUsers); }

// The values of a creation or an update, valid as they are.
struct UserValues {
    std::string homeType = "local";
    std::string home;   // "/home/<name>" when empty
    std::string homeServer;
    std::string shell = "/bin/bash";
    std::string gecos = "Full Name,,,";
    std::string desc;
    std::string fullName = "Full Name";
    std::string policy = "staff"; // made for every test
    std::string localGroups;
    gid_t gid = 2500;
    uid_t uid = 2700;
    bool pwChange = false;
};

class UserChangesLabTest : public SeededLabTest {
protected:
    void SetUp() override
    {
        SeededLabTest::SetUp();
        if (lab != nullptr)
            AddPolicy("staff");
    }

    void TearDown() override
    {
        if (lab != nullptr) {
            bundle.reset();
            for (const std::string& dn :
                 ChildDns(kUsers, "(&(objectClass=x-nuv-user)(!(uid=alice))(!(uid=admin/admin)))"))
                lab->Modify("dn: " + dn + "\nchangetype: delete\n");
            lab->Modify("dn: " + kDomainUsers + "\nchangetype: modify\nreplace: memberUid\n");
            for (const std::string& name : m_principals)
                Quietly("delprinc -force " + name);
            for (const std::string& name : m_policies)
                Quietly("delpol -force " + name);
            ResetQueues();
            ResetAdminGroups();
        }
        SeededLabTest::TearDown();
    }

    // The domain object on a new administrator's direct bundle with Kerberos
    // administration, loaded.
    std::unique_ptr<NUV::CNUVDomain> Domain()
    {
        bundle = AdminBundle(kDirectKadmFlags);
        auto domain = std::make_unique<NUV::CNUVDomain>(bundle);
        EXPECT_TRUE(domain->Get("", 0, true));
        return domain;
    }

    // Another lab, holding only its seed, and a new core; `domain` and the
    // bundle go before them.
    void RenewLab(std::unique_ptr<NUV::CNUVDomain>& domain)
    {
        domain.reset();
        bundle.reset();
        lab->Reset();
        StartCore();
    }

    // A user object on a new administrator's bundle with the flags.
    std::unique_ptr<NUV::CNUVUser> User(unsigned flags)
    {
        bundle = AdminBundle(flags);
        return std::make_unique<NUV::CNUVUser>(bundle);
    }

    // The same, loaded at level 1.
    std::unique_ptr<NUV::CNUVUser> Loaded(unsigned flags, const std::string& name)
    {
        auto user = User(flags);
        EXPECT_TRUE(user->Get(name, 1, false)) << name;
        return user;
    }

    // Creates `name` through the object; the principal goes when the test
    // ends, whether the creation made it or not.
    void Create(NUV::CNUVUser& user, const std::string& name, const UserValues& v,
                const std::string& password = kPassword)
    {
        m_principals.push_back(name);
        user.Create(name, password, v.homeType, v.home.empty() ? "/home/" + name : v.home,
                    v.homeServer, v.shell, v.gecos, v.desc, v.fullName, v.policy, v.localGroups,
                    v.gid, v.uid, v.pwChange);
    }

    void Update(NUV::CNUVUser& user, unsigned mask, const UserValues& v)
    {
        user.Update(mask, v.homeType, v.home.empty() ? "/home/" + user.name() : v.home,
                    v.homeServer, v.shell, v.gecos, v.desc, v.fullName, v.policy, v.localGroups,
                    v.gid, v.uid, v.pwChange);
    }

    // Gives the core a password file (mode 0600, in `dir`) as a command's
    // option would: the administrator's password and, when `withDefault`,
    // kDefaultPassword as the new users' one ("default/user").
    void GivePasswords(const TempDir& dir, bool withDefault)
    {
        const std::string path = dir / "passwords";
        {
            std::ofstream file(path);
            file << DirectoryLab::kAdmin << ":" << DirectoryLab::kAdminPassword << "\n";
            if (withDefault)
                file << "default/user:" << kDefaultPassword << "\n";
        }
        chmod(path.c_str(), 0600);
        core->Activate("pass-file", path);
        core->OnBeforeCommand();
    }

    // A password policy made with kadmin.local, gone when the test ends.
    void AddPolicy(const std::string& name, const std::string& options = "")
    {
        lab->KadminLocal("addpol " + options + " " + name);
        m_policies.push_back(name);
    }

    // The principal as the real kadm5 module reads it; its string
    // attributes too.
    NUV::CNUVKrbPrincipalPtr RealPrincipal(const std::string& name)
    {
        const NUV::CNUVConnectionPtr reader = AdminBundle(kDirectKadmFlags);
        NUV::CNUVKrbPrincipalPtr found = reader->kadm5()->PrincipalGet(name);
        if (found)
            reader->kadm5()->PrincipalGetStrings(found);
        return found;
    }

    // What kinit with the password says: "" when it gets tickets.
    std::string KinitError(const std::string& name, const std::string& password)
    {
        return ErrorOf([&] { lab->Kinit(name, password); });
    }

    // The directory's changes while `body` ran.
    int WritesOf(const std::function<void()>& body)
    {
        const std::string operations = OperationsOf(bundle, body);
        return Occurrences(operations, " ADD dn=") + Occurrences(operations, " MOD dn=") +
               Occurrences(operations, " DEL dn=");
    }

    // The "create-home" tasks queued for `name`.
    size_t HomeTasks(const std::string& name) const
    {
        return ChildDns(kTasks, "(&(x-nuv-task=create-home)(x-nuv-task-data=" + name + "))").size();
    }

    int Invalidations()
    {
        int count = 0;
        for (const std::string& message : Rpc().broadcasts)
            count += message == "bc-invalidate";
        return count;
    }

private:
    void Quietly(const std::string& query) const
    {
        try {
            lab->KadminLocal(query);
        } catch (const std::exception&) {
            // Not made by this test.
        }
    }

    std::vector<std::string> m_principals;
    std::vector<std::string> m_policies;
};

} // namespace nuvtest
