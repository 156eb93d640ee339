/*
 * Builds, once per test program, a second domain controller on a daemon host beside the lab's own
 * server, and gives tests root access to its slapd. Get constructs the pair after the lab. The
 * constructor adds dc2's names, keys and host entry to the lab and changes dc1's slapd
 * configuration. It then copies dc1's configuration and data with slapcat into m_dir and loads
 * them on dc2 through bind mounts. Next it runs one task-thread pass on each host to make the
 * ticket caches, restarts dc1's slapd with its cache and starts dc2's. StartDc2 and StopDc2 share
 * m_slapd2, whose positive value marks dc2's slapd as running; Search2, Modify2 and Dc2Ldapi reach
 * that slapd through its ldapi socket under m_dir.
 */
#include "ControllerPair.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "LabCore.h"
#include "NUVCoreUtils.h"
#include "NDTaskThread.h"
#include "TaskProcessLab.h"
#include "TestUtils.h"

namespace nuvtest {

namespace {

using namespace std::chrono_literals;

// The two ends of the link between the hosts, dc1 here and dc2 on its daemon host, both given as
// /24 addresses below and written into the hosts files.
const char* const kDc1Address = "10.203.1.1";
const char* const kDc2Address = "10.203.1.2";
// Used as both uid and gid of the nuvd account added below, only when this host has none.
constexpr uid_t kLabNuvdUid = 7001;

// Every setup error of the pair carries this prefix, so a failing test shows the pair as its
// cause.
std::runtime_error PairError(const std::string& what)
{
    return std::runtime_error("controller pair: " + what);
}

// Percent-encodes only '/', as an ldapi URL needs for its socket path: "/tmp/d/lab/ldapi" becomes
// "%2Ftmp%2Fd%2Flab%2Fldapi", and every other character passes as it is.
std::string UrlPath(const std::string& path)
{
    std::string encoded;
    for (char c : path)
        encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return encoded;
}

// Feeds `input` to the program's standard input and throws, naming the program and quoting its
// stderr then stdout, on any exit code but 0.
void MustRun(const std::vector<std::string>& argv, const std::string& input = "")
{
    const ProgramResult result = RunProgram(argv, input);
    if (result.exitCode != 0)
        throw PairError(argv[0] + " failed: " + result.err + result.out);
}

// Counts the end-of-pass trigger firings in the process that runs a pass; TaskPass waits until it
// leaves 0.
std::atomic<int> g_passes{0};

// Registered for both ends of a pass; it ignores its arguments and only counts.
bool CountPass(NUV::INUVCore*, const std::string&, const std::string&, NUV::CNUVCommand*, void*)
{
    ++g_passes;
    return true;
}

} // namespace

// Function-local statics are destroyed in the reverse order of their construction, so making the
// lab first lets the pair's destructor, which stops dc2's slapd, run while the lab still exists.
ControllerPair& ControllerPair::Get()
{
    // The lab first: it must outlive the pair.
    DirectoryLab::Get();
    static std::unique_ptr<ControllerPair> pair;
    if (!pair)
        pair.reset(new ControllerPair());
    return *pair;
}

ControllerPair::ControllerPair() : m_lab(DirectoryLab::Get())
{
    // dc2's hosts text: localhost and both controllers by full and short name, so dc2 resolves dc1
    // as well as itself.
    const std::string hosts = std::string("127.0.0.1\tlocalhost\n") + kDc1Address + "\t" + kDc1 +
                              " dc1\n" + kDc2Address + "\t" + kDc2 + " dc2\n";
    // Only dc2's line is appended to this host's file, since the lab already names dc1 here.
    std::ofstream("/etc/hosts", std::ios::app) << kDc2Address << "\t" << kDc2 << " dc2\n";
    // The daemon account of dc1, as a controller has it.
    if (getpwnam("nuvd") == nullptr) {
        // Written only when getpwnam finds no nuvd, with matching user and group entries and no
        // login shell.
        std::ofstream("/etc/passwd", std::ios::app)
            << "nuvd:x:" << kLabNuvdUid << ":" << kLabNuvdUid << "::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream("/etc/group", std::ios::app) << "nuvd:x:" << kLabNuvdUid << ":\n";
    }
    m_dc2 = std::make_unique<DaemonHost>(kDc2, hosts);
    // One link end carries dc2's address and the other dc1's, so the names in both hosts files
    // become reachable.
    m_dc2->LinkHere("rep0", std::string(kDc2Address) + "/24", "rep1",
                    std::string(kDc1Address) + "/24");
    m_dc2->SetServerInstalled(true);

    // Both controllers' keys: the replication service's shared by the two
    // keytabs (extracted as they are), each daemon's and dc2's directory's
    // own.
    const std::string keytab2 = m_dc2->Path(DirectoryLab::kDaemonKeytab);
    // dc2's own directory key goes into m_dir/slapd.keytab, which StartDc2 names in KRB5_KTNAME
    // for dc2's slapd.
    m_lab.KadminLocal("addprinc -randkey ldap/" + std::string(kDc2));
    m_lab.KadminLocal("ktadd -k " + (m_dir / "slapd.keytab") + " ldap/" + kDc2);
    // dc2's daemon principal goes into the daemon keytab at dc2's path, the one dc2's task pass
    // reads.
    m_lab.KadminLocal("addprinc -randkey nuvd/" + std::string(kDc2));
    m_lab.KadminLocal("ktadd -k " + keytab2 + " nuvd/" + kDc2);
    // Without -norandkey, ktadd would give the replication service a new random key, and the
    // keytab written first would then hold a stale one.
    for (const std::string& keytab : {std::string(DirectoryLab::kDaemonKeytab), keytab2})
        m_lab.KadminLocal("ktadd -norandkey -k " + keytab + " " +
                          DirectoryLab::kReplicationService);
    // dc2's host entry is written into dc1's directory before the copy, so dc2 starts with it too.
    m_lab.Modify("dn: cn=" + std::string(kDc2) + ",ou=hosts," + DirectoryLab::kBaseDn +
                 "\nobjectClass: top\nobjectClass: x-nuv-host-object\ncn: " + kDc2 +
                 "\nx-nuv-host-flags: [C]\nx-nuv-id: 2\n");
    // Runs before CopyDc1ToDc2, so its slapcat carries the new access rules, limits, syncprov
    // overlay and the removed olcSaslHost over to dc2.
    SetUpReplicaIdentity();
    CopyDc1ToDc2();

    // Each host's task thread makes its directory server's cache.
    m_cache1 = NUV::LdapServerCachePath(getpwnam("openldap")->pw_uid);
    m_cache2 = NUV::LdapServerCachePath(DaemonHost::kOpenldapUid);
    // Both pass logs are kept only to explain a failure below; a pass that timed out is not an
    // error by itself.
    const std::string pass1 = TaskPass(nullptr);
    const std::string pass2 = TaskPass(m_dc2.get());
    struct stat st;
    // Only the existence of the two cache files decides whether setup goes on; the contents of st
    // are not used.
    if (stat(m_cache1.c_str(), &st) != 0 || stat(m_cache2.c_str(), &st) != 0)
        throw PairError("the task threads made no ticket caches:\n" + pass1 + pass2);
    // dc1's slapd takes the new environment only when it starts, hence the stop and start.
    m_lab.SetSlapdEnvironment({"KRB5CCNAME=FILE:" + m_cache1});
    m_lab.Stop(DirectoryLab::Daemon::Slapd);
    m_lab.Start(DirectoryLab::Daemon::Slapd);
    // Comes last, since dc2's slapd needs m_cache2 and the databases loaded by the copy.
    StartDc2();
}

ControllerPair::~ControllerPair()
{
    // Does nothing unless dc2's slapd is running.
    StopDc2();
}

void ControllerPair::SetUpReplicaIdentity() const
{
    const std::string replica = kReplicaDn;
    // Index {0} puts the rule before all others; "by * break" lets every other identity go on to
    // the database's later rules as before.
    const std::string reads = "{0}to * by dn.exact=\"" + replica + "\" read by * break\n";
    // Lifts size and time limits for searches made as the replica's DN.
    const std::string unlimited = "dn.exact=\"" + replica + "\" size=unlimited time=unlimited\n";
    std::string ldif;
    // One modify record for the config database and one for the domain database; the extra newline
    // after each leaves a blank line that ends the record.
    for (const std::string& db : {std::string("olcDatabase={0}config,cn=config"),
                                  std::string(DirectoryLab::kDatabaseDn)})
        ldif += "dn: " + db + "\nchangetype: modify\nadd: olcAccess\nolcAccess: " + reads +
                "-\nadd: olcLimits\nolcLimits: " + unlimited + "\n";
    // Adds the syncprov overlay to the config database so that database can be a replication
    // provider.
    ldif += "dn: olcOverlay=syncprov,olcDatabase={0}config,cn=config\nobjectClass: "
            "olcOverlayConfig\nobjectClass: olcSyncProvConfig\nolcOverlay: syncprov\n\n";
    // With olcSaslHost gone each server uses its own host name for SASL.
    ldif += "dn: cn=config\nchangetype: modify\ndelete: olcSaslHost\n";
    m_lab.Modify(ldif);
}

void ControllerPair::CopyDc1ToDc2() const
{
    // Dumps database 0 (cn=config) and database 1 (the domain data) as LDIF into m_dir, to be
    // loaded on dc2.
    MustRun({"/usr/sbin/slapcat", "-F", "/etc/ldap/slapd.d", "-n0", "-l", m_dir / "config.ldif"});
    MustRun({"/usr/sbin/slapcat", "-F", "/etc/ldap/slapd.d", "-n1", "-l", m_dir / "data.ldif"});
    // The mkdir results are not checked; an existing directory is used as it is.
    for (const char* sub : {"lab", "slapd.d"})
        mkdir((m_dir / sub).c_str(), 0755);
    // dc2 has dc1's paths: a replicated cn=config names the same places on
    // both.
    const std::string labDir = m_lab.Dir();
    const std::string dir = m_dir.path();
    // Runs on dc2. The bind mounts put m_dir/lab at the lab's directory and m_dir/slapd.d at
    // /etc/ldap/slapd.d, so dc2 writes its files into m_dir under the same paths dc1 uses. The
    // lambda returns 1 if a mount fails and 2 if a load fails.
    const int status = m_dc2->Run([&] {
        if (mount((dir + "/lab").c_str(), labDir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount((dir + "/slapd.d").c_str(), "/etc/ldap/slapd.d", nullptr, MS_BIND, nullptr) != 0)
            return 1;
        mkdir((labDir + "/db").c_str(), 0755);
        // The config is loaded first, since loading database 1 needs its definition in slapd.d; -q
        // is slapadd's quick mode with fewer checks.
        const bool ok =
            RunProgram({"/usr/sbin/slapadd", "-q", "-n0", "-F", "/etc/ldap/slapd.d", "-l",
                        dir + "/config.ldif"}).exitCode == 0 &&
            RunProgram({"/usr/sbin/slapadd", "-q", "-n1", "-F", "/etc/ldap/slapd.d", "-l",
                        dir + "/data.ldif"}).exitCode == 0;
        return ok ? 0 : 2;
    });
    // The code shows which step failed: 1 for a mount, 2 for a load.
    if (ExitCode(status) != 0)
        throw PairError("dc2's directory could not be made (" + std::to_string(ExitCode(status)) +
                        ")");
}

std::shared_ptr<NUV::INUVLdapConnection> ControllerPair::Admin(NUV::INUVCore& core,
                                                              const std::string& server) const
{
    // Unconnected, then bound with the administrator's tickets.
    const ScopedEnv cache("KRB5CCNAME",
                          m_lab.Kinit(DirectoryLab::kAdmin, DirectoryLab::kAdminPassword).c_str());
    // Connect runs while ScopedEnv still points KRB5CCNAME at the administrator's cache, so the
    // bind uses those tickets; the variable is put back when the function returns.
    auto connection = NUV::GetLdapConnection(core, NUV::NUVAuthCCache, 0x201);
    connection->Disconnect();
    connection->Connect(server, NUV::NUVAuthCCache);
    return connection;
}

std::map<std::string, std::string> ControllerPair::Controllers()
{
    // Three-digit ids, each mapped to its server's host name.
    return {{"001", kDc1}, {"002", kDc2}};
}

void ControllerPair::Replicate(NUV::INUVCore& core) const
{
    const auto dc1 = Admin(core, kDc1);
    const auto dc2 = Admin(core, kDc2);
    std::map<std::string, std::string> ids = Controllers();
    for (const auto& server : {dc1, dc2})
        server->AddServerId(ids, true);
    for (const auto& server : {dc1, dc2}) {
        server->AddSyncReplDomainDB(ids, true);
        server->AddSyncReplConfigDB(ids, true);
    }
}

std::string ControllerPair::TaskPass(const TestHost* host) const
{
    // The pass body, run in a child process; its log is what TaskPass returns.
    const auto pass = [&] {
        return LabLogOf([&] {
            PrepareTaskProcess();
            auto core = StartLabCore(m_lab, labAllModules,
                                     {{"NUVD_USER", "nuvd"},
                                      {"SERVER_KEYTAB", DirectoryLab::kDaemonKeytab},
                                      {"SERVER_POLLING_PERIOD", "600"}});
            // A pass ends connected or with the connection lost.
            for (const char* end : {"TaskProcessing", "ConnectionLost"})
                core->RegisterTrigger(end, "test:pair", CountPass);
            {
                // Scoped so the thread object is gone before its triggers are unregistered.
                NUV::CNDTaskThread thread(*core, -1);
                thread.Start();
                // A timeout is not checked here; the constructor notices it as a missing ticket
                // cache.
                nuvtest::WaitUntil([] { return g_passes != 0; }, 20);
                thread.Release();
            }
            for (const char* end : {"TaskProcessing", "ConnectionLost"})
                core->UnregisterTrigger(end, "test:pair", CountPass);
        });
    };
    // dc2's pass runs through its host; dc1's runs in a child of this process.
    if (host != nullptr)
        return host->Output(pass);
    return OutputOfChild(pass);
}

std::string ControllerPair::Dc2Private(const std::string& name) const
{
    // A failing mkdir is ignored, so an existing directory is returned with whatever it holds.
    const std::string dir = m_dir / name;
    mkdir(dir.c_str(), 0755);
    return dir;
}

// m_dir/lab is what dc2 sees at the lab's directory, so a socket that dc2's slapd makes there is
// reached from this host under m_dir.
std::string ControllerPair::Dc2Ldapi() const { return "ldapi://" + UrlPath(m_dir / "lab/ldapi"); }

void ControllerPair::StartDc2()
{
    // A positive m_slapd2 means running; StopDc2 sets it back to -1.
    if (m_slapd2 > 0)
        return;
    const std::string log = Dc2LogPath();
    // -d keeps slapd in the foreground, writing its stats output to the log; -h serves plain LDAP
    // and the lab's ldapi URI, which dc2's mounts place under m_dir.
    const std::vector<std::string> argv = {"/usr/sbin/slapd", "-d", "stats", "-F",
                                           "/etc/ldap/slapd.d", "-h",
                                           "ldap:/// " + m_lab.LdapiUri()};
    // dc2's slapd reads its service key from m_dir/slapd.keytab and uses the ticket cache that
    // dc2's task pass made.
    const std::vector<std::string> env = {"KRB5_KTNAME=FILE:" + (m_dir / "slapd.keytab"),
                                          "KRB5CCNAME=FILE:" + m_cache2};
    // slapd itself is the helper: SIGTERM ends it as it ends on a server.
    m_slapd2 = m_dc2->StartHelper([&](int) {
        // In the helper, the log is opened for appending and becomes both stdout and stderr before
        // the environment is extended and slapd is executed.
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        for (const std::string& variable : env)
            putenv(const_cast<char*>(variable.c_str()));
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails; 127 is the usual exit code for a program that could not
        // run, and _exit skips atexit handlers and stream flushing.
        _exit(127);
    });
    // Ready once a root search of the root DSE, asking for no attributes (1.1), succeeds over the
    // ldapi socket.
    if (!WaitUntil([&] {
            return RunProgram({"/usr/bin/ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", Dc2Ldapi(),
                               "-b", "", "-s", "base", "1.1"})
                       .exitCode == 0;
        }, 20))
        throw PairError("dc2's slapd did not answer:\n" + ReadFile(log));
}

void ControllerPair::StopDc2()
{
    if (m_slapd2 <= 0)
        return;
    // Setting m_slapd2 to -1 afterwards lets StartDc2 start slapd again on the databases left in
    // m_dir.
    StopHelper(m_slapd2, SIGTERM, 10);
    m_slapd2 = -1;
}

std::string ControllerPair::Search2(const std::string& base, const std::string& filter,
                                    const std::string& scope,
                                    const std::vector<std::string>& attrs) const
{
    // -LLL drops comments and the version line and -o ldif-wrap=no keeps each value on one line,
    // so tests can compare plain text; requested attributes follow the filter.
    std::vector<std::string> argv = {"/usr/bin/ldapsearch", "-LLL", "-Q", "-Y", "EXTERNAL",
                                     "-o", "ldif-wrap=no", "-H", Dc2Ldapi(),
                                     "-b", base, "-s", scope, filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    const ProgramResult result = RunProgram(argv);
    // 32 is LDAP's noSuchObject, which ldapsearch passes on as its exit code when the base is
    // missing; that case reads as no entries.
    if (result.exitCode == 32)
        return "";
    if (result.exitCode != 0)
        throw PairError("ldapsearch on dc2 failed: " + result.err);
    return result.out;
}

void ControllerPair::Modify2(const std::string& ldif) const
{
    // -a makes records without a changetype into adds; the LDIF arrives on standard input.
    MustRun({"/usr/bin/ldapmodify", "-a", "-Q", "-Y", "EXTERNAL", "-H", Dc2Ldapi()}, ldif);
}

} // namespace nuvtest
