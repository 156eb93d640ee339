// The whole domain on two test hosts, as one scenario with two front ends:
// the CTest test asserts each step (DomainScenario_lab_test.cpp), the demo
// narrates it (DemoScenario.cpp, run by scripts/demo). srv is the lab's
// server dc1.lab.test, whose lab starts inside srv's host (the calling
// process moves there for good); cli is cli.lab.test; both are DomainHosts
// on a veth pair in 192.0.2.0/24. Each step tells its front end what it did
// and shows, and what it expects; a step that waits for a part of the
// system not built yet says so and does nothing more.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NUVCoreUtils.h"
#include "TestUtils.h"

namespace nuvtest {

class ScenarioReport {
public:
    virtual ~ScenarioReport() = default;
    virtual void Step(const std::string& title) = 0;
    virtual void Did(const std::string& line) = 0;
    virtual void Evidence(const std::string& lines) = 0;
    // A condition the step expects; `detail` tells what was seen.
    virtual void Expect(bool holds, const std::string& what, const std::string& detail) = 0;
    // The rest of the step waits for a part that is not built yet.
    virtual void Pending(const std::string& why) = 0;
};

// A file of a snapshot: path, type, mode, owner and a hash of the content.
struct SnapshotEntry {
    std::string path;
    std::string line; // "<type> <mode> <uid>:<gid> <hash>"
    bool operator==(const SnapshotEntry& other) const
    {
        return path == other.path && line == other.line;
    }
};
using Snapshot = std::vector<SnapshotEntry>;

class DomainScenario {
public:
    // Needs the test sandbox and a process with one thread (a lab program's
    // main thread before its first thread).
    explicit DomainScenario(ScenarioReport& report);
    // Stops every daemon the scenario started, by PID, and the hosts.
    ~DomainScenario();
    DomainScenario(const DomainScenario&) = delete;
    DomainScenario& operator=(const DomainScenario&) = delete;

    void SetUp();
    void Join();
    void Rpc();
    void Pam();
    void Denials();
    // cli's daemon key writes an account of alice's name below cli's host
    // entry (and may not below srv's): cli's name service lists none of it.
    void PlantedAccount();
    // cli's sssd.conf as the version before wrote it takes an account and a
    // group that cli's daemon key writes below cli's entry; the rewrite at
    // alice's next login makes its sssd forget them.
    void EarlierSssdConfiguration();
    void Unjoin();
    // Stops the daemons on both hosts and checks that none of their
    // processes is left.
    void TearDown();

    // The last lines of the logs that tell what went wrong.
    std::string LogTails() const;

private:
    struct Hosts;
    // cli's /etc and /var/lib/nuv, each with its own line.
    Snapshot TakeSnapshot() const;
    // nuv-client on cli with `args`, the systemctl stand-in first on PATH.
    ProgramResult Client(const std::vector<std::string>& args) const;
    // Runs `body` with the directory objects on srv, as admin/admin.
    void WithObjects(const std::function<void(const NUV::CNUVConnectionPtr&)>& body) const;
    // alice in the directory, and cli's sssd with its own system bus.
    void PrepareLogin();
    // What a login of alice on cli gave (pamtester under pam_wrapper).
    struct Login {
        int exitCode = -1;
        std::string out;       // pamtester's output and errors
        std::string log;       // the PAM lines of the system log
    };
    Login LoginOnCli() const;
    // cli's SSSD forgets what it holds of alice.
    void InvalidateAlice() const;
    // Adds each LDIF record on cli with the identity of cli's daemon (its
    // key, which root of cli reads): one line per record, its exit code
    // and, when not 0, ldapadd's error.
    std::string AddWithCliKey(const std::vector<std::string>& records) const;
    // What cli's name service answers to each getent query ("passwd",
    // "alice"...), one "getent <database> <key> -> <answer>" line each;
    // getent runs with the entries "NAME=value" of `env` added.
    std::string CliAnswers(const std::vector<std::vector<std::string>>& queries,
                           const std::vector<std::string>& env = {}) const;
    // How many "update-krb-acl" tasks the domain's queue holds as done.
    size_t KrbAclTasksDone() const;
    // Waits until no task is pending (srv's task thread did them all).
    bool WaitTasksDone() const;

    ScenarioReport& m_report;
    std::unique_ptr<Hosts> m_hosts;
    Snapshot m_before;
    std::string m_joinedConf; // cli's nuv.conf as join wrote it
    bool m_enrolled = false;
    bool m_loginReady = false;
};

// The differences of two snapshots, one line each ("- " gone, "+ " new).
std::string SnapshotDifference(const Snapshot& before, const Snapshot& after);

} // namespace nuvtest
