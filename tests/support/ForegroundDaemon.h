// This host's daemon nuvd, started in the foreground inside the test
// sandbox, for tests of what reaches it through local calls on its fixed
// socket (the counters of network homes, the local-call session itself).
//
// The caller writes "/etc/nuv/nuv.conf" first; the interface modules that
// nuvd loads at its start come from the lab's cores (LabCore.h) or, without
// the lab, from InstallDaemonModules. A program using it is built with
// nuv_use_foreground_daemon (tests/CMakeLists.txt). Needs the sandbox, whose
// own /dev/shm and /run/lock take the daemon's statistics block and lock.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "TestUtils.h"

namespace nuvtest {

// The client plug-in, which brings the local counter commands.
extern const char* const kClientPlugin;

// Installs into `dir` the modules of the interfaces without which nuvd does
// not start: "nuv-config", the LDAP and Kerberos administration modules and
// the stand-in of "nuv-rpc", under the file names the lab's cores use.
void InstallDaemonModules(const std::string& dir = "/usr/lib/x86_64-linux-gnu/nuv");

class ForegroundDaemon {
public:
    enum Network {
        // The caller's network: in the lab, to reach its servers.
        SharedNetwork,
        // An empty network namespace of its own, so that test programs
        // running side by side outside the lab each bind the RPC port.
        OwnNetwork,
    };

    // Installs `plugins` (module files) as the daemon's plug-ins, starts
    // nuvd and waits until a local call is answered (at most 20 s; see
    // answers()).
    ForegroundDaemon(const std::vector<std::string>& plugins, Network network);
    // Stops it as Stop() does.
    ~ForegroundDaemon();
    ForegroundDaemon(const ForegroundDaemon&) = delete;
    ForegroundDaemon& operator=(const ForegroundDaemon&) = delete;

    // -1 once it has ended and was reaped.
    pid_t pid() const { return m_pid; }
    // Whether it answered local calls after its start.
    bool answers() const { return m_answers; }
    // Sends `signo` unless it has ended (0: sends nothing), and waits for
    // its end.
    void Stop(int signo = SIGTERM);
    // What it wrote to its standard output and error, then its log files.
    std::string Log() const;

private:
    // Reaps it when it has ended.
    bool Ended();

    std::unique_ptr<TempDir> m_dir;
    pid_t m_pid = -1;
    bool m_answers = false;
};

} // namespace nuvtest
