// A member host linked to the lab, whose host is the domain's server, for
// the tests of the client commands that enrol the member, switch its client
// and join it: nuv-client run on the member, its entry and keys against the
// real directory and KDC, the services through a recording systemctl, the
// configurators and a recording pam-auth-update. The member has its own
// "/etc" (an overlay of the lab's, so the configurators write their files
// there), "/etc/nuv", "/var/lib/nuv" and module directory; its hosts file
// names the server also by its short name.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ClientRuns.h"
#include "DirectoryLab.h"
#include "LabKerberos.h"
#include "RecordingSystemctl.h"
#include "TestDaemonHost.h"
#include "TestUtils.h"

namespace nuvtest {

const char* const kClient = "client.lab.test";
const std::string kClientOnLink = "10.204.1.2";
const std::string kServerOnLink = "10.204.1.1";
const std::string kHostPrincipal = "host/client.lab.test@LAB.TEST";
const std::string kDaemonPrincipal = "nuvd/client.lab.test@LAB.TEST";
const std::string kCommonKeytab = "/etc/krb5.keytab";
const std::string kServerKeytab = "/var/lib/nuv/nuvd.keytab";
const std::string kStatusFile = "/var/lib/nuv/nuv-client.status";
const std::string kHostDn = "cn=client.lab.test,ou=hosts,dc=lab,dc=test";
const std::string kComputersDn = "cn=Domain Computers,ou=hosts,dc=lab,dc=test";
// Another name of the member, for a host name given to join.
const char* const kClientAlias = "ws7.lab.test";
const char* const kDescription = "a member of the lab";
// A user who may add hosts, and his password.
const char* const kAdder = "hadder";
const char* const kAdderPassword = "lab-hadder-pw";
const std::string kAdderDn = "uid=hadder,ou=users,dc=lab,dc=test";
const std::string kNoCapability =
    "User 'alice' has no capability to add host 'client.lab.test' to NUV database.";

using Calls = std::vector<std::vector<std::string>>;

inline std::vector<std::string> Call(const std::string& verb, const std::string& unit)
{
    return {verb, unit};
}

class ClientHostTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!InLabHost())
            return;
        DirectoryLab& lab = DirectoryLab::Get();
        SeedHostAdder(lab);
        // Made once: the member's "/usr/sbin" is an overlay of the lab's,
        // which must not change below it.
        s_pamAuthUpdate = new RecordingProgramAt("/usr/sbin/pam-auth-update");
        s_client = new DaemonHost(kClient, HostsFile());
        s_client->LinkHere("dc0", kClientOnLink + "/24", "cl0", kServerOnLink + "/24");
        s_etc = new TempDir;
        GiveClientItsOwnEtc();
        ASSERT_EQ(ExitCode(s_client->Run([] {
                      InstallClientModules();
                      return 0;
                  })),
                  0);
    }
    static void TearDownTestSuite()
    {
        delete s_client;
        s_client = nullptr;
        delete s_etc;
        s_etc = nullptr;
        delete s_pamAuthUpdate;
        s_pamAuthUpdate = nullptr;
    }

    void SetUp() override
    {
        NUV_REQUIRE_LAB();
        lab = &DirectoryLab::Get();
        ASSERT_NE(s_client, nullptr);
        pamCallsBefore = s_pamAuthUpdate->Calls().size();
        FreshSystemctl();
        ForgetClient();
        WriteClientSettings({});
    }
    void TearDown() override
    {
        if (lab == nullptr)
            return;
        s_client->SetServerInstalled(false);
        if (lab->Pid(DirectoryLab::Daemon::Slapd) < 0)
            lab->Start(DirectoryLab::Daemon::Slapd);
    }

    static std::string HostsFile()
    {
        return "127.0.0.1 localhost\n" + kClientOnLink + " " + kClient + " " + kClientAlias + "\n" +
               kServerOnLink + " dc1.lab.test dc1\n";
    }

    // The lab's seed has no host adder: one with the capability bit of
    // adding the hosts he is allowed, and the rights that the domain's
    // access rules give such users on computers and their keys.
    static void SeedHostAdder(DirectoryLab& lab)
    {
        if (!lab.Search(kAdderDn, "(objectClass=*)", "base").empty())
            return;
        lab.Modify("dn: " + kAdderDn +
                   "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
                   "objectClass: x-nuv-user\nuid: hadder\ncn: hadder\nsn: hadder\n"
                   "uidNumber: 2601\ngidNumber: 2500\nhomeDirectory: /home/hadder\n"
                   "x-nuv-user-cap: 1\nx-nuv-allowed-hosts: client.lab.test\n");
        lab.KadminLocal(std::string("addprinc -pw ") + kAdderPassword + " " + kAdder);
        lab.Modify("dn: " + std::string(DirectoryLab::kDatabaseDn) +
                   "\nchangetype: modify\nadd: olcAccess\nolcAccess: {1}to dn.subtree=\"ou=hosts," +
                   DirectoryLab::kBaseDn + "\" by dn.exact=\"" + kAdderDn +
                   "\" write by * break\n");
        WriteFile("/etc/krb5kdc/kadm5.acl", ReadFile("/etc/krb5kdc/kadm5.acl") + kAdder + "@" +
                                                DirectoryLab::kRealm + " *e\n");
        lab.Stop(DirectoryLab::Daemon::Kadmind);
        lab.Start(DirectoryLab::Daemon::Kadmind);
    }

    // An overlay over the lab's "/etc", with the host's own places bound
    // again on top of it and its hosts file written into it.
    static void GiveClientItsOwnEtc()
    {
        const std::string upper = *s_etc / "upper";
        const std::string work = *s_etc / "work";
        std::filesystem::create_directories(upper);
        std::filesystem::create_directories(work);
        const std::string ownNuv = s_client->Path("/etc/nuv");
        const std::string passwd = s_client->Path("/etc/passwd");
        const std::string group = s_client->Path("/etc/group");
        const std::string hosts = HostsFile();
        const int status = s_client->Run([&] {
            if (mount("overlay", "/etc", "overlay", 0,
                      ("lowerdir=/etc,upperdir=" + upper + ",workdir=" + work).c_str()) != 0 ||
                mount(ownNuv.c_str(), "/etc/nuv", nullptr, MS_BIND, nullptr) != 0 ||
                mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                return 1;
            WriteFile("/etc/hosts", hosts);
            return 0;
        });
        ASSERT_EQ(ExitCode(status), 0) << "the member's own /etc";
    }

    // The member as never enrolled: no entry, no principals, no keytabs,
    // the client disabled.
    void ForgetClient() const
    {
        if (!lab->Search(kHostDn, "(objectClass=*)", "base").empty())
            lab->Modify("dn: " + kHostDn + "\nchangetype: delete\n");
        if (lab->Search(kComputersDn, "(x-nuv-hosts=client.lab.test)", "base").size() > 0)
            lab->Modify("dn: " + kComputersDn +
                        "\nchangetype: modify\ndelete: x-nuv-hosts\nx-nuv-hosts: client.lab.test\n");
        for (const std::string& principal : {kHostPrincipal, kDaemonPrincipal})
            if (KdcKvno(principal) >= 0)
                lab->KadminLocal("delprinc -force " + principal);
        OnClientShell("rm -f " + kCommonKeytab + " " + kServerKeytab + " " + kStatusFile);
    }

    // The member's nuv.conf: a disabled client of the lab domain with the
    // build's templates, then `extra` lines.
    void WriteClientSettings(const std::map<std::string, std::string>& changes) const
    {
        std::map<std::string, std::string> settings = {
            {"VERSION", "1.7"},          {"DOMAIN", DirectoryLab::kDomain},
            {"SERVER", DirectoryLab::kServer}, {"CLIENT_ON", "0"},
            {"SERVER_ON", "0"},          {"NETWORK_FS_TYPE", "local"},
            {"USE_RPC", "0"},            {"DESCRIPTION", kDescription},
            {"NUV_CFG_TEMPL_DIR", NUV_TEMPLATE_DIR}};
        for (const auto& change : changes)
            settings[change.first] = change.second;
        std::string text;
        for (const auto& setting : settings)
            text += setting.first + "=" + setting.second + "\n";
        WriteFile(s_client->Path("/etc/nuv/nuv.conf"), text);
    }
    std::string ClientSetting(const std::string& key) const
    {
        std::istringstream lines(ReadFile(s_client->Path("/etc/nuv/nuv.conf")));
        std::string line, value = "<none>";
        while (std::getline(lines, line))
            if (line.compare(0, key.size() + 1, key + "=") == 0)
                value = line.substr(key.size() + 1);
        return value;
    }

    int OnClientShell(const std::string& command) const { return s_client->Shell(command); }

    // nuv-client on the member, its log in the member's log directory.
    ProgramResult OnClient(std::vector<std::string> args, const std::string& input = "") const
    {
        args.push_back("--log-file=/var/log/nuv/client.log");
        return s_client->ProgramOn([&] { return RunClient(args, input); });
    }

    // "--pass-file" naming a file with the passwords of the host adder and
    // alice, and of the administrator unless `withAdmin` is false.
    std::string PassFile(bool withAdmin = true) const
    {
        const std::string path = dir / "passwords";
        WriteFile(path, (withAdmin ? std::string(DirectoryLab::kAdmin) + ":" +
                                         DirectoryLab::kAdminPassword + "\n"
                                   : std::string()) +
                            kAdder + ":" + kAdderPassword + "\n" + DirectoryLab::kUser + ":" +
                            DirectoryLab::kUserPassword + "\n");
        chmod(path.c_str(), 0600);
        return "--pass-file=" + path;
    }
    // The administrator's forced start, which enrols the member.
    std::vector<std::string> ForcedStart() const
    {
        return {"start", "--force", "--admin=admin/admin", PassFile()};
    }

    // The key version the KDC holds, -1 without the principal.
    int KdcKvno(const std::string& principal) const { return nuvtest::KdcKvno(*lab, principal); }
    // The key versions of `principal` that klist reads in the member's
    // keytab (LabKerberos.h).
    std::string KeytabKvnos(const std::string& keytab, const std::string& principal) const
    {
        return nuvtest::KeytabKvnos(*s_client, keytab, principal);
    }
    // The keys of both principals as the keytabs hold them and as the KDC
    // has them.
    void ExpectKeysAsTheKdcHas() const
    {
        EXPECT_EQ(KeytabKvnos(kCommonKeytab, kHostPrincipal), std::to_string(KdcKvno(kHostPrincipal)));
        EXPECT_EQ(KeytabKvnos(kServerKeytab, kDaemonPrincipal),
                  std::to_string(KdcKvno(kDaemonPrincipal)));
    }
    std::string HostEntry() const { return lab->Search(kHostDn, "(objectClass=*)", "base"); }
    bool InComputers() const
    {
        return !lab->Search(kComputersDn, "(x-nuv-hosts=client.lab.test)", "base").empty();
    }
    bool StatusFileExists() const { return Exists(s_client->Path(kStatusFile)); }

    // The member enrolled and its client started, then the record of the
    // services emptied.
    void Enrol()
    {
        const ProgramResult started = OnClient(ForcedStart());
        ASSERT_EQ(started.exitCode, 0) << started.err;
        FreshSystemctl();
    }
    // A new record of the services; the old stand-in goes first, so that it
    // puts back what it replaced.
    void FreshSystemctl()
    {
        systemctl.reset();
        systemctl = std::make_unique<RecordingSystemctl>();
    }

    DirectoryLab* lab = nullptr;
    TempDir dir;
    std::unique_ptr<RecordingSystemctl> systemctl;
    size_t pamCallsBefore = 0;

    static inline DaemonHost* s_client = nullptr;
    static inline TempDir* s_etc = nullptr;
    static inline RecordingProgramAt* s_pamAuthUpdate = nullptr;
};

} // namespace nuvtest
