// Test hosts that run the directory daemon nuvd, and one start of it.
//
// In a DaemonHost the places the daemon works in are the host's own:
// "/etc/nuv", "/var/run/nuv", "/var/lib/nuv", "/var/log/nuv",
// "/var/log/kerberos", the lock directory's parent "/var/lock" (open to
// everyone, as on the machine), the module directory
// "/usr/lib/x86_64-linux-gnu/nuv", "/dev/shm" (the statistics block) and
// "/etc/passwd" and "/etc/group". The test reads and changes them from
// outside through Path(). "/usr/sbin" takes the host's own files over the
// machine's (SetServerInstalled). The host starts configured as a member of
// ".example.org", with the build's configuration, LDAP and Kerberos
// administration modules and the stand-in of "nuv-rpc" installed, and with
// the accounts below.
//
// A DaemonRun starts nuvd in the host (or on a lab program's own host) under
// a keeper process that adopts whatever the start leaves behind (the RPC
// server and task processes, their sessions), so the test follows every
// process by its PID and reads how it ended. Needs root (use inside the
// sandbox).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ProcessTree.h"
#include "TestHost.h"
#include "TestUtils.h"

namespace nuvtest {

class DaemonHost : public TestHost {
public:
    // "nuvd" in its group and in "nuvd-mates"; "openldap" in its group.
    static constexpr uid_t kNuvdUid = 4801;
    static constexpr gid_t kNuvdGid = 4801;
    static constexpr gid_t kMatesGid = 4802;
    static constexpr uid_t kOpenldapUid = 4803;
    static constexpr gid_t kOpenldapGid = 4803;

    // Without a hosts file the host knows itself and localhost.
    explicit DaemonHost(const std::string& hostName, const std::string& hostsFile = "");
    ~DaemonHost();

    // Where the test finds what the host has at `path`: one of the places
    // above or something below it.
    std::string Path(const std::string& path) const;
    // The places above that are directories, as the host names them.
    static std::vector<std::string> Places();

    // Writes the host's "/etc/nuv/nuv.conf": a configured member of the
    // domain, then the `extra` lines.
    void WriteSettings(const std::string& extra = "") const;
    // Whether the host has the account and group "openldap".
    void SetOpenldap(bool present) const;
    // Installs a module built by nuv_add_test_module as a plug-in.
    void AddPlugin(const std::string& module) const;
    // Adds an account and its group of the same name and id (after
    // SetOpenldap, which writes the files anew).
    void AddAccount(const std::string& name, uid_t id) const;
    // Whether the server part is installed ("/usr/sbin/nuv-init" exists).
    void SetServerInstalled(bool installed) const;
    // The values of the daemon's statistics counters in the block that its
    // last start made, in the order they were registered; empty before.
    std::vector<uint64_t> Counters() const;
    // The file of that block, as "<inode> <uid>:<gid>"; "" when there is
    // none.
    std::string StatisticsFile() const;

private:
    TempDir m_root;
};

class DaemonRun {
public:
    // Starts nuvd with `args` in the host, with the variables of `env`
    // ("NAME=value" added or replaced; a bare "NAME" removes it) and with
    // `groups` as the starter's supplementary groups.
    DaemonRun(const DaemonHost& host, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}, const std::vector<gid_t>& groups = {});
    // Starts nuvd with `args` on the host the calling process runs on (a lab
    // program's, which is no DaemonHost): the daemon works in that host's
    // own fixed places.
    static std::unique_ptr<DaemonRun> Here(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env = {});
    // Whatever of the start is left is killed.
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    pid_t starter() const { return m_starter; }
    // The wait status of a process of the start once it has ended; throws
    // std::runtime_error when it has not ended within `seconds`.
    int WaitEnd(pid_t pid, int seconds = 30) const;
    bool HasEnded(pid_t pid) const;
    // The processes of the start that have not ended, the starter included.
    std::vector<pid_t> Living() const;
    // The two processes a daemon-mode start leaves, once its starter has
    // ended: the RPC server by the pid file it writes (`pidFile`, the path
    // as the test sees it) and the task process; -1 for one not seen within
    // 30 s.
    struct Processes {
        pid_t server = -1;
        pid_t tasks = -1;
    };
    Processes Forked(const std::string& pidFile) const;
    // What the starter wrote to its standard output and error.
    std::string Out() const;
    std::string Err() const;

private:
    // In `host`, or here when it is null.
    DaemonRun(const TestHost* host, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::vector<gid_t>& groups);

    // The keeper's record: "exit <pid> <status>" lines.
    std::string Record() const;

    TempDir m_dir;
    pid_t m_keeper = -1;
    pid_t m_starter = -1;
};

// The daemon's statistics counters in the order it registers them: the
// indexes of DaemonHost::Counters().
enum DaemonCounter {
    kRpcCommands,
    kRpcActive,
    kRpcSessions,
    kRpcCalls,
    kRpcEncryptedCalls,
    kRpcErrors,
    kRpcRequests,
    kLocalCommands,
    kLocalCalls,
    kLocalQueueSize,
    kLocalRequests,
    kLocalErrors,
    kBroadcastMessages,
    kBroadcastRequests,
    kBroadcastErrors,
    kCounters
};

// Starts nuvd in the host (in the foreground unless `args` say otherwise)
// and waits until it listens: `log` has one more "Local server listen on"
// notice and every counter is registered. Throws std::runtime_error, with
// the log and the starter's errors, when that takes over 30 s.
std::unique_ptr<DaemonRun> StartListening(const DaemonHost& host,
                                          const std::vector<std::string>& args = {},
                                          const std::string& log = "/var/log/nuv/nuvd.log");

// The value of a field of /proc/<pid>/status ("Uid", "Groups", "CapEff"...),
// "" when the process or the field is not there.
std::string ProcStatus(pid_t pid, const std::string& field);

// Whether the process has come to its end: gone, a zombie its parent has
// not reaped yet, or stopped for the sanitizers' leak check that follows its
// exit (their tracer stops every thread of the process for it; nothing else
// of the tests traces a daemon's process). A test that bounds how long a
// process lives takes its end here: the check and the reaping take seconds
// on a busy machine.
bool HasExited(pid_t pid);

// The time since the machine started, on the clock on which the kernel
// records each process's start (CLOCK_BOOTTIME).
std::chrono::milliseconds SinceBoot();
// When the process was forked, on that clock, to the kernel's tick; zero
// once it has gone.
std::chrono::milliseconds ForkedAt(pid_t pid);

// The counts of the process's event descriptors by descriptor number.
std::map<int, uint64_t> EventCounts(pid_t pid);

// The process's command line as /proc shows it, which begins with the title
// a daemon's process has given itself; empty once it has gone.
std::string TitleOf(pid_t pid);

// The title of the session processes the starter keeps forked ahead until
// it hands them a connection, and how many it keeps.
inline constexpr const char* kWaitingTitle = "RPC waiting";
inline constexpr size_t kSessionsAhead = 2;

// The session processes of the RPC server `server`, zombies included: the
// children of the process that starts them, the server's child, but for
// those that wait for a connection (WaitingSessionsOf), also before they
// have taken their title.
std::vector<pid_t> SessionsOf(pid_t server);
std::vector<pid_t> WaitingSessionsOf(pid_t server);
// Those of them that are ready: their Kerberos set-up made, they wait in
// recvmsg for their connection.
std::vector<pid_t> ReadySessionsOf(pid_t server);

} // namespace nuvtest
