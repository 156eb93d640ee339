// The directory lab: a real slapd, krb5kdc and kadmind serving the lab domain
// to the tests of one lab program, at the product's standard names, paths and
// ports, so LDAP, kadm5, RPC and daemon code is tested against the real
// servers. Only lab programs can have it (`nuv_add_test(... TIER lab)`): they
// start in the test sandbox and in private network and UTS namespaces of
// their own, where this host is "dc1.lab.test" with the address
// 10.203.0.1 on the veth "lab0", so several lab programs run side by side.
//
// The lab starts on the first Get() (about 0.2 s, logged) and serves every
// test of the program; its daemons end with the program, even one killed
// with SIGKILL. After a test that failed, the end of what each daemon logged
// during it goes to standard error. What it sets up:
// - "/etc/krb5.conf" (no DNS, no canonicalisation), "/etc/krb5kdc/kdc.conf",
//   "/etc/krb5kdc/kadm5.acl" ("*/admin" may do anything and extract keys),
//   "/etc/ldap/ldap.conf" (URI of the server, SASL_NOCANON on) and
//   "/etc/ldap/slapd.d"; the databases, slapd's keytab (for
//   "ldap/dc1.lab.test" only) and the logs live in Dir();
// - the daemon's service principal "nuvd/dc1.lab.test" (kDaemonService)
//   with its key in kDaemonKeytab, the daemon's standard keytab, and
//   "sync/replication" (kReplicationService) with a random key; daemons
//   ("nuvd/*") may list principals and read every one but kHiddenPrincipal
//   (which the lab does not create);
// - slapd on ldap:/// (port 389) and LdapiUri(); krb5kdc on 88; kadmind on
//   749 and kpasswd on 464;
// - the directory of lab/config.ldif, lab/nuv-schema.ldif and lab/seed.ldif:
//   modules back_mdb, back_ldap, syncprov, unique, deref and sssvlv; the
//   chain overlay on the frontend; the domain database kDatabaseDn with the
//   unique, syncprov and deref overlays, the last carrying the audit-log
//   settings (class "olcNUVLogConfig": "/var/log/nuv/audit.log" and the
//   templates "users ou=users succ" and "hosts ou=hosts fail"); schemas
//   core, cosine, nis, inetorgperson, "nuv" (the x-nuv- types) and "nuvlog"
//   (the audit-log settings); the seed (domain entry, containers, the two
//   accounts, administrator groups, task settings, server timestamp, id
//   counters, this host's entry flagged "[PCF]" with the server id 1 and
//   its principal "host/dc1.lab.test", the empty built-in host groups
//   "Domain Computers", "Domain Controllers" and "Domain File Servers"),
//   which later tests may extend. In the base, root and the
//   administrator manage everything, users and anonymous clients read (no
//   passwords); daemons ("nuvd/<host>") write the timestamps below their
//   own host entries; the queues (their records and containers, the
//   counters of their ids, the server timestamp) are written by the
//   members of cn=administrators and the daemons of the hosts flagged C,
//   while other daemons only mark tasks done or failed; cn=config is for
//   root and the administrator only. A GSSAPI
//   identity P@LAB.TEST is the entry uid=P,ou=users of the base. GSSAPI
//   clients name the server in the URL ("ldap://dc1.lab.test"): with
//   SASL_NOCANON, "ldap://127.0.0.1" asks for the ticket of ldap/127.0.0.1.
//
// Usage:
//     NUV_REQUIRE_LAB();
//     nuvtest::DirectoryLab& lab = nuvtest::DirectoryLab::Get();
//     setenv("KRB5CCNAME", lab.Kinit(lab.kAdmin, lab.kAdminPassword).c_str(), 1);
//     lab.Modify("dn: cn=h1,ou=hosts,dc=lab,dc=test\nobjectClass: x-nuv-host-object\ncn: h1\n");
//     lab.WriteNuvConf();
//
// On request (AddTrustedRealm) the KDC also serves a second realm that
// trusts the lab realm both ways.
//
// Tests change the lab as they need; it is shared by the tests of the
// program, so they put back what others rely on (the seed, the accounts).
// Get() and Start() must run on the main thread: a daemon ends when the
// thread that started it ends. Get() comes before the program's first use of
// libldap, which reads "/etc/ldap/ldap.conf" once per process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "TestHost.h"
#include "TestUtils.h"

struct ldap;

namespace nuvtest {

struct LdapOutcome;

class DirectoryLab {
public:
    // The lab domain, as "/etc/nuv/nuv.conf" names it and as the product
    // derives it (base DN, realm).
    static constexpr const char* kDomain = ".lab.test";
    static constexpr const char* kServer = "dc1.lab.test"; // this host's name
    static constexpr const char* kServerAddress = "10.203.0.1";
    static constexpr const char* kRealm = "LAB.TEST";
    static constexpr const char* kBaseDn = "dc=lab,dc=test";
    // The domain database's entry below cn=config.
    static constexpr const char* kDatabaseDn = "olcDatabase={1}mdb,cn=config";

    // Accounts; the passwords are throwaway values of this lab. The
    // administrator is a Kerberos principal with an entry of that uid, a
    // member of cn=administrators and cn=hostadders; kadmind lets it add,
    // read and delete the principals "nostr" and "host/nostr.lab.test" (and
    // give the latter random keys) but not change them. The plain
    // user reads.
    static constexpr const char* kAdmin = "admin/admin";
    static constexpr const char* kAdminPassword = "lab-admin-pw";
    static constexpr const char* kAdminDn = "uid=admin/admin,ou=users,dc=lab,dc=test";
    static constexpr const char* kUser = "alice";
    static constexpr const char* kUserPassword = "lab-alice-pw";
    static constexpr const char* kUserDn = "uid=alice,ou=users,dc=lab,dc=test";
    // The daemon's service principal and its keytab.
    static constexpr const char* kDaemonService = "nuvd/dc1.lab.test";
    static constexpr const char* kDaemonKeytab = "/var/lib/nuv/nuvd.keytab";
    static constexpr const char* kHiddenPrincipal = "hidden";
    // The principal of the domain servers' replication; no keytab holds it.
    static constexpr const char* kReplicationService = "sync/replication";
    // The second realm of AddTrustedRealm.
    static constexpr const char* kTrustedRealm = "LAB.TESTING";
    // The base's rootdn (simple bind), which the access rules do not limit.
    static constexpr const char* kRootDn = "cn=manager,dc=lab,dc=test";
    static constexpr const char* kRootPassword = "lab-root-pw";
    // The identity of root binding over ldapi with SASL EXTERNAL.
    static constexpr const char* kExternalRootDn =
        "gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth";

    enum class Daemon { Slapd, Kdc, Kadmind };

    // The lab of this program, started on the first call. Throws when it
    // cannot start (the failing daemon's log in the message) or when this
    // is no lab program.
    static DirectoryLab& Get();
    // The same, started inside `host`: before the lab starts the calling
    // process moves into the host for good (TestHost::Enter, one thread
    // only), so the lab's files and daemons, and the tests, live there. The
    // host is named kServer and carries kServerAddress; a later call, or
    // Get(), gives the lab started so.
    static DirectoryLab& Get(const TestHost& host);

    // Tickets of `principal`, got in this process with its password, in a
    // "MEMORY:" cache of their own (filled anew on each call, kept until
    // the program ends). Returns the cache name, for KRB5CCNAME. The
    // ticket-granting ticket is forwardable unless `forwardable` is false.
    std::string Kinit(const std::string& principal, const std::string& password,
                      bool forwardable = true) const;
    // As Kinit, with a forwardable ticket for `service` in place of the TGT,
    // as "kinit -S" gets it, in a cache of its own: the lab's "kadmin/admin"
    // gives no tickets for a TGT, so a kadm5 login from a cache needs one
    // made this way.
    std::string KinitService(const std::string& principal, const std::string& password,
                             const std::string& service) const;

    // Makes the KDC serve kTrustedRealm too (it restarts once, on the first
    // call; later calls do nothing): a database of its own with kAdmin and
    // kUser and their passwords, and cross-realm keys both ways with a
    // direct path in "/etc/krb5.conf" ([capaths]), so a principal of either
    // realm gets tickets for services of the other. Names of that realm
    // carry it: "alice@LAB.TESTING".
    void AddTrustedRealm();

    // Writes as root: `ldif` as ldapmodify reads it (a record without a
    // changetype adds an entry), applied up to the first failing record,
    // whose error is thrown. Modify binds over ldapi with SASL EXTERNAL and
    // may change the base and cn=config; ModifyAsRootDn binds as kRootDn
    // with the relax control, which also lets it set operational attributes
    // such as a back-dated createTimestamp (base only).
    void Modify(const std::string& ldif) const;
    void ModifyAsRootDn(const std::string& ldif) const;
    // Writes `ldif` as Modify reads it, bound over GSSAPI as `principal`
    // with its `password` (a host's daemon, say), up to the first record
    // that fails: the result code, LDAP_SUCCESS when every record was
    // applied. KRB5CCNAME names the principal's cache while it binds: no
    // other thread of the program may bind meanwhile.
    int ModifyAs(const std::string& principal, const std::string& password,
                 const std::string& ldif) const;
    // Gives the identity `dn` the limits `limits` (as olcLimits writes them,
    // e.g. "size=1") on the domain's database until the guard goes.
    std::unique_ptr<AtScopeExit> Limit(const std::string& dn, const std::string& limits) const;
    // Runs an OpenLDAP client tool (argv[0] a path such as
    // "/usr/bin/ldapdelete", its options naming LdapiUri()) and returns once
    // slapd has logged the end of the tool's connections: lines that slapd
    // writes after the tool has its answer fall before the next Mark(). The
    // lab's own reads and writes (Modify, Search...) wait the same way for
    // the connections they make from this process.
    ProgramResult LdapTool(const std::vector<std::string>& argv, const std::string& input = "") const;
    // Deletes the entries `dns` as root, in their order, going on past
    // failures; one that is gone already is none. The failures' messages,
    // "" when there are none.
    std::string DeleteEntries(const std::vector<std::string>& dns) const;

    // Reads as root (ldapi, EXTERNAL): the LDIF of the entries that `filter`
    // finds below `base` ("base", "one" or "sub"), with `attrs` (all user
    // attributes when empty), as "ldapsearch -LLL" prints it. "" when
    // nothing matches or the base does not exist.
    std::string Search(const std::string& base, const std::string& filter = "(objectClass=*)",
                       const std::string& scope = "sub",
                       const std::vector<std::string>& attrs = {}) const;

    // Runs one kadmin.local query (e.g. "addprinc -randkey host/h1.lab.test")
    // and returns what it printed; throws with its messages when it fails.
    std::string KadminLocal(const std::string& query) const;
    // Runs the queries in one kadmin.local, far quicker than one at a time;
    // throws with its messages when any of them fails (those before it are
    // done).
    void KadminLocal(const std::vector<std::string>& queries) const;

    // Stops a daemon (SIGTERM, SIGKILL after a grace) and starts it again,
    // ready when its ports answer; its data stay. Starting one that runs
    // does nothing.
    void Stop(Daemon daemon);
    void Start(Daemon daemon);
    // The daemon's process id, -1 while it is stopped.
    pid_t Pid(Daemon daemon) const;
    // Variables ("NAME=value") that slapd gets from its next start on, as a
    // controller's directory server gets its ticket cache.
    void SetSlapdEnvironment(const std::vector<std::string>& env) { m_slapdEnv = env; }

    // Brings the lab back to how it started: the daemons stop, the realm
    // and the directory are made anew holding only the seed (the second
    // realm of AddTrustedRealm goes, the daemon's keytab gets new keys), and
    // the daemons start again. The logs go on. Clients connect and log in
    // again; tickets got before are worthless. For a restore into an empty
    // domain.
    void Reset();

    // Writes "/etc/nuv/nuv.conf" for the lab domain with this host as its
    // server; each key of `changes` replaces the default line or is added.
    void WriteNuvConf(const std::map<std::string, std::string>& changes = {}) const;

    // Log positions, for the lines a test caused; a LogMark{} stands for the
    // beginning of the logs. Mark() first waits until slapd has logged the
    // end of the connections that its clients have closed.
    struct LogMark {
        std::map<Daemon, off_t> sizes;
    };
    LogMark Mark() const;
    // What the daemon logged since `mark`.
    std::string LogSince(Daemon daemon, const LogMark& mark) const;
    // slapd's operations since `mark` (its "-d stats" lines: "conn=N op=M
    // SRCH ...", "RESULT ... err=0"), without the lines of operations that
    // had begun before it (a result line may come after the client has the
    // answer, and after a later mark). For the same reason, with `awaited`
    // the call waits, up to a few seconds, until a line containing that text
    // is there.
    std::string SlapdStatsSince(const LogMark& mark, const std::string& awaited = "") const;
    // slapd's operations since `mark` up to the search with the filter
    // `sentinel`, which the caller sends once the operations it counts have
    // been answered: so every one of them is there, and nothing after it
    // (all of them when the sentinel never comes).
    std::string SlapdStatsBefore(const LogMark& mark, const std::string& sentinel) const;

    // The lab's temporary directory (databases, logs, keytab, ldapi socket).
    const std::string& Dir() const { return m_dir; }
    std::string LdapiUri() const;
    std::string LogPath(Daemon daemon) const;
    // How long the start took, in seconds.
    double StartSeconds() const { return m_startSeconds; }

    ~DirectoryLab();
    DirectoryLab(const DirectoryLab&) = delete;
    DirectoryLab& operator=(const DirectoryLab&) = delete;

private:
    DirectoryLab();
    // The tickets of Kinit and KinitService: a TGT when `service` is empty.
    std::string Tickets(const std::string& principal, const std::string& password,
                        bool forwardable, const std::string& service) const;
    // Makes the realm and the directory and starts the daemons.
    void Build();
    void CreateRealm() const;
    void WriteKerberosConfig() const;
    void CreateDirectory() const;
    std::map<std::string, std::string> LdifFields() const;
    static std::string Fill(const std::string& text,
                            const std::map<std::string, std::string>& fields);
    void Launch(Daemon daemon);
    void WaitReady(Daemon daemon);
    void StopAll();
    // Runs `request` on a connection of this process to slapd over ldapi,
    // bound with EXTERNAL or as the root DN, and returns once slapd has
    // logged its end, as LdapTool does; throws when it cannot bind.
    LdapOutcome OverLdapi(bool asRootDn, const std::function<LdapOutcome(ldap*)>& request) const;
    // Waits until slapd has logged the end of every ldapi connection opened
    // since `from` in its log, which `client` (named in a complaint) made.
    void AwaitLdapiEnds(off_t from, const std::string& client) const;
    // Where each connection ("conn=N") and operation ("conn=N op=M") of each
    // run of slapd has its first line in slapd's log, brought up to the end.
    void IndexSlapdLog() const;
    // The run of slapd that logged at `offset`: 1 for the first.
    size_t SlapdRunAt(off_t offset) const;
    // The first line of the connection or operation `key` in the run that
    // logged at `offset`; `offset` when it has none before.
    off_t FirstLine(const std::string& key, off_t offset) const;

    struct SlapdLogIndex {
        off_t indexed = 0;
        std::map<std::string, off_t> firstLines; // "<run>/conn=N[ op=M]"
    };

    std::string m_dir;
    std::map<Daemon, pid_t> m_pids;
    std::vector<off_t> m_slapdRuns; // where each slapd's lines begin in its log
    mutable SlapdLogIndex m_slapdIndex;
    pid_t m_owner = -1; // forked children must not stop the daemons
    bool m_trustedRealm = false;
    double m_startSeconds = 0;
    std::vector<std::string> m_slapdEnv;
};

// Called by the main of a lab program before anything else runs: private
// network and UTS namespaces with this host's name, loopback, the veth and
// "/etc/hosts". Needs the sandbox. False with the reason when it fails.
bool EnterLabHost(std::string* why);

// The start of a benchmark's main: the sandbox, then the lab host. False
// when either cannot be entered, with the reason on standard error and
// `status` the exit code: a failure for root, a skip for anyone else.
bool EnterBenchLab(int& status);

// True in a lab program that entered its namespaces.
bool InLabHost();

// The searches with the base `base` among slapd's operations `stats` (as
// SlapdStatsSince gives them), but one whose filter is `sentinel`: their
// filters as slapd logged them, the attributes each asked for (empty for
// none named), and the deepest nesting of parentheses in them.
struct SlapdSearches {
    int count = 0;
    size_t deepest = 0;
    std::vector<std::string> filters;
    std::vector<std::vector<std::string>> attrs;
};
SlapdSearches SearchesIn(const std::string& stats, const std::string& base,
                         const std::string& sentinel = "");

} // namespace nuvtest

// For lab tests: skips with the reason where the lab cannot run (not root).
#define NUV_REQUIRE_LAB()                                                                   \
    do {                                                                                    \
        if (!::nuvtest::InLabHost())                                                        \
            GTEST_SKIP() << "needs root: runs in the lab's private namespaces (test sandbox)"; \
    } while (0)
