/*
 * Runs the two-host domain scenario step by step through ScenarioReport, and every step
 * dereferences the hosts that SetUp makes, so SetUp must run first. SetUp builds srv and cli as
 * DomainHosts on a veth pair, starts the directory lab and srv's nuvd, and snapshots cli's /etc
 * and /var/lib/nuv. Join enrols cli and sets m_enrolled; PrepareLogin sets m_loginReady; Rpc, Pam
 * and Unjoin report Pending without the first, Denials, PlantedAccount and
 * EarlierSssdConfiguration without the second. Changes to directory objects go through
 * WithObjects, which starts a lab core and restores the installed modules afterwards. Unjoin
 * compares a new snapshot with SetUp's, and LogTails gathers daemon logs for failure details.
 */
#include "DomainScenario.h"

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <set>
#include <sstream>

#include "DirectoryLab.h"
#include "DomainHost.h"
#include "INUVRpcWrapper.h"
#include "LabCore.h"
#include "LabKerberos.h"
#include "NUVConvert.h"
#include "NUVHost.h"
#include "NUVDomain.h"
#include "NUVTask.h"
#include "NUVRpcRequest.h"
#include "NUVRpcUtils.h"
#include "NUVUser.h"
#include "PamWrapped.h"
#include "TestDatagram.h"
#include "TestLocalDaemon.h"
#include "TestSysLog.h"
#include "TestSystemBus.h"
#include "TestUtils.h"

namespace nuvtest {

namespace fs = std::filesystem;

namespace {

// srv's name must equal what its nuvd answers to bc-get-status, since SetUp and Rpc compare the
// answer to it exactly.
const char* const kSrv = "dc1.lab.test";
const char* const kCli = "cli.lab.test";
const char* const kSrvAddress = "192.0.2.1";
const char* const kCliAddress = "192.0.2.2";
// The port StatusAnswer sends its bc-get-status datagrams to on either host.
constexpr int kRpcPort = 17302;
const char* const kModuleDir = "/usr/lib/x86_64-linux-gnu/nuv";
// cli's entry in the directory; PlantedAccount and EarlierSssdConfiguration write entries below it
// with cli's daemon key.
const std::string kCliDn = std::string("cn=") + kCli + ",ou=hosts,dc=lab,dc=test";
const char* const kComputersDn = "cn=Domain Computers,ou=hosts,dc=lab,dc=test";
// Read through cli.Path, i.e. in cli's own /run, not the test program's.
const char* const kConnectionMarker = "/var/run/nuv/conn.alive";
// The administrator's password for the forced commands on cli, in cli's
// own /tmp, outside the snapshot.
const char* const kPassFile = "/tmp/nuv-join.pass";
// cli's own SSSD configuration, for another domain, and its own key of
// another realm: both outlive the domain's stay.
const char* const kCliOwnSssdConf = "[sssd]\ndomains = other.test\nservices = nss, pam\n\n"
                                    "[domain/other.test]\nid_provider = ldap\n"
                                    "ldap_uri = ldap://dc.other.test\n";
// Added in SetUp; Unjoin expects it still in the keytab with kvno "1".
const char* const kCliOwnKey = "host/cli.other.test@OTHER.TEST";
// Both hosts get this same hosts file, so each resolves the other's name to its veth address.
const char* const kHosts = "127.0.0.1 localhost\n"
                           "192.0.2.1 dc1.lab.test dc1\n"
                           "192.0.2.2 cli.lab.test cli\n";
// Owner expected of cli's nuvd.keytab after join.
constexpr uid_t kNuvd = DaemonHost::kNuvdUid;
const char* const kAlice = "alice";
const char* const kAlicePassword = "alice-login-pw";
const char* const kAliceHome = "/home/alice";
const char* const kAlicePolicy = "users";
// Join and PlantedAccount expect getent on cli to give alice these ids, not the planted account's.
constexpr uid_t kAliceUid = 3001;
constexpr gid_t kUsersGid = 2500; // the seed's "domain-users"
// The ids of the account and the group that cli's daemon key plants below
// cli's entry: nobody's in the directory.
constexpr uid_t kShadowUid = 2600;
// Looked up on cli after the plants: it must give nothing while cli's sssd keeps to its search
// bases.
constexpr gid_t kShadowGid = 2601;
// Her second allowed host: not cli.
const char* const kOtherHost = "ws9.lab.test";
// Installed from the stage, found through cli's /usr overlay.
const char* const kPamNuvInstalled = "/usr/lib/x86_64-linux-gnu/security/pam_nuv.so";
// Where the session script's record is, as the test reads it: in cli's /var.
const char* const kSessionRecord = "/lib/nuv-test/nuv.session";
// The file name the session script touches in the home; Pam checks for it under kAliceHome.
const char* const kSessionMark = ".nuv-session";
// alice's tickets on cli, in a file cache of hers, as a login service
// holds it: taken once, so that they outlive a lock of her account.
const char* const kAliceCache = "/tmp/krb5cc_alice_login";

// The site's session script on cli: it records what it was given and
// leaves a mark in the home of the user it runs for.
const char* const kSessionScript =
    "#!/bin/sh\n"
    "env | sort > /var/lib/nuv-test/nuv.session\n"
    "home=$(getent passwd \"$USER\" | cut -d: -f6)\n"
    "[ -n \"$home\" ] && touch \"$home/.nuv-session\"\n";

// The answers of the daemon at `address` to "bc-get-status", asked from `host`.
std::string StatusAnswer(const TestHost& host, const std::string& address, int waitMs)
{
    // Every reply adds its bytes after the first 24; a shorter reply adds nothing. No reply within
    // `waitMs` gives an empty string, and two replies would run together, so callers' exact
    // comparisons fail for both.
    std::string bodies;
    for (const Datagram& reply :
         ExchangeDatagram(host, address, kRpcPort, RpcFrame(NUV::rmBroadcast, "bc-get-status"), waitMs))
        bodies += reply.bytes.substr(std::min<size_t>(24, reply.bytes.size()));
    return bodies;
}

// The module directory as installed: lab cores empty it for their own copies.
void RestoreInstalledModules()
{
    // Works on the calling process's view of the module directory: empties it, then copies the
    // stage's tree back in its place.
    for (const auto& entry : fs::directory_iterator(kModuleDir))
        fs::remove_all(entry.path());
    fs::copy(NUV_DOMAIN_STAGE + std::string(kModuleDir), kModuleDir, fs::copy_options::recursive);
}

// Gives the calling process (a child on a host) a mount namespace of its
// own with private copies over `dirs`: what it writes there stays in it.
void PrivateCopies(const std::vector<std::string>& dirs)
{
    // Each directory is opened with O_PATH before the tmpfs covers it; the covered contents stay
    // reachable through /proc/self/fd/N and are copied into the tmpfs, keeping symlinks as links.
    // Without that descriptor the old files could not be reached once covered.
    if (unshare(CLONE_NEWNS) != 0)
        throw std::runtime_error("cannot unshare the mount namespace");
    for (const std::string& dir : dirs) {
        const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
            throw std::runtime_error("cannot cover " + dir);
        for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(fd)))
            fs::copy(entry.path(), dir + "/" + entry.path().filename().string(),
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        close(fd);
    }
}

// Only compares content in snapshots: equal bytes give equal 16-digit hex text, so a changed file
// shows as a changed line.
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

// Walks back lines + 1 newlines, the first being the text's trailing one. For "a\nb\nc\n" with 2
// it finds newlines at 5, 3 and 1 and returns "b\nc\n". Text with too few newlines, or empty text,
// comes back whole.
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

// The line of `text` that holds `part`, or else its last line.
std::string LineWith(const std::string& text, const std::string& part)
{
    // The first matching line wins; the fallback skips empty lines, so empty text gives an empty
    // string.
    std::string last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos)
            return line;
        if (!line.empty())
            last = line;
    }
    return last;
}

// The stand-ins' calls on `host`, one line each.
std::string CallLines(const DomainHost& host)
{
    // Words joined by single spaces, as in "systemctl start sssd", the form Join and Denials
    // search for.
    std::string lines;
    for (const auto& call : host.ServiceCalls()) {
        std::string line;
        for (const std::string& word : call)
            line += (line.empty() ? "" : " ") + word;
        lines += line + "\n";
    }
    return lines;
}

} // namespace

// Held by pointer so the destructor can find out which hosts SetUp got as far as making.
struct DomainScenario::Hosts {
    std::unique_ptr<DomainHost> srv;
    std::unique_ptr<DomainHost> cli;
    // After cli: it goes before the host.
    std::unique_ptr<TestSystemBus> cliBus;
    // Not owned: points to the lab that DirectoryLab::Get returns, and stays null until SetUp's
    // second step.
    DirectoryLab* lab = nullptr;
};

// Starts nothing; the hosts and the lab come in SetUp.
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
    // srv keeps the program's /tmp; cli gets its own, where kPassFile, alice's ticket cache and
    // nuvd's cache in AddWithCliKey live.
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
    // cli's nuv.conf starts as the stage's template; join rewrites it, and Join keeps the result
    // in m_joinedConf.
    WriteFile(cli.Path("/etc/nuv/nuv.conf"),
              ReadFile(NUV_DOMAIN_STAGE "/usr/share/nuv/config-templates/nuv.conf"));
    // The site's own session script: part of the host before it joins.
    WriteFile(cli.Path("/etc/nuv/nuv.session"), kSessionScript);
    // Executable, since the session runs it directly with its #! line.
    chmod(cli.Path("/etc/nuv/nuv.session").c_str(), 0755);
    // cli's own system bus, where its programs look for the system bus, and
    // its name service asking sssd too, as the package of sssd's name
    // service leaves a machine.
    m_hosts->cliBus = std::make_unique<TestSystemBus>(cli, "/run/dbus/system_bus_socket");
    // Replaces the files-only nsswitch.conf that DomainHost writes, so getent and getpwnam on cli
    // reach sssd.
    cli.Run([] {
        WriteFile("/etc/nsswitch.conf",
                  "passwd: files sss\ngroup: files sss\nshadow: files\nhosts: files\n"
                  "services: files sss\nnetgroup: sss\n");
        return 0;
    });
    m_report.Did("cli: its own system bus (dbus-daemon, PID " +
                 std::to_string(m_hosts->cliBus->pid()) +
                 "); its name service asks sssd after the files");

    m_report.Step("srv: the directory lab and the domain's daemon");
    DirectoryLab& lab = DirectoryLab::Get(srv);
    m_hosts->lab = &lab;
    // Sessions log in to kadmind with the caller's forwarded ticket.
    lab.KadminLocal("modprinc +allow_tgs_req kadmin/admin");
    // srv serves as the domain's server and exports homes from the host's own export directory.
    lab.WriteNuvConf({{"SERVER_ON", "1"}, {"SERVER_EXPORT_DIR", DomainHost::kExportDir}});
    // The lab's daemon keytab goes to the nuvd account.
    chown(DirectoryLab::kDaemonKeytab, kNuvd, kNuvd);
    srv.AddPlugin("tm-nuvd-probe");
    m_report.Did("slapd, krb5kdc and kadmind of LAB.TEST up in " +
                 std::to_string(lab.StartSeconds()).substr(0, 5) +
                 " s inside srv; nuv.conf with SERVER_ON=1; the test server plug-in beside the "
                 "client plug-in");
    const int started = srv.Systemctl("start", "nuvd");
    m_report.Expect(started == 0, "systemctl start nuvd on srv", "exit " + std::to_string(started));
    std::string answer;
    // WaitUntil's result is not checked; an empty answer after 30 s fails the next expectation
    // instead.
    WaitUntil([&] { return !(answer = StatusAnswer(cli, kSrvAddress, 200)).empty(); }, 30);
    m_report.Expect(answer == kSrv, "srv's nuvd answers bc-get-status (waited up to 30 s)",
                    "answer '" + answer + "'\n" + LogTails());
    m_report.Evidence("srv's nuvd: " + std::to_string(srv.UnitProcesses("nuvd").size()) +
                      " processes; bc-get-status -> " + answer);

    // cli's own files of the kinds join changes: SSSD serving another
    // domain, a key of another realm in the system keytab; login.defs and
    // adduser.conf are the stock ones.
    const int own = cli.Run([] {
        fs::create_directories("/etc/sssd");
        WriteFile("/etc/sssd/sssd.conf", kCliOwnSssdConf);
        return chmod("/etc/sssd/sssd.conf", 0600);
    });
    const bool ownKey = AddOwnKey(cli, "/etc/krb5.keytab", kCliOwnKey);
    m_report.Expect(own == 0 && ownKey,
                    "cli's own sssd.conf (0600) and a key of another realm in /etc/krb5.keytab",
                    KeytabKvnos(cli, "/etc/krb5.keytab", kCliOwnKey));

    // Taken after cli's own files exist, so Unjoin expects them back as they are now.
    m_before = TakeSnapshot();
    m_report.Did("snapshot of cli's /etc and /var/lib/nuv: " + std::to_string(m_before.size()) +
                 " entries");
}

ProgramResult DomainScenario::Client(const std::vector<std::string>& args) const
{
    // argv[0] is the staged client, found through cli's /usr overlay.
    std::vector<std::string> argv = {"/usr/bin/nuv-client"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The systemctl stand-in first on PATH, as on the machine.
    return m_hosts->cli->ProgramOn(
        [&] { return RunProgram(argv, "", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}); });
}

void DomainScenario::Join()
{
    m_report.Step("cli: nuv-client join --force --admin=admin/admin --pass-file=...");
    DomainHost& srv = *m_hosts->srv;
    DomainHost& cli = *m_hosts->cli;
    DirectoryLab& lab = *m_hosts->lab;
    // "admin:password" on one line, 0600, in cli's own /tmp, where a forced command reads it.
    cli.Run([&] {
        WriteFile(kPassFile, std::string(DirectoryLab::kAdmin) + ":" + DirectoryLab::kAdminPassword +
                                "\n");
        return chmod(kPassFile, 0600);
    });
    // srv's broadcast counter before join; a rise afterwards shows join found srv by broadcast
    // without a server being named.
    const uint64_t searches = srv.Counters().at(kBroadcastRequests);
    const ProgramResult run = Client({"join", "--force", "--admin=admin/admin",
                                      std::string("--pass-file=") + kPassFile});
    m_report.Evidence("nuv-client join: exit " + std::to_string(run.exitCode) + "\n" +
                      Tail(run.out + run.err, 6));
    m_report.Expect(run.exitCode == 0, "join exits 0", run.out + run.err + LogTails());
    const uint64_t searched = srv.Counters().at(kBroadcastRequests);
    m_report.Expect(searched > searches, "srv found by broadcast: srv's nuvd was asked",
                    std::to_string(searches) + " -> " + std::to_string(searched));

    const std::string conf = ReadFile(cli.Path("/etc/nuv/nuv.conf"));
    m_joinedConf = conf;
    m_report.Evidence("cli's nuv.conf:\n" + LineWith(conf, "DOMAIN=") + "\n" +
                      LineWith(conf, "SERVER=") + "\n" + LineWith(conf, "CLIENT_ON="));
    // Wrapping in newlines matches whole lines only: "DOMAIN=.lab.test" would not match
    // "DOMAIN=.lab.test.x", and a first line still matches through the added leading newline.
    for (const std::string& setting : {std::string("DOMAIN=.lab.test"),
                                       std::string("SERVER=") + kSrv, std::string("CLIENT_ON=1")})
        m_report.Expect(("\n" + conf).find("\n" + setting + "\n") != std::string::npos,
                        "cli's nuv.conf has " + setting, conf);

    // A base search of cli's DN: an empty result means no entry.
    const std::string entry = lab.Search(kCliDn, "(objectClass=*)", "base");
    const bool member = !lab.Search(kComputersDn, std::string("(x-nuv-hosts=") + kCli + ")",
                                    "base").empty();
    m_report.Evidence("cli's entry: " + LineWith(entry, "dn:") +
                      (member ? "; in \"Domain Computers\"" : "; not in \"Domain Computers\""));
    m_report.Expect(!entry.empty() && member, "cli in ou=hosts and in \"Domain Computers\"",
                    entry);

    // Each keytab with the principal join must put in it, checked against the KDC's current kvno.
    struct Keys {
        const char* keytab;
        std::string principal;
    };
    const Keys keys[] = {{"/etc/krb5.keytab", std::string("host/") + kCli + "@LAB.TEST"},
                         {"/var/lib/nuv/nuvd.keytab", std::string("nuvd/") + kCli + "@LAB.TEST"}};
    for (const Keys& key : keys) {
        const std::string held = KeytabKvnos(cli, key.keytab, key.principal);
        const int kdc = KdcKvno(lab, key.principal);
        m_report.Evidence(std::string("klist -k ") + key.keytab + ": " + key.principal + " kvno " +
                          held + " (KDC: " + std::to_string(kdc) + ")");
        // A zero or negative KDC kvno fails even when the keytab gives the same text.
        m_report.Expect(kdc > 0 && held == std::to_string(kdc),
                        key.principal + " in " + key.keytab + " as in the KDC",
                        "keytab '" + held + "', KDC " + std::to_string(kdc));
    }
    struct stat st = {};
    // No group or other bits: 0600 passes, 0640 fails. A failed stat leaves `st` zeroed and
    // `owned` false.
    const bool owned = stat(cli.Path("/var/lib/nuv/nuvd.keytab").c_str(), &st) == 0 &&
                       st.st_uid == kNuvd && (st.st_mode & 077) == 0;
    m_report.Expect(owned, "cli's nuvd.keytab owned by nuvd, for it alone",
                    "uid " + std::to_string(st.st_uid));

    // Runs inside cli; a file counts as marked with either marker, and reserved with either kind
    // of reserve file.
    const std::string files = cli.Output([] {
        std::string out;
        for (const char* file : {"/etc/krb5.conf", "/etc/ldap/ldap.conf", "/etc/sssd/sssd.conf"}) {
            const std::string text = Exists(file) ? ReadFile(file) : "";
            const bool marked = text.find("--NUV_CONFIG_COMMENT--") != std::string::npos ||
                                text.find("---NUV_BEGIN---") != std::string::npos;
            const bool reserve = Exists(std::string(file) + ".before_nuv") ||
                                 Exists(std::string(file) + ".no_file_before_nuv");
            out += std::string(file) + (marked ? " marked" : " unmarked") +
                   (reserve ? ", reserve kept\n" : ", no reserve\n");
        }
        return out;
    });
    m_report.Evidence(files);
    m_report.Expect(files == "/etc/krb5.conf marked, reserve kept\n"
                             "/etc/ldap/ldap.conf marked, reserve kept\n"
                             "/etc/sssd/sssd.conf marked, reserve kept\n",
                    "krb5.conf, ldap.conf and sssd.conf with the markers and their reserves",
                    files);
    m_report.Expect(Exists(cli.Path("/var/lib/nuv/nuv-client.status")),
                    "cli's nuv-client.status written", "");

    const std::string calls = CallLines(cli);
    m_report.Evidence("cli's systemctl stand-in:\n" + calls);
    m_report.Expect(calls.find("systemctl start sssd") != std::string::npos,
                    "systemctl started sssd on cli", calls);
    // Either verb counts, as both leave nuvd running.
    m_report.Expect(calls.find("systemctl restart nuvd") != std::string::npos ||
                        calls.find("systemctl start nuvd") != std::string::npos,
                    "systemctl started nuvd on cli", calls);
    // Up before anything else uses cli's module directory: a lab core
    // there replaces the modules for its time.
    const bool up = WaitUntil([&] { return StatusAnswer(srv, kCliAddress, 200) == kCli; }, 30);
    m_report.Expect(up, "cli's nuvd answers bc-get-status (waited up to 30 s)", LogTails());
    // Counted before the marker wait; any process counts.
    const size_t processes = cli.UnitProcesses("nuvd").size();
    // The daemon makes it once its connection to the directory is up.
    const bool marker = WaitUntil([&] { return Exists(cli.Path(kConnectionMarker)); }, 30);
    m_report.Evidence("cli's nuvd: " + std::to_string(processes) + " processes" +
                      (marker ? ", connection marker present" : ", no connection marker"));
    m_report.Expect(processes > 0 && marker,
                    "cli's nuvd runs, its connection marker present (waited up to 30 s)",
                    LogTails());
    // A local call to cli's nuvd from inside cli; a negative size means failure, and the error
    // text is reported then freed.
    const std::string counter = cli.Output([] {
        char reply[64];
        char* error = nullptr;
        const int size = nuv_lpc_call("lpc-get-counter:join", reply, sizeof reply, &error);
        const std::string text = size >= 0 ? std::string(reply, size)
                                           : "error " + std::string(error ? error : "");
        std::free(error);
        return text;
    });
    m_report.Evidence("lpc-get-counter:join on cli -> " + counter);
    m_report.Expect(counter == "0", "cli's nuvd answers lpc-get-counter", counter);
    // Both needed: a join whose daemon never answered leaves later steps pending.
    m_enrolled = run.exitCode == 0 && up;
    m_report.Did("cli joined with no server named: srv found by broadcast, cli's entry and keys "
                 "made through srv's daemon, the settings written, sssd and nuvd started");
}

void DomainScenario::WithObjects(
    const std::function<void(const NUV::CNUVConnectionPtr&)>& body) const
{
    // The scope exit resets the module and restores the installed directory even when `body`
    // throws.
    UseLabRpcModule(NUV_RPC_MODULE);
    const AtScopeExit back([] {
        UseLabRpcModule(nullptr);
        RestoreInstalledModules();
    });
    // With "nuv-rpc": the tasks that the objects queue wake the daemons.
    auto core = StartLabCore(*m_hosts->lab, labLdap | labKadmin | labRpc,
                             {{"SERVER_ON", "1"}, {"SERVER_EXPORT_DIR", DomainHost::kExportDir}});
    auto bundle =
        std::make_shared<NUV::CNUVConnection>(*core, NUV::NUVAuthAdminPassword, kDirectKadmFlags);
    bundle->Connect(NUV::NUVAuthAdminPassword, kDirectKadmFlags);
    body(bundle);
}

void DomainScenario::Rpc()
{
    m_report.Step("RPC, both ends");
    if (!m_enrolled) {
        m_report.Pending("needs cli joined");
        return;
    }
    DomainHost& srv = *m_hosts->srv;
    DomainHost& cli = *m_hosts->cli;
    DirectoryLab& lab = *m_hosts->lab;
    // The session of join on srv: the session logs of srv's daemon, one
    // file per session.
    std::string joined;
    // Only files named "rpc-*"; if several hold "rpc-host-set", the one iterated last wins, in
    // directory_iterator's unspecified order.
    for (const auto& entry : fs::directory_iterator(srv.Path("/var/log/nuv"))) {
        const std::string name = entry.path().filename();
        if (name.rfind("rpc-", 0) != 0)
            continue;
        const std::string text = ReadFile(entry.path());
        if (text.find("rpc-host-set") != std::string::npos)
            joined = text;
    }
    m_report.Evidence("srv's session log of join:\n" + LineWith(joined, "rpc-handshake") + "\n" +
                      LineWith(joined, "admin/admin") + "\n" + LineWith(joined, "rpc-host-set"));
    for (const char* seen : {"rpc-handshake", "rpc-auth", "rpc-creds",
                             "Authentication completed for 'admin/admin'.", "rpc-host-set",
                             "rpc-service-add", "rpc-hgroup-mod"})
        m_report.Expect(joined.find(seen) != std::string::npos,
                        std::string("srv's session log of join shows ") + seen, joined);
    // The superuser keeps the daemon's account; any other user's session
    // switches to that user's.
    m_report.Expect(joined.find("Switch to user") == std::string::npos,
                    "admin/admin's session is the superuser's: it kept the daemon's account",
                    joined);
    m_report.Expect(joined.find("RPC error") == std::string::npos,
                    "srv's plug-in served join's requests without an error", joined);
    // srv's encrypted-call counter before cli's calls; the rise afterwards shows they went through
    // srv's daemon.
    const uint64_t encrypted = srv.Counters().at(kRpcEncryptedCalls);
    // Runs inside cli in its own mount namespace; any exception comes back as "error: ..." text,
    // since the result must be a string.
    const std::string seen = cli.Output([&] {
        try {
            // The lab core writes its nuv.conf and installs its modules in
            // copies of its own: cli's stay as join left them.
            PrivateCopies({"/etc/nuv", kModuleDir});
            UseLabRpcModule(NUV_RPC_MODULE);
            // SERVER_ON=0 with USE_RPC=1: the core reaches the directory and KDC through srv's
            // daemon rather than itself.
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
    // Unchanged only if PrivateCopies kept the core's writes to /etc/nuv inside its namespace.
    const std::string conf = ReadFile(cli.Path("/etc/nuv/nuv.conf"));
    m_report.Expect(conf == m_joinedConf, "cli's nuv.conf after the RPC step as join wrote it",
                    "join wrote:\n" + m_joinedConf + "now:\n" + conf);
    const uint64_t after = srv.Counters().at(kRpcEncryptedCalls);
    m_report.Expect(after > encrypted, "\"RPC encrypted calls\" rose on srv",
                    std::to_string(encrypted) + " -> " + std::to_string(after));
    std::string fromCli, fromSrv;
    // cli's answer is awaited up to 30 s; srv's is asked once with a longer wait.
    WaitUntil([&] { return (fromCli = StatusAnswer(srv, kCliAddress, 200)) == kCli; }, 30);
    fromSrv = StatusAnswer(cli, kSrvAddress, 500);
    m_report.Evidence("bc-get-status: srv -> " + fromSrv + ", cli -> " + fromCli);
    m_report.Expect(fromSrv == kSrv && fromCli == kCli, "bc-get-status answered by both daemons",
                    fromSrv + " / " + fromCli + "\n" + LogTails());
}

void DomainScenario::PrepareLogin()
{
    // Later steps call it again only through Pam, and only a full success makes the next call a
    // no-op.
    if (m_loginReady)
        return;
    DomainHost& cli = *m_hosts->cli;
    // The lab's seed has an alice of its own: she goes, and the objects
    // make her anew.
    DirectoryLab& lab = *m_hosts->lab;
    // Removes the seed's alice from the directory and the KDC, and makes the policy that Create
    // then names.
    lab.Modify(std::string("dn: ") + DirectoryLab::kUserDn + "\nchangetype: delete\n");
    lab.KadminLocal(std::string("delprinc -force ") + kAlice);
    lab.KadminLocal(std::string("addpol ") + kAlicePolicy);
    WithObjects([](const NUV::CNUVConnectionPtr& bundle) {
        NUV::CNUVUser user(bundle);
        user.Create(kAlice, kAlicePassword, "local", kAliceHome, "", "/bin/sh", "Alice,,,", "",
                    "Alice", kAlicePolicy, "", kUsersGid, kAliceUid, false);
        user.Get(kAlice, 3, false);
        user.SetAllowedHosts({kCli, kOtherHost}, {});
    });
    m_report.Did("alice made through the objects on srv: local home " + std::string(kAliceHome) +
                 ", allowed hosts " + kCli + " and " + kOtherHost);

    // Polls getent on cli up to 30 s, until sssd there returns alice's entry.
    std::string entry;
    WaitUntil(
        [&] {
            entry = cli.Output([] {
                return RunProgram({"/usr/bin/getent", "passwd", kAlice}).out;
            });
            return !entry.empty();
        },
        30);
    m_report.Expect(!entry.empty(), "alice known on cli through sssd (waited up to 30 s)",
                    "getent passwd alice: nothing\n" + LogTails());
    m_report.Evidence("cli: getent passwd alice -> " + entry);
    // Password on stdin into a file cache, then handed to the uid and gid that getpwnam on cli
    // gives alice. Empty text means success.
    const std::string kinit = cli.Output([] {
        const ProgramResult run =
            RunProgram({"/usr/bin/kinit", "-c", std::string("FILE:") + kAliceCache, kAlice},
                       std::string(kAlicePassword) + "\n");
        struct passwd* entry = getpwnam(kAlice);
        if (run.exitCode != 0 || entry == nullptr)
            return run.out + run.err + (entry == nullptr ? "alice unknown" : "");
        const bool owned = chown(kAliceCache, entry->pw_uid, entry->pw_gid) == 0;
        return std::string(owned ? "" : "chown failed");
    });
    m_report.Expect(kinit.empty(), "kinit alice on cli", kinit);
    // Both needed: Denials, PlantedAccount and EarlierSssdConfiguration run only when set.
    m_loginReady = !entry.empty() && kinit.empty();
}

DomainScenario::Login DomainScenario::LoginOnCli() const
{
    // Each call makes a fresh PAM service and collects only the syslog lines of its own run.
    const DomainHost& cli = *m_hosts->cli;
    const std::string text = cli.Output([] {
        PamServices services;
        services.Passwords(std::string(kAlice) + ":" + kAlicePassword + ":nuv\n");
        const std::string nuv = std::string(kPamNuvInstalled) + "\n";
        // pam_matrix checks the password against the passdb written above; pam_nuv alone decides
        // the account and session parts.
        services.Service("nuv", "auth required " + std::string(kPamMatrix) +
                                    " passdb=" + services.passdb() + "\n"
                                    "account required " + nuv +
                                    "account required pam_permit.so\n"
                                    "session required " + nuv);
        SysLogSink sink;
        const ProgramResult run =
            services.Pamtester("nuv", kAlice, {"authenticate", "acct_mgmt", "open_session"},
                               kAlicePassword, {std::string("KRB5CCNAME=FILE:") + kAliceCache});
        std::string log;
        for (const SysLogSink::Line& line : sink.Drain())
            log += line.text + "\n";
        // One string from the host: exit code, newline, output, the 0x1f byte, then the log. For
        // "0\nok\n" followed by 0x1f and "l\n", the parse below gives exitCode 0, out "ok\n" and
        // log "l\n".
        return std::to_string(run.exitCode) + "\n" + run.out + run.err + "\x1f" + log;
    });
    Login login;
    const size_t newline = text.find('\n');
    const size_t split = text.find('\x1f');
    login.exitCode = std::atoi(text.substr(0, newline).c_str());
    login.out = text.substr(newline + 1, split - newline - 1);
    // Without the separator the log is empty.
    login.log = split == std::string::npos ? "" : text.substr(split + 1);
    return login;
}

std::string DomainScenario::AddWithCliKey(const std::vector<std::string>& records) const
{
    // kinit as nuvd/cli from cli's own daemon keytab, then one ldapadd per LDIF over GSSAPI
    // against srv; each gives "0" or "<code> <stderr>" on a line. A failed kinit returns its
    // message and adds nothing.
    return m_hosts->cli->Output([&] {
        const std::string cache = "FILE:/tmp/nuvd-cli-key.cc";
        const ProgramResult kinit =
            RunProgram({"/usr/bin/kinit", "-k", "-t", "/var/lib/nuv/nuvd.keytab", "-c", cache,
                        std::string("nuvd/") + kCli});
        if (kinit.exitCode != 0)
            return "kinit: " + kinit.out + kinit.err;
        std::string out;
        for (const std::string& ldif : records) {
            const ProgramResult run =
                RunProgram({"/usr/bin/ldapadd", "-Q", "-N", "-Y", "GSSAPI", "-H",
                            std::string("ldap://") + kSrv},
                           ldif, {"KRB5CCNAME=" + cache});
            out += std::to_string(run.exitCode) + (run.exitCode == 0 ? "" : " " + run.err) + "\n";
        }
        return out;
    });
}

std::string DomainScenario::CliAnswers(const std::vector<std::vector<std::string>>& queries,
                                       const std::vector<std::string>& env) const
{
    // Each query needs a database and a key; a line reads "getent passwd alice -> <entry>" with
    // getent's own newline, or "-> nothing" when it printed nothing.
    return m_hosts->cli->Output([&] {
        std::string out;
        for (const std::vector<std::string>& query : queries) {
            std::vector<std::string> argv = {"/usr/bin/getent"};
            argv.insert(argv.end(), query.begin(), query.end());
            const std::string line = RunProgram(argv, "", env).out;
            out += "getent " + query[0] + " " + query[1] + " -> " +
                   (line.empty() ? std::string("nothing\n") : line);
        }
        return out;
    });
}

void DomainScenario::InvalidateAlice() const
{
    // Makes sssd on cli ask the directory again for alice instead of answering from its cache.
    const std::string failed = m_hosts->cli->Output([] {
        const ProgramResult run = RunProgram({"/usr/sbin/sss_cache", "-u", kAlice});
        return run.exitCode == 0 ? std::string() : run.out + run.err;
    });
    m_report.Expect(failed.empty(), "sss_cache -u alice on cli", failed);
}

size_t DomainScenario::KrbAclTasksDone() const
{
    // Counts finished tasks of type "update-krb-acl" among the domain's done tasks, through a
    // fresh lab core.
    size_t done = 0;
    WithObjects([&](const NUV::CNUVConnectionPtr& bundle) {
        NUV::CNUVDomain domain(bundle);
        domain.Get("", 0, false);
        std::list<std::string> ids;
        domain.EnumerateTasks(ids, NUV::kTasksDone);
        for (const std::string& id : ids) {
            NUV::CNUVTask task(bundle);
            if (task.Get(id, 1, true) && task.type() == "update-krb-acl")
                ++done;
        }
    });
    return done;
}

bool DomainScenario::WaitTasksDone() const
{
    // Polls up to 30 s until the domain has no pending tasks; true when that happened in time.
    return WaitUntil(
        [&] {
            bool none = false;
            WithObjects([&](const NUV::CNUVConnectionPtr& bundle) {
                NUV::CNUVDomain domain(bundle);
                domain.Get("", 0, false);
                std::list<std::string> ids;
                domain.EnumerateTasks(ids, NUV::kTasksPending);
                none = ids.empty();
            });
            return none;
        },
        30);
}

void DomainScenario::Pam()
{
    m_report.Step("pamtester on cli: alice logs in");
    if (!m_enrolled) {
        m_report.Pending("needs cli joined");
        return;
    }
    // When a failed expectation does not end the run, login is not ready and the step stops here.
    PrepareLogin();
    if (!m_loginReady)
        return;
    const Login login = LoginOnCli();
    m_report.Evidence("pamtester -v nuv alice authenticate acct_mgmt open_session:\n" + login.out);
    m_report.Expect(login.exitCode == 0, "alice's login accepted on cli",
                    login.out + "\nPAM log:\n" + login.log + LogTails());
    DomainHost& cli = *m_hosts->cli;
    // Expected text is "0700 alice:her group marked": mode, whether uid and gid are alice's, then
    // whether the session script's mark exists.
    const std::string seen = cli.Output([] {
        struct stat st = {};
        struct passwd* entry = getpwnam(kAlice);
        if (entry == nullptr || stat(kAliceHome, &st) != 0)
            return std::string("no home");
        char text[64];
        std::snprintf(text, sizeof text, "%04o %s", st.st_mode & 07777,
                      st.st_uid == entry->pw_uid && st.st_gid == entry->pw_gid ? "alice:her group"
                                                                               : "another owner");
        const std::string mark = std::string(kAliceHome) + "/" + kSessionMark;
        const bool marked = access(mark.c_str(), F_OK) == 0;
        return std::string(text) + (marked ? " marked" : " unmarked");
    });
    m_report.Evidence(std::string(kAliceHome) + ": " + seen);
    m_report.Expect(seen == "0700 alice:her group marked",
                    "home 0700 alice:her group, with the session script's mark", seen);
    std::string record;
    try {
        // Read from cli's /var upper layer; when ReadFile throws the record stays empty and the
        // expectation fails.
        record = ReadFile(cli.Own("/var") + kSessionRecord);
    } catch (...) {
    }
    m_report.Expect(record.find("NUV_DOMAIN=.lab.test\n") != std::string::npos,
                    "the session script ran with NUV_DOMAIN=.lab.test", record);
    m_report.Did("alice logged in on cli: pam_matrix, then pam_nuv's account and session checks "
                 "with her ticket");
}

void DomainScenario::Denials()
{
    m_report.Step("alice refused on cli: out of her allowed hosts, locked, cli disabled");
    if (!m_loginReady) {
        m_report.Pending("needs alice's login on cli");
        return;
    }
    using Change = std::function<void(const NUV::CNUVConnectionPtr&)>;
    // Each factory returns a Change that applies one state through the objects; the undo is the
    // same factory with the opposite value.
    const auto allowed = [](std::vector<std::string> hosts) -> Change {
        return [hosts](const NUV::CNUVConnectionPtr& bundle) {
            NUV::CNUVUser user(bundle);
            user.Get(kAlice, 3, false);
            user.SetAllowedHosts(nuv_string_list(hosts.begin(), hosts.end()), {});
        };
    };
    const auto locked = [](bool lock) -> Change {
        return [lock](const NUV::CNUVConnectionPtr& bundle) {
            NUV::CNUVUser user(bundle);
            user.Get(kAlice, 3, false);
            const NUV::nuv_user_caps caps = user.caps();
            // Only the locked bit flips; her other capabilities stay.
            user.SetCaps(lock ? caps | NUV::kUserCapLocked : caps & ~NUV::kUserCapLocked);
        };
    };
    const auto disabled = [](bool disable) -> Change {
        return [disable](const NUV::CNUVConnectionPtr& bundle) {
            NUV::CNUVHost host(bundle);
            host.Get(kCli, 1, false);
            host.SetFlags(NUV::ModHostFlags(host.flags(), NUV::kHostFlagDisabled, disable), 0);
        };
    };
    struct Denial {
        const char* what;
        Change change;
        Change undo;
        std::string rule; // what the PAM log says
    };
    // Each row: the change, its undo, and the text the PAM log must hold while it is in force.
    const Denial denials[] = {
        {"cli out of her allowed hosts", allowed({kOtherHost}), allowed({kCli, kOtherHost}),
         "User 'alice' isn't allowed to log on on this host"},
        {"alice locked", locked(true), locked(false), "User account 'alice' is temporary locked."},
        {"cli disabled", disabled(true), disabled(false),
         std::string("Host account '") + kCli + "' is temporary disabled."},
    };
    DomainHost& srv = *m_hosts->srv;
    // Taken before the loop, so only tasks done during this step count.
    const size_t doneBefore = KrbAclTasksDone();
    // Per row: change, flush sssd's entry of alice, login refused with the named rule, tasks done;
    // then undo, flush, login admitted, tasks done again, so the next row starts from a clean
    // state.
    for (const Denial& denial : denials) {
        WithObjects(denial.change);
        InvalidateAlice();
        const Login refused = LoginOnCli();
        m_report.Evidence(std::string(denial.what) + ": " +
                          LineWith(refused.out, "Permission denied") +
                          "\n  PAM log: " + LineWith(refused.log, denial.rule));
        m_report.Expect(refused.exitCode != 0 &&
                            refused.out.find("Permission denied") != std::string::npos,
                        std::string(denial.what) + ": PAM_PERM_DENIED", refused.out);
        m_report.Expect(refused.log.find(denial.rule) != std::string::npos,
                        std::string(denial.what) + ": the PAM log names the rule",
                        "wanted '" + denial.rule + "' in:\n" + refused.log);
        m_report.Expect(WaitTasksDone(),
                        std::string(denial.what) +
                            ": srv's task thread did the queued tasks (waited up to 30 s)",
                        LogTails());
        WithObjects(denial.undo);
        InvalidateAlice();
        const Login admitted = LoginOnCli();
        m_report.Expect(admitted.exitCode == 0, std::string(denial.what) + ", undone: admitted",
                        admitted.out + "\nPAM log:\n" + admitted.log);
        m_report.Expect(WaitTasksDone(),
                        std::string(denial.what) +
                            ", undone: srv's task thread did the queued tasks (waited up to 30 s)",
                        LogTails());
    }
    const size_t done = KrbAclTasksDone() - doneBefore;
    std::string taskLog;
    // A missing log leaves the text empty, which fails the expectation.
    try {
        taskLog = ReadFile(srv.Path("/var/log/nuv/nuvd.log"));
    } catch (...) {
    }
    m_report.Evidence("\"update-krb-acl\" tasks done by srv's task thread: " +
                      std::to_string(done) + "\n  srv's nuvd.log: " +
                      LineWith(taskLog, "Update Kadm5ACLs"));
    m_report.Expect(done > 0 && taskLog.find("Update Kadm5ACLs") != std::string::npos,
                    "srv's task thread did the \"update-krb-acl\" tasks", LogTails());
    // The daemon's reload of a service is a restart to systemctl.
    const std::string calls = CallLines(srv);
    const std::string probe = LineWith(calls, " krb5-admin-server");
    // LineWith falls back to the last line, so the substring is checked again.
    const bool probed = probe.find(" krb5-admin-server") != std::string::npos;
    m_report.Evidence("srv's systemctl stand-in: " +
                      (probed ? probe : std::string("no call for kadmind")));
    m_report.Expect(probed, "srv's systemctl stand-in saw the kadmind reload probe",
                    "srv's calls:\n" + calls);
    m_report.Did("each refusal through the objects on srv, SSSD's cache of alice invalidated on "
                 "cli, then undone: refused, then admitted");
}

void DomainScenario::PlantedAccount()
{
    m_report.Step("cli's daemon key plants alice below cli's entry: no account, netgroup or "
                  "service to cli's sssd");
    if (!m_loginReady) {
        m_report.Pending("needs alice's login on cli");
        return;
    }
    DomainHost& cli = *m_hosts->cli;
    DirectoryLab& lab = *m_hosts->lab;
    // Four entries below cli's DN that cli's key may write; onSrv below srv's entry, which it must
    // not.
    const std::string account = "cn=shadow," + kCliDn;
    const std::string group = "cn=shadow-group," + kCliDn;
    // cli's name service answers netgroups and services through sssd too
    // (nsswitch.conf): a netgroup grants access where a site names it.
    const std::string netgroup = "cn=shadow-netgroup," + kCliDn;
    const std::string service = "cn=shadow-service," + kCliDn;
    const std::string onSrv = std::string("cn=shadow,cn=") + kSrv + ",ou=hosts,dc=lab,dc=test";
    // An account with alice's name but the shadow ids and her home: sssd must not let it stand in
    // for her.
    const auto accountAt = [](const std::string& dn) {
        return "dn: " + dn + "\nobjectClass: account\nobjectClass: posixAccount\ncn: shadow\n"
               "uid: " + kAlice + "\nuidNumber: " + std::to_string(kShadowUid) +
               "\ngidNumber: " + std::to_string(kShadowGid) + "\nhomeDirectory: " + kAliceHome +
               "\n";
    };
    const std::string groupLdif = "dn: " + group + "\nobjectClass: posixGroup\ncn: shadow-group\n"
                                  "gidNumber: " + std::to_string(kShadowGid) +
                                  "\nmemberUid: " + kAlice + "\n";
    const std::string netgroupLdif = "dn: " + netgroup + "\nobjectClass: nisNetgroup\n"
                                     "cn: shadow-netgroup\nnisNetgroupTriple: (," + kAlice + ",)\n";
    const std::string serviceLdif = "dn: " + service + "\nobjectClass: ipService\n"
                                    "cn: shadow-service\nipServicePort: 4444\n"
                                    "ipServiceProtocol: tcp\n";
    // The administrator's own, beside the domain's groups: the name service
    // answers them, so what it leaves out it leaves out for where it is.
    const std::string domainNetgroup = "cn=domain-netgroup,ou=users,dc=lab,dc=test";
    const std::string domainService = "cn=domain-service,ou=users,dc=lab,dc=test";
    // Removes all seven entries on every exit from the step, the administrator's two included.
    const AtScopeExit gone([&] {
        lab.DeleteEntries({account, group, netgroup, service, onSrv, domainNetgroup, domainService});
    });
    // Written with the lab's own rights under ou=users; cli's sssd must still answer these two.
    lab.Modify("dn: " + domainNetgroup + "\nobjectClass: nisNetgroup\ncn: domain-netgroup\n"
               "nisNetgroupTriple: (," + kAlice + ",)\n\ndn: " + domainService +
               "\nobjectClass: ipService\ncn: domain-service\nipServicePort: 4445\n"
               "ipServiceProtocol: tcp\n");
    const std::string added = AddWithCliKey(
        {accountAt(account), groupLdif, netgroupLdif, serviceLdif, accountAt(onSrv)});
    m_report.Evidence("ldapadd as nuvd/" + std::string(kCli) + ":\n" + added);
    // A prefix test: four successes, then code 50 for the entry below srv's.
    m_report.Expect(added.rfind("0\n0\n0\n0\n50 ", 0) == 0,
                    "nuvd/cli added an account, a group, a netgroup and a service below cli's "
                    "entry, and nothing below srv's (50, insufficient access)",
                    added);

    const std::string failed = cli.Output([] {
        // Expires all of sssd's cached entries on cli, so the next lookups reach the directory.
        const ProgramResult run = RunProgram({"/usr/sbin/sss_cache", "-E"});
        return run.exitCode == 0 ? std::string() : run.out + run.err;
    });
    m_report.Expect(failed.empty(), "sss_cache -E on cli", failed);
    const std::string conf = cli.Output([] { return ReadFile("/etc/sssd/sssd.conf"); });
    const std::string seen = CliAnswers({{"passwd", kAlice},
                                         {"passwd", std::to_string(kShadowUid)},
                                         {"group", std::to_string(kShadowGid)},
                                         {"netgroup", "shadow-netgroup"},
                                         {"services", "shadow-service"},
                                         {"netgroup", "domain-netgroup"},
                                         {"services", "domain-service"}}) +
                             LineWith(conf, "ldap_user_search_base") + "\n" +
                             LineWith(conf, "ldap_group_search_base") + "\n" +
                             LineWith(conf, "ldap_netgroup_search_base") + "\n" +
                             LineWith(conf, "ldap_service_search_base") + "\n";
    m_report.Evidence("cli:\n" + seen);
    // "getent passwd alice -> alice:*:3001:2500:" must open the answers, as her query comes first.
    const std::string herself = "getent passwd alice -> alice:*:" + std::to_string(kAliceUid) + ":" +
                                std::to_string(kUsersGid) + ":";
    m_report.Expect(seen.rfind(herself, 0) == 0 &&
                        seen.find("getent passwd " + std::to_string(kShadowUid) + " -> nothing\n") !=
                            std::string::npos &&
                        seen.find("getent group " + std::to_string(kShadowGid) + " -> nothing\n") !=
                            std::string::npos &&
                        seen.find("getent netgroup shadow-netgroup -> nothing\n") !=
                            std::string::npos &&
                        seen.find("getent services shadow-service -> nothing\n") !=
                            std::string::npos &&
                        seen.find("getent netgroup domain-netgroup -> domain-netgroup ") !=
                            std::string::npos &&
                        seen.find("getent services domain-service -> domain-service ") !=
                            std::string::npos,
                    "cli's sssd gives alice her own uid, and none of the planted account, group, "
                    "netgroup and service, but the administrator's netgroup and service",
                    seen + LogTails());
    // The plants must not hinder her own login.
    const Login login = LoginOnCli();
    m_report.Expect(login.exitCode == 0, "alice still logs in on cli",
                    login.out + "\nPAM log:\n" + login.log);
    m_report.Did("an account, a group, a netgroup and a service written by cli's daemon below "
                 "cli's entry are none to cli's sssd; they are removed again");
}

void DomainScenario::EarlierSssdConfiguration()
{
    m_report.Step("cli's sssd.conf as the version before wrote it: what its sssd took below cli's "
                  "entry goes with the rewrite at alice's login");
    if (!m_loginReady) {
        m_report.Pending("needs alice's login on cli");
        return;
    }
    DomainHost& cli = *m_hosts->cli;
    DirectoryLab& lab = *m_hosts->lab;
    const std::string account = "cn=shadow-user," + kCliDn;
    const std::string group = "cn=shadow-group," + kCliDn;
    const std::string gid = std::to_string(kShadowGid);
    // Both entries go on every exit from the step.
    const AtScopeExit gone([&] { lab.DeleteEntries({account, group}); });
    const std::string added = AddWithCliKey(
        {"dn: " + account + "\nobjectClass: account\nobjectClass: posixAccount\ncn: shadow-user\n"
         "uid: shadow\nuidNumber: " + std::to_string(kShadowUid) + "\ngidNumber: " + gid +
         "\nhomeDirectory: /home/shadow\n",
         "dn: " + group + "\nobjectClass: posixGroup\ncn: shadow-group\ngidNumber: " + gid +
         "\nmemberUid: " + kAlice + "\n"});
    m_report.Expect(added == "0\n0\n", "nuvd/cli added an account and a group of alice's below "
                                       "cli's entry", added);

    // The file as the version before wrote it: no search bases of its own.
    const std::string earlier = cli.Output([] {
        // Drops each "*_search_base" line except one starting "ldap_search_base":
        // "ldap_user_search_base = ..." goes, "ldap_search_base = ..." stays.
        std::string kept;
        std::istringstream lines(ReadFile("/etc/sssd/sssd.conf"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("_search_base") == std::string::npos ||
                line.rfind("ldap_search_base", 0) == 0)
                kept += line + "\n";
        WriteFile("/etc/sssd/sssd.conf", kept);
        chmod("/etc/sssd/sssd.conf", 0600);
        const ProgramResult run = RunProgram({"/usr/sbin/systemctl", "restart", "sssd"});
        return run.exitCode == 0 ? std::string() : run.out + run.err;
    });
    m_report.Expect(earlier.empty(), "cli's sssd restarted with the earlier file", earlier);
    // Polls up to 30 s until the answer has no "-> nothing"; returns the last answer either way.
    const auto answered = [&](const std::vector<std::string>& query,
                              const std::vector<std::string>& env = {}) {
        std::string seen;
        WaitUntil([&] {
            seen = CliAnswers({query}, env);
            return seen.find("-> nothing") == std::string::npos;
        }, 30);
        return seen;
    };
    const std::string taken = answered({"passwd", "shadow"}) + answered({"group", gid});
    m_report.Evidence("cli, the earlier file:\n" + taken);
    m_report.Expect(taken.find("-> nothing") == std::string::npos,
                    "the earlier file lets cli's sssd take the planted account and group "
                    "(waited up to 30 s each)",
                    taken + LogTails());

    const Login login = LoginOnCli();
    m_report.Expect(login.exitCode == 0, "alice logs in on cli", login.out + "\nPAM log:\n" + login.log);
    const std::string conf = cli.Output([] { return ReadFile("/etc/sssd/sssd.conf"); });
    // The leading newline requires the setting at the start of a line.
    m_report.Expect(conf.find("\nldap_user_search_base") != std::string::npos,
                    "her login rewrote cli's sssd.conf with the search bases", conf);
    // The restarted sssd itself, not the memory cache that libnss_sss reads
    // without it: until the new responder has set that cache up anew, the
    // old one's entries are answered from it, the planted ones included.
    const std::string fresh = answered({"passwd", kAlice}, {"SSS_NSS_USE_MEMCACHE=NO"});
    m_report.Expect(fresh.find("-> nothing") == std::string::npos,
                    "cli's restarted sssd itself answers alice (waited up to 30 s)",
                    fresh + LogTails());
    // No sss_cache: the rewrite alone makes sssd forget them.
    const std::string seen =
        CliAnswers({{"passwd", "shadow"}, {"group", gid}, {"initgroups", kAlice}});
    m_report.Evidence("cli, after the rewrite:\n" + seen);
    // No " 2601" in alice's initgroups line means the planted group no longer lists her.
    m_report.Expect(seen.find("getent passwd shadow -> nothing\n") != std::string::npos &&
                        seen.find("getent group " + gid + " -> nothing\n") != std::string::npos &&
                        LineWith(seen, "getent initgroups").find(" " + gid) == std::string::npos,
                    "cli's sssd no longer gives the planted account, the group or alice's "
                    "membership in it",
                    seen + LogTails());
    m_report.Did("the earlier sssd.conf let cli's sssd take what cli's daemon key wrote; the "
                 "rewrite at alice's login took it all away");
}

void DomainScenario::Unjoin()
{
    m_report.Step("cli: nuv-client unjoin --force");
    if (!m_enrolled) {
        m_report.Pending("needs cli joined");
        return;
    }
    DomainHost& cli = *m_hosts->cli;
    DirectoryLab& lab = *m_hosts->lab;
    // A forced command takes the administrator's password from the file.
    const ProgramResult run =
        Client({"unjoin", "--force", "--admin=admin/admin", std::string("--pass-file=") + kPassFile});
    m_report.Evidence("nuv-client unjoin: exit " + std::to_string(run.exitCode) + "\n" +
                      Tail(run.out + run.err, 6));
    m_report.Expect(run.exitCode == 0, "unjoin exits 0", run.out + run.err + LogTails());

    const bool entry = !lab.Search(kCliDn, "(objectClass=*)", "base").empty();
    const bool member =
        !lab.Search(kComputersDn, std::string("(x-nuv-hosts=") + kCli + ")", "base").empty();
    // Read through the objects after unjoin, not through cli.
    nuv_string_list allowed;
    WithObjects([&](const NUV::CNUVConnectionPtr& bundle) {
        NUV::CNUVUser user(bundle);
        user.Get(kAlice, 3, false);
        user.AllowedHosts(allowed);
    });
    const bool allowedCli = std::find(allowed.begin(), allowed.end(), kCli) != allowed.end();
    std::string principals;
    // A negative kvno counts as no principal; any other value is a principal still left.
    for (const char* service : {"host/", "nuvd/"})
        if (KdcKvno(lab, service + std::string(kCli) + "@LAB.TEST") >= 0)
            principals += std::string(service) + kCli + " ";
    m_report.Evidence(std::string("cli's entry ") + (entry ? "still there" : "gone") +
                      (member ? "; still in \"Domain Computers\"" : "; out of \"Domain Computers\"") +
                      "; alice's allowed hosts: " + NUV::listToStr(allowed) + "; principals left: " +
                      (principals.empty() ? "none" : principals));
    m_report.Expect(!entry && !member && principals.empty(),
                    "cli's entry, host/cli and nuvd/cli gone, cli out of \"Domain Computers\"",
                    principals);
    m_report.Expect(!allowedCli, "cli out of alice's allowed hosts", NUV::listToStr(allowed));
    // True when the file is gone: the function returns empty text then.
    const bool daemonKeytab = cli.Output([] {
        return Exists("/var/lib/nuv/nuvd.keytab") ? "left" : "";
    }).empty();
    const std::string hostKeys =
        KeytabKvnos(cli, "/etc/krb5.keytab", std::string("host/") + kCli + "@LAB.TEST");
    const std::string ownKeys = KeytabKvnos(cli, "/etc/krb5.keytab", kCliOwnKey);
    m_report.Evidence("klist -k /etc/krb5.keytab: host/" + std::string(kCli) + " kvno '" +
                      hostKeys + "', " + kCliOwnKey + " kvno '" + ownKeys + "'");
    m_report.Expect(daemonKeytab && hostKeys.empty() && ownKeys == "1",
                    "cli's daemon keytab and its host key gone, its own key of another realm kept",
                    hostKeys + " / " + ownKeys);

    // Compared with SetUp's snapshot; each line of the difference is "- " or "+ ", a path, then
    // its listing.
    const Snapshot after = TakeSnapshot();
    const std::string difference = SnapshotDifference(m_before, after);
    m_report.Evidence("cli's /etc and /var/lib/nuv against the snapshot before join:\n" +
                      (difference.empty() ? std::string("  (no difference)\n") : difference));
    // What the configurators leave by design, each with the reason.
    const std::pair<const char*, const char*> kept[] = {
        {"/etc/idmapd.conf", "a managed file made where there was none stays when it is restored"},
        {"/etc/nuv/config-templates", "the templates join installed stay installed"},
        {"/var/lib/nuv/rcache", "nuvd's own replay cache stays in its state directory, which unjoin "
                                "leaves to the daemon account"},
    };
    // Differences of a directory's own line only, not of what it holds.
    const std::pair<const char*, const char*> keptOwn[] = {
        {"/var/lib/nuv", "nuvd's start gives its state directory to the daemon account; unjoin "
                         "stops the daemon and leaves the directory to it"},
    };
    std::string unexplained, explained;
    std::set<std::string> named;
    std::istringstream changes(difference);
    for (std::string line; std::getline(changes, line);) {
        // The path runs from the third character to the next space: "+ /var/lib/nuv/rcache d ..."
        // gives "/var/lib/nuv/rcache".
        const std::string path = line.substr(2, line.find(' ', 2) - 2);
        const std::pair<const char*, const char*>* reason = nullptr;
        // `kept` matches the path or anything below it, `keptOwn` the path itself only; a later
        // match replaces an earlier one.
        for (const auto& entry : kept)
            if (path == entry.first || path.rfind(std::string(entry.first) + "/", 0) == 0)
                reason = &entry;
        for (const auto& entry : keptOwn)
            if (path == entry.first)
                reason = &entry;
        // `named` prints each reason once however many lines it covers; lines without a reason
        // fail the step.
        if (reason == nullptr)
            unexplained += line + "\n";
        else if (named.insert(reason->first).second)
            explained += std::string("  ") + reason->first + ": " + reason->second + "\n";
    }
    if (!explained.empty())
        m_report.Evidence("differences the configurators call for:\n" + explained);
    m_report.Expect(unexplained.empty(),
                    "cli's /etc and /var/lib/nuv as before join, but for the listed differences",
                    unexplained);
    size_t left = 0;
    for (const char* unit : {"nuvd", "sssd"})
        left += cli.UnitProcesses(unit).size();
    m_report.Expect(left == 0, "cli's nuvd and sssd stopped",
                    std::to_string(left) + " processes left\n" + CallLines(cli));
    // Later steps that need the join see cli as not enrolled.
    m_enrolled = false;
    m_report.Did("cli left the domain: its entry and principals removed through srv's daemon, "
                 "its keytabs and settings undone, its daemons stopped");
}

void DomainScenario::TearDown()
{
    m_report.Step("Stopping both hosts' daemons and cli's system bus");
    // Stops and checks sssd, then nuvd, on cli, then srv; a host SetUp never made is skipped.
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
    if (m_hosts->cliBus) {
        const pid_t bus = m_hosts->cliBus->pid();
        // Resetting stops the bus; kill with signal 0 then only probes whether the PID still
        // exists.
        m_hosts->cliBus.reset();
        m_report.Expect(kill(bus, 0) != 0, "cli's system bus stopped by PID",
                        "dbus-daemon " + std::to_string(bus) + " still runs");
    }
    m_report.Did("sssd and nuvd stopped on cli and srv, cli's system bus too; every process of "
                 "their starts is gone");
}

Snapshot DomainScenario::TakeSnapshot() const
{
    // Larger than a pipe holds: the child writes it into a file opened here.
    TempDir dir;
    // Opened here before Run; the function run in cli writes through this descriptor.
    const int fd = open((dir / "listing").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    m_hosts->cli->Run([&] {
        std::string out;
        const auto add = [&](const std::string& path) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                return;
            // d for directory, l for symlink, f for regular file, o for anything else; files carry
            // a content hash, links their target, others nothing.
            const char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : 'o';
            std::string content;
            if (type == 'f')
                content = Hash(ReadFile(path));
            else if (type == 'l')
                content = fs::read_symlink(path).string();
            char line[96];
            // A line reads "path<TAB>f 0644 0:0 <hash>"; ownership is numeric.
            std::snprintf(line, sizeof line, "%c %04o %u:%u ", type, st.st_mode & 07777,
                          st.st_uid, st.st_gid);
            out += path + "\t" + line + content + "\n";
        };
        for (const char* top : {"/etc", "/var/lib/nuv"}) {
            add(top);
            std::error_code error;
            // The error_code form stops quietly at an unreadable directory instead of throwing.
            for (fs::recursive_directory_iterator it(top, error), end; it != end; it.increment(error))
                add(it->path());
        }
        return write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
    });
    close(fd);
    const std::string listing = ReadFile(dir / "listing");
    Snapshot snapshot;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t');
        // Split at the first tab; a line without one is skipped.
        if (tab != std::string::npos)
            snapshot.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return snapshot;
}

std::string SnapshotDifference(const Snapshot& before, const Snapshot& after)
{
    // A path listed twice keeps its last line.
    std::map<std::string, std::string> was, is;
    for (const SnapshotEntry& entry : before)
        was[entry.path] = entry.line;
    for (const SnapshotEntry& entry : after)
        is[entry.path] = entry.line;
    std::string out;
    // A path gone or changed gives a "-" line with its old listing, then a path new or changed
    // gives a "+" line; a change thus shows twice, and all "-" lines come before the "+" lines,
    // each set sorted by path.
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
        for (const char* unit : {"nuvd", "sssd"}) {
            const std::string file = host->Own("/var") + "/log/nuv-test-" + unit + ".out";
            if (Exists(file))
                out += std::string("--- ") + unit + "'s output\n" + Tail(ReadFile(file), 10);
        }
    }
    const std::string sssdLog =
        m_hosts->cli ? m_hosts->cli->Own("/var") + "/log/sssd/sssd_lab.test.log" : "";
    if (!sssdLog.empty() && Exists(sssdLog))
        out += "--- cli /var/log/sssd/sssd_lab.test.log (last lines)\n" +
               Tail(ReadFile(sssdLog), 10);
    return out;
}

} // namespace nuvtest
