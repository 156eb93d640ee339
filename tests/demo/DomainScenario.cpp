#include "DomainScenario.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "DirectoryLab.h"
#include "DomainHost.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "NUVHost.h"
#include "NUVRpcRequest.h"
#include "TestDatagram.h"
#include "TestLocalDaemon.h"
#include "TestUtils.h"

namespace nuvtest {

namespace fs = std::filesystem;

namespace {

const char* const kSrv = "dc1.lab.test";
const char* const kCli = "cli.lab.test";
const char* const kSrvAddress = "192.0.2.1";
const char* const kCliAddress = "192.0.2.2";
constexpr int kRpcPort = 17302;
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
const char* const kHosts = "127.0.0.1 localhost\n"
                           "192.0.2.1 dc1.lab.test dc1\n"
                           "192.0.2.2 cli.lab.test cli\n";
constexpr uid_t kNuvd = DaemonHost::kNuvdUid;

// The answers of the daemon at `address` to "bc-get-status", asked from `host`.
std::string StatusAnswer(const TestHost& host, const std::string& address, int waitMs)
{
    std::string bodies;
    for (const Datagram& reply :
         ExchangeDatagram(host, address, kRpcPort, RpcFrame(NUV::rmBroadcast, "bc-get-status"), waitMs))
        bodies += reply.bytes.substr(std::min<size_t>(24, reply.bytes.size()));
    return bodies;
}

// The module directory as installed: lab cores empty it for their own copies.
void RestoreInstalledModules()
{
    for (const auto& entry : fs::directory_iterator(kModuleDir))
        fs::remove_all(entry.path());
    fs::copy(NUV_DOMAIN_STAGE + std::string(kModuleDir), kModuleDir, fs::copy_options::recursive);
}

std::string Hash(const std::string& bytes)
{
    uint64_t hash = 1469598103934665603ULL; // FNV-1a
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string Tail(const std::string& text, size_t lines)
{
    size_t begin = text.size();
    for (size_t n = 0; n <= lines; ++n) {
        if (begin == 0)
            return text;
        begin = text.rfind('\n', begin - 1);
        if (begin == std::string::npos)
            return text;
    }
    return text.substr(begin + 1);
}

} // namespace

struct DomainScenario::Hosts {
    std::unique_ptr<DomainHost> srv;
    std::unique_ptr<DomainHost> cli;
    DirectoryLab* lab = nullptr;
};

DomainScenario::DomainScenario(ScenarioReport& report) : m_report(report), m_hosts(new Hosts) {}

DomainScenario::~DomainScenario()
{
    // Whatever a failed step left running goes, by PID.
    for (DomainHost* host : {m_hosts->cli.get(), m_hosts->srv.get()})
        if (host != nullptr)
            for (const char* unit : {"sssd", "nuvd"})
                host->Systemctl("stop", unit);
}

void DomainScenario::SetUp()
{
    m_report.Step("Two hosts: srv (the lab's server dc1.lab.test) and cli (cli.lab.test)");
    m_hosts->srv = std::make_unique<DomainHost>(kSrv, kHosts, false);
    m_hosts->cli = std::make_unique<DomainHost>(kCli, kHosts, true);
    DomainHost& srv = *m_hosts->srv;
    DomainHost& cli = *m_hosts->cli;
    srv.Link(cli, "eth0", std::string(kSrvAddress) + "/24", "eth0", std::string(kCliAddress) + "/24");
    // The lab's own address, which its readiness checks ask.
    srv.AddInterface("lab0", std::string(DirectoryLab::kServerAddress) + "/24");
    srv.SetServerInstalled(true);
    m_report.Did("srv " + std::string(kSrvAddress) + " and cli " + kCliAddress +
                 " on a veth pair; each with its own /etc, /var, /run, /home and export "
                 "directory, the build's install over /usr, systemctl and pam-auth-update "
                 "stand-ins; /usr/sbin/nuv-init on srv only");
    WriteFile(cli.Path("/etc/nuv/nuv.conf"),
              ReadFile(NUV_DOMAIN_STAGE "/usr/share/nuv/config-templates/nuv.conf"));

    m_report.Step("srv: the directory lab and the domain's daemon");
    DirectoryLab& lab = DirectoryLab::Get(srv);
    m_hosts->lab = &lab;
    // Sessions log in to kadmind with the caller's forwarded ticket.
    lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    lab.WriteNuvConf({{"SERVER_ON", "1"}, {"SERVER_EXPORT_DIR", DomainHost::kExportDir}});
    chown(DirectoryLab::kDaemonKeytab, kNuvd, kNuvd);
    srv.AddPlugin("tm-nuvd-probe");
    m_report.Did("slapd, krb5kdc and kadmind of LAB.TEST up in " +
                 std::to_string(lab.StartSeconds()).substr(0, 5) +
                 " s inside srv; nuv.conf with SERVER_ON=1; the test server plug-in beside the "
                 "client plug-in");
    const int started = srv.Systemctl("start", "nuvd");
    m_report.Expect(started == 0, "systemctl start nuvd on srv", "exit " + std::to_string(started));
    std::string answer;
    WaitUntil([&] { return !(answer = StatusAnswer(cli, kSrvAddress, 200)).empty(); }, 30);
    m_report.Expect(answer == kSrv, "srv's nuvd answers bc-get-status (waited up to 30 s)",
                    "answer '" + answer + "'\n" + LogTails());
    m_report.Evidence("srv's nuvd: " + std::to_string(srv.UnitProcesses("nuvd").size()) +
                      " processes; bc-get-status -> " + answer);

    m_before = TakeSnapshot();
    m_report.Did("snapshot of cli's /etc and /var/lib/nuv: " + std::to_string(m_before.size()) +
                 " entries");
}

void DomainScenario::Join()
{
    m_report.Step("cli: nuv-client join --force --admin=admin/admin --pass-file=...");
    m_report.Pending("`nuv-client join` comes with the join and unjoin commands (issue 60); "
                     "until then cli is enrolled by a temporary step through the objects on srv");
}

void DomainScenario::TemporaryEnrolment()
{
    // TEMPORARY, until `nuv-client join` exists: what join would do, done
    // by hand.
    DirectoryLab& lab = *m_hosts->lab;
    DomainHost& cli = *m_hosts->cli;
    {
        UseLabRpcModule(NUV_RPC_MODULE);
        const AtScopeExit back([] {
            UseLabRpcModule(nullptr);
            RestoreInstalledModules();
        });
        auto core = StartLabCore(lab, labLdap | labKadmin,
                                 {{"SERVER_ON", "1"}, {"SERVER_EXPORT_DIR", DomainHost::kExportDir}});
        auto bundle = std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthAdminPassword,
                                                            kDirectKadmFlags);
        bundle->Connect(NUV::NUVAuthAdminPassword, kDirectKadmFlags);
        NUV::CNUVHost host(bundle);
        host.Create(kCli, "");
        NUV::CNUVHostGroup group(bundle);
        group.Get("Domain Computers", 1, false);
        group.AddHost(kCli);
    }
    lab.KadminLocal("addprinc -randkey nuvd/" + std::string(kCli));
    TempDir keys;
    lab.KadminLocal("ktadd -k " + keys / "host.keytab" + " host/" + kCli);
    lab.KadminLocal("ktadd -k " + keys / "nuvd.keytab" + " nuvd/" + kCli);
    const std::string hostKeys = ReadFile(keys / "host.keytab");
    const std::string krb5conf = ReadFile("/etc/krb5.conf");
    cli.Run([&] {
        WriteFile("/etc/krb5.keytab", hostKeys);
        chmod("/etc/krb5.keytab", 0600);
        WriteFile("/etc/krb5.conf", krb5conf);
        return 0;
    });
    WriteFile(cli.Path("/var/lib/nuv/nuvd.keytab"), ReadFile(keys / "nuvd.keytab"));
    chmod(cli.Path("/var/lib/nuv/nuvd.keytab").c_str(), 0600);
    chown(cli.Path("/var/lib/nuv/nuvd.keytab").c_str(), kNuvd, kNuvd);
    WriteFile(cli.Path("/etc/nuv/nuv.conf"),
              "VERSION=1.7\nDOMAIN=.lab.test\nSERVER=dc1.lab.test\nCLIENT_ON=1\nSERVER_ON=0\n"
              "NETWORK_FS_TYPE=local\nUSE_RPC=1\n");
    const int started = cli.Systemctl("start", "nuvd");
    m_report.Expect(started == 0, "systemctl start nuvd on cli", "exit " + std::to_string(started));
    m_enrolled = true;
    m_report.Did("TEMPORARY enrolment (until join exists): cli's host entry and host/cli made "
                 "through the objects on srv, cli in \"Domain Computers\", host/cli and nuvd/cli "
                 "written into cli's keytabs, srv's krb5.conf copied, cli's nuvd started");
}

void DomainScenario::Rpc()
{
    m_report.Step("RPC, both ends");
    if (!m_enrolled)
        TemporaryEnrolment();
    DomainHost& srv = *m_hosts->srv;
    DomainHost& cli = *m_hosts->cli;
    DirectoryLab& lab = *m_hosts->lab;
    const uint64_t encrypted = srv.Counters().at(kRpcEncryptedCalls);
    const std::string seen = cli.Output([&] {
        try {
            UseLabRpcModule(NUV_RPC_MODULE);
            const AtScopeExit back([] { RestoreInstalledModules(); });
            auto core = StartLabCore(lab, labLdap | labKadmin | labRpc,
                                     {{"SERVER_ON", "0"}, {"USE_RPC", "1"}});
            auto bundle = std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthAdminPassword,
                                                                kDaemonKadmFlags);
            bundle->Connect(NUV::NUVAuthAdminPassword, kDaemonKadmFlags);
            NUV::nuv_rpc_request status;
            status.name = "rpc-status";
            bundle->rpc()->Call(status);
            // Read through the daemon: "rpc-princ-get" of the test server plug-in.
            NUV::CNUVHost host(bundle);
            const bool found = host.Get(kCli, 1, false);
            std::string principal = found && host.princ() ? host.princ()->name : "none";
            return status.resByName("host") + " " + status.resByName("role") + " " + principal;
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    });
    m_report.Evidence("rpc-status from cli: " + seen);
    m_report.Expect(seen == std::string(kSrv) + " PDC host/" + kCli + "@LAB.TEST",
                    "rpc-status names srv as PDC; cli's principal read through srv's plug-in", seen);
    const uint64_t after = srv.Counters().at(kRpcEncryptedCalls);
    m_report.Expect(after > encrypted, "\"RPC encrypted calls\" rose on srv",
                    std::to_string(encrypted) + " -> " + std::to_string(after));
    std::string fromCli, fromSrv;
    WaitUntil([&] { return (fromCli = StatusAnswer(srv, kCliAddress, 200)) == kCli; }, 30);
    fromSrv = StatusAnswer(cli, kSrvAddress, 500);
    m_report.Evidence("bc-get-status: srv -> " + fromSrv + ", cli -> " + fromCli);
    m_report.Expect(fromSrv == kSrv && fromCli == kCli, "bc-get-status answered by both daemons",
                    fromSrv + " / " + fromCli + "\n" + LogTails());
}

void DomainScenario::Pam()
{
    m_report.Step("pamtester on cli: alice logs in");
    m_report.Pending("the login through pamtester under pam_wrapper on cli is not wired in yet; "
                     "it needs cli's sssd (or the InfoPipe stand-in) and alice's account");
}

void DomainScenario::Denials()
{
    m_report.Step("alice refused on cli: out of her allowed hosts, locked, cli disabled");
    m_report.Pending("needs the login step and the \"update-krb-acl\" task action (issue 65)");
}

void DomainScenario::Unjoin()
{
    m_report.Step("cli: nuv-client unjoin --force");
    const Snapshot after = TakeSnapshot();
    const std::string difference = SnapshotDifference(m_before, after);
    m_report.Evidence("cli's /etc and /var/lib/nuv against the snapshot before join:\n" +
                      (difference.empty() ? std::string("  (no difference)\n") : difference));
    m_report.Pending("`nuv-client unjoin` comes with issue 60: the snapshot is compared, not yet "
                     "required equal");
}

void DomainScenario::TearDown()
{
    m_report.Step("Stopping both hosts' daemons");
    for (DomainHost* host : {m_hosts->cli.get(), m_hosts->srv.get()}) {
        if (host == nullptr)
            continue;
        for (const char* unit : {"sssd", "nuvd"}) {
            host->Systemctl("stop", unit);
            const size_t left = host->UnitProcesses(unit).size();
            m_report.Expect(left == 0, std::string(unit) + " stopped by PID",
                            std::to_string(left) + " processes left");
        }
    }
    m_report.Did("nuvd stopped on cli and srv; every process of their starts is gone");
}

Snapshot DomainScenario::TakeSnapshot() const
{
    // Larger than a pipe holds: the child writes it into a file opened here.
    TempDir dir;
    const int fd = open((dir / "listing").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_hosts->cli->Run([&] {
        std::string out;
        for (const char* top : {"/etc", "/var/lib/nuv"}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(top, error), end; it != end; it.increment(error)) {
                struct stat st;
                const std::string path = it->path();
                if (lstat(path.c_str(), &st) != 0)
                    continue;
                const char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : 'o';
                std::string content;
                if (type == 'f')
                    content = Hash(ReadFile(path));
                else if (type == 'l')
                    content = fs::read_symlink(path).string();
                char line[96];
                std::snprintf(line, sizeof line, "%c %04o %u:%u ", type, st.st_mode & 07777,
                              st.st_uid, st.st_gid);
                out += path + "\t" + line + content + "\n";
            }
        }
        return write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
    });
    close(fd);
    const std::string listing = ReadFile(dir / "listing");
    Snapshot snapshot;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            snapshot.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return snapshot;
}

std::string SnapshotDifference(const Snapshot& before, const Snapshot& after)
{
    std::map<std::string, std::string> was, is;
    for (const SnapshotEntry& entry : before)
        was[entry.path] = entry.line;
    for (const SnapshotEntry& entry : after)
        is[entry.path] = entry.line;
    std::string out;
    for (const auto& entry : was)
        if (is.count(entry.first) == 0 || is[entry.first] != entry.second)
            out += "- " + entry.first + " " + entry.second + "\n";
    for (const auto& entry : is)
        if (was.count(entry.first) == 0 || was[entry.first] != entry.second)
            out += "+ " + entry.first + " " + entry.second + "\n";
    return out;
}

std::string DomainScenario::LogTails() const
{
    std::string out;
    for (DomainHost* host : {m_hosts->srv.get(), m_hosts->cli.get()}) {
        if (host == nullptr)
            continue;
        for (const char* log : {"/var/log/nuv/nuvd.log"}) {
            std::string text;
            try {
                text = ReadFile(host->Path(log));
            } catch (...) {
            }
            out += "--- " + std::string(host == m_hosts->srv.get() ? "srv" : "cli") + " " + log +
                   " (last lines)\n" + Tail(text, 15);
        }
        out += "--- stand-in output\n" + Tail(ReadFile(host->Own("/var") + "/log/nuv-test-nuvd.out"), 10);
    }
    return out;
}

} // namespace nuvtest
