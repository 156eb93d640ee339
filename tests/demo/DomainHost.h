// A host of the whole domain's scenario: a daemon test host
// (TestDaemonHost.h) whose /etc, /var and /run are its own overlays over the
// machine's (never the machine's files, nor another host's), with its own
// /home, export directory (kExportDir) and, unless the test process lives in it, /tmp;
// /usr shows the build's staged install over the machine's, so the
// programs, modules and templates are at their installed paths. systemctl
// (first on the system's PATH, "/usr/sbin") and "/usr/sbin/pam-auth-update"
// are the stand-in tests/demo/domain-systemctl, which records each call in
// "/var/lib/nuv-test/calls" and starts and stops nuvd (what its installed
// unit runs) and sssd by PID, a start of sssd returning once sssd is ready,
// as systemd's does. The host's own "/etc/nsswitch.conf" names the local
// files only. The checkout and the build tree stay at their own paths
// (KeptTrees, Sandbox.h), also when they lie under /tmp or /home.
#pragma once

#include <string>
#include <vector>

#include "TestDaemonHost.h"
#include "TestUtils.h"

namespace nuvtest {

class DomainHost : public DaemonHost {
public:
    // The host's export directory ("SERVER_EXPORT_DIR"), inside its own /var.
    static constexpr const char* kExportDir = "/var/nuv_export_home";

    // `ownTmp` false leaves /tmp as the test program's own: for the host
    // the test process itself enters (TestHost::Enter).
    DomainHost(const std::string& hostName, const std::string& hostsFile, bool ownTmp);

    // The stand-ins' calls so far, each as the program's name and its
    // arguments.
    std::vector<std::vector<std::string>> ServiceCalls() const;
    // The processes that the stand-in's start of `unit` left running.
    std::vector<pid_t> UnitProcesses(const std::string& unit) const;
    // Runs the stand-in systemctl in the host; its exit code.
    int Systemctl(const std::string& verb, const std::string& unit) const;

    // The host's own directory behind `path` ("/etc", "/var", "/run",
    // "/home", "/tmp", "/usr"): what the host wrote there (the upper layer
    // of an overlay).
    std::string Own(const std::string& dir) const;

private:
    TempDir m_own;
};

} // namespace nuvtest
