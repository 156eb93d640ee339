// The helpers that work through a Kerberos administration session, against
// the lab's KDC and kadmind through the "kadmin" module's real library as
// the core loads it: fresh keys in keytabs (read back with "klist -k"), the
// lifetimes of every principal, and the check of a configured host.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KadminCoreLabTest.h"
#include "NUVPrincipalHelpers.h"

using namespace NUV;
using namespace nuvtest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

using Daemon = DirectoryLab::Daemon;

const std::string kAdmin = DirectoryLab::kAdmin;
const std::string kRealm = DirectoryLab::kRealm;
const std::string kKadminService = "kadmin/admin@" + kRealm;

// Keytab entries, one per key, all of one principal and version.
testing::Matcher<std::vector<std::string>> AllAre(const std::string& prefix)
{
    return testing::AllOf(Not(IsEmpty()), testing::Each(StartsWith(prefix)));
}

// KRB5CCNAME, "(unset)" when it is not set.
std::string CCNameVariable()
{
    const char* value = getenv("KRB5CCNAME");
    return value != nullptr ? value : "(unset)";
}

class PrincipalHelpersLabTest : public KadminCoreLabTest {
protected:
    void TearDown() override
    {
        if (lab != nullptr)
            for (const std::string& principal : made)
                lab->KadminLocal("delprinc -force " + principal);
        KadminCoreLabTest::TearDown();
    }

    // A service principal with random keys, removed after the test; with
    // `keytab`, its current keys are written there as well.
    std::string MakeService(const std::string& name, const std::string& keytab = "")
    {
        lab->KadminLocal("addprinc -randkey " + name);
        made.push_back(name);
        if (!keytab.empty())
            lab->KadminLocal("ktadd -k " + keytab + " " + name);
        return name;
    }

    // The entries of a keytab as "klist -k" lists them: "KVNO principal".
    static std::vector<std::string> Klist(const std::string& keytab)
    {
        const ProgramResult listed = RunProgram({"klist", "-k", keytab});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        std::vector<std::string> entries;
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            unsigned long version = 0;
            std::string principal;
            if (fields >> version >> principal)
                entries.push_back(std::to_string(version) + " " + principal);
        }
        return entries;
    }

    // The key version the KDC holds for the principal.
    std::string KeyVersion(const std::string& principal) const
    {
        const std::string printed = lab->KadminLocal("getprinc " + principal);
        const std::string prefix = "Key: vno ";
        const size_t at = printed.find(prefix);
        if (at == std::string::npos)
            return "(no key)";
        return printed.substr(at + prefix.size(),
                              printed.find(',', at) - at - prefix.size());
    }

    // "kinit -k -t": the KDC accepts the keytab's keys of the principal.
    static int KinitFromKeytab(const std::string& keytab, const std::string& principal)
    {
        return RunProgram({"kinit", "-k", "-t", keytab, principal}, "",
                          {"KRB5CCNAME=MEMORY:helpers-test"})
            .exitCode;
    }

    bool Exists(const std::string& principal) const
    {
        return lab->KadminLocal("listprincs " + principal).find(principal) != std::string::npos;
    }

    // The kadm5 initialisations that reached the KDC since `mark`.
    int InitCallsSince(const DirectoryLab::LogMark& mark) const
    {
        return Occurrences(lab->LogSince(Daemon::Kdc, mark), "for " + kKadminService);
    }

    std::vector<std::string> made;
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Keys in keytabs

TEST_F(PrincipalHelpersLabTest, AnExistingPrincipalKeepsOnlyItsNewKeys)
{
    const std::string keytab = dir / "svc.keytab";
    const std::string principal = MakeService("svc/update.lab.test", keytab);
    MakeService("svc/neighbour.lab.test", keytab);
    lab->KadminLocal("ktadd -k " + keytab + " " + principal); // a second version in the file
    ASSERT_THAT(Klist(keytab), testing::Contains(StartsWith("2 svc/update.lab.test@")));

    UpdatePrincipalInKeytab(Session(), keytab, principal, false);
    const std::string version = KeyVersion(principal);
    EXPECT_EQ(version, "4");
    for (const std::string& entry : Klist(keytab))
        EXPECT_THAT(entry, testing::AnyOf(StartsWith(version + " svc/update.lab.test@"),
                                          StartsWith("2 svc/neighbour.lab.test@")));
    EXPECT_THAT(Klist(keytab), testing::Contains(StartsWith("4 svc/update.lab.test@")));
    EXPECT_THAT(Klist(keytab), testing::Contains(StartsWith("2 svc/neighbour.lab.test@")));
    EXPECT_EQ(KinitFromKeytab(keytab, principal), 0);
    EXPECT_EQ(KinitFromKeytab(keytab, "svc/neighbour.lab.test"), 0);
}

TEST_F(PrincipalHelpersLabTest, AMissingPrincipalLosesItsEntriesOrIsCreatedAsAService)
{
    const std::string keytab = dir / "stale.keytab";
    const std::string principal = "svc/missing.lab.test";
    MakeService(principal, keytab);
    MakeService("svc/stays.lab.test", keytab);
    lab->KadminLocal("delprinc -force " + principal);
    made = {"svc/stays.lab.test"};
    const INUVKadm5ConnectionPtr session = Session();

    // Without create the stale keys go and nothing is made.
    UpdatePrincipalInKeytab(session, keytab, principal, false);
    EXPECT_THAT(Klist(keytab), AllAre("2 svc/stays.lab.test@"));
    EXPECT_FALSE(Exists(principal));

    // With create it is made with random keys, marked as a service, and its
    // keys land in the keytab.
    made.push_back(principal);
    UpdatePrincipalInKeytab(session, keytab, principal, true);
    ASSERT_TRUE(Exists(principal));
    EXPECT_THAT(lab->KadminLocal("getstrs " + principal), HasSubstr("nuv_account: service"));
    const std::string version = KeyVersion(principal);
    for (const std::string& entry : Klist(keytab))
        EXPECT_THAT(entry, testing::AnyOf(StartsWith(version + " svc/missing.lab.test@"),
                                          StartsWith("2 svc/stays.lab.test@")));
    EXPECT_THAT(Klist(keytab), testing::Contains(StartsWith(version + " svc/missing.lab.test@")));
    EXPECT_EQ(KinitFromKeytab(keytab, principal), 0);
}

// A name with the type the Kerberos library knows for files is the file;
// the session's lines name the keytab, not the copy it worked on.
TEST_F(PrincipalHelpersLabTest, AKeytabNamedWithItsTypeIsItsFileAndNamedByItsPath)
{
    const std::string keytab = dir / "typed.keytab";
    const std::string principal = MakeService("svc/typed.lab.test", keytab);
    const INUVKadm5ConnectionPtr session = Session();
    for (const std::string& name : {keytab, "FILE:" + keytab, "WRFILE:" + keytab}) {
        SCOPED_TRACE(name);
        const std::string before = KeyVersion(principal);
        const std::string log =
            StderrOf([&] { UpdatePrincipalInKeytab(session, name, principal, false); });
        EXPECT_NE(KeyVersion(principal), before);
        EXPECT_THAT(Klist(keytab), AllAre(KeyVersion(principal) + " svc/typed.lab.test@"));
        EXPECT_THAT(log, HasSubstr("Removing keys for principal 'svc/typed.lab.test' from keytab "
                                   "file '" + keytab + "'..."));
        EXPECT_THAT(log, HasSubstr("Creating keys for principal 'svc/typed.lab.test' in keytab "
                                   "file '" + keytab + "'..."));
        EXPECT_THAT(log, Not(HasSubstr("/proc/self/fd")));
    }
    // Keytabs that are no files cannot be replaced: refused before anything.
    const std::string version = KeyVersion(principal);
    for (const std::string& name : {std::string("MEMORY:typed"), std::string("KEYRING:x")}) {
        EXPECT_EQ(ErrorOf([&] { UpdatePrincipalInKeytab(session, name, principal, false); }),
                  "Keytab '" + name +
                      "' is not a keytab file: only FILE: and WRFILE: keytabs can be changed.");
    }
    EXPECT_EQ(KeyVersion(principal), version);
}

TEST_F(PrincipalHelpersLabTest, ASessionWithoutRightsLeavesTheKeytabAsItWas)
{
    const std::string keytab = dir / "kept.keytab";
    const std::string principal = MakeService("svc/no-rights.lab.test", keytab);
    const std::string before = ReadFile(keytab);
    const INUVKadm5ConnectionPtr alice =
        Session(DirectoryLab::kUser, DirectoryLab::kUserPassword);

    for (const bool create : {false, true}) {
        for (const std::string& name : {principal, std::string("svc/absent.lab.test")}) {
            EXPECT_THAT(ErrorOf([&] { UpdatePrincipalInKeytab(alice, keytab, name, create); }),
                        HasSubstr("Insufficient access."))
                << name << (create ? " create" : "");
            EXPECT_EQ(ReadFile(keytab), before) << name << (create ? " create" : "");
        }
    }
    EXPECT_FALSE(Exists("svc/absent.lab.test"));
    EXPECT_EQ(KeyVersion(principal), "2");
    EXPECT_EQ(KinitFromKeytab(keytab, principal), 0);
}

TEST_F(PrincipalHelpersLabTest, NewKeysGoOnlyIntoKeytabsOthersCannotUse)
{
    // An existing keytab that others may read loses their permissions,
    // keeping owner and group and their permissions.
    const std::string shared = dir / "shared.keytab";
    const std::string principal = MakeService("svc/modes.lab.test", shared);
    ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0664), 0);
    const INUVKadm5ConnectionPtr session = Session();
    const std::string log =
        StderrOf([&] { UpdatePrincipalInKeytab(session, shared, principal, false); });
    EXPECT_THAT(log, HasSubstr("Keytab file '" + shared + "' is accessible to others"));
    EXPECT_EQ(ModeOf(shared), 0660u);
    struct stat st {};
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_THAT(Klist(shared), AllAre("3 svc/modes.lab.test@"));

    ASSERT_EQ(chmod(shared.c_str(), 0644), 0);
    UpdatePrincipalInKeytab(session, shared, principal, false);
    EXPECT_EQ(ModeOf(shared), 0640u);

    // A private one stays as it is, without a word.
    EXPECT_THAT(StderrOf([&] { UpdatePrincipalInKeytab(session, shared, principal, false); }),
                Not(HasSubstr("accessible to others")));
    EXPECT_EQ(ModeOf(shared), 0640u);

    // A new keytab is its owner's alone, whatever the umask.
    const std::string created = dir / "new.keytab";
    const mode_t saved = umask(0);
    const AtScopeExit restore([&] { umask(saved); });
    UpdatePrincipalInKeytab(session, created, principal, false);
    EXPECT_EQ(ModeOf(created), 0600u);
    EXPECT_EQ(KinitFromKeytab(created, principal), 0);
}

// ---------------------------------------------------------------------------
// Lifetimes of every principal

TEST_F(PrincipalHelpersLabTest, LifetimesOfTheSettingsReachEveryPrincipal)
{
    StartCore({{"TICKET_MAX_LIFE", "9h"}, {"TICKET_MAX_RENEWABLE_LIFE", "5d"}});
    // What every principal has now comes back after the test.
    INUVKadm5ConnectionPtr session = Session();
    nuv_string_list names;
    session->Principals("*", names);
    std::vector<CNUVKrbPrincipalPtr> saved;
    for (const std::string& name : names)
        saved.push_back(session->PrincipalGet(name));
    const AtScopeExit restore([&] {
        for (const CNUVKrbPrincipalPtr& principal : saved)
            session->PrincipalMod(principal, 0x18000);
    });
    const auto lifetimes = [&](const std::string& name) {
        const std::string printed = lab->KadminLocal("getprinc " + name);
        std::string found;
        std::istringstream lines(printed);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Maximum ", 0) == 0)
                found += line + "\n";
        return found;
    };

    UpdateLifetimes(*core, session);
    const std::string applied = "Maximum ticket life: 0 days 09:00:00\n"
                                "Maximum renewable life: 5 days 00:00:00\n";
    for (const std::string& name : {std::string("alice"), "krbtgt/" + kRealm, kAdmin})
        EXPECT_EQ(lifetimes(name), applied) << name;

    // A setting refused since the load leaves its lifetime alone.
    core->SetSettingsValue("TICKET_MAX_LIFE", "forever");
    core->SetSettingsValue("TICKET_MAX_RENEWABLE_LIFE", "3d");
    std::string log = StderrOf([&] { UpdateLifetimes(*core, session); });
    EXPECT_THAT(log, HasSubstr("Incorrect lifetime parameter 'forever'."));
    EXPECT_EQ(lifetimes("alice"), "Maximum ticket life: 0 days 09:00:00\n"
                                    "Maximum renewable life: 3 days 00:00:00\n");

    // Both refused: no principal is touched.
    core->SetSettingsValue("TICKET_MAX_RENEWABLE_LIFE", "3w");
    log = StderrOf([&] { UpdateLifetimes(*core, session); });
    EXPECT_THAT(log, HasSubstr("Incorrect lifetime parameter '3w'."));
    EXPECT_THAT(log, Not(HasSubstr("Modifying principal")));
    EXPECT_EQ(lifetimes("alice"), "Maximum ticket life: 0 days 09:00:00\n"
                                    "Maximum renewable life: 3 days 00:00:00\n");
}

// ---------------------------------------------------------------------------
// The configured host

TEST_F(PrincipalHelpersLabTest, AHostThatIsNotConfiguredOrOfAnotherRealmIsRefused)
{
    StartCore({{"DOMAIN", "#.lab.test"}});
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { CheckConfigured(*core); }),
              "Lumra Linux Directory is not configured.\nFill config file '/etc/nuv/nuv.conf' "
              "correctly.");

    StartCore({{"DOMAIN", ".other.test"}});
    const DirectoryLab::LogMark mark = lab->Mark();
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { CheckConfigured(*core); }),
              "Lumra Linux Directory misconfigured. Kerberos realm 'LAB.TEST' doesn't correspond "
              "domain in 'nuv.conf' file '.other.test'.\nCreate new database with 'nuv-init "
              "init' command or use 'backup-ldif' and 'restore-backup-ldif' commands to change "
              "domain.");
    // Nobody logged in to learn the realm.
    EXPECT_EQ(InitCallsSince(mark), 0);
    EXPECT_EQ(core->Krb5Conn(), nullptr);

    // Without "kadmin" there is no realm to compare.
    StartCore();
    core->RemoveInterface("kadmin");
    EXPECT_EQ(ErrorOfClass<ENUVError>([&] { CheckConfigured(*core); }),
              "Interface 'kadmin' not found.");
}

TEST_F(PrincipalHelpersLabTest, AMatchingRealmLeavesTheAdministratorsLoginAsItWas)
{
    // No login: none is made.
    DirectoryLab::LogMark mark = lab->Mark();
    EXPECT_NO_THROW(CheckConfigured(*core));
    EXPECT_EQ(core->Krb5Conn(), nullptr);
    EXPECT_EQ(InitCallsSince(mark), 0);

    // A login that a holder shares stays, logged in as it was.
    core->SetSecret(kAdmin, DirectoryLab::kAdminPassword);
    core->LoginAdmin(kAdmin, NUVAuthAdminPassword, true);
    const INUVKadm5ConnectionPtr held = core->Krb5Conn();
    ASSERT_TRUE(held && held->IsConnected());
    const std::string cache = CCNameVariable();
    mark = lab->Mark();
    EXPECT_NO_THROW(CheckConfigured(*core));
    EXPECT_EQ(core->Krb5Conn(), held);
    EXPECT_TRUE(held->IsConnected());
    EXPECT_EQ(held->GetUserId(), kAdmin);
    EXPECT_EQ(core->admin(), kAdmin);
    EXPECT_EQ(core->authType(), NUVAuthAdminPassword);
    EXPECT_TRUE(core->IfKadmin());
    EXPECT_EQ(CCNameVariable(), cache);
    EXPECT_EQ(InitCallsSince(mark), 0);
    nuv_string_list names;
    EXPECT_NO_THROW(held->Principals("alice", names));
    EXPECT_THAT(names, ElementsAre("alice@" + kRealm));
}

} // namespace
