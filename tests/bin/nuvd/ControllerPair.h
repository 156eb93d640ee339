// Two domain controllers of the lab domain that replicate each other: dc1 is
// the lab program's own host with the lab's slapd, KDC and kadmind; dc2 is a
// daemon host linked to it by a veth pair, with a slapd of its own that
// starts from a copy of dc1's configuration and domain databases. Each
// host's daemon keytab holds the keys of "sync/replication", each host's
// task thread (one pass of it, in a child on that host) makes its directory
// server's ticket cache, and each slapd runs with that cache. Replication
// itself is left to the tests, which set it up through the LDAP module.
//
// What the daemons' configuration needs beyond the lab's, as a controller's
// installation gives it: the replication identity reads both databases
// without limits, the configuration database has its syncprov overlay, and
// the servers name themselves by their host names (no fixed SASL host, which
// a replicated cn=config would hand from one server to the other).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DirectoryLab.h"
#include "INUVCore.h"
#include "INUVLdapWrapper.h"
#include "TestDaemonHost.h"
#include "TestUtils.h"

namespace nuvtest {

class ControllerPair {
public:
    static constexpr const char* kDc1 = DirectoryLab::kServer;
    static constexpr const char* kDc2 = "dc2.lab.test";
    static constexpr const char* kReplicaDn = "uid=sync/replication,ou=users,dc=lab,dc=test";

    // The pair of this program, set up on the first call (main thread).
    static ControllerPair& Get();

    DirectoryLab& lab() const { return m_lab; }
    const DaemonHost& dc2() const { return *m_dc2; }

    // Reads as root on dc2, as DirectoryLab::Search does on dc1.
    std::string Search2(const std::string& base, const std::string& filter = "(objectClass=*)",
                        const std::string& scope = "sub",
                        const std::vector<std::string>& attrs = {}) const;
    void Modify2(const std::string& ldif) const;
    // dc2's ldapi socket, where root binds with SASL EXTERNAL from here.
    std::string Dc2Ldapi() const;
    // An empty directory of the pair's own, made anew.
    std::string Dc2Private(const std::string& name) const;

    // dc2's slapd: stopped (its databases stay) and started again.
    void StopDc2();
    void StartDc2();
    pid_t Dc2Pid() const { return m_slapd2; }
    std::string Dc2LogPath() const { return m_dir.path() + "/slapd.log"; }

    // The ticket cache that the task thread makes on each host, as each
    // slapd names it.
    std::string Dc1Cache() const { return m_cache1; }
    std::string Dc2Cache() const { return m_cache2; }

    // Makes the two servers replicate each other through the LDAP module of
    // `core`, as the administrator: both servers' ids first, so that every
    // server knows its own before an agreement asks it, then on each the
    // same agreements for both databases with mirror mode (a replicated
    // cn=config carries them from one to the other, and a server passes over
    // the agreement with itself).
    void Replicate(NUV::INUVCore& core) const;
    // The module's connection to `server` as the administrator.
    std::shared_ptr<NUV::INUVLdapConnection> Admin(NUV::INUVCore& core,
                                                   const std::string& server) const;
    // Both servers by their ids as the module writes them.
    static std::map<std::string, std::string> Controllers();

    // Runs one pass of the task thread of the host's daemon (dc1 when
    // `host` is null) in a child on it; returns what the pass logged.
    std::string TaskPass(const TestHost* host) const;

    ~ControllerPair();

private:
    ControllerPair();
    void SetUpReplicaIdentity() const;
    void CopyDc1ToDc2() const;

    DirectoryLab& m_lab;
    TempDir m_dir; // dc2's slapd: its configuration, databases, keytab, log
    std::unique_ptr<DaemonHost> m_dc2;
    pid_t m_slapd2 = -1;
    std::string m_cache1;
    std::string m_cache2;
};

} // namespace nuvtest
